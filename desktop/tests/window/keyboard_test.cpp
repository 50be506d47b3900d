// The window without a pointer: Tab and Shift+Tab go round the controls of
// the screen in reading order, Enter and Space press them as a click does,
// the ring shows only while the keyboard is in use, the settings popover
// keeps the focus while it is open, and the focus shows in the tree an
// assistive technology reads. In a window on SDL's offscreen driver with
// key events through the real event handler, and as the real process under
// a private X server driven by xdotool.
#include "test_support.h"
#include "window_driver.h"
#include "x_server.h"

#include <nlohmann/json.hpp>
#include <stb_image.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

using namespace std::chrono_literals;

namespace brelvane {
namespace {

AgentRow agent_row(const char* id, const char* label)
{
    AgentRow row;
    row.id = id;
    row.label = label;
    row.vendor = "Vendor";
    row.account = "Plan";
    return row;
}

// The agent page with three cards; Claude Code chosen and not installed, so
// the install page offers "Install".
Snapshot agent_page()
{
    Snapshot s;
    s.host.agent.id = "claude";
    s.host.agent.label = "Claude Code";
    s.host.agent.vendor = "Vendor";
    s.host.agent.checked = true;
    s.host.agent.install_command = "curl -fsSL https://example.com/install.sh | bash";
    s.host.agents = {agent_row("claude", "Claude Code"), agent_row("codex", "Codex"),
        agent_row("antigravity", "Antigravity")};
    return s;
}

// The main view: paired, connected, one ready agent.
Snapshot main_page()
{
    Snapshot s = agent_page();
    s.app.version = "0.7.1";
    s.app.onboarded = true;
    s.update.status = "idle";
    s.pairing.paired = true;
    s.host.agent.path = "/usr/bin/claude";
    s.host.agent.ready = true;
    s.host.agents[0].ready = true;
    s.host.relay.state = RelayStatus::connected;
    return s;
}

class KeyboardTest : public WindowDriverTest {
protected:
    void SetUp() override
    {
        WindowDriverTest::SetUp();
        create();
        // The tree tells which control holds the focus.
        ASSERT_TRUE(app->proxy->post(user_event::AccessibilityTreeRequested {}));
        frames(2);
    }

    void tab() { key(SDLK_TAB, SDL_SCANCODE_TAB); }
    void back_tab() { key(SDLK_TAB, SDL_SCANCODE_TAB, KMOD_LSHIFT); }
    void enter() { key(SDLK_RETURN, SDL_SCANCODE_RETURN); }
    void space() { key(SDLK_SPACE, SDL_SCANCODE_SPACE, KMOD_NONE, " "); }
    void escape() { key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE); }

    const AccessTree& tree() const { return *app->window_record->access_tree; }
    const AccessNode* node(std::string_view name) const
    {
        for (const AccessNode& n : tree().nodes)
            if (n.name == name && n.role != AccessRole::label)
                return &n;
        return nullptr;
    }
    // The name of the one node in the focused state; "" for none, "several"
    // when more than one claims it.
    std::string focused() const
    {
        std::string name;
        for (const AccessNode& n : tree().nodes)
            if (n.focused) {
                if (!name.empty())
                    return "several";
                name = n.name;
            }
        return name;
    }
    // What Tab (or Shift+Tab) reaches, `n` presses.
    std::vector<std::string> walk(int n, bool backwards = false)
    {
        std::vector<std::string> seen;
        for (int i = 0; i < n; ++i) {
            backwards ? back_tab() : tab();
            seen.push_back(focused());
        }
        return seen;
    }

    // Whether some pixel left of the control `label`, up to `reach` points
    // away at its middle height, has the ring's colour.
    bool ring_left_of(const ScreenshotImage& image, const WidgetTrace::Item& control, int reach = 6)
    {
        int y = static_cast<int>((control.min.y + control.max.y) * 0.5f);
        for (int x = static_cast<int>(control.min.x) - reach; x < static_cast<int>(control.min.x); ++x) {
            const auto* p = reinterpret_cast<const uint8_t*>(&image.pixels[static_cast<size_t>(y) * image.width + x]);
            if (std::abs(p[0] - 0x1F) < 24 && std::abs(p[1] - 0x86) < 24 && std::abs(p[2] - 0xDC) < 24)
                return true;
        }
        return false;
    }
};

TEST_F(KeyboardTest, TabGoesRoundThePageInReadingOrderAndShiftTabBack)
{
    state(agent_page());
    EXPECT_EQ(focused(), "") << "nothing holds the focus before a key";
    // The foot panel is drawn before the page, yet its Continue comes last.
    EXPECT_EQ(walk(5), (std::vector<std::string> {"Claude Code", "Codex", "Antigravity", "Continue", "Claude Code"}));
    EXPECT_EQ(walk(2, true), (std::vector<std::string> {"Continue", "Antigravity"}));
    EXPECT_TRUE(lines.empty()) << "moving the focus presses nothing";
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);
}

TEST_F(KeyboardTest, EnterAndSpacePressTheFocusedControlAsAClickDoes)
{
    state(agent_page());
    walk(2);
    ASSERT_EQ(focused(), "Codex");
    space();
    EXPECT_EQ(lines, std::vector<std::string> {"{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}\n"});
    walk(2);
    ASSERT_EQ(focused(), "Continue");
    enter();
    EXPECT_EQ(app->view_state.screen, screen::install_step);

    // The install page: Continue is disabled (no program yet) and Tab passes
    // it by; the first control is Install.
    EXPECT_EQ(walk(4), (std::vector<std::string> {"Install", "Check again", "Back", "Install"}));
    enter();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"installAgent\"}\n");
    // Back by Shift+Tab and Space.
    walk(1, true);
    ASSERT_EQ(focused(), "Back");
    space();
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);
    EXPECT_EQ(lines.size(), 2u);
}

TEST_F(KeyboardTest, TheRingShowsWhileTheKeyboardIsUsedAndGoesAfterAClick)
{
    state(agent_page());
    auto before = screenshot();
    ASSERT_TRUE(before);
    const WidgetTrace::Item card = *item("claude");
    EXPECT_FALSE(ring_left_of(*before, card));

    tab();
    ASSERT_EQ(focused(), "Claude Code");
    auto ringed = screenshot();
    ASSERT_TRUE(ringed);
    EXPECT_TRUE(ring_left_of(*ringed, card));

    // A click on the page's text: the focus stays, its ring goes, and the
    // screen is again what it was before any key.
    click("Choose your agent");
    EXPECT_EQ(focused(), "Claude Code");
    auto clicked = screenshot();
    ASSERT_TRUE(clicked);
    size_t differing = 0;
    for (size_t i = 0; i < before->pixels.size(); ++i)
        differing += before->pixels[i] != clicked->pixels[i];
    EXPECT_EQ(differing, 0u);
    // A click on a control takes the focus there, without a ring; the next
    // Tab goes on from it with the ring back.
    click("codex");
    EXPECT_EQ(focused(), "Codex");
    EXPECT_FALSE(ring_left_of(*screenshot(), *item("codex")));
    tab();
    EXPECT_EQ(focused(), "Antigravity");
    EXPECT_TRUE(ring_left_of(*screenshot(), *item("antigravity")));
}

TEST_F(KeyboardTest, ThePopoverHoldsTheFocusUntilEscapeGivesItBackToTheGear)
{
    state(main_page());
    ASSERT_EQ(app->view_state.screen, screen::main_view);
    tab();
    ASSERT_EQ(focused(), "Settings");
    enter();
    ASSERT_TRUE(app->view_state.settings_open);
    EXPECT_EQ(focused(), "Agents and models") << "opened from the keyboard, the focus goes in";
    EXPECT_EQ(walk(5), (std::vector<std::string> {"Start with this computer", "Change connection", "Disconnect",
                           "Check for updates", "Agents and models"}));
    walk(1);
    space();
    EXPECT_EQ(lines, std::vector<std::string> {"{\"id\":1,\"cmd\":\"updateSettings\",\"onboarded\":null,\"autostart\":true}\n"});
    EXPECT_TRUE(app->view_state.settings_open);
    escape();
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_EQ(focused(), "Settings");

    // A button that closes the popover also gives the focus back.
    enter();
    ASSERT_EQ(focused(), "Agents and models");
    enter();
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_EQ(app->view_state.main_tab, 1);
    EXPECT_EQ(focused(), "Settings");
}

TEST_F(KeyboardTest, ARowDrawnFromTheRightIsStillReadLeftToRight)
{
    Snapshot s = main_page();
    s.host.agents[0].models = {ModelRow {"m1", "Model 1", true, false}, ModelRow {"m2", "Model 2", true, true}};
    state(s);
    app->view_state.main_tab = 1;
    frames(2);
    // Once round, from the first control back to it.
    std::vector<std::string> order = walk(1);
    for (int i = 0; i < 60 && (order.size() == 1 || order.back() != order.front()); ++i)
        order.push_back(walk(1)[0]);
    // The tick box of a model, then its star (drawn first, at the right);
    // the default model's box is disabled and passed by.
    auto at = std::find(order.begin(), order.end(), "Model 1");
    ASSERT_NE(at, order.end());
    ASSERT_NE(at + 1, order.end());
    EXPECT_EQ(at[1], "Make this the default model");
    EXPECT_EQ(at[2], "Default model");
    EXPECT_EQ(std::count(order.begin(), order.end(), "Model 2"), 0);
}

TEST_F(KeyboardTest, TheFocusBringsAControlScrolledOutOfViewIntoView)
{
    Snapshot s = main_page();
    for (int i = 0; i < 40; ++i)
        s.host.agents[0].models.push_back(ModelRow {fmt::format("m{}", i), fmt::format("Model {}", i), true, false});
    state(s);
    app->view_state.main_tab = 1;
    frames(2);
    // Shift+Tab from nowhere: the page's last control, far below its fold.
    back_tab();
    std::string name = focused();
    ASSERT_NE(name, "") << "the focused control is not drawn";
    const AccessNode* shown = nullptr;
    for (const AccessNode& n : tree().nodes)
        if (n.focused)
            shown = &n;
    ASSERT_TRUE(shown);
    EXPECT_GE(shown->y, 55.0f) << "below the app bar";
    EXPECT_LE(shown->y + shown->height, ImGui::GetIO().DisplaySize.y);
    // Tab wraps to the first control, at the top again.
    tab();
    EXPECT_EQ(focused(), "Settings");
}

// Tab and a reader walking the tree meet the controls in one order: the app
// bar, the side panel, the page, its foot; a row left to right; while the
// popover is open, its own controls. Matched by node id, the id the focused
// state is known by.
TEST_F(KeyboardTest, TabFollowsTheReadersOrderOfTheTree)
{
    Snapshot models = main_page();
    models.host.agents[0].models = {ModelRow {"m1", "Model 1", true, false}, ModelRow {"m2", "Model 2", true, true}};
    struct Case {
        const char* name;
        Snapshot snapshot;
        uint8_t tab = 0;
        bool popover = false;
    };
    Case cases[] = {{"agent page", agent_page()}, {"main view", main_page()}, {"models tab", models, 1},
        {"popover", main_page(), 0, true}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool setup = !c.snapshot.app.onboarded;
        state(std::move(c.snapshot));
        app->view_state.screen = setup ? screen::agent_choice : screen::main_view;
        app->view_state.main_tab = c.tab;
        app->view_state.settings_open = c.popover;
        frames(3);
        uint64_t popup = 0;
        for (const AccessNode& n : tree().nodes)
            if (n.role == AccessRole::popup_menu)
                popup = n.id;
        ASSERT_EQ(popup != 0, c.popover);
        auto within = [&](const AccessNode& n) {
            if (!popup)
                return true;
            for (uint64_t p = n.parent; p; ) {
                if (p == popup)
                    return true;
                auto it = std::find_if(
                    tree().nodes.begin(), tree().nodes.end(), [&](const AccessNode& o) { return o.id == p; });
                p = it == tree().nodes.end() ? 0 : it->parent;
            }
            return false;
        };
        std::vector<uint64_t> reading;
        for (const AccessNode& n : tree().nodes)
            if ((access_pressable(n.role) || n.role == AccessRole::text_field) && n.enabled && within(n))
                reading.push_back(n.id);
        ASSERT_GE(reading.size(), 3u);

        auto focused_id = [&] {
            uint64_t id = 0;
            for (const AccessNode& n : tree().nodes)
                if (n.focused)
                    id = n.id;
            return id;
        };
        std::vector<uint64_t> by_tab;
        // Wherever the focus was, Tab comes round to the first control.
        for (int i = 0; i < 80 && focused_id() != reading.front(); ++i)
            tab();
        by_tab.push_back(focused_id());
        for (size_t i = 0; i < reading.size(); ++i) {
            tab();
            by_tab.push_back(focused_id());
        }
        by_tab.pop_back();
        auto names = [&](const std::vector<uint64_t>& ids) {
            std::string out;
            for (uint64_t id : ids)
                for (const AccessNode& n : tree().nodes)
                    if (n.id == id)
                        out += n.name + " | ";
            return out;
        };
        EXPECT_EQ(by_tab, reading) << names(by_tab) << "\n" << names(reading);
        escape();
    }
}

// A reader focuses a card below the fold: the whole card comes into view
// (the card's node is opened before its bounds are known).
TEST_F(KeyboardTest, AReadersFocusBringsAWholeCardIntoView)
{
    Snapshot s = agent_page();
    for (int i = 0; i < 6; ++i)
        s.host.agents.push_back(agent_row(fmt::format("a{}", i).c_str(), fmt::format("Agent {}", i).c_str()));
    state(s);
    SDL_SetWindowSize(app->window_record->window.get(), 700, 450);
    frames(3);
    const AccessNode* last = node("Agent 5");
    ASSERT_TRUE(last);
    ASSERT_FALSE(last->showing);
    uint64_t id = last->id;
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {{std::string(kAccessFocus), id, {}}}));
    frames(3);
    const AccessNode* card = node("Agent 5");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->id, id);
    EXPECT_TRUE(card->focused);
    EXPECT_TRUE(card->showing);
    const AccessNode* page = nullptr;
    for (const AccessNode& n : tree().nodes)
        if (n.role == AccessRole::panel && !page)
            page = &n;
    ASSERT_TRUE(page);
    EXPECT_GE(card->y, page->y);
    EXPECT_LE(card->y + card->height, page->y + page->height) << "only the card's top edge was brought into view";
}

class TextFieldFocusTest : public KeyboardTest {
protected:
    void SetUp() override
    {
        KeyboardTest::SetUp();
        state(agent_page());
        app->view_state.screen = screen::connect_step;
        app->view_state.manual_connect = true;
        frames(2);
        const AccessNode* found = node("Setup text");
        ASSERT_TRUE(found);
        field = found->id;
    }
    bool editing() const { return ImGui::GetActiveID() == static_cast<ImGuiID>(field); }
    uint64_t field = 0;
};

TEST_F(TextFieldFocusTest, TabGivesItTheKeysAndTakesThemAway)
{
    std::string before;
    for (int i = 0; i < 12 && focused() != "Setup text"; ++i) {
        before = focused();
        tab();
    }
    ASSERT_EQ(focused(), "Setup text");
    EXPECT_TRUE(editing());
    type("brl");
    EXPECT_EQ(app->protocol.pairing_text, "brl");
    // Space types into the field rather than pressing anything.
    space();
    type("x");
    EXPECT_EQ(app->protocol.pairing_text, "brl x");
    EXPECT_TRUE(lines.empty());

    // A click beside it ends the editing; the focus stays, and Enter gives
    // the field the keys again without breaking its line.
    click("Paste its ");
    EXPECT_FALSE(editing());
    EXPECT_EQ(focused(), "Setup text");
    enter();
    EXPECT_TRUE(editing());
    EXPECT_EQ(app->protocol.pairing_text, "brl x");

    // Shift+Tab leaves it: the keys no longer go in.
    back_tab();
    EXPECT_EQ(focused(), before);
    EXPECT_FALSE(editing());
    type("z");
    EXPECT_EQ(app->protocol.pairing_text, "brl x");
}

TEST_F(KeyboardTest, TheSignInCodeRowGoesFieldSendCancelAndSendsWhatWasTyped)
{
    Snapshot s = agent_page();
    s.host.agent.path = "/usr/bin/claude";
    s.login.running = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::sign_in_step);
    EXPECT_EQ(walk(3), (std::vector<std::string> {"Sign-in code", "Send", "Cancel"}));
    walk(1, true);
    walk(1, true);
    ASSERT_EQ(focused(), "Sign-in code");
    type("123");
    // A click beside the line ends its editing; Enter gives it the keys
    // again, and the line stays open for more.
    click("Sign in to Claude Code");
    EXPECT_EQ(focused(), "Sign-in code");
    enter();
    EXPECT_EQ(ImGui::GetActiveID(), static_cast<ImGuiID>(node("Sign-in code")->id));
    type("4");
    tab();
    ASSERT_EQ(focused(), "Send");
    enter();
    EXPECT_EQ(lines, std::vector<std::string> {"{\"id\":1,\"cmd\":\"sendSignInCode\",\"code\":\"1234\"}\n"});
}

TEST_F(TextFieldFocusTest, ANewTextFromAReaderKeepsTheFocusInTheField)
{
    // As the reader's GrabFocus and SetTextContents reach the window.
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {{std::string(kAccessFocus), field, {}}}));
    frames(3);
    ASSERT_EQ(focused(), "Setup text");
    ASSERT_TRUE(editing());
    type("brl");
    ASSERT_TRUE(app->proxy->post(
        user_event::AccessibilityActionRequested {{std::string(kAccessSetValue), field, std::string("brl_token")}}));
    frames(3);
    EXPECT_EQ(app->protocol.pairing_text, "brl_token");
    EXPECT_EQ(focused(), "Setup text");
    EXPECT_TRUE(editing()) << "the field still takes the keys";
    // Typing goes on at the end of the new text.
    type("9");
    EXPECT_EQ(app->protocol.pairing_text, "brl_token9");
}

// --- the real process under X, driven by xdotool ---

TEST(KeyboardX11Test, FromTheAgentPageToTheInstallPageWithoutAPointer)
{
    testing::XServer x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
    for (const char* program : {"/usr/bin/xdotool", "/usr/bin/import"})
        if (!testing::have_program(program))
            GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
    testing::TempDir home;
    std::vector<std::string> env {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display(), "HOME=" + home.path().string(),
        "XDG_CACHE_HOME=" + (home.path() / "cache").string()};
    // Under the sanitizers: libdbus's own leak is not the program's.
    auto options = testing::sanitizer_options();
    std::string leaks = "print_suppressions=0:suppressions=" BRELVANE_WINDOW_TESTS_DIR "/lsan.supp";
    if (auto given = options.find("LSAN_OPTIONS"); given != options.end())
        leaks += ":" + given->second;
    options["LSAN_OPTIONS"] = leaks;
    for (const auto& [name, value] : options)
        env.push_back(name + "=" + value);
    testing::Child child({BRELVANE_DESKTOP_EXE, "--window"}, env);
    child.write_input(to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(agent_page())}}) + "\n");

    const std::string on = "DISPLAY=" + x.display() + " ";
    std::string id;
    std::string png = (home.path() / "shot.png").string();
    // Keys only once the page is on the screen: its Continue button shows
    // the accent colour, which the empty panel before the state has not.
    bool drawn = testing::eventually(
        [&] {
            auto found = testing::run_command(on + "xdotool search --name '^Brelvane Desktop$' 2>/dev/null");
            if (found.status != 0 || found.out.empty())
                return false;
            id = found.out.substr(0, found.out.find('\n'));
            if (testing::run_command(on + "import -window " + id + " " + png + " 2>/dev/null").status != 0)
                return false;
            int w = 0, h = 0, n = 0;
            stbi_uc* pixels = stbi_load(png.c_str(), &w, &h, &n, 3);
            if (!pixels)
                return false;
            bool accent = false;
            for (int i = 0; i < w * h && !accent; ++i)
                accent = pixels[3 * i] == 0x1F && pixels[3 * i + 1] == 0x86 && pixels[3 * i + 2] == 0xDC;
            stbi_image_free(pixels);
            return accent;
        },
        60s);
    ASSERT_TRUE(drawn);
    ASSERT_EQ(testing::run_command(on + "xdotool windowfocus --sync " + id).status, 0);

    // Claude Code, Codex: Space chooses the card.
    ASSERT_EQ(testing::run_command(on + "xdotool key Tab Tab space").status, 0);
    auto line = child.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}");
    // Antigravity, Continue: Enter goes to the install page, whose first
    // control is Install.
    ASSERT_EQ(testing::run_command(on + "xdotool key Tab Tab Return").status, 0);
    ASSERT_EQ(testing::run_command(on + "xdotool key Tab Return").status, 0);
    line = child.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":2,\"cmd\":\"installAgent\"}");

    child.close_input();
    std::string out, err;
    EXPECT_EQ(child.wait(&out, &err), 0) << err;
    EXPECT_EQ(out, "");
}

// --- a screen reader following the focus over AT-SPI ---

TEST(KeyboardAtspiTest, AReaderHearsTheFocusArriveOnACardAndMovesItToAButton)
{
    for (const char* program : {"/usr/bin/dbus-run-session", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/python3",
             "/usr/bin/xdotool"})
        if (!testing::have_program(program))
            GTEST_SKIP() << program << " is missing (scripts/install-deps installs it)";
    if (testing::run_command("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").status != 0)
        GTEST_SKIP() << "python3-pyatspi is missing (scripts/install-deps installs it)";
    testing::XServer x;
    if (x.display().empty())
        GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)";
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    std::string state = to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(agent_page())}});
    std::vector<std::string> env {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display(), "HOME=" + home.path().string(),
        "XDG_RUNTIME_DIR=" + (home.path() / "run").string()};
    for (const auto& [name, value] : testing::sanitizer_options())
        env.push_back(name + "=" + value);
    testing::Child reader({"/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
                              BRELVANE_WINDOW_TESTS_DIR "/atspi_focus.py", BRELVANE_DESKTOP_EXE, state},
        env);
    std::string out, err;
    ASSERT_EQ(reader.wait(&out, &err), 0) << err;
    // The report is the last line; the accessibility registry may have
    // written before it.
    std::string last = out.substr(0, out.find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    auto report = nlohmann::json::parse(last, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << out << err;
    SCOPED_TRACE(out + err);
    for (const char* step : {"application", "title", "tab_state_event", "tab_focus_event", "tab_state", "grabbed",
             "grab_state_event", "card_let_go", "next_title"})
        EXPECT_EQ(report.value(step, false), true) << step;
    EXPECT_EQ(report.value("focused_before", true), false);
    EXPECT_EQ(report["status"], 0);
    EXPECT_EQ(report["lines"], "");
}

}  // namespace
}  // namespace brelvane
