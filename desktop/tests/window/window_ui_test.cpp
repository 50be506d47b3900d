// The window's views as tables: which view opens, what the bottom bar
// offers, the time texts, the widgets' colours, and the command lines the
// root writes after a frame.
#include "window/ui/fonts.h"
#include "window/ui/setup_pages.h"
#include "window/ui/widgets.h"
#include "window/ui/window_ui.h"
#include "window/imgui_meshes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace brelvane {
namespace {

// One row of the table below. The rows fill it by position and five neighbouring members are all
// bool, so a changed member order would still compile and quietly test other states.
struct FirstViewCase {
    const char* name;
    bool install_running, login_running, onboarded, browser_running, paired;
    uint8_t expected;
};

// The table pins an order of precedence. A running install wins over everything, then a running
// sign-in. After those, an onboarded user gets connect_again while the browser connects and
// main_view otherwise, paired or not. A user not yet onboarded gets connect_step once paired or
// connecting, else agent_choice.
TEST(FirstView, ChosenFromTheFirstStateInItsOrder)
{
    const FirstViewCase cases[] = {
        {"nothing set", false, false, false, false, false, screen::agent_choice},
        {"install and sign-in running", true, true, true, true, true, screen::install_step},
        {"sign-in running", false, true, true, true, true, screen::sign_in_step},
        {"onboarded, connecting in the browser", false, false, true, true, false, screen::connect_again},
        {"onboarded, not paired", false, false, true, false, false, screen::main_view},
        {"onboarded and paired", false, false, true, false, true, screen::main_view},
        {"not onboarded, paired", false, false, false, false, true, screen::connect_step},
        {"not onboarded, connecting in the browser", false, false, false, true, false, screen::connect_step},
    };
    for (const auto& c : cases) {
        // A fresh snapshot for each row, so no flag carries over from the row before.
        Snapshot s;
        s.install.running = c.install_running;
        s.login.running = c.login_running;
        s.app.onboarded = c.onboarded;
        s.pairing.browser.running = c.browser_running;
        s.pairing.paired = c.paired;
        EXPECT_EQ(first_view(s), c.expected) << c.name;
    }
}

// Each row sets the flags that should not matter against the expected result. With the program
// missing, ready and connected are true and forward must still be disabled; with sign-in ready,
// path and connected are false and it must still be enabled. A view that looked at the wrong flag
// would fail here.
TEST(PageNavigation, ForwardAndBackOfEveryView)
{
    using F = PageNav::Forward;
    struct Case {
        const char* name;
        uint8_t view;
        bool path, ready, adding, login_running, connected;
        // In order: the view that back leads to, or none; the kind of forward button; its
        // argument; whether it is enabled. The argument is a view for F::go, while for
        // finish_or_done it is 1 from connect_step and 0 from the other views.
        PageNav expected;
    };
    const Case cases[] = {
        {"agent choice", screen::agent_choice, false, false, false, false, false, {std::nullopt, F::go, screen::install_step, true}},
        {"install, program missing", screen::install_step, false, true, false, false, true, {screen::agent_choice, F::go, screen::sign_in_step, false}},
        {"install, program found", screen::install_step, true, false, false, false, false, {screen::agent_choice, F::go, screen::sign_in_step, true}},
        {"sign-in, not ready", screen::sign_in_step, true, false, false, false, true, {screen::install_step, F::go, screen::connect_step, false}},
        {"sign-in, ready", screen::sign_in_step, false, true, false, false, false, {screen::install_step, F::go, screen::connect_step, true}},
        {"adding, running", screen::sign_in_step, true, true, true, true, true, {screen::main_view, F::finish_or_done, 0, false}},
        {"adding, ended", screen::sign_in_step, false, false, true, false, false, {screen::main_view, F::finish_or_done, 0, true}},
        {"connect, not connected", screen::connect_step, true, true, false, false, false, {screen::sign_in_step, F::finish_or_done, 1, false}},
        {"connect, connected", screen::connect_step, false, false, false, false, true, {screen::sign_in_step, F::finish_or_done, 1, true}},
        {"connect again, not connected", screen::connect_again, true, true, false, false, false, {screen::main_view, F::none, 0, false}},
        {"connect again, connected", screen::connect_again, false, false, false, false, true, {screen::main_view, F::finish_or_done, 0, true}},
    };
    for (const auto& c : cases) {
        Snapshot s;
        // The install step asks just whether the path is empty; the file itself need not exist on
        // the test machine.
        s.host.agent.path = c.path ? "/usr/bin/agent" : "";
        s.host.agent.ready = c.ready;
        s.login.adding = c.adding;
        s.login.running = c.login_running;
        // `connecting` stands in for a relay that is not connected; no other unconnected state is
        // tried here.
        s.host.relay.state = c.connected ? RelayStatus::connected : RelayStatus::connecting;
        EXPECT_EQ(page_navigation(c.view, s), c.expected) << c.name;
    }
}

// The name in the titles comes from the agent's label, not its id, which stays unset here. Adding
// an account changes the title of the sign-in step, although the view number is the same.
TEST(PageTitle, NamesTheActiveAgent)
{
    Snapshot s;
    s.host.agent.label = "Codex";
    EXPECT_EQ(page_title(screen::agent_choice, s), "Choose your agent");
    EXPECT_EQ(page_title(screen::install_step, s), "Install Codex");
    EXPECT_EQ(page_title(screen::sign_in_step, s), "Sign in to Codex");
    EXPECT_EQ(page_title(screen::connect_step, s), "Connect to Brelvane");
    EXPECT_EQ(page_title(screen::connect_again, s), "Connect to Brelvane");
    s.login.adding = true;
    EXPECT_EQ(page_title(screen::sign_in_step, s), "Add a Codex account");
}

// One snapshot is changed step by step, so each expectation builds on the state left by those
// before it. The order of the steps matters.
TEST(SignInFacts, FromTheFirstAccountElseFromTheAgentsOwnCheck)
{
    Snapshot s;
    s.host.agent.id = "claude";
    s.host.agent.ready = true;
    // No row and no auth: the flag follows ready, the texts are empty.
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {true, false, "", ""}));
    // Ready is switched off at the same time, yet the second flag comes out true: once auth is
    // there, the facts come from it and no longer from ready.
    s.host.agent.auth = AuthStatus {true, "a@example.com", "max", true};
    s.host.agent.ready = false;
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {false, true, "a@example.com", "max"}));
    // A row without accounts still takes the agent's own facts.
    AgentRow row;
    // The row is matched to the active agent by this id, which must equal host.agent.id.
    row.id = "claude";
    s.host.agents.push_back(row);
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {false, true, "a@example.com", "max"}));
    AccountRow first;
    first.signed_in = true;
    first.email = "b@example.com";
    first.plan = "pro";
    AccountRow second;
    second.signed_in = true;
    // The second account differs from the first in its billing and has no email, so reading it by
    // mistake would show up as {false, true} with empty texts.
    second.api_billing = true;
    s.host.agents[0].accounts = {first, second};
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {true, false, "b@example.com", "pro"}));
    // API billing moves a signed-in account from the first flag to the second; the two are not set
    // together in any of these results.
    s.host.agents[0].accounts[0].api_billing = true;
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {false, true, "b@example.com", "pro"}));
    // api_billing is still true here, but without a sign-in neither flag is set. The email and
    // plan are still reported.
    s.host.agents[0].accounts[0].signed_in = false;
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {false, false, "b@example.com", "pro"}));
    // Another agent's row is not the active agent's.
    s.host.agents[0].id = "codex";
    // With the row renamed, no row matches, and the facts fall back to the auth set earlier.
    EXPECT_EQ(sign_in_facts(s), (SignInFacts {false, true, "a@example.com", "max"}));
}

// Rounding to whole seconds comes before the split into minutes: 59'500 ms becomes 60 s and so "1m
// 0s", not "59s" or "0m 60s". Minutes are not folded into hours, and an end before its start gives
// "0s".
TEST(TimeTexts, ElapsedRoundsHalvesUpAndNeverGoesNegative)
{
    // The largest span is 18446744073709551.615 s, which rounds up to ...552 s, or 307445734561825
    // minutes and 52 seconds. Adding 500 ms before dividing would wrap around to almost zero, so
    // this row guards the way of rounding.
    constexpr uint64_t big = std::numeric_limits<uint64_t>::max();
    const struct {
        uint64_t start, end;
        const char* expected;
    } cases[] = {
        {10'000, 9'999, "0s"},
        {0, 0, "0s"},
        {0, 499, "0s"},
        {0, 500, "1s"},
        {1'000, 60'400, "59s"},
        {1'000, 60'500, "1m 0s"},
        {0, 125'000, "2m 5s"},
        {0, 3'600'000, "60m 0s"},
        {0, big, "307445734561825m 52s"},
        {big - 59'500, big, "1m 0s"},
        {big, 0, "0s"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(elapsed_text(c.start, c.end), c.expected) << c.start << " .. " << c.end;
}

// Unlike the elapsed text, the clock cuts off the milliseconds: one ms before midnight is still
// 11:59:59 pm. Hours 0 and 12 both show as 12, told apart by am and pm.
TEST(TimeTexts, ClockOnATwelveHourDialWithAnyTimeAndOffset)
{
    constexpr uint64_t day_ms = 86'400'000;
    constexpr uint64_t max_ms = std::numeric_limits<uint64_t>::max();
    // 2^64 - 1 ms is 18446744073709551 s, which is 2:25:51 pm UTC of its day.
    const struct {
        uint64_t time_ms;
        // Seconds to add to UTC, where the time beside it is in milliseconds. For 5'000 ms and
        // -3'600 the sum is -3'595 s, which must wrap to 82'805 s of the day before, 11:00:05 pm.
        // With the largest offset a plain signed sum would overflow, so the extreme rows need the
        // parts reduced to a day first.
        int64_t offset;
        const char* expected;
    } cases[] = {
        {5'000, 0, "12:00:05 am"},
        {12 * 3'600'000 + 30 * 60'000, 0, "12:30:00 pm"},
        {day_ms - 1'000, 0, "11:59:59 pm"},
        {day_ms - 1, 0, "11:59:59 pm"},
        {13 * 3'600'000, 0, "1:00:00 pm"},
        {11 * 3'600'000 + 59 * 60'000 + 59'000, 0, "11:59:59 am"},
        // Local time before UTC midnight.
        {5'000, -3'600, "11:00:05 pm"},
        {0, -1, "11:59:59 pm"},
        {0, 3 * 3'600 + 30 * 60, "3:30:00 am"},
        {max_ms, 0, "2:25:51 pm"},
        {max_ms, 3'600, "3:25:51 pm"},
        {max_ms, -18 * 3'600, "8:25:51 pm"},
        // Offsets far beyond a day, of either sign.
        {0, int64_t {1} << 62, "7:45:04 am"},
        {max_ms, int64_t {1} << 62, "10:10:55 pm"},
        {max_ms, -(int64_t {1} << 62), "6:40:47 am"},
        {max_ms, std::numeric_limits<int64_t>::min(), "10:55:43 pm"},
        {max_ms, std::numeric_limits<int64_t>::max(), "5:55:58 am"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clock_text(c.time_ms, c.offset), c.expected) << c.time_ms << " " << c.offset;
}

TEST(Widgets, ButtonColoursAndHalfOpacityWhenDisabled)
{
    // Colours are premultiplied by their alpha. Opaque ones are therefore written as they are,
    // while the half-opacity ones further down have smaller colour bytes too.
    const Rgba8 white {255, 255, 255, 255};
    const Rgba8 accent {31, 134, 220, 255};
    // The members are text, border and fill, in this order; a primary button has no border.
    EXPECT_EQ(button_colors(ButtonStyle::primary, false, true), (ButtonColors {white, std::nullopt, accent}));
    EXPECT_EQ(button_colors(ButtonStyle::primary, true, true).fill, (Rgba8 {23, 104, 176, 255}));
    // A disabled button looks the same hovered or not, at half opacity.
    for (bool hovered : {false, true}) {
        ButtonColors disabled = button_colors(ButtonStyle::primary, hovered, false);
        // The accent scaled by 128/255 and rounded: 31 gives 15.56 and so 16, 134 gives 67, 220
        // gives 110.
        EXPECT_EQ(disabled.fill, (Rgba8 {16, 67, 110, 128}));
        EXPECT_EQ(disabled.text, (Rgba8 {128, 128, 128, 128}));
        EXPECT_FALSE(disabled.border);
    }
    ButtonColors secondary = button_colors(ButtonStyle::secondary, false, false);
    // A secondary button keeps its border when disabled, at the same half opacity as its fill and
    // text.
    EXPECT_EQ(secondary.border, (Rgba8 {114, 116, 118, 128}));
    EXPECT_EQ(secondary.fill, (Rgba8 {128, 128, 128, 128}));
    EXPECT_EQ(button_colors(ButtonStyle::small, true, true).fill, (Rgba8 {247, 248, 250, 255}));
    ButtonColors danger = button_colors(ButtonStyle::danger, true, true);
    EXPECT_EQ(danger.text, white);
    EXPECT_EQ(danger.fill, (Rgba8 {192, 69, 69, 255}));
    // Under the pointer the border takes the fill's colour, so the button reads as one solid
    // shape. Without the pointer it has a paler border of its own.
    EXPECT_EQ(danger.border, danger.fill);
    EXPECT_EQ(button_colors(ButtonStyle::danger, false, true).border, (Rgba8 {231, 185, 185, 255}));
}

TEST(Widgets, PremultipliedColoursSurviveTheUiLibrarysStraightAlpha)
{
    // The library takes straight alpha and the meshes premultiply it again:
    // every half-opacity colour must come out as the same bytes.
    for (uint32_t c = 0; c < 256; ++c) {
        for (bool fill : {false, true}) {
            // Red rises as green falls, so both run through all 256 values, while blue covers the
            // lower half. Both values of `fill` must survive the trip.
            Rgba8 half = half_opacity(Rgba8 {uint8_t(c), uint8_t(255 - c), uint8_t(c / 2), 255}, fill);
            // Dividing by alpha and multiplying again rounds twice. A premultiplied 16 at alpha
            // 128 is about 32 in straight alpha, and 32 * 128 / 255 is 16.06, which is 16 again.
            ImU32 straight = to_imgui(half);
            uint32_t a = (straight >> IM_COL32_A_SHIFT) & 0xFF;
            Rgba8 back {uint8_t(mul255((straight >> IM_COL32_R_SHIFT) & 0xFF, a)),
                uint8_t(mul255((straight >> IM_COL32_G_SHIFT) & 0xFF, a)),
                uint8_t(mul255((straight >> IM_COL32_B_SHIFT) & 0xFF, a)), uint8_t(a)};
            ASSERT_EQ(back, half) << c;
        }
    }
}

// Case and blanks count: "OK" and "ok " get the same grey as the empty word or an unknown one.
TEST(Widgets, StatusDotWordsAreComparedExactly)
{
    const struct {
        const char* word;
        uint32_t colour;
    } cases[] = {
        {"ok", 0x2F7A4A}, {"warn", 0xE0A030}, {"error", 0xC04545}, {"OK", 0xC3C8D0},
        {"", 0xC3C8D0}, {"ok ", 0xC3C8D0}, {"connected", 0xC3C8D0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(status_dot_colour(c.word), c.colour) << '"' << c.word << '"';
}

TEST(Fonts, EverySizeIsBakedForThePixelsPerPointWithTheGlyphsTheViewsUse)
{
    // Fonts need only a context and its atlas; no window or renderer is involved. ImGui makes a
    // new context current when there is none yet, and the calls below rely on that.
    ImGuiContext* context = ImGui::CreateContext();
    for (float ppp : {1.0f, 2.0f, 1.5f}) {
        // The same atlas is prepared again for each density, so a later pass also checks that the
        // fonts of the pass before have been replaced.
        prepare_fonts(*ImGui::GetIO().Fonts, ppp);
        ASSERT_TRUE(ImGui::GetIO().Fonts->IsBuilt());
        for (auto [size, mono] : baked_fonts()) {
            ImFont* font = ui_font(size, mono);
            ASSERT_TRUE(font);
            // Baked in pixels, measured in points.
            EXPECT_FLOAT_EQ(font->FontSize, size * ppp) << size;
            // Scale undoes the density: a 12 point font at 2.0 is baked at 24 pixels with a scale
            // of 0.5, so layouts in points do not change with the screen.
            EXPECT_FLOAT_EQ(font->FontSize * font->Scale, size) << size;
            // The ellipsis, the middle dot, and a sign only the symbol face has.
            for (ImWchar c : {ImWchar(0x2026), ImWchar(0x00B7), ImWchar(0x2714)})
                EXPECT_TRUE(font->FindGlyphNoFallback(c)) << size << " U+" << std::hex << c;
        }
        // Monospace and proportional are different faces.
        EXPECT_NE(ui_font(12.0f, true), ui_font(12.0f, false));
    }
    ImGui::DestroyContext(context);
}

// --- command lines ---

Command make(CommandKind kind)
{
    Command c;
    c.kind = kind;
    return c;
}

// Covers the JSON of each command and the numbering together. The rows hold just the members after
// the id, because the id depends on a command's place in the queue and is put in front when the
// expected text is built.
TEST(CommandWriter, EveryCommandAsOneLineNumberedFromOne)
{
    using K = CommandKind;
    std::vector<std::pair<Command, std::string>> table;
    auto add = [&](Command c, std::string line) { table.emplace_back(std::move(c), std::move(line)); };
    Command c;
    // Assigning a fresh command first clears the fields set for an earlier row; the comma then
    // fills in those this kind needs.
    c = make(K::selectAgent), c.provider = "claude";
    add(c, R"("cmd":"selectAgent","provider":"claude")");
    add(make(K::refreshAgent), R"("cmd":"refreshAgent")");
    c = make(K::setModelEnabled), c.provider = "codex", c.model = "gpt-5", c.enabled = true;
    add(c, R"("cmd":"setModelEnabled","provider":"codex","model":"gpt-5","enabled":true)");
    c = make(K::setDefaultModel), c.provider = "codex", c.model = "o3";
    add(c, R"("cmd":"setDefaultModel","provider":"codex","model":"o3")");
    add(make(K::installAgent), R"("cmd":"installAgent")");
    add(make(K::cancelInstall), R"("cmd":"cancelInstall")");
    add(make(K::signIn), R"("cmd":"signIn")");
    c = make(K::addAccount), c.provider = "claude";
    add(c, R"("cmd":"addAccount","provider":"claude")");
    c = make(K::useAccount), c.provider = "codex", c.account = "0a1b2c3d4e5f";
    add(c, R"("cmd":"useAccount","provider":"codex","account":"0a1b2c3d4e5f")");
    c = make(K::removeAccount), c.provider = "codex", c.account = "ff";
    add(c, R"("cmd":"removeAccount","provider":"codex","account":"ff")");
    c = make(K::setSwitchAtLimit), c.on = false;
    add(c, R"("cmd":"setSwitchAtLimit","on":false)");
    // The code holds a real newline, while the raw string below expects a backslash and an n.
    // Unescaped, it would break the rule of one command per line.
    c = make(K::sendSignInCode), c.code = "a\"b\\c\n";
    add(c, R"("cmd":"sendSignInCode","code":"a\"b\\c\n")");
    add(make(K::cancelSignIn), R"("cmd":"cancelSignIn")");
    c = make(K::pair), c.text = "";
    add(c, R"("cmd":"pair","text":"")");
    c = make(K::connectWithBrowser), c.staging = true;
    add(c, R"("cmd":"connectWithBrowser","staging":true)");
    add(make(K::cancelConnect), R"("cmd":"cancelConnect")");
    add(make(K::unpair), R"("cmd":"unpair")");
    add(make(K::reconnect), R"("cmd":"reconnect")");
    // An unset autostart is written as null rather than left out, just as an empty text or a false
    // flag is still written elsewhere in the table.
    c = make(K::updateSettings), c.onboarded = true, c.autostart = std::nullopt;
    add(c, R"("cmd":"updateSettings","onboarded":true,"autostart":null)");
    c = make(K::stopTurn), c.key = "t1";
    add(c, R"("cmd":"stopTurn","key":"t1")");
    c = make(K::openExternal), c.url = "https://example.com/a?b=c";
    add(c, R"("cmd":"openExternal","url":"https://example.com/a?b=c")");
    add(make(K::checkForUpdates), R"("cmd":"checkForUpdates")");
    add(make(K::restartToUpdate), R"("cmd":"restartToUpdate")");
    c = make(K::updateAgent), c.provider = "antigravity";
    add(c, R"("cmd":"updateAgent","provider":"antigravity")");
    add(make(K::updateAllAgents), R"("cmd":"updateAllAgents")");
    c = make(K::cancelAgentUpdate), c.provider = "claude";
    add(c, R"("cmd":"cancelAgentUpdate","provider":"claude")");
    ASSERT_EQ(table.size(), 26u);

    WindowApp app(window_ui_root());
    std::string out;
    // Collects the raw output; returning true reports the write as successful. The line passed in
    // already ends in its newline.
    app.write_line = [&](std::string_view line) {
        out += line;
        return true;
    };
    std::string expected;
    uint64_t id = 1;
    // One frame with two commands, then one command per frame.
    UiFrame frame;
    // Two commands in one frame must come out in the order they were queued, with ids 1 and 2. The
    // later frames show that the numbering goes on from frame to frame.
    queue_command(app.view_state, table[0].first);
    queue_command(app.view_state, table[1].first);
    write_commands(app, frame);
    for (size_t i = 2; i < table.size(); ++i) {
        queue_command(app.view_state, table[i].first);
        write_commands(app, frame);
    }
    for (const auto& [command, members] : table)
        expected += "{\"id\":" + std::to_string(id++) + "," + members + "}\n";
    EXPECT_EQ(out, expected);
    EXPECT_TRUE(app.view_state.commands.empty());
    // Nothing was sent to the frame, so successful writes do not ask the window to close.
    EXPECT_TRUE(frame.commands().empty());
    EXPECT_EQ(app.next_request_id, 27u);
    // The pair command's id waits for its reply.
    EXPECT_EQ(app.protocol.pair_id, std::optional<uint64_t> {14});
}

TEST(CommandWriter, AFailedWriteClosesTheWindowAndTheRestIsStillWritten)
{
    WindowApp app(window_ui_root());
    std::vector<std::string> lines;
    app.write_line = [&](std::string_view line) {
        lines.emplace_back(line);
        // Fails the first write and lets later ones succeed.
        return lines.size() != 1;
    };
    UiFrame frame;
    queue_command(app.view_state, make(CommandKind::signIn));
    queue_command(app.view_state, make(CommandKind::refreshAgent));
    write_commands(app, frame);
    ASSERT_EQ(lines.size(), 2u);
    // The id is 2: the failed command used up id 1, and its number is not given out again.
    EXPECT_EQ(lines[1], "{\"id\":2,\"cmd\":\"refreshAgent\"}\n");
    // A single Close, although the second command was still handled after the failure.
    ASSERT_EQ(frame.commands().size(), 1u);
    EXPECT_TRUE(std::holds_alternative<viewport_command::Close>(frame.commands()[0]));
}

TEST(CommandWriter, SmokeModeWritesNothingAndUsesNoId)
{
    WindowApp app(window_ui_root());
    // A set directory is what turns smoke mode on here; the path need not exist for this test.
    app.smoke_dir = "/nonexistent";
    bool written = false;
    // The assignment records the call and also returns true, so a call would count as a successful
    // write.
    app.write_line = [&](std::string_view) { return written = true; };
    UiFrame frame;
    // A pair command is the telling choice, since writing one normally stores its id in pair_id as
    // well. The queue is still emptied, but neither the id counter nor pair_id may change.
    Command pair = make(CommandKind::pair);
    queue_command(app.view_state, pair);
    write_commands(app, frame);
    EXPECT_FALSE(written);
    EXPECT_TRUE(app.view_state.commands.empty());
    EXPECT_EQ(app.next_request_id, 1u);
    EXPECT_FALSE(app.protocol.pair_id);
}

}  // namespace
}  // namespace brelvane
