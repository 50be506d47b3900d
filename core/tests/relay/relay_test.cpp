#include "relay/relay.h"
#include "relay_fixture.h"
#include "test_support.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/stat.h>
#include <unistd.h>
#include <net/if.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;
using Step = RelayStep;

namespace {

const std::string kReplaced = "Another Brelvane Desktop connected to your relay account.";
const std::string kStandby = "Another Brelvane Desktop is connected to your relay account. This one takes over when that one goes.";
const std::string kRefused = "The relay refused the agent token (revoked, or the relay plan ended). Pair Brelvane Desktop again.";

// The status line an "error" report gives.
std::string error_line(std::string_view reason, int seconds)
{
    return fmt::format("error: Disconnected from the relay ({}). Reconnecting in {} s…", reason, seconds);
}

// Statuses as "name[: text][ [id|name]]" and messages as "> " and their JSON,
// in the order the handlers were called.
class Recorder {
public:
    void status(RelayStatus status, const std::string& text, const std::optional<AgentInfo>& agent)
    {
        std::string line(relay_status_name(status));
        if (!text.empty())
            line += ": " + text;
        if (agent)
            line += " [" + agent->id + "|" + agent->name + "]";
        add(std::move(line));
    }
    void message(const json& value) { add("> " + value.dump()); }

    std::vector<std::string> log() const
    {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    std::vector<std::string> statuses() const
    {
        std::vector<std::string> out;
        for (auto& line : log()) {
            if (!line.starts_with("> "))
                out.push_back(line);
        }
        return out;
    }
    std::vector<std::string> messages() const
    {
        std::vector<std::string> out;
        for (auto& line : log()) {
            if (line.starts_with("> "))
                out.push_back(line.substr(2));
        }
        return out;
    }
    // The first `n` statuses, once there are that many (fewer if they never come).
    std::vector<std::string> first_statuses(size_t n) const
    {
        eventually([&] { return statuses().size() >= n; });
        auto all = statuses();
        all.resize(std::min(all.size(), n));
        return all;
    }
    bool saw_status(std::string_view line) const
    {
        return eventually([&] {
            auto all = statuses();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }

private:
    void add(std::string line)
    {
        std::lock_guard lock(m_mutex);
        m_log.push_back(std::move(line));
    }
    mutable std::mutex m_mutex;
    std::vector<std::string> m_log;
};

// One relay session with shortened delays, its handlers writing to a
// recorder; stopped and waited for when it goes.
struct RelayRun {
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<RelaySession> session;

    explicit RelayRun(std::string url, const std::function<void(RelaySettings&)>& adjust = {})
    {
        auto settings = std::make_shared<RelaySettings>();
        settings->url = std::move(url);
        settings->token = "agent-token";
        settings->user_agent = "BrelvaneDesktop/0.1.0 (linux)";
        settings->reconnect_delays = { 10ms, 30ms, 100ms };
        settings->standby_retry = 50ms;
        settings->open_limit = 500ms;
        // Long enough that a loaded machine never trips it; the tests of the
        // limit shorten it.
        settings->silence_limit = 5s;
        settings->stop_flush_limit = 2s;
        settings->on_status = std::make_shared<const RelayStatusHandler>(
            [recorder = recorder](RelayStatus status, const std::string& text, const std::optional<AgentInfo>& agent) {
                recorder->status(status, text, agent);
            });
        settings->on_message = std::make_shared<const RelayMessageHandler>(
            [recorder = recorder](json message) { recorder->message(message); });
        if (adjust)
            adjust(*settings);
        session = std::make_shared<RelaySession>(settings);
    }
    ~RelayRun() { stop(); }

    void start() { relay_start(test_executor(), session); }
    // Stops the session and waits for its task.
    void stop()
    {
        if (auto task = relay_stop(session))
            (void)task->wait_blocking();
    }
    void send(const json& message) { relay_send(*session->outbox, message); }
    // The task ended by itself and left its cancelled token in the slot.
    bool ended_by_itself()
    {
        return eventually([&] {
            std::lock_guard lock(session->task_mutex);
            return session->task && session->task->cancel.is_cancelled() && session->task->task.is_finished();
        });
    }
};

TEST(RelayConnectionUrl, TurnsHttpIntoWsAndAppendsTheHostPath)
{
    struct Case {
        std::string url;
        bool standby;
        std::string expected;
    };
    const std::vector<Case> cases {
        { "https://relay.example", false, "wss://relay.example/host" },
        { "http://127.0.0.1:8080", true, "ws://127.0.0.1:8080/host?standby=1" },
        { "https://relay.example/base/", false, "wss://relay.example/base//host" },
        { "wss://relay.example", false, "wss://relay.example/host" },
        { "HTTPS://relay.example", false, "HTTPS://relay.example/host" },
        { "htt", false, "htt/host" },
        { "http", false, "ws/host" },
        { "", true, "/host?standby=1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_connection_url(c.url, c.standby), c.expected) << c.url;
}

TEST(AgentInfoFromHello, ReadsTextsAndWritesOtherValues)
{
    struct Case {
        json agent;
        AgentInfo expected;
    };
    const std::vector<Case> cases {
        { { { "id", "a-1" }, { "name", "Desk" } }, { "a-1", "Desk" } },
        { { { "id", 7 }, { "name", nullptr } }, { "7", "" } },
        { { { "id", 42.5 }, { "name", true } }, { "42.5", "true" } },
        { { { "id", json::array({ 1, "x" }) }, { "name", { { "b", 1 }, { "a", 2 } } } }, { "[1,\"x\"]", "{\"a\":2,\"b\":1}" } },
        { { { "name", "only" } }, { "", "only" } },
        { "text", { "", "" } },
        { nullptr, { "", "" } },
        { json::array({ "id", "name" }), { "", "" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent_info_from_hello(c.agent), c.expected) << c.agent.dump();
}

// The relay's texts reach the websocket layer as binary frames, however the
// reads split the stream; everything else passes unchanged.
TEST(RelayFrameKinds, MarksTextFramesHoweverTheReadsSplit)
{
    using namespace std::string_literals;
    std::string stream = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    std::string expected = stream;
    auto frame = [&](const std::string& head, const std::string& payload, const std::string& marked_head) {
        stream += head + payload;
        expected += marked_head + payload;
    };
    const std::string lookalikes(256, '\x81');
    frame("\x81\x05", "hello", "\x82\x05");
    // One text in two fragments, a ping between them.
    frame("\x01\x03", "abc", "\x02\x03");
    frame("\x89\x01", "\x81", "\x89\x01");
    frame("\x80\x02", "de", "\x80\x02");
    frame("\x82\x7e\x01\x00"s, lookalikes, "\x82\x7e\x01\x00"s);
    frame("\x81\x7f\0\0\0\0\0\x01\0\0"s, std::string(65536, '\x81'), "\x82\x7f\0\0\0\0\0\x01\0\0"s);
    frame("\x82\x82mask", "\x81\x81", "\x82\x82mask");
    frame("\x81\x00"s, "", "\x82\x00"s);
    frame("\x88\x02", "\x03\xe8", "\x88\x02");
    for (size_t chunk : { size_t(1), size_t(2), size_t(3), size_t(5), size_t(13), stream.size() }) {
        RelayFrameKinds kinds;
        std::string seen = stream;
        for (size_t at = 0; at < seen.size(); at += chunk)
            kinds.scan(reinterpret_cast<unsigned char*>(seen.data() + at), std::min(chunk, seen.size() - at));
        EXPECT_TRUE(seen == expected) << "chunks of " << chunk;
        std::vector<bool> texts;
        for (int i = 0; i < 7; ++i)
            texts.push_back(kinds.take_text());
        EXPECT_EQ(texts, (std::vector<bool> { true, true, false, true, false, true, false })) << "chunks of " << chunk;
    }
}

TEST(RelayConnection, UnreachableRelayRetriesAfterEachDelay)
{
    struct Case {
        std::vector<RelayDuration> delays;
        // The seconds each "error" shows, in turn.
        std::vector<int> seconds;
    };
    const std::vector<Case> cases {
        // The built delays; only the first is shown, none is waited for.
        { { 1s, 3s, 10s, 30s, 60s }, { 1 } },
        // Half a second rounds up; the last delay repeats.
        { { 5ms, 20ms, 500ms }, { 0, 0, 1, 1 } },
    };
    for (const auto& c : cases) {
        RelayRun run(fmt::format("http://127.0.0.1:{}", closed_port()),
            [&](RelaySettings& s) { s.reconnect_delays = c.delays; });
        run.start();
        std::vector<std::string> expected;
        for (int seconds : c.seconds) {
            expected.push_back("connecting");
            expected.push_back(error_line("connection lost", seconds));
        }
        EXPECT_EQ(run.recorder->first_statuses(expected.size()), expected);
    }
}

TEST(RelayConnection, AttemptCountStartsAgainOnlyOnHello)
{
    // Four connections end before any "hello", so the fourth waits the last
    // delay; the fifth says "hello" and its end waits the first again.
    RelayServer relay({ { {}, { Step::drop() } }, { {}, { Step::drop() } }, { {}, { Step::drop() } },
                          { {}, { Step::drop() } }, { {}, { Step::send(R"({"type":"hello"})"), Step::drop() } },
                          { {}, { Step::drop() } } });
    RelayRun run(relay.url(), [](RelaySettings& s) { s.reconnect_delays = { 2ms, 4ms, 6ms, 500ms }; });
    run.start();
    const std::vector<std::string> expected { "connecting", error_line("connection lost", 0), "connecting",
        error_line("connection lost", 0), "connecting", error_line("connection lost", 0), "connecting",
        error_line("connection lost", 1), "connecting", "connected", error_line("connection lost", 0), "connecting",
        error_line("connection lost", 0) };
    EXPECT_EQ(run.recorder->first_statuses(expected.size()), expected);
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(relay.record(i).target, "/host") << i;
}

TEST(RelayConnection, OpeningRequestCarriesTokenAndUserAgent)
{
    struct Case {
        std::string token;
        std::string user_agent;
        std::optional<std::string> authorization;
        std::optional<std::string> sent_user_agent;
    };
    const std::vector<Case> cases {
        { "agent-token", "BrelvaneDesktop/0.1.0 (linux)", "Bearer agent-token", "BrelvaneDesktop/0.1.0 (linux)" },
        // Values that cannot be header values are left out; the attempt goes on.
        { "agent\x01token", "BrelvaneDesktop/0.1.0 (linux)", std::nullopt, "BrelvaneDesktop/0.1.0 (linux)" },
        { "agent-token", "Brelvane\r\nX-Injected: 1", "Bearer agent-token", std::nullopt },
    };
    for (const auto& c : cases) {
        RelayServer relay({}, { {}, { Step::send(R"({"type":"hello"})") } });
        RelayRun run(relay.url(), [&](RelaySettings& s) {
            s.token = c.token;
            s.user_agent = c.user_agent;
        });
        run.start();
        EXPECT_EQ(run.recorder->first_statuses(2), (std::vector<std::string> { "connecting", "connected" }));
        auto record = relay.record(0);
        EXPECT_EQ(record.target, "/host");
        EXPECT_EQ(record.authorization, c.authorization);
        EXPECT_EQ(record.user_agent, c.sent_user_agent);
    }
}

TEST(RelayConnection, AnswersPingsAndHandsOnOtherMessages)
{
    RelayServer relay({ { {},
        {
            Step::send(R"({"type":"ping","extra":1})"),
            Step::send(R"({"type":"hello","agent":{"id":7,"name":null},"features":["text"]})"),
            Step::send(R"({"type":"replaced"})"),
            Step::send(R"({"no":"type"})"),
            Step::send(R"({"type":5})"),
            Step::send(R"([{"type":"prompt"}])"),
            Step::send("not json"),
            // Not UTF-8: dropped as no JSON, the connection goes on.
            Step::send("{\"type\":\"prompt\",\"text\":\"\xc3\x28\"}"),
            Step::send("{\"type\":\"prompt\",\"text\":\"" + std::string(70000, 'x') + "\xff\"}"),
            Step::send(R"({"type":"prompt","text":"hi"})"),
            Step::send(R"({"type":"hello","agent":"text"})"),
            Step::send(R"({"type":"hello"})"),
            Step::send(R"({"type":"end"})"),
        } } });
    RelayRun run(relay.url());
    run.start();
    ASSERT_TRUE(eventually([&] {
        auto messages = run.recorder->messages();
        return !messages.empty() && messages.back() == R"({"type":"end"})";
    }));
    const std::vector<std::string> expected {
        "connecting",
        "connected [7|]",
        R"(> {"agent":{"id":7,"name":null},"features":["text"],"type":"hello"})",
        R"(> {"no":"type"})",
        R"(> {"type":5})",
        R"(> {"text":"hi","type":"prompt"})",
        "connected [|]",
        R"(> {"agent":"text","type":"hello"})",
        "connected",
        R"(> {"type":"hello"})",
        R"(> {"type":"end"})",
    };
    EXPECT_EQ(run.recorder->log(), expected);
    EXPECT_TRUE(eventually([&] { return !relay.record(0).frames.empty(); }));
    EXPECT_EQ(relay.record(0).frames, std::vector<std::string> { R"({"type":"pong"})" });
}

TEST(RelayConnection, AHandlerThatThrowsDoesNotEndTheConnection)
{
    RelayServer relay({ { {},
        { Step::send(R"({"type":"hello"})"), Step::send(R"({"type":"boom"})"), Step::send(R"({"type":"end"})") } } });
    RelayRun run(relay.url(), [&](RelaySettings& s) {
        s.on_message = std::make_shared<const RelayMessageHandler>([inner = s.on_message](json message) {
            if (message["type"] == "boom")
                throw std::runtime_error("boom");
            (*inner)(std::move(message));
        });
    });
    run.start();
    ASSERT_TRUE(eventually([&] {
        auto messages = run.recorder->messages();
        return !messages.empty() && messages.back() == R"({"type":"end"})";
    }));
    EXPECT_EQ(run.recorder->log(),
        (std::vector<std::string> { "connecting", "connected", R"(> {"type":"hello"})", R"(> {"type":"end"})" }));
    EXPECT_EQ(relay.count(), 1u);
}

// While the connection cannot send (the relay reads nothing), it reads no
// further than one message ahead: a relay that floods it fills the socket's
// buffers and waits instead of our memory. Nothing is lost once the relay
// reads again.
TEST(RelayConnection, AFloodingRelayThatDoesNotReadIsHeldBack)
{
    constexpr size_t kFlood = 96;
    constexpr size_t kSends = 16;
    const std::string padding(128 * 1024, 'x');  // 12 MiB of flood
    RelayPlan plan;
    plan.reads = false;
    plan.steps.push_back(Step::send(R"({"type":"hello"})"));
    RelayServer relay({ plan });

    std::mutex mutex;
    std::vector<int64_t> seen;
    RelayRun run(relay.url(), [&](RelaySettings& s) {
        s.silence_limit = 60s;
        s.on_message = std::make_shared<const RelayMessageHandler>([&](json message) {
            if (message["type"] != "flood")
                return;
            std::lock_guard lock(mutex);
            seen.push_back(message["n"].get<int64_t>());
        });
    });
    run.start();
    ASSERT_TRUE(run.recorder->saw_status("connected"));

    // 16 MiB the relay does not read: the connection's sends soon wait.
    const std::string big(1024 * 1024, 'y');
    for (size_t i = 0; i < kSends; ++i)
        run.send(json { { "type", "big" }, { "n", i }, { "pad", big } });
    for (size_t i = 0; i < kFlood; ++i)
        relay.act(0, Step::send(json { { "type", "flood" }, { "n", i }, { "pad", padding } }.dump()));

    // Wait until the relay has written the whole flood or has made no
    // progress for a while.
    const size_t total = 1 + kFlood;
    size_t done = 0;
    size_t still = 0;
    while (done < total && still < 25) {
        std::this_thread::sleep_for(20ms);
        size_t now = relay.record(0).steps_done;
        still = now == done ? still + 1 : 0;
        done = now;
    }
    EXPECT_LT(done, total) << "the whole flood was read while the connection could not send";

    relay.start_reading(0);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return seen.size() == kFlood;
    }, 60s));
    {
        std::lock_guard lock(mutex);
        for (size_t i = 0; i < kFlood; ++i)
            ASSERT_EQ(seen[i], static_cast<int64_t>(i));
    }
    ASSERT_TRUE(eventually([&] { return relay.record(0).frames.size() == kSends; }, 60s));
    for (size_t i = 0; i < kSends; ++i)
        EXPECT_EQ(json::parse(relay.record(0).frames[i])["n"], i);
}

TEST(RelayConnection, PongGoesOutAfterTextsQueuedBeforeThePing)
{
    RelayServer relay({ { {}, { Step::send(R"({"type":"hello"})") } } });
    RelayRun run(relay.url());
    run.start();
    ASSERT_TRUE(run.recorder->saw_status("connected"));
    // Enough texts that the ping arrives while some still wait in the queue.
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        json text = { { "type", "turn" }, { "n", i }, { "b", { { "y", 1 }, { "x", 2 } } } };
        run.send(text);
        expected.push_back(fmt::format(R"({{"b":{{"x":2,"y":1}},"n":{},"type":"turn"}})", i));
    }
    relay.act(0, Step::send(R"({"type":"ping"})"));
    expected.push_back(R"({"type":"pong"})");
    EXPECT_TRUE(eventually([&] { return relay.record(0).frames.size() >= expected.size(); }));
    auto frames = relay.record(0).frames;
    auto pong = std::find(frames.begin(), frames.end(), expected.back()) - frames.begin();
    EXPECT_EQ(pong, 500) << "the pong overtook texts queued before the ping (" << frames.size() << " frames)";
    EXPECT_TRUE(frames == expected) << "the texts went out as they were queued, each once";
    EXPECT_EQ(run.recorder->messages(), std::vector<std::string> { R"({"type":"hello"})" });
}

TEST(RelayConnection, CloseCodesDecideWhatFollows)
{
    const std::string hello = R"({"type":"hello","features":["text"]})";
    struct Case {
        Step end;
        std::string status;
        bool task_ends;
    };
    const std::vector<Case> cases {
        { Step::close(1000, "bye"), error_line("bye", 1), false },
        { Step::close(1000), error_line("code 1000", 1), false },
        { Step::close_without_code(), error_line("code 1005", 1), false },
        { Step::close(4002), error_line("code 4002", 1), false },
        { Step::close(1011, "maintenance (back soon)"), error_line("maintenance (back soon)", 1), false },
        { Step::drop(), error_line("connection lost", 1), false },
        { Step::close(4001), "replaced: " + kReplaced, true },
        { Step::close(4001, "another desktop"), "replaced: " + kReplaced, true },
        { Step::close(4003, "revoked"), "refused: " + kRefused, true },
    };
    for (const auto& c : cases) {
        RelayServer relay({ { {}, { Step::send(hello), c.end } } });
        // The built delays: the text shows 1 s and nothing waits for it.
        RelayRun run(relay.url(), [](RelaySettings& s) { s.reconnect_delays = { 1s, 3s, 10s, 30s, 60s }; });
        run.start();
        EXPECT_EQ(run.recorder->first_statuses(3), (std::vector<std::string> { "connecting", "connected", c.status }))
            << c.status;
        if (c.task_ends) {
            EXPECT_TRUE(run.ended_by_itself()) << c.status;
            EXPECT_EQ(run.recorder->statuses().size(), 3u) << c.status;
            EXPECT_EQ(relay.count(), 1u) << c.status;
        }
    }
}

// Once the relay's close frame has arrived its code decides what follows,
// whatever the rest of the closing handshake does: the relay may close its
// socket at once (the answer and the TLS teardown then meet a reset) or keep
// it open and never answer (the handshake is given up after the close limit).
TEST(RelayConnection, TheCloseFrameDecidesWhateverTheTeardownDoes)
{
    const std::string hello = R"({"type":"hello","features":["text"]})";
    struct Case {
        bool tls;
        // Else the relay keeps its socket open and reads nothing more.
        bool relay_drops;
        uint16_t code;
        std::string reason;
        std::string status;
        bool task_ends;
    };
    const std::vector<Case> cases {
        { true, true, 4001, "", "replaced: " + kReplaced, true },
        { true, true, 4003, "", "refused: " + kRefused, true },
        { true, true, 1000, "bye", error_line("bye", 1), false },
        { false, true, 4003, "", "refused: " + kRefused, true },
        { true, false, 4003, "revoked", "refused: " + kRefused, true },
        { true, false, 4001, "", "replaced: " + kReplaced, true },
        { false, false, 4002, "", error_line("code 4002", 1), false },
    };
    for (const auto& c : cases) {
        const std::string label = fmt::format("{} {} {}", c.tls ? "wss" : "ws", c.relay_drops ? "drops" : "holds", c.code);
        RelayPlan plan;
        plan.reads = c.relay_drops;
        plan.steps = { Step::send(hello), Step::close_frame(c.code, c.reason) };
        if (c.relay_drops)
            plan.steps.push_back(Step::drop());
        RelayServer relay({ plan }, {}, { .tls = c.tls });
        RelayRun run(relay.url(c.tls ? "https" : "http"), [&](RelaySettings& s) {
            s.reconnect_delays = { 1s, 3s, 10s, 30s, 60s };
            s.silence_limit = 60s;
            s.close_limit = 200ms;
            if (c.tls)
                s.extra_ca_file = fixture("loopback-cert.pem");
        });
        run.start();
        EXPECT_EQ(run.recorder->first_statuses(3), (std::vector<std::string> { "connecting", "connected", c.status }))
            << label;
        if (c.task_ends) {
            EXPECT_TRUE(run.ended_by_itself()) << label;
            EXPECT_EQ(relay.count(), 1u) << label;
        }
    }
}

// A stop ends the connection within the flush limit even while a frame is
// on its way to a relay that stopped reading. When the relay reads again in
// time, that frame is not cut short: the texts queued after it and the close
// frame follow.
TEST(RelayConnection, AStopDoesNotWaitForARelayThatStoppedReading)
{
    // More than the socket buffers of both ends hold, less than the relay's
    // largest message.
    const json big = { { "type", "big" }, { "pad", std::string(12 * 1024 * 1024, 'b') } };
    struct Case {
        bool reads_again;
        RelayDuration flush_limit;
    };
    for (const Case c : { Case { false, 200ms }, Case { true, 120s } }) {
        RelayPlan plan;
        plan.reads = false;
        plan.steps = { Step::send(R"({"type":"hello"})") };
        RelayServer relay({ plan });
        RelayRun run(relay.url(), [&](RelaySettings& s) {
            s.silence_limit = 120s;
            s.stop_flush_limit = c.flush_limit;
        });
        run.start();
        ASSERT_TRUE(run.recorder->saw_status("connected"));
        run.send(big);
        // The frame has begun and cannot get through.
        ASSERT_TRUE(eventually([&] { return relay.unread(0) > 0; }));
        run.send({ { "type", "after" } });
        auto task = relay_stop(run.session);
        ASSERT_TRUE(task.has_value());
        if (c.reads_again)
            relay.start_reading(0);
        ASSERT_TRUE(eventually([&] { return task->is_finished(); }, c.reads_again ? 120s : 10s)) << c.reads_again;
        relay.start_reading(0);
        EXPECT_TRUE(eventually([&] { return relay.record(0).ended; }, 60s)) << c.reads_again;
        auto record = relay.record(0);
        if (c.reads_again) {
            EXPECT_EQ(record.frames, (std::vector<std::string> { big.dump(), R"({"type":"after"})" }));
            EXPECT_EQ(record.close_code, 1000);
        } else {
            EXPECT_TRUE(record.frames.empty());
            EXPECT_FALSE(record.close_code.has_value());
        }
    }
}

// A relay address or an agent token that cannot be used is told once for the
// session, not at every attempt.
TEST(RelayConnection, AnUnusableAddressOrTokenIsToldOnce)
{
    RelayServer relay({}, { RelayPlan::Answer::refuse, {} });
    struct Case {
        std::string url;
        std::string token;
        std::string line;
    };
    const std::vector<Case> cases {
        { "http://example.invalid", "agent-token",
            "relay: the relay address is not a secure or loopback websocket address; not dialled\n" },
        { relay.url(), "agent\x01token", "relay: the agent token is not a valid header value; it is not sent\n" },
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        {
            RelayRun run(c.url, [&](RelaySettings& s) { s.token = c.token; });
            run.start();
            // Three attempts.
            EXPECT_EQ(run.recorder->first_statuses(6).size(), 6u) << c.url;
        }
        const std::string told = ::testing::internal::GetCapturedStderr();
        size_t count = 0;
        for (size_t at = told.find(c.line); at != std::string::npos; at = told.find(c.line, at + 1))
            ++count;
        EXPECT_EQ(count, 1u) << told;
    }
}

TEST(RelayConnection, StandbyRetriesQuietlyUntilHello)
{
    const auto standby_hello = Step::send(R"({"type":"hello","features":[1,"text","standby"]})");
    {
        RelayServer relay({
            { {}, { standby_hello, Step::close(4001) } },
            { {}, { Step::close(4001, "still there") } },
            { {}, { Step::close(1011, "busy") } },
            { RelayPlan::Answer::refuse, {} },
            { {}, { Step::drop() } },
            { {}, { Step::send(R"({"type":"ping"})"), Step::send(R"({"type":"tabs"})") } },
            { {}, { Step::send(R"({"type":"hello","features":["text"]})"), Step::close(1000) } },
        });
        // The silence limit ends the sixth connection.
        RelayRun run(relay.url(), [](RelaySettings& s) { s.silence_limit = 300ms; });
        run.start();
        const std::vector<std::string> expected { "connecting", "connected", "replaced: " + kStandby, "connected",
            error_line("code 1000", 0), "connecting" };
        EXPECT_EQ(run.recorder->first_statuses(expected.size()), expected);
        EXPECT_TRUE(eventually([&] { return !relay.record(7).target.empty(); }));
        std::vector<std::string> targets;
        for (size_t i = 0; i < 8; ++i)
            targets.push_back(relay.record(i).target);
        EXPECT_EQ(targets,
            (std::vector<std::string> { "/host", "/host?standby=1", "/host?standby=1", "/host?standby=1",
                "/host?standby=1", "/host?standby=1", "/host?standby=1", "/host" }));
        // A standby connection answers pings and hands messages on.
        EXPECT_EQ(relay.record(5).frames, std::vector<std::string> { R"({"type":"pong"})" });
        auto messages = run.recorder->messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), R"({"type":"tabs"})"), messages.end());
    }
    {
        // The token refused while in standby still ends the task.
        RelayServer relay({ { {}, { standby_hello, Step::close(4001) } }, { {}, { Step::close(4003) } } });
        RelayRun run(relay.url());
        run.start();
        const std::vector<std::string> expected { "connecting", "connected", "replaced: " + kStandby, "refused: " + kRefused };
        EXPECT_EQ(run.recorder->first_statuses(expected.size()), expected);
        EXPECT_TRUE(run.ended_by_itself());
        EXPECT_EQ(relay.record(1).target, "/host?standby=1");
    }
}

TEST(RelayConnection, SilentRelayIsDroppedAndFramesKeepItOpen)
{
    {
        // The desktop's own sends do not count as the relay speaking.
        RelayServer relay({ { {}, { Step::send(R"({"type":"hello"})") } } });
        RelayRun run(relay.url(), [](RelaySettings& s) { s.silence_limit = 300ms; });
        run.start();
        ASSERT_TRUE(run.recorder->saw_status("connected"));
        bool dropped = eventually([&] {
            run.send({ { "type", "busy" } });
            std::this_thread::sleep_for(10ms);
            return run.recorder->statuses().size() >= 3;
        });
        ASSERT_TRUE(dropped);
        EXPECT_EQ(run.recorder->statuses()[2], error_line("connection lost", 0));
        EXPECT_TRUE(eventually([&] { return relay.record(0).ended; }));
        auto record = relay.record(0);
        EXPECT_FALSE(record.close_code.has_value()) << "no close frame on a silent relay";
        EXPECT_FALSE(record.frames.empty());
    }
    {
        // Websocket pings, then texts, each phase longer than the limit.
        std::vector<Step> steps { Step::send(R"({"type":"hello"})") };
        for (int i = 0; i < 16; ++i) {
            steps.push_back(Step::wait(50ms));
            steps.push_back(Step::ping());
        }
        for (int i = 0; i < 16; ++i) {
            steps.push_back(Step::wait(50ms));
            steps.push_back(Step::send(R"({"type":"tick"})"));
        }
        steps.push_back(Step::close(1000, "done"));
        RelayServer relay({ { {}, steps } });
        RelayRun run(relay.url(), [](RelaySettings& s) { s.silence_limit = 500ms; });
        run.start();
        EXPECT_EQ(run.recorder->first_statuses(3),
            (std::vector<std::string> { "connecting", "connected", error_line("done", 0) }));
        EXPECT_EQ(run.recorder->messages().size(), 17u);
    }
}

TEST(RelayOutbox, OnlyAnOpenConnectionTakesTexts)
{
    RelayServer relay({ { RelayPlan::Answer::silent, {} }, { RelayPlan::Answer::refuse, {} } },
        { {}, { Step::send(R"({"type":"hello"})") } });
    RelayRun run(relay.url());
    run.start();
    // The first attempt waits on a handshake that is never answered.
    ASSERT_TRUE(eventually([&] { return !relay.record(0).target.empty(); }));
    run.send({ { "type", "while-opening" } });
    ASSERT_TRUE(run.recorder->saw_status(error_line("connection lost", 0)));
    // Waiting, or opening the refused second connection.
    run.send({ { "type", "while-waiting" } });
    ASSERT_TRUE(run.recorder->saw_status("connected"));

    // Texts queued just before the stop go out ahead of the close frame.
    std::vector<std::string> expected;
    for (int i = 0; i < 20; ++i) {
        run.send({ { "n", i } });
        expected.push_back(fmt::format(R"({{"n":{}}})", i));
    }
    auto task = relay_stop(run.session);
    run.send({ { "type", "after-stop" } });
    ASSERT_TRUE(task.has_value());
    EXPECT_TRUE(task->wait_blocking().has_value());
    EXPECT_TRUE(eventually([&] { return relay.record(2).ended; }));
    auto record = relay.record(2);
    EXPECT_EQ(record.frames, expected);
    EXPECT_EQ(record.close_code, 1000);
    EXPECT_EQ(record.close_reason, "closed");
    EXPECT_EQ(relay.count(), 3u);
}

TEST(RelaySession, StartAndStopKeepOneTask)
{
    const RelayPlan hello { {}, { Step::send(R"({"type":"hello"})") } };
    {
        RelayServer relay({}, hello);
        RelayRun run(relay.url());
        EXPECT_FALSE(relay_stop(run.session).has_value());
        run.start();
        run.start();
        ASSERT_TRUE(run.recorder->saw_status("connected"));
        auto first = relay_stop(run.session);
        auto second = relay_stop(run.session);
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(second.has_value());
        (void)first->wait_blocking();
        EXPECT_TRUE(eventually([&] { return relay.record(0).ended; }));
        EXPECT_EQ(relay.record(0).close_code, 1000);
        EXPECT_EQ(relay.count(), 1u);
        EXPECT_EQ(run.recorder->statuses(), (std::vector<std::string> { "idle", "connecting", "connected", "idle", "idle" }));
    }
    {
        // A task that ended on a refused token leaves room for a new one.
        RelayServer relay({ { {}, { Step::send(R"({"type":"hello"})"), Step::close(4003) } } }, hello);
        RelayRun run(relay.url());
        run.start();
        ASSERT_TRUE(run.ended_by_itself());
        run.start();
        EXPECT_EQ(run.recorder->first_statuses(5),
            (std::vector<std::string> { "connecting", "connected", "refused: " + kRefused, "connecting", "connected" }));
        EXPECT_EQ(relay.count(), 2u);
    }
}

TEST(RelaySession, NothingReachesTheHandlersAfterStop)
{
    std::vector<Step> flood { Step::send(R"({"type":"hello"})") };
    for (int i = 0; i < 3000; ++i)
        flood.push_back(Step::send(fmt::format(R"({{"type":"tabs","n":{}}})", i)));
    // The race it guards against is narrow; a few rounds give it a chance.
    for (int round = 0; round < 40; ++round) {
        RelayServer relay({}, { {}, flood });
        RelayRun run(relay.url());
        run.start();
        ASSERT_TRUE(eventually([&] { return run.recorder->messages().size() >= size_t(10 + 20 * (round % 10)); }));
        auto task = relay_stop(run.session);
        auto seen = run.recorder->log();
        ASSERT_TRUE(task.has_value());
        (void)task->wait_blocking();
        EXPECT_EQ(seen.back(), "idle");
        auto after = run.recorder->log();
        after.erase(after.begin(), after.begin() + std::ptrdiff_t(std::min(seen.size(), after.size())));
        EXPECT_THAT(after, ::testing::IsEmpty()) << "reached the handlers after relay_stop returned, round " << round;
    }
}

// An address of this machine that is not loopback; none when it has none.
std::optional<std::string> outside_address()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return std::nullopt;
    std::optional<std::string> found;
    for (ifaddrs* it = list; it && !found; it = it->ifa_next) {
        if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET || (it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP))
            continue;
        char text[INET_ADDRSTRLEN];
        auto* address = reinterpret_cast<sockaddr_in*>(it->ifa_addr);
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST(RelaySafety, CleartextToAnotherHostOrUnusableUrlIsNeverDialled)
{
    RelayServer relay({}, { {}, { Step::send(R"({"type":"hello"})") } }, { .any_address = true });
    // Not secure and not loopback; then URLs that make no request at all.
    std::vector<std::string> urls { "http://example.invalid", "relay.example", "ws://" };
    if (auto address = outside_address()) {
        urls.push_back(relay.url("http", *address));
        urls.push_back(relay.url("ws", *address));
    }
    for (const auto& url : urls) {
        RelayRun run(url);
        run.start();
        const std::vector<std::string> expected { "connecting", error_line("connection lost", 0), "connecting",
            error_line("connection lost", 0) };
        EXPECT_EQ(run.recorder->first_statuses(expected.size()), expected) << url;
    }
    EXPECT_EQ(relay.count(), 0u);
}

TEST(RelayTls, TrustsTheExtraAuthorityAndChecksTheName)
{
    struct Case {
        std::string host;
        bool trusted;
        bool connects;
    };
    const std::vector<Case> cases {
        { "127.0.0.1", true, true },
        // The certificate names 127.0.0.1 only.
        { "localhost", true, false },
        { "127.0.0.1", false, false },
    };
    for (const auto& c : cases) {
        RelayServer relay({}, { {}, { Step::send(R"({"type":"hello"})") } }, { .tls = true });
        RelayRun run(relay.url("https", c.host), [&](RelaySettings& s) {
            if (c.trusted)
                s.extra_ca_file = fixture("loopback-cert.pem");
        });
        run.start();
        auto expected = c.connects ? std::vector<std::string> { "connecting", "connected" }
                                   : std::vector<std::string> { "connecting", error_line("connection lost", 0) };
        EXPECT_EQ(run.recorder->first_statuses(2), expected) << c.host;
        // The failing cases did reach the relay, and went no further than TLS.
        EXPECT_TRUE(eventually([&] { return relay.count() >= 1; })) << c.host;
        EXPECT_EQ(relay.upgraded_count() > 0, c.connects) << c.host;
        if (c.connects) {
            EXPECT_EQ(relay.record(0).authorization, "Bearer agent-token");
        }
    }
}

// The trust store is read on the blocking pool, once per process: a CA file
// that takes its time (here a FIFO nobody has written yet) holds no runtime
// worker, and a later session does not read it again.
TEST(RelayTls, TheTrustStoreIsReadOnceAndNeverOnARuntimeWorker)
{
    TempDir tmp;
    const std::filesystem::path ca = tmp.path() / "ca.pem";
    ASSERT_EQ(::mkfifo(ca.c_str(), 0600), 0);
    const std::string pem = read_text(fixture("loopback-cert.pem"));
    ASSERT_FALSE(pem.empty());

    // One worker: a read of the file on it would stop the whole runtime.
    Runtime runtime(1, 1);
    RelayServer relay({}, { {}, { Step::send(R"({"type":"hello"})") } }, { .tls = true });
    auto trusting = [&](RelaySettings& s) { s.extra_ca_file = ca; };
    RelayRun first(relay.url("https"), trusting);
    RelayRun second(relay.url("https"), trusting);
    // Whatever happens, a reader still waiting on the FIFO gets an end of
    // file before the sessions are stopped.
    struct Unblock {
        std::filesystem::path path;
        ~Unblock()
        {
            int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0)
                ::close(fd);
        }
    } unblock { ca };

    relay_start(runtime.executor(), first.session);
    // A writer can open the FIFO once a reader waits on it.
    int writer = -1;
    ASSERT_TRUE(eventually([&] {
        writer = ::open(ca.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
    }));
    std::atomic<bool> answered { false };
    asio::post(runtime.executor(), [&] { answered = true; });
    EXPECT_TRUE(eventually([&] { return answered.load(); }));
    ASSERT_EQ(::write(writer, pem.data(), pem.size()), static_cast<ssize_t>(pem.size()));
    ::close(writer);
    EXPECT_EQ(first.recorder->first_statuses(2), (std::vector<std::string> { "connecting", "connected" }));

    // Nobody writes the FIFO again: only the kept context lets this connect.
    relay_start(runtime.executor(), second.session);
    EXPECT_EQ(second.recorder->first_statuses(2), (std::vector<std::string> { "connecting", "connected" }));
}

}  // namespace
