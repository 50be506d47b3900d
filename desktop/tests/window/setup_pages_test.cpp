// The setup views in a real window on SDL's offscreen driver: the app's
// state lines go through the window protocol's reader, pointer and text
// input through the real event handler, every frame through the real
// pipeline and renderer, and the command lines come out of the root's
// writer. Screenshots of the views are compared with committed references.
#include "window/ui/fonts.h"
#include "window/ui/setup_pages.h"
#include "window_driver.h"

#include <fmt/format.h>

#include <thread>

namespace brelvane {
namespace {

// The first agent is selected and checked but has no path or version, which the install page takes
// as not installed. The second agent gives the tests a card to switch to. Tests add the facts that
// decide which view the first state opens.
Snapshot base_snapshot()
{
    Snapshot s;
    s.app.version = "1.0.0";
    s.host.agent.id = "claude";
    s.host.agent.label = "Claude Code";
    s.host.agent.vendor = "Anthropic";
    s.host.agent.account = "Claude";
    s.host.agent.checked = true;
    AgentRow claude;
    claude.id = "claude";
    claude.label = "Claude Code";
    claude.vendor = "Anthropic";
    claude.account = "Claude";
    claude.ready = true;
    AgentRow codex;
    codex.id = "codex";
    codex.label = "Codex";
    codex.vendor = "OpenAI";
    codex.account = "ChatGPT";
    s.host.agents = {claude, codex};
    return s;
}

class SetupPagesTest : public WindowDriverTest {};

TEST_F(SetupPagesTest, BlankAndSilentBeforeTheFirstStateThenTheViewStays)
{
    create();
    frames(3);
    // Frames are drawn before any state has arrived: no widget may be traced and no view chosen.
    EXPECT_TRUE(trace.items.empty());
    EXPECT_EQ(app->view_state.screen, screen::unset);
    auto blank = screenshot();
    ASSERT_TRUE(blank);
    // Counts first and compares once, so a wrong picture gives one failure instead of one per
    // pixel. The top byte is masked off, as it holds no colour.
    size_t not_white = 0;
    for (uint32_t px : blank->pixels)
        not_white += (px & 0x00FFFFFF) != 0x00FFFFFF;
    EXPECT_EQ(not_white, 0u);
    EXPECT_TRUE(lines.empty());

    // The first state does two things once: it picks the view and copies autostart into the choice
    // that the connect page later shows as a tick.
    Snapshot s = base_snapshot();
    s.app.autostart = true;
    state(s);
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);
    EXPECT_TRUE(app->view_state.start_with_computer);
    EXPECT_TRUE(item("Choose your agent"));
    // Later states move nothing, even one that would open another view.
    s.install.running = true;
    s.login.running = true;
    s.app.autostart = false;
    state(s);
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);
    // Autostart is now false in the state, but the tick belongs to the user after the first state
    // and must not be overwritten.
    EXPECT_TRUE(app->view_state.start_with_computer);
    EXPECT_TRUE(lines.empty());
}

TEST_F(SetupPagesTest, ACardClickSelectsThatAgentAndTheSelectedCardDoesNothing)
{
    create();
    state(base_snapshot());
    ASSERT_TRUE(item("Ready"));
    // A click sends the command and does not move the selection itself. The first agent therefore
    // still counts as selected, and clicking it adds no line.
    click("codex");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}\n");
    click("claude");
    EXPECT_EQ(lines.size(), 1u);
    // The app's answer moves the selection; the other card is the idle one.
    Snapshot s = base_snapshot();
    // This is how the app confirms the switch. With the second agent selected, the first card
    // becomes clickable again.
    s.host.agent.id = "codex";
    state(s);
    click("claude");
    ASSERT_EQ(lines.size(), 2u);
    // The id is 2, so the click that did nothing used up no number. The lines collect over the
    // whole test and are not cleared between clicks.
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"selectAgent\",\"provider\":\"claude\"}\n");
}

TEST_F(SetupPagesTest, ContinueWaitsForTheProgramAndBackAlwaysWorks)
{
    create();
    state(base_snapshot());
    // The first view asks for nothing: Continue leads on although the agent is not installed.
    click("Continue");
    ASSERT_EQ(app->view_state.screen, screen::install_step);
    ASSERT_TRUE(item("Install Claude Code"));
    EXPECT_TRUE(item("Step 2 of 4"));
    ASSERT_TRUE(item("Continue"));
    // The button is there but disabled, as the agent has no path. The click that follows shows
    // that it ignores input as well as looking disabled.
    EXPECT_FALSE(item("Continue")->enabled);
    click("Continue");
    EXPECT_EQ(app->view_state.screen, screen::install_step);
    Snapshot s = base_snapshot();
    // The state alone enables Continue; the view stays where it is until the button is clicked.
    s.host.agent.path = "/usr/bin/claude";
    s.host.agent.version = "2.0.1";
    state(s);
    EXPECT_TRUE(item("Claude Code 2.0.1 is installed."));
    EXPECT_TRUE(item("Continue")->enabled);
    click("Continue");
    EXPECT_EQ(app->view_state.screen, screen::sign_in_step);
    // Two steps back: from sign-in to install, then to the agent choice. Moving between views is
    // local, so no command goes to the app.
    click("Back");
    click("Back");
    EXPECT_EQ(app->view_state.screen, screen::agent_choice);
    EXPECT_TRUE(lines.empty());
}

TEST_F(SetupPagesTest, ManualSetupSendsThePastedTextAndFollowsItsReply)
{
    create();
    Snapshot s = base_snapshot();
    s.pairing.paired = false;
    // A browser connection under way makes the first state open the connect page directly.
    s.pairing.browser.running = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::connect_step);
    // The field is hidden until manual setup is opened. This name is the widget's trace name; the
    // text typed below merely has the same letters.
    EXPECT_FALSE(item("pair-text"));
    click("Manual setup");
    EXPECT_TRUE(app->view_state.manual_connect);
    EXPECT_TRUE(item("relay dashboard"));
    EXPECT_FALSE(item("staging"));
    // The click gives the field the keyboard focus, without which the typed text would go nowhere.
    click("pair-text");
    type("pair-text");
    EXPECT_EQ(app->protocol.pairing_text, "pair-text");
    click("Connect with token");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"pair\",\"text\":\"pair-text\"}\n");

    // A reply to another request changes nothing.
    reply(7, false, "not this one");
    // The request sent above has id 1, so a reply with id 7 matches nothing: the text stays and
    // its error is not shown.
    EXPECT_EQ(app->protocol.pairing_text, "pair-text");
    EXPECT_FALSE(item("not this one"));
    reply(1, false, "That token is not valid.");
    EXPECT_TRUE(item("That token is not valid."));
    // A refused token stays in the field, so the user can correct it and send it again without
    // pasting.
    EXPECT_EQ(app->protocol.pairing_text, "pair-text");

    // Sending again clears the error first.
    click("Connect with token");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"pair\",\"text\":\"pair-text\"}\n");
    // The error is gone before any reply to the second request has come, so an old failure is not
    // taken for the new result.
    EXPECT_FALSE(item("That token is not valid."));
    reply(2, true, "");
    // Success is what empties the field; sending alone does not.
    EXPECT_EQ(app->protocol.pairing_text, "");
}

TEST_F(SetupPagesTest, StartWithThisComputerSurvivesBackAndFinishSendsIt)
{
    create();
    Snapshot s = base_snapshot();
    // Paired and connected but not yet onboarded, so setup opens on its last step instead of the
    // main view.
    s.pairing.paired = true;
    s.host.relay.state = RelayStatus::connected;
    s.host.agent.ready = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::connect_step);
    EXPECT_TRUE(item("Connected."));
    ASSERT_TRUE(item("Connect again with Brelvane"));
    // Already connected, so connecting again is offered in the quieter style. The test of the
    // page's states has the primary style for the unconnected case.
    EXPECT_EQ(item("Connect again with Brelvane")->style, static_cast<int>(ButtonStyle::secondary));
    EXPECT_FALSE(app->view_state.start_with_computer);
    click("Start with this computer");
    // Ticking changes the view's own state and sends nothing; the single line checked at the end
    // comes from Finish.
    EXPECT_TRUE(app->view_state.start_with_computer);
    click("Back");
    EXPECT_EQ(app->view_state.screen, screen::sign_in_step);
    click("Continue");
    EXPECT_EQ(app->view_state.screen, screen::connect_step);
    // The tick lives in view_state and not in the page, so leaving the page and coming back keeps
    // it.
    EXPECT_TRUE(app->view_state.start_with_computer);
    click("Finish");
    ASSERT_EQ(lines.size(), 1u);
    // One command carries both facts, so setup is marked as done together with the autostart
    // choice.
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"updateSettings\",\"onboarded\":true,\"autostart\":true}\n");
    // The main view opens at once, with no new state from the app in between.
    EXPECT_EQ(app->view_state.screen, screen::main_view);
}

TEST_F(SetupPagesTest, SendQueuesTheCodeOnceAndEmptiesTheField)
{
    create();
    Snapshot s = base_snapshot();
    s.login.running = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::sign_in_step);
    // The link needs an address to open, and the state has none yet.
    EXPECT_FALSE(item("Open it again"));
    click("login-code");
    type("code-123");
    EXPECT_EQ(app->view_state.login_code, "code-123");
    click("Send");
    // Further frames after the click: a command repeated on each frame would show up here as extra
    // lines.
    frames(3);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"sendSignInCode\",\"code\":\"code-123\"}\n");
    // Emptied on sending, without waiting for a reply, unlike the pairing text, which stays until
    // the app accepts it.
    EXPECT_EQ(app->view_state.login_code, "");
    // The address arrives while the sign-in is running, and the link appears with the next state.
    s.login.url = "https://example.com/login";
    state(s);
    click("Open it again");
    click("Cancel");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"openExternal\",\"url\":\"https://example.com/login\"}\n");
    EXPECT_EQ(lines[2], "{\"id\":3,\"cmd\":\"cancelSignIn\"}\n");
}

TEST_F(SetupPagesTest, SignInNoticesFollowTheAccountFacts)
{
    create();
    Snapshot s = base_snapshot();
    // Opens the sign-in page. Later states do not change the view, so all cases below are judged
    // on this page.
    s.login.running = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::sign_in_step);
    // The texts in shown must all be present and those in hidden all absent; the name tells the
    // cases apart in a failure message.
    struct Case {
        const char* name;
        bool signed_in, api, ready;
        std::string email, plan, login_error, agent_error;
        std::vector<std::string> shown, hidden;
    };
    const Case cases[] = {
        {"plan, no e-mail or plan text", true, false, true, "", "", "", "", {"Signed in."}, {"Sign in", "Check again"}},
        {"plan with both texts", true, false, true, "a@b.c", "Max", "", "", {"Signed in as a@b.c (Max)."}, {}},
        {"API billing", true, true, false, "", "", "", "",
            {"This sign-in bills the API. Sign in with your Claude plan instead.",
                "Use your Claude account. Chats count toward its usage limits.", "Sign in", "Check again"},
            {"Signed in."}},
        {"both errors", false, false, false, "", "", "login failed", "agent failed", {"login failed"}, {"agent failed"}},
        {"agent error alone", false, false, false, "", "", "", "agent failed", {"agent failed"}, {}},
    };
    for (const auto& c : cases) {
        // Built afresh for each case, so an error or account from the case before cannot leak into
        // the next one.
        Snapshot t = base_snapshot();
        AccountRow account;
        account.signed_in = c.signed_in;
        account.api_billing = c.api;
        account.email = c.email;
        account.plan = c.plan;
        // The account belongs to the first row, which is the selected agent. Being signed in is
        // not enough: with API billing and ready false, the page still asks for a sign-in.
        t.host.agents[0].accounts = {account};
        t.host.agent.ready = c.ready;
        // When both errors are set, the sign-in's own error is shown and the agent's is left out;
        // the agent's error appears when it is alone.
        t.login.error = c.login_error;
        t.host.agent.error = c.agent_error;
        state(t);
        for (const auto& text : c.shown)
            EXPECT_TRUE(item(text)) << c.name << ": " << text;
        for (const auto& text : c.hidden)
            EXPECT_FALSE(item(text)) << c.name << ": " << text;
    }
}

TEST_F(SetupPagesTest, InstallPageLogAndFailure)
{
    create();
    Snapshot s = base_snapshot();
    s.install.running = true;
    s.host.agent.install_command = "npm install -g agent";
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::install_step);
    struct Case {
        // A failure is a finished run with a code other than 0. No code at all means there is no
        // result to report, and a code of 1 left over while a new run is going must not be shown.
        bool running;
        std::optional<int32_t> code;
        bool failed;
    };
    for (const Case& c : {Case {false, 1, true}, Case {false, -1, true}, Case {false, 0, false},
             Case {false, std::nullopt, false}, Case {true, 1, false}}) {
        s.install.running = c.running;
        s.install.code = c.code;
        s.install.log = "line\n";
        state(s);
        // A missing code is printed as 99 in the failure message.
        EXPECT_EQ(item("The install failed.") != nullptr, c.failed) << c.running << " " << c.code.value_or(99);
        // Install and Cancel take turns: the page offers one or the other, depending on whether
        // the install is running.
        EXPECT_EQ(item("Install") != nullptr, !c.running);
        EXPECT_EQ(item("Cancel") != nullptr, c.running);
    }

    // One final line feed is not shown as an empty line.
    auto box_height = [&](std::string log) {
        s.install.log = std::move(log);
        state(s);
        const auto* box = item("install-log");
        // A missing box gives -1, so the check for a positive height fails cleanly instead of
        // reading through a null pointer.
        return box ? box->max.y - box->min.y : -1.0f;
    };
    float two = box_height("a\nb");
    EXPECT_GT(two, 0.0f);
    EXPECT_EQ(box_height("a\nb\n"), two);
    // A third line makes the box higher, which shows that the equal heights above are not a fixed
    // height.
    EXPECT_GT(box_height("a\nb\nc"), two);

    // A long, growing log: the box stays 180 high and shows the newest lines.
    std::string log;
    for (int i = 0; i < 60; ++i)
        log += "output line " + std::to_string(i) + "\n";
    EXPECT_EQ(box_height(log), 180.0f);
    auto log_window = [&]() -> ImGuiWindow* {
        // A child window's full name in ImGui also contains its parent's name and an id, so the
        // search is for a part of the name.
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (std::string_view(window->Name).find("install-log") != std::string_view::npos)
                return window;
        return nullptr;
    };
    // The search reads ImGui's current context, so this window's context has to be made current
    // first.
    app->ui->make_current();
    ImGuiWindow* window = log_window();
    ASSERT_TRUE(window);
    // Without something to scroll, both scroll values would be 0 and the comparison below would
    // hold for a box that never follows its log.
    EXPECT_GT(window->ScrollMax.y, 0.0f);
    EXPECT_EQ(window->Scroll.y, window->ScrollMax.y);
    // Copied now, because the window object is updated in place as frames are drawn.
    float before = window->ScrollMax.y;
    log += "one more\nand another\n";
    // Called to send the longer log; its height is of no interest here.
    box_height(log);
    // ImGui learns the new content size while drawing and scrolls by it in a later frame, so the
    // box needs a little time to catch up.
    frames(2);
    EXPECT_GT(window->ScrollMax.y, before);
    EXPECT_EQ(window->Scroll.y, window->ScrollMax.y);
}

TEST_F(SetupPagesTest, ConnectPageStates)
{
    create();
    Snapshot s = base_snapshot();
    s.pairing.browser.running = true;
    // Staging is on from the start, but its link and button belong to the manual part, which is
    // still closed.
    s.pairing.staging = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::connect_step);
    EXPECT_TRUE(item("Waiting for you to approve in the browser. "));
    EXPECT_FALSE(item("Open it again"));
    EXPECT_TRUE(item("Cancel"));
    // While the browser connection runs, Cancel takes the place of the connect button.
    EXPECT_FALSE(item("Connect with Brelvane"));
    click("Manual setup");
    EXPECT_TRUE(item("staging"));
    // The staging link is usable during a running connection; the button that would start a second
    // one is not offered.
    EXPECT_FALSE(item("Connect to staging in the browser"));
    click("Cancel");
    click("staging");
    ASSERT_EQ(lines.size(), 2u);
    // Cancel sends its command and leaves the running state alone: the page changes when the app
    // reports that the connection has stopped.
    EXPECT_EQ(lines[0], "{\"id\":1,\"cmd\":\"cancelConnect\"}\n");
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"openExternal\",\"url\":\"" + std::string(kStagingDashboardUrl) + "\"}\n");

    // Not running: the browser's way, primary while not connected.
    s.pairing.browser.running = false;
    state(s);
    ASSERT_TRUE(item("Connect with Brelvane"));
    EXPECT_EQ(item("Connect with Brelvane")->style, static_cast<int>(ButtonStyle::primary));
    EXPECT_FALSE(item("Connecting…"));
    // The manual part was opened before the last state and is still open, so its button can be
    // clicked directly.
    click("Connect to staging in the browser");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "{\"id\":3,\"cmd\":\"connectWithBrowser\",\"staging\":true}\n");

    // An error text takes the place of the connecting notice, even while the state is still
    // connecting. Idle without an error counts as connecting once the computer is paired.
    struct Case {
        RelayStatus state;
        const char* error;
        const char* shown;
    };
    s.pairing.paired = true;
    for (const Case& c : {Case {RelayStatus::idle, "", "Connecting…"}, Case {RelayStatus::connecting, "slow", "slow"},
             Case {RelayStatus::refused, "refused here", "refused here"}, Case {RelayStatus::connected, "", "Connected."}}) {
        s.host.relay.state = c.state;
        s.host.relay.error = c.error;
        state(s);
        EXPECT_TRUE(item(c.shown)) << c.shown;
    }
    // Refused without a text shows neither notice, so the page does not claim progress that is not
    // being made.
    s.host.relay.state = RelayStatus::refused;
    s.host.relay.error = "";
    state(s);
    EXPECT_FALSE(item("Connecting…"));
    EXPECT_FALSE(item("Connected."));
}

TEST_F(SetupPagesTest, ConnectAgainHasDoneOnlyWhileConnectedAndNoStartChoice)
{
    create();
    Snapshot s = base_snapshot();
    s.app.onboarded = true;
    // Onboarded with a browser connection running: the first state opens the connect page in its
    // form for a later connection, without a step number.
    s.pairing.browser.running = true;
    s.pairing.browser.url = "https://example.com/approve";
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::connect_again);
    // Done is missing while the computer is not connected, so at this point the page offers no
    // such way out.
    EXPECT_FALSE(item("Done"));
    EXPECT_FALSE(item("Step 4 of 4"));
    EXPECT_TRUE(item("Open it again"));
    s.pairing.browser.running = false;
    s.pairing.paired = true;
    s.host.relay.state = RelayStatus::connected;
    // Being connected adds Done but does not leave the page; the user does that with the click
    // below.
    state(s);
    EXPECT_FALSE(item("Start with this computer"));
    click("Done");
    EXPECT_EQ(app->view_state.screen, screen::main_view);
    // Unlike Finish at the end of setup, Done has no settings to send.
    EXPECT_TRUE(lines.empty());
}

TEST_F(SetupPagesTest, ThePopoverClosesOnAClickElsewhereOrEscapeButNotOnItsButton)
{
    create();
    Snapshot s = base_snapshot();
    s.app.onboarded = true;
    state(s);
    ASSERT_EQ(app->view_state.screen, screen::main_view);
    // The click on the app bar's settings button that opens the popover
    // does not also close it.
    const auto& button = app->view_state.settings_button_rect;
    // An empty rectangle would mean that the app bar was not drawn, and the click on its middle
    // would hit nothing of interest.
    ASSERT_LT(button.min_x, button.max_x);
    click_at((button.min_x + button.max_x) / 2, (button.min_y + button.max_y) / 2);
    EXPECT_TRUE(app->view_state.settings_open);
    // Inside the popover (below the app bar at the right edge).
    click_at(850, 70);
    EXPECT_TRUE(app->view_state.settings_open);
    // Far from both the popover and the button, so this counts as a click elsewhere.
    click_at(400, 400);
    EXPECT_FALSE(app->view_state.settings_open);
    // Opened directly, as the button was tested above. The frames that follow let the popover be
    // drawn before the key arrives.
    app->view_state.settings_open = true;
    frames(2);
    push_key(SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, true);
    frames(2);
    EXPECT_FALSE(app->view_state.settings_open);
    EXPECT_TRUE(lines.empty());
}

TEST_F(SetupPagesTest, RunningChatsOnTheChatsTabAskForAFrameWithinASecond)
{
    create();
    Snapshot s = base_snapshot();
    s.app.onboarded = true;
    state(s);
    frames(3);
    // Cleared because earlier frames may have asked for one. After a single frame the deadline
    // then shows what that frame alone wanted: with no running chat, nothing.
    app->repaint_deadline.reset();
    frames(1);
    EXPECT_FALSE(app->repaint_deadline);
    s.host.turns.push_back(RunningTurn {"k1", 1, "https://example.com", "hello", "claude", "", 0, ""});
    state(s);
    app->repaint_deadline.reset();
    // Read before the frame, so the deadline cannot be earlier. The upper limit reads the clock
    // again after the frame, so a slow frame does not make the test fail.
    Instant before = Clock::now();
    frames(1);
    ASSERT_TRUE(app->repaint_deadline);
    EXPECT_LE(*app->repaint_deadline, Clock::now() + std::chrono::seconds(1));
    EXPECT_GE(*app->repaint_deadline, before);
    // Another tab shows no running times.
    app->view_state.main_tab = 1;
    // Lets the change of tab settle before the deadline is cleared and a single frame is measured.
    frames(2);
    app->repaint_deadline.reset();
    frames(1);
    EXPECT_FALSE(app->repaint_deadline);
}

TEST_F(SetupPagesTest, DisabledWidgetsIgnoreClicksAndEnabledOnesTakeThem)
{
    bool enabled = false;
    bool ticked = false;
    int button_clicks = 0;
    int box_changes = 0;
    int link_clicks = 0;
    // Draws bare widgets without a setup page around them. The flags and counters are captured by
    // reference, so changing enabled below takes effect in the next frame drawn.
    scene = [&] {
        if (action_button("Go", ButtonStyle::primary, enabled))
            ++button_clicks;
        // The check box changes ticked itself and returns whether it did; the test only counts the
        // changes.
        if (check_box(ticked, "Tick", enabled))
            ++box_changes;
        // The link has no enabled flag, so it is tested only for taking its click.
        if (text_link("Link", 14.0f))
            ++link_clicks;
    };
    create();
    frames(2);
    click("Go");
    click("Tick");
    EXPECT_EQ(button_clicks, 0);
    EXPECT_EQ(box_changes, 0);
    EXPECT_FALSE(ticked);
    enabled = true;
    // The widgets must be drawn once as enabled before a click can reach them.
    frames(1);
    click("Go");
    click("Tick");
    click("Link");
    EXPECT_EQ(button_clicks, 1);
    EXPECT_EQ(box_changes, 1);
    EXPECT_TRUE(ticked);
    EXPECT_EQ(link_clicks, 1);
}

// --- the look ---

TEST_F(SetupPagesTest, TheFiveSetupViewsLookAsTheReferences)
{
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        // The test framework sets up one window per test, so the second scale needs a rebuild by
        // hand. Ending with SetUp leaves a window for the framework's own TearDown.
        TearDown();
        SetUp();
        create(scale);
        // One snapshot holds the facts for all five views: a failed install with a log, a running
        // sign-in and an unfinished connection.
        Snapshot s = base_snapshot();
        s.host.agent.install_command = "curl -fsSL https://example.com/install.sh | bash";
        s.install.log = "Downloading…\nInstalling · step 2\n";
        s.install.code = 1;
        s.login.running = true;
        s.login.url = "https://example.com/login";
        s.pairing.paired = true;
        s.host.relay.state = RelayStatus::connecting;
        s.pairing.staging = true;
        state(s);
        const struct {
            uint8_t view;
            const char* name;
        } views[] = {{screen::agent_choice, "agent"}, {screen::install_step, "install"},
            {screen::sign_in_step, "signin"}, {screen::connect_step, "connect"}, {screen::connect_again, "connect-manual"}};
        for (const auto& v : views) {
            // Set directly, because states after the first do not change the view.
            app->view_state.screen = v.view;
            // The last view is pictured with its manual part open, which the other connect picture
            // leaves closed.
            app->view_state.manual_connect = v.view == screen::connect_again;
            frames(2);
            auto image = screenshot();
            ASSERT_TRUE(image);
            // The name is made from the view and the whole scale, for example setup-agent-s1.png,
            // so each scale has its own reference.
            compare_with_reference(*image, fmt::format("setup-{}-s{}.png", v.name, static_cast<int>(scale)));
        }
    }
}

TEST_F(SetupPagesTest, AnIdleButtonIsWhiteWithAThinBorderAndKeepsItsSize)
{
    create();
    Snapshot s = base_snapshot();
    s.install.running = true;
    state(s);
    const auto* back = item("Back");
    ASSERT_TRUE(back);
    // Copied now, so the later comparisons are against the first layout and not against what the
    // trace holds after more frames.
    const ImVec2 min = back->min, max = back->max;
    auto image = screenshot();
    ASSERT_TRUE(image);
    // Takes the button's coordinates as pixels directly, which needs a scale of 1. Reading single
    // bytes gives 0xRRGGBB whatever the byte order of the machine.
    auto pixel = [&](float x, float y) {
        uint32_t v = image->pixels[static_cast<size_t>(y) * image->width + static_cast<size_t>(x)];
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
        return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
    };
    // Halfway down the edge, well away from the rounded corners.
    float mid_y = std::floor((min.y + max.y) * 0.5f);
    // The border: one pixel in #E4E7EB on the left edge; white inside it.
    EXPECT_EQ(pixel(min.x, mid_y), 0xE4E7EBu);
    // Two pixels in from the left is past the one-pixel border and still left of the label.
    EXPECT_EQ(pixel(min.x + 2, mid_y), 0xFFFFFFu);
    // The corners are rounded: the very corner is the foot's fill.
    EXPECT_EQ(pixel(min.x, min.y), 0xF7F8FAu);
    // Hovered and pressed, the button keeps its rectangle.
    push_motion(min.x + 5, mid_y);
    frames(2);
    EXPECT_EQ(item("Back")->min.x, min.x);
    EXPECT_EQ(item("Back")->max.y, max.y);
    // Pressed while the pointer is still over the button, so the pressed look is drawn on top of
    // the hovered one.
    push_button(true);
    frames(2);
    EXPECT_EQ(item("Back")->min.y, min.y);
    EXPECT_EQ(item("Back")->max.x, max.x);
    push_button(false);
    frames(2);
}

// 0xRRGGBB of a screenshot's pixel.
uint32_t rgb_at(const ScreenshotImage& image, int x, int y)
{
    // Rows follow each other without padding, and the position is not checked, so callers must
    // stay inside the image.
    uint32_t v = image.pixels[static_cast<size_t>(y) * image.width + static_cast<size_t>(x)];
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&v);
    return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}

TEST_F(SetupPagesTest, TextFieldsShowTheirStateInTheBorderAndBlinkTheirCaret)
{
    // A clock the test moves by hand: the caret's phase depends on it alone and not on how long
    // the screenshots take.
    Instant now = Clock::now();
    for (float scale : {1.0f, 2.0f}) {
        for (bool box : {false, true}) {
            SCOPED_TRACE(fmt::format("scale {}, {}", scale, box ? "box" : "line"));
            // Both field kinds at both scales start from a new window, so no focus or caret phase
            // carries over.
            TearDown();
            SetUp();
            // Set on the app after SetUp, since the rebuild above comes first. The clock is read
            // by reference, so adding to now is enough to move it.
            app->frame_clock = [&] { return now; };
            std::string text;
            scene = [&] {
                ImGui::SetCursorScreenPos(ImVec2(40, 40));
                push_font(kBodySize);
                if (box)
                    text_box("##field", text, ImVec2(300, 100));
                else
                    text_field("##field", "Hint", text, 300);
                // Must come straight after the field, because ImGui's item rectangle is that of
                // the last item drawn.
                trace_widget("field", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
                ImGui::PopFont();
            };
            create(scale);
            frames(2);
            ASSERT_TRUE(item("field"));
            const ImVec2 min = item("field")->min;
            const ImVec2 max = item("field")->max;
            // Turns points into whole pixels: at a scale of 2, a position of 40.5 points is pixel
            // 81.
            auto px = [&](float points) { return static_cast<int>(std::floor(points * scale)); };
            // The middle of the left edge's stroke halfway down, and the row
            // through the first line of text.
            const int edge_x = px(min.x + 0.5f);
            const int edge_y = px((min.y + max.y) * 0.5f);
            const int line_y = px(min.y + 9.0f + 7.0f);
            auto border = [&] {
                auto image = screenshot();
                // A failed screenshot gives 0, which is black and matches none of the border
                // colours.
                return image ? rgb_at(*image, edge_x, edge_y) : 0u;
            };
            // The stroke over the white field: the colour itself at a scale
            // of one; at two no pixel is covered whole, and each state's
            // colour shows at the coverage the idle border has.
            float coverage = 1.0f;
            // Mixes the colour with white by the coverage. At 0.5, 0xE4 (228) becomes 255 - 27 *
            // 0.5 = 241.5, which rounds to 242. Coverage is captured by reference, so the value
            // measured further down is used from then on.
            auto stroke = [&](uint32_t colour) {
                uint32_t out = 0;
                for (int shift : {16, 8, 0}) {
                    float c = static_cast<float>((colour >> shift) & 0xFF);
                    out |= static_cast<uint32_t>(std::lround(255.0f - (255.0f - c) * coverage)) << shift;
                }
                return out;
            };
            auto near = [](uint32_t a, uint32_t b) {
                // Each channel may be off by up to 3, which allows for rounding in the mix but not
                // for another state's colour.
                for (int shift : {16, 8, 0})
                    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 3)
                        return false;
                return true;
            };
            // The caret's columns in the text row: where they start and how
            // many; the row from the field's left to its right edge.
            struct Caret {
                // A width of 0 with first at -1 means that no caret was found.
                int first = -1;
                int width = 0;
                bool white_around = true;
            };
            auto caret = [&](int around = -1) {
                Caret found;
                auto image = screenshot();
                if (!image)
                    return found;
                // Two pixels are left out at either end, so the border itself is not examined.
                for (int x = px(min.x) + 2; x < px(max.x) - 2; ++x) {
                    // Matches the exact colour, so a column that the caret covers only in part is
                    // not counted.
                    if (rgb_at(*image, x, line_y) == 0x00537Du) {
                        if (found.first < 0)
                            found.first = x;
                        ++found.width;
                    }
                }
                // Nothing of the library's own caret where the caret was.
                if (around >= 0)
                    for (int x = around - px(1.0f); x < around + px(3.0f); ++x)
                        found.white_around = found.white_around && rgb_at(*image, x, line_y) == 0xFFFFFFu;
                return found;
            };

            uint32_t idle = border();
            // Measured from the idle border's red channel: 27 is the full distance from white to
            // 0xE4, so a red of 241 means 14 / 27, about 0.52. Green and blue then show whether
            // the idle colour is right.
            if (scale != 1.0f)
                coverage = (255.0f - static_cast<float>(idle >> 16)) / (255.0f - 0xE4);
            EXPECT_TRUE(near(idle, stroke(0xE4E7EB))) << std::hex << idle;
            // Without the focus there is no caret at all.
            EXPECT_EQ(caret().width, 0);
            hover("field");
            uint32_t hovered = border();
            EXPECT_TRUE(near(hovered, stroke(0xC3C8D0))) << std::hex << hovered;

            click("field");
            type("abc");
            uint32_t active = border();
            EXPECT_TRUE(near(active, stroke(0x1F86DC))) << std::hex << active;
            // The clock has not moved since the text was typed, so the caret is at the start of
            // its phase and visible. Its width is 2 points: 2 or 4 pixels.
            Caret on = caret();
            EXPECT_EQ(on.width, px(2.0f));
            // Right of the text's start.
            EXPECT_GT(on.first, px(min.x + 12.0f));

            // Half a second on, half a second off.
            now += std::chrono::milliseconds(600);
            // At 0.6 s the caret is in the off half. Its former place is passed in, so that a
            // caret in some other colour would be noticed there.
            Caret off = caret(on.first);
            EXPECT_EQ(off.width, 0);
            EXPECT_TRUE(off.white_around);
            // Now 1.1 s after the edit: the second round has begun and the caret is 0.1 s into its
            // on half.
            now += std::chrono::milliseconds(500);
            EXPECT_EQ(caret().width, px(2.0f));

            // The next frame is due when the caret turns off: 0.5 s into its
            // phase (plus a little), now 1.1 s into it.
            app->repaint_deadline.reset();
            // The phase comes from the hand-moved clock, but the deadline is in real time. Reading
            // the real clock on both sides of the frame brackets the expected 0.5 - 0.1 = 0.4 s
            // however long the drawing takes.
            Instant before = Clock::now();
            ASSERT_FALSE(redraw_frame(*app));
            Instant after = Clock::now();
            ASSERT_TRUE(app->repaint_deadline);
            EXPECT_GE(*app->repaint_deadline - before, std::chrono::milliseconds(400));
            EXPECT_LE(*app->repaint_deadline - after, std::chrono::milliseconds(411));

            // An edit shows the caret at once, whatever its phase.
            now += std::chrono::milliseconds(600);
            // 1.7 s after the last edit is 0.7 s into a round, so the caret is off. Typing starts
            // a new round, and the caret is back with the clock standing still.
            EXPECT_EQ(caret().width, 0);
            type("d");
            EXPECT_EQ(caret().width, px(2.0f));

            // Leaving the field: the idle border, no caret.
            click_at(600, 500);
            // Compared exactly and not within the tolerance: it is the same pixel in the same
            // state as at the start.
            EXPECT_EQ(border(), idle);
            EXPECT_EQ(caret().width, 0);
            // Both pieces of typing arrived in order, and leaving the field kept the text.
            EXPECT_EQ(text, "abcd");
        }
    }
}

}  // namespace
}  // namespace brelvane
