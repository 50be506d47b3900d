// The tray service on a private bus, with a scripted watcher and tray host
// (fixtures/tray_host.py) reading the item and its menu and clicking them.
#include "app/tray.h"

#include "app/png_fixture.h"
#include "app/tray_fixture.h"

#include <gmock/gmock.h>
#include <fmt/format.h>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;
using Kind = AppCommand::Kind;

namespace {

// The test compares this with the whole captured standard error, so the wording, the line break
// and the absence of other output all count.
constexpr std::string_view kNoTray = "No system tray (StatusNotifierItem) found: the window stays the way in.\n";

// What the tray posted.
class Commands {
public:
    TrayService::PostCommand post()
    {
        // The callback keeps a pointer to this object, so the object must outlive the service it
        // is given to. The lock lets the tray post from another thread while the test reads.
        return [this](AppCommand command) {
            std::lock_guard lock(m_mutex);
            m_commands.push_back(std::move(command));
        };
    }
    // Despite its name this returns a copy and leaves the list as it is, so the counts in a test
    // run on from its start.
    std::vector<AppCommand> taken()
    {
        std::lock_guard lock(m_mutex);
        return m_commands;
    }

private:
    std::mutex m_mutex;
    std::vector<AppCommand> m_commands;
};

std::vector<uint8_t> fixture_icon_png()
{
    // 256 by 256: a transparent border around an opaque square in a
    // horizontal red ramp.
    std::vector<uint8_t> rgba(256 * 256 * 4, 0);
    // The square covers 32 to 223 both ways. An output pixel spans 256 / 22, about 11.6 source
    // pixels, so the corner one sees only border and the middle one only the square.
    for (int y = 32; y < 224; ++y)
        for (int x = 32; x < 224; ++x) {
            uint8_t* p = &rgba[static_cast<size_t>((y * 256 + x) * 4)];
            // Red equals the column, so neighbouring output columns differ and a shifted or
            // mirrored row would show in the bytes.
            p[0] = static_cast<uint8_t>(x);
            p[1] = 0x86;
            p[2] = 0xDC;
            p[3] = 255;
        }
    std::string png = png_of(256, 256, 4, rgba);
    return std::vector<uint8_t>(png.begin(), png.end());
}

// A tray running against the scripted host on its own bus. The members are built before the
// constructor's body runs, so the host has reported "ready" by the time the service starts and
// looks for it.
struct RunningTray {
    RunningTray(TrayModel model = tray_starting_model())
    {
        icon = tray_icon_pixmap(fixture_icon_png());
        auto started = start_tray_service(std::move(model), icon, commands.post(), TrayOptions { bus.address });
        // An ASSERT cannot be used in a constructor, so a failed start leaves service null. That
        // is why each test asserts the service before using it.
        EXPECT_TRUE(started.has_value()) << (started.has_error() ? started.error().message : "");
        if (started)
            service = started.value();
        // The registration message has to be read here. ask() passes over only tool tip and layout
        // signals, so it would take a leftover "registered" for its answer.
        registered = host.next();
    }

    // The order of the members matters: the host needs the bus address when it is built, and
    // destruction runs backwards, so the service lets go before the commands it posts to, the host
    // and the bus.
    PrivateBus bus;
    TrayHost host { bus.address };
    Commands commands;
    std::vector<TrayPixmap> icon;
    std::shared_ptr<TrayService> service;
    json registered;
};

}  // namespace

TEST(Tray, ItemPropertiesAndMenu)
{
    RunningTray tray;
    ASSERT_TRUE(tray.service);
    EXPECT_EQ(tray.registered["event"], "registered");
    EXPECT_EQ(tray.registered["service"], tray.service->bus_name());

    json props = tray.host.ask("props");
    ASSERT_EQ(props["event"], "props") << props;
    const json& p = props["props"];
    EXPECT_EQ(p["Id"], "brelvane-desktop");
    EXPECT_EQ(p["Title"], "Brelvane Desktop");
    EXPECT_EQ(p["Category"], "ApplicationStatus");
    EXPECT_EQ(p["Status"], "Active");
    EXPECT_EQ(p["WindowId"], 0);
    EXPECT_EQ(p["ItemIsMenu"], false);
    EXPECT_EQ(p["Menu"], "/MenuBar");
    EXPECT_EQ(p["IconName"], "");
    // The four parts are icon name, icon pixmaps, title and text. The whole tip is in the title.
    EXPECT_EQ(p["ToolTip"], json::parse(R"(["", [], "Brelvane Desktop: Starting…", ""])"));

    // One 22 by 22 pixmap, the bytes the icon rule makes of the PNG.
    ASSERT_EQ(tray.icon.size(), 1u);
    ASSERT_EQ(p["IconPixmap"].size(), 1u);
    EXPECT_EQ(p["IconPixmap"][0][0], 22);
    EXPECT_EQ(p["IconPixmap"][0][1], 22);
    std::string hex = p["IconPixmap"][0][2];
    // The host gives the bytes as hex, two digits each, for 22 · 22 · 4 = 1936 bytes.
    EXPECT_EQ(hex.size(), 2u * 1936u);
    std::string expected;
    for (uint8_t byte : tray.icon[0].argb)
        expected += fmt::format("{:02x}", byte);
    EXPECT_EQ(hex, expected);
    // The corner is transparent, the middle opaque in the fixture's blue.
    EXPECT_EQ(hex.substr(0, 8), "00000000");
    // Pixel (11, 11) is number 11 · 22 + 11 = 253. At eight digits a pixel it starts at 2024, and
    // its first two digits are the alpha.
    EXPECT_EQ(hex.substr(static_cast<size_t>((11 * 22 + 11) * 8), 2), "ff");

    json layout = tray.host.ask("layout");
    ASSERT_EQ(layout["event"], "layout") << layout;
    EXPECT_EQ(layout["root"]["children-display"], "submenu");
    std::vector<json> items = layout["items"].get<std::vector<json>>();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[0]["props"]["label"], "Starting…");
    EXPECT_EQ(items[0]["props"]["enabled"], false);
    EXPECT_EQ(items[1]["props"]["type"], "separator");
    EXPECT_EQ(items[2]["props"]["label"], "Open Brelvane Desktop");
    EXPECT_EQ(items[2]["props"]["enabled"], true);
    EXPECT_EQ(items[3]["props"]["type"], "separator");
    EXPECT_EQ(items[4]["props"]["label"], "Quit");
    for (const json& item : items) {
        EXPECT_EQ(item["props"]["visible"], true);
        // The menu is flat: only the root has children.
        EXPECT_EQ(item["children"], 0);
    }
}

TEST(Tray, ClicksPostTheirCommandsOnce)
{
    TrayModel model = tray_starting_model();
    model.chats_running = true;
    model.account_items = { { "codex", "", "Codex: usual account", true }, { "codex", "w", "Codex: added account", false } };
    model.update_label = "Check for updates";
    model.update_enabled = false;
    RunningTray tray(model);
    ASSERT_TRUE(tray.service);

    int open = tray.host.id_of("Open Brelvane Desktop");
    EXPECT_EQ(tray.host.ask("click " + std::to_string(open))["event"], "clicked");
    // The list is read as soon as the click is answered, without waiting, so the test relies on
    // the command being posted before the answer goes out.
    EXPECT_EQ(tray.commands.taken(), (std::vector<AppCommand> { { Kind::OpenWindow, "", "" } }));

    // Activating the icon itself does the same as the "Open Brelvane Desktop" item.
    EXPECT_EQ(tray.host.ask("activate")["event"], "activated");
    EXPECT_EQ(tray.commands.taken().size(), 2u);
    EXPECT_EQ(tray.commands.taken().back(), (AppCommand { Kind::OpenWindow, "", "" }));

    // Items without a command, disabled ones and the account in use post
    // nothing.
    for (const char* label : { "Starting…", "Check for updates", "Codex: usual account" })
        EXPECT_EQ(tray.host.ask("click " + std::to_string(tray.host.id_of(label)))["event"], "clicked") << label;
    EXPECT_EQ(tray.commands.taken().size(), 2u);

    for (const char* label : { "Stop running chats", "Codex: added account", "Quit" })
        EXPECT_EQ(tray.host.ask("click " + std::to_string(tray.host.id_of(label)))["event"], "clicked") << label;
    // Nothing clears the list, so it starts with the two OpenWindow commands from the menu click
    // and the activation above.
    std::vector<AppCommand> expected = {
        { Kind::OpenWindow, "", "" },
        { Kind::OpenWindow, "", "" },
        { Kind::StopRunningChats, "", "" },
        { Kind::UseAccount, "codex", "w" },
        { Kind::Quit, "", "" },
    };
    EXPECT_EQ(tray.commands.taken(), expected);

    // The menu has no item 99. The host gets an error by name, and nothing is posted.
    json unknown = tray.host.ask("click 99");
    EXPECT_EQ(unknown["event"], "error");
    EXPECT_EQ(unknown["name"], "com.canonical.dbusmenu.Error.UnknownId");
    EXPECT_EQ(tray.commands.taken().size(), expected.size());
}

// Hosts tell the menu's opening and closing on its root item, id 0: the
// root accepts every event and does nothing.
TEST(Tray, EventsOnTheMenuRootAreAcceptedAndPostNothing)
{
    RunningTray tray;
    ASSERT_TRUE(tray.service);
    for (const char* event : { "opened", "closed", "clicked" }) {
        json answer = tray.host.ask(std::string("event 0 ") + event);
        EXPECT_EQ(answer["event"], "event") << answer;
    }
    // Each entry is an id and an event. The unknown ids 99 and -1 come back in the order sent,
    // while the events for the root and item 3 in the same group are still accepted.
    json group = tray.host.ask("events 0:opened 3:hovered 99:opened -1:opened 0:closed");
    EXPECT_EQ(group["event"], "events") << group;
    EXPECT_EQ(group["errors"], json::array({ 99, -1 }));
    json below_root = tray.host.ask("event -1 opened");
    EXPECT_EQ(below_root["name"], "com.canonical.dbusmenu.Error.UnknownId") << below_root;
    EXPECT_TRUE(tray.commands.taken().empty());
}

TEST(Tray, RefreshAnnouncesOnlyWhatChanged)
{
    RunningTray tray;
    ASSERT_TRUE(tray.service);
    json first = tray.host.ask("layout");
    ASSERT_EQ(first["event"], "layout");
    // The announcements are checked against this starting revision, so the test does not depend on
    // the number the service begins with.
    const int revision = first["revision"];

    TrayModel ready;
    ready.status = "Ready: https://my_site.example";
    ready.update_label = "Check for updates";
    ready.update_enabled = true;
    spawn_tray_refresh(tray.service, ready);
    // The signals are read with next(), because ask() would pass over them. The tool tip is
    // announced before the layout.
    json tip = tray.host.next();
    EXPECT_EQ(tip["event"], "NewToolTip");
    // The tool tip keeps the single underscore, unlike the menu label, where it is doubled.
    EXPECT_EQ(tip["title"], "Brelvane Desktop: Ready: https://my_site.example");
    json layout_updated = tray.host.next();
    EXPECT_EQ(layout_updated["event"], "LayoutUpdated");
    // The new status line and the new update item come from one refresh and raise the revision by
    // one.
    EXPECT_EQ(layout_updated["revision"], revision + 1);
    EXPECT_EQ(layout_updated["parent"], 0);

    std::vector<json> items = tray.host.layout_items();
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[0]["props"]["label"], "Ready: https://my__site.example") << "the underscore is no mnemonic";
    EXPECT_EQ(items[4]["props"]["label"], "Check for updates");

    // The same model again announces nothing; the next change only what it
    // changes (the tool tip stays).
    tray.service->refresh(ready);
    TrayModel running = ready;
    running.chats_running = true;
    tray.service->refresh(running);
    json next = tray.host.next();
    EXPECT_EQ(next["event"], "LayoutUpdated") << next;
    // Had the repeated model been announced, that signal would have used up revision + 2, and the
    // check for revision + 3 further down would fail.
    EXPECT_EQ(next["revision"], revision + 2);
    items = tray.host.layout_items();
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[3]["props"]["label"], "Stop running chats");

    // A tool tip cut at 120 characters.
    TrayModel long_status = running;
    long_status.status = std::string(130, 'x');
    tray.service->refresh(long_status);
    tip = tray.host.next();
    EXPECT_EQ(tip["title"], "Brelvane Desktop: " + std::string(102, 'x') + "…");
    // The status is also the menu's first label, so this refresh announces a new layout after the
    // tool tip.
    EXPECT_EQ(tray.host.next()["revision"], revision + 3);

    // After the end, refreshing is a no-op, through a live or an ended
    // handle.
    std::weak_ptr<TrayService> weak = tray.service;
    tray.service->shutdown();
    json gone = tray.host.next();
    EXPECT_EQ(gone["event"], "gone");
    // bus_name() still answers after the shutdown, as long as the handle is held.
    EXPECT_EQ(gone["service"], tray.service->bus_name());
    tray.service->refresh(ready);
    // A second shutdown has to be harmless too.
    tray.service->shutdown();
    tray.service.reset();
    // Expiry shows that nothing else, such as the earlier spawned refresh, still holds the
    // service.
    EXPECT_TRUE(weak.expired());
    spawn_tray_refresh(weak, ready);
    EXPECT_EQ(tray.host.ask("activate")["event"], "error");
}

TEST(Tray, NoTrayIsReportedAndTheStartFails)
{
    PrivateBus bus;
    // With false the script is started with --no-host: a watcher is on the bus, but no host to
    // show an item.
    TrayHost no_host(bus.address, false);
    PrivateBus empty_bus;
    TempDir nowhere;
    struct Case {
        const char* name;
        std::string address;
    };
    const std::vector<Case> cases = {
        { "a watcher without a host", bus.address },
        { "no watcher", empty_bus.address },
        // The session bus of the environment, where none listens.
        { "no bus", "" },
    };
    // No socket is made at this path, so connecting to it fails. Setting the variable also keeps
    // the test away from the real session bus of whoever runs it.
    ScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (nowhere.path() / "bus").string());
    for (const Case& c : cases) {
        Commands commands;
        ::testing::internal::CaptureStderr();
        auto started = start_tray_service(tray_starting_model(), {}, commands.post(), TrayOptions { c.address });
        // Only one capture can be open at a time, so it has to end here before the next case
        // starts its own.
        std::string errors = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started.has_value()) << c.name;
        // All three causes give the same single message.
        EXPECT_EQ(errors, kNoTray) << c.name;
    }
}
