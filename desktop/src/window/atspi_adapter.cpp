/*
 * Serves the window's tree to assistive technologies as AT-SPI objects on the accessibility bus,
 * from a thread of its own. The main thread hands over trees and focus changes and then writes to
 * an eventfd; the thread picks them up, rebuilds the tree's shape and sends events for what
 * differs. Incoming calls go through handle(), which resolves the object path to a target and
 * builds the reply from that same tree, while requested actions leave through a callback on the
 * adapter's thread. Only `pending` and `stopping`, under the mutex, and the atomic `focused`
 * change hands between the threads while both run.
 */
#include "window/atspi_adapter.h"

#include "window/access_text.h"

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace brelvane {

namespace {

constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kWindowPath = "/org/a11y/atspi/accessible/window";
constexpr std::string_view kNodePrefix = "/org/a11y/atspi/accessible/n";
// Goes out with an empty owner where there is no object to name.
constexpr const char* kNullPath = "/org/a11y/atspi/null";

constexpr std::string_view kAccessible = "org.a11y.atspi.Accessible";
constexpr std::string_view kApplication = "org.a11y.atspi.Application";
constexpr std::string_view kComponent = "org.a11y.atspi.Component";
constexpr std::string_view kAction = "org.a11y.atspi.Action";
constexpr std::string_view kText = "org.a11y.atspi.Text";
constexpr std::string_view kEditableText = "org.a11y.atspi.EditableText";
constexpr std::string_view kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kEventObject = "org.a11y.atspi.Event.Object";
constexpr const char* kEventWindow = "org.a11y.atspi.Event.Window";
constexpr const char* kFocusEvent = "org.a11y.atspi.Event.Focus";

// AT-SPI's roles: the number and the name a reader is told.
struct Role {
    uint32_t number;
    const char* name;
};
constexpr Role role_check_box {7, "check box"};
constexpr Role role_frame {23, "frame"};
constexpr Role role_label {29, "label"};
constexpr Role role_page_tab {37, "page tab"};
constexpr Role role_page_tab_list {38, "page tab list"};
constexpr Role role_panel {39, "panel"};
constexpr Role role_popup_menu {41, "popup menu"};
constexpr Role role_push_button {43, "push button"};
constexpr Role role_radio_button {44, "radio button"};
constexpr Role role_text {61, "text"};
constexpr Role role_header {71, "header"};
constexpr Role role_footer {72, "footer"};
constexpr Role role_application {75, "application"};
constexpr Role role_entry {79, "entry"};
constexpr Role role_section {85, "section"};
constexpr Role role_link {88, "link"};
constexpr Role role_static {116, "static"};
// AT-SPI's numbers for states.
enum StateBit : uint32_t {
    // These are bit positions, not masks; states() shifts by them.
    state_active = 1,
    state_checked = 4,
    state_editable = 7,
    state_enabled = 8,
    state_focusable = 11,
    state_focused = 12,
    state_multi_line = 17,
    state_selectable = 22,
    state_selected = 23,
    state_sensitive = 24,
    state_showing = 25,
    state_single_line = 26,
    state_visible = 30,
    // Positions past 31 fall into the second word of the answer: 41 is bit 9 there and 43 is bit
    // 11.
    state_checkable = 41,
    state_read_only = 43,
};

enum class Kind : uint8_t { root, window, node };
// `index` counts for nodes only and refers to tree.nodes, so a target is void as soon as another
// tree is adopted.
struct Target {
    Kind kind = Kind::root;
    size_t index = 0;
};

// Padded with zeros because resolve() accepts exactly 16 digits: the id 255 ends the path as
// "00000000000000ff".
std::string node_path(uint64_t id) { return fmt::format("{}{:016x}", kNodePrefix, id); }

// Decides both the focusable state and whether GrabFocus is accepted, so that the two agree.
bool interactive(AccessRole role)
{
    return access_pressable(role) || role == AccessRole::text_field;
}

// Decides at once whether a node lists the Text interface, answers its methods and sends
// TextChanged events.
bool has_text(AccessRole role)
{
    return role == AccessRole::label || role == AccessRole::badge || role == AccessRole::text_field
        || role == AccessRole::text_block;
}

// What the Text interface reads: a field's or block's contents, else the name.
const std::string& text_of(const AccessNode& n)
{
    return n.role == AccessRole::text_field || n.role == AccessRole::text_block ? n.value : n.name;
}

Role atspi_role(AccessRole role)
{
    // There is no default, so that a compiler can warn of a role left out; the return after the
    // switch catches values that name no role.
    switch (role) {
    case AccessRole::label: return role_label;
    case AccessRole::button: return role_push_button;
    case AccessRole::link: return role_link;
    case AccessRole::check_box: return role_check_box;
    case AccessRole::radio_card: return role_radio_button;
    case AccessRole::text_field: return role_entry;
    case AccessRole::tab: return role_page_tab;
    case AccessRole::badge: return role_static;
    case AccessRole::panel: return role_panel;
    case AccessRole::section: return role_section;
    case AccessRole::tab_list: return role_page_tab_list;
    case AccessRole::header: return role_header;
    case AccessRole::footer: return role_footer;
    case AccessRole::popup_menu: return role_popup_menu;
    case AccessRole::text_block: return role_text;
    }
    return role_label;
}

// The offsets hold each character's start and, last, the text's end, hence one less.
int32_t char_count(std::string_view text) { return static_cast<int32_t>(char_offsets(text).size() - 1); }

// A rectangle in pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    // The right and bottom edges are outside: x = 10 with width 5 contains 10 to 14. Neighbouring
    // boxes thus share no point, and an empty box contains none.
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

// AT-SPI's coordinate types: screen (0) counts from the screen's corner;
// window (1) and parent (2) from the window's.
constexpr uint32_t kScreenCoords = 0;

// sd-bus gives its deadlines in microseconds of this clock, so wait_for() must not compare them
// with another.
uint64_t monotonic_usec()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

// Held by both the adapter and the thread's function, so it lasts until the later of the two lets
// go.
struct AccessibilityAdapter::State {
    std::string name;
    Callbacks callbacks;
    AccessTimings timings;
    // Makes poll() return in the thread. The main thread writes to it after changing the shared
    // data, so that the thread finds the change when it wakes.
    int wake_fd = -1;
    std::thread thread;
    std::atomic<bool> focused {false};

    // Shared with the main thread.
    std::mutex mutex;
    // Wakes activate(), which sleeps on this and not on `wake_fd`.
    std::condition_variable tree_arrived;
    // Holds only the newest tree. One not picked up in time is overwritten, and readers are told
    // the difference from the tree adopted last.
    std::optional<AccessTree> pending;
    bool stopping = false;

    // The adapter's thread only.
    sd_bus* bus = nullptr;
    std::string unique_name;
    // Empty, together with the null path, until the registry has answered Embed.
    std::string parent_name;
    std::string parent_path = kNullPath;
    // Written by a caller that sets the Id property, and handed back when asked for.
    int32_t app_id = 0;
    // Becomes true with a reader's first question and stays true; until then trees are adopted
    // without events.
    bool active = false;
    // What readers were last told of the window's keyboard focus.
    bool told_focused = false;
    AccessTree tree;
    // From a node's id to its position in tree.nodes, rebuilt with each tree.
    std::unordered_map<uint64_t, size_t> index;
    // The tree's shape: each node's children (the window's at the end), its
    // parent (the window: the node count) and its place among its siblings.
    std::vector<std::vector<size_t>> children;
    std::vector<size_t> parent;
    std::vector<size_t> place;

    ~State()
    {
        // Closed here and not by the adapter, because the thread polls it for as long as it runs.
        if (wake_fd >= 0)
            ::close(wake_fd);
    }

    bool stop_asked()
    {
        std::lock_guard lock(mutex);
        return stopping;
    }

    void run();
    std::optional<std::string> bus_address();
    bool wait_for(sd_bus* on);
    void adopt_pending();
    void activate();
    void adopt(AccessTree next);
    void follow_focus();
    void emit_changes(const AccessTree& before);
    // An index past the last node means the window, which matches what `parent` holds for the
    // topmost nodes.
    std::string path_of(size_t i) const { return i >= tree.nodes.size() ? kWindowPath : node_path(tree.nodes[i].id); }
    const std::vector<size_t>& children_of(const Target& t) const
    {
        // Returned by reference, so it has to outlive the call. The application gets this empty
        // list too: its only child, the window, is no node, and callers add it themselves.
        static const std::vector<size_t> none;
        // Before the first tree is adopted not even the window's own list exists.
        if (t.kind == Kind::window)
            return children.empty() ? none : children.back();
        return t.kind == Kind::node ? children[t.index] : none;
    }
    int handle(sd_bus_message* m);
    std::optional<Target> resolve(std::string_view path) const;
    // Null for the application and the window, which callers use to tell them from nodes.
    const AccessNode* node(const Target& t) const { return t.kind == Kind::node ? &tree.nodes[t.index] : nullptr; }
    std::vector<std::string_view> interfaces(const Target& t) const;
    std::array<uint32_t, 2> states(const Target& t) const;
    Role role(const Target& t) const;
    Box extents(const Target& t, uint32_t coords) const;
    Box glyph_box(const AccessGlyph& glyph, uint32_t coords) const;
    std::optional<size_t> child_at_point(const Target& t, int x, int y, uint32_t coords) const;
    int answer_text(sd_bus_message* m, sd_bus_message* reply, std::string_view member, const AccessNode& n);

    int append_ref(sd_bus_message* reply, const std::string& owner, const std::string& path)
    {
        return sd_bus_message_append(reply, "(so)", owner.c_str(), path.c_str());
    }
    int append_property(sd_bus_message* reply, const Target& t, std::string_view iface, std::string_view property);
    // An event's any-data: a child's path, a text, or nothing.
    struct EventData {
        // Both point to strings of the caller and are read during the call only. When both are
        // set, the child is sent.
        const std::string* child = nullptr;
        const std::string* text = nullptr;
    };
    void send_event(const char* iface, const std::string& path, const char* member, const char* detail,
        int32_t detail1, int32_t detail2, EventData data);
    // Shorthand for object events; window, focus and text change events call send_event directly.
    void send_signal(const std::string& path, const char* member, const char* detail, int32_t detail1,
        int32_t detail2, const std::string* child, const std::string* text = nullptr)
    {
        send_event(kEventObject, path, member, detail, detail1, detail2, {child, text});
    }
};

std::shared_ptr<AccessibilityAdapter> AccessibilityAdapter::start(
    std::string name, Callbacks callbacks, AccessTimings timings)
{
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    state->callbacks = std::move(callbacks);
    state->timings = timings;
    // Nonblocking, so that neither the main thread's writes nor the read in wait_for() can stall.
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0)
        return nullptr;
    std::shared_ptr<AccessibilityAdapter> adapter(new AccessibilityAdapter());
    adapter->m_state = state;
    try {
        // The lambda holds its own reference to the state, so the state is valid for as long as
        // run() uses it.
        state->thread = std::thread([state] { state->run(); });
    } catch (const std::system_error&) {
        // The adapter is destroyed on this way out as well; its destructor finds no thread to
        // join.
        return nullptr;
    }
    return adapter;
}

AccessibilityAdapter::~AccessibilityAdapter()
{
    {
        std::lock_guard lock(m_state->mutex);
        // Set under the mutex so that activate() cannot check its condition, miss the notification
        // and then sleep.
        m_state->stopping = true;
    }
    // The thread may be sleeping in one of two places, so both are woken: activate() through the
    // condition variable, wait_for() through the eventfd.
    m_state->tree_arrived.notify_all();
    uint64_t one = 1;
    (void)!::write(m_state->wake_fd, &one, sizeof one);
    // Returns once run() has ended. A callback that waited for the thread destroying the adapter
    // would keep that from happening.
    if (m_state->thread.joinable())
        m_state->thread.join();
}

void AccessibilityAdapter::update(AccessTree tree)
{
    // A frame like the last one does not wake the thread. `m_sent` lets the first tree through
    // even if it equals an empty one.
    if (m_sent && tree == m_last)
        return;
    // A copy is kept because the tree itself is moved to the other thread.
    m_last = tree;
    m_sent = true;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->pending = std::move(tree);
    }
    m_state->tree_arrived.notify_all();
    uint64_t one = 1;
    (void)!::write(m_state->wake_fd, &one, sizeof one);
}

void AccessibilityAdapter::process_event(const SDL_Event& event)
{
    if (event.type != SDL_WINDOWEVENT)
        return;
    bool gained = event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
    if (!gained && event.window.event != SDL_WINDOWEVENT_FOCUS_LOST)
        return;
    // exchange returns the value before it: a second gain in a row finds true already there and
    // wakes no one.
    if (m_state->focused.exchange(gained) == gained)
        return;
    // The adapter's thread tells the readers.
    uint64_t one = 1;
    (void)!::write(m_state->wake_fd, &one, sizeof one);
}

// --- the adapter's thread ---

bool AccessibilityAdapter::State::wait_for(sd_bus* on)
{
    // sd-bus names the events it waits for. While signals are still queued that includes room to
    // write, so what was sent before this call goes out from here.
    pollfd fds[2] = {{sd_bus_get_fd(on), static_cast<short>(sd_bus_get_events(on)), 0}, {wake_fd, POLLIN, 0}};
    int timeout = -1;
    uint64_t until = 0;
    if (sd_bus_get_timeout(on, &until) >= 0 && until != UINT64_MAX) {
        uint64_t now = monotonic_usec();
        // Rounded up to whole milliseconds: 1500 microseconds become 2. Rounded down, the last
        // fraction would be polled with a timeout of 0 over and over. The cap keeps the value
        // within an int, and waking early only sends the caller round its loop again.
        timeout = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
    }
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
        return false;
    // One read clears the counter however many writes came in. Left unread, it would make each
    // later poll return at once.
    if (fds[1].revents & POLLIN) {
        uint64_t count = 0;
        (void)!::read(wake_fd, &count, sizeof count);
    }
    // False ends the caller's loop, whether because of a stop or because poll failed.
    return !stop_asked();
}

std::optional<std::string> AccessibilityAdapter::State::bus_address()
{
    // An address in the environment wins over asking the session bus; an empty variable counts as
    // not set.
    if (const char* given = std::getenv("AT_SPI_BUS_ADDRESS"); given && *given)
        return std::string(given);
    sd_bus* session = nullptr;
    if (sd_bus_open_user(&session) < 0)
        return std::nullopt;
    // Asked without blocking, so that closing the window never waits for a
    // slow session bus.
    struct Answer {
        bool done = false;
        std::optional<std::string> address;
    } answer;
    auto on_reply = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
        auto* a = static_cast<Answer*>(data);
        // Set for an error reply too, so that the loop below ends without an address.
        a->done = true;
        // Points into the reply, which goes away after the callback, so the text is copied into
        // the answer.
        const char* address = nullptr;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_read(reply, "s", &address) >= 0
            && address && *address)
            a->address = address;
        return 0;
    };
    sd_bus_slot* slot = nullptr;
    if (sd_bus_call_method_async(session, &slot, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
            on_reply, &answer, "")
        >= 0) {
        while (!answer.done) {
            int r;
            // Everything is processed before waiting, because messages sd-bus has already read
            // into its own queue do not make poll return.
            while ((r = sd_bus_process(session, nullptr)) > 0 && !answer.done) { }
            if (r < 0 || answer.done || !wait_for(session))
                break;
        }
    }
    // Releasing the slot cancels a call not yet answered, so that nothing writes to `answer` after
    // this function has returned.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(session);
    return answer.address;
}

void AccessibilityAdapter::State::run()
{
    auto address = bus_address();
    // A stop during the question also ends here, before the accessibility bus is opened.
    if (!address || stop_asked())
        return;
    if (sd_bus_new(&bus) < 0)
        return;
    sd_bus_set_address(bus, address->c_str());
    // Makes sd-bus say hello to the bus, which answers with the unique name that references to
    // these objects carry.
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0) {
        sd_bus_close_unref(bus);
        bus = nullptr;
        return;
    }
    auto on_message = [](sd_bus_message* m, void* data, sd_bus_error*) -> int {
        // An exception must not pass through the C library that calls this. Returning 0 leaves the
        // message unhandled.
        try {
            return static_cast<State*>(data)->handle(m);
        } catch (...) {
            return 0;
        }
    };
    // A fallback receives calls for all paths below this one, so nodes can come and go without
    // being registered.
    sd_bus_add_fallback(bus, nullptr, "/org/a11y/atspi/accessible", on_message, this);
    // Readers ask for a cache of the whole tree first; an empty one makes
    // them ask each node, which keeps them current without events.
    auto on_cache = [](sd_bus_message* m, void*, sd_bus_error*) -> int {
        if (!sd_bus_message_is_method_call(m, "org.a11y.atspi.Cache", "GetItems"))
            return 0;
        return sd_bus_reply_method_return(m, "a((so)(so)(so)iiassusau)", 0);
    };
    sd_bus_add_object(bus, nullptr, "/org/a11y/atspi/cache", on_cache, nullptr);
    // Waits for the bus's hello here rather than inside sd-bus, which would
    // not see a stop.
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) { }
        // Ready once the hello's answer was processed: nothing more comes
        // to wait for then.
        if (r >= 0 && sd_bus_is_ready(bus) > 0)
            break;
        if (r < 0 || !wait_for(bus)) {
            sd_bus_flush_close_unref(bus);
            bus = nullptr;
            return;
        }
    }
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0) {
        sd_bus_flush_close_unref(bus);
        bus = nullptr;
        return;
    }
    // Copied, since the string belongs to the bus.
    unique_name = unique;
    // Joins the desktop: the registry answers with our parent.
    auto on_embedded = [](sd_bus_message* reply, void* data, sd_bus_error*) -> int {
        auto* self = static_cast<State*>(data);
        const char* owner = nullptr;
        const char* path = nullptr;
        if (!sd_bus_message_is_method_error(reply, nullptr)
            && sd_bus_message_read(reply, "(so)", &owner, &path) >= 0) {
            self->parent_name = owner;
            self->parent_path = path;
        }
        return 0;
    };
    // Sent without waiting: the answer is processed in the loop below, and calls that come in
    // before it are served as usual.
    sd_bus_call_method_async(bus, nullptr, "org.a11y.atspi.Registry", kRootPath, "org.a11y.atspi.Socket", "Embed",
        on_embedded, this, "(so)", unique_name.c_str(), kRootPath);

    // Tells a broken connection from a stop. Only the first is reported through the callback, and
    // only if a reader had been active.
    bool lost = false;
    for (;;) {
        int r;
        while ((r = sd_bus_process(bus, nullptr)) > 0) { }
        if (r < 0) {
            lost = true;
            break;
        }
        // Runs after each wakeup and before the next sleep: wait_for() has cleared the eventfd, so
        // a tree left here would lie until something else woke the thread.
        adopt_pending();
        follow_focus();
        if (!wait_for(bus))
            break;
    }
    sd_bus_flush_close_unref(bus);
    bus = nullptr;
    if (lost && active && callbacks.deactivated)
        callbacks.deactivated();
}

void AccessibilityAdapter::State::adopt_pending()
{
    std::optional<AccessTree> next;
    {
        std::lock_guard lock(mutex);
        // The lock covers only this swap, so the main thread does not wait while trees are
        // compared or events are sent.
        next.swap(pending);
    }
    if (!next)
        return;
    // Set aside before adopt() overwrites it, since emit_changes() compares the two.
    AccessTree before = std::move(tree);
    adopt(std::move(*next));
    if (active)
        emit_changes(before);
}

void AccessibilityAdapter::State::adopt(AccessTree next)
{
    tree = std::move(next);
    const size_t n = tree.nodes.size();
    index.clear();
    // If an id occurs twice, the first node keeps it, and the second cannot be reached by its
    // path.
    for (size_t i = 0; i < n; ++i)
        index.emplace(tree.nodes[i].id, i);
    // For nodes A, B inside A, and C, children[0] is {1} and the window's list children[3] is {0,
    // 2}; `parent` is {3, 0, 3} and `place` is {0, 0, 1}.
    children.assign(n + 1, {});
    parent.assign(n, n);
    place.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        auto it = tree.nodes[i].parent ? index.find(tree.nodes[i].parent) : index.end();
        // Parents come before their children; anything else hangs on the
        // window.
        size_t p = it != index.end() && it->second < i ? it->second : n;
        parent[i] = p;
        place[i] = children[p].size();
        children[p].push_back(i);
    }
}

void AccessibilityAdapter::State::activate()
{
    if (active)
        return;
    // Set before the wait, so that adopt_pending() below already sends events for the tree that
    // arrives.
    active = true;
    if (callbacks.activated)
        callbacks.activated();
    // The first question is answered from the first tree.
    {
        std::unique_lock lock(mutex);
        // Gives up after `first_tree` or on a stop; the question is then answered from the tree at
        // hand, which may be empty. Only the adapter's thread is held up here.
        tree_arrived.wait_for(lock, timings.first_tree, [&] { return pending.has_value() || stopping; });
    }
    adopt_pending();
}

// Readers learn which window is active from these events, also before
// they have read anything of this one: they are sent whether or not the
// tree is being produced, from this thread, and cost the loop nothing.
void AccessibilityAdapter::State::follow_focus()
{
    // Read once, because the main thread may change it between the two events, which have to
    // agree.
    bool now = focused;
    if (now == told_focused)
        return;
    // If the focus went away and came back before the thread woke, the values are equal and
    // nothing is sent.
    told_focused = now;
    send_event(kEventWindow, kWindowPath, now ? "Activate" : "Deactivate", "", 0, 0, {nullptr, &name});
    send_signal(kWindowPath, "StateChanged", "active", now, 0, nullptr);
}

void AccessibilityAdapter::State::send_event(const char* iface, const std::string& path, const char* member,
    const char* detail, int32_t detail1, int32_t detail2, EventData data)
{
    sd_bus_message* signal = nullptr;
    if (sd_bus_message_new_signal(bus, &signal, path.c_str(), iface, member) < 0)
        return;
    // The events share one layout: a detail, two numbers, a variant and an empty property list.
    // Once one append fails the rest are skipped and the signal is not sent.
    int r = sd_bus_message_append(signal, "sii", detail, detail1, detail2);
    if (r >= 0) {
        if (data.child)
            r = sd_bus_message_append(signal, "v", "(so)", unique_name.c_str(), data.child->c_str());
        else if (data.text)
            r = sd_bus_message_append(signal, "v", "s", data.text->c_str());
        else
            r = sd_bus_message_append(signal, "v", "i", 0);
    }
    if (r >= 0)
        r = sd_bus_message_append(signal, "a{sv}", 0);
    if (r >= 0)
        sd_bus_send(bus, signal, nullptr);
    // Gives up this function's reference only; a signal still queued is kept alive by the bus.
    sd_bus_message_unref(signal);
}

void AccessibilityAdapter::State::emit_changes(const AccessTree& before)
{
    // The old tree's shape, for where removed nodes were.
    const size_t old_count = before.nodes.size();
    std::unordered_map<uint64_t, size_t> old_index;
    for (size_t i = 0; i < old_count; ++i)
        old_index.emplace(before.nodes[i].id, i);
    // `old_count` stands for the window. Parents are found by the same rule as in adopt(), so that
    // both shapes can be compared.
    std::vector<size_t> old_parent(old_count, old_count);
    std::vector<int32_t> old_place(old_count, 0);
    std::vector<int32_t> counts(old_count + 1, 0);
    for (size_t i = 0; i < old_count; ++i) {
        auto it = before.nodes[i].parent ? old_index.find(before.nodes[i].parent) : old_index.end();
        old_parent[i] = it != old_index.end() && it->second < i ? it->second : old_count;
        // Counts the siblings seen so far, which gives the place each node had under its old
        // parent.
        old_place[i] = counts[old_parent[i]]++;
    }
    // A node that moved to another parent is removed there and added here;
    // below a removed or added node only that node is told.
    std::vector<bool> removed(old_count, false);
    for (size_t i = 0; i < old_count; ++i) {
        auto it = index.find(before.nodes[i].id);
        // Compares the parents' ids and not their indexes, which shift as soon as a node is added
        // further up.
        removed[i] = it == index.end() || tree.nodes[it->second].parent != before.nodes[i].parent;
    }
    // Backwards, so that each place is still right when a reader applies the events one by one. If
    // the first and third of three siblings go, it hears 2 and then 0; the other way round, the
    // third would already have moved to place 1.
    for (size_t i = old_count; i-- > 0;) {
        size_t p = old_parent[i];
        if (!removed[i] || (p < old_count && removed[p]))
            continue;
        std::string path = node_path(before.nodes[i].id);
        std::string at = p < old_count ? node_path(before.nodes[p].id) : std::string(kWindowPath);
        send_signal(at, "ChildrenChanged", "remove", old_place[i], 0, &path);
    }
    const size_t count = tree.nodes.size();
    // Parents come before their children, so a parent's entry is settled when its child looks it
    // up.
    std::vector<bool> added(count, false);
    for (size_t i = 0; i < count; ++i) {
        const AccessNode& n = tree.nodes[i];
        std::string path = node_path(n.id);
        auto was = old_index.find(n.id);
        if (was == old_index.end() || removed[was->second]) {
            added[i] = true;
            if (parent[i] == count || !added[parent[i]])
                send_signal(path_of(parent[i]), "ChildrenChanged", "add", static_cast<int32_t>(place[i]), 0, &path);
            // An added node sends no further events: it has no earlier state, or it counts as new
            // under its new parent.
            continue;
        }
        // From here on the node existed before under the same parent, and each difference is told
        // on its own.
        const AccessNode& p = before.nodes[was->second];
        if (p.name != n.name)
            send_signal(path, "PropertyChange", "accessible-name", 0, 0, nullptr, &n.name);
        if (p.description != n.description)
            send_signal(path, "PropertyChange", "accessible-description", 0, 0, nullptr, &n.description);
        if (p.checked != n.checked)
            send_signal(path, "StateChanged", "checked", n.checked, 0, nullptr);
        if (p.selected != n.selected)
            send_signal(path, "StateChanged", "selected", n.selected, 0, nullptr);
        // states() sets these two together, so they change together for readers; the same goes for
        // showing and visible.
        if (p.enabled != n.enabled) {
            send_signal(path, "StateChanged", "enabled", n.enabled, 0, nullptr);
            send_signal(path, "StateChanged", "sensitive", n.enabled, 0, nullptr);
        }
        if (p.showing != n.showing) {
            send_signal(path, "StateChanged", "showing", n.showing, 0, nullptr);
            send_signal(path, "StateChanged", "visible", n.showing, 0, nullptr);
        }
        if (p.focused != n.focused) {
            send_signal(path, "StateChanged", "focused", n.focused, 0, nullptr);
            // Older readers follow the focus through its own event.
            if (n.focused)
                send_event(kFocusEvent, path, "Focus", "", 0, 0, {});
        }
        // Contents are compared for fields and blocks, and the name for labels and badges. A
        // renamed label therefore sends a name change and a text change.
        if (has_text(n.role) && text_of(p) != text_of(n))
            for (const TextChange& change : text_changes(text_of(p), text_of(n)))
                send_event(kEventObject, path, "TextChanged", change.insert ? "insert" : "delete", change.offset,
                    change.length, {nullptr, &change.text});
        // Losing the keyboard sets the caret to -1 and sends nothing, while going from -1 to 0 on
        // gaining it counts as a move.
        if (n.caret >= 0 && n.caret != p.caret)
            send_signal(path, "TextCaretMoved", "", n.caret, 0, nullptr);
    }
}

Box AccessibilityAdapter::State::extents(const Target& t, uint32_t coords) const
{
    float ppp = tree.pixels_per_point;
    // The application and the window both keep this box, the whole inner window.
    Box box {0, 0, tree.width, tree.height};
    // The casts cut off fractions: at 1.5 pixels per point, x = 11 gives 16.5 and becomes 16.
    if (const AccessNode* n = node(t))
        box = {static_cast<int>(n->x * ppp), static_cast<int>(n->y * ppp), static_cast<int>(n->width * ppp),
            static_cast<int>(n->height * ppp)};
    if (coords == kScreenCoords) {
        box.x += tree.origin_x;
        box.y += tree.origin_y;
    }
    return box;
}

Box AccessibilityAdapter::State::glyph_box(const AccessGlyph& glyph, uint32_t coords) const
{
    float ppp = tree.pixels_per_point;
    // Rounds outwards, so that no gap opens between characters. At one pixel per point, a glyph
    // from 10.2 to 18.6 covers 10 to 19, and the next one starts at 18; the shared pixel goes to
    // whichever is tested first.
    int left = static_cast<int>(std::floor(glyph.x * ppp));
    int top = static_cast<int>(std::floor(glyph.y * ppp));
    int right = static_cast<int>(std::ceil((glyph.x + glyph.width) * ppp));
    int bottom = static_cast<int>(std::ceil((glyph.y + glyph.height) * ppp));
    Box box {left, top, right - left, bottom - top};
    if (coords == kScreenCoords) {
        box.x += tree.origin_x;
        box.y += tree.origin_y;
    }
    return box;
}

// The item below `t` under a point, as a pointer finds it: the deepest one
// showing there, walking down through the items that contain the point. A
// pressable item is one target, the texts inside it part of it. An open
// popup lies over everything else; of other siblings the one read later is
// on top. An item not showing (scrolled away, under a popup) is never the
// answer, though items inside it that do show may be.
std::optional<size_t> AccessibilityAdapter::State::child_at_point(const Target& t, int x, int y, uint32_t coords) const
{
    if (t.kind == Kind::root)
        return std::nullopt;
    auto contains = [&](size_t i) { return extents(Target {Kind::node, i}, coords).contains(x, y); };
    // A lambda cannot name itself, so it receives itself as `self` to recurse.
    auto deepest = [&](auto& self, const std::vector<size_t>& list) -> std::optional<size_t> {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
            const AccessNode& n = tree.nodes[*it];
            // A node that does not contain the point rules out its whole branch, even children
            // that reach beyond its bounds.
            if (!contains(*it))
                continue;
            // Children are tried before the node's own state is looked at, so a group that is not
            // showing can still lead to a child that is.
            if (!access_pressable(n.role))
                if (auto inner = self(self, children[*it]))
                    return inner;
            if (n.showing)
                return *it;
        }
        return std::nullopt;
    };
    // Nodes come in reading order, so the popup read last is the one on top.
    std::optional<size_t> popup;
    // Looks through the whole branch and not just the nodes under the point, because a popup may
    // reach beyond the group that holds it.
    std::vector<size_t> stack = children_of(t);
    while (!stack.empty()) {
        size_t i = stack.back();
        stack.pop_back();
        const AccessNode& n = tree.nodes[i];
        if (n.role == AccessRole::popup_menu && n.showing && contains(i) && (!popup || i > *popup))
            popup = i;
        stack.insert(stack.end(), children[i].begin(), children[i].end());
    }
    if (popup) {
        // Only the popup's contents are searched, so nothing beneath it can be the answer. Where
        // it has no item, the popup itself is.
        auto inner = deepest(deepest, children[*popup]);
        return inner ? inner : popup;
    }
    return deepest(deepest, children_of(t));
}

int AccessibilityAdapter::State::answer_text(
    sd_bus_message* m, sd_bus_message* reply, std::string_view member, const AccessNode& n)
{
    const std::string& text = text_of(n);
    auto offsets = char_offsets(text);
    auto count = static_cast<int32_t>(offsets.size() - 1);
    // The slice is a view without a terminating zero, so it is copied into a string before sd-bus
    // reads it.
    auto append_span = [&](TextSpan span) {
        return sd_bus_message_append(
            reply, "sii", std::string(char_slice(text, offsets, span)).c_str(), span.start, span.end);
    };
    // Where a run of characters was drawn; the text's end has a box of its
    // own (the caret's place after the last character).
    auto range_box = [&](int32_t start, int32_t end, uint32_t coords) -> std::optional<Box> {
        // Usable only with one box for each character and one for the end. With an unknown layout
        // the list is empty, and append_box answers with four times -1.
        if (n.glyphs.size() != offsets.size() || start < 0 || end < start || end > count)
            return std::nullopt;
        Box box = glyph_box(n.glyphs[static_cast<size_t>(start)], coords);
        // Widens the box by each further character, so a range over two lines becomes one
        // rectangle around both parts. With `start` equal to `end` the loop does not run and the
        // box of that one place remains.
        for (int32_t i = start + 1; i < end; ++i) {
            Box more = glyph_box(n.glyphs[static_cast<size_t>(i)], coords);
            int right = std::max(box.x + box.width, more.x + more.width);
            int bottom = std::max(box.y + box.height, more.y + more.height);
            box.x = std::min(box.x, more.x);
            box.y = std::min(box.y, more.y);
            box.width = right - box.x;
            box.height = bottom - box.y;
        }
        return box;
    };
    auto append_box = [&](std::optional<Box> box) {
        if (!box)
            return sd_bus_message_append(reply, "iiii", -1, -1, -1, -1);
        return sd_bus_message_append(reply, "iiii", box->x, box->y, box->width, box->height);
    };

    if (member == "GetText") {
        int32_t start = 0, end = -1;
        sd_bus_message_read(m, "ii", &start, &end);
        // A negative or too large end means the text's end: 2 and -1 on "hello" give "llo".
        if (end < 0 || end > count)
            end = count;
        return sd_bus_message_append(reply, "s", std::string(char_slice(text, offsets, {start, end})).c_str());
    }
    if (member == "GetTextAtOffset" || member == "GetTextBeforeOffset" || member == "GetTextAfterOffset") {
        int32_t offset = 0;
        uint32_t type = 0;
        sd_bus_message_read(m, "iu", &offset, &type);
        auto boundary = static_cast<TextBoundary>(type);
        if (member == "GetTextAtOffset")
            return append_span(text_at_offset(text, offset, boundary));
        if (member == "GetTextBeforeOffset")
            return append_span(text_before_offset(text, offset, boundary));
        return append_span(text_after_offset(text, offset, boundary));
    }
    if (member == "GetStringAtOffset") {
        int32_t offset = 0;
        uint32_t granularity = 0;
        sd_bus_message_read(m, "iu", &offset, &granularity);
        return append_span(string_at_offset(text, offset, static_cast<TextGranularity>(granularity)));
    }
    if (member == "GetCharacterAtOffset") {
        int32_t offset = 0;
        sd_bus_message_read(m, "i", &offset);
        int32_t c = 0;
        // An offset outside the text, its end included, answers 0.
        if (offset >= 0 && offset < count)
            c = static_cast<int32_t>(code_point_at(text, offsets, static_cast<size_t>(offset)));
        return sd_bus_message_append(reply, "i", c);
    }
    if (member == "GetCharacterExtents") {
        int32_t offset = 0;
        uint32_t coords = kScreenCoords;
        sd_bus_message_read(m, "iu", &offset, &coords);
        // At `count` this is the empty box after the last character; anything beyond fails in
        // range_box. Adding 1 only below `count` also keeps a huge offset from overflowing.
        return append_box(offset < count ? range_box(offset, offset + 1, coords) : range_box(offset, offset, coords));
    }
    if (member == "GetRangeExtents") {
        int32_t start = 0, end = 0;
        uint32_t coords = kScreenCoords;
        sd_bus_message_read(m, "iiu", &start, &end, &coords);
        return append_box(range_box(start, end, coords));
    }
    if (member == "GetOffsetAtPoint") {
        int32_t x = 0, y = 0;
        uint32_t coords = kScreenCoords;
        sd_bus_message_read(m, "iiu", &x, &y, &coords);
        // Stays -1 when no character lies under the point. The box at the text's end is not tried,
        // as the loop stops before it.
        int32_t at = -1;
        if (n.glyphs.size() == offsets.size())
            for (int32_t i = 0; i < count && at < 0; ++i)
                if (glyph_box(n.glyphs[static_cast<size_t>(i)], coords).contains(x, y))
                    at = i;
        return sd_bus_message_append(reply, "i", at);
    }
    // Equal ends mean that only a caret is there, which counts as no selection.
    bool selected = n.selection_start < n.selection_end;
    if (member == "GetNSelections")
        return sd_bus_message_append(reply, "i", selected ? 1 : 0);
    if (member == "GetSelection") {
        int32_t which = 0;
        sd_bus_message_read(m, "i", &which);
        // There is at most one selection, so only number 0 can be answered with a range.
        if (!selected || which != 0)
            return sd_bus_message_append(reply, "ii", 0, 0);
        return sd_bus_message_append(reply, "ii", n.selection_start, n.selection_end);
    }
    // One run of plain text: no attributes.
    if (member == "GetAttributes" || member == "GetAttributeRun")
        return sd_bus_message_append(reply, "a{ss}ii", 0, 0, count);
    if (member == "GetDefaultAttributes")
        return sd_bus_message_append(reply, "a{ss}", 0);
    if (member == "GetDefaultAttributeSet")
        return sd_bus_message_append(reply, "as", 0);
    if (member == "GetAttributeValue")
        return sd_bus_message_append(reply, "s", "");
    // Nothing has been appended at this point; handle() turns the value into an error reply.
    return -ENOENT;
}

std::optional<Target> AccessibilityAdapter::State::resolve(std::string_view path) const
{
    if (path == kRootPath)
        return Target {Kind::root, 0};
    if (path == kWindowPath)
        return Target {Kind::window, 0};
    if (!path.starts_with(kNodePrefix))
        return std::nullopt;
    std::string_view hex = path.substr(kNodePrefix.size());
    // Only the form that node_path() writes is accepted, 16 digits in lower case, so a node has
    // just one path.
    if (hex.size() != 16)
        return std::nullopt;
    uint64_t id = 0;
    for (char c : hex) {
        int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0)
            return std::nullopt;
        // Each digit moves the ones before it up by four bits: "ff" at the end gives 15 * 16 + 15
        // = 255.
        id = (id << 4) | static_cast<uint64_t>(digit);
    }
    auto it = index.find(id);
    // The node has left the tree since the reader learned its path; handle() then answers
    // UnknownObject.
    if (it == index.end())
        return std::nullopt;
    return Target {Kind::node, it->second};
}

std::vector<std::string_view> AccessibilityAdapter::State::interfaces(const Target& t) const
{
    if (t.kind == Kind::root)
        return {kAccessible, kApplication};
    if (t.kind == Kind::window)
        return {kAccessible, kComponent};
    std::vector<std::string_view> list {kAccessible, kComponent};
    const AccessNode& n = tree.nodes[t.index];
    // The conditions here mirror those in handle(), so that readers are offered no interface whose
    // calls would fail.
    if (access_pressable(n.role))
        list.push_back(kAction);
    if (has_text(n.role))
        list.push_back(kText);
    if (n.role == AccessRole::text_field)
        list.push_back(kEditableText);
    return list;
}

Role AccessibilityAdapter::State::role(const Target& t) const
{
    if (t.kind == Kind::root)
        return role_application;
    if (t.kind == Kind::window)
        return role_frame;
    return atspi_role(tree.nodes[t.index].role);
}

std::array<uint32_t, 2> AccessibilityAdapter::State::states(const Target& t) const
{
    uint64_t bits = 0;
    // Shifted in 64 bits, because some of the positions lie past 31.
    auto set = [&](uint32_t bit) { bits |= uint64_t {1} << bit; };
    // The application matches neither branch and has no states.
    if (t.kind == Kind::window) {
        for (uint32_t b : {state_enabled, state_sensitive, state_showing, state_visible})
            set(b);
        // Reads the main thread's value and not `told_focused`, so an answer can run ahead of the
        // event.
        if (focused)
            set(state_active);
    } else if (t.kind == Kind::node) {
        const AccessNode& n = tree.nodes[t.index];
        if (n.showing) {
            set(state_showing);
            set(state_visible);
        }
        if (n.enabled) {
            set(state_enabled);
            set(state_sensitive);
        }
        // A disabled item, such as one an open popup covers, cannot take the focus.
        if (interactive(n.role) && n.enabled)
            set(state_focusable);
        if (n.focused)
            set(state_focused);
        if (n.role == AccessRole::check_box || n.role == AccessRole::radio_card) {
            set(state_checkable);
            if (n.checked)
                set(state_checked);
        }
        if (n.role == AccessRole::tab) {
            set(state_selectable);
            if (n.selected)
                set(state_selected);
        }
        if (n.role == AccessRole::text_field) {
            set(state_editable);
            set(n.multi_line ? state_multi_line : state_single_line);
        }
        if (n.role == AccessRole::text_block) {
            set(state_read_only);
            set(state_multi_line);
        }
    }
    // The low word goes first: position 30 stays in it, and position 41 becomes bit 9 of the
    // second.
    return {static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

int AccessibilityAdapter::State::append_property(
    sd_bus_message* reply, const Target& t, std::string_view iface, std::string_view property)
{
    const AccessNode* n = node(t);
    if (iface == kAccessible) {
        // The application and the window share the name given to start().
        if (property == "Name")
            return sd_bus_message_append(reply, "v", "s", n ? n->name.c_str() : name.c_str());
        if (property == "Description")
            return sd_bus_message_append(reply, "v", "s", n ? n->description.c_str() : "");
        if (property == "Locale" || property == "AccessibleId" || property == "HelpText")
            return sd_bus_message_append(reply, "v", "s", "");
        if (property == "ChildCount") {
            // The application's one child is the window, which children_of() does not list.
            int32_t count = t.kind == Kind::root ? 1 : static_cast<int32_t>(children_of(t).size());
            return sd_bus_message_append(reply, "v", "i", count);
        }
        if (property == "Parent") {
            // The application's parent lives in another process, so its reference carries the
            // owner that answered Embed and not our own name.
            if (t.kind == Kind::root)
                return sd_bus_message_append(reply, "v", "(so)", parent_name.c_str(), parent_path.c_str());
            // Going up leads from a node through its groups to the window, then to the
            // application.
            std::string up = t.kind == Kind::window ? kRootPath : path_of(parent[t.index]);
            return sd_bus_message_append(reply, "v", "(so)", unique_name.c_str(), up.c_str());
        }
    } else if (iface == kApplication && t.kind == Kind::root) {
        if (property == "ToolkitName")
            return sd_bus_message_append(reply, "v", "s", "Brelvane");
        if (property == "Version")
            return sd_bus_message_append(reply, "v", "s", "1");
        if (property == "AtspiVersion")
            return sd_bus_message_append(reply, "v", "s", "2.1");
        if (property == "Id")
            return sd_bus_message_append(reply, "v", "i", app_id);
    } else if (iface == kAction && n) {
        if (property == "NActions")
            return sd_bus_message_append(reply, "v", "i", 1);
    } else if (iface == kText && n) {
        if (property == "CharacterCount")
            return sd_bus_message_append(reply, "v", "i", char_count(text_of(*n)));
        // A field the keyboard is not in keeps no caret: it reads as the
        // text's start.
        if (property == "CaretOffset")
            return sd_bus_message_append(reply, "v", "i", std::max(n->caret, 0));
    }
    // Nothing was appended on this way out, so the caller can still send an error instead of the
    // reply.
    return -ENOENT;
}

int AccessibilityAdapter::State::handle(sd_bus_message* m)
{
    // Returning 0 tells sd-bus that the message was not handled here.
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr))
        return 0;
    std::string_view path = sd_bus_message_get_path(m) ?: "";
    std::string_view iface = sd_bus_message_get_interface(m) ?: "";
    std::string_view member = sd_bus_message_get_member(m) ?: "";
    // Done before the path is resolved, so that the question is answered from the newest tree and
    // the target's index fits it.
    adopt_pending();

    // Reading anything below the application starts the output; the
    // registry's own calls on the application do not.
    bool reading = path != kRootPath
        || (iface == kAccessible && (member == "GetChildren" || member == "GetChildAtIndex"));
    // The arguments have to be looked at to tell a reader from the registry: of the application's
    // properties, only asking for ChildCount starts the output.
    if (iface == kProperties && path == kRootPath && member == "Get") {
        const char* i = nullptr;
        const char* p = nullptr;
        if (sd_bus_message_read(m, "ss", &i, &p) >= 0 && std::string_view(p) == "ChildCount")
            reading = true;
        // Back to the start of the message, because the Get branch below reads the same arguments
        // again.
        sd_bus_message_rewind(m, 1);
    }
    if (reading)
        activate();

    // Has to follow activate(), which may have replaced the tree. Nothing below adopts another
    // one, so the target and the node pointer hold until the reply is sent.
    auto target = resolve(path);
    if (!target)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownObject", "No such object");
    const Target t = *target;
    const AccessNode* n = node(t);

    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0)
        return 0;
    // Releases the reply on each way out, also when an error is sent in its place.
    struct Unref {
        sd_bus_message* m;
        ~Unref() { sd_bus_message_unref(m); }
    } guard {reply};
    // Stands until a branch serves the call, so an unknown interface or method ends in the error
    // at the bottom.
    int r = -ENOENT;

    auto supports = [&](std::string_view name) {
        auto list = interfaces(t);
        return std::find(list.begin(), list.end(), name) != list.end();
    };

    if (iface == kProperties) {
        const char* i = nullptr;
        if (member == "Get") {
            const char* p = nullptr;
            if (sd_bus_message_read(m, "ss", &i, &p) >= 0)
                r = append_property(reply, t, i, p);
        } else if (member == "GetAll") {
            if (sd_bus_message_read(m, "s", &i) >= 0) {
                static const std::unordered_map<std::string_view, std::vector<std::string_view>> kNames {
                    {kAccessible, {"Name", "Description", "Parent", "ChildCount", "Locale", "AccessibleId"}},
                    {kApplication, {"ToolkitName", "Version", "AtspiVersion", "Id"}},
                    {kAction, {"NActions"}},
                    {kText, {"CharacterCount", "CaretOffset"}},
                };
                r = sd_bus_message_open_container(reply, 'a', "{sv}");
                // An interface the target does not have gives an empty list, not an error.
                if (auto names = kNames.find(i); names != kNames.end() && supports(i))
                    for (std::string_view p : names->second) {
                        // Each entry is a pair of name and variant; append_property writes the
                        // variant into the open entry.
                        sd_bus_message_open_container(reply, 'e', "sv");
                        sd_bus_message_append(reply, "s", std::string(p).c_str());
                        append_property(reply, t, i, p);
                        sd_bus_message_close_container(reply);
                    }
                if (r >= 0)
                    r = sd_bus_message_close_container(reply);
            }
        } else if (member == "Set") {
            const char* p = nullptr;
            // Id is the one property that can be set; any other leaves the error in place.
            if (sd_bus_message_read(m, "ss", &i, &p) >= 0 && std::string_view(i) == kApplication
                && std::string_view(p) == "Id")
                r = sd_bus_message_read(m, "v", "i", &app_id);
        }
    } else if (iface == kAccessible) {
        if (member == "GetChildAtIndex") {
            int32_t at = -1;
            sd_bus_message_read(m, "i", &at);
            const auto& kids = children_of(t);
            // The window is no node and so not in `kids`, which is empty for the application.
            if (t.kind == Kind::root && at == 0)
                r = append_ref(reply, unique_name, kWindowPath);
            else if (t.kind != Kind::root && at >= 0 && static_cast<size_t>(at) < kids.size())
                r = append_ref(reply, unique_name, path_of(kids[static_cast<size_t>(at)]));
            else
                r = append_ref(reply, "", kNullPath);
        } else if (member == "GetChildren") {
            r = sd_bus_message_open_container(reply, 'a', "(so)");
            if (t.kind == Kind::root)
                append_ref(reply, unique_name, kWindowPath);
            else
                for (size_t child : children_of(t))
                    append_ref(reply, unique_name, path_of(child));
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        } else if (member == "GetIndexInParent") {
            // The window is the application's only child, so 0 is right for it as well.
            r = sd_bus_message_append(reply, "i", t.kind == Kind::node ? static_cast<int32_t>(place[t.index]) : 0);
        } else if (member == "GetRelationSet") {
            r = sd_bus_message_append(reply, "a(ua(so))", 0);
        } else if (member == "GetRole") {
            r = sd_bus_message_append(reply, "u", role(t).number);
        } else if (member == "GetRoleName" || member == "GetLocalizedRoleName") {
            r = sd_bus_message_append(reply, "s", role(t).name);
        } else if (member == "GetState") {
            auto s = states(t);
            // An array of two words, low one first, as states() splits them.
            r = sd_bus_message_append(reply, "au", 2, s[0], s[1]);
        } else if (member == "GetAttributes") {
            r = sd_bus_message_append(reply, "a{ss}", 1, "toolkit", "Brelvane");
        } else if (member == "GetApplication") {
            r = append_ref(reply, unique_name, kRootPath);
        } else if (member == "GetInterfaces") {
            auto list = interfaces(t);
            r = sd_bus_message_open_container(reply, 'a', "s");
            for (std::string_view i : list)
                sd_bus_message_append(reply, "s", std::string(i).c_str());
            if (r >= 0)
                r = sd_bus_message_close_container(reply);
        }
    } else if (iface == kApplication && t.kind == Kind::root) {
        if (member == "GetLocale")
            r = sd_bus_message_append(reply, "s", "");
    } else if (iface == kComponent && t.kind != Kind::root) {
        // Kept when the call brings no readable argument. GetSize asks for none, since the origin
        // shifts a box without changing its size.
        uint32_t coords = kScreenCoords;
        int32_t px = 0, py = 0;
        if (member == "GetExtents" || member == "GetPosition")
            sd_bus_message_read(m, "u", &coords);
        else if (member == "Contains" || member == "GetAccessibleAtPoint")
            sd_bus_message_read(m, "iiu", &px, &py, &coords);
        Box box = extents(t, coords);
        if (member == "GetExtents")
            r = sd_bus_message_append(reply, "(iiii)", box.x, box.y, box.width, box.height);
        else if (member == "GetPosition")
            r = sd_bus_message_append(reply, "ii", box.x, box.y);
        else if (member == "GetSize")
            r = sd_bus_message_append(reply, "ii", box.width, box.height);
        else if (member == "Contains")
            r = sd_bus_message_append(reply, "b", box.contains(px, py));
        else if (member == "GetAccessibleAtPoint") {
            auto child = child_at_point(t, px, py, coords);
            // A null reference says that nothing below the target shows at the point.
            r = child ? append_ref(reply, unique_name, node_path(tree.nodes[*child].id)) : append_ref(reply, "", kNullPath);
        }
        else if (member == "GetLayer")
            r = sd_bus_message_append(reply, "u", t.kind == Kind::window ? 7u : 3u);
        else if (member == "GetMDIZOrder")
            r = sd_bus_message_append(reply, "n", int16_t {0});
        else if (member == "GetAlpha")
            r = sd_bus_message_append(reply, "d", 1.0);
        else if (member == "GrabFocus") {
            // The answer says whether the request was passed on, not whether the focus has moved:
            // the widget takes it while a later frame is drawn.
            bool can = n && interactive(n->role) && n->enabled;
            if (can && callbacks.action)
                callbacks.action(AccessibilityActionRequest {std::string(kAccessFocus), n->id, std::nullopt});
            r = sd_bus_message_append(reply, "b", can);
        } else if (member == "ScrollTo" || member == "ScrollToPoint") {
            // Where in view the item lands is the window's choice: the
            // nearest edge of its region.
            if (n && callbacks.action)
                callbacks.action(AccessibilityActionRequest {std::string(kAccessScrollTo), n->id, std::nullopt});
            // Any node can be scrolled to, a disabled or plain text one too, but not the window
            // itself.
            r = sd_bus_message_append(reply, "b", n != nullptr);
        }
    } else if (iface == kAction && n && supports(kAction)) {
        int32_t at = -1;
        // GetActions brings no argument. For the others an unreadable one leaves -1, which matches
        // no action.
        if (member != "GetActions")
            sd_bus_message_read(m, "i", &at);
        if (member == "GetActions")
            r = sd_bus_message_append(reply, "a(sss)", 1, "click", "", "");
        else if (member == "GetName" || member == "GetLocalizedName")
            r = sd_bus_message_append(reply, "s", at == 0 ? "click" : "");
        else if (member == "GetDescription" || member == "GetKeyBinding")
            r = sd_bus_message_append(reply, "s", "");
        else if (member == "DoAction") {
            // There is only action 0. order_access_tree disables items an open popup covers, so a
            // press on them is refused.
            bool can = at == 0 && n->enabled;
            if (can && callbacks.action)
                callbacks.action(AccessibilityActionRequest {std::string(kAccessClick), n->id, std::nullopt});
            r = sd_bus_message_append(reply, "b", can);
        }
    } else if (iface == kText && n && has_text(n->role)) {
        r = answer_text(m, reply, member, *n);
    } else if (iface == kEditableText && n && n->role == AccessRole::text_field) {
        if (member == "SetTextContents") {
            const char* text = nullptr;
            sd_bus_message_read(m, "s", &text);
            // An empty string is a valid request and clears the field; only a missing one or a
            // disabled field is refused.
            bool can = text && n->enabled;
            if (can && callbacks.action)
                callbacks.action(AccessibilityActionRequest {std::string(kAccessSetValue), n->id, std::string(text)});
            r = sd_bus_message_append(reply, "b", can);
        }
    }
    // The half-built reply is dropped by the guard, and the error goes out in its place.
    if (r < 0)
        return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownMethod", "%s.%s is not served here",
            std::string(iface).c_str(), std::string(member).c_str());
    // The message knows the bus it came from, so none is named. Returning 1 tells sd-bus that the
    // call was answered.
    return sd_bus_send(nullptr, reply, nullptr) < 0 ? 0 : 1;
}

}  // namespace brelvane
