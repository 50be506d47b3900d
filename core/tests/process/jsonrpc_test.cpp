/*
 * Runs the JSON-RPC client against a scripted child process, and the pipe line reader against
 * pipes filled by a thread. A client test starts a peer, sends requests or notifications through
 * the helpers, and compares what the peer hands back, which is often the exact line it read.
 * Requests either block the test's thread or run as tasks on the shared test executor, where the
 * reader and the handlers work too, so state that a handler and a test share is locked. Such state
 * is declared before the peer, because the peer's destructor is what ends the handlers' use of it.
 * Ids count up from 1 for each client, and many expectations depend on that count.
 */
#include "process/jsonrpc.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace brelvane {
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RpcError; elsewhere a failed comparison would not print code and message.
void PrintTo(const RpcError& error, std::ostream* os) { *os << error.code << " \"" << error.message << "\""; }
}  // namespace brelvane

namespace {


// Copies the peer's stderr into the test's own until a read fails or gives an empty line, which
// marks the end of the stream. Lines keep their newline, so none is added.
asio::awaitable<void> forward_stderr(Pipe err)
{
    PipeLineReader lines(std::move(err));
    for (;;) {
        auto line = co_await lines.read_line();
        if (!line || line->empty())
            co_return;
        std::fputs(("rpc_peer: " + *line).c_str(), stderr);
    }
}

// Declared ahead because the destructor of Peer calls it.
ExitStatus wait_exit(const ChildProcess& child);

// The scripted agent (fixtures/rpc_peer.py) with a client on its pipes. It
// ends with the test: asked to close its output, it ends the client's reader;
// the last reference to the client then goes, the writer closes the peer's
// input and the peer leaves at its end. Nothing outlives the handlers, which
// may point into the test's frame.
struct Peer {
    // Having a destructor, Peer gets no implicit move. start_peer therefore builds it directly in
    // its return statement, and the test's variable is that same object.
    ChildProcess child;
    std::shared_ptr<JsonRpcClient> client;

    ~Peer()
    {
        // A pid of zero means the start failed: there is no process to end.
        if (!child.pid())
            return;
        // A test may have dropped the client itself to close the peer's input; then just the wait
        // for the exit is left.
        if (client) {
            // Sent as a plain message with a string id, so nothing becomes pending and the id
            // cannot collide with the numbers the client hands out.
            send_message(client, json { { "id", "end" }, { "method", "close_stdout" } });
            EXPECT_TRUE(eventually([&] { return client->is_closed(); })) << "the peer's output did not end";
            client.reset();
        }
        // This wait gives up after its own limit. A peer without an exit status by then is killed
        // with its whole process group, so that it does not outlive the test.
        wait_exit(child);
        if (!child.exit_status())
            terminate_process_group(child.pid());
    }
};

// Starts the peer and puts a client on its stdin and stdout. `args` go to the script; one test
// passes the path of a record file this way. A failed start is reported without ending the test
// and gives a Peer with no client and no pid.
Peer start_peer(bool jsonrpc_member, RpcNotificationHandler on_notification = {}, RpcRequestHandler on_request = {},
    std::vector<std::string> args = {})
{
    auto child = spawn_piped(test_executor(), fixture("rpc_peer.py"), args, agent_child_env());
    if (!child) {
        ADD_FAILURE() << child.error().message;
        return {};
    }
    spawn(test_executor(), forward_stderr(std::move(*child->take_stderr())), "peer stderr");
    // Calling an empty std::function throws, so a missing notification handler becomes one that
    // does nothing. The request handler is passed on even when empty, since the client answers
    // that case itself.
    if (!on_notification)
        on_notification = [](const std::string&, const json&) {};
    auto client = start_jsonrpc_client(test_executor(), std::move(*child->take_stdin()),
        std::move(*child->take_stdout()), jsonrpc_member, std::move(on_notification), std::move(on_request));
    return { std::move(*child), std::move(client) };
}

// Blocks the calling thread until the answer, the error or the limit; without a limit it waits as
// long as the client does.
RpcResult request(const std::shared_ptr<JsonRpcClient>& client, std::string method,
    std::optional<json> params = std::nullopt, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt)
{
    return run(rpc_request(client, std::move(method), std::move(params), limit));
}

// Returns at once with a task. The request may not be registered yet at that point, so a test that
// depends on it being pending first waits for pending_requests().
Task<RpcResult> request_async(const std::shared_ptr<JsonRpcClient>& client, std::string method,
    std::optional<json> params = std::nullopt, std::optional<std::chrono::steady_clock::duration> limit = std::nullopt)
{
    return spawn(test_executor(), rpc_request(client, std::move(method), std::move(params), limit), "request");
}

json value_of(const RpcResult& result)
{
    // The streamed operands are evaluated just when the expectation fails, so error() is not
    // touched on a result that holds a value. The same goes for the dump in error_of.
    EXPECT_TRUE(result.has_value()) << result.error().code << " " << result.error().message;
    // Null stands in for a missing value, so the test goes on and its next comparison fails with a
    // readable message.
    return result.has_value() ? *result : json();
}

RpcError error_of(const RpcResult& result)
{
    EXPECT_FALSE(result.has_value()) << result->dump();
    return result.has_value() ? RpcError() : result.error();
}

// Turns values and errors into one comparable text, for example "value 5" or "error -32000 Quota".
std::string describe(const RpcResult& result)
{
    if (result.has_value())
        return "value " + result->dump();
    return "error " + std::to_string(result.error().code) + " " + result.error().message;
}

// Raw bytes as a JSON string of code points 0-255, which the peer writes back
// byte for byte.
std::string as_latin1(std::string_view bytes)
{
    std::string out;
    // The loop variable must be unsigned: as a signed char, 0xFF would be negative and pass for
    // ASCII. Here it becomes 0xC0 | 3 and 0x80 | 0x3F, the bytes C3 BF, which is valid UTF-8 and
    // can travel inside a JSON string.
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// Builds the params of the "raw" request, which makes the peer write these lines as they are,
// apart from filling in the request's id where a line says {id}.
json raw_lines(std::vector<std::string> lines)
{
    json list = json::array();
    for (auto& line : lines)
        list.push_back(as_latin1(line));
    return json { { "lines", list } };
}

// An expected line: "@," and ",@" mark where the "jsonrpc" member goes when
// enabled.
std::string line_with(bool jsonrpc_member, std::string text)
{
    // Each mark swallows the comma on its side, so a disabled member leaves no stray one:
    // `{"id":2,@,"method":"second"}` becomes `{"id":2,"method":"second"}`. In ",@," the first mark
    // matches and takes the "@" with it, so the second finds nothing.
    for (auto [mark, member] : { std::pair { "@,", "\"jsonrpc\":\"2.0\"," }, std::pair { ",@", ",\"jsonrpc\":\"2.0\"" } }) {
        if (auto at = text.find(mark); at != std::string::npos)
            text.replace(at, 2, jsonrpc_member ? member : "");
    }
    return text;
}

ExitStatus wait_exit(const ChildProcess& child)
{
    auto ended = run([](asio::awaitable<void> exit) -> asio::awaitable<bool> {
        // Whichever side finishes first cancels the other; index 0 means the exit came before the
        // 20 seconds were over.
        auto which = co_await (std::move(exit) || sleep_for(20s));
        co_return which.index() == 0;
    }(child.wait_exit()));
    EXPECT_TRUE(ended) << "the peer did not exit";
    // After a timeout there is no status, and a default one is returned next to the failed
    // expectation.
    return child.exit_status().value_or(ExitStatus {});
}

}  // namespace

// The parameter says whether the client writes the "jsonrpc" member.
class JsonRpcLines : public ::testing::TestWithParam<bool> { };

// Every message is one compact line, members in byte order, "jsonrpc" exactly
// when enabled; the peer hands back what it read, byte for byte.
TEST_P(JsonRpcLines, WrittenLinesAreExact)
{
    bool member = GetParam();
    auto peer = start_peer(member);

    // "zeta" is given before "alpha", and "b" before "a", so the expected line shows the sorting
    // at both levels.
    auto first = value_of(request(peer.client, "first", json { { "zeta", 1 }, { "alpha", { { "b", 2 }, { "a", "x\n" } } } }));
    EXPECT_EQ(first["line"], line_with(member, R"({"id":1,@,"method":"first","params":{"alpha":{"a":"x\n","b":2},"zeta":1}})" "\n"));

    // A limit that no clock can represent means no limit.
    auto second = value_of(request(peer.client, "second", std::nullopt, std::chrono::steady_clock::duration::max()));
    EXPECT_EQ(second["line"], line_with(member, "{\"id\":2,@,\"method\":\"second\"}\n"));

    // Notifications carry no id and use none up. Without params the member is left out, not
    // written as null.
    rpc_notify(peer.client, "bare", std::nullopt);
    // 0xFF is not valid UTF-8. It is written as the replacement character, EF BF BD, instead of
    // making the serialization throw.
    rpc_notify(peer.client, "note", json { { "text", std::string("bad \xff byte") } });
    // A caller's own "jsonrpc" value does not survive: "1.0" becomes "2.0" when the member is
    // enabled and disappears otherwise. The array below has no members and passes unchanged.
    send_message(peer.client, json { { "result", true }, { "jsonrpc", "1.0" }, { "id", "own" } });
    send_message(peer.client, json::array({ 1, 2 }));
    // Messages are written in the order they were queued, so by the time the peer reads this
    // request it has read all the earlier ones. Its list does not include this request.
    auto received = value_of(request(peer.client, "received"));
    EXPECT_THAT(received, ::testing::ElementsAre(
        first["line"], second["line"],
        line_with(member, "{@,\"method\":\"bare\"}\n"),
        line_with(member, "{@,\"method\":\"note\",\"params\":{\"text\":\"bad \xEF\xBF\xBD byte\"}}\n"),
        line_with(member, "{\"id\":\"own\",@,\"result\":true}\n"),
        "[1,2]\n"));
}

INSTANTIATE_TEST_SUITE_P(JsonRpcMember, JsonRpcLines, ::testing::Bool());

TEST(JsonRpcClient, ConcurrentRequestsGetDistinctIdsAndLinesStayWhole)
{
    auto peer = start_peer(false);
    // Takes id 1, which leaves 2 to 33 for the 32 requests below.
    EXPECT_EQ(value_of(request(peer.client, "first"))["line"], "{\"id\":1,\"method\":\"first\"}\n");

    std::vector<Task<RpcResult>> requests;
    for (int i = 0; i < 32; ++i)
        requests.push_back(request_async(peer.client, "concurrent"));
    std::vector<std::thread> senders;
    // Four plain threads queue notifications while the requests are under way. The padding grows
    // to 299 * 7 = 2093 bytes, so lines of very different lengths compete for the pipe.
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([client = peer.client, t] {
            for (int n = 0; n < 300; ++n)
                rpc_notify(client, "seq", json { { "t", t }, { "n", n }, { "pad", std::string(size_t(n) * 7, 'p') } });
        });
    }
    // Joined before "received" is asked for, so that all 1200 notifications are queued ahead of
    // it.
    for (auto& sender : senders)
        sender.join();
    std::set<uint64_t> ids;
    for (auto& task : requests) {
        auto line = value_of(task.wait_blocking().value())["line"].get<std::string>();
        // The id is taken from the line the peer read, not from the client's own bookkeeping.
        ids.insert(json::parse(line)["id"].get<uint64_t>());
    }
    // 32 distinct ids with 2 as the lowest and 33 as the highest leave no gap.
    EXPECT_EQ(ids.size(), 32u);
    EXPECT_EQ(*ids.begin(), 2u);
    EXPECT_EQ(*ids.rbegin(), 33u);

    // Each notification arrived whole and in its sender's order.
    auto received = value_of(request(peer.client, "received"));
    // The next number expected from each sender. Senders may interleave with one another, but each
    // one's numbers have to count up from 0 without a gap.
    std::vector<int> next(4, 0);
    for (const auto& line : received) {
        // Parsing without exceptions gives a discarded value for a torn line, which the assertion
        // below then reports along with the line.
        auto message = json::parse(line.get<std::string>(), nullptr, false);
        ASSERT_TRUE(message.is_object()) << line;
        if (message["method"] != "seq")
            continue;
        int t = message["params"]["t"];
        EXPECT_EQ(message["params"]["n"], next[size_t(t)]++);
    }
    EXPECT_EQ(next, std::vector<int>(4, 300));
}

TEST(JsonRpcClient, AnswersOutOfOrderAreMatchedById)
{
    auto peer = start_peer(false);
    std::vector<Task<RpcResult>> holds;
    // The peer keeps "hold" requests back until `of` of them have come, then answers each with its
    // own params. `n` therefore tells whether an answer reached the request it belongs to.
    for (int i = 0; i < 5; ++i)
        holds.push_back(request_async(peer.client, "hold", json { { "n", i }, { "of", 5 } }));
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(value_of(holds[size_t(i)].wait_blocking().value())["n"], i);
    EXPECT_EQ(peer.client->pending_requests(), 0u);
}

TEST(JsonRpcClient, TimedOutRequestIgnoresItsLateAnswer)
{
    auto peer = start_peer(false);
    // The timeout error names the method, and the entry for id 1 is removed along with it.
    EXPECT_EQ(error_of(request(peer.client, "ignore", std::nullopt, 100ms)), RpcError("ignore timed out", -32001));
    EXPECT_EQ(peer.client->pending_requests(), 0u);
    // A requester that gives up by itself leaves nothing pending either.
    run([](std::shared_ptr<JsonRpcClient> client) -> asio::awaitable<void> {
        // When the sleep wins, the request is cancelled from outside instead of by its limit. Id 2
        // has to be unregistered on that path as well.
        co_await (rpc_request(client, "ignore", std::nullopt, std::nullopt) || sleep_for(50ms));
    }(peer.client));
    EXPECT_EQ(peer.client->pending_requests(), 0u);

    // The peer now answers ids 1 and 2 ("late") before answering this request.
    EXPECT_EQ(value_of(request(peer.client, "answer_ignored", std::nullopt, 10s)), 2);
    // Id 4 shows that the two abandoned ids are not handed out again: 1 and 2 were ignored and 3
    // was "answer_ignored". Had a late answer been taken for this request, the line would differ.
    auto later = value_of(request(peer.client, "later", std::nullopt, 10s));
    EXPECT_EQ(later["line"], "{\"id\":4,\"method\":\"later\"}\n");
    EXPECT_EQ(peer.client->pending_requests(), 0u);

    // A shorter limit set after a longer one still ends first (the watchdog
    // only keeps a broken client from hanging the test), and the longer one
    // keeps waiting for its answer.
    auto fresh = start_peer(false);
    // The first of two holds, so it stays unanswered until the second one is sent below.
    auto patient = request_async(fresh.client, "hold", json { { "of", 2 } }, 1h);
    // The one-hour limit has to be set before the short one, or the order under test would not
    // occur.
    ASSERT_TRUE(eventually([&] { return fresh.client->pending_requests() == 1; }));
    auto quick = run([](std::shared_ptr<JsonRpcClient> client) -> asio::awaitable<RpcResult> {
        auto first = co_await (rpc_request(client, "ignore", std::nullopt, 50ms) || sleep_for(20s));
        co_return first.index() == 0 ? std::get<0>(std::move(first)) : RpcResult(RpcError("watchdog", 0));
    }(fresh.client));
    EXPECT_EQ(error_of(quick), RpcError("ignore timed out", -32001));
    EXPECT_FALSE(patient.is_finished());
    // The second hold releases both, so the patient request gets its answer long before its hour
    // is over.
    EXPECT_EQ(value_of(request(fresh.client, "hold", json { { "of", 2 } }, 1h)), json({ { "of", 2 } }));
    EXPECT_EQ(value_of(patient.wait_blocking().value()), json({ { "of", 2 } }));
}

TEST(JsonRpcClient, EndOfAgentOutputFailsPendingAndLaterRequests)
{
    TempDir dir;
    auto record = dir.path() / "received.json";
    auto peer = start_peer(false, {}, {}, { record.string() });
    // Shows later whether anything else still holds the client, without keeping it alive.
    std::weak_ptr<JsonRpcClient> weak = peer.client;

    // Three holds are needed for an answer and two are sent, so both stay pending until the output
    // ends.
    auto a = request_async(peer.client, "hold", json { { "of", 3 } });
    auto b = request_async(peer.client, "hold", json { { "of", 3 } }, 1h);
    // Both must be registered before the output is closed; otherwise they could fail as late
    // requests, not as pending ones.
    ASSERT_TRUE(eventually([&] { return peer.client->pending_requests() == 2; }));
    // The peer closes its output instead of answering, so this request fails in the same way as
    // the two it ends.
    auto close = request_async(peer.client, "close_stdout");

    RpcError exited("The agent process exited.", -32099);
    EXPECT_EQ(error_of(a.wait_blocking().value()), exited);
    EXPECT_EQ(error_of(b.wait_blocking().value()), exited);
    EXPECT_EQ(error_of(close.wait_blocking().value()), exited);
    EXPECT_TRUE(peer.client->is_closed());
    EXPECT_EQ(peer.client->pending_requests(), 0u);

    // A closed client fails a new request without writing it, and drops the notification below.
    EXPECT_EQ(error_of(request(peer.client, "third")), exited);
    rpc_notify(peer.client, "after", std::nullopt);

    // With the last reference gone the writer closes the peer's input, and the
    // peer exits after recording what it read.
    peer.client.reset();
    // Exit code 0 shows that the peer left by itself at the end of its input and was not killed.
    EXPECT_EQ(wait_exit(peer.child).code, 0);
    EXPECT_TRUE(weak.expired());
    json lines = json::parse(std::ifstream(record), nullptr, false);
    ASSERT_TRUE(lines.is_array());
    std::vector<std::string> methods;
    for (const auto& line : lines)
        methods.push_back(json::parse(line.get<std::string>())["method"]);
    // "third" and "after" are missing from the record: nothing was written once the client had
    // closed.
    EXPECT_THAT(methods, ::testing::UnorderedElementsAre("hold", "hold", "close_stdout"));
}

TEST(JsonRpcClient, WriteErrorEndsWritingQuietly)
{
    auto peer = start_peer(false);
    // The peer closes its input but goes on running with its output open, so the client's writes
    // fail while its reader sees no end.
    EXPECT_EQ(value_of(request(peer.client, "close_stdin")), json());
    // Nothing reaches the peer any more: the request runs into its limit.
    EXPECT_EQ(error_of(request(peer.client, "unheard", std::nullopt, 100ms)), RpcError("unheard timed out", -32001));
    // Without a waiting caller, the lost notification has to pass without an exception.
    rpc_notify(peer.client, "unheard", std::nullopt);

    // Killing the peer ends its output. That, and not the failed write, is what closes the client,
    // so the error changes from the timeout to the exit message.
    terminate_process_group(peer.child.pid());
    wait_exit(peer.child);
    ASSERT_TRUE(eventually([&] { return peer.client->is_closed(); }));
    EXPECT_EQ(error_of(request(peer.client, "after")), RpcError("The agent process exited.", -32099));
}

TEST(JsonRpcClient, LinesThatAreNotMessagesAreSkipped)
{
    // Declared before the peer, so both outlive the handler that refers to them.
    std::mutex mutex;
    std::vector<std::string> notified;
    auto peer = start_peer(false, [&](const std::string& method, const json&) {
        std::lock_guard lock(mutex);
        notified.push_back(method);
    });
    // A million arrays inside one another: code that walked them recursively could run out of
    // stack.
    std::string deep_id = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    // The peer writes these lines in order and just the last one is a usable answer. Had an
    // earlier line been matched to the request, its text would be the result. Near misses include
    // the right id as a string or as 1.0, and 18446744073709551616, which is 2^64 and one more
    // than a uint64_t holds. The last line shows what is tolerated: blanks before the object, a
    // trailing "\r", an invalid byte inside a string and members in any order.
    auto result = request(peer.client, "raw", raw_lines({
        "not json",
        "[1,2]",
        "",
        " \t ",
        "\"text\"",
        "{broken",
        "\xff{\"id\":{id},\"result\":\"after an invalid byte\"}",
        "{\"id\":\"{id}\",\"result\":\"string id\"}",
        "{\"id\":-1,\"result\":\"negative id\"}",
        "{\"id\":{id}.0,\"result\":\"fractional id\"}",
        "{\"id\":18446744073709551616,\"result\":\"too big\"}",
        "{\"method\":5,\"params\":1}",
        "{\"other\":true}",
        // Answering this request would have to write the id back.
        "{\"id\":" + deep_id + ",\"method\":\"deep\"}",
        "{\"method\":\"deep\",\"params\":" + std::string(600, '[') + std::string(600, ']') + "}",
        " {\"result\":\"ok \xff\",\"id\":{id}}\r",
    }));
    EXPECT_EQ(value_of(result), "ok \xEF\xBF\xBD");
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(notified.empty());
    }
    EXPECT_EQ(peer.client->pending_requests(), 0u);

    // A line far longer than the read buffer, both ways.
    std::string big(1 << 20, 'x');
    // One mebibyte of payload travels to the peer inside the params and comes back as a single
    // line.
    auto echoed = value_of(request(peer.client, "raw", raw_lines({ "{\"id\":{id},\"result\":\"" + big + "\"}" })));
    EXPECT_EQ(echoed, big);
    EXPECT_EQ(value_of(request(peer.client, "after"))["line"], "{\"id\":3,\"method\":\"after\"}\n");
}

TEST(JsonRpcClient, AgentErrorShapes)
{
    struct Case {
        std::string line;
        RpcResult expected;
    };
    // A null error counts as none, and a missing result gives null. Any other error wins over a
    // result. Its code has to be an integer that fits int64_t, else -32603 is used:
    // 9223372036854775808 is 2^63, one too many, while -2^63 still fits. The message has to be a
    // string, else it is "Request failed"; an empty string is kept.
    std::vector<Case> cases = {
        { R"({"id":{id},"error":null,"result":5})", json(5) },
        { R"({"id":{id}})", json() },
        { R"({"id":{id},"method":7,"result":{"a":1}})", json { { "a", 1 } } },
        { R"({"id":{id},"error":{"code":-32000,"message":"Quota"},"result":1})", RpcError("Quota", -32000) },
        { R"({"id":{id},"error":{"code":1.5}})", RpcError("Request failed", -32603) },
        { R"({"id":{id},"error":"boom"})", RpcError("Request failed", -32603) },
        { R"({"id":{id},"error":[],"result":1})", RpcError("Request failed", -32603) },
        { R"({"id":{id},"error":{"message":"no code"}})", RpcError("no code", -32603) },
        { R"({"id":{id},"error":{"code":9223372036854775808,"message":"big"}})", RpcError("big", -32603) },
        { R"({"id":{id},"error":{"code":-9223372036854775808,"message":7}})",
            RpcError("Request failed", std::numeric_limits<int64_t>::min()) },
        { R"({"id":{id},"error":{"code":"-1","message":""}})", RpcError("", -32603) },
    };
    auto peer = start_peer(false);
    for (const auto& c : cases) {
        // One client serves all cases, so a case that left it in a bad state would also show in
        // those after it.
        auto result = request(peer.client, "raw", raw_lines({ c.line }));
        EXPECT_EQ(describe(result), describe(c.expected)) << c.line;
    }
}

class JsonRpcAgentRequests : public ::testing::TestWithParam<bool> { };

TEST_P(JsonRpcAgentRequests, EachGetsOneAnswerAndNotificationsReachTheHandler)
{
    bool member = GetParam();
    std::mutex mutex;
    std::vector<std::pair<std::string, json>> notified;
    // An empty optional means the method is unknown; otherwise the client awaits what is returned
    // and sends its outcome as the answer.
    RpcRequestHandler on_request = [](std::string method, json params) -> std::optional<asio::awaitable<RpcResult>> {
        // The coroutine gets `params` as an argument, which is copied into its frame. A capture
        // would live in the lambda object, which is gone by the time the awaitable runs.
        if (method == "double")
            return [](json params) -> asio::awaitable<RpcResult> { co_return json(params["x"].get<int>() * 2); }(params);
        if (method == "refuse")
            return []() -> asio::awaitable<RpcResult> { co_return RpcError("refused here", -32050); }();
        if (method == "slow")
            return []() -> asio::awaitable<RpcResult> {
                co_await sleep_for(30ms);
                co_return json("slow done");
            }();
        if (method == "throw")
            return []() -> asio::awaitable<RpcResult> {
                // Thrown inside the coroutine, so it surfaces when the client awaits the result.
                // The co_return after it is not reached, but makes the lambda a coroutine.
                throw std::runtime_error("handler broke");
                co_return json();
            }();
        // Thrown by the call itself, before there is an awaitable, so the client has to catch this
        // on a different path from "throw".
        if (method == "explode")
            throw std::runtime_error("handler exploded while called");
        return std::nullopt;
    };
    auto peer = start_peer(member, [&](const std::string& method, const json& params) {
        if (method == "explode")
            throw std::runtime_error("notification handler exploded");
        std::lock_guard lock(mutex);
        notified.emplace_back(method, params);
    }, on_request);

    // Handlers that throw while they are called leave the reader running: the
    // request is answered, the notification dropped, and what follows is
    // handled as usual.
    ::testing::internal::CaptureStderr();
    // Six of the ten messages have an "id" member and are owed an answer, hence `expect` 6. A null
    // id counts as present, and object and fractional ids have to come back unchanged.
    json send = json::array({
        { { "id", 9 }, { "method", "explode" } },
        { { "method", "explode" } },
        { { "id", "abc" }, { "method", "nope" } },
        { { "id", 7 }, { "method", "double" }, { "params", { { "x", 21 } } } },
        { { "id", { { "k", { 1 } } } }, { "method", "refuse" } },
        { { "id", nullptr }, { "method", "slow" } },
        { { "id", 2.5 }, { "method", "throw" } },
        { { "method", "note" }, { "params", { { "a", 1 } } } },
        { { "method", "bare" } },
        { { "jsonrpc", "2.0" }, { "method", "tick" }, { "params", { 1 } } },
    });
    auto answers = value_of(request(peer.client, "ask", json { { "send", send }, { "expect", 6 } }, 10s));
    std::vector<std::string> lines;
    for (const auto& answer : answers)
        lines.push_back(answer);
    // Compared without order because the handlers run side by side: "slow" sleeps first and may be
    // overtaken.
    EXPECT_THAT(lines, ::testing::UnorderedElementsAre(
        line_with(member, R"({"error":{"code":-32603,"message":"Request failed"},"id":9,@})" "\n"),
        line_with(member, R"({"error":{"code":-32601,"message":"Method not found: nope"},"id":"abc",@})" "\n"),
        line_with(member, R"({"id":7,@,"result":42})" "\n"),
        line_with(member, R"({"error":{"code":-32050,"message":"refused here"},"id":{"k":[1]},@})" "\n"),
        line_with(member, R"({"id":null,@,"result":"slow done"})" "\n"),
        line_with(member, R"({"error":{"code":-32603,"message":"Request failed"},"id":2.5,@})" "\n")));
    EXPECT_EQ(value_of(request(peer.client, "after"))["method"], "after");

    {
        std::lock_guard lock(mutex);
        // Notifications keep their order. A missing params member reaches the handler as null, as
        // "bare" shows.
        EXPECT_THAT(notified, ::testing::ElementsAre(
            std::pair<std::string, json>("note", json { { "a", 1 } }),
            std::pair<std::string, json>("bare", nullptr),
            std::pair<std::string, json>("tick", json::array({ 1 }))));
    }
    // One line for each failure; nothing about the unknown method.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, ::testing::HasSubstr("jsonrpc: agent request explode failed: handler exploded while called\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("jsonrpc: notification explode failed: notification handler exploded\n"));
    EXPECT_THAT(log, ::testing::HasSubstr("jsonrpc: agent request throw failed: handler broke\n"));
    // The peer's stderr is forwarded into the same captured stream, so a line printed by the
    // script would be counted here as well.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

INSTANTIATE_TEST_SUITE_P(JsonRpcMember, JsonRpcAgentRequests, ::testing::Bool());

TEST(JsonRpcClient, WithoutARequestHandlerEveryAgentRequestIsUnknown)
{
    // No request handler is given, so even "double", which the handler above knows, is answered
    // with -32601.
    auto peer = start_peer(true);
    json send = json::array({ { { "id", 3 }, { "method", "double" }, { "params", { { "x", 1 } } } } });
    auto answers = value_of(request(peer.client, "ask", json { { "send", send }, { "expect", 1 } }, 10s));
    EXPECT_EQ(answers, json::array(
        { "{\"error\":{\"code\":-32601,\"message\":\"Method not found: double\"},\"id\":3,\"jsonrpc\":\"2.0\"}\n" }));
}

// ---------------------------------------------------------------------------

namespace {

// A pipe whose write end a thread fills with `pieces`, one write each.
struct FedPipe {
    explicit FedPipe(Pipe pipe) : read_end(std::move(pipe)) {}
    Pipe read_end;
    std::thread writer;
    // Destroying a joinable thread would end the program. The join runs before read_end is
    // destroyed, and the writer can block on a full pipe, so a test has to move read_end out and
    // drain it first.
    ~FedPipe()
    {
        if (writer.joinable())
            writer.join();
    }
};

std::unique_ptr<FedPipe> feed_pipe(std::vector<std::string> pieces)
{
    int fds[2];
    // Close-on-exec keeps a child process from inheriting the write end, which would hold the pipe
    // open and hide its end from the reader.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    auto fed = std::make_unique<FedPipe>(Pipe(test_executor(), fds[0]));
    // A separate thread is needed because a pipe holds a limited amount: writing 100,000 bytes
    // before anyone reads could block for good. Closing the descriptor afterwards is what gives
    // the reader its end.
    fed->writer = std::thread([fd = fds[1], pieces = std::move(pieces)] {
        for (const auto& piece : pieces) {
            size_t done = 0;
            while (done < piece.size()) {
                // write() may take less than it was offered, so the loop goes on from `done` until
                // the piece is through.
                ssize_t n = ::write(fd, piece.data() + done, piece.size() - done);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
        }
        ::close(fd);
    });
    return fed;
}

// Every line up to the end; a read after the end must give the end again.
std::vector<std::string> read_lines(Pipe pipe, size_t max_line)
{
    return run([](Pipe pipe, size_t max_line) -> asio::awaitable<std::vector<std::string>> {
        PipeLineReader reader(std::move(pipe), max_line);
        std::vector<std::string> lines;
        for (;;) {
            auto line = co_await reader.read_line();
            if (!line) {
                // A read error becomes an element of the list, so it shows up in the comparison
                // instead of passing for a normal end.
                lines.push_back("error: " + line.error().message);
                co_return lines;
            }
            if (line->empty())
                break;
            lines.push_back(std::move(*line));
        }
        if (auto again = co_await reader.read_line(); !again || !again->empty())
            lines.push_back("more after the end");
        co_return lines;
    }(std::move(pipe), max_line));
}

}  // namespace

TEST(PipeLineReader, AssemblesSplitsAndDropsOverlongLines)
{
    // Lines cut at odd places across writes, several in one read, and a last
    // line without "\n".
    std::string long_line(100'000, 'L');
    // The cuts fall inside "two" and inside the long line, while the end of the long line and an
    // empty line share one write. "\r" is kept, and an empty line is "\n", which sets it apart
    // from the empty string at the end.
    auto fed = feed_pipe({ "one\ntw", "o\r\n", long_line.substr(0, 5000), long_line.substr(5000) + "\n\n", "tail" });
    EXPECT_THAT(read_lines(std::move(fed->read_end), PipeLineReader::kMaxLine),
        ::testing::ElementsAre("one\n", "two\r\n", long_line + "\n", "\n", "tail"));

    // With a cap of 1000 bytes: longer lines vanish up to their newline, the
    // next line is read normally, and an overlong tail is dropped too.
    std::string at_cap(1000, 'y');
    // The cap does not count the newline: 1000 bytes plus "\n" pass and 1001 bytes plus "\n" are
    // dropped. The 25,000 bytes of "x" arrive in two writes and have to vanish as one line,
    // without a leftover piece in front of "b".
    auto capped = feed_pipe({ "a\n", std::string(5000, 'x'), std::string(20000, 'x') + "\nb\n", at_cap + "\n",
        std::string(1001, 'z') + "\n", "c\n", std::string(3000, 'w') });
    // The dropped tail leaves no trace: after "c" the reader reports the end, not an error or a
    // part of the line.
    EXPECT_THAT(read_lines(std::move(capped->read_end), 1000), ::testing::ElementsAre("a\n", "b\n", at_cap + "\n", "c\n"));
}
