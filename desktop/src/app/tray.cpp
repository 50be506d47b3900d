/*
 * Puts a status notifier item and its menu on the session bus and keeps both in step with the app.
 * The start runs on the caller's thread: it fills the `State`, asks the watcher for a tray host,
 * exports both objects, registers them and starts the service thread last. From then on that
 * thread answers bus calls from the shown state under `mutex`, and clicks leave through `post`.
 * New models take another way: `refresh` queues them under `pending_mutex` and writes to an
 * eventfd, which wakes the thread to apply them. `shutdown` stops and joins the thread before it
 * releases the bus objects.
 */
#include "app/tray.h"

#include "base/files.h"

#include <fmt/format.h>
#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace brelvane {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// The watcher is given just a bus name, so hosts look for the item at this fixed path. The menu's
// path is free to differ because the item's "Menu" property tells it.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kWatcherInterface = "org.kde.StatusNotifierWatcher";
constexpr const char* kNoTrayLine = "No system tray (StatusNotifierItem) found: the window stays the way in.\n";

using Pixmap = sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>;
using ToolTip = sdbus::Struct<std::string, std::vector<Pixmap>, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using Layout = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;
using ItemProperties = sdbus::Struct<int32_t, Properties>;
using MenuEvent = sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>;

// Counts across the whole process, so two services in one process ask for different bus names.
std::atomic<uint32_t> g_item_count { 0 };

}  // namespace

// Lives on the heap behind the service's pointer, so its address stays put. The bus handlers and
// the thread keep that address, and must therefore be gone before the state is.
struct TrayService::State {
    PostCommand post;
    std::string bus_name;
    std::unique_ptr<sdbus::IConnection> connection;
    std::unique_ptr<sdbus::IObject> item;
    std::unique_ptr<sdbus::IObject> menu;
    // An eventfd that ends the thread's poll when a model is queued or the service stops.
    Fd wake;
    std::thread thread;

    // What the item shows and last announced; read by the bus handlers,
    // written by the service thread.
    std::mutex mutex;
    TrayModel model;
    std::vector<Pixmap> icon;
    std::string tool_tip;
    std::vector<TrayMenuItem> menu_items;
    // Grows by one with each changed menu, so a host can tell whether the layout it holds is
    // outdated.
    uint32_t revision = 1;

    // Handed over by `refresh`, applied in order.
    std::mutex pending_mutex;
    std::deque<TrayModel> pending;
    // Guarded by `pending_mutex`, like the queue: once it is set, no further model gets in.
    bool stopping = false;

    // Lets an explicit `shutdown` and the destructor's one follow each other with the work done
    // once.
    std::once_flag shut_down;

    // Several writes before the thread reads add up in the counter and cause one wake, which is
    // enough because `run` takes the whole queue. A write refused for a full counter loses
    // nothing: the descriptor is readable then anyway.
    void wake_up()
    {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake.get(), &one, sizeof one);
    }

    void post_command(const AppCommand& command)
    {
        // The app's channel drops posts once its loop has ended; nothing of
        // that may reach the bus.
        try {
            // A service may be started without a callback; clicks then have no effect.
            if (post)
                post(command);
        } catch (const std::exception& e) {
            fmt::print(stderr, "tray: {}\n", e.what());
        }
    }

    // Builds the full property set of one menu entry, then narrows it to the requested names. The
    // caller holds `mutex`, which cannot be locked twice, and has checked the id with `known_id`;
    // an id out of range would make `at` throw. Id 0 is the menu's root, id 1 is `menu_items[0]`.
    Properties item_properties(int32_t id, const std::vector<std::string>& names)
    {
        Properties all;
        if (id == 0) {
            all["children-display"] = sdbus::Variant(std::string("submenu"));
        } else {
            const TrayMenuItem& entry = menu_items.at(static_cast<size_t>(id - 1));
            // A separator gets no label and no toggle, but still the "enabled" and "visible"
            // entries below.
            if (entry.type == TrayMenuItem::Type::Separator) {
                all["type"] = sdbus::Variant(std::string("separator"));
            } else {
                all["label"] = sdbus::Variant(entry.label);
                if (entry.checkable) {
                    all["toggle-type"] = sdbus::Variant(std::string("checkmark"));
                    all["toggle-state"] = sdbus::Variant(int32_t(entry.checked ? 1 : 0));
                }
            }
            all["enabled"] = sdbus::Variant(entry.enabled);
            all["visible"] = sdbus::Variant(true);
        }
        // No names means all properties. Otherwise names the entry does not have are left out
        // without an error: asking a separator for "label" gives an empty map.
        if (names.empty())
            return all;
        Properties picked;
        for (const std::string& name : names)
            if (auto it = all.find(name); it != all.end())
                picked.insert(*it);
        return picked;
    }

    // Ids are positions plus one, with 0 for the root. With three items 0 to 3 are known, -1 and 4
    // are not. The caller holds `mutex`, as the list may change between two calls.
    bool known_id(int32_t id) const { return id >= 0 && static_cast<size_t>(id) <= menu_items.size(); }

    // Holds the lock over the whole answer, so the revision returned belongs to exactly these
    // items.
    std::tuple<uint32_t, Layout> get_layout(int32_t parent, int32_t depth, const std::vector<std::string>& names)
    {
        std::lock_guard lock(mutex);
        if (!known_id(parent))
            throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "No such menu item");
        std::vector<sdbus::Variant> children;
        // The menu is one level deep: the root is the only entry with children, and any depth
        // other than 0, negative ones included, gives the same list. Depth 0 asks for the parent
        // alone.
        if (parent == 0 && depth != 0) {
            for (size_t i = 0; i < menu_items.size(); ++i) {
                int32_t id = static_cast<int32_t>(i + 1);
                children.emplace_back(Layout { id, item_properties(id, names), {} });
            }
        }
        return { revision, Layout { parent, item_properties(parent, names), std::move(children) } };
    }

    std::vector<ItemProperties> group_properties(const std::vector<int32_t>& ids, const std::vector<std::string>& names)
    {
        std::lock_guard lock(mutex);
        std::vector<ItemProperties> out;
        // An empty id list asks for everything, hence the loop from the root at 0 up to and
        // including the last item's id.
        if (ids.empty()) {
            for (size_t i = 0; i <= menu_items.size(); ++i)
                out.emplace_back(static_cast<int32_t>(i), item_properties(static_cast<int32_t>(i), names));
            return out;
        }
        // Unknown ids are skipped here, while `property` and `get_layout` answer them with an
        // error.
        for (int32_t id : ids)
            if (known_id(id))
                out.emplace_back(id, item_properties(id, names));
        return out;
    }

    sdbus::Variant property(int32_t id, const std::string& name)
    {
        std::lock_guard lock(mutex);
        if (!known_id(id))
            throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "No such menu item");
        // One name is asked for, so the map holds one entry or none, and the first entry is the
        // answer.
        Properties properties = item_properties(id, { name });
        if (properties.empty())
            throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownProperty", "No such property");
        return properties.begin()->second;
    }

    // The command of a "clicked" event; false for an unknown item. Hosts
    // report the menu's opening and closing on the root (id 0), which has no
    // command.
    bool click(int32_t id, const std::string& event)
    {
        // The command is copied out under the lock and posted after it is released, so the app's
        // callback never runs while `mutex` is held.
        std::optional<AppCommand> command;
        {
            std::lock_guard lock(mutex);
            if (!known_id(id))
                return false;
            if (id == 0)
                return true;
            const TrayMenuItem& entry = menu_items[static_cast<size_t>(id - 1)];
            // Other events and clicks on a disabled item are accepted without a command. They
            // still return true, since false stands for an unknown id.
            if (event == "clicked" && entry.enabled)
                command = entry.command;
        }
        if (command)
            post_command(*command);
        return true;
    }

    // Runs on the service thread: shows the model and announces what
    // changed.
    void apply(TrayModel next)
    {
        bool tip_changed = false;
        bool layout_changed = false;
        uint32_t announced = 0;
        {
            std::lock_guard lock(mutex);
            std::string tip = tray_tool_tip(next);
            std::vector<TrayMenuItem> items = tray_menu(next);
            // Both comparisons need the old values and so come before the moves below.
            tip_changed = tip != tool_tip;
            layout_changed = items != menu_items;
            model = std::move(next);
            tool_tip = std::move(tip);
            menu_items = std::move(items);
            // A change of the tool tip alone keeps the revision, so hosts need not fetch the menu
            // again.
            if (layout_changed)
                ++revision;
            // Copied under the lock for the signal, which is sent after the lock is released.
            announced = revision;
        }
        if (tip_changed)
            item->emitSignal("NewToolTip").onInterface(kItemInterface);
        // Parent 0 names the root: the host is to reload the whole menu, whichever item changed.
        if (layout_changed)
            menu->emitSignal("LayoutUpdated").onInterface(kMenuInterface).withArguments(announced, int32_t(0));
    }

    // The service thread's loop: answer the bus, sleep until the bus or `wake` has something, then
    // apply the queued models. It ends when `stopping` is seen, when poll fails or when an
    // exception comes up from the bus work.
    void run()
    {
        for (;;) {
            try {
                // Emptied before each poll, because messages the connection has already read into
                // its own queue no longer show on the socket. Polling first could sleep on a
                // waiting request, such as one that came in during the start.
                while (connection->processPendingRequest()) {
                }
                auto poll_data = connection->getEventLoopPollData();
                pollfd fds[2] = { { poll_data.fd, poll_data.events, 0 }, { wake.get(), POLLIN, 0 } };
                // An interrupted poll leaves `revents` at 0, so the pass just goes on and the loop
                // polls again.
                if (::poll(fds, 2, poll_data.getPollTimeout()) < 0 && errno != EINTR)
                    return;
                // Reading sets the counter back to 0. Left unread, it would make each later poll
                // return at once and the loop spin.
                if (fds[1].revents & POLLIN) {
                    uint64_t count = 0;
                    [[maybe_unused]] ssize_t n = ::read(wake.get(), &count, sizeof count);
                }
                std::deque<TrayModel> models;
                {
                    std::lock_guard lock(pending_mutex);
                    // Stopping comes before the queue: models still waiting are dropped.
                    if (stopping)
                        return;
                    // The whole queue is taken in one swap, so `refresh` is not held up while the
                    // models are applied and signals go out.
                    models.swap(pending);
                }
                // Two models queued together are both shown and announced in turn, so the last one
                // handed over is what stays.
                for (TrayModel& next : models)
                    apply(std::move(next));
            } catch (const std::exception& e) {
                // The bus connection broke: the tray is gone, the app runs on.
                fmt::print(stderr, "tray: {}\n", e.what());
                return;
            }
        }
    }

    // Describes the item to the bus. The getters and handlers capture `this` and later run on the
    // service thread, out of `processPendingRequest`. Those that read changeable state take
    // `mutex` themselves.
    void register_item()
    {
        using Kind = AppCommand::Kind;
        item->registerProperty("Category").onInterface(kItemInterface).withGetter([] {
            return std::string("ApplicationStatus");
        });
        item->registerProperty("Id").onInterface(kItemInterface).withGetter([] {
            return std::string("brelvane-desktop");
        });
        item->registerProperty("Title").onInterface(kItemInterface).withGetter([] {
            return std::string("Brelvane Desktop");
        });
        item->registerProperty("Status").onInterface(kItemInterface).withGetter([] { return std::string("Active"); });
        item->registerProperty("WindowId").onInterface(kItemInterface).withGetter([] { return int32_t(0); });
        item->registerProperty("IconThemePath").onInterface(kItemInterface).withGetter([] { return std::string(); });
        item->registerProperty("IconName").onInterface(kItemInterface).withGetter([] { return std::string(); });
        // The pixmaps are set before the thread starts and no refresh replaces them, so the tray's
        // icon stays the same for the service's life.
        item->registerProperty("IconPixmap").onInterface(kItemInterface).withGetter([this] {
            std::lock_guard lock(mutex);
            return icon;
        });
        item->registerProperty("OverlayIconName").onInterface(kItemInterface).withGetter([] {
            return std::string();
        });
        item->registerProperty("OverlayIconPixmap").onInterface(kItemInterface).withGetter([] {
            return std::vector<Pixmap>();
        });
        item->registerProperty("AttentionIconName").onInterface(kItemInterface).withGetter([] {
            return std::string();
        });
        item->registerProperty("AttentionIconPixmap").onInterface(kItemInterface).withGetter([] {
            return std::vector<Pixmap>();
        });
        item->registerProperty("AttentionMovieName").onInterface(kItemInterface).withGetter([] {
            return std::string();
        });
        // Read at the time of the call, so a host that asks again after "NewToolTip" gets the new
        // text. It goes into the third field, the tool tip's title.
        item->registerProperty("ToolTip").onInterface(kItemInterface).withGetter([this] {
            std::lock_guard lock(mutex);
            return ToolTip { std::string(), std::vector<Pixmap>(), tool_tip, std::string() };
        });
        // False tells hosts that the item has an action of its own, so a primary click should call
        // "Activate" instead of opening the menu.
        item->registerProperty("ItemIsMenu").onInterface(kItemInterface).withGetter([] { return false; });
        item->registerProperty("Menu").onInterface(kItemInterface).withGetter([] {
            return sdbus::ObjectPath(kMenuPath);
        });

        item->registerMethod("Activate")
            .onInterface(kItemInterface)
            .withInputParamNames("x", "y")
            .implementedAs([this](int32_t, int32_t) { post_command(AppCommand { .kind = Kind::OpenWindow }); });
        // This method and the two below do nothing, but are registered so that a host calling them
        // gets a normal reply and no error.
        item->registerMethod("SecondaryActivate")
            .onInterface(kItemInterface)
            .withInputParamNames("x", "y")
            .implementedAs([](int32_t, int32_t) {});
        item->registerMethod("ContextMenu")
            .onInterface(kItemInterface)
            .withInputParamNames("x", "y")
            .implementedAs([](int32_t, int32_t) {});
        item->registerMethod("Scroll")
            .onInterface(kItemInterface)
            .withInputParamNames("delta", "orientation")
            .implementedAs([](int32_t, const std::string&) {});

        // Of these signals the service sends "NewToolTip"; title, icons and status are fixed while
        // it runs.
        item->registerSignal("NewTitle").onInterface(kItemInterface);
        item->registerSignal("NewIcon").onInterface(kItemInterface);
        item->registerSignal("NewAttentionIcon").onInterface(kItemInterface);
        item->registerSignal("NewOverlayIcon").onInterface(kItemInterface);
        item->registerSignal("NewToolTip").onInterface(kItemInterface);
        item->registerSignal("NewStatus").onInterface(kItemInterface).withParameters<std::string>("status");
        // The object appears on the bus with this call, so it comes after all the registrations.
        item->finishRegistration();
    }

    // Describes the menu object. Its handlers unpack the bus arguments and leave the work to the
    // methods above, which do their own locking.
    void register_menu()
    {
        menu->registerProperty("Version").onInterface(kMenuInterface).withGetter([] { return uint32_t(3); });
        menu->registerProperty("TextDirection").onInterface(kMenuInterface).withGetter([] {
            return std::string("ltr");
        });
        menu->registerProperty("Status").onInterface(kMenuInterface).withGetter([] { return std::string("normal"); });
        menu->registerProperty("IconThemePath").onInterface(kMenuInterface).withGetter([] {
            return std::vector<std::string>();
        });

        menu->registerMethod("GetLayout")
            .onInterface(kMenuInterface)
            .withInputParamNames("parentId", "recursionDepth", "propertyNames")
            .withOutputParamNames("revision", "layout")
            .implementedAs([this](int32_t parent, int32_t depth, const std::vector<std::string>& names) {
                return get_layout(parent, depth, names);
            });
        menu->registerMethod("GetGroupProperties")
            .onInterface(kMenuInterface)
            .withInputParamNames("ids", "propertyNames")
            .withOutputParamNames("properties")
            .implementedAs([this](const std::vector<int32_t>& ids, const std::vector<std::string>& names) {
                return group_properties(ids, names);
            });
        menu->registerMethod("GetProperty")
            .onInterface(kMenuInterface)
            .withInputParamNames("id", "name")
            .withOutputParamNames("value")
            .implementedAs([this](int32_t id, const std::string& name) { return property(id, name); });
        menu->registerMethod("Event")
            .onInterface(kMenuInterface)
            .withInputParamNames("id", "eventId", "data", "timestamp")
            .implementedAs([this](int32_t id, const std::string& event, const sdbus::Variant&, uint32_t) {
                // A single event has no result to carry a failure, so an unknown id becomes an
                // error reply.
                if (!click(id, event))
                    throw sdbus::Error("com.canonical.dbusmenu.Error.UnknownId", "No such menu item");
            });
        // One unknown id does not stop the rest of the group. With three items, clicks on 1, 9 and
        // 2 post the commands of 1 and 2 if those are enabled, and return the list with 9.
        menu->registerMethod("EventGroup")
            .onInterface(kMenuInterface)
            .withInputParamNames("events")
            .withOutputParamNames("idErrors")
            .implementedAs([this](const std::vector<MenuEvent>& events) {
                std::vector<int32_t> errors;
                for (const MenuEvent& event : events)
                    if (!click(event.get<0>(), event.get<1>()))
                        errors.push_back(event.get<0>());
                return errors;
            });
        // Nothing is built on demand: `apply` has already replaced the items and announced them,
        // so opening the menu needs no update.
        menu->registerMethod("AboutToShow")
            .onInterface(kMenuInterface)
            .withInputParamNames("id")
            .withOutputParamNames("needUpdate")
            .implementedAs([](int32_t) { return false; });
        menu->registerMethod("AboutToShowGroup")
            .onInterface(kMenuInterface)
            .withInputParamNames("ids")
            .withOutputParamNames("updatesNeeded", "idErrors")
            .implementedAs([](const std::vector<int32_t>&) {
                return std::tuple<std::vector<int32_t>, std::vector<int32_t>>();
            });

        // Declared as part of the interface. Changed labels and check marks are announced through
        // "LayoutUpdated" instead.
        menu->registerSignal("ItemsPropertiesUpdated")
            .onInterface(kMenuInterface)
            .withParameters<std::vector<ItemProperties>, std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>>(
                "updatedProps", "removedProps");
        menu->registerSignal("LayoutUpdated")
            .onInterface(kMenuInterface)
            .withParameters<uint32_t, int32_t>("revision", "parent");
        menu->registerSignal("ItemActivationRequested")
            .onInterface(kMenuInterface)
            .withParameters<int32_t, uint32_t>("id", "timestamp");
        menu->finishRegistration();
    }
};

TrayService::~TrayService() { shutdown(); }

// Takes `pending_mutex` and not `mutex`, so it waits neither for a bus call nor for the app's
// callback. The check and the push share one lock, so no model is queued after `stopping` is set.
void TrayService::refresh(TrayModel model)
{
    {
        std::lock_guard lock(m_state->pending_mutex);
        if (m_state->stopping)
            return;
        m_state->pending.push_back(std::move(model));
    }
    m_state->wake_up();
}

// Must not run on the service thread, for instance from inside `post`, because a thread cannot
// join itself. A call that comes while another is at work waits for that one to finish.
void TrayService::shutdown()
{
    State& state = *m_state;
    std::call_once(state.shut_down, [&] {
        {
            std::lock_guard lock(state.pending_mutex);
            state.stopping = true;
        }
        // The flag is set first, so the woken thread is sure to see it. Without the wake the
        // thread could stay in poll and the join would hang.
        state.wake_up();
        // There is no thread to join when the start failed; the destructor of the half-built
        // service still comes through here.
        if (state.thread.joinable())
            state.thread.join();
        // The objects leave the bus before the connection closes, which
        // gives up the name.
        state.item.reset();
        state.menu.reset();
        state.connection.reset();
    });
}

// Needs no lock: the name is set before the service is handed out, and stays readable after
// `shutdown`.
const std::string& TrayService::bus_name() const { return m_state->bus_name; }

// Each step that fails returns through `no_tray`, and dropping `service` then cleans up the rest.
// No second thread exists until the last step, so the connection and the state can be used here
// without locks.
Result<std::shared_ptr<TrayService>> start_tray_service(
    TrayModel model, std::vector<TrayPixmap> icon, TrayService::PostCommand post, TrayOptions options)
{
    auto no_tray = [](std::string why) {
        std::fputs(kNoTrayLine, stderr);
        return Error(std::move(why));
    };

    // The constructor is private, which `std::make_shared` could not reach; this function is a
    // friend.
    std::shared_ptr<TrayService> service(new TrayService());
    service->m_state = std::make_unique<TrayService::State>();
    TrayService::State& state = *service->m_state;
    state.post = std::move(post);
    for (TrayPixmap& pixmap : icon)
        state.icon.emplace_back(pixmap.width, pixmap.height, std::move(pixmap.argb));
    // Tool tip and menu are derived before the model is moved away, and before the item is on the
    // bus, so the first host to ask gets real content.
    state.tool_tip = tray_tool_tip(model);
    state.menu_items = tray_menu(model);
    state.model = std::move(model);
    state.wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state.wake.get() < 0)
        return no_tray(fmt::format("eventfd: {}", os_error_text(errno)));

    try {
        if (options.bus_address.empty())
            state.connection = sdbus::createSessionBusConnection();
        else
            state.connection = sdbus::createSessionBusConnectionWithAddress(options.bus_address);

        // Without a tray host nobody would show the item.
        {
            // A missing watcher makes this property call throw, which ends in the handler below. A
            // watcher that answers false runs, but has no host to draw the item.
            auto watcher = sdbus::createProxy(*state.connection, kWatcherName, kWatcherPath);
            bool host = watcher->getProperty("IsStatusNotifierHostRegistered")
                            .onInterface(kWatcherInterface)
                            .get<bool>();
            if (!host)
                return no_tray("The status notifier watcher has no tray host.");
        }

        // The second service of process 4242 asks for "org.kde.StatusNotifierItem-4242-2".
        state.bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++g_item_count);
        state.connection->requestName(state.bus_name);
        state.item = sdbus::createObject(*state.connection, kItemPath);
        state.menu = sdbus::createObject(*state.connection, kMenuPath);
        state.register_item();
        state.register_menu();

        // Comes after both objects are exported, because hosts may query them as soon as they hear
        // of the item. The proxy ends with this block, before the thread takes over the
        // connection.
        auto watcher = sdbus::createProxy(*state.connection, kWatcherName, kWatcherPath);
        watcher->callMethod("RegisterStatusNotifierItem")
            .onInterface(kWatcherInterface)
            .withArguments(state.bus_name);
    } catch (const sdbus::Error& e) {
        // The same order as in `shutdown`: the objects go before the connection they are
        // registered on.
        state.item.reset();
        state.menu.reset();
        state.connection.reset();
        return no_tray(e.getMessage());
    }

    try {
        // From here the connection belongs to the new thread. The reference stays valid because
        // `shutdown` joins the thread before the state is destroyed.
        state.thread = std::thread([&state] { state.run(); });
    } catch (const std::system_error& e) {
        state.item.reset();
        state.menu.reset();
        state.connection.reset();
        return no_tray(e.what());
    }
    return service;
}

// The locked pointer keeps the service alive during the call. Should it turn out to be the last
// owner, the service shuts down here, on the calling thread.
void spawn_tray_refresh(const std::weak_ptr<TrayService>& tray, TrayModel model)
{
    if (auto service = tray.lock())
        service->refresh(std::move(model));
}

}  // namespace brelvane
