// The app core on the test runtime: publishing, the snapshot's own keys, the
// window commands and the start and stop sequence, with scripted agents.
#include "app/app_fixture.h"

#include "protocol/window_messages.h"
#include "settings/settings_files.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;

namespace {

size_t state_lines(const std::vector<std::string>& lines)
{
    size_t n = 0;
    for (const auto& line : lines)
        n += line.starts_with("{\"state\":");
    return n;
}

// The app's six keys of a serialized state, the host's keys cut off.
std::string app_keys(const Snapshot& snapshot)
{
    ToWindow message { ToWindow::State { std::make_unique<Snapshot>(snapshot) } };
    std::string text = to_window_json(message);
    return text.substr(0, text.find(",\"agent\":"));
}

void sign_in_defaults(AppFixture& f)
{
    for (auto* agent : { f.claude.get(), f.codex.get(), f.antigravity.get() })
        agent->script([](AgentScript& s) { s.accounts[""] = plan_account("me@example.com"); });
}

// An app task that only ends once `release` is cancelled, whatever it is
// told, and then sets `ended`.
asio::awaitable<void> ends_when_released(CancelToken release, std::atomic<bool>* ended)
{
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await release.wait();
    *ended = true;
}

// An app task that, told to stop, starts another app task on its way out.
asio::awaitable<void> starts_another_when_stopped(
    std::shared_ptr<App> app, CancelToken release, std::atomic<bool>* started, std::atomic<bool>* ended)
{
    try {
        co_await CancelToken().wait();
    } catch (const boost::system::system_error&) {
    }
    spawn_app_task(*app, ends_when_released(release, ended), "late");
    *started = true;
}

asio::awaitable<void> end_tasks_noting(std::shared_ptr<App> app, std::atomic<bool>* ended, std::atomic<int>* seen)
{
    co_await end_app_tasks(std::move(app), std::chrono::seconds(60));
    *seen = ended->load() ? 1 : 0;
}

}  // namespace

// -- publishing

TEST(Publish, ABurstOfChangesGivesOneStateLineAndALaterChangeAnother)
{
    // Long enough that the burst is over before the pass wakes, even on a
    // loaded machine.
    AppTimings timings = fast_app_timings();
    timings.publish_delay = std::chrono::milliseconds(200);
    AppFixture f(timings);
    for (int i = 0; i < 100; ++i)
        schedule_publish(*f.app);
    f.wait_lines(1);
    // Long enough for a second pass of the burst to have shown up.
    std::this_thread::sleep_for(f.app->timings.publish_delay * 5);
    EXPECT_EQ(f.lines().size(), 1u);

    schedule_publish(*f.app);
    f.wait_lines(2);
    std::this_thread::sleep_for(f.app->timings.publish_delay * 5);
    EXPECT_EQ(state_lines(f.lines()), 2u);
}

TEST(Publish, TheHostsChangesArePublishedUntilTheAppIsGone)
{
    AppFixture f;
    f.app->host->push_log("one");
    auto lines = f.wait_lines(1);
    EXPECT_EQ(json::parse(lines[0])["state"]["log"][0]["text"], "one");

    // The host's callback holds the app only weakly.
    std::shared_ptr<Host> host = f.app->host;
    std::weak_ptr<App> weak = f.app;
    run(shutdown(f.app));
    f.app.reset();
    // A pass the stop armed may still hold it for a moment.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // Its last line may still be on its way to the collector.
    std::this_thread::sleep_for(fast_app_timings().publish_delay * 5);
    size_t before = f.lines().size();
    host->push_log("two");
    std::this_thread::sleep_for(fast_app_timings().publish_delay * 5);
    EXPECT_EQ(f.lines().size(), before);
}

TEST(Snapshot, AppKeysComeFromSettingsAppStateAndUpdater)
{
    AppFixture f(fast_app_timings(), false);
    SettingsPatch patch;
    patch.onboarded = true;
    patch.switch_at_limit = true;
    f.store->update_settings(patch);
    {
        auto state = f.app->state.lock();
        state->install.running = true;
        state->install.log = "> install\n";
        state->login.url = "https://example.com/login";
        state->login.error = "no";
        state->login.adding = true;
        state->login.added = "x@example.com";
        state->browser.running = true;
        state->browser.url = "https://example.com/authorize";
        state->account_error = "gone";
    }
    EXPECT_EQ(app_keys(build_snapshot(*f.app)),
        R"({"state":{"app":{"version":"0.7.1","platform":"linux","onboarded":true,"autostart":false,"keyStore":false,)"
        R"("switchAtLimit":true},"pairing":{"paired":false,"relayUrl":"","staging":false,"browser":{"running":true,)"
        R"("url":"https://example.com/authorize","error":""}},"install":{"running":true,"log":"> install\n","code":null},)"
        R"("login":{"running":false,"url":"https://example.com/login","log":"","error":"no","adding":true,)"
        R"("added":"x@example.com"},"update":{"status":"off","version":"","percent":0},"accountError":"gone")");

    f.app->state.lock()->install.code = -2;
    EXPECT_EQ(build_snapshot(*f.app).install.code, std::optional<int32_t>(-2));
}

TEST(Snapshot, TranscriptsAreCutToTheirTailsOnCharacterBoundaries)
{
    AppFixture f(fast_app_timings(), false);
    // "é" is two bytes; placed so that the cut falls inside it.
    const std::string install_log = std::string(3999, 'a') + "é" + std::string(5999, 'b');
    const std::string login_log = std::string(7999, 'c') + "é" + std::string(1999, 'd');
    ASSERT_EQ(install_log.size(), 10000u);
    {
        auto state = f.app->state.lock();
        state->install.log = install_log;
        state->login.log = login_log;
    }
    Snapshot snapshot = build_snapshot(*f.app);
    EXPECT_EQ(snapshot.install.log, std::string(5999, 'b'));
    EXPECT_EQ(snapshot.login.log, std::string(1999, 'd'));

    f.app->state.lock()->install.log = std::string(10000, 'a');
    EXPECT_EQ(build_snapshot(*f.app).install.log.size(), 6000u);
}

TEST(Snapshot, AppendLogKeepsTheLastPartOfALongTranscript)
{
    struct Case {
        std::string before;
        std::string piece;
        size_t size;
    };
    std::string near_limit(47990, 'a');
    const std::vector<Case> cases = {
        { "", "hello", 5 },
        { near_limit, "0123456789", 48000 },  // at the limit: kept whole
        { near_limit, "0123456789x", 24000 },  // past it: the last 24000 bytes
        // The cut would fall inside "é": moved forward past it.
        { std::string(24000, 'a'), "é" + std::string(23999, 'b') + "c", 23999 + 1 },
    };
    for (const auto& c : cases) {
        std::string transcript = c.before;
        append_log(transcript, c.piece);
        EXPECT_EQ(transcript.size(), c.size) << c.before.size() << "+" << c.piece.size();
        EXPECT_TRUE(transcript.ends_with(c.piece.substr(c.piece.size() - 1)));
    }
}

// -- window commands

TEST(Commands, OnlyPairAnswersAndItAnswersBeforeItsState)
{
    AppFixture f;
    for (size_t i = 0; i < kCommandKinds; ++i) {
        auto kind = static_cast<CommandKind>(i);
        if (kind == CommandKind::pair)
            continue;
        Command command = command_of(kind);
        command.provider = "codex";
        command.model = "m";
        command.account = "0123456789ab";
        command.key = "tab|1";
        command.url = "https://example.com";
        f.request(command, i + 1);
    }
    f.wait_lines(1);
    std::this_thread::sleep_for(f.app->timings.publish_delay * 5);
    for (const auto& line : f.lines())
        EXPECT_TRUE(line.starts_with("{\"state\":")) << line;

    size_t before = f.lines().size();
    Command pair = command_of(CommandKind::pair);
    f.request(pair, 77);
    auto lines = f.wait_lines(before + 2);
    EXPECT_EQ(lines[before],
        R"({"reply":77,"result":{"ok":false,"error":"Paste the command or agent token from Brelvane."}})");
    EXPECT_TRUE(lines[before + 1].starts_with("{\"state\":"));
}

TEST(Commands, PairStoresTheTokenInTheClearWithoutAKeyringAndRestartsTheRelay)
{
    AppFixture f;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    Command pair = command_of(CommandKind::pair);
    pair.text = "claude mcp add --transport http brelvane " + url
        + "/mcp --header \"Authorization: Bearer brl_Q2xhdWRlQ29tbWFuZA\"";
    f.request(pair, 3);
    // The reply and a state; the new session's first status may publish the
    // state before the reply on a slow machine.
    const std::string reply = R"({"reply":3,"result":{"ok":true,"error":""}})";
    std::vector<std::string> lines;
    auto is_state = [](const std::string& line) { return line.starts_with("{\"state\":"); };
    ASSERT_TRUE(eventually([&] {
        lines = f.lines();
        return std::find(lines.begin(), lines.end(), reply) != lines.end()
            && std::find_if(lines.begin(), lines.end(), is_state) != lines.end();
    }));
    auto saved = parse_settings(read_text(f.dir.path() / "settings.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->token_plain, "brl_Q2xhdWRlQ29tbWFuZA");
    EXPECT_EQ(saved->token_cipher, "");
    EXPECT_EQ(saved->relay_url, url);
    EXPECT_NE(*f.app->host->relay.lock(), nullptr);
    EXPECT_EQ(f.claude->stop_calls.load(), 1);
    auto state = json::parse(*std::find_if(lines.begin(), lines.end(), is_state))["state"];
    EXPECT_EQ(state["pairing"]["paired"], true);
    EXPECT_EQ(state["pairing"]["relayUrl"], url);

    // Unpairing keeps the address and stops the session.
    f.request(command_of(CommandKind::unpair), 4);
    EXPECT_EQ(*f.app->host->relay.lock(), nullptr);
    saved = parse_settings(read_text(f.dir.path() / "settings.json"));
    EXPECT_EQ(saved->token_plain, "");
    EXPECT_EQ(saved->relay_url, url);
    EXPECT_EQ(f.claude->stop_calls.load(), 2);
}

TEST(Commands, TheAgentStaysWhileAnInstallOrASignInRuns)
{
    AppFixture f;
    sign_in_defaults(f);
    Command select = command_of(CommandKind::selectAgent);
    select.provider = "codex";
    for (bool install : { true, false }) {
        {
            auto state = f.app->state.lock();
            state->install.running = install;
            state->login.running = !install;
            state->install.log = "old";
            state->login.error = "old";
        }
        f.request(select);
        EXPECT_EQ(f.store->settings_snapshot().provider, "");
        EXPECT_EQ(f.app->state.lock()->install.log, "old");
    }
    f.app->state.lock()->login.running = false;
    f.request(select);
    EXPECT_EQ(f.store->settings_snapshot().provider, "codex");
    auto state = f.app->state.lock();
    EXPECT_EQ(state->install.log, "");
    EXPECT_EQ(state->login.error, "");
}

TEST(Commands, ASignInCodeIsTrimmedAndCutAndOnlyGoesToARunningSignIn)
{
    struct Case {
        std::string code;
        bool running;
        std::optional<std::string> sent;
    };
    std::string long_code;
    for (int i = 0; i < 2500; ++i)
        long_code += "é";
    const std::vector<Case> cases = {
        { "  abc-123\t", true, "abc-123" },
        { "   ", true, std::nullopt },
        { "abc", false, std::nullopt },
        { " " + long_code + " ", true, long_code.substr(0, 4000) },
    };
    AppFixture f;
    for (const auto& c : cases) {
        auto [sender, receiver] = make_unbounded_queue<std::string>();
        {
            auto state = f.app->state.lock();
            state->login.running = c.running;
            state->login.code_input = sender;
        }
        Command command = command_of(CommandKind::sendSignInCode);
        command.code = c.code;
        f.request(command);
        EXPECT_EQ(receiver.try_receive(), c.sent) << c.code.substr(0, 20);
    }
}

TEST(Commands, SettingsFromTheWindowAreStoredButHeadlessWritesNoLoginEntry)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    AppFixture f;
    Command first = command_of(CommandKind::updateSettings);
    first.onboarded = true;
    f.request(first);
    Command second = command_of(CommandKind::updateSettings);
    second.autostart = true;
    f.request(second);
    auto saved = parse_settings(read_text(f.dir.path() / "settings.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->onboarded);
    EXPECT_TRUE(saved->autostart);
    EXPECT_FALSE(std::filesystem::exists(config.path() / "autostart"));

    Command open = command_of(CommandKind::openExternal);
    open.url = "https://example.com";
    f.request(open);
    auto lines = f.wait_lines(1);
    EXPECT_EQ(state_lines(lines), lines.size());
}

TEST(Commands, CancelCommandsReachTheRunningFlows)
{
    AppFixture f;
    CancelToken install, sign_in, browser;
    auto [sender, receiver] = make_unbounded_queue<std::string>();
    {
        auto state = f.app->state.lock();
        state->install.cancel = install;
        state->login.cancel = sign_in;
        state->login.running = true;
        state->login.code_input = sender;
        state->browser.cancel = browser;
        state->browser.running = true;
    }
    f.request(command_of(CommandKind::cancelInstall));
    f.request(command_of(CommandKind::cancelSignIn));
    f.request(command_of(CommandKind::cancelConnect));
    EXPECT_TRUE(install.is_cancelled());
    EXPECT_TRUE(sign_in.is_cancelled());
    EXPECT_TRUE(browser.is_cancelled());
    auto state = f.app->state.lock();
    EXPECT_FALSE(state->login.running);
    EXPECT_FALSE(state->login.code_input.has_value());
    // The connection shows as running until its task ends.
    EXPECT_TRUE(state->browser.running);
}

TEST(Commands, RequestsWhileStoppingAreDropped)
{
    AppFixture f;
    run(shutdown(f.app));
    // What the stop itself published.
    std::this_thread::sleep_for(f.app->timings.publish_delay * 5);
    size_t before = f.lines().size();
    int probes = f.claude->version_calls.load();
    f.request(command_of(CommandKind::refreshAgent));
    std::this_thread::sleep_for(f.app->timings.publish_delay * 5);
    EXPECT_EQ(f.lines().size(), before);
    EXPECT_EQ(f.claude->version_calls.load(), probes);
}

// -- start and stop

TEST(StartStop, StartChecksEveryAgentAtOnceThenPublishesWithoutARelay)
{
    AppTimings timings = fast_app_timings();
    timings.agent_update_period = std::chrono::milliseconds(30);
    AppFixture f(timings);
    sign_in_defaults(f);
    CancelToken hold;
    for (auto* agent : { f.claude.get(), f.codex.get(), f.antigravity.get() })
        agent->script([&](AgentScript& s) { s.hold_checks = hold; });
    f.claude->script([](AgentScript& s) {
        s.latest = std::string("1.0.0");
        s.update_plan = UpdatePlan { AgentCommand { "update", "/bin/true", {}, false }, Npm { "/usr", "agent" } };
    });
    auto start = spawn(test_executor(), start_app(f.app), "start");
    // Every agent's check is under way before any of them may finish.
    EXPECT_TRUE(eventually([&] {
        return f.claude->account_calls > 0 && f.codex->account_calls > 0 && f.antigravity->account_calls > 0;
    }));
    EXPECT_FALSE(start.is_finished());
    hold.cancel();
    ASSERT_TRUE(block_on(test_runtime(), start.wait()).has_value());

    auto lines = f.wait_lines(1);
    EXPECT_EQ(json::parse(lines[0])["state"]["agent"]["ready"], true);
    EXPECT_EQ(*f.app->host->relay.lock(), nullptr);
    // The agent update check runs at once and then once per period. The
    // stop leaves it running (an app may resume); the main's last step ends
    // it.
    EXPECT_TRUE(eventually([&] { return f.claude->latest_calls >= 3; }));
    run(shutdown(f.app));
    int stopped_at = f.claude->latest_calls.load();
    EXPECT_TRUE(eventually([&] { return f.claude->latest_calls > stopped_at; }));
    run(end_app_tasks(f.app, std::chrono::seconds(2)));
    int checks = f.claude->latest_calls.load();
    std::this_thread::sleep_for(timings.agent_update_period * 4);
    EXPECT_EQ(f.claude->latest_calls.load(), checks);
}

TEST(StartStop, TheRelayStartsOnlyWithAnAddressAndAToken)
{
    AppFixture f;
    const std::string url = "http://127.0.0.1:" + std::to_string(closed_port());
    ASSERT_TRUE(run(f.store->save_pairing("brl_token", url)).has_value());
    run(start_app(f.app));
    EXPECT_NE(*f.app->host->relay.lock(), nullptr);
    run(shutdown(f.app));
    EXPECT_EQ(*f.app->host->relay.lock(), nullptr);
}

TEST(StartStop, StopEndsTheFlowsAbandonsAStuckTurnAndASecondStopReturnsAtOnce)
{
    AppTimings timings = fast_app_timings();
    timings.turn_stop_limit = std::chrono::seconds(2);
    AppFixture f(timings);
    CancelToken install, sign_in, browser;
    {
        auto state = f.app->state.lock();
        state->install.cancel = install;
        state->login.cancel = sign_in;
        state->login.running = true;
        state->browser.cancel = browser;
    }
    // A turn whose task never ends, whatever it is told.
    auto stuck = std::make_shared<TurnHandle>();
    stuck->chat_key = "tab|1";
    f.app->host->state.lock()->running.emplace(stuck->chat_key, stuck);

    auto first = spawn(test_executor(), shutdown(f.app), "first stop");
    EXPECT_TRUE(eventually([&] { return stuck->stop.is_cancelled(); }));
    EXPECT_TRUE(install.is_cancelled() && sign_in.is_cancelled() && browser.is_cancelled());
    EXPECT_FALSE(f.app->state.lock()->login.running);
    run(shutdown(f.app));
    EXPECT_FALSE(first.is_finished());
    EXPECT_EQ(f.claude->stop_calls.load(), 0);

    ASSERT_TRUE(block_on(test_runtime(), first.wait()).has_value());
    for (auto* agent : { f.claude.get(), f.codex.get(), f.antigravity.get() })
        EXPECT_EQ(agent->stop_calls.load(), 1);
}

// However many tasks came before, the list holds only the running ones.
TEST(StartStop, AnEndedTaskLeavesTheAppsTaskList)
{
    AppFixture f;
    CancelToken release;
    std::atomic<bool> ended { false };
    for (int i = 0; i < 20; ++i)
        spawn_app_task(*f.app, ends_when_released(release, &ended), "held");
    EXPECT_EQ(f.app->tasks.size(), 20U);
    release.cancel();
    EXPECT_TRUE(eventually([&] { return f.app->tasks.size() == 0; }));
}

TEST(StartStop, TheLastStepAlsoWaitsForTasksStartedByTasksOnTheirWayOut)
{
    AppFixture f;
    CancelToken release;
    std::atomic<bool> started { false };
    std::atomic<bool> ended { false };
    std::atomic<int> seen { -1 };
    spawn_app_task(*f.app, starts_another_when_stopped(f.app, release, &started, &ended), "first");
    auto end = spawn(test_executor(), end_tasks_noting(f.app, &ended, &seen), "end");
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    release.cancel();
    ASSERT_TRUE(block_on(test_runtime(), end.wait()).has_value());
    EXPECT_EQ(seen, 1);
}
