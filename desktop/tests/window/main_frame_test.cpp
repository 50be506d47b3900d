// The window's frame: the app bar's badge and settings button, the tab
// strip, the status sidebar, the settings popover with the update line, and
// smoke mode. The rules as tables; the controls in a real window on SDL's
// offscreen driver; the smoke run also as the real process under a private
// X server.
#include "test_support.h"
#include "window/ui/smoke.h"
#include "window/ui/fonts.h"
#include "window/ui/main_frame.h"
#include "window/ui/main_pages.h"
#include "window_driver.h"
#include "x_server.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

namespace brelvane {
namespace {

namespace fs = std::filesystem;

// The id serves as the label too, except for "claude", which gets its product name. A test that
// looks for another label, such as "Codex", must set it itself.
AgentRow agent(std::string id, bool ready)
{
    AgentRow row;
    row.id = id;
    row.label = id == "claude" ? "Claude Code" : id;
    row.account = "Plan";
    row.ready = ready;
    return row;
}

// Only the key is filled in. That is enough for the badge and the tab label, which depend on how
// many turns there are and not on what they hold.
RunningTurn turn(std::string key)
{
    RunningTurn t;
    t.key = std::move(key);
    return t;
}

// Paired, connected, one ready agent.
Snapshot main_snapshot()
{
    // `host.agent` is the active agent and `host.agents` the list, and nothing keeps the two in
    // step. A test about readiness or updates edits the list; one about the active agent's path or
    // error edits `host.agent`. Starting from this snapshot, tests change just the fields they are
    // about.
    Snapshot s;
    s.app.version = "0.7.1";
    s.app.onboarded = true;
    s.update.status = "idle";
    s.pairing.paired = true;
    s.pairing.relay_url = "https://relay.example.com";
    s.host.agent.id = "claude";
    s.host.agent.label = "Claude Code";
    s.host.agent.account = "Claude";
    s.host.agent.path = "/usr/bin/claude";
    s.host.agents = {agent("claude", true), agent("codex", false)};
    s.host.relay.state = RelayStatus::connected;
    return s;
}

// --- the rules ---

TEST(StatusBadge, ChosenInItsOrder)
{
    struct Case {
        const char* name;
        bool any_ready, paired;
        RelayStatus state;
        size_t turns;
        StatusBadge expected;
    };
    // The order of the questions is what the rows pin down. The first row is paired, connected and
    // has two turns, which alone would read "Running 2", so agent readiness must be asked before
    // the relay. Likewise the turn in the "connecting" and "replaced" rows must not turn their
    // badges into "Running 1".
    const Case cases[] = {
        {"no agent ready", false, true, RelayStatus::connected, 2, {"Setup needed", BadgeTone::warn}},
        {"not paired", true, false, RelayStatus::connected, 0, {"Setup needed", BadgeTone::warn}},
        {"connecting", true, true, RelayStatus::connecting, 1, {"Connecting…", BadgeTone::warn}},
        {"error", true, true, RelayStatus::error, 0, {"Connecting…", BadgeTone::warn}},
        {"connected, idle", true, true, RelayStatus::connected, 0, {"Ready", BadgeTone::good}},
        {"connected, two chats", true, true, RelayStatus::connected, 2, {"Running 2", BadgeTone::good}},
        {"replaced", true, true, RelayStatus::replaced, 1, {"Standby", BadgeTone::info}},
        {"idle", true, true, RelayStatus::idle, 0, {"Disconnected", BadgeTone::warn}},
        {"refused", true, true, RelayStatus::refused, 0, {"Disconnected", BadgeTone::warn}},
    };
    for (const Case& c : cases) {
        Snapshot s;
        // The agent that is never ready comes first, so a badge that looked at the first agent
        // alone would say "Setup needed" in every row.
        s.host.agents = {agent("codex", false), agent("claude", c.any_ready)};
        s.pairing.paired = c.paired;
        s.host.relay.state = c.state;
        for (size_t i = 0; i < c.turns; ++i)
            s.host.turns.push_back(turn(std::to_string(i)));
        EXPECT_EQ(status_badge(s), c.expected) << c.name;
    }
    // With no agents at all, none is ready, so an empty snapshot falls into the setup case.
    EXPECT_EQ(status_badge(Snapshot {}).text, "Setup needed");
}

TEST(TabStrip, ChatsLabelCountsRunningChats)
{
    EXPECT_EQ(chats_tab_label(0), "Chats");
    EXPECT_EQ(chats_tab_label(1), "Chats (1 running)");
    EXPECT_EQ(chats_tab_label(2), "Chats (2 running)");
}

TEST(StatusSidebar, UpdateAllCountsOnlyUpdatesThatCanStart)
{
    struct Row {
        bool available, can_update;
        const char* status;
    };
    // A row counts when an update is available, can be started and is not already "waiting" or
    // "running". Finished states count again: in the fifth case "waiting" drops out and "failed"
    // stays, which gives 1. In the last case the first two rows each lack one of the flags, so
    // "unchanged" is the one left.
    const struct {
        std::vector<Row> rows;
        size_t expected;
    } cases[] = {
        {{}, 0},
        {{{true, true, ""}}, 1},
        {{{true, true, ""}, {true, true, "done"}}, 2},
        {{{true, true, ""}, {true, true, "running"}}, 1},
        {{{true, true, "waiting"}, {true, true, "failed"}}, 1},
        {{{true, false, ""}, {false, true, ""}, {true, true, "unchanged"}}, 1},
    };
    for (const auto& c : cases) {
        std::vector<AgentRow> agents;
        for (const Row& r : c.rows) {
            AgentRow a;
            a.update.available = r.available;
            a.update.can_update = r.can_update;
            a.update.status = r.status;
            agents.push_back(a);
        }
        EXPECT_EQ(update_all_count(agents), c.expected) << c.rows.size();
    }
}

TEST(StatusSidebar, SchemesAndHosts)
{
    const struct {
        const char* url;
        const char* without;
        const char* host;
    } cases[] = {
        {"https://relay.example.com", "relay.example.com", "relay.example.com"},
        {"http://relay.example.com/ws", "relay.example.com/ws", "relay.example.com"},
        {"https://shop.example/", "shop.example/", "shop.example"},
        {"wss://relay.example.com", "wss://relay.example.com", "wss:"},
        {"HTTPS://relay.example.com", "HTTPS://relay.example.com", "HTTPS:"},
        // Only the first scheme that matches goes.
        {"https://http://x", "http://x", "http:"},
        {"shop.example", "shop.example", "shop.example"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(without_scheme(c.url), c.without) << c.url;
        EXPECT_EQ(site_host(c.url), c.host) << c.url;
    }
}

TEST(StatusSidebar, RowsForTheAgentTheRelayAndTheSites)
{
    // The detail joins the version and one name for the account with " · ". The email takes the
    // plan's place once it is set, and when either side is empty the separator goes with it.
    AgentRow a;
    EXPECT_EQ(agent_card_detail(a), "");
    a.version = "1.2.3";
    EXPECT_EQ(agent_card_detail(a), "1.2.3");
    a.plan = "Max plan";
    EXPECT_EQ(agent_card_detail(a), "1.2.3 · Max plan");
    a.email = "a@example.com";
    EXPECT_EQ(agent_card_detail(a), "1.2.3 · a@example.com");
    a.version.clear();
    EXPECT_EQ(agent_card_detail(a), "a@example.com");

    Snapshot s = main_snapshot();
    // An empty path means not installed and leads to "Install". With a path the way forward is
    // "Sign in", and the agent's own error, when there is one, replaces the standard sentence
    // without changing the button.
    s.host.agent.path.clear();
    EXPECT_EQ(agent_problem_row(s), (StatusRow {"error", "Claude Code", "Not installed.", {"Install"}}));
    s.host.agent.path = "/usr/bin/claude";
    EXPECT_EQ(agent_problem_row(s), (StatusRow {"error", "Claude Code", "Not signed in to a Claude plan.", {"Sign in"}}));
    s.host.agent.error = "The login expired.";
    EXPECT_EQ(agent_problem_row(s), (StatusRow {"error", "Claude Code", "The login expired.", {"Sign in"}}));

    struct RelayCase {
        bool paired;
        RelayStatus state;
        const char* error;
        StatusRow expected;
    };
    // Pairing is asked before the state: the first row is connected but unpaired and still offers
    // "Connect". The "x" in the second row must not show, since a connected relay displays its
    // address whatever error text remains. For a relay still on its way, the error text replaces
    // "Connecting…" when it is not empty.
    const RelayCase relays[] = {
        {false, RelayStatus::connected, "", {"error", "Brelvane relay", "Not connected.", {"Connect"}}},
        {true, RelayStatus::connected, "x", {"ok", "Brelvane relay", "relay.example.com", {}}},
        {true, RelayStatus::replaced, "Another desktop took over.", {"warn", "Brelvane relay", "Another desktop took over.", {"Use this one"}}},
        {true, RelayStatus::refused, "The token was refused.", {"error", "Brelvane relay", "The token was refused.", {"Reconnect", "Connect again"}}},
        {true, RelayStatus::idle, "", {"warn", "Brelvane relay", "Connecting…", {"Retry"}}},
        {true, RelayStatus::connecting, "", {"warn", "Brelvane relay", "Connecting…", {"Retry"}}},
        {true, RelayStatus::error, "Network down.", {"warn", "Brelvane relay", "Network down.", {"Retry"}}},
    };
    for (const RelayCase& c : relays) {
        Snapshot r = main_snapshot();
        r.pairing.paired = c.paired;
        r.host.relay.state = c.state;
        r.host.relay.error = c.error;
        EXPECT_EQ(relay_row(r), c.expected) << c.expected.detail;
    }

    // Without tabs there is still one row, with an empty status and a hint for the user. With tabs
    // there is one row per tab, made of the site's host without its path, and the user name is
    // added only when it is known.
    Snapshot w = main_snapshot();
    EXPECT_EQ(wordpress_rows(w),
        (std::vector<StatusRow> {{"", "WordPress", "No tab connected. Open Brelvane's full-screen agent in WordPress.", {}}}));
    w.host.relay.tabs = {Tab {"t1", "s1", "https://shop.example/blog/", "mara"}, Tab {"t2", "s2", "http://two.example", ""}};
    EXPECT_EQ(wordpress_rows(w), (std::vector<StatusRow> {{"ok", "WordPress", "shop.example · mara", {}},
                                     {"ok", "WordPress", "two.example", {}}}));
}

TEST(UpdateLine, ByTheUpdatersStatus)
{
    AppInfo app;
    app.version = "0.7.1";
    // The first flag offers "Check for updates" and the second "Restart to update"; no status sets
    // both. Texts with the first flag end in a space because the control follows on. Any other
    // status, "Idle" with a capital included, gives the bare version without a full stop.
    const struct {
        const char* status;
        UpdateLine expected;
    } cases[] = {
        {"idle", {"Version 0.7.1. ", true, false}},
        {"current", {"Version 0.7.1. Up to date. ", true, false}},
        {"error", {"Version 0.7.1. Couldn't check for updates. ", true, false}},
        {"checking", {"Version 0.7.1. Checking for updates…", false, false}},
        {"downloading", {"Version 0.7.1. Downloading 0.8.0 (42%)…", false, false}},
        {"ready", {"Version 0.7.1. 0.8.0 is ready.", false, true}},
        {"off", {"Version 0.7.1", false, false}},
        {"Idle", {"Version 0.7.1", false, false}},
        {"", {"Version 0.7.1", false, false}},
    };
    for (const auto& c : cases) {
        UpdateInfo update;
        update.status = c.status;
        // Version and percent are filled in for every status, so the line must be chosen by the
        // status and not by which fields happen to hold something.
        update.version = "0.8.0";
        update.percent = 42;
        EXPECT_EQ(update_line(app, update), c.expected) << c.status;
    }
}

// --- in a window ---

class MainFrameTest : public WindowDriverTest {
protected:
    // Opens the window and hands it the snapshot, which must lead to the main view by itself, so
    // `s.app.onboarded` has to be true. A failed ASSERT here leaves this helper only; the calling
    // test runs on.
    void main_view(const Snapshot& s)
    {
        create();
        state(s);
        ASSERT_EQ(app->view_state.screen, screen::main_view);
    }
    // Gives the colour as 0xRRGGBB and drops alpha. The coordinates index the image's pixels
    // directly, so positions taken from the widget trace fit only at a scale of 1. Nothing checks
    // the range: the point must lie inside the image.
    uint32_t rgb_at(const ScreenshotImage& image, float x, float y)
    {
        // Both coordinates are cut down to whole pixels before the row is multiplied out;
        // multiplying a fractional y by the width would land in the middle of some other row.
        uint32_t v = image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)];
        // The channels are read as bytes in memory order, red first, so the result does not depend
        // on the machine's byte order.
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
    }
};

TEST_F(MainFrameTest, TheSettingsButtonOnlyInTheMainViewAndTheBadgeRightmostElsewhere)
{
    create();
    Snapshot s = main_snapshot();
    // Not yet onboarded is what keeps the window on a setup page although the snapshot is paired
    // and has a ready agent.
    s.app.onboarded = false;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::connect_step);
    EXPECT_FALSE(item("Settings"));
    ASSERT_TRUE(item("Ready"));
    // The bar's right margin is 12 points.
    EXPECT_EQ(item("Ready")->max.x, 900.0f - 12.0f);
    // A minimum of FLT_MAX with a maximum of -FLT_MAX is an inside-out rectangle: no point lies in
    // it, so no pointer position can count as being on the button.
    EXPECT_EQ(app->view_state.settings_button_rect.min_x, FLT_MAX);
    EXPECT_EQ(app->view_state.settings_button_rect.max_y, -FLT_MAX);
    EXPECT_TRUE(item("Brelvane Desktop"));

    app->view_state.screen = screen::main_view;
    frames(2);
    // The pointer leads into the trace of the frame just drawn. It is good for the checks that
    // follow but must not be used after another frame.
    const auto* gear = item("Settings");
    ASSERT_TRUE(gear);
    // 888 is the window's 900 less the margin of 12. The button takes 34, so it starts at 854, and
    // the badge, 10 points further left, ends at 844.
    EXPECT_EQ(gear->max.x, 888.0f);
    EXPECT_EQ(gear->max.x - gear->min.x, 34.0f);
    EXPECT_EQ(app->view_state.settings_button_rect.min_x, gear->min.x);
    EXPECT_EQ(app->view_state.settings_button_rect.max_y, gear->max.y);
    EXPECT_EQ(item("Ready")->max.x, gear->min.x - 10.0f);

    // Back on a setup page the button's rectangle is empty again.
    app->view_state.screen = screen::connect_again;
    frames(1);
    EXPECT_EQ(app->view_state.settings_button_rect.min_x, FLT_MAX);
}

TEST_F(MainFrameTest, TheGearIsADrawnShapeThatLightsUpWhileOpenOrHovered)
{
    main_view(main_snapshot());
    ASSERT_TRUE(item("Settings"));
    // A copy: the trace is drawn anew every frame.
    const WidgetTrace::Item gear_item = *item("Settings");
    const WidgetTrace::Item* gear = &gear_item;
    // The centre of the button, from which the samples below are measured outwards to the right.
    const ImVec2 c((gear->min.x + gear->max.x) / 2, (gear->min.y + gear->max.y) / 2);
    auto image = screenshot();
    ASSERT_TRUE(image);
    // The hole, the disc and the spokes, on the white bar.
    EXPECT_EQ(rgb_at(*image, c.x, c.y), 0xFFFFFFu);
    // At rest: the disc at 4.5 and a spoke at 7.5 have the grey of the gear, while 11 is already
    // past the spokes. The sample 3 points inside the left edge is white, so the button has no
    // fill of its own yet.
    EXPECT_EQ(rgb_at(*image, c.x + 4.5f, c.y), 0x6B7280u);
    EXPECT_EQ(rgb_at(*image, c.x + 7.5f, c.y), 0x6B7280u);
    EXPECT_EQ(rgb_at(*image, c.x + 11.0f, c.y), 0xFFFFFFu);
    EXPECT_EQ(rgb_at(*image, gear->min.x + 3, c.y), 0xFFFFFFu);

    click("Settings");
    EXPECT_TRUE(app->view_state.settings_open);
    // The click leaves the pointer on the gear. Moving it away makes sure that the lit look below
    // comes from the open popover and not from hovering.
    push_motion(400, 400);
    frames(2);
    image = screenshot();
    ASSERT_TRUE(image);
    EXPECT_EQ(rgb_at(*image, c.x, c.y), 0xF7F8FAu);
    EXPECT_EQ(rgb_at(*image, c.x + 4.5f, c.y), 0x1F2937u);
    EXPECT_EQ(rgb_at(*image, gear->min.x + 3, c.y), 0xF7F8FAu);
    // The outermost column is a border in a colour of its own; 3 points further in, the fill has
    // begun.
    EXPECT_EQ(rgb_at(*image, gear->min.x, c.y), 0xE4E7EBu);

    // A second click on the gear closes it; hovered, it stays lit.
    click("Settings");
    EXPECT_FALSE(app->view_state.settings_open);
    image = screenshot();
    ASSERT_TRUE(image);
    EXPECT_EQ(rgb_at(*image, c.x + 4.5f, c.y), 0x1F2937u);
    // With the popover closed and the pointer gone, neither reason for the lit look is left, so
    // the resting grey must return.
    push_motion(400, 400);
    frames(2);
    image = screenshot();
    ASSERT_TRUE(image);
    EXPECT_EQ(rgb_at(*image, c.x + 4.5f, c.y), 0x6B7280u);
    // `lines` holds the commands sent to the app. Opening and closing the popover is the window's
    // own state and sends none.
    EXPECT_TRUE(lines.empty());
}

TEST_F(MainFrameTest, TabsSwitchAtOnceAndCountRunningChats)
{
    Snapshot s = main_snapshot();
    // The badge and the tab label are both taken from this list, so both must show 2.
    s.host.turns = {turn("a"), turn("b")};
    main_view(s);
    EXPECT_TRUE(item("Running 2"));
    ASSERT_TRUE(item("Chats (2 running)"));
    EXPECT_EQ(app->view_state.main_tab, 0);
    click("Models");
    EXPECT_EQ(app->view_state.main_tab, 1);
    click("Activity");
    EXPECT_EQ(app->view_state.main_tab, 2);
    // The count is part of the label, so the tab has to be clicked by its full current text.
    click("Chats (2 running)");
    EXPECT_EQ(app->view_state.main_tab, 0);
    // Tabs 4 points apart, in order.
    EXPECT_EQ(item("Models")->min.x, item("Chats (2 running)")->max.x + 4.0f);
    EXPECT_EQ(item("Activity")->min.x, item("Models")->max.x + 4.0f);
    EXPECT_TRUE(lines.empty());
}

TEST_F(MainFrameTest, SidebarButtonsSendCommandsOrOpenTheirPage)
{
    Snapshot s = main_snapshot();
    // Both agents are ready and have an update that can start, which makes the "(2)" in the
    // button's label.
    for (AgentRow& a : s.host.agents) {
        a.ready = true;
        a.update.available = true;
        a.update.can_update = true;
    }
    s.host.agents[0].version = "2.4.1";
    s.host.agents[0].email = "a@example.com";
    // The refused state gives two buttons of different kinds: "Reconnect" sends a command,
    // "Connect again" opens a page.
    s.host.relay.state = RelayStatus::refused;
    s.host.relay.error = "Refused.";
    main_view(s);
    EXPECT_TRUE(item("STATUS"));
    EXPECT_TRUE(item("2.4.1 · a@example.com"));
    click("Update all agents (2)");
    click("Reconnect");
    ASSERT_EQ(lines.size(), 2u);
    // Each command is one line of JSON ending in a newline, with ids counting up from 1 in the
    // order the buttons were pressed. The tests compare whole lines, so the order of the fields
    // matters as well.
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"updateAllAgents\"}\n");
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"reconnect\"}\n");
    // Opened by hand to show that the sidebar button still works with the popover open, and that
    // the popover does not stay open over the new page.
    app->view_state.settings_open = true;
    click("Connect again");
    EXPECT_EQ(app->view_state.screen, screen::connect_again);
    EXPECT_FALSE(app->view_state.settings_open);

    // One agent's update running: one left, no button.
    app->view_state.screen = screen::main_view;
    s.host.agents[1].update.status = "running";
    // "Use this one" for a replaced relay and "Retry" for an idle one differ in their label only:
    // both send `reconnect`.
    s.host.relay.state = RelayStatus::replaced;
    state(s);
    EXPECT_FALSE(item("Update all agents (1)"));
    click("Use this one");
    s.host.relay.state = RelayStatus::idle;
    state(s);
    click("Retry");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[2], "{\"id\":3,\"cmd\":\"reconnect\"}\n");
    EXPECT_EQ(lines[3], "{\"id\":4,\"cmd\":\"reconnect\"}\n");

    // No agent ready: the active agent's row and its way forward.
    for (AgentRow& a : s.host.agents)
        a.ready = false;
    // Unpaired as well, so the sidebar shows the agent's problem and the relay's at once, each
    // with its own button.
    s.pairing.paired = false;
    state(s);
    EXPECT_TRUE(item("Setup needed"));
    EXPECT_FALSE(item("2.4.1 · a@example.com"));
    EXPECT_TRUE(item("Not signed in to a Claude plan."));
    EXPECT_TRUE(item("Not connected."));
    click("Sign in");
    EXPECT_EQ(app->view_state.screen, screen::sign_in_step);
    app->view_state.screen = screen::main_view;
    // Without a path the same row changes from "Sign in" to "Install", and its button leads to
    // another setup page.
    s.host.agent.path.clear();
    state(s);
    click("Install");
    EXPECT_EQ(app->view_state.screen, screen::install_step);
    app->view_state.screen = screen::main_view;
    // The screen was changed without a new state, so frames have to be drawn by hand before the
    // sidebar's buttons are in the trace again.
    frames(2);
    click("Connect");
    EXPECT_EQ(app->view_state.screen, screen::connect_again);
    // Still the four commands from before: "Sign in", "Install" and "Connect" only change the
    // page.
    EXPECT_EQ(lines.size(), 4u);
}

TEST_F(MainFrameTest, OnlyTheReadyAgentHasACardAndEverySiteARow)
{
    Snapshot s = main_snapshot();
    s.host.agents[0].version = "2.4.1";
    // The second agent is not ready. It gets a label and version found nowhere else, so that their
    // absence below is proof that it has no card.
    s.host.agents[1].label = "Codex";
    s.host.agents[1].version = "9.9.9";
    s.host.relay.tabs = {Tab {"t1", "s1", "https://shop.example/", "mara"}, Tab {"t2", "s2", "https://two.example", ""}};
    main_view(s);
    EXPECT_TRUE(item("Claude Code"));
    EXPECT_TRUE(item("2.4.1"));
    EXPECT_FALSE(item("Codex"));
    EXPECT_FALSE(item("9.9.9"));
    EXPECT_TRUE(item("relay.example.com"));
    const auto* first = item("shop.example · mara");
    const auto* second = item("two.example");
    ASSERT_TRUE(first && second);
    EXPECT_LT(first->max.y, second->min.y);
    EXPECT_FALSE(item("No tab connected. Open Brelvane's full-screen agent in WordPress."));
    // The sidebar is 270 wide with 16 points of margin; cards fill it.
    EXPECT_GE(first->min.x, 16.0f + 12.0f);
    EXPECT_LE(first->max.x, 270.0f - 16.0f - 12.0f);
}

TEST_F(MainFrameTest, PopoverControls)
{
    Snapshot s = main_snapshot();
    // The setting starts as on, so a tick must ask for false.
    s.app.autostart = true;
    main_view(s);
    click("Settings");
    ASSERT_TRUE(app->view_state.settings_open);
    // The text keeps its trailing space, as `update_line` gives it for an idle updater.
    ASSERT_TRUE(item("Version 0.7.1. "));
    // The tick sends the flipped value and leaves the popover open; the box
    // follows the app's next state only.
    click("Start with this computer");
    ASSERT_EQ(lines.size(), 1u);
    // The command carries both settings; the one that was not touched goes as null.
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"updateSettings\",\"onboarded\":null,\"autostart\":false}\n");
    EXPECT_TRUE(app->view_state.settings_open);
    click("Check for updates");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"checkForUpdates\"}\n");
    EXPECT_TRUE(app->view_state.settings_open);
    click("Start with this computer");
    ASSERT_EQ(lines.size(), 3u);
    // No new state has come since the first tick, so the box still stands at true and sends false
    // again. Had the window flipped its own copy, this line would say true.
    EXPECT_EQ(lines[2], "{\"id\":3,\"cmd\":\"updateSettings\",\"onboarded\":null,\"autostart\":false}\n");

    // A ready update: its label and a button of its own under it.
    s.update.status = "ready";
    s.update.version = "0.8.0";
    state(s);
    const auto* label = item("Version 0.7.1. 0.8.0 is ready.");
    const auto* restart = item("Restart to update");
    ASSERT_TRUE(label && restart);
    EXPECT_GT(restart->min.y, label->max.y);
    EXPECT_FALSE(item("Check for updates"));
    click("Restart to update");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3], "{\"id\":4,\"cmd\":\"restartToUpdate\"}\n");
    EXPECT_TRUE(app->view_state.settings_open);

    // A link inside the popover closes it and selects the Models tab, without a command.
    click("Agents and models");
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_EQ(app->view_state.main_tab, 1);

    click("Settings");
    click("Disconnect");
    EXPECT_FALSE(app->view_state.settings_open);
    ASSERT_EQ(lines.size(), 5u);
    // The popover closes at once, without waiting for the app to answer the `unpair`.
    EXPECT_EQ(lines[4], "{\"id\":5,\"cmd\":\"unpair\"}\n");

    click("Settings");
    // The snapshot still says paired, since no new state followed the `unpair`. The click opens
    // the page and sends nothing, so the count stays at five.
    click("Change connection");
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_EQ(app->view_state.screen, screen::connect_again);
    EXPECT_EQ(lines.size(), 5u);
}

TEST_F(MainFrameTest, PopoverWhileNotPairedAndWhileDownloading)
{
    Snapshot s = main_snapshot();
    // Unpaired but onboarded: the main view stays, "Change connection" is still offered, and
    // "Disconnect" has nothing to end.
    s.pairing.paired = false;
    s.update.status = "downloading";
    s.update.version = "0.8.0";
    s.update.percent = 42;
    main_view(s);
    click("Settings");
    EXPECT_TRUE(item("Change connection"));
    EXPECT_FALSE(item("Disconnect"));
    EXPECT_TRUE(item("Version 0.7.1. Downloading 0.8.0 (42%)…"));
    EXPECT_FALSE(item("Check for updates"));
    EXPECT_FALSE(item("Restart to update"));
    // Its top right corner: 12 points from the window's right edge, just
    // below the app bar.
    const auto* change = item("Change connection");
    ASSERT_TRUE(change);
    // The popover's content begins 16 points inside it, so the first item cannot lie higher than
    // 75.
    EXPECT_GE(change->min.y, 59.0f + 16.0f);
    // From the right: 900 less 12 of margin, 16 of padding and 258 of content gives 614 for the
    // left edge of the content. One point either way is allowed for rounding.
    EXPECT_LE(change->min.x, 900.0f - 12.0f - 16.0f - 258.0f + 1.0f);
    EXPECT_GE(change->min.x, 900.0f - 12.0f - 16.0f - 258.0f - 1.0f);
}

TEST_F(MainFrameTest, TheGearTogglesAndAClickOutsideOrEscapeCloses)
{
    main_view(main_snapshot());
    click("Settings");
    EXPECT_TRUE(app->view_state.settings_open);
    // Inside the popover it stays open.
    click_at(item("Agents and models")->max.x + 20, item("Agents and models")->min.y + 2);
    EXPECT_TRUE(app->view_state.settings_open);
    // The gear lies outside the popover. If a press on it counted as a click outside as well, the
    // popover would close and the gear would open it again at once.
    click("Settings");
    EXPECT_FALSE(app->view_state.settings_open);
    click("Settings");
    EXPECT_TRUE(app->view_state.settings_open);
    click_at(500, 500);
    EXPECT_FALSE(app->view_state.settings_open);
    click("Settings");
    // The key press alone is enough; no release is sent.
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true);
    frames(2);
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_TRUE(lines.empty());
}

// --- smoke mode in process ---

using testing::ScopedEnv;
using TempFolder = testing::TempDir;

// Reads the whole file without any translation of line ends. A file that cannot be opened gives an
// empty string, which `expect_opaque_png` stops at with its size check.
std::string read_bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads four bytes, highest first: 00 00 03 84 gives 900. The casts through uint8_t keep bytes
// from 0x80 up from being widened as negative numbers. The caller must make sure that four bytes
// are there.
uint32_t be32(const std::string& bytes, size_t at)
{
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16)
        | (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The file is one PNG: 8-bit RGBA (colour type 6) of the given size, every
// pixel opaque, and no chunk that makes it an animation.
void expect_opaque_png(const fs::path& path, uint32_t width, uint32_t height)
{
    std::string bytes = read_bytes(path);
    // 33 bytes are the signature of 8 and the whole first chunk: length 4, type 4, data 13,
    // checksum 4. Every fixed offset read below lies within them, so this must be an ASSERT.
    ASSERT_GE(bytes.size(), 33u) << path;
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(bytes.substr(12, 4), "IHDR");
    // The chunk's data starts at 16: width, then height at 20, bit depth at 24, colour type at 25
    // and the interlace flag at 28.
    EXPECT_EQ(be32(bytes, 16), width) << path;
    EXPECT_EQ(be32(bytes, 20), height) << path;
    EXPECT_EQ(uint8_t(bytes[24]), 8);
    EXPECT_EQ(uint8_t(bytes[25]), 6);
    EXPECT_EQ(uint8_t(bytes[28]), 0);
    EXPECT_EQ(bytes.find("acTL"), std::string::npos);
    // The closing chunk has no data, so its type stands 8 bytes before the end, followed by the
    // checksum of 4.
    EXPECT_EQ(bytes.substr(bytes.size() - 8, 4), "IEND");
    int w = 0, h = 0, n = 0;
    // Four channels are asked for whatever the file holds, so the alpha loop can step by 4. `n`
    // still reports the file's own channel count, which is why it is checked separately.
    stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
        static_cast<int>(bytes.size()), &w, &h, &n, 4);
    ASSERT_TRUE(pixels) << path;
    size_t transparent = 0;
    // Pixels are counted, not checked one by one, so a wrong file gives one failure and not
    // hundreds of thousands.
    for (size_t i = 0; i < size_t(w) * size_t(h); ++i)
        transparent += pixels[4 * i + 3] != 255;
    stbi_image_free(pixels);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(transparent, 0u) << path;
}

class SmokeTest : public WindowDriverTest {
protected:
    // Runs smoke mode until it closes the window; the files in the order
    // they appeared and the frame (counting from the window's first) in
    // which each did.
    std::vector<std::pair<std::string, int>> run_smoke(const fs::path& dir, float scale, uint64_t now)
    {
        // The folder and the sample snapshot are put in place before the window is created. The
        // snapshot goes straight into the protocol, so no app is needed on the other side.
        app->smoke_dir = dir;
        app->protocol.snapshot = std::make_unique<Snapshot>(smoke_fixture(now));
        app->view_state.start_with_computer = true;
        create(scale);
        std::vector<std::pair<std::string, int>> seen;
        std::set<std::string> known;
        // The limit of 200 frames ends a run that never asks to close; the check after the loop
        // then fails where the test would otherwise hang.
        while (app->frames < 200 && !app->exit_requested) {
            drain();
            auto error = redraw_frame(*app);
            EXPECT_FALSE(error);
            if (error)
                break;
            for (const auto& entry : fs::directory_iterator(dir)) {
                std::string name = entry.path().filename().string();
                // The folder is read after each frame, and a name is noted the first time it is
                // seen. A folder of that name is passed over, while a link to a regular file
                // counts. Files that were there before the run are noted with the first frame.
                if (entry.is_regular_file() && known.insert(name).second)
                    seen.emplace_back(name, static_cast<int>(app->frames));
            }
        }
        EXPECT_TRUE(app->exit_requested);
        return seen;
    }
};

TEST_F(SmokeTest, EightScreensInOrderTheFirstAfterTwentyFramesNothingWritten)
{
    TempFolder dir;
    auto seen = run_smoke(dir.path(), 1.0f, 1'700'000'000'000);
    ASSERT_EQ(seen.size(), 8u);
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].first, fmt::format("{}.png", kSmokeScreens[i]));
    // The first file must come later than frame 20, and the loop below wants at least four frames
    // between one file and the next.
    EXPECT_GT(seen[0].second, 20);
    for (size_t i = 1; i < seen.size(); ++i)
        EXPECT_GE(seen[i].second - seen[i - 1].second, 4) << seen[i].first;
    for (const auto& [name, frame] : seen)
        expect_opaque_png(dir.path() / name, 900, 600);
    EXPECT_TRUE(lines.empty());
    // The id of the next request is still 1, so no command was even prepared.
    EXPECT_EQ(app->next_request_id, 1u);
    EXPECT_EQ(app->smoke_index, 8u);
}

// A size the views ask for that is not baked would be drawn at the nearest
// baked one: every size asked while the eight screens and the activity tab
// are drawn must be baked exactly, in its family.
TEST_F(SmokeTest, EverySizeTheViewsAskForIsBaked)
{
    std::set<std::pair<float, bool>> asked;
    // The recorder keeps writing into this local set until it is told to stop, so it must be
    // switched off before the set goes out of scope.
    record_font_requests(&asked);
    TempFolder dir;
    run_smoke(dir.path(), 1.0f, 1'700'000'000'000);
    // The smoke screens leave the activity tab out.
    app->smoke_dir.reset();
    app->exit_requested = false;
    app->view_state.screen = screen::main_view;
    app->view_state.main_tab = 2;
    frames(2);
    // Switched off before the first ASSERT below, which could leave the test and destroy the set
    // while it is still being written to.
    record_font_requests(nullptr);
    // Guards the loop: with nothing recorded it would check nothing and pass.
    ASSERT_GT(asked.size(), 4u);
    for (auto [size, monospace] : asked) {
        bool baked = false;
        for (const BakedFont& font : baked_fonts())
            baked |= font.size == size && font.monospace == monospace;
        EXPECT_TRUE(baked) << size << (monospace ? " monospace" : " proportional");
    }
}

TEST_F(SmokeTest, AFileThatCannotBeOpenedIsReportedAndTheRunGoesOn)
{
    TempFolder dir;
    // A folder under the file's name makes the opening fail with EISDIR, for root too, where a
    // file without write permission would not stop it.
    fs::create_directory(dir.path() / "app.png");
    // A link in place of a file is not followed: its target stays as it is.
    TempFolder elsewhere;
    const fs::path target = elsewhere.path() / "target";
    { std::ofstream(target) << "keep"; }
    // Opening a link that must not be followed fails with ELOOP, the second error expected below.
    fs::create_symlink(target, dir.path() / "models.png");
    // An older file is replaced.
    { std::ofstream(dir.path() / "agent.png") << "old"; }

    ::testing::internal::CaptureStderr();
    auto seen = run_smoke(dir.path(), 1.0f, 1'700'000'000'000);
    std::string errors = ::testing::internal::GetCapturedStderr();
    // One line per failed file, in the order of the screens, and nothing else on stderr.
    EXPECT_EQ(errors, fmt::format("window smoke: {}: {}\nwindow smoke: {}: {}\n", (dir.path() / "app.png").string(),
                          os_error_text(EISDIR), (dir.path() / "models.png").string(), os_error_text(ELOOP)));
    EXPECT_EQ(read_bytes(target), "keep");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "models.png"));
    expect_opaque_png(dir.path() / "agent.png", 900, 600);
    expect_opaque_png(dir.path() / "settings.png", 900, 600);
    // A failed file still moves the run on to the next screen; otherwise the window would never
    // reach the end and close.
    EXPECT_EQ(app->smoke_index, 8u);
}

TEST(SmokeFiles, ZeroSizedImagesAndUnwritableFoldersFailWithTheirPath)
{
    TempFolder dir;
    // Left at its default, without width, height or pixels: there is nothing to encode, and the
    // error must still name the file.
    ScreenshotImage empty;
    auto error = write_smoke_png(dir.path(), "agent", empty);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(fmt::format("window smoke: {}: ", (dir.path() / "agent.png").string()))) << *error;
    // The writer does not make missing folders, so the system's ENOENT comes through. Creating the
    // folder is the task of `prepare_smoke_dir`, before any file is written.
    error = write_smoke_png(dir.path() / "missing", "app", ScreenshotImage {1, 1, {0xFF0000FFu}});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, fmt::format("window smoke: {}: {}", (dir.path() / "missing" / "app.png").string(),
                          os_error_text(ENOENT)));
    // Whatever alpha the frame held, the file is opaque.
    ASSERT_FALSE(write_smoke_png(dir.path(), "one", ScreenshotImage {2, 1, {0x00000000u, 0x80102030u}}));
    expect_opaque_png(dir.path() / "one.png", 2, 1);
}

TEST(SmokeFixture, TimesFollowNowAndTheSitesAreAsTheLogSaysThem)
{
    const uint64_t now = 1'700'000'000'000;
    Snapshot s = smoke_fixture(now);
    ASSERT_EQ(s.host.turns.size(), 1u);
    // Times are in milliseconds, so the running chat began 83 seconds before the given clock.
    EXPECT_EQ(s.host.turns[0].started_at, now - 83'000);
    EXPECT_EQ(s.host.turns[0].model, "claude-sonnet-5-5");
    ASSERT_EQ(s.host.recent.size(), 3u);
    EXPECT_EQ(s.host.recent[1].ended_at - s.host.recent[1].started_at, 5'000u);
    ASSERT_EQ(s.host.relay.tabs.size(), 2u);
    const std::string site_a = s.host.relay.tabs[0].site_url;
    const std::string site_b = s.host.relay.tabs[1].site_url;
    // One site ends in a slash and the other does not, so the sample covers both forms that
    // `site_host` has to bring down to a bare host.
    EXPECT_TRUE(site_a.starts_with("https://") && site_a.ends_with("/"));
    EXPECT_TRUE(site_b.starts_with("https://") && !site_b.ends_with("/"));
    EXPECT_EQ(s.host.relay.tabs[1].wp_user, "admin");
    ASSERT_EQ(s.host.log.size(), 5u);
    // The log text is built here from the tabs themselves, so changing a site in the sample
    // without its log line fails.
    EXPECT_EQ(s.host.log[1].text,
        fmt::format("{} connected ({}).", site_host(site_a), s.host.relay.tabs[0].wp_user));
    EXPECT_EQ(s.host.log[2].text, fmt::format("{} connected (admin).", site_host(site_b)));
    // The last log entry has the same time as the start of the running chat.
    EXPECT_EQ(s.host.log[4].time, now - 83'000);
    ASSERT_EQ(s.host.agents.size(), 3u);
    ASSERT_EQ(s.host.agents[0].accounts.size(), 2u);
    // 5,400,000 milliseconds: this account stays limited for another 90 minutes.
    EXPECT_EQ(s.host.agents[0].accounts[0].limited_until, now + 5'400'000);
    EXPECT_EQ(s.host.agents[2].update.status, "running");
    // The third agent's update is running and does not count, which leaves one that can start.
    EXPECT_EQ(update_all_count(s.host.agents), 1u);
    // Near the epoch nothing wraps around.
    Snapshot early = smoke_fixture(1'000);
    // 1,000 less 83,000 would wrap to a huge number in unsigned arithmetic; the sample stops at 0.
    EXPECT_EQ(early.host.turns[0].started_at, 0u);
}

TEST(SmokeFolder, DefaultAndGiven)
{
    {
        // With TMPDIR unset the folder goes under /tmp. An empty argument counts as none given,
        // and a given one is taken as it stands, relative or not.
        ScopedEnv tmp("TMPDIR", std::nullopt);
        EXPECT_EQ(smoke_dir(std::nullopt), fs::path("/tmp/brelvane-desktop-smoke"));
        EXPECT_EQ(smoke_dir(std::string()), fs::path("/tmp/brelvane-desktop-smoke"));
        EXPECT_EQ(smoke_dir(std::string("shots")), fs::path("shots"));
    }
    {
        ScopedEnv tmp("TMPDIR", std::string("/var/tmp/u"));
        EXPECT_EQ(smoke_dir(std::nullopt), fs::path("/var/tmp/u/brelvane-desktop-smoke"));
    }
    {
        // Set but empty is not the same as unset: the name is joined to an empty path and becomes
        // relative to the working folder.
        ScopedEnv tmp("TMPDIR", std::string());
        EXPECT_EQ(smoke_dir(std::nullopt), fs::path("brelvane-desktop-smoke"));
    }
}

TEST(SmokeFolder, ASharedFolderMustBeARealFolderOfThisUser)
{
    TempFolder base;
    const fs::path dir = base.path() / "brelvane-desktop-smoke";
    // Made with its parents, and used again.
    EXPECT_FALSE(prepare_smoke_dir(base.path() / "a" / "b", true));
    EXPECT_FALSE(prepare_smoke_dir(dir, true));
    EXPECT_FALSE(prepare_smoke_dir(dir, true));
    // The name is freed for the next case. Further down the same call removes the link itself and
    // leaves the folder it points to.
    fs::remove(dir);

    TempFolder other;
    // The target belongs to this user as well, so the refusal is for the link and not for who owns
    // what is behind it.
    fs::create_symlink(other.path(), dir);
    auto error = prepare_smoke_dir(dir, true);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, fmt::format("{}: is a symbolic link, not a folder of this user", dir.string()));
    // A folder the user named is the user's choice.
    EXPECT_FALSE(prepare_smoke_dir(dir, false));
    fs::remove(dir);

    { std::ofstream(dir) << "x"; }
    // A plain file under the name is refused too, with the path in front of the message.
    error = prepare_smoke_dir(dir, true);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with(dir.string() + ": ")) << *error;
    fs::remove(dir);

    // Giving a folder to another user needs root, so this case is tried only when the tests run as
    // root.
    if (::geteuid() == 0) {
        fs::create_directory(dir);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
        error = prepare_smoke_dir(dir, true);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, fmt::format("{}: belongs to another user", dir.string()));
    }
}

// The references of the screens whose content exists in this build; their
// times are fixed by the sample's clock and the UTC zone.
TEST_F(SmokeTest, TheSmokeScreensLookAsTheReferences)
{
    // The pages' running times and log times read this clock.
    set_page_clock(PageClock {1'700'000'000'000, 0});
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        // The first pass leaves the app with its exit asked for and all screens done. Tearing down
        // and setting up by hand gives each scale a fresh one, and the pair keeps the calls
        // balanced with the framework's own.
        TearDown();
        SetUp();
        TempFolder dir;
        auto seen = run_smoke(dir.path(), scale, 1'700'000'000'000);
        ASSERT_EQ(seen.size(), 8u);
        for (std::string_view name : kSmokeScreens) {
            int w = 0, h = 0, n = 0;
            const std::string path = (dir.path() / fmt::format("{}.png", name)).string();
            // The written file is compared, not a screenshot from memory, so the encoding is
            // covered as well.
            stbi_uc* pixels = stbi_load(path.c_str(), &w, &h, &n, 4);
            ASSERT_TRUE(pixels) << path;
            ScreenshotImage image {uint32_t(w), uint32_t(h), std::vector<uint32_t>(size_t(w) * size_t(h))};
            // The decoder's bytes and the screenshot's pixels share the order red, green, blue,
            // alpha in memory, so they can be copied as they are.
            std::memcpy(image.pixels.data(), pixels, image.pixels.size() * 4);
            stbi_image_free(pixels);
            EXPECT_EQ(image.width, static_cast<uint32_t>(900 * scale));
            // The scale is part of the name as a whole number, as in "-s2.png" for 2.0.
            compare_with_reference(image, fmt::format("smoke-{}-s{}.png", name, static_cast<int>(scale)));
        }
    }
    set_page_clock(std::nullopt);
}

// --- the real process under a private X server ---

testing::XServer* x_server = nullptr;

class SmokeProcessTest : public ::testing::Test {
protected:
    // One server serves all tests of this class, so whatever a test changes on it must be undone
    // for the next.
    static void SetUpTestSuite() { x_server = new testing::XServer(); }
    static void TearDownTestSuite()
    {
        delete x_server;
        x_server = nullptr;
    }
    void SetUp() override
    {
        // An empty display means that no server came up. Skipping in SetUp also keeps the test's
        // body from running.
        if (x_server->display().empty())
            GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb): the window tests under X need it";
    }
    std::vector<std::string> env(const std::optional<std::string>& tmpdir = std::nullopt)
    {
        // The child's environment is built from nothing, so settings such as the user's own TMPDIR
        // do not reach it. HOME falls back to /tmp because building a string from a null pointer
        // is not allowed.
        std::vector<std::string> e {"PATH=/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME") ?: "/tmp"),
            "DISPLAY=" + x_server->display(), "LSAN_OPTIONS=print_suppressions=0:suppressions=" BRELVANE_WINDOW_TESTS_DIR "/lsan.supp"};
        // Passed on only when set, so that a build with the sanitizer behaves in the child as it
        // does here.
        if (const char* asan = std::getenv("ASAN_OPTIONS"))
            e.push_back("ASAN_OPTIONS=" + std::string(asan));
        if (tmpdir)
            e.push_back("TMPDIR=" + *tmpdir);
        // The processes keep their baked fonts here, not in the user's cache.
        static TempFolder cache;
        e.push_back("XDG_CACHE_HOME=" + cache.path().string());
        return e;
    }
};

TEST_F(SmokeProcessTest, WritesTheEightFilesSilentlyAndARerunReplacesThem)
{
    TempFolder dir;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        // Before the second run every file is overwritten with text that is no PNG, so a file left
        // untouched by that run cannot pass.
        if (run == 1)
            for (auto name : kSmokeScreens)
                std::ofstream(dir.path() / fmt::format("{}.png", name), std::ios::trunc) << "stale";
        testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke=" + dir.path().string()}, env());
        child.close_input();
        std::string out, err;
        EXPECT_EQ(child.wait(&out, &err), 0) << err;
        // A good run says nothing on either stream; a warning on stderr would fail here too.
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, "");
        for (auto name : kSmokeScreens)
            expect_opaque_png(dir.path() / fmt::format("{}.png", name), 900, 600);
    }
}

// A desktop at twice the scale, as its resources say it: the same screens
// as the references drawn at a scale of two.
TEST_F(SmokeProcessTest, UnderXftDpi192TheScreensComeOutAtTwiceTheSize)
{
    if (!testing::have_program("/usr/bin/xrdb"))
        GTEST_SKIP() << "xrdb is not installed (x11-xserver-utils)";
    // Returns the exit status. With -nocpp the input is taken as it is, without a C preprocessor
    // that may not be installed.
    auto xrdb = [&](const std::string& arguments) {
        return testing::run_command("DISPLAY=" + x_server->display() + " xrdb -nocpp " + arguments).status;
    };
    // 192 dots per inch are twice the usual 96, which makes the scale of 2.
    ASSERT_EQ(xrdb("-merge /dev/stdin <<'END'\nXft.dpi: 192\nEND"), 0);
    // Undone in a destructor because the ASSERTs below may leave the test early, and the other
    // tests share this server and expect files at the normal size.
    struct Restore {
        std::function<void()> undo;
        ~Restore() { undo(); }
    } restore {[&] { xrdb("-remove"); }};
    TempFolder dir;
    testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke=" + dir.path().string()}, env());
    child.close_input();
    std::string out, err;
    EXPECT_EQ(child.wait(&out, &err), 0) << err;
    EXPECT_EQ(err, "");
    // The app bar's logo is the process's own (the references are drawn
    // without it, and the name beside it moves): what lies below the bar
    // is compared, with the references' tolerance.
    const int below_bar = 2 * 56;
    for (std::string_view name : kSmokeScreens) {
        SCOPED_TRACE(name);
        auto load = [](const std::string& path) {
            int w = 0, h = 0, n = 0;
            // Held by a pointer that frees the pixels itself, since an ASSERT further down may
            // leave in the middle of the loop.
            std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(stbi_load(path.c_str(), &w, &h, &n, 4),
                stbi_image_free);
            return std::make_tuple(std::move(pixels), w, h);
        };
        auto [ours, w, h] = load((dir.path() / fmt::format("{}.png", name)).string());
        auto [reference, rw, rh] = load(reference_path(fmt::format("smoke-{}-s2.png", name)));
        ASSERT_TRUE(ours && reference);
        EXPECT_EQ(w, 1800);
        EXPECT_EQ(h, 1200);
        // The sizes must agree before the comparison: both images are read with the same index,
        // and a smaller reference would be read past its end.
        ASSERT_EQ(w, rw);
        ASSERT_EQ(h, rh);
        size_t far = 0;
        // Starts at the first pixel below the bar, 112 × 1800 = 201,600. A pixel counts as
        // different when its worst colour channel is off by more than 24; alpha is left out.
        for (size_t i = size_t(below_bar) * size_t(w); i < size_t(w) * size_t(h); ++i) {
            int worst = 0;
            for (size_t c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(int(ours.get()[4 * i + c]) - int(reference.get()[4 * i + c])));
            far += worst > 24;
        }
        // One pixel in 500 of the whole image may differ: 1800 × 1200 / 500 = 4,320.
        EXPECT_LE(far, size_t(w) * size_t(h) / 500) << far << " pixels differ from the reference";
    }
}

TEST_F(SmokeProcessTest, FailuresOfTheFolderAndOfOneFile)
{
    TempFolder base;
    // A file where a folder must be made: the window's error, status 1.
    { std::ofstream(base.path() / "file") << "x"; }
    {
        // A folder cannot be made below a plain file, so the process gives up before drawing and
        // names the path it was given.
        testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke=" + (base.path() / "file" / "shots").string()}, env());
        std::string out, err;
        EXPECT_EQ(child.wait(&out, &err), 1);
        EXPECT_EQ(out, "");
        EXPECT_TRUE(err.starts_with(fmt::format("brelvane-desktop window: {}: ", (base.path() / "file" / "shots").string())))
            << err;
        // The first newline is also the last character, so the error is exactly one line.
        EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    }
    // One file that cannot be opened: its line, the rest written, status 0.
    const fs::path dir = base.path() / "shots";
    // Makes the output folder and, inside it, a folder where an image should go, so that opening
    // this one file fails.
    fs::create_directories(dir / "signin.png");
    {
        testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke=" + dir.string()}, env());
        std::string out, err;
        EXPECT_EQ(child.wait(&out, &err), 0) << err;
        EXPECT_EQ(out, "");
        EXPECT_EQ(err, fmt::format("window smoke: {}: {}\n", (dir / "signin.png").string(), os_error_text(EISDIR)));
        EXPECT_TRUE(fs::is_regular_file(dir / "settings.png"));
    }
}

TEST_F(SmokeProcessTest, TheDefaultFolderInTheSharedTemporaryFolderMustBeTheUsers)
{
    TempFolder tmp;
    const fs::path dir = tmp.path() / "brelvane-desktop-smoke";
    TempFolder elsewhere;
    // The link carries the default name inside the child's TMPDIR and leads to a folder of the
    // same user; it must be refused even so.
    fs::create_symlink(elsewhere.path(), dir);
    {
        testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke"}, env(tmp.path().string()));
        std::string err;
        EXPECT_EQ(child.wait(nullptr, &err), 1);
        EXPECT_EQ(err, fmt::format("brelvane-desktop window: {}: is a symbolic link, not a folder of this user\n",
                           dir.string()));
        // Nothing may have been written through the link before the refusal.
        EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    }
    fs::remove(dir);
    // The name stays: a real folder of this user under it is used.
    {
        // An equals sign with nothing after it means the default folder, just like plain
        // "--smoke". The link is gone by now, so the process makes the folder itself.
        testing::Child child({BRELVANE_DESKTOP_EXE, "--smoke="}, env(tmp.path().string()));
        std::string err;
        EXPECT_EQ(child.wait(nullptr, &err), 0) << err;
        EXPECT_TRUE(fs::is_regular_file(dir / "agent.png"));
    }
}

}  // namespace
}  // namespace brelvane
