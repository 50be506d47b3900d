// The accessibility tree's shape and content: what the views draw is all in
// it, inside the layout's regions, cards and rows in reading order; clipped
// items are there but not showing until a reader scrolls them into view; an
// open popover hides what it covers; a node keeps its id when its text
// changes. Checked in a window on the offscreen driver and, under a private
// session bus with the accessibility bus and X server, by a real AT-SPI
// reader.
#include "atspi_session.h"
#include "test_support.h"
#include "window/ui/smoke.h"
#include "window/ui/main_pages.h"
#include "view_fixtures.h"
#include "window_driver.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brelvane {
namespace {

// Milliseconds. The page clock and the sample state both start from this value, so durations such
// as "1m 23s" come out the same in every run.
constexpr uint64_t kNow = 1'700'000'000'000;

// The sample state on the main view.
Snapshot main_view_state(uint64_t now)
{
    // The time is a parameter because the tests on the offscreen driver pass kNow, while the
    // reader test passes the real time to a real window.
    Snapshot s = smoke_fixture(now);
    s.app.onboarded = true;
    s.install.running = false;
    s.login.running = false;
    s.pairing.browser.running = false;
    return s;
}

// Runs the app on the offscreen driver and looks things up in the tree it publishes. The lookups
// return pointers into the current tree, and drawing frames may replace that tree, so tests look a
// node up again after state, frames or act, and carry ids, not pointers, from one step to the
// next.
class AccessTreeTest : public ClockedPagesTest<kNow> {
protected:
    // Asks for the tree and draws frames so that it gets built. A failed assertion in a helper
    // like this one marks the test as failed but leaves only the helper; the test goes on.
    void read_on()
    {
        ASSERT_TRUE(app->proxy->post(user_event::AccessibilityTreeRequested {}));
        frames(2);
    }
    // Screen and tab are set directly in the view state, not reached by clicking, and only after
    // the window exists and has its snapshot. The tree is asked for last, so it describes the
    // chosen page.
    void show(const Snapshot& s, uint8_t screen, uint8_t tab = 0)
    {
        create();
        state(s);
        app->view_state.screen = screen;
        app->view_state.main_tab = tab;
        read_on();
    }
    // The frames let the new size pass through SDL and the layout into the tree.
    void resize(int width, int height)
    {
        SDL_SetWindowSize(app->window_record->window.get(), width, height);
        frames(3);
    }
    const std::vector<AccessNode>& nodes()
    {
        // Returning a reference needs an object that outlives the call. With no tree yet, the
        // lookups search this empty list and find nothing.
        static const std::vector<AccessNode> none;
        return app->window_record->access_tree ? app->window_record->access_tree->nodes : none;
    }
    // Gives the first match in reading order, or null. Names repeat, as "Sign out" may for several
    // accounts, so a test that means a certain one also checks its description or parent.
    const AccessNode* node(AccessRole role, std::string_view name)
    {
        for (const AccessNode& n : nodes())
            if (n.role == role && n.name == name)
                return &n;
        return nullptr;
    }
    // Top-level nodes have parent 0, for which this finds nothing; that is what ends the climb in
    // inside.
    const AccessNode* by_id(uint64_t id)
    {
        for (const AccessNode& n : nodes())
            if (n.id == id)
                return &n;
        return nullptr;
    }
    // Direct children only, in the tree's order; 0 gives the window's top-level regions.
    std::vector<const AccessNode*> children(uint64_t parent)
    {
        std::vector<const AccessNode*> found;
        for (const AccessNode& n : nodes())
            if (n.parent == parent)
                found.push_back(&n);
        return found;
    }
    // "role:name" of each child, in the tree's order.
    std::vector<std::string> child_names(uint64_t parent)
    {
        std::vector<std::string> found;
        for (const AccessNode* n : children(parent))
            found.push_back(fmt::format("{}:{}", static_cast<int>(n->role), n->name));
        return found;
    }
    // Subtracts addresses, so the node must belong to the current list; a copy or a node of an
    // earlier tree gives a meaningless number.
    size_t position(const AccessNode* n) { return static_cast<size_t>(n - nodes().data()); }
    // Climbs from the parent upwards, so a node does not count as inside itself.
    bool inside(const AccessNode& n, uint64_t ancestor)
    {
        for (const AccessNode* p = by_id(n.parent); p; p = by_id(p->parent))
            if (p->id == ancestor)
                return true;
        return false;
    }
    // Sends the event that carries a reader's request, bypassing mouse and keyboard. The id is
    // copied into the event before frames run, so the target pointer may go stale afterwards
    // without harm.
    void act(std::string_view action, const AccessNode* target)
    {
        ASSERT_TRUE(target);
        ASSERT_TRUE(app->proxy->post(
            user_event::AccessibilityActionRequested {{std::string(action), target->id, std::nullopt}}));
        frames(3);
    }
};

// Has to build the same text as child_names, with the role as its number, because the tests
// compare the two.
std::string role_and(AccessRole role, std::string_view name) { return fmt::format("{}:{}", static_cast<int>(role), name); }

TEST_F(AccessTreeTest, TheTreeFollowsTheLayoutInReadingOrder)
{
    Snapshot s = smoke_fixture(kNow);
    s.install.running = false;
    show(s, screen::agent_choice);

    // App bar, page, bottom bar; the bottom bar is drawn before the page but
    // read after it.
    std::vector<const AccessNode*> top = children(0);
    // Stops the test unless there are exactly three regions, since they are indexed below.
    ASSERT_EQ(top.size(), 3u);
    EXPECT_EQ(top[0]->role, AccessRole::header);
    EXPECT_EQ(top[1]->role, AccessRole::panel);
    EXPECT_EQ(top[2]->role, AccessRole::footer);
    const AccessNode* next = node(AccessRole::button, "Continue");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->parent, top[2]->id);
    const AccessNode* title = node(AccessRole::label, "Choose your agent");
    ASSERT_TRUE(title);
    EXPECT_EQ(title->parent, top[1]->id);
    EXPECT_LT(position(title), position(next));
    // Parents come before their children.
    for (const AccessNode& n : nodes()) {
        // Parent 0 marks a top-level node and has nothing to look up. For the others this order
        // means that one pass from front to back meets a parent before its children.
        if (n.parent) {
            ASSERT_TRUE(by_id(n.parent) && position(by_id(n.parent)) < position(&n)) << n.name;
        }
    }

    // A card holds its texts and badge, not its title a second time.
    const AccessNode* card = node(AccessRole::radio_card, "Claude Code");
    ASSERT_TRUE(card);
    EXPECT_EQ(child_names(card->id),
        (std::vector<std::string> {role_and(AccessRole::label, "Anthropic · uses your Claude plan"),
            role_and(AccessRole::badge, "Ready")}));
    // Codex is the chosen agent in the sample state. Checking one card of each kind shows that the
    // mark follows the choice.
    EXPECT_FALSE(card->checked);
    ASSERT_TRUE(node(AccessRole::radio_card, "Codex"));
    EXPECT_TRUE(node(AccessRole::radio_card, "Codex")->checked);
}

TEST_F(AccessTreeTest, RowsReadLeftToRightAndSameNamedButtonsSayWhatTheyActOn)
{
    Snapshot s = main_view_state(kNow);
    show(s, screen::main_view, 1);

    // Each model row: the tick box, then the star that names its model.
    std::vector<std::string> stars;
    for (const AccessNode& n : nodes())
        if (n.role == AccessRole::button && (n.name == "Make this the default model" || n.name == "Default model"))
            stars.push_back(n.name + " / " + n.description);
    // The name tells whether the model is the default, and the description tells which model it
    // is. Without the second, three of these four buttons would sound the same.
    EXPECT_EQ(stars, (std::vector<std::string> {"Make this the default model / Fable 5.2",
                         "Make this the default model / Opus 5.5", "Default model / Sonnet 5.5",
                         "Make this the default model / Haiku 5.5"}));
    const AccessNode* haiku = node(AccessRole::check_box, "Haiku 5.5");
    ASSERT_TRUE(haiku);
    // Keeps the next line inside the list if the tick box were the last node.
    ASSERT_LT(position(haiku) + 1, nodes().size());
    // The very next node has to be the star of the same model; anything between the two would
    // break reading by rows.
    const AccessNode& star = nodes()[position(haiku) + 1];
    EXPECT_EQ(star.description, "Haiku 5.5");
    // Tick box and star are both direct children of the agent's section; a model row adds no level
    // of its own.
    EXPECT_EQ(star.parent, haiku->parent);
    ASSERT_TRUE(by_id(haiku->parent));
    EXPECT_EQ(by_id(haiku->parent)->name, "Claude Code");

    // An account row: its title is the row's name; the dot, then the
    // buttons from left to right, each told apart by the account.
    const AccessNode* use = node(AccessRole::button, "Use");
    ASSERT_TRUE(use);
    EXPECT_EQ(use->description, "studio@fernworks.example");
    const AccessNode* row = by_id(use->parent);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->role, AccessRole::section);
    EXPECT_EQ(row->name, "studio@fernworks.example");
    std::vector<const AccessNode*> parts = children(row->id);
    // The title is not among the parts, as it is already the row's name. "Remove" is not either:
    // it belongs to the other account, as the check below shows.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0]->role, AccessRole::label);
    // Compared only up to "until"; what follows is left open.
    EXPECT_TRUE(parts[0]->name.starts_with("Claude Pro plan · usage limit until")) << parts[0]->name;
    EXPECT_EQ(parts[1]->name, "Use");
    EXPECT_EQ(parts[2]->name, "Sign out");
    const AccessNode* remove = node(AccessRole::button, "Remove");
    ASSERT_TRUE(remove);
    EXPECT_EQ(remove->description, "mara@harbourlane.example");
    // The agent's own buttons name the agent.
    ASSERT_TRUE(node(AccessRole::button, "Set up"));
    EXPECT_EQ(node(AccessRole::button, "Set up")->description, "Codex");

    // The sidebar: a card per status, the dot's tone as its description.
    const AccessNode* sidebar = node(AccessRole::panel, "Status");
    ASSERT_TRUE(sidebar);
    const AccessNode* relay = node(AccessRole::section, "Brelvane relay");
    ASSERT_TRUE(relay);
    EXPECT_EQ(relay->parent, sidebar->id);
    EXPECT_EQ(relay->description, "OK");
    const AccessNode* tab = node(AccessRole::tab, "Models");
    ASSERT_TRUE(tab);
    ASSERT_TRUE(by_id(tab->parent));
    EXPECT_EQ(by_id(tab->parent)->role, AccessRole::tab_list);
    // Tab 1 was asked for in show, and its page is a panel of the same name.
    EXPECT_TRUE(tab->selected);
    EXPECT_TRUE(node(AccessRole::panel, "Models"));
}

TEST_F(AccessTreeTest, EverythingDrawnIsInTheTree)
{
    // The install page's command and log.
    Snapshot s = smoke_fixture(kNow);
    // Three pages are visited in one window; after the first, the test sets the screen itself and
    // draws frames, which is enough to renew the tree.
    show(s, screen::install_step);
    const AccessNode* command = node(AccessRole::text_block, "Install command");
    ASSERT_TRUE(command);
    // A text block's name says what it is, and its value holds the text shown.
    EXPECT_EQ(command->value, s.host.agent.install_command);
    const AccessNode* log = node(AccessRole::text_block, "Install log");
    ASSERT_TRUE(log);
    // Takes the text after the last line feed. Without any line feed, the failed search plus one
    // wraps round to 0 and the whole log is compared.
    EXPECT_EQ(log->value.substr(log->value.find_last_of('\n') + 1), "Installing @openai/codex…");

    // The connect page's steps: the number, then each sentence as one node
    // with its links inside; no fragments.
    app->view_state.screen = screen::connect_step;
    app->view_state.manual_connect = true;
    Snapshot staging = s;
    staging.install.running = false;
    // Adds the second link, "staging", to the first step, so that one sentence holds two links.
    staging.pairing.staging = true;
    state(staging);
    frames(2);
    const AccessNode* one = node(AccessRole::label, "1");
    const AccessNode* step = node(AccessRole::label, "Create an agent token in your relay dashboard (or staging).");
    ASSERT_TRUE(one);
    ASSERT_TRUE(step);
    EXPECT_LT(position(one), position(step));
    // The sentence's name contains the words of its links too, and the links are its children, so
    // it can be read whole or entered.
    EXPECT_EQ(child_names(step->id),
        (std::vector<std::string> {
            role_and(AccessRole::link, "relay dashboard"), role_and(AccessRole::link, "staging")}));
    EXPECT_TRUE(node(AccessRole::label, "2"));
    EXPECT_TRUE(node(AccessRole::label,
        "Paste its Claude Code command, the JSON for other MCP clients, or just the token:"));
    // Pieces of the two sentences. As labels of their own they would make a reader stop in the
    // middle of a sentence. The lookup compares whole names, so the full sentences do not match
    // here.
    for (const char* fragment : {")", ".", " (or ", "Paste its ", "Claude Code"})
        EXPECT_FALSE(node(AccessRole::label, fragment)) << fragment;

    // A hover text is the description of what it belongs to.
    app->view_state.screen = screen::main_view;
    app->view_state.main_tab = 0;
    frames(2);
    // Found by the start of its name, because the rest of the line is not what this test is about.
    const AccessNode* failed = nullptr;
    for (const AccessNode& n : nodes())
        if (n.role == AccessRole::label && n.name.starts_with("Chat 7 "))
            failed = &n;
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, "The tab closed before the turn ended.");
}

TEST_F(AccessTreeTest, ClippedItemsAreThereAndAReaderScrollsThemIntoView)
{
    show(main_view_state(kNow), screen::main_view, 1);
    // Small enough that the three items below lie under the visible part of the page.
    resize(700, 450);
    struct Case {
        AccessRole role;
        const char* name;
        // Scrolling and taking the focus are separate requests, and either one has to bring the
        // item into view.
        std::string_view action;
    };
    // Each further down the page than the one before.
    const Case cases[] = {{AccessRole::check_box, "Haiku 5.5", kAccessScrollTo},
        {AccessRole::button, "Set up", kAccessFocus}, {AccessRole::button, "Sign in", kAccessScrollTo}};
    // All three are checked before anything scrolls. The tree must hold them as not showing, and
    // the driver must not find them drawn.
    for (const Case& c : cases) {
        const AccessNode* hidden = node(c.role, c.name);
        ASSERT_TRUE(hidden) << c.name;
        EXPECT_FALSE(hidden->showing) << c.name;
        EXPECT_FALSE(item(c.name)) << c.name << " drawn while out of view";
    }
    // Out of view it can still be pressed.
    act(kAccessClick, node(AccessRole::check_box, "Haiku 5.5"));
    // The press reaches the model and sends its command though the box is out of view. Being
    // clipped does not disable an item, unlike being covered by the popover.
    EXPECT_EQ(lines, std::vector<std::string> {
                         "{\"id\":1,\"cmd\":\"setModelEnabled\",\"provider\":\"claude\",\"model\":\"claude-haiku-5-5\","
                         "\"enabled\":true}\n"});
    // Goes down the page in the table's order, so each request has to scroll further; starting
    // from the bottom, the upper items could come into view without their own request.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The id is taken first because the scroll may renew the tree. Finding it again afterwards
        // also shows that scrolling does not give the item a new identity.
        uint64_t id = node(c.role, c.name)->id;
        act(c.action, node(c.role, c.name));
        ASSERT_TRUE(by_id(id));
        EXPECT_TRUE(by_id(id)->showing);
        EXPECT_TRUE(item(c.name)) << "not drawn after the scroll";
    }
    // What shows stays showing: the tabs never scroll.
    EXPECT_TRUE(node(AccessRole::tab, "Models")->showing);
}

TEST_F(AccessTreeTest, TheSettingsPopoverHidesWhatItCovers)
{
    show(main_view_state(kNow), screen::main_view, 0);
    const AccessNode* stop = node(AccessRole::button, "Stop");
    ASSERT_TRUE(stop);
    EXPECT_TRUE(stop->showing);
    EXPECT_TRUE(stop->enabled);
    EXPECT_TRUE(node(AccessRole::popup_menu, "Settings") == nullptr);

    // The same button opens the popover here and closes it below.
    act(kAccessClick, node(AccessRole::button, "Settings"));
    const AccessNode* popup = node(AccessRole::popup_menu, "Settings");
    ASSERT_TRUE(popup);
    // The popup stands beside the page's regions, not inside the one that holds its button.
    EXPECT_EQ(popup->parent, 0u);
    // If the last node of all lies inside the popup, no other region is read after it.
    EXPECT_TRUE(inside(nodes().back(), popup->id)) << "the popup is read last";
    EXPECT_EQ(children(popup->id).front()->name, "Agents and models");
    // Looked up again, since the old pointer belongs to the tree before the popover opened. The
    // covered button stays in the tree and only loses showing and enabled.
    stop = node(AccessRole::button, "Stop");
    ASSERT_TRUE(stop);
    EXPECT_FALSE(stop->showing);
    EXPECT_FALSE(stop->enabled);
    // Beside the popover things stay as they were.
    EXPECT_TRUE(node(AccessRole::tab, "Models")->showing);
    EXPECT_TRUE(node(AccessRole::tab, "Models")->enabled);

    act(kAccessClick, node(AccessRole::button, "Settings"));
    // Once closed, the popup leaves the tree entirely and is not kept as a hidden node.
    EXPECT_FALSE(node(AccessRole::popup_menu, "Settings"));
    ASSERT_TRUE(node(AccessRole::button, "Stop"));
    EXPECT_TRUE(node(AccessRole::button, "Stop")->showing);
}

TEST_F(AccessTreeTest, ANodeKeepsItsIdWhenItsTextChanges)
{
    show(main_view_state(kNow), screen::main_view, 0);
    // Searches anew on each call, so it can be used before and after the tree changes. The space
    // after 42 keeps it from matching a longer number such as 421.
    auto meta = [&]() -> const AccessNode* {
        for (const AccessNode& n : nodes())
            if (n.role == AccessRole::label && n.name.starts_with("Chat 42 "))
                return &n;
        return nullptr;
    };
    ASSERT_TRUE(meta());
    EXPECT_TRUE(meta()->name.ends_with("1m 23s · update_post")) << meta()->name;
    const uint64_t id = meta()->id;
    const AccessNode* badge = node(AccessRole::badge, "Running 1");
    ASSERT_TRUE(badge);
    const uint64_t badge_id = badge->id;

    // Moves only the clock. The new snapshot is still built from kNow, so the turn's start stays
    // put and its duration grows by one second, from 1m 23s to 1m 24s.
    set_page_clock(PageClock {kNow + 1000, 0});
    Snapshot two = main_view_state(kNow);
    // A copy of the first turn raises the count to two. It gets its own key and chat number, so it
    // is a second turn and not the first one listed twice.
    two.host.turns.push_back(two.host.turns.front());
    two.host.turns.back().key = "s2:43";
    two.host.turns.back().chat_id = 43;
    state(two);
    ASSERT_TRUE(meta());
    EXPECT_TRUE(meta()->name.ends_with("1m 24s · update_post")) << meta()->name;
    // An id made from the shown text would change with every second, and a reader would lose its
    // place.
    EXPECT_EQ(meta()->id, id);
    ASSERT_TRUE(node(AccessRole::badge, "Running 2"));
    // Same badge with another number: "Running 1" has become "Running 2" in place.
    EXPECT_EQ(node(AccessRole::badge, "Running 2")->id, badge_id);

    // A status card whose detail changes is the same card.
    const AccessNode* relay = node(AccessRole::section, "Brelvane relay");
    ASSERT_TRUE(relay);
    // One detail line before the change, whose id the changed line must still have.
    ASSERT_EQ(children(relay->id).size(), 1u);
    const uint64_t relay_id = relay->id;
    const uint64_t detail_id = children(relay_id).front()->id;
    // Changes the same snapshot further, so the relay's state is the only difference between this
    // one and the last.
    two.host.relay.state = RelayStatus::connecting;
    state(two);
    ASSERT_TRUE(node(AccessRole::section, "Brelvane relay"));
    EXPECT_EQ(node(AccessRole::section, "Brelvane relay")->id, relay_id);
    ASSERT_FALSE(children(relay_id).empty());
    EXPECT_EQ(children(relay_id).front()->name, "Connecting…");
    EXPECT_EQ(children(relay_id).front()->id, detail_id);
}

// --- a real reader on the accessibility bus ---

TEST(AtspiTreeReaderTest, AScreenReaderWalksTheTreeScrollsAndHearsChanges)
{
    // Missing tools skip the test instead of failing it, so it can be started on a machine without
    // them.
    if (auto missing = testing::atspi_reader_missing())
        GTEST_SKIP() << *missing;
    if (!testing::have_program("/usr/bin/xdotool"))
        GTEST_SKIP() << "/usr/bin/xdotool is missing (scripts/install-deps installs it)";
    // The real time, because the desktop program runs as a process of its own and the fixed page
    // clock of the tests above does not reach it. The checks below therefore name no exact
    // duration.
    const uint64_t now = now_ms();
    Snapshot install = smoke_fixture(now);
    std::string install_line = to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(install)}});
    std::string main_line
        = to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(main_view_state(now))}});
    // Gives the reader script the program to run and the two states as single lines of JSON, the
    // install page first and then the main view. What the reader saw comes back as one JSON
    // report, which the rest of the test compares.
    auto run = testing::run_atspi_reader("access_tree_reader.py", {BRELVANE_DESKTOP_EXE, install_line, main_line});
    ASSERT_EQ(run.status, 0) << run.err;
    auto& report = run.report;
    // Output that is not valid JSON ends the test here, with the raw text shown, before any field
    // is read.
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    SCOPED_TRACE(run.out + run.err);

    EXPECT_EQ(report["command_text"], install.host.agent.install_command);
    EXPECT_EQ(report["log_last_line"], "Installing @openai/codex…");
    EXPECT_EQ(report["log_line_at_end"], nlohmann::json::parse(R"(["Installing @openai/codex…", true])"));
    // A word runs up to the start of the next one, so "npm " includes its space and spans the
    // characters 0 to 4, the end not counted.
    EXPECT_EQ(report["command_first_word"], nlohmann::json::parse(R"(["npm ", 0, 4])"));

    // The main view has no footer; the status sidebar comes before the page.
    EXPECT_EQ(report["frame_children"], nlohmann::json::parse(R"([["header",""],["panel","Status"],["panel",""]])"));
    // From the nearest parent outwards to the window's frame.
    EXPECT_EQ(report["haiku_parents"],
        nlohmann::json::parse(R"([["section","Claude Code"],["panel","Models"],["panel",""],
            ["frame","Brelvane Desktop"]])"));
    // The reader finds the item although it is scrolled out of view; only its showing state is
    // false until the scroll further down.
    EXPECT_EQ(report["haiku_showing"], false);
    EXPECT_EQ(report["hidden_buttons"], nlohmann::json::parse(R"([["Set up",false],["Sign in",false]])"));
    EXPECT_EQ(report["stars"], nlohmann::json::parse(R"([["Make this the default model","Fable 5.2"],
        ["Make this the default model","Opus 5.5"],["Default model","Sonnet 5.5"],
        ["Make this the default model","Haiku 5.5"]])"));
    EXPECT_EQ(report["use"], nlohmann::json::parse(R"([["Use","studio@fernworks.example"],
        ["Sign out","studio@fernworks.example"],["Remove","mara@harbourlane.example"]])"));
    EXPECT_EQ(report["scrolled"], true);
    EXPECT_EQ(report["haiku_showing_after"], true);
    EXPECT_EQ(report["focus_taken"], true);
    EXPECT_EQ(report["sign_in_showing_after"], true);

    // What a point finds: the deepest item showing there.
    EXPECT_EQ(report["point_sign_in"], nlohmann::json::parse(R"([["push button","Sign in"],["section","Antigravity"]])"));
    EXPECT_EQ(report["point_relay"], nlohmann::json::parse(R"([["section","Brelvane relay"],[]])"));
    // At least one hidden item has to be tried, or the empty list expected next would prove
    // nothing.
    EXPECT_GT(report.value("point_hidden_count", 0), 0) << "no item scrolled out of view lies over the window";
    EXPECT_EQ(report["point_hidden_wrong"], nlohmann::json::array());

    EXPECT_EQ(report["meta_parent"][0], "section");
    // While the clock ticks, only the label's text may change. An added or removed child would
    // mean that nodes were replaced instead of kept.
    EXPECT_EQ(report["renamed"], nlohmann::json::parse(R"(["label"])"));
    EXPECT_EQ(report["children_changed"], nlohmann::json::array());
    // Each tick is one name change and the text's delete and insert.
    EXPECT_EQ(report["label_changes"],
        nlohmann::json::parse(R"({"ticks":true,"repeated":false,"doubled":false,"replayed":true})"));

    // Opening the popover adds one child to the frame; its items are not announced one by one.
    EXPECT_EQ(report["popup_added"], nlohmann::json::parse(R"([["frame","popup menu","Settings"]])"));
    EXPECT_EQ(report["popup_items"], nlohmann::json::parse(R"(["Agents and models","Start with this computer"])"));
    EXPECT_EQ(report["stop_showing"], false);
    EXPECT_EQ(report["point_under_popup"][1], true) << report["point_under_popup"];
    EXPECT_EQ(report["point_popup_item"],
        nlohmann::json::parse(R"([["push button","Agents and models"],["push button","Agents and models"]])"));
    // The reader tries the covered button as well, and the press must be refused.
    EXPECT_EQ(report["stop_pressed"], false);
    EXPECT_EQ(report["install_status"], 0);
    EXPECT_EQ(report["main_status"], 0);
    // Nothing may have been sent for the main view: a command line here would mean that a press
    // got through the popover.
    EXPECT_EQ(report["main_status_lines"], "") << "a covered button was pressed";
}

}  // namespace
}  // namespace brelvane
