/*
 * Tests a chat turn from end to end: relay messages go into the host as JSON, a scripted agent
 * plays the turn, and the checks read the relay messages, log lines and state that come out. The
 * `Turns` fixture connects the relay and readies two agents, then gathers outgoing messages across
 * calls, so tests count done events from the start of the test. Players such as `playing` and
 * `waiting_for` stand in for the agent's run, with cancel tokens holding a turn open where a test
 * needs overlap. Much of the host's work finishes on other threads, so a check waits for a
 * condition first and compares exact values afterwards.
 */
#include "host_fixture.h"

#include "base/host_paths.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// A prompt for chat `chat` from tab "tab-1" of site 7; `changes` replace
// members (null removes one).
json prompt(uint64_t chat, std::string turn_id, json changes = json::object())
{
    // Chat 42 with these defaults gets the chat key "7|42", since a non-zero site id goes before
    // the url. Every member a prompt needs is present, so a test's `changes` name just the one
    // thing it is about.
    json message = { { "type", "prompt" }, { "chatId", chat }, { "turnId", std::move(turn_id) },
        { "prompt", "Make the header blue.\nAnd the footer." }, { "tab", "tab-1" },
        { "site", { { "url", "https://shop.example.test/" }, { "id", 7 } } }, { "provider", "claude" },
        { "model", "sonnet" }, { "effort", "high" }, { "token", "chat-token" } };
    // A null json has no items, so a case written as `{}` leaves the defaults alone. Null means
    // removal here; a test cannot use this helper to send a member whose value is null.
    for (auto& [key, value] : changes.items()) {
        if (value.is_null())
            message.erase(key);
        else
            message[key] = value;
    }
    return message;
}

// Plays `events`, then gives `result`.
TurnPlayer playing(std::vector<TurnEvent> events, TurnResult result = TurnOutcome { "", "reply" })
{
    // Events and result are captured by value, so one player can serve several turns, and the
    // vectors passed in need not outlive the call.
    return [events, result](TurnRequest request) -> asio::awaitable<TurnResult> {
        // The events are reported back to back without a suspension between them, so with the
        // one-hour flush timer text leaves only at a tool or at the end.
        for (const auto& event : events)
            request.on_event(event);
        co_return result;
    };
}

// Starts its session, then runs until `go` (ending with `result`) or until it
// is stopped.
TurnPlayer waiting_for(CancelToken go, TurnResult result = TurnOutcome { "", "reply" })
{
    return [go, result](TurnRequest request) -> asio::awaitable<TurnResult> {
        // The session id is made from the chat number, "session-42" for chat 42, so chats running
        // side by side report different sessions.
        request.on_event(TurnSession { "session-" + std::to_string(request.chat_id), false });
        // Whichever token fires first resumes the turn. The cancel token is looked at afterwards,
        // so a turn that is both released and stopped counts as stopped.
        co_await (go.wait() || request.cancel.wait());
        if (request.cancel.is_cancelled())
            co_return TurnOutcome { .stopped = true };
        co_return result;
    };
}

// The test runtime's executor, refusing the next piece of work once `refuse`
// is set, as a runtime does that cannot take more. Only once: Asio cannot go
// on past a refusal where it hands work on from a destructor.
struct RefusingExecutor {
    // The wrapper is passed to the host as an `asio::any_io_executor`, which asks its target for
    // the properties below; each has to hand back a `RefusingExecutor`, or later work would go
    // around the refusal.
    asio::any_io_executor inner;
    // Shared, because Asio copies executors freely: the test and every copy must see the same
    // flag.
    std::shared_ptr<std::atomic<bool>> refuse;

    asio::execution_context& query(asio::execution::context_t) const noexcept
    {
        return asio::query(inner, asio::execution::context);
    }
    // Static and constexpr, so Asio can tell at compile time that this executor already never
    // blocks; `require` can then return it unchanged.
    static constexpr asio::execution::blocking_t::never_t query(asio::execution::blocking_t) noexcept
    {
        return asio::execution::blocking.never;
    }
    RefusingExecutor require(asio::execution::blocking_t::never_t) const { return *this; }
    // A preference may be ignored, so asking for possible blocking still gives the non-blocking
    // executor.
    RefusingExecutor prefer(asio::execution::blocking_t::possibly_t) const { return *this; }
    RefusingExecutor prefer(asio::execution::outstanding_work_t::tracked_t) const
    {
        // Work tracking has to reach the inner executor, as that is what keeps its context
        // running. The result is wrapped again with the same flag.
        return { asio::prefer(inner, asio::execution::outstanding_work.tracked), refuse };
    }
    RefusingExecutor prefer(asio::execution::outstanding_work_t::untracked_t) const
    {
        return { asio::prefer(inner, asio::execution::outstanding_work.untracked), refuse };
    }
    RefusingExecutor prefer(asio::execution::relationship_t::fork_t) const { return *this; }
    RefusingExecutor prefer(asio::execution::relationship_t::continuation_t) const { return *this; }
    template <class F>
    void execute(F&& f) const
    {
        // The exchange reads and clears the flag in one step, so with several threads submitting
        // work exactly one of them gets the exception. Nothing has been handed to the inner
        // executor by then.
        if (refuse->exchange(false))
            throw std::runtime_error("the runtime takes no more work");
        inner.execute(std::forward<F>(f));
    }
    // Two wrappers around one executor but with different flags behave differently, so the flag
    // pointer is part of equality.
    bool operator==(const RefusingExecutor& other) const noexcept { return inner == other.inner && refuse == other.refuse; }
    bool operator!=(const RefusingExecutor& other) const noexcept { return !(*this == other); }
};

// The host with a connected relay and two ready agents, plus helpers to send relay messages and
// wait for what comes back. A test that needs other timings changes a copy of `quick()` and passes
// it in.
class Turns : public HostFixture {
public:
    explicit Turns(HostTimings timings = quick(), std::optional<asio::any_io_executor> executor = std::nullopt)
        : HostFixture(timings, {}, std::move(executor))
    {
        // The relay is opened and the agents are scripted before the checks run, since a check is
        // what turns a script into the host's view of an agent. The last line of the constructor
        // drains what this setup sent, so tests see only their own messages.
        open_relay();
        ready(*claude, { model("sonnet", { "low", "high" }, "high"), model("opus") }, "sonnet");
        ready(*codex, { model("gpt-5") }, "gpt-5");
        (void)run(host->check_agent(std::string("claude")));
        (void)run(host->check_agent(std::string("codex")));
        (void)sent();
    }

    // Text waits for a tool, the turn's end or the test; everything else is
    // short.
    static HostTimings quick()
    {
        HostTimings t;
        t.text_flush = 1h;
        t.earlier_turn_grace = 1h;
        // With a look every 2 ms, a test that ends an agent update sees the waiting prompts go on
        // almost at once.
        t.update_poll = 2ms;
        t.folder_retry = 1ms;
        return t;
    }

    static void ready(ScriptedAgent& agent, std::vector<ModelInfo> models, std::string default_model)
    {
        agent.script([&](AgentScript& s) {
            // The empty account id is the agent's default account, which the usage limit tests
            // later see named by this address.
            s.accounts[""] = plan_account("me@example.com");
            s.models = std::move(models);
            s.default_model = std::move(default_model);
        });
    }

    void send(json message) { host->handle_relay_message(std::move(message)); }

    // The turn messages so far, once `dones` done events have come.
    std::vector<json> turn_messages(size_t dones)
    {
        // `sent()` hands over messages once, so they are collected in `m_seen` and earlier ones
        // stay visible to later calls. `dones` is therefore the total since the test began: the
        // second turn's wait passes 2, not 1. A timeout is not reported here; the caller gets what
        // has come and its own checks fail.
        eventually([&] {
            for (auto& message : sent())
                m_seen.push_back(std::move(message));
            return done_count() >= dones;
        });
        std::vector<json> turns;
        for (const auto& message : m_seen) {
            if (message["type"] == "turn")
                turns.push_back(message);
        }
        return turns;
    }
    // Their events only.
    std::vector<json> events(size_t dones)
    {
        // With 0 dones the wait is over at its first look, which gives a snapshot of the events so
        // far.
        std::vector<json> out;
        for (const auto& message : turn_messages(dones))
            out.push_back(message["event"]);
        return out;
    }
    json done_of(const std::string& turn_id, size_t dones)
    {
        // A missing done event gives a null json. Indexing that with a key yields null rather than
        // throwing, so a check such as `["ok"] == true` fails cleanly; a test can also compare
        // with nullptr to show that a turn has not ended.
        for (const auto& event : events(dones)) {
            if (event["type"] == "done" && event["turnId"] == turn_id)
                return event;
        }
        return nullptr;
    }

    std::vector<std::string> log() const
    {
        auto locked = host->state.lock();
        std::vector<std::string> texts;
        // The host keeps its newest line at the front, so walking backwards gives the lines in the
        // order they were written.
        for (auto it = locked->log.rbegin(); it != locked->log.rend(); ++it)
            texts.push_back(it->text);
        return texts;
    }
    bool logged(const std::string& line) const
    {
        // Polls, because a turn's log line may be written after its done event has been seen. Each
        // look takes and releases the state lock, so the host can go on in between.
        return eventually([&] {
            auto all = log();
            return std::find(all.begin(), all.end(), line) != all.end();
        });
    }
    // The guard lives until the end of the statement, so the size is read under the lock.
    size_t running() const { return host->state.lock()->running.size(); }

    // Waits until the turn events so far satisfy `condition`.
    bool wait_until(const std::function<bool(const std::vector<json>&)>& condition)
    {
        // Unlike `turn_messages` this can wait for something in the middle of a turn. It drains
        // into the same `m_seen`, so messages consumed here are still there for a later `events`
        // call.
        return eventually([&] {
            for (auto& message : sent())
                m_seen.push_back(std::move(message));
            std::vector<json> events;
            for (const auto& message : m_seen) {
                if (message["type"] == "turn")
                    events.push_back(message["event"]);
            }
            return condition(events);
        });
    }

private:
    size_t done_count() const
    {
        // Looks only at what has been drained already, so callers drain `sent()` first.
        size_t n = 0;
        for (const auto& message : m_seen)
            n += message["type"] == "turn" && message["event"]["type"] == "done" ? 1 : 0;
        return n;
    }
    // The relay messages taken from `sent()` so far, oldest first, including those that are not
    // turn messages.
    std::vector<json> m_seen;
};

// How log lines name chat 42: the chat number and the host part of the site's url. Tests with
// other chats build their own.
const std::string kLabel = "Chat 42 on shop.example.test";

}  // namespace

// ---------------------------------------------------------------------------
// The main road

TEST(ChatTurn, APromptRunsOnTheAgentAndItsReplyStreamsBack)
{
    Turns f;
    // The tool sends the gathered "Looking at it." and is not itself an event for the relay. "
    // Done." is then held by the one-hour timer, so both compaction events overtake it, and it
    // goes out when the turn ends.
    f.claude->script([](AgentScript& s) {
        s.turn = playing({ TurnSession { "s-1", true }, TurnText { "Looking" }, TurnText { " at it." }, TurnTool { "Read" },
                             TurnText { " Done." }, TurnCompaction { "start" }, TurnCompaction { "done" } },
            TurnOutcome { "", "ignored: the streamed text wins" });
    });
    f.send(prompt(42, "t-1"));
    auto messages = f.turn_messages(1);
    // The accepted event, two texts, two compaction events and the done event.
    ASSERT_EQ(messages.size(), 6u);
    // nlohmann's default object sorts its keys, so the dumped text is the same however the host
    // built the message.
    EXPECT_EQ(messages[0].dump(),
        R"({"chat":42,"event":{"fresh":true,"turnId":"t-1","type":"accepted"},"tab":"tab-1","type":"turn"})");
    std::vector<std::string> events;
    for (size_t i = 1; i < messages.size(); ++i)
        events.push_back(messages[i]["event"].dump());
    EXPECT_THAT(events,
        ::testing::ElementsAre(R"({"text":"Looking at it.","turnId":"t-1","type":"text"})",
            R"({"status":"start","turnId":"t-1","type":"compaction"})",
            R"({"status":"done","turnId":"t-1","type":"compaction"})",
            R"({"text":" Done.","turnId":"t-1","type":"text"})",
            R"({"ok":true,"text":"Looking at it. Done.","turnId":"t-1","type":"done"})"));
    // The done event can be seen before the last log line is there, so wait for that line before
    // comparing the whole log.
    ASSERT_TRUE(f.logged(kLabel + ": finished."));
    EXPECT_THAT(f.log(),
        ::testing::ElementsAre(kLabel + ": started on Claude Code (Label sonnet).",
            kLabel + ": compacted the session before the turn.", kLabel + ": finished."));

    auto started = f.claude->started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].executable, "/usr/bin/agent");
    // No session is recorded for this chat yet, so the agent is told to begin a new one.
    EXPECT_EQ(started[0].session_id, "");
    EXPECT_EQ(started[0].prompt, "Make the header blue.\nAnd the footer.");
    EXPECT_EQ(started[0].model, "sonnet");
    EXPECT_EQ(started[0].effort, "high");
    EXPECT_EQ(started[0].site, "https://shop.example.test/");
    EXPECT_EQ(started[0].agent_token, "chat-token");
    // No folder means the default account.
    EXPECT_EQ(started[0].account_dir, std::nullopt);
    EXPECT_EQ(started[0].chat_id, 42u);

    // This wait must come before the lock below: `running()` takes the state lock itself, and the
    // host needs that lock to remove the turn.
    ASSERT_TRUE(eventually([&] { return f.running() == 0; }));
    auto locked = f.host->state.lock();
    ASSERT_EQ(locked->recent.size(), 1u);
    const auto& record = locked->recent.front();
    EXPECT_EQ(record.status, "done");
    // The record keeps only the first line of the prompt, while the agent got both.
    EXPECT_EQ(record.prompt, "Make the header blue.");
    EXPECT_EQ(record.model_label, "Label sonnet");
    EXPECT_EQ(record.chat, 42u);
    EXPECT_TRUE(locked->starting.empty());
}

TEST(ChatTurn, TextIsGatheredUntilTheTimerAndSentInPiecesOfAtMost8000Characters)
{
    // The only change is a flush timer short enough to fire while the turn waits for `go`.
    HostTimings timings = Turns::quick();
    timings.text_flush = 20ms;
    Turns f(timings);
    CancelToken go;
    std::string long_text;
    for (int i = 0; i < 20000; ++i)
        long_text += "\u00e9";  // two bytes, one character
    f.claude->script([&](AgentScript& s) {
        // The 500 characters wait for the timer because nothing else would send them. The long
        // text comes after `go`, right before the end, so it is the end of the turn that sends it.
        s.turn = [go, long_text](TurnRequest request) -> asio::awaitable<TurnResult> {
            for (int i = 0; i < 250; ++i)
                request.on_event(TurnText { "ab" });
            co_await go.wait();
            // Sent by the end of the turn, before the done event.
            request.on_event(TurnText { long_text });
            co_return TurnOutcome {};
        };
    });
    f.send(prompt(42, "t-1"));
    // Text as the newest event shows that the timer has fired; releasing the turn earlier would
    // let the two texts run together.
    ASSERT_TRUE(f.wait_until([](const std::vector<json>& events) { return !events.empty() && events.back()["type"] == "text"; }));
    go.cancel();
    auto events = f.events(1);
    // One text from the timer, three pieces of the long text and the done event. There is no
    // accepted event, as this player reports no session.
    ASSERT_EQ(events.size(), 5u);
    std::string pieces;
    for (int i = 0; i < 250; ++i)
        pieces += "ab";
    EXPECT_EQ(events[0]["text"], pieces);  // one event for all 250
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(events[i]["type"], "text");
        // Pieces are measured in characters and `substr` in bytes. The 20,000 two-byte characters
        // split into 8,000, 8,000 and 4,000, which is 16,000 bytes at offset 0, 16,000 at 16,000
        // and 8,000 at 32,000.
        EXPECT_EQ(events[i]["text"].get<std::string>(), long_text.substr((i - 1) * 16000, i == 3 ? 8000 : 16000)) << i;
    }
    // 40,502 bytes as a JSON string: cut to four fifths of its 40,500 bytes,
    // where a character starts.
    ASSERT_EQ(events[4]["type"], "done");
    std::string whole = events[0]["text"].get<std::string>() + long_text;
    // Four fifths of 40,500 is 32,400: the 500 single-byte characters and 31,900 bytes of two-byte
    // ones. That is 15,950 whole characters, so the cut need not move. The streamed pieces above
    // are not shortened, only the reply repeated in the done event.
    EXPECT_EQ(events[4]["text"].get<std::string>(), whole.substr(0, 32400));
}

TEST(ChatTurn, AToolSendsThePendingTextAtOnceAndALongReplyIsCutToFit)
{
    Turns f;
    CancelToken go;
    f.claude->script([&](AgentScript& s) {
        // The turn stays open after the tool, so the test can look at its live state, which
        // belongs to a running turn.
        s.turn = [go](TurnRequest request) -> asio::awaitable<TurnResult> {
            request.on_event(TurnText { "before the tool" });
            request.on_event(TurnTool { "Edit" });
            co_await go.wait();
            co_return TurnOutcome { "", std::string(60000, 'x') };
        };
    });
    f.send(prompt(42, "t-1"));
    // The flush timer is an hour: only the tool sent the text.
    ASSERT_TRUE(f.wait_until([](const std::vector<json>& events) { return !events.empty() && events.back()["type"] == "text"; }));
    {
        // The block ends both locks before the turn is released, since the host needs them to
        // finish it. The state lock is taken first, then the turn's own.
        auto locked = f.host->state.lock();
        auto handle = locked->running.begin()->second;
        auto live = handle->live.lock();
        EXPECT_EQ(live->activity, "Edit");
        EXPECT_EQ(live->tools, (std::map<std::string, uint64_t> { { "Edit", 1 } }));
    }
    go.cancel();
    // The streamed text is the reply; without streamed text the outcome's
    // reply (60,000 characters) is cut to 48,000 and then 38,400.
    EXPECT_EQ(f.done_of("t-1", 1)["text"], "before the tool");
    f.claude->script([](AgentScript& s) { s.turn = playing({}, TurnOutcome { "", std::string(60000, 'x') }); });
    // Another chat, so this prompt has no earlier turn to wait for.
    f.send(prompt(43, "t-2"));
    EXPECT_EQ(f.done_of("t-2", 2)["text"].get<std::string>().size(), 38400u);
}

TEST(ChatTurn, ALongReplyIsCutOnCharacterStartsWhateverItsBytes)
{
    Turns f;
    std::string euros;
    for (int i = 0; i < 20000; ++i)
        euros += "\u20ac";  // three bytes
    std::string replacements;
    for (int i = 0; i < 13107; ++i)
        replacements += "\ufffd";
    // `sent` is the exact text expected in the done event, so a cut inside a character or one step
    // too many shows up.
    struct Case {
        std::string name;
        std::string reply;
        std::string sent;
    };
    const std::vector<Case> cases = {
        // 60,001 bytes cut at 48,000, then 38,398: each cut lands inside a
        // character and moves back to its start.
        { "three-byte characters", "a" + euros, "a" + euros.substr(0, 3 * 12799) },
        // No character starts anywhere: each byte is sent as U+FFFD (three
        // bytes in JSON), cut until 13,107 of them fit.
        { "continuation bytes only", std::string(50000, '\x80'), replacements },
    };
    // Every case gets its own chat, so none waits for the one before, and its done event is number
    // i + 1 of the test.
    for (size_t i = 0; i < cases.size(); ++i) {
        f.claude->script([&](AgentScript& s) { s.turn = playing({}, TurnOutcome { "", cases[i].reply }); });
        const std::string turn_id = "t-" + std::to_string(i);
        f.send(prompt(100 + i, turn_id));
        json done = f.done_of(turn_id, i + 1);
        ASSERT_TRUE(done.is_object()) << cases[i].name;
        EXPECT_EQ(done["text"].get<std::string>(), cases[i].sent) << cases[i].name;
    }
    ASSERT_TRUE(eventually([&] { return f.running() == 0; }));
}

// ---------------------------------------------------------------------------
// Reading prompts

TEST(RelayMessages, ChatNumbers)
{
    // An empty `number` means that the value is refused.
    struct Case {
        json value;
        std::optional<uint64_t> number;
    };
    // Numbers and texts differ at the top of the range: 1e30 is held at the largest value, while a
    // text one past that value is refused. A number must be whole and not negative, so 42.0 counts
    // and 4.5 does not. A text is digits after an optional plus, so leading zeros pass but spaces
    // and exponents do not.
    for (const auto& c : std::vector<Case> {
             { 42, 42 }, { 42.0, 42 }, { "+42", 42 }, { "42", 42 }, { "007", 7 }, { 0, 0 },
             { "18446744073709551615", UINT64_MAX }, { 1e30, UINT64_MAX },
             { -1, std::nullopt }, { 4.5, std::nullopt }, { -2.0, std::nullopt }, { "-42", std::nullopt },
             { " 42", std::nullopt }, { "42 ", std::nullopt }, { "", std::nullopt }, { "+", std::nullopt },
             { "-", std::nullopt }, { "18446744073709551616", std::nullopt }, { "4e2", std::nullopt },
             { true, std::nullopt }, { nullptr, std::nullopt }, { json::array({ 1 }), std::nullopt },
         }) {
        EXPECT_EQ(read_chat_number(c.value), c.number) << c.value.dump();
    }
}

TEST(RelayMessages, PromptsAreReadAsTheRelaySendsThem)
{
    Turns f;
    // Is never fired; the turns have to stay in `running` while they are inspected, and are
    // stopped at the end of the test.
    CancelToken never;
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    f.codex->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    struct Case {
        std::string name;
        json changes;
        // The key in `running`: the site id, or the url when the id is 0 or empty, then a bar and
        // the chat number.
        std::string chat_key;
        std::string provider;
        std::string model;
        std::string effort;
    };
    // Names the other agent, so a prompt without a provider can be told from one that falls back
    // to the selected agent.
    f.store->update_settings(SettingsPatch { .default_model = "codex:gpt-5" });
    // The eight cases all run at once, which is as many chats as the host allows; a ninth would be
    // refused and the wait below would fail. The position also fixes the chat number, so the first
    // case is chat 1 and the "+7" case has to stay seventh.
    std::vector<Case> cases = {
        { "site id 7", {}, "7|1", "claude", "sonnet", "high" },
        { "site id 0 gives the url", { { "site", { { "url", "https://a.test" }, { "id", 0 } } } }, "https://a.test|2", "claude", "sonnet", "high" },
        { "text site id", { { "site", { { "url", "https://a.test" }, { "id", "blog" } } } }, "blog|3", "claude", "sonnet", "high" },
        { "empty text id", { { "site", { { "url", "https://a.test" }, { "id", "" } } } }, "https://a.test|4", "claude", "sonnet", "high" },
        { "an effort the model lacks", { { "effort", "max" } }, "7|5", "claude", "sonnet", "" },
        { "no provider: the default model, its own model ignored", { { "provider", nullptr }, { "model", "opus" } }, "7|6", "codex", "gpt-5", "" },
        { "chat as text", { { "chatId", "+7" } }, "7|7", "claude", "sonnet", "high" },
        { "unknown provider: the selected agent", { { "provider", "other" }, { "model", "opus" } }, "7|8", "claude", "opus", "" },
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        json message = prompt(i + 1, "t", cases[i].changes);
        if (!cases[i].changes.contains("chatId"))
            message["chatId"] = i + 1;
        f.send(message);
    }
    ASSERT_TRUE(eventually([&] { return f.running() == cases.size(); }));
    // The state stays locked for the rest of the test, so no turn can leave `running` while it is
    // looked through.
    auto locked = f.host->state.lock();
    for (const auto& c : cases) {
        auto it = locked->running.find(c.chat_key);
        ASSERT_NE(it, locked->running.end()) << c.name;
        EXPECT_EQ(it->second->provider, c.provider) << c.name;
        EXPECT_EQ(it->second->model, c.model) << c.name;
        EXPECT_EQ(it->second->effort, c.effort) << c.name;
        EXPECT_EQ(it->second->prompt, "Make the header blue.") << c.name;
    }
    // Nothing else would end these turns. `locked` is declared after `f` and so is released before
    // the fixture goes, which lets the stopped turns finish.
    for (const auto& [key, handle] : locked->running)
        handle->stop.cancel();
}

TEST(RelayMessages, IncompletePromptsAndOtherMessagesAreDroppedWithoutATrace)
{
    Turns f;
    // Without a chat, turn id or tab there is no one to address a refusal to, and a blank prompt
    // is dropped in the same way. Chat 0 is readable as a number but is not accepted for a prompt.
    // The last two messages are not even objects.
    for (const json& message : std::vector<json> {
             prompt(0, "t"), prompt(42, "t", { { "chatId", -3 } }), prompt(42, "t", { { "chatId", 4.5 } }),
             prompt(42, "t", { { "chatId", nullptr } }), prompt(42, ""), prompt(42, "t", { { "tab", "" } }),
             prompt(42, "t", { { "prompt", " \n\t " } }), prompt(42, "t", { { "turnId", 5 } }),
             json { { "type", "other" } }, json { { "type", 5 } }, json::array({ "prompt" }), json("prompt") }) {
        f.send(message);
    }
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(f.log().empty());
    EXPECT_TRUE(f.claude->started().empty());
    EXPECT_TRUE(f.host->state.lock()->starting.empty());
}

// ---------------------------------------------------------------------------
// Admission

TEST(Admission, EveryRefusalEndsWithItsSentenceADoneEventAndALogLine)
{
    Turns f;
    // The script alone changes nothing in the host; the check that follows makes it see the
    // signed-out agent.
    f.codex->script([](AgentScript& s) { s.accounts[""] = signed_out(); });
    (void)run(f.host->check_agent(std::string("codex")));
    f.store->update_settings(SettingsPatch { .disabled_models = std::vector<std::string> { "claude:opus" } });
    // The work account is made active for the sign-out case at the end, and needs a working plan
    // and a new check so that the agent itself still counts as ready.
    f.store->add_account("claude", kWork);
    f.claude->script([](AgentScript& s) { s.accounts[kWork] = plan_account("w@example.com"); });
    f.store->set_active_account("claude", kWork);
    (void)run(f.host->check_agent(std::string("claude")));
    (void)f.sent();

    // What is changed in the default prompt, and the sentence expected both in the done event and
    // in the log.
    struct Case {
        json changes;
        std::string text;
    };
    std::vector<Case> cases = {
        { { { "token", nullptr } }, "The Brelvane relay sent no token for this chat. It needs an update." },
        { { { "provider", "codex" }, { "model", "gpt-5" } }, "Codex is not ready on Brelvane Desktop. Open the app to finish its setup." },
        { { { "model", "gone" } }, "Brelvane Desktop does not offer Claude Code with that model. Pick another model." },
        { { { "model", nullptr } }, "Brelvane Desktop does not offer Claude Code with that model. Pick another model." },
        { { { "model", "opus" } }, "Brelvane Desktop does not offer Claude Code Label opus. Pick another model." },
    };
    for (size_t i = 0; i < cases.size(); ++i)
        f.send(prompt(100 + i, "t-" + std::to_string(i), cases[i].changes));
    // The account's sign-out in progress.
    f.host->state.lock()->signing_out.insert("claude|" + kWork);
    f.send(prompt(200, "t-signing"));
    // Its changes stay unused, as the prompt has been sent already; the entry lets the loop below
    // check this refusal like the others.
    cases.push_back({ {}, "Brelvane Desktop is signing Claude Code out of that account. Send your message again in a moment." });

    auto events = f.events(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The last entry is the sign-out prompt, turn "t-signing" of chat 200; the others are
        // turns "t-0" to "t-4" of chats 100 to 104.
        const std::string turn_id = i + 1 < cases.size() ? "t-" + std::to_string(i) : "t-signing";
        json done = f.done_of(turn_id, cases.size());
        EXPECT_EQ(done.dump(), json({ { "error", cases[i].text }, { "ok", false }, { "turnId", turn_id }, { "type", "done" } }).dump());
        uint64_t chat = i + 1 < cases.size() ? 100 + i : 200;
        EXPECT_TRUE(f.logged(fmt::format("Chat {} on shop.example.test: {}", chat, cases[i].text))) << cases[i].text;
    }
    EXPECT_TRUE(f.claude->started().empty());
    EXPECT_TRUE(f.codex->started().empty());
    auto locked = f.host->state.lock();
    EXPECT_TRUE(locked->starting.empty());
    EXPECT_TRUE(locked->running.empty());
    // A refused prompt never enters `running` but still leaves a record, and one that failed.
    ASSERT_EQ(locked->recent.size(), cases.size());
    EXPECT_EQ(locked->recent.front().status, "failed");
}

TEST(Admission, AtMostEightChatsRunAtOnce)
{
    Turns f;
    CancelToken go;
    // One token holds all eight turns, so they overlap for certain and can be ended together.
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(go); });
    for (uint64_t chat = 1; chat <= 8; ++chat)
        f.send(prompt(chat, "t-" + std::to_string(chat)));
    // The limit counts running turns, so all eight must be in before the ninth prompt is sent.
    ASSERT_TRUE(eventually([&] { return f.running() == 8; }));
    f.send(prompt(9, "t-9"));
    json done = f.done_of("t-9", 1);
    EXPECT_EQ(done["error"], "Brelvane Desktop is already running 8 chats. Wait for one to finish.");
    go.cancel();
    ASSERT_TRUE(eventually([&] { return f.running() == 0; }));
    // Eight and not nine: the refused prompt was not queued to run later.
    EXPECT_EQ(f.claude->started().size(), 8u);
}

TEST(Admission, AnUpdateHoldsNewChatsBackAndAStopWhileWaitingEndsThemStopped)
{
    Turns f;
    // The mark is what admission looks at; setting it by hand takes the place of a real update.
    f.host->state.lock()->updating_agents.insert("claude");
    f.send(prompt(42, "t-1"));
    ASSERT_TRUE(f.logged(kLabel + ": waits for the Claude Code update."));
    // The prompt is not in `running` yet, so the stop has to find it among the waiting ones. The
    // done event then carries neither "ok" nor "error".
    f.send(json { { "type", "stop" }, { "tab", "tab-1" }, { "chatId", 42 } });
    EXPECT_EQ(f.done_of("t-1", 1).dump(), R"({"stopped":true,"turnId":"t-1","type":"done"})");

    // Waiting again: the line once, and the turn starts when the update is
    // over.
    f.send(prompt(43, "t-2"));
    const std::string label = "Chat 43 on shop.example.test";
    ASSERT_TRUE(f.logged(label + ": waits for the Claude Code update."));
    std::this_thread::sleep_for(20ms);  // several looks at the pending update
    f.host->state.lock()->updating_agents.erase("claude");
    // The second done event of the test. Chat 43 differs from the stopped chat, so the update was
    // the one thing it waited for.
    EXPECT_EQ(f.done_of("t-2", 2)["ok"], true);
    auto log = f.log();
    EXPECT_EQ(std::count(log.begin(), log.end(), label + ": waits for the Claude Code update."), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), kLabel + ": started on Claude Code (Label sonnet)."), 0);
    // `recent` has its newest record at the front, so the back is the stopped turn.
    EXPECT_EQ(f.host->state.lock()->recent.back().status, "stopped");
}

TEST(Admission, AChatsSecondPromptWaitsForTheFirstAndStopsItAfterTheGrace)
{
    HostTimings timings = Turns::quick();
    // The first turn never ends by itself, so the grace has to run out; the usual hour would hang
    // the test.
    timings.earlier_turn_grace = 30ms;
    Turns f(timings);
    CancelToken never;
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    f.send(prompt(42, "t-1"));
    // The script is replaced next, so the first turn must have reached the agent by then, or it
    // would play the second turn's reply.
    ASSERT_TRUE(eventually([&] { return f.claude->started().size() == 1; }));
    f.claude->script([](AgentScript& s) { s.turn = playing({}, TurnOutcome { "", "second" }); });
    f.send(prompt(42, "t-2"));
    auto events = f.events(2);
    std::vector<std::string> order;
    for (const auto& event : events) {
        if (event["type"] == "done")
            order.push_back(event["turnId"].get<std::string>() + (event.contains("stopped") ? " stopped" : " ok"));
    }
    EXPECT_EQ(order, (std::vector<std::string> { "t-1 stopped", "t-2 ok" }));
    // The second turn started after the first had ended.
    ASSERT_TRUE(f.logged(kLabel + ": finished."));
    const std::string started = kLabel + ": started on Claude Code (Label sonnet).";
    // A second "started" line before the "stopped" one would mean that two turns of the chat had
    // overlapped.
    EXPECT_EQ(f.log(), (std::vector<std::string> { started, kLabel + ": stopped.", started, kLabel + ": finished." }));
}

// Sends turns "t-1" and "t-2" of chat 42 while Claude Code updates, so both
// wait past the look for an earlier turn of the chat and are admitted
// together when the update ends; true once both run.
bool start_two_turns_of_one_chat(Turns& f)
{
    // The mark is set before either prompt is sent. Were "t-1" admitted at once, "t-2" would find
    // it running and wait out the grace, an hour by default.
    f.host->state.lock()->updating_agents.insert("claude");
    f.send(prompt(42, "t-1"));
    f.send(prompt(42, "t-2"));
    // Two such lines show that both prompts have gone past the look for an earlier turn and are
    // now held by the update alone.
    if (!eventually([&] {
            auto log = f.log();
            return std::count(log.begin(), log.end(), kLabel + ": waits for the Claude Code update.") == 2;
        }))
        return false;
    f.host->state.lock()->updating_agents.erase("claude");
    return eventually([&] { return f.claude->started().size() == 2; });
}

TEST(Admission, TwoPromptsOfAChatAdmittedTogetherBothStayReachableByStops)
{
    Turns f;
    CancelToken never;
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    ASSERT_TRUE(start_two_turns_of_one_chat(f));
    // `running` has one entry for each turn, not for each chat: both are under "7|42". Code that
    // looks up a chat must go through all entries of its key.
    EXPECT_EQ(f.running(), 2u);  // both count toward the chat limit
    // Without a turn id the stop means the whole chat, so both turns have to end.
    f.send(json { { "type", "stop" }, { "tab", "tab-1" }, { "chatId", 42 } });
    auto events = f.events(2);
    EXPECT_EQ(f.done_of("t-1", 2)["stopped"], true);
    EXPECT_EQ(f.done_of("t-2", 2)["stopped"], true);
    ASSERT_TRUE(eventually([&] { return f.running() == 0; }));
}

TEST(Admission, ANewPromptWaitsForEveryRunningTurnOfItsChatAndStopsThemAllAfterTheGrace)
{
    HostTimings timings = Turns::quick();
    timings.earlier_turn_grace = 30ms;
    Turns f(timings);
    CancelToken never;
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    ASSERT_TRUE(start_two_turns_of_one_chat(f));

    // Set after both turns have started, so just the third one gets this player.
    f.claude->script([](AgentScript& s) { s.turn = playing({}, TurnOutcome { "", "third" }); });
    f.send(prompt(42, "t-3"));
    bool three = f.wait_until([](const std::vector<json>& events) {
        return std::count_if(events.begin(), events.end(), [](const json& e) { return e["type"] == "done"; }) == 3;
    });
    // Comes before the assertion, which leaves the test when it fails: turns still waiting on
    // `never` are ended either way.
    f.host->stop_all_turns();
    ASSERT_TRUE(three);
    std::vector<std::string> order;
    for (const auto& event : f.events(3)) {
        if (event["type"] == "done")
            order.push_back(event["turnId"].get<std::string>() + (event.contains("stopped") ? " stopped" : " ok"));
    }
    ASSERT_EQ(order.size(), 3u);
    // The first two are stopped together and may end in either order, so only they are sorted. The
    // third keeps its place, which shows that it ended last.
    std::sort(order.begin(), order.begin() + 2);
    EXPECT_EQ(order, (std::vector<std::string> { "t-1 stopped", "t-2 stopped", "t-3 ok" }));
    EXPECT_EQ(f.claude->started().size(), 3u);
}

TEST(Admission, AFailingTurnStillEndsWithOneDoneEvent)
{
    Turns f;
    f.claude->script([](AgentScript& s) {
        s.turn = [](TurnRequest) -> asio::awaitable<TurnResult> {
            // The statement after the throw is never reached, but its `co_return` makes the lambda
            // a coroutine. Without it the exception would leave the call itself instead of the
            // awaited turn.
            throw std::runtime_error("the provider broke");
            co_return TurnOutcome {};
        };
    });
    f.send(prompt(42, "t-1"));
    EXPECT_EQ(f.done_of("t-1", 1)["error"], "Brelvane Desktop could not start Claude Code: the provider broke");
    EXPECT_TRUE(f.logged(kLabel + ": could not start Claude Code (the provider broke)."));
    ASSERT_TRUE(eventually([&] { return f.running() == 0; }));

    // An error given back as the result, rather than thrown, is reported with the same sentence.
    f.claude->script([](AgentScript& s) { s.turn = playing({}, Error("spawn failed: no such file")); });
    f.send(prompt(43, "t-2"));
    EXPECT_EQ(f.done_of("t-2", 2)["error"], "Brelvane Desktop could not start Claude Code: spawn failed: no such file");
}

TEST(Admission, ATurnWhoseRunCannotStartEndsWithItsDoneEventAndLeavesTheChat)
{
    // Starts unset, so the fixture's own setup runs normally; the flag is shared with the executor
    // given to the host.
    auto refuse = std::make_shared<std::atomic<bool>>(false);
    Turns f(Turns::quick(), asio::any_io_executor(RefusingExecutor { test_executor(), refuse }));
    const std::string started = kLabel + ": started on Claude Code (Label sonnet).";
    // Admitted and logged; then the turn's own task cannot be started.
    bool fired = false;
    f.on_change([&] {
        auto locked = f.host->state.lock();
        // The newest line is at the front, so this matches just after the turn is logged as
        // started, when the work that follows is the turn's own task.
        if (!fired && !locked->log.empty() && locked->log.front().text == started)
            fired = *refuse = true;
    });
    f.send(prompt(42, "t-1"));
    json done = f.done_of("t-1", 1);
    // The callback refers to local variables, and the second turn below logs the same "started"
    // line, so it is taken out first.
    f.on_change({});
    EXPECT_EQ(done["error"], "Brelvane Desktop could not start Claude Code: the runtime takes no more work");
    EXPECT_TRUE(f.logged(kLabel + ": Brelvane Desktop could not start Claude Code: the runtime takes no more work"));
    EXPECT_EQ(f.running(), 0u);
    EXPECT_TRUE(f.claude->started().empty());
    // The chat's next prompt does not wait for it.
    f.send(prompt(42, "t-2"));
    // The grace is an hour here, so this turn could not finish in time if the failed one were
    // still counted as running.
    EXPECT_EQ(f.done_of("t-2", 2)["ok"], true);
}

// ---------------------------------------------------------------------------
// Stops, tabs and statuses

TEST(RelayMessages, StopAndTabsReachTheirTurnsOnly)
{
    Turns f;
    CancelToken never;
    f.claude->script([&](AgentScript& s) { s.turn = waiting_for(never); });
    // The message is the full list of tabs. The entry with an empty id and the one that is no
    // object are skipped without losing the rest; a missing site id or null user becomes an empty
    // text.
    f.send(json { { "type", "tabs" }, { "tabs", json::array({
        { { "id", "tab-1" }, { "siteId", 7 }, { "siteUrl", "https://shop.example.test/" }, { "wpUser", "ann" } },
        { { "id", "tab-2" }, { "siteUrl", "http://blog.example.test/wp" }, { "wpUser", nullptr } },
        { { "id", "" } }, "not an object" }) } });
    EXPECT_EQ(f.host->state.lock()->relay.tabs,
        (std::vector<Tab> { { "tab-1", "7", "https://shop.example.test/", "ann" }, { "tab-2", "", "http://blog.example.test/wp", "" } }));

    // Two turns in each tab, so a stop that reaches too far shows up as a done event too many.
    f.send(prompt(1, "a"));
    f.send(prompt(2, "b"));
    f.send(prompt(4, "c", { { "tab", "tab-2" } }));
    f.send(prompt(3, "d", { { "tab", "tab-2" } }));
    ASSERT_TRUE(eventually([&] { return f.running() == 4; }));

    // A stop names tab and chat; a turn id narrows it; no chat, nothing.
    f.send(json { { "type", "stop" }, { "tab", "tab-1" }, { "chatId", 2 }, { "turnId", "other" } });
    f.send(json { { "type", "stop" }, { "tab", "tab-1" } });
    f.send(json { { "type", "stop" }, { "tab", "tab-1" }, { "chatId", "2" }, { "turnId", "b" } });
    EXPECT_EQ(f.done_of("b", 1)["stopped"], true);

    // Tab 2 goes: its turns stop; tab 1 stays and is not logged again.
    f.send(json { { "type", "tabs" }, { "tabs", json::array({ { { "id", "tab-1" }, { "siteUrl", "https://shop.example.test/" } },
                                                    { { "id", "tab-3" }, { "siteUrl", "https://new.example.test" } } }) } });
    auto events = f.events(3);
    EXPECT_EQ(f.done_of("c", 3)["stopped"], true);
    EXPECT_EQ(f.done_of("d", 3)["stopped"], true);
    // Null means no done event: the turn in the remaining tab is still running.
    EXPECT_EQ(f.done_of("a", 3), nullptr);
    std::vector<std::string> tab_lines;
    for (const auto& line : f.log()) {
        if (line.starts_with("WordPress tab"))
            tab_lines.push_back(line);
    }
    // New tabs are logged before the ones that went, in the order of the lists.
    EXPECT_EQ(tab_lines, (std::vector<std::string> { "WordPress tab connected: shop.example.test (ann)",
                             "WordPress tab connected: blog.example.test", "WordPress tab connected: new.example.test",
                             "WordPress tab disconnected: blog.example.test" }));

    // Every status but "connected" forgets the tabs and stops every turn.
    f.host->on_relay_status(RelayStatus::connected, "", AgentInfo { "7", "Site" });
    // Being connected again leaves the last turn alone.
    EXPECT_EQ(f.running(), 1u);
    f.host->on_relay_status(RelayStatus::error, "Disconnected from the relay (connection lost). Reconnecting in 1 s…", std::nullopt);
    EXPECT_EQ(f.done_of("a", 4)["stopped"], true);
    EXPECT_TRUE(f.logged("Disconnected from the relay (connection lost). Reconnecting in 1 s…"));
    auto locked = f.host->state.lock();
    EXPECT_TRUE(locked->relay.tabs.empty());
    EXPECT_EQ(locked->relay.state, RelayStatus::error);
    // The error came without agent information, and the last known one is kept.
    EXPECT_EQ(locked->relay.agent, (AgentInfo { "7", "Site" }));
}

// ---------------------------------------------------------------------------
// Agent sessions and usage limits

TEST(ChatTurn, AChatKeepsItsAgentSessionPerAccount)
{
    Turns f;
    f.store->add_account("claude", kWork);
    f.claude->script([](AgentScript& s) {
        s.accounts[kWork] = plan_account("w@example.com");
        s.turn = [](TurnRequest request) -> asio::awaitable<TurnResult> {
            // Takes up the session it is given, or makes an id that tells which account the turn
            // ran on: "fresh-default" without an account folder, "fresh-work" with one.
            std::string id = request.session_id.empty() ? "fresh-" + std::string(request.account_dir ? "work" : "default") : request.session_id;
            request.on_event(TurnSession { id, request.session_id.empty() });
            co_return TurnOutcome { "", "ok" };
        };
    });
    (void)run(f.host->check_agent(std::string("claude")));
    // Each turn's done event is awaited before the next prompt, as the next turn can only take up
    // a session that has been recorded.
    f.send(prompt(42, "t-1"));
    (void)f.done_of("t-1", 1);
    f.send(prompt(42, "t-2"));
    (void)f.done_of("t-2", 2);
    EXPECT_EQ(f.store->chat_session_id("claude|https://shop.example.test/|42"), "fresh-default");

    // Another account of the same agent: a new session, and the default
    // account's entry goes.
    run(f.host->use_account("claude", kWork));
    f.send(prompt(42, "t-3"));
    (void)f.done_of("t-3", 3);
    auto started = f.claude->started();
    ASSERT_EQ(started.size(), 3u);
    EXPECT_EQ(started[0].session_id, "");
    EXPECT_EQ(started[1].session_id, "fresh-default");
    EXPECT_EQ(started[2].session_id, "");
    EXPECT_EQ(started[2].account_dir, *f.host->account_dir("claude", kWork));
    // An account other than the default adds "@" and its id to the provider in the key, so its
    // sessions are kept apart. Going back to the default account would start a new session, as its
    // entry is gone.
    EXPECT_EQ(f.store->chat_session_id("claude@" + kWork + "|https://shop.example.test/|42"), "fresh-work");
    EXPECT_EQ(f.store->chat_session_id("claude|https://shop.example.test/|42"), "");
    auto events = f.events(3);
    EXPECT_EQ(events[0].dump(), R"({"fresh":true,"turnId":"t-1","type":"accepted"})");
    // Index 1 is the first turn's done event, so index 2 is the second turn's accepted event, no
    // longer fresh.
    EXPECT_EQ(events[2].dump(), R"({"fresh":false,"turnId":"t-2","type":"accepted"})");
}

// The sessions a turn reports are written on the blocking pool, and a turn
// that ends at once still has the last of them in sessions.json (the other
// accounts' entries gone) before its done event.
TEST(ChatTurn, ItsAgentSessionsAreInSessionsJsonBeforeItsDoneEvent)
{
    Turns f;
    const std::string key = "claude|https://shop.example.test/|42";
    const std::string work_key = "claude@" + kWork + "|https://shop.example.test/|42";
    f.store->add_account("claude", kWork);
    // An entry of the same chat under another account, which the turn has to remove from the file
    // as well.
    f.store->record_chat_session(work_key, "old-work");

    // Every thread of the pool is held while the turn reports its sessions
    // and ends, so a done event that does not wait for the write comes while
    // sessions.json still holds the old entries.
    constexpr int kPoolThreads = 2;  // the test runtime's
    // Frees the pool threads, also when an assertion leaves the test early. It is declared after
    // `f`, so its destructor runs before the fixture's, which could otherwise be waiting for
    // blocked threads.
    struct Release {
        std::promise<void> promise;
        bool given = false;
        void operator()()
        {
            // The second call does nothing, since setting a promise twice throws.
            if (!std::exchange(given, true))
                promise.set_value();
        }
        ~Release() { (*this)(); }
    } release;
    std::shared_future<void> released = release.promise.get_future().share();
    std::atomic<int> holding { 0 };
    CancelToken held;
    std::atomic<bool> played { false };
    f.claude->script([&](AgentScript& s) {
        s.turn = [&](TurnRequest request) -> asio::awaitable<TurnResult> {
            // Each task blocks its thread until the release, so as many tasks as threads occupy
            // the whole pool. Change the constant with the pool's size, or a free thread could do
            // the write early.
            for (int i = 0; i < kPoolThreads; ++i) {
                asio::post(test_runtime().blocking(), [&, released] {
                    // The last task to arrive wakes the turn, so no session is reported while a
                    // pool thread is still free.
                    if (++holding == kPoolThreads)
                        held.cancel();
                    released.wait();
                });
            }
            co_await held.wait();
            request.on_event(TurnSession { "s-1", true });
            request.on_event(TurnSession { "s-2", false });
            played = true;
            co_return TurnOutcome { "", "reply" };
        };
    });
    f.send(prompt(42, "t-1"));
    // Shows that the player has reported both sessions and ended, all while no write could run.
    ASSERT_TRUE(eventually([&] { return played.load(); }));
    EXPECT_TRUE(f.wait_until([](const std::vector<json>& events) { return events.size() >= 2; }));
    // Taken before the release and without waiting for a done event. Exactly two events means that
    // the done event was held back by the pending write.
    const auto before_write = f.events(0);
    release();
    ASSERT_TRUE(f.done_of("t-1", 1).is_object());
    // Read straight after the done event with no retry, as the file must be complete by then.
    auto file = load_sessions_file(f.store->sessions_path());

    // In memory at once, and in the order of the events.
    ASSERT_EQ(before_write.size(), 2u);
    EXPECT_EQ(before_write[0].dump(), R"({"fresh":true,"turnId":"t-1","type":"accepted"})");
    EXPECT_EQ(before_write[1].dump(), R"({"fresh":false,"turnId":"t-1","type":"accepted"})");
    ASSERT_EQ(file.status, FileStatus::Loaded);
    // One entry: the old one of the work account is gone, and "s-2" has replaced "s-1" under the
    // same key.
    ASSERT_EQ(file.sessions.size(), 1u);
    EXPECT_EQ(file.sessions.begin()->first, key);
    EXPECT_EQ(file.sessions.begin()->second.session_id, "s-2");
    EXPECT_EQ(f.store->chat_session_id(key), "s-2");
    EXPECT_EQ(f.store->chat_session_id(work_key), "");
}

TEST(UsageLimits, TheAccountIsMarkedAndNewChatsMoveToTheNextUsableOne)
{
    Turns f;
    const std::string kOut = "cccccccccccc";
    // The order of adding is the order of the search: the work account, the signed-out one, then
    // the home account, with the default account after the end of the list.
    for (const auto& id : { kWork, kOut, kHome })
        f.store->add_account("claude", id);
    f.store->set_active_account("claude", kWork);
    f.store->update_settings(SettingsPatch { .switch_at_limit = true });
    // Two hours ahead, 7,200,000 ms, so that it cannot be mistaken for the one hour used when no
    // reset time is given.
    const uint64_t reset = now_ms() + 2 * 3600000;
    f.claude->script([&](AgentScript& s) {
        s.accounts[kWork] = plan_account("w@example.com");
        s.accounts[kOut] = signed_out();
        // Signed in but with no address to show, which is why the message says "another account"
        // where it would otherwise name it.
        s.accounts[kHome] = plan_account("");
        s.turn = playing({}, TurnOutcome { .error = "You've hit your limit.  \n", .reset_at = reset, .limited = true });
    });
    (void)run(f.host->check_agent(std::string("claude")));
    f.send(prompt(42, "t-1"));
    // The next usable after the work account, skipping the signed-out one.
    EXPECT_EQ(f.done_of("t-1", 1)["error"],
        "You've hit your limit. Brelvane Desktop now runs Claude Code on another account: send your message again.");
    EXPECT_TRUE(f.logged("Claude Code: the usage limit was reached; new chats run on another account."));
    EXPECT_EQ(f.store->settings_snapshot().accounts.at("claude").active, kHome);
    {
        auto locked = f.host->state.lock();
        // The mark holds the time at which the limit ends and belongs to the account the turn ran
        // on, not to the one switched to.
        EXPECT_EQ(locked->usage_marks.at("claude|" + kWork), reset);
        EXPECT_EQ(locked->statuses.at("claude").account, kHome);
    }

    // The home account hits the limit too, with no reset time: an hour, and
    // the switch wraps around to the default account, never a marked one.
    f.claude->script([&](AgentScript& s) { s.turn = playing({}, TurnOutcome { .error = "Limit.", .limited = true }); });
    // Taken before the prompt, so the hour must lie between this time plus 3,600,000 ms and the
    // time of the check plus the same.
    const uint64_t before = now_ms();
    f.send(prompt(43, "t-2"));
    EXPECT_EQ(f.done_of("t-2", 2)["error"], "Limit. Brelvane Desktop now runs Claude Code on me@example.com: send your message again.");
    {
        auto locked = f.host->state.lock();
        uint64_t until = locked->usage_marks.at("claude|" + kHome);
        EXPECT_GE(until, before + 3600000);
        EXPECT_LE(until, now_ms() + 3600000);
    }

    // Without the switch only the mark changes; a later success clears it.
    f.store->update_settings(SettingsPatch { .switch_at_limit = false });
    f.send(prompt(44, "t-3"));
    EXPECT_EQ(f.done_of("t-3", 3)["error"], "Limit.");
    // Still the default account that the second turn switched to; its own mark has the key
    // "claude|", with nothing after the bar.
    EXPECT_EQ(f.store->settings_snapshot().accounts.at("claude").active, "");
    EXPECT_TRUE(f.host->state.lock()->usage_marks.contains("claude|"));
    f.claude->script([](AgentScript& s) { s.turn = playing({}, TurnOutcome { "", "fine" }); });
    f.send(prompt(45, "t-4"));
    EXPECT_EQ(f.done_of("t-4", 4)["ok"], true);
    ASSERT_TRUE(eventually([&] { return !f.host->state.lock()->usage_marks.contains("claude|"); }));
    // The success clears the mark of the account it ran on and leaves the others.
    EXPECT_TRUE(f.host->state.lock()->usage_marks.contains("claude|" + kWork));
}

TEST(UsageLimits, AnAccountIdThisProgramDoesNotMakeIsNeverSwitchedToOrRunOn)
{
    // A hand-edited settings.json lists an id with no folder of its own.
    const std::string kEdited = "NOT-AN-ID";
    Turns f;
    f.store->add_account("claude", kWork);
    // Goes in right after the work account, so it is the first candidate when that account reaches
    // its limit.
    f.store->add_account("claude", kEdited);
    f.store->set_active_account("claude", kWork);
    f.store->update_settings(SettingsPatch { .switch_at_limit = true });
    f.claude->script([](AgentScript& s) {
        s.accounts[kWork] = plan_account("w@example.com");
        s.turn = playing({ TurnSession { "s-1", true } }, TurnOutcome { .error = "Limit.", .limited = true });
    });
    (void)run(f.host->check_agent(std::string("claude")));
    f.send(prompt(42, "t-1"));
    // Past the edited id, around to the default account.
    EXPECT_EQ(f.done_of("t-1", 1)["error"], "Limit. Brelvane Desktop now runs Claude Code on me@example.com: send your message again.");
    EXPECT_EQ(f.store->settings_snapshot().accounts.at("claude").active, "");

    f.claude->script([](AgentScript& s) { s.turn = playing({ TurnSession { "s-2", true } }); });
    f.send(prompt(43, "t-2"));
    EXPECT_EQ(f.done_of("t-2", 2)["ok"], true);
    auto started = f.claude->started();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].account_dir, *f.host->account_dir("claude", kWork));
    // The default account. A turn on the edited id would have no folder either, so the session
    // keys below tell the two apart.
    EXPECT_EQ(started[1].account_dir, std::nullopt);
    EXPECT_TRUE(eventually([&] { return f.store->chat_session_id("claude|https://shop.example.test/|43") == "s-2"; }));
    EXPECT_EQ(f.store->chat_session_id("claude@" + kEdited + "|https://shop.example.test/|43"), "");
}

TEST(ChatTurn, ATurnOnAnAccountWithoutAFolderOfItsOwnNeverReachesTheAgent)
{
    // What admission gives a turn when a check made the edited id active
    // between its readiness and its account: the turn ends before the agent
    // could run it on the default account's sign-in.
    Turns f;
    // The turn is built by hand and given straight to `run_turn_task`, because admission would not
    // let this account through.
    auto handle = std::make_shared<TurnHandle>();
    handle->chat_key = "7|42";
    handle->tab = "tab-1";
    handle->turn_id = "t-1";
    handle->site_url = "https://shop.example.test/";
    handle->provider = "claude";
    handle->chat = 42;
    handle->live.lock()->account = "NOT-AN-ID";
    // The task is expected to remove its own entry, so it has to be there as admission would have
    // left it.
    f.host->state.lock()->running.emplace(handle->chat_key, handle);
    auto ran = spawn(test_executor(), run_turn_task(f.host, f.claude, handle, GateGuard(), "Hello", std::nullopt), "turn");
    // The task must come to its end by itself; the agent is never asked, so nothing else could
    // release it.
    ASSERT_TRUE(ran.wait_blocking());
    EXPECT_EQ(f.done_of("t-1", 1)["error"], kUnknownAccountText);
    EXPECT_TRUE(f.logged(kLabel + ": " + std::string(kUnknownAccountText)));
    EXPECT_TRUE(f.claude->started().empty());
    EXPECT_EQ(f.running(), 0u);
    // The token must fire on this early way out too, as on any other end of a turn.
    EXPECT_TRUE(handle->finished.is_cancelled());
}

TEST(ChatTurn, ASignedOutAgentIsCheckedAgainAfterTheTurn)
{
    Turns f;
    f.claude->script([](AgentScript& s) { s.turn = playing({}, TurnOutcome { .error = "Not logged in.", .signed_out = true }); });
    // The fixture's own check has already counted, so the test compares with the number before the
    // turn.
    int checks = f.claude->executable_calls;
    f.send(prompt(42, "t-1"));
    EXPECT_EQ(f.done_of("t-1", 1)["error"], "Not logged in.");
    // The new check runs after the turn's done event, so it is waited for.
    EXPECT_TRUE(eventually([&] { return f.claude->executable_calls == checks + 1; }));
}
