// The host over a real relay connection: the in-process relay of the relay
// tests on one side, scripted agents (and once the real Claude Code provider
// with its scripted program) on the other.

#include "host_fixture.h"
#include "providers/claude/claude.h"
#include "relay/relay_fixture.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Step = RelayStep;

namespace {

// The delays are a few milliseconds so that a reconnect fits into a test, while the silence limit
// stays at ten seconds so that a quiet relay is not mistaken for a dead one.
RelaySettings quick_relay()
{
    RelaySettings settings;
    settings.reconnect_delays = { 10ms, 30ms };
    settings.standby_retry = 50ms;
    settings.open_limit = 2s;
    settings.silence_limit = 10s;
    settings.stop_flush_limit = 2s;
    return settings;
}

// Text pieces that come within 5ms of each other can leave as one frame. The other timings keep
// their defaults.
HostTimings quick_host()
{
    HostTimings timings;
    timings.text_flush = 5ms;
    return timings;
}

json prompt(uint64_t chat, std::string turn_id)
{
    return { { "type", "prompt" }, { "chatId", chat }, { "turnId", std::move(turn_id) }, { "prompt", "Hello there." },
        { "tab", "tab-1" }, { "site", { { "url", "https://shop.example.test" }, { "id", 7 } } }, { "provider", "claude" },
        { "model", "sonnet" }, { "token", "chat-token" } };
}

// The relay's frames of connection `index` parsed, once `condition` holds.
std::vector<json> frames_when(RelayServer& relay, size_t index, const std::function<bool(const std::vector<json>&)>& condition)
{
    std::vector<json> frames;
    // The result of the wait is dropped. After a timeout the caller gets the last snapshot, for
    // which the condition did not hold, so it has to check the frames itself.
    eventually([&] {
        // Each attempt parses the whole record again; without the clearing, the frames of earlier
        // attempts would be counted twice.
        frames.clear();
        for (const auto& text : relay.record(index).frames)
            frames.push_back(json::parse(text));
        return condition(frames);
    });
    return frames;
}

bool has_done(const std::vector<json>& frames, const std::string& turn_id)
{
    for (const auto& frame : frames) {
        // The type is tested first because a state frame need not have an event, and reading a
        // missing key of a const json object is undefined.
        if (frame["type"] == "turn" && frame["event"]["type"] == "done" && frame["event"]["turnId"] == turn_id)
            return true;
    }
    return false;
}

}  // namespace

TEST(RelaySessionControl, WithoutATokenNothingIsDialledAndTheStateIsIdle)
{
    // The first argument lists plans for single connections in order; the second serves those
    // beyond the list, here every one.
    RelayServer relay({}, RelayPlan { RelayPlan::Answer::upgrade, { Step::send(R"({"type":"hello"})") } });
    HostFixture f({}, quick_relay());
    ASSERT_TRUE(run(f.store->save_pairing("agent-token", relay.url())).has_value());
    run(f.host->start_relay_session());
    ASSERT_TRUE(eventually([&] { return relay.upgraded_count() == 1; }));
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->relay.state == RelayStatus::connected; }));

    // Unpaired: the running session stops, the record is reset and nothing
    // is dialled again.
    ASSERT_FALSE(run(f.store->forget_token()).has_value());
    // Counted after the token is forgotten, so that a higher count below comes from the start
    // call.
    int changes = f.change_count();
    run(f.host->start_relay_session());
    EXPECT_GT(f.change_count(), changes);
    {
        // One lock covers the three reads, so they describe the same moment. It is released at the
        // end of the block.
        auto locked = f.host->state.lock();
        EXPECT_EQ(locked->relay.state, RelayStatus::idle);
        EXPECT_EQ(locked->relay.error, "");
        EXPECT_EQ(locked->relay.agent, std::nullopt);
    }
    EXPECT_FALSE(*f.host->relay.lock());
    // The relay sees the close on its own time, hence the wait before the close code is read. 1000
    // is WebSocket's normal closure.
    ASSERT_TRUE(eventually([&] { return relay.record(0).ended; }));
    EXPECT_EQ(relay.record(0).close_code, 1000);
    EXPECT_EQ(relay.count(), 1u);
}

TEST(RelaySessionControl, ARestartReplacesTheConnectionAndOverlappingStartsLeaveOne)
{
    // The agent in the hello is what the host's state must show later as id "9" and name "Shop".
    RelayServer relay({}, RelayPlan { RelayPlan::Answer::upgrade, { Step::send(R"({"type":"hello","agent":{"id":"9","name":"Shop"}})") } });
    HostFixture f({}, quick_relay());
    ASSERT_TRUE(run(f.store->save_pairing("agent-token", relay.url())).has_value());
    run(f.host->start_relay_session());
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->relay.state == RelayStatus::connected; }));
    EXPECT_EQ(relay.record(0).user_agent, "BrelvaneDesktop/0.1.0 (linux)");
    EXPECT_EQ(relay.record(0).authorization, "Bearer agent-token");
    // The hello was answered with the state.
    auto frames = frames_when(relay, 0, [](const auto& frames) { return !frames.empty(); });
    EXPECT_EQ(frames[0]["type"], "state");

    // Five starts at once: the old connection closes, and one new one stays.
    std::vector<Task<void>> starts;
    // Each start is its own task, so one can begin before another has finished; running them in
    // turn would not test the overlap.
    for (int i = 0; i < 5; ++i)
        starts.push_back(spawn(test_executor(), f.host->start_relay_session(), "start"));
    for (auto& start : starts)
        ASSERT_TRUE(start.wait_blocking().has_value());
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->relay.state == RelayStatus::connected; }));
    // Counts connections that were upgraded and have not ended. One that failed before its upgrade
    // is left out.
    auto open_connections = [&] {
        size_t open = 0;
        for (size_t i = 0; i < relay.count(); ++i)
            open += relay.record(i).upgraded && !relay.record(i).ended ? 1 : 0;
        return open;
    };
    // Both halves are needed: a single open connection could also be the first one, left in place
    // by starts that did nothing.
    ASSERT_TRUE(eventually([&] { return open_connections() == 1 && relay.record(0).ended; }));
    EXPECT_EQ(relay.record(0).close_code, 1000);
    EXPECT_EQ(f.host->state.lock()->relay.agent, (AgentInfo { "9", "Shop" }));

    // Stopping hands back the task; the record is reset.
    auto task = run(f.host->stop_relay_session());
    // A stop hands back a task when a session was running. The second stop below finds none and
    // gives an empty result.
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->wait_blocking().has_value());
    EXPECT_TRUE(eventually([&] { return open_connections() == 0; }));
    EXPECT_EQ(f.host->state.lock()->relay.agent, std::nullopt);
    EXPECT_FALSE(run(f.host->stop_relay_session()));
}

// A restart does not wait for a relay that stopped reading: the old
// connection, stuck in a send, is given up after the stop's flush limit.
TEST(RelaySessionControl, ARestartDoesNotWaitForARelayThatStoppedReading)
{
    RelayPlan stuck { RelayPlan::Answer::upgrade, { Step::send(R"({"type":"hello"})") } };
    // This relay says hello but reads nothing, so what the host sends piles up in the socket
    // buffers until the send blocks.
    stuck.reads = false;
    RelayServer relay({ stuck }, RelayPlan { RelayPlan::Answer::upgrade, { Step::send(R"({"type":"hello"})") } });
    RelaySettings settings = quick_relay();
    // At 120s the silence limit cannot be what frees the restart; the 200ms flush limit has to do
    // it.
    settings.silence_limit = 120s;
    settings.stop_flush_limit = 200ms;
    HostFixture f({}, settings);
    ASSERT_TRUE(run(f.store->save_pairing("agent-token", relay.url())).has_value());
    run(f.host->start_relay_session());
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->relay.state == RelayStatus::connected; }));

    // More than the socket buffers hold; the relay has begun to receive it.
    std::shared_ptr<RelaySession> session = *f.host->relay.lock();
    // The copied pointer keeps the session alive after the lock is released at the end of the line
    // above.
    ASSERT_TRUE(session);
    relay_send(*session->outbox, json { { "type", "big" }, { "pad", std::string(12 * 1024 * 1024, 'b') } });
    // Unread bytes show that the send is under way, so the restart meets a blocked write and not
    // just a full queue.
    ASSERT_TRUE(eventually([&] { return relay.unread(0) > 0; }));

    // Spawned instead of run, so that a restart that hangs fails the bounded wait below before
    // anything blocks on it.
    auto restart = spawn(test_executor(), f.host->start_relay_session(), "restart");
    EXPECT_TRUE(eventually([&] { return restart.is_finished(); }));
    ASSERT_TRUE(restart.wait_blocking().has_value());
    EXPECT_TRUE(eventually([&] { return f.host->state.lock()->relay.state == RelayStatus::connected; }));
    EXPECT_EQ(relay.upgraded_count(), 2u);

    auto task = run(f.host->stop_relay_session());
    ASSERT_TRUE(task);
    EXPECT_TRUE(task->wait_blocking().has_value());
}

TEST(RelaySessionControl, APromptFromTheRelayRunsAndItsReplyGoesBack)
{
    RelayServer relay;
    HostFixture f(quick_host(), quick_relay());
    f.claude->script([](AgentScript& s) {
        s.accounts[""] = plan_account("me@example.com");
        s.models = { ModelInfo { "sonnet", "Sonnet", {}, std::nullopt } };
        s.default_model = "sonnet";
        s.turn = [](TurnRequest request) -> asio::awaitable<TurnResult> {
            // The session event becomes the "accepted" frame, with its flag as "fresh". The id
            // "s-1" is not sent to the relay.
            request.on_event(TurnSession { "s-1", true });
            // The two pieces follow each other without a pause and are expected as one text frame,
            // "Hi from the agent."; the done frame repeats the whole text.
            request.on_event(TurnText { "Hi " });
            request.on_event(TurnText { "from the agent." });
            co_return TurnOutcome {};
        };
    });
    (void)run(f.host->check_agent(std::string("claude")));
    ASSERT_TRUE(run(f.store->save_pairing("agent-token", relay.url())).has_value());
    run(f.host->start_relay_session());
    ASSERT_TRUE(eventually([&] { return relay.upgraded_count() == 1; }));
    relay.act(0, Step::send(R"({"type":"hello"})"));
    relay.act(0, Step::send(prompt(42, "t-1").dump()));
    auto frames = frames_when(relay, 0, [](const auto& frames) { return has_done(frames, "t-1"); });
    std::vector<std::string> turn_frames;
    for (const auto& frame : frames) {
        if (frame["type"] == "turn")
            turn_frames.push_back(frame.dump());
    }
    // The texts can be compared exactly because nlohmann's json keeps object keys sorted: chat,
    // event, tab, type.
    EXPECT_THAT(turn_frames,
        ::testing::ElementsAre(R"({"chat":42,"event":{"fresh":true,"turnId":"t-1","type":"accepted"},"tab":"tab-1","type":"turn"})",
            R"({"chat":42,"event":{"text":"Hi from the agent.","turnId":"t-1","type":"text"},"tab":"tab-1","type":"turn"})",
            R"({"chat":42,"event":{"ok":true,"text":"Hi from the agent.","turnId":"t-1","type":"done"},"tab":"tab-1","type":"turn"})"));
    EXPECT_EQ(frames[0]["type"], "state");
    EXPECT_EQ(f.claude->started().at(0).mcp_url, relay.url() + "/mcp");

    // A disconnect stops the running turns and forgets the tabs.
    CancelToken never;
    f.claude->script([&](AgentScript& s) {
        // The token is captured by value because this function is stored and runs after the script
        // callback has returned.
        s.turn = [never](TurnRequest request) -> asio::awaitable<TurnResult> {
            // Nothing cancels the first token, so the turn ends only through the request's own
            // cancellation.
            co_await (never.wait() || request.cancel.wait());
            co_return TurnOutcome { .stopped = true };
        };
    });
    relay.act(0, Step::send(R"({"type":"tabs","tabs":[{"id":"tab-1","siteUrl":"https://shop.example.test"}]})"));
    relay.act(0, Step::send(prompt(43, "t-2").dump()));
    // The turn must be seen running before the drop, or the empty list checked afterwards would
    // prove nothing.
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->running.size() == 1; }));
    relay.act(0, Step::drop());
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->running.empty(); }));
    // Read without a wait: the tabs have to be gone by the time the last turn is.
    EXPECT_TRUE(f.host->state.lock()->relay.tabs.empty());
    if (auto stopped = run(f.host->stop_relay_session())) {
        EXPECT_TRUE(stopped->wait_blocking().has_value());
    }
}

TEST(RelaySessionControl, TheRealClaudeCodeProviderAnswersAPrompt)
{
    RelayServer relay;
    TempDir config;
    TempDir programs;
    // The link gives the scripted program the name "claude" in the folder the provider is told to
    // search.
    std::filesystem::create_symlink(fixture("fake_claude.py"), programs.path() / "claude");
    // The scripted program reads its scenario from the configuration folder.
    write_text(config.path() / "claude-scenario.json",
        json { { "auth_status", { { "stdout", R"({"loggedIn":true,"subscriptionType":"max","email":"me@example.test"})" } } },
            { "runs", json::array({ json::array({ { { "init", { { "status", "connected" } } } },
                          { { "assistant", { { "id", "m1" }, { "texts", { "The header is blue now." } }, { "tools", json::array() },
                                               { "usage", { { "input_tokens", 1 }, { "output_tokens", 1 } } } } } },
                          { { "result", { { "result", "The header is blue now." } } } } }) }) } }
            .dump());
    // The program finds its scenario through this variable, so it is set before the first check
    // runs it.
    ScopedEnv claude_config("CLAUDE_CONFIG_DIR", config.path().string());

    ClaudeConfig claude_config_record;
    claude_config_record.search_dirs = std::vector<std::string> { programs.path().string() };
    claude_config_record.command_limit = 10s;
    auto claude = std::make_shared<ClaudeProvider>(HttpClient(test_runtime().blocking()), claude_config_record);

    // Declared before the store and the host, so the folder is removed after both are destroyed.
    TempDir data;
    auto store = run(load_store(data.path(), std::make_shared<PlainKeyring>()));
    claude->configure(data.path() / "providers" / "claude", "0.1.0");
    HostConfig config_record;
    config_record.data_dir = data.path();
    config_record.version = "0.1.0";
    config_record.providers = { claude };
    // Host and test share this store: the pairing saved below reaches the host, and the session id
    // it keeps can be read back here.
    config_record.settings = store;
    config_record.executor = test_executor();
    config_record.blocking = &test_runtime().blocking();
    config_record.timings = quick_host();
    config_record.relay_settings = quick_relay();
    auto host = Host::create(std::move(config_record));

    // The check comes before the prompt, since it is what makes the agent ready to take a turn.
    auto status = run(host->check_agent(std::string("claude")));
    ASSERT_TRUE(status);
    ASSERT_TRUE(host->is_agent_ready("claude")) << status->error;
    ASSERT_TRUE(run(store->save_pairing("agent-token", relay.url())).has_value());
    run(host->start_relay_session());
    ASSERT_TRUE(eventually([&] { return relay.upgraded_count() == 1; }));
    json message = prompt(42, "t-1");
    message["model"] = "claude-sonnet-5-5";
    relay.act(0, Step::send(message.dump()));
    auto frames = frames_when(relay, 0, [](const auto& frames) { return has_done(frames, "t-1"); });
    // Checked before the last frame is read, because back() on an empty list is undefined.
    ASSERT_TRUE(has_done(frames, "t-1"));
    json done = frames.back()["event"];
    EXPECT_EQ(done["ok"], true) << done.dump();
    EXPECT_EQ(done["text"], "The header is blue now.");
    // No hello was sent in this test, so no state frame comes ahead of the accepted one.
    EXPECT_EQ(frames.front()["event"]["type"], "accepted");
    // The agent session was kept for the chat's next turn.
    EXPECT_NE(store->chat_session_id("claude|https://shop.example.test|42"), "");
    if (auto stopped = run(host->stop_relay_session())) {
        EXPECT_TRUE(stopped->wait_blocking().has_value());
    }
}
