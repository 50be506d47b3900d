// The window as an assistive technology sees it: the tree the views record
// while the output is on, actions that come back as the next frame's input,
// and, under a private session bus with the accessibility bus and X server,
// a real AT-SPI reader that finds the application, reads the agent page and
// presses its controls.
#include "atspi_session.h"
#include "test_support.h"
#include "view_fixtures.h"
#include "window_driver.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brelvane {
namespace {

class AccessibilityTreeTest : public WindowDriverTest {
protected:
    void read_on()
    {
        ASSERT_TRUE(app->proxy->post(user_event::AccessibilityTreeRequested {}));
        frames(2);
    }
    const AccessTree& tree()
    {
        static const AccessTree none;
        return app->window_record->access_tree ? *app->window_record->access_tree : none;
    }
    const AccessNode* node(AccessRole role, std::string_view name)
    {
        for (const AccessNode& n : tree().nodes)
            if (n.role == role && n.name == name)
                return &n;
        return nullptr;
    }
    void act(std::string_view action, AccessRole role, std::string_view name, std::optional<std::string> data = {})
    {
        const AccessNode* target = node(role, name);
        ASSERT_TRUE(target) << "no node \"" << name << "\"";
        ASSERT_TRUE(app->proxy->post(
            user_event::AccessibilityActionRequested {{std::string(action), target->id, std::move(data)}}));
        frames(3);
    }
};

TEST_F(AccessibilityTreeTest, TheAgentPageAsATreeOnlyWhileSomeoneReads)
{
    create();
    state(agents_to_choose("codex"));
    EXPECT_FALSE(app->window_record->access_tree) << "no tree before an assistive technology asks";

    read_on();
    ASSERT_TRUE(app->window_record->access_tree);
    EXPECT_TRUE(node(AccessRole::label, "Choose your agent"));
    EXPECT_TRUE(node(AccessRole::label, "Step 1 of 4"));
    EXPECT_TRUE(node(AccessRole::badge, "Ready"));
    std::vector<std::pair<std::string, bool>> cards;
    for (const AccessNode& n : tree().nodes)
        if (n.role == AccessRole::radio_card)
            cards.emplace_back(n.name, n.checked);
    EXPECT_EQ(cards, (std::vector<std::pair<std::string, bool>> {
                         {"Claude Code", true}, {"Codex", false}, {"Antigravity", false}}));
    // Where the node says the button is, is where it was drawn.
    const AccessNode* button = node(AccessRole::button, "Continue");
    ASSERT_TRUE(button);
    ASSERT_TRUE(item("Continue"));
    EXPECT_EQ(button->x, item("Continue")->min.x);
    EXPECT_EQ(button->y, item("Continue")->min.y);
    EXPECT_EQ(button->x + button->width, item("Continue")->max.x);
    EXPECT_TRUE(button->enabled);
    // Ids are unique within a frame and stay from frame to frame.
    std::vector<uint64_t> ids;
    for (const AccessNode& n : tree().nodes)
        ids.push_back(n.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
    uint64_t id = button->id;
    frames(1);
    ASSERT_TRUE(node(AccessRole::button, "Continue"));
    EXPECT_EQ(node(AccessRole::button, "Continue")->id, id);

    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityDeactivated {}));
    frames(1);
    EXPECT_FALSE(app->window_record->access_tree);
}

TEST_F(AccessibilityTreeTest, AnActionActsOnTheItemItNames)
{
    create();
    state(agents_to_choose("codex"));
    read_on();
    // A pressed card writes the line a click writes.
    act(kAccessClick, AccessRole::radio_card, "Codex");
    EXPECT_EQ(lines, std::vector<std::string> {"{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}\n"});
    // The selected card is already chosen: pressing it again sends nothing.
    act(kAccessClick, AccessRole::radio_card, "Claude Code");
    EXPECT_EQ(lines.size(), 1u);
    // An action for another kind of item, or for an id nobody drew, does
    // nothing.
    act(kAccessSetValue, AccessRole::button, "Continue", "x");
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {{"click", 12345, std::nullopt}}));
    frames(3);
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);

    act(kAccessClick, AccessRole::button, "Continue");
    EXPECT_EQ(app->view_state.screen, screen::install_step);
    EXPECT_TRUE(node(AccessRole::label, "Install Claude Code"));
    EXPECT_FALSE(node(AccessRole::label, "Choose your agent"));
    // Without the agent's program Continue is disabled: pressing it does not
    // move on.
    ASSERT_TRUE(node(AccessRole::button, "Continue"));
    EXPECT_FALSE(node(AccessRole::button, "Continue")->enabled);
    act(kAccessClick, AccessRole::button, "Continue");
    EXPECT_EQ(app->view_state.screen, screen::install_step);
}

TEST_F(AccessibilityTreeTest, ACheckBoxTogglesAndShowsItsState)
{
    create();
    Snapshot s = agents_to_choose("codex");
    s.host.relay.state = RelayStatus::connected;
    state(s);
    app->view_state.screen = screen::connect_step;
    read_on();
    ASSERT_TRUE(node(AccessRole::check_box, "Start with this computer"));
    bool before = node(AccessRole::check_box, "Start with this computer")->checked;
    EXPECT_EQ(before, app->view_state.start_with_computer);
    act(kAccessClick, AccessRole::check_box, "Start with this computer");
    EXPECT_EQ(app->view_state.start_with_computer, !before);
    ASSERT_TRUE(node(AccessRole::check_box, "Start with this computer"));
    EXPECT_EQ(node(AccessRole::check_box, "Start with this computer")->checked, !before);
}

TEST_F(AccessibilityTreeTest, ATextFieldTakesTheFocusAndANewText)
{
    create();
    Snapshot s = agents_to_choose("codex");
    state(s);
    app->view_state.screen = screen::connect_step;
    app->view_state.manual_connect = true;
    read_on();
    const AccessNode* field = node(AccessRole::text_field, "Setup text");
    ASSERT_TRUE(field);
    EXPECT_TRUE(field->multi_line);
    EXPECT_FALSE(field->focused);

    act(kAccessFocus, AccessRole::text_field, "Setup text");
    ASSERT_TRUE(node(AccessRole::text_field, "Setup text"));
    EXPECT_TRUE(node(AccessRole::text_field, "Setup text")->focused);

    // Also while the field is being edited, the new text wins.
    act(kAccessSetValue, AccessRole::text_field, "Setup text", "brl_token");
    EXPECT_EQ(app->protocol.pairing_text, "brl_token");
    frames(2);
    EXPECT_EQ(app->protocol.pairing_text, "brl_token");
    ASSERT_TRUE(node(AccessRole::text_field, "Setup text"));
    EXPECT_EQ(node(AccessRole::text_field, "Setup text")->value, "brl_token");
}

// --- a real reader on the accessibility bus ---

TEST(AtspiReaderTest, AScreenReaderReadsTheAgentPageAndPressesItsControls)
{
    if (auto missing = testing::atspi_reader_missing())
        GTEST_SKIP() << *missing;
    std::string state
        = to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(agents_to_choose("codex"))}});
    auto run = testing::run_atspi_reader("atspi_reader.py", {BRELVANE_DESKTOP_EXE, state});
    ASSERT_EQ(run.status, 0) << run.err;
    auto& report = run.report;
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(report.value("application", false), true);
    EXPECT_EQ(report.value("title", false), true);
    EXPECT_EQ(report["cards"], nlohmann::json::parse(R"([["Claude Code",true],["Codex",false],["Antigravity",false]])"));
    EXPECT_EQ(report.value("card_pressed", false), true);
    EXPECT_EQ(report["card_line"], "{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}");
    EXPECT_EQ(report["continue_action"], "click");
    EXPECT_EQ(report.value("continue_pressed", false), true);
    EXPECT_EQ(report.value("next_title", false), true);
    EXPECT_EQ(report.value("agent_title_gone", false), true);
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(report["more_lines"], "");
}

}  // namespace
}  // namespace brelvane
