/*
 * Tests the bridge that carries JSON-RPC lines between an agent's standard streams and an HTTP
 * tool server. Most tests start the real program as a child process against a scripted loopback
 * server, send lines, read the replies and then compare the server's request log. Others run
 * run_bridge on a thread to hand it particular descriptors, or call the header, event stream and
 * catalog functions directly. Tests that check a clean end close the bridge's input, read its
 * output to the end and only then wait for its exit status. The server's slow calls stay open
 * until a release call arrives, which lets tests look at the bridge while requests are pending.
 */
#include "bridge/bridge.h"
#include "bridge/catalog.h"

#include "bridge_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include <termios.h>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;

// Under a sanitizer freed memory waits in a quarantine, so a process's peak
// memory says nothing of what it held. g++ names them with __SANITIZE_*__,
// clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELVANE_QUARANTINED_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// __has_feature sits in an #if of its own: a preprocessor that lacks it could not parse the call,
// even behind a defined() test in the same condition.
#define BRELVANE_QUARANTINED_MEMORY 1
#endif
#endif

namespace {

// The member order matters. The log path is built from dir and handed to the server, so both must
// exist first. Destruction runs the other way, so the server goes before the directory it logs
// into.
struct Peer {
    TempDir dir;
    std::filesystem::path log = dir.path() / "log";
    LoopbackPeer server { "mcp_peer.py", { log.string() } };
    // Reads the log file afresh on each call, so tests can poll it while requests are still
    // arriving.
    std::vector<json> requests() const { return peer_log(log); }
};

// The result becomes the child's environment. The path selects how the scripted server behaves,
// for example /json or /sse.
std::map<std::string, std::string> bridge_env(const Peer& peer, const std::string& path, std::string token = "tok")
{
    return { { "BRELVANE_MCP_URL", peer.server.url(path) }, { "BRELVANE_AGENT_TOKEN", token } };
}

std::string error_text(const json& reply) { return reply.value("/error/message"_json_pointer, std::string("<none>")); }

std::string first_text(const json& reply) { return reply.value("/result/content/0/text"_json_pointer, std::string("<none>")); }

// Sends an initialize, a notification, a tools/list and a call, then expects exactly these four in
// the server's log. The version that the initialize answer names must appear as a header on the
// three that follow it.
TEST(Bridge, ForwardsInBothReplyModesWithTheVersionHeaderOnlyAfterInitialize)
{
    for (std::string mode : { "/json", "/sse" }) {
        SCOPED_TRACE(mode);
        // A new server and bridge for each mode: the log starts empty, and no protocol version is
        // left over from the round before.
        Peer peer;
        BridgeProcess bridge(bridge_env(peer, mode));
        // Blank, broken and doubled lines produce nothing at all.
        bridge.write("   \n\r\nnot json\n{} {}\n");
        // The keys are out of alphabetical order and the line ends in CR LF. The body logged below
        // has its keys sorted, which shows that the bridge parses and writes the message again
        // instead of copying bytes.
        bridge.write(R"({"method":"initialize","jsonrpc":"2.0","id":1,"params":{}})" "\r\n");
        json init = bridge.read_message();
        EXPECT_EQ(init["id"], 1);
        EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
        // Without an id this gets no reply, so the next message read must already be the
        // tools/list answer.
        bridge.send({ { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } });
        bridge.send(rpc(2, "tools/list"));
        EXPECT_EQ(bridge.read_message()["result"]["tools"].size(), 7u);
        // The last line has no line break.
        bridge.write(tool_call(3, "echo", { { "text", "hi" } }).dump());
        // End of input is what completes the unterminated line above. Without it the bridge would
        // go on waiting for the line break.
        bridge.close_input();
        json echo = bridge.read_message();
        EXPECT_EQ(echo["id"], 3);
        EXPECT_EQ(first_text(echo), R"({"text": "hi"})");
        // Reading to the end proves that nothing extra was written. It also comes before wait() so
        // that the child cannot hang on a full output pipe while its exit is awaited.
        EXPECT_TRUE(bridge.read_all().empty());
        EXPECT_EQ(bridge.wait(), 0);

        auto log = peer.requests();
        ASSERT_EQ(log.size(), 4u);
        EXPECT_EQ(log[0]["body"], R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{}})");
        // No version is known until initialize has been answered, so its own request carries none.
        EXPECT_TRUE(log[0]["version"].is_null());
        for (size_t i = 1; i < log.size(); ++i)
            EXPECT_EQ(log[i]["version"], "2025-06-18") << i;
        for (const auto& entry : log) {
            EXPECT_EQ(entry["authorization"], "Bearer tok");
            EXPECT_EQ(entry["content_type"], "application/json");
            EXPECT_EQ(entry["accept"], "application/json, text/event-stream");
            EXPECT_TRUE(entry["user_agent"].is_null());
            EXPECT_TRUE(entry["method"].is_null());
        }
    }
}

// The tool's name chooses what the scripted server answers. Each case has a bridge of its own and
// must yield the passed-on messages, then one reply with the call's id, then nothing more.
TEST(Bridge, RepliesAndErrorsForEachKindOfAnswer)
{
    Peer peer;
    struct Case {
        std::string tool;
        std::function<void(const json&)> check;
        // Messages for other requests, passed on before the call's answer.
        size_t passed_on = 0;
    };
    // Declared before the table because the lambdas there capture it by reference.
    const std::string without_answer = "Brelvane relay ended its reply without an answer.";
    std::vector<Case> cases = {
        { "http_error", [](const json& r) { EXPECT_EQ(error_text(r), "Brelvane relay answered HTTP 500"); } },
        // A redirect is not followed: the token reaches no other address.
        { "redirect", [](const json& r) { EXPECT_EQ(error_text(r), "Brelvane relay answered HTTP 307"); } },
        { "json_error", [](const json& r) { EXPECT_EQ(r["error"]["code"], -32602); } },
        { "bare_result", [](const json& r) { EXPECT_TRUE(r["result"].is_object()); } },
        { "split", [](const json& r) { EXPECT_EQ(first_text(r), "h\u00e9llo \u20ac"); } },
        // "{" and "}" on two data lines: an empty object, given the call's id.
        { "two_lines", [](const json& r) { EXPECT_EQ(r.size(), 1u) << r; } },
        // A stream that ends without an answer still answers the request.
        { "empty_stream",
            [](const json& r) {
                EXPECT_EQ(r["error"]["code"], -32603);
                EXPECT_EQ(error_text(r), "Brelvane relay ended its reply without an answer.");
            } },
        // Neither a body nor an event is held past the cap.
        { "huge_json", [](const json& r) { EXPECT_EQ(error_text(r), "Brelvane relay's reply is larger than 64 MiB."); } },
        { "huge_event",
            [](const json& r) {
                EXPECT_EQ(error_text(r), "Brelvane relay broke off its reply: an event is larger than 64 MiB");
            } },
        // An answer to another id reaches the agent, but answers nothing.
        { "other_id", [&](const json& r) { EXPECT_EQ(error_text(r), without_answer); }, 1 },
        { "other_id_stream", [&](const json& r) { EXPECT_EQ(error_text(r), without_answer); }, 1 },
    };
    int id = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        BridgeProcess bridge(bridge_env(peer, "/json"));
        bridge.send(tool_call(id, c.tool));
        // These messages must come out ahead of the call's own reply. They keep their foreign id
        // and do not settle the call, which still ends in an error.
        for (size_t i = 0; i < c.passed_on; ++i)
            EXPECT_EQ(bridge.read_message()["id"], "someone-else");
        json reply = bridge.read_message();
        EXPECT_EQ(reply["id"], id);
        c.check(reply);
        bridge.close_input();
        EXPECT_TRUE(bridge.read_all().empty());
        EXPECT_EQ(bridge.wait(), 0);
        ++id;
    }
    // Counted once every case has run. Each comparison adds 0 or 1, so a single request to the
    // redirect's target would make the sum nonzero.
    int redirected = 0;
    for (const auto& entry : peer.requests())
        redirected += entry["path"] == "/redirected";
    EXPECT_EQ(redirected, 0);

    // Two events give two lines, in stream order; a 202 gives none.
    BridgeProcess bridge(bridge_env(peer, "/json"));
    // The first event is a notification, so it passes through without ending the call. The second
    // is the answer.
    bridge.send(tool_call(1, "two_events"));
    EXPECT_EQ(bridge.read_message()["method"], "notifications/progress");
    EXPECT_EQ(first_text(bridge.read_message()), "second");
    // This call has an id and still gets no line: an accepted request is not treated as a missing
    // answer, unlike the stream that ended empty.
    bridge.send(tool_call(2, "accepted"));
    bridge.close_input();
    EXPECT_TRUE(bridge.read_all().empty());
    EXPECT_EQ(bridge.wait(), 0);
}

// Each address gets a notification, a request with a null id and a request with the id "a". Only
// the last may be answered, with an error, and the bridge must still exit with 0.
TEST(Bridge, UnreachableAndRefusedServers)
{
    Peer peer;
    std::vector<std::pair<std::string, std::string>> cases = {
        { "http://127.0.0.1:" + std::to_string(closed_port()) + "/mcp", "Brelvane relay unreachable: Couldn't connect" },
        // Cleartext to another host would carry the token in the open.
        { "http://example.invalid/mcp",
            "Brelvane relay unreachable: the tool server URL must use https unless the server is on this computer" },
        { "", "Brelvane relay unreachable: the tool server URL is not valid" },
    };
    for (const auto& [url, prefix] : cases) {
        SCOPED_TRACE(url);
        BridgeProcess bridge({ { "BRELVANE_MCP_URL", url }, { "BRELVANE_AGENT_TOKEN", "tok" } });
        bridge.send({ { "jsonrpc", "2.0" }, { "method", "notifications/initialized" } });
        // A null id gives the agent nothing to match a reply to, so a failure here must stay
        // silent, as it does for the notification.
        bridge.send({ { "jsonrpc", "2.0" }, { "id", nullptr }, { "method", "ping" } });
        bridge.send(rpc("a", "ping"));
        bridge.close_input();
        auto lines = bridge.read_all();
        // An assertion, not an expectation, because the next line reads lines[0].
        ASSERT_EQ(lines.size(), 1u);
        json reply = json::parse(lines[0]);
        EXPECT_EQ(reply["id"], "a");
        EXPECT_EQ(reply["error"]["code"], -32603);
        // A match at position 0 means "starts with". Only the beginning is fixed, since a
        // connection error may go on with details.
        EXPECT_EQ(error_text(reply).rfind(prefix, 0), 0u) << error_text(reply);
        EXPECT_EQ(bridge.wait(), 0);
    }
    // A token holding a control character is never sent.
    BridgeProcess bridge(bridge_env(peer, "/json", "a\x01" "b"));
    bridge.send(rpc(1, "ping"));
    EXPECT_EQ(error_text(bridge.read_message()),
        "Brelvane relay unreachable: the request header Authorization holds a character that cannot be sent");
    // This server can be reached, so its empty log shows that the request was stopped before it
    // was sent.
    EXPECT_TRUE(peer.requests().empty());
}

// Changes the token file between requests to one running bridge. Each reply is read before the
// next change, so every request is tied to one known state of the file.
TEST(Bridge, TokenFileIsReadForEveryRequest)
{
    Peer peer;
    TempDir dir;
    auto file = dir.path() / "token";
    write_text(file, "first\n");
    BridgeProcess bridge({ { "BRELVANE_MCP_URL", peer.server.url("/json") }, { "BRELVANE_TOKEN_FILE", file.string() },
        { "BRELVANE_AGENT_TOKEN", "ignored" } });
    bridge.send(rpc(1, "ping"));
    bridge.read_message();
    // The spaces and the line break around the token must not reach the header, which is expected
    // to read "Bearer second".
    write_text(file, "  second \n");
    bridge.send(rpc(2, "ping"));
    bridge.read_message();
    // A missing file does not stop the request. The bearer becomes empty: neither the last token
    // read nor the one in BRELVANE_AGENT_TOKEN takes its place.
    std::filesystem::remove(file);
    bridge.send(rpc(3, "ping"));
    bridge.read_message();
    auto log = peer.requests();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["authorization"], "Bearer first");
    EXPECT_EQ(log[1]["authorization"], "Bearer second");
    EXPECT_EQ(log[2]["authorization"], "Bearer ");

    // An empty file variable is no file; no token at all is an empty bearer.
    Peer other;
    BridgeProcess plain({ { "BRELVANE_MCP_URL", other.server.url("/json") }, { "BRELVANE_TOKEN_FILE", "" } });
    plain.send(rpc(1, "ping"));
    plain.read_message();
    EXPECT_EQ(other.requests().at(0)["authorization"], "Bearer ");
}

// The first call can finish only if the second is posted while it is pending. Input is closed
// before either answer is read, so the bridge must also outlast its input until both are written.
TEST(Bridge, SlowCallDoesNotHoldBackLaterOnesAndEndOfInputWaitsForAll)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/sse"));
    // The slow call is answered only once the later call has reached the
    // server: a bridge that waited for it would never answer either.
    bridge.send(tool_call(1, "slow"));
    bridge.send(tool_call(2, "release"));
    bridge.close_input();
    auto lines = bridge.read_all();
    ASSERT_EQ(lines.size(), 2u);
    // Once released, the two answers may come back in either order.
    std::set<int> ids { json::parse(lines[0])["id"].get<int>(), json::parse(lines[1])["id"].get<int>() };
    EXPECT_EQ(ids, (std::set<int> { 1, 2 }));
    EXPECT_EQ(bridge.wait(), 0);
}

// Fills the output pipe by not reading it, shows that requests still get through, then reads
// everything and checks order and content. This guards against a bridge in which a blocked write
// stops the reading of input or the posting of requests.
TEST(Bridge, AnAgentThatStopsReadingGetsEveryLineInOrderOnceItReadsAgain)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/json"));
    // Megabytes of events for one call and large answers to others: far more
    // than the output pipe holds while the agent does not read it.
    const int events = 64;
    // Together 64 events of 64 KiB make 4 MiB, and four echoes of 256 KiB add 1 MiB. A Linux pipe
    // holds 64 KiB by default.
    const size_t event_size = 64 * 1024;
    const size_t text_size = 256 * 1024;
    // The text the server's echo gives for these arguments, including its space after the colon.
    auto echoed = [](std::string text) { return R"({"text": ")" + text + "\"}"; };
    bridge.send(tool_call(1, "many_events", { { "count", events }, { "size", event_size } }));
    // Each call repeats a letter of its own, "c" for id 2 up to "f" for id 5, so text that landed
    // in another call's answer would show.
    for (int id = 2; id <= 5; ++id)
        bridge.send(tool_call(id, "echo", { { "text", std::string(text_size, char('a' + id)) } }));
    EXPECT_TRUE(eventually([&] { return peer.requests().size() == 5u; }));
    // Just under the 65536 bytes a pipe holds by default, so the pipe counts as full even if the
    // last write did not fit exactly.
    EXPECT_TRUE(eventually([&] { return bridge.unread_output() >= 60000; })) << "the output pipe never filled";
    // With its output full, the bridge still reads the agent and posts.
    bridge.send(tool_call(6, "echo", { { "text", "meanwhile" } }));
    EXPECT_TRUE(eventually([&] { return peer.requests().size() == 6u; })) << "the bridge stopped while its output was full";
    bridge.close_input();
    int next_event = 0;
    // A multiset keeps repeats, so a call answered twice fails the comparison at the end as surely
    // as one that was never answered.
    std::multiset<int> ids;
    for (const auto& line : bridge.read_all()) {
        // Parsing without exceptions turns a torn or interleaved line into a failed assertion that
        // shows how the line starts.
        json message = json::parse(line, nullptr, false);
        ASSERT_FALSE(message.is_discarded()) << line.substr(0, 200);
        if (message.contains("method")) {
            EXPECT_EQ(message["params"]["progress"], next_event);
            EXPECT_EQ(message["params"]["pad"].get<std::string>().size(), event_size);
            ++next_event;
            continue;
        }
        int id = message["id"];
        ids.insert(id);
        // Only call 1 has an order to keep: its answer must follow all 64 of its events. The echo
        // answers may fall anywhere among them.
        if (id == 1) {
            EXPECT_EQ(next_event, events) << "the answer came before its events";
            EXPECT_EQ(first_text(message), "last");
        } else {
            EXPECT_EQ(first_text(message), echoed(id == 6 ? "meanwhile" : std::string(text_size, char('a' + id)))) << id;
        }
    }
    EXPECT_EQ(next_event, events);
    EXPECT_EQ(ids, (std::multiset<int> { 1, 2, 3, 4, 5, 6 }));
    EXPECT_EQ(bridge.wait(), 0);
}

// The next `count` lines written to `fd`, or fewer when nothing more comes.
std::vector<std::string> read_lines(int fd, size_t count)
{
    std::vector<std::string> lines;
    std::string buffer;
    // The buffer is searched before polling. Several lines can arrive in one read, and waiting for
    // more input with a whole line in hand could run into the time limit.
    while (lines.size() < count) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            lines.push_back(buffer.substr(0, nl));
            buffer.erase(0, nl + 1);
            continue;
        }
        pollfd p { fd, POLLIN, 0 };
        char chunk[4096];
        // The ten seconds apply to each wait, not to the whole call. A timeout, the end of the
        // stream and an error all give 0 or less and end the loop, and an unfinished line is
        // dropped.
        ssize_t n = ::poll(&p, 1, 10000) == 1 ? ::read(fd, chunk, sizeof chunk) : 0;
        if (n <= 0)
            break;
        buffer.append(chunk, static_cast<size_t>(n));
    }
    return lines;
}

// Runs the bridge in this process, on a thread of its own; gives whether it
// ended well, or fails the test when it has not ended within a minute (the
// thread is then left to itself).
class InProcessBridge {
public:
    // The detached thread shares ownership of the promise and has its own copy of the settings. It
    // can therefore still finish after this object is gone, which happens when wait() gives up.
    InProcessBridge(BridgeSettings settings, int input, int protocol)
    {
        auto done = std::make_shared<std::promise<bool>>();
        m_ended = done->get_future();
        std::thread([done, settings, input, protocol] {
            done->set_value(run_bridge(test_executor(), test_runtime().blocking(), settings, input, protocol).has_value());
        }).detach();
    }
    bool wait()
    {
        if (m_ended.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
            ADD_FAILURE() << "the bridge did not end";
            return false;
        }
        // get() uses up the future, so wait() may be called only once on each object.
        return m_ended.get();
    }

private:
    std::future<bool> m_ended;
};

// The counterpart of bridge_env for a bridge inside this process: the settings are given directly,
// not through the environment.
BridgeSettings echo_settings(const Peer& peer)
{
    BridgeSettings settings;
    settings.mcp_url = peer.server.url("/json");
    settings.bearer_token = "tok";
    return settings;
}

// Runs the same three calls over a file, a pipe and a single socket used both ways. The status
// flags are read before the bridge starts and again after it ends, and must be equal.
TEST(Bridge, InputAndOutputOfEachKindWorkAndKeepTheirFlags)
{
    Peer peer;
    std::string requests;
    for (int id = 1; id <= 3; ++id)
        requests += tool_call(id, "echo", { { "n", id } }).dump() + "\n";
    // A file is read by a thread, past the most it may read ahead of the
    // loop (blank lines say nothing); a pipe and a socket by the runtime,
    // which makes them non-blocking while it runs. Some agents give one
    // socket for both directions: its flags are shared.
    const std::string blank_lines(3 << 20, '\n');
    for (std::string kind : { "file", "pipe", "socket" }) {
        SCOPED_TRACE(kind);
        TempDir dir;
        int input = -1;
        int protocol = -1;
        // Stays -1 for the file, whose requests are already on disk, so the writing step below is
        // skipped.
        int agent_in = -1;
        int agent_out = -1;
        if (kind == "socket") {
            int s[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
            input = s[0];
            // A second descriptor for the same socket. Status flags belong to the open file
            // description, so making one of the two non-blocking changes both. The 3 keeps the new
            // number clear of the standard streams.
            protocol = ::fcntl(s[0], F_DUPFD_CLOEXEC, 3);
            agent_in = s[1];
            agent_out = s[1];
        } else {
            if (kind == "file") {
                size_t first_line = requests.find('\n') + 1;
                // The first request is followed by 3 MiB of line breaks and then the other two.
                // Answers 2 and 3 can come only if the reader gets through the whole blank
                // stretch.
                write_text(dir.path() / "in", requests.substr(0, first_line) + blank_lines + requests.substr(first_line));
                input = ::open((dir.path() / "in").c_str(), O_RDONLY | O_CLOEXEC);
            } else {
                int in[2];
                ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
                input = in[0];
                agent_in = in[1];
            }
            int out[2];
            ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
            protocol = out[1];
            agent_out = out[0];
        }
        // Shares the protocol descriptor's flags and outlives it.
        int kept = ::fcntl(protocol, F_DUPFD_CLOEXEC, 3);
        // Must be read before the bridge starts, or the flags it sets while running could be taken
        // for the original ones.
        int input_flags = ::fcntl(input, F_GETFL);
        int output_flags = ::fcntl(kept, F_GETFL);
        InProcessBridge bridge(echo_settings(peer), input, protocol);
        if (agent_in >= 0) {
            EXPECT_TRUE(write_all(agent_in, requests));
            // On a socket only the sending direction is shut down. agent_in and agent_out are the
            // same descriptor there, so closing it would also lose the answers.
            if (kind == "socket")
                ::shutdown(agent_in, SHUT_WR);
            else
                ::close(agent_in);
        }
        std::set<int> ids;
        for (const auto& line : read_lines(agent_out, 3))
            ids.insert(json::parse(line)["id"].get<int>());
        EXPECT_EQ(ids, (std::set<int> { 1, 2, 3 }));
        // The flags are compared only after the bridge has ended, since they may differ while it
        // runs.
        EXPECT_TRUE(bridge.wait());
        EXPECT_EQ(::fcntl(input, F_GETFL), input_flags);
        EXPECT_EQ(::fcntl(kept, F_GETFL), output_flags);
        for (int fd : { input, kept, agent_out })
            ::close(fd);
    }
}

// Uses a pseudo-terminal: what the test writes to the master side reaches the bridge as typed
// input. The bridge must answer while the terminal's flags stay blocking.
TEST(Bridge, ATerminalIsNeverMadeNonBlocking)
{
    // The shell that shares the terminal would see its reads fail.
    Peer peer;
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // process.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    termios mode {};
    ::tcgetattr(terminal, &mode);
    // With echo on, the typed bytes would also come back on the master side, which nothing here
    // reads.
    mode.c_lflag &= ~tcflag_t(ECHO);
    ::tcsetattr(terminal, TCSANOW, &mode);
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    InProcessBridge bridge(echo_settings(peer), terminal, out[1]);
    ASSERT_TRUE(write_all(master, tool_call(1, "echo").dump() + "\n"));
    auto lines = read_lines(out[0], 1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(json::parse(lines[0])["id"], 1);
    // Checked while the bridge is still running. After its end, a flag that had been set and then
    // restored would go unnoticed.
    EXPECT_EQ(::fcntl(terminal, F_GETFL) & O_NONBLOCK, 0);
    // End of input, typed at the start of a line.
    ASSERT_TRUE(write_all(master, std::string(1, char(mode.c_cc[VEOF]))));
    // In line mode the end-of-file character makes the terminal's read return 0 although the
    // master stays open, so the bridge can end without a hang-up.
    EXPECT_TRUE(bridge.wait());
    for (int fd : { master, terminal, out[0] })
        ::close(fd);
}

// The number of threads of a running process.
int thread_count(pid_t pid)
{
    // Takes the number from the "Threads:" line of the process's status in /proc. The label is 8
    // characters long and stoi skips the blanks after it. Without such a line the result is -1.
    std::istringstream status(read_proc("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:"))
            return std::stoi(line.substr(8));
    return -1;
}

// The most memory the process has held, in bytes.
[[maybe_unused]] long long peak_memory(pid_t pid)
{
    // VmHWM is the highest resident size so far, given in units of 1024 bytes, so it still shows a
    // peak that has passed.
    std::istringstream status(read_proc("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::stoll(line.substr(6)) * 1024;
    return -1;
}

// Reads every line up to the end of output and gives the ids of the replies,
// each as many times as it came.
std::multiset<int> reply_ids(BridgeProcess& bridge)
{
    std::multiset<int> ids;
    for (const auto& line : bridge.read_all()) {
        auto reply = json::parse(line, nullptr, false);
        // The order of the tests matters: the value must be known to be valid and to have an
        // integer id before the id is read as an int. A line that fails is reported and skipped,
        // and the rest are still counted.
        if (reply.is_discarded() || !reply.contains("id") || !reply["id"].is_number_integer()) {
            ADD_FAILURE() << "not a reply: " << line;
            continue;
        }
        ids.insert(reply["id"].get<int>());
    }
    return ids;
}

// Each reply is read before the next call is sent, so one connection is always enough. All five
// log entries must name the same one.
TEST(Bridge, SequentialCallsShareOneConnection)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/json"));
    for (int id = 1; id <= 5; ++id) {
        bridge.send(tool_call(id, "echo", { { "n", id } }));
        EXPECT_EQ(bridge.read_message()["id"], id);
    }
    auto log = peer.requests();
    ASSERT_EQ(log.size(), 5u);
    for (const auto& entry : log)
        EXPECT_EQ(entry["connection"], log[0]["connection"]);
}

// The most connections the tool server saw open at once.
int most_open_connections(const Peer& peer)
{
    // Each log entry holds the number of connections open when it was made. The largest of them is
    // the peak, and an empty log gives 0.
    int most = 0;
    for (const auto& entry : peer.requests())
        most = std::max(most, entry["open"].get<int>());
    return most;
}

// The agent `id` that releases the peer's slow calls, through a bridge of its
// own: the first bridge's connections are all taken by them.
void release_slow_calls(const Peer& peer)
{
    // Reading the reply makes sure that the server has handled the release before this function
    // returns.
    BridgeProcess releaser(bridge_env(peer, "/json"));
    releaser.send(tool_call(0, "release"));
    EXPECT_EQ(releaser.read_message()["id"], 0);
}

// Queues 1000 calls that cannot finish and checks that the bridge keeps to its connection limit
// and uses fewer than 20 threads. After the release, every id must come back exactly once.
TEST(Bridge, ManyConcurrentCallsShareAFewConnectionsWithoutAThreadEach)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/json"));
    const int calls = 1000;
    std::string lines;
    for (int id = 1; id <= calls; ++id)
        lines += tool_call(id, "slow").dump() + "\n";
    bridge.write(lines);
    // One call per connection waits at the server; the others wait in the
    // bridge for a connection.
    EXPECT_TRUE(eventually([&] { return peer.requests().size() == size_t(kMaxConnectionsPerServer); },
        std::chrono::minutes(1)))
        << peer.requests().size();
    EXPECT_LT(thread_count(bridge.pid()), 20);
    // Has to follow the two checks above. Once calls finish, waiting ones take their connections
    // and the number of logged requests rises past the limit.
    release_slow_calls(peer);
    bridge.close_input();
    std::multiset<int> expected;
    for (int id = 1; id <= calls; ++id)
        expected.insert(id);
    EXPECT_EQ(reply_ids(bridge), expected);
    EXPECT_EQ(bridge.wait(), 0);
    // The releaser's connection is the one more.
    EXPECT_LE(most_open_connections(peer), kMaxConnectionsPerServer + 1);
}

// Starts the bridge through prlimit with at most 24 open descriptors and sends 40 calls. Some get
// a connection and wait at the server, and the others must fail at once with an error that names
// the local shortage.
TEST(Bridge, CallsPastTheDescriptorLimitAreAnsweredAndSaySo)
{
    Peer peer;
    // Room for a few connections only: the others cannot get a socket.
    BridgeProcess bridge(bridge_env(peer, "/json"), { "--nofile=24", "--", BRELVANE_DESKTOP_EXE, "--mcp-bridge" },
        "/usr/bin/prlimit");
    const int calls = 40;
    std::string lines;
    for (int id = 1; id <= calls; ++id)
        lines += tool_call(id, "slow").dump() + "\n";
    bridge.write(lines);
    // Not the server's fault: the reply says what ran out.
    const std::string no_descriptor = "Brelvane Desktop could not handle the request: No connection could be opened: "
                                      "Too many open files (os error 24)";
    std::multiset<int> ids;
    int refused = 0;
    auto take = [&](const json& reply) {
        ids.insert(reply["id"].get<int>());
        if (reply.contains("error")) {
            EXPECT_EQ(error_text(reply), no_descriptor);
            ++refused;
        } else {
            EXPECT_EQ(first_text(reply), "slow done");
        }
    };
    // The calls that got no connection are answered while the others wait
    // at the server.
    take(bridge.read_message());
    // No slow call has been released yet, so the first reply can only be a refusal.
    EXPECT_EQ(refused, 1);
    release_slow_calls(peer);
    bridge.close_input();
    for (const auto& line : bridge.read_all())
        take(json::parse(line));
    std::multiset<int> expected;
    for (int id = 1; id <= calls; ++id)
        expected.insert(id);
    EXPECT_EQ(ids, expected);
    // At least one call must have got through. Otherwise the test would pass with a bridge that
    // could open no connection at all.
    EXPECT_LT(refused, calls);
    EXPECT_EQ(bridge.wait(), 0);
}

// Sends an overlong notification, an overlong request and a normal call down one bridge. Only the
// overlong request gets an error, and the normal call shows that the bridge finds the start of the
// next line again.
TEST(Bridge, LinePastTheCapIsAnsweredWithoutBeingHeld)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/json"));
    // Written in pieces: the lines are far longer than the cap.
    const std::string piece(1 << 20, 'x');
    // Builds one line from a head, a number of 1 MiB pieces and a tail with the line break, so the
    // test never holds the whole line itself.
    auto write_long = [&](std::string_view head, size_t pieces, std::string_view tail) {
        bridge.write(head);
        for (size_t i = 0; i < pieces; ++i)
            bridge.write(piece);
        bridge.write(tail);
    };
    // A request's id shows before the cap; a notification gets no answer.
    write_long(R"({"jsonrpc":"2.0","method":"notifications/message","params":{"data":")", 70, "\"}}\n");
    // The line comes to 512 MiB, eight times the cap. The memory check allows half of that, which
    // a bridge that stored the line would exceed.
    const size_t pieces = 512;
    write_long(R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"echo","arguments":{"text":")", pieces,
        "\"}}}\n");
    // The 70 MiB notification went first, so an answer to it would be read here and fail the id
    // check.
    json reply = bridge.read_message();
    EXPECT_EQ(reply["id"], 9);
    EXPECT_EQ(reply["error"]["code"], -32603);
    EXPECT_EQ(error_text(reply), "The request is larger than 64 MiB.");
#ifndef BRELVANE_QUARANTINED_MEMORY
    // What is held of a line stops growing at the cap.
    EXPECT_LT(peak_memory(bridge.pid()), static_cast<long long>(pieces * piece.size() / 2)) << "peak memory";
#endif
    bridge.send(tool_call(10, "echo", { { "text", "after" } }));
    EXPECT_EQ(first_text(bridge.read_message()), R"({"text": "after"})");
    bridge.close_input();
    EXPECT_TRUE(bridge.read_all().empty());
    EXPECT_EQ(bridge.wait(), 0);
    // Only the short call reached the server; neither overlong line was passed on.
    EXPECT_EQ(peer.requests().size(), 1u);
}

// The server sends 8 events of 20 MB, 160 MB in all. A peak below 120 MiB shows that the bridge
// slows the stream down to the pace of its output instead of collecting the events.
TEST(Bridge, LargeEventsAreForwardedInOrderWhileTheStreamWaitsForThem)
{
    Peer peer;
    BridgeProcess bridge(bridge_env(peer, "/json"));
    // Far more than the bridge may hold, sent as fast as the server can.
    // Where memory cannot be measured, smaller events take the same path.
    const int events = 8;
#ifdef BRELVANE_QUARANTINED_MEMORY
    const size_t event_size = 1000 * 1000;
#else
    const size_t event_size = 20 * 1000 * 1000;
#endif
    bridge.send(tool_call(1, "big_events", { { "count", events }, { "size", event_size } }));
    // Each comes out whole, in order; compared as text, which is cheaper
    // than parsing it again (the bridge writes keys in order).
    const std::string head = R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"pad":")";
    for (int i = 0; i < events; ++i) {
        SCOPED_TRACE(i);
        auto line = bridge.read_line();
        ASSERT_TRUE(line);
        std::string tail = "\",\"progress\":" + std::to_string(i) + "}}";
        // The exact length comes first: fixed head, padding, then a tail with the event's number,
        // such as "progress":7 in the last one. A lost or doubled piece changes the sum.
        ASSERT_EQ(line->size(), head.size() + event_size + tail.size());
        EXPECT_TRUE(line->starts_with(head) && line->ends_with(tail)) << line->substr(0, 100);
        // From the end of the head on, the first character that is not "p" must be the first of
        // the tail, so the padding is intact throughout.
        EXPECT_EQ(line->find_first_not_of('p', head.size()), head.size() + event_size);
    }
    json answer = bridge.read_message();
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(first_text(answer), "last");
#ifndef BRELVANE_QUARANTINED_MEMORY
    // A few events' worth, not the stream's 160 MB.
    EXPECT_LT(peak_memory(bridge.pid()), 120LL << 20) << "peak memory";
#endif
    bridge.close_input();
    EXPECT_TRUE(bridge.read_all().empty());
    EXPECT_EQ(bridge.wait(), 0);
}

// Names a proxy in every usual variable and checks which server sees the request. Loopback
// addresses must be reached directly, while an https address elsewhere must go to the proxy as a
// CONNECT.
TEST(Bridge, LoopbackServersAreNeverReachedThroughAProxy)
{
    TempDir dir;
    auto proxy_log = dir.path() / "proxy";
    // On another loopback address: a request that went through it could
    // not have reached the tool server by accident.
    LoopbackPeer proxy("http_peer.py", { "proxy", "127.0.0.2", proxy_log.string() });
    ASSERT_NE(proxy.port(), 0);
    std::string proxy_url = "http://127.0.0.2:" + std::to_string(proxy.port());
    Peer peer;
    struct Case {
        std::string url;
        bool reaches_server;
    };
    const Case cases[] = {
        { peer.server.url("/json"), true },
        { "http://localhost:" + std::to_string(peer.server.port()) + "/json", true },
        // Elsewhere, https goes through the proxy's tunnel, which carries
        // none of the request's headers.
        { "https://tools.brelvane.test/mcp", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        std::map<std::string, std::string> env = { { "BRELVANE_MCP_URL", c.url }, { "BRELVANE_AGENT_TOKEN", "s3cret" } };
        // Both spellings are set, so the result does not depend on which of them the HTTP library
        // reads.
        for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy" })
            env[name] = proxy_url;
        // The server is shared by all cases, so what counts is the growth of its log by one and
        // not its length.
        size_t before = peer.requests().size();
        BridgeProcess bridge(env);
        bridge.send(tool_call(1, "echo", { { "text", "direct" } }));
        json reply = bridge.read_message();
        EXPECT_EQ(reply["id"], 1);
        if (c.reaches_server) {
            EXPECT_EQ(first_text(reply), R"({"text": "direct"})");
            EXPECT_EQ(peer.requests().size(), before + 1);
            EXPECT_FALSE(std::filesystem::exists(proxy_log)) << read_text(proxy_log);
        } else {
            // The proxy sees the CONNECT but the call still fails, so the agent gets the usual
            // error for an unreachable server.
            EXPECT_EQ(error_text(reply).rfind("Brelvane relay unreachable: ", 0), 0u) << reply;
            auto seen = peer_log(proxy_log);
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0]["line"], "CONNECT tools.brelvane.test:443 HTTP/1.1");
            // The CONNECT goes to the proxy in cleartext, so the bearer token must not be anywhere
            // in what the proxy logged.
            EXPECT_EQ(seen[0].dump().find("s3cret"), std::string::npos) << seen[0];
            std::filesystem::remove(proxy_log);
        }
    }
}

TEST(Bridge, AnAnswerWithoutTheRequestsIdAnswersTheRequest)
{
    // The SDK's server with a session, which the bridge never carries: it
    // refuses every request but initialize at the HTTP level, with "id": null.
    LoopbackPeer server("mcp_sdk_server.js", { "session", "s3cret" }, "/usr/bin/node");
    BridgeProcess bridge({ { "BRELVANE_MCP_URL", server.url("/mcp") }, { "BRELVANE_AGENT_TOKEN", "s3cret" } });
    bridge.send(rpc(7, "tools/list"));
    json early = bridge.read_message();
    // The server's error came with a null id. The bridge puts the request's id in its place, as
    // the agent could not match the reply otherwise.
    EXPECT_EQ(early["id"], 7);
    EXPECT_EQ(error_text(early), "Bad Request: Server not initialized");
    bridge.send(rpc(8, "initialize",
        { { "protocolVersion", "2025-06-18" }, { "capabilities", json::object() },
            { "clientInfo", { { "name", "agent" }, { "version", "1" } } } }));
    EXPECT_EQ(bridge.read_message()["result"]["serverInfo"]["name"], "sdk-peer");
    bridge.send(tool_call("c", "echo", { { "text", "x" } }));
    json late = bridge.read_message();
    // A string id comes back as a string, so the id is restored with its type and not only its
    // digits.
    EXPECT_EQ(late["id"], "c");
    EXPECT_EQ(error_text(late), "Bad Request: Mcp-Session-Id header is required");
}

// Calls routing_headers directly. A version in the message's own _meta wins over the stored one
// and also brings the method header, and for some methods a name header.
TEST(Bridge, RoutingHeadersFromTheMessagesOwnVersion)
{
    json meta = { { "io.modelcontextprotocol/protocolVersion", "2025-11-25" } };
    auto with = [&](std::string method, json params) {
        // With {} as argument params starts out null, and indexing a null value turns it into an
        // object. The tools/list case relies on this.
        params["_meta"] = meta;
        return routing_headers(rpc(1, std::move(method), std::move(params)), "stored");
    };
    using Headers = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(with("tools/call", { { "name", "wp_get_posts" } }),
        (Headers { { "MCP-Protocol-Version", "2025-11-25" }, { "Mcp-Method", "tools/call" }, { "Mcp-Name", "wp_get_posts" } }));
    // Index 2 is the Mcp-Name header. A name with a non-ASCII letter, or with a tab as in the next
    // case, is wrapped in an encoded form, while plain names and URIs go out unchanged.
    EXPECT_EQ(with("tools/call", { { "name", "caf\u00e9" } }).at(2).second, "=?base64?Y2Fmw6k=?=");
    EXPECT_EQ(with("prompts/get", { { "name", "a\tb" } }).at(2).second, "=?base64?YQli?=");
    EXPECT_EQ(with("resources/read", { { "uri", "file:///x" } }).at(2).second, "file:///x");
    EXPECT_EQ(with("tools/list", {}).size(), 2u);
    // Without _meta only the stored version is sent, and with an empty stored version no header at
    // all.
    EXPECT_EQ(routing_headers(rpc(1, "ping"), "v1"), (Headers { { "MCP-Protocol-Version", "v1" } }));
    EXPECT_TRUE(routing_headers(rpc(1, "ping"), "").empty());
}

// Network reads can end at any byte, so the parser has to keep partial lines, characters and
// events between calls. The result of feeding the stream in one piece serves as the reference.
TEST(Bridge, EventStreamSplitAnywhereGivesTheSameEvents)
{
    // Mixes both kinds of line end, a comment, a data line without a colon, an event over several
    // data lines and broken UTF-8. The empty event and the last one, which no blank line closes,
    // must give nothing.
    std::string stream = "event: message\r\ndata: {\"a\":\"\u00e9\u20ac\U0001F600\"}\r\n\r\n"
                         ": comment\ndata\nid: 4\ndata:  [1,\ndata: 2]  \n\n"
                         "data: bad\xff\xe2\x82" "byte\r\n\r\n"
                         "data:\n\ndata: tail-without-blank-line\n";
    std::vector<std::string> whole;
    EventStreamParser().feed(stream, whole);
    // The multi-line event comes out on a single line, as it must to be written as one line of
    // output. The broken bytes give two replacement characters, one for \xff and one for the
    // cut-off sequence after it.
    ASSERT_EQ(whole,
        (std::vector<std::string> { "{\"a\":\"\u00e9\u20ac\U0001F600\"}", "[1,2]", "bad\uFFFD\uFFFDbyte" }));
    // The first cut falls at every byte, including inside characters and between CR and LF. The
    // second moves in steps of 7 to limit the number of runs, and some of the three pieces are
    // empty.
    for (size_t a = 0; a <= stream.size(); ++a) {
        for (size_t b = a; b <= stream.size(); b += 7) {
            EventStreamParser parser;
            std::vector<std::string> events;
            parser.feed(std::string_view(stream).substr(0, a), events);
            parser.feed(std::string_view(stream).substr(a, b - a), events);
            parser.feed(std::string_view(stream).substr(b), events);
            ASSERT_EQ(events, whole) << a << " " << b;
        }
    }
}

TEST(Bridge, EventStreamParserRefusesAnEventPastItsLimit)
{
    struct Case {
        std::vector<std::string> chunks;
        bool taken;
    };
    // The limit counts what is held of the unfinished event.
    const Case cases[] = {
        { { "data: 1234\n\n" }, true },
        { { "data: 1234" }, true },
        { { "data: 12345" }, false },
        { { "data: 12", "345" }, false },
        // Finished events are handed over, not held.
        { { "data: 1\n\ndata: 2\n\ndata: 3\n\n" }, true },
    };
    for (const auto& c : cases) {
        // With a limit of 10, "data: 1234" just fits and "data: 12345" is one byte too many, even
        // when it arrives as 8 bytes and then 3. Three finished events of 9 bytes each pass,
        // although they make 27 together.
        EventStreamParser parser(10);
        std::vector<std::string> events;
        bool taken = true;
        // The result of the last chunk is the one that counts. In the case with two chunks the
        // first 8 bytes still fit.
        for (const auto& chunk : c.chunks)
            taken = parser.feed(chunk, events);
        EXPECT_EQ(taken, c.taken) << ::testing::PrintToString(c.chunks);
    }
}

// ---------------------------------------------------------------------------
// The catalog.

std::vector<std::string> names_of(const json& tools)
{
    // Takes both shapes a search can return: objects with a name, or bare names. An object without
    // a name gives an empty string.
    std::vector<std::string> names;
    for (const auto& t : tools)
        names.push_back(t.is_object() ? t.value("name", std::string()) : t.get<std::string>());
    return names;
}

// With the catalog on, the agent sees a short tool list and reaches the other tools through a
// search tool and a call tool. The test follows both from the agent's reply to the request that
// the server logged.
TEST(Catalog, ListsCallsAndRewritesThroughTheBridge)
{
    for (std::string mode : { "/json", "/paged" }) {
        SCOPED_TRACE(mode);
        Peer peer;
        auto env = bridge_env(peer, mode);
        env["BRELVANE_TOOL_CATALOG"] = "1";
        BridgeProcess bridge(env);
        bridge.send(rpc(1, "initialize"));
        EXPECT_EQ(bridge.read_message()["result"]["instructions"],
            "Server says hi.\n\n" + std::string(kCatalogInstructions));
        bridge.send(rpc(2, "tools/list"));
        json tools = bridge.read_message()["result"]["tools"];
        // The paged server spreads its tools over several pages, so this one reply would not hold
        // the full list. The next test covers that.
        if (mode == "/json") {
            EXPECT_EQ(names_of(tools),
                (std::vector<std::string> { "brelvane_status", "chat_turn_start", "brelvane_list_tools", "brelvane_call_tool" }));
            EXPECT_EQ(tools[2].dump(),
                R"({"annotations":{"readOnlyHint":true},"description":"Find Brelvane's WordPress tools in the connected tab. Omit query to list every tool name, or pass tool names or keywords (space-separated) to get the argument schemas of the tools matching any of them.","inputSchema":{"properties":{"query":{"type":"string"}},"type":"object"},"name":"brelvane_list_tools"})");
            EXPECT_EQ(tools[3].dump(),
                R"({"annotations":{"destructiveHint":true,"readOnlyHint":false},"description":"Run a Brelvane WordPress tool found with brelvane_list_tools (any Brelvane tool the instructions or results name). Pass its arguments as listed, chat_id included.","inputSchema":{"properties":{"arguments":{"additionalProperties":true,"type":"object"},"name":{"type":"string"}},"required":["name","arguments"],"type":"object"},"name":"brelvane_call_tool"})");
        }
        bridge.send(tool_call(3, "brelvane_list_tools"));
        json listed = bridge.read_message();
        // Without a query only names come back, and only those of tools left out of the agent's
        // own list. All five appear in the paged mode too, so the bridge fetches every page
        // itself.
        EXPECT_EQ(listed["result"]["structuredContent"]["tools"],
            json({ "wp_get_posts", "wp_create_post", "Chat_Reply", "post", "wp_media" }));
        EXPECT_EQ(listed["result"]["content"][0]["text"], listed["result"]["structuredContent"].dump());
        // Keywords are split at the comma and compared without regard to case. The tool named
        // exactly "post" moves ahead of those that merely contain a keyword.
        bridge.send(tool_call(4, "brelvane_list_tools", { { "query", "MEDIA,POST" } }));
        EXPECT_EQ(names_of(bridge.read_message()["result"]["structuredContent"]["tools"]),
            (std::vector<std::string> { "post", "wp_get_posts", "wp_create_post", "wp_media" }));
        bridge.send(tool_call(5, "brelvane_call_tool", { { "name", "echo" }, { "arguments", { { "x", 1 } } } }));
        json echoed = bridge.read_message();
        EXPECT_EQ(echoed["id"], 5);
        EXPECT_EQ(first_text(echoed), R"({"x": 1})");
        bridge.close_input();
        bridge.read_all();
        EXPECT_EQ(bridge.wait(), 0);

        // The agent's ids are numbers here, so a string id marks a request that the bridge made
        // for itself.
        std::vector<std::string> own_ids;
        for (const auto& entry : peer.requests()) {
            json body = json::parse(entry["body"].get<std::string>());
            if (body["id"].is_string())
                own_ids.push_back(body["id"]);
            // The server sees a plain call of echo with the inner arguments. The wrapping tool's
            // name never reaches it, and the agent's id is kept.
            if (body["id"] == 5) {
                EXPECT_EQ(body["params"], json({ { "name", "echo" }, { "arguments", { { "x", 1 } } } }));
            }
        }
        // One own request per page, numbered across the bridge's life.
        if (mode == "/json") {
            EXPECT_EQ(own_ids, (std::vector<std::string> { "brelvane-bridge-1", "brelvane-bridge-2" }));
        } else {
            // Two searches over four pages each. The bridge fetches the list again for each search
            // instead of keeping the first result.
            EXPECT_EQ(own_ids.size(), 8u);
        }
    }
}

// Follows the cursor as an agent would. The catalog tools must appear once, on the last page, or
// an agent that joins the pages would list them twice.
TEST(Catalog, APagedToolListGetsTheCatalogToolsOnItsLastPageOnly)
{
    // The last page has no cursor, or an empty one.
    for (std::string mode : { "/paged", "/paged-empty" }) {
        SCOPED_TRACE(mode);
        Peer peer;
        auto env = bridge_env(peer, mode);
        env["BRELVANE_TOOL_CATALOG"] = "1";
        BridgeProcess bridge(env);
        std::vector<std::vector<std::string>> pages;
        json params = json::object();
        // The bound of 10 ends the test even if the cursors never run out.
        for (int id = 1; id <= 10; ++id) {
            bridge.send(rpc(id, "tools/list", params));
            json result = bridge.read_message()["result"];
            pages.push_back(names_of(result["tools"]));
            // The default makes a missing cursor look like an empty one, so both modes leave the
            // loop here.
            if (result.value("nextCursor", std::string()).empty())
                break;
            params = { { "cursor", result["nextCursor"] } };
        }
        // The second page is empty because its tools are all hidden. It still has to be passed on,
        // as its cursor leads to the rest.
        EXPECT_EQ(pages,
            (std::vector<std::vector<std::string>> {
                { "brelvane_status" }, {}, { "chat_turn_start" }, { "brelvane_list_tools", "brelvane_call_tool" } }));
        bridge.send(tool_call(20, "brelvane_list_tools"));
        EXPECT_EQ(bridge.read_message()["result"]["structuredContent"]["tools"].size(), 5u);
    }
}

// Mistakes in a catalog call and failures to fetch the list both come back as results marked
// isError and not as JSON-RPC errors. Both servers used here have a broken list, yet malformed
// calls must give the same texts on each.
TEST(Catalog, MalformedCallsAndFailedListsAreToolErrors)
{
    Peer peer;
    std::vector<std::pair<json, std::string>> cases = {
        { json::object(), "Pass the name of a tool from brelvane_list_tools." },
        { { { "name", "" }, { "arguments", json::object() } }, "Pass the name of a tool from brelvane_list_tools." },
        { { { "name", "wp_media" } }, "arguments must be an object." },
        { { { "name", "wp_media" }, { "arguments", "x" } }, "arguments must be an object." },
    };
    for (std::string mode : { "/nolist", "/paged-loop" }) {
        auto env = bridge_env(peer, mode);
        env["BRELVANE_TOOL_CATALOG"] = "1";
        BridgeProcess bridge(env);
        int id = 1;
        for (const auto& [arguments, text] : cases) {
            bridge.send(tool_call(id, "brelvane_call_tool", arguments));
            json reply = bridge.read_message();
            // The increment moves on to the next case and leaves id at 5 after the four cases,
            // free for the call that follows the loop.
            EXPECT_EQ(reply["id"], id++);
            EXPECT_EQ(reply["result"], json({ { "content", { { { "type", "text" }, { "text", text } } } }, { "isError", true } }));
        }
        // Arguments that are not an object count as none.
        bridge.send(rpc(id, "tools/call", { { "name", "brelvane_call_tool" }, { "arguments", 7 } }));
        EXPECT_EQ(first_text(bridge.read_message()), "Pass the name of a tool from brelvane_list_tools.");
        bridge.send(tool_call("L", "brelvane_list_tools"));
        json listed = bridge.read_message();
        if (mode == "/nolist") {
            // The server's own error text is passed on after the fixed beginning.
            EXPECT_EQ(first_text(listed), "Brelvane's tools could not be listed: tab is gone");
            EXPECT_EQ(listed["result"]["isError"], true);
        } else {
            // A cursor that comes back again ends the paging.
            EXPECT_EQ(listed["result"]["structuredContent"]["tools"], json({ "wp_get_posts", "wp_get_posts" }));
        }
    }
    auto unreachable = std::map<std::string, std::string> { { "BRELVANE_MCP_URL",
                                                                "http://127.0.0.1:" + std::to_string(closed_port()) },
        { "BRELVANE_TOOL_CATALOG", "1" } };
    BridgeProcess bridge(unreachable);
    bridge.send(tool_call(1, "brelvane_list_tools"));
    // The usual text for an unreachable server is nested in the tool error. An ordinary request
    // would get it as a JSON-RPC error.
    EXPECT_EQ(first_text(bridge.read_message()).rfind("Brelvane's tools could not be listed: Brelvane relay unreachable: ", 0), 0u);
}

// Calls the catalog functions directly on a list with odd entries: a numeric name, an entry that
// is no object, and two names that differ only in case.
TEST(Catalog, SearchScoresNamesAboveMentions)
{
    json tools = json::array({
        { { "name", "wp_posts" }, { "description", "Lists posts." } },
        { { "name", "media" }, { "description", "Upload." } },
        { { "name", "Chat_Reply" } },
        { { "name", "chat_reply" } },
        { { "name", 5 } },
        "not an object",
        { { "name", "other" }, { "description", "Mentions MEDIA and posts." } },
    });
    auto names = [&](std::optional<std::string> query) { return catalog_search(tools, query)["tools"]; };
    // The lower-case chat_reply is missing because the agent's own list already has it. Chat_Reply
    // is searchable, so that comparison respects case. A numeric name stays a number, and the
    // entry that is no object gives null.
    EXPECT_EQ(names(std::nullopt), json({ "wp_posts", "media", "Chat_Reply", 5, nullptr, "other" }));
    // A query made only of separators, the wide space included, counts as no query.
    EXPECT_EQ(names(" , \u3000"), names(std::nullopt));
    EXPECT_EQ(catalog_search(tools, "media,posts"), catalog_search(tools, "MEDIA  POSTS"));
    json found = names("media,posts");
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0]["name"], "media");
    // "other" mentions both keywords in its description and so comes before wp_posts, which
    // matches only one of them. It still ranks behind "media", whose name is itself a keyword.
    EXPECT_EQ(found[1]["name"], "other");
    EXPECT_EQ(found[2]["name"], "wp_posts");
    EXPECT_EQ(names("5")[0]["name"], 5);
    EXPECT_EQ(names("undefined").size(), 1u);
    EXPECT_TRUE(names("nothing-matches").empty());
    json message = { { "result", { { "tools", tools } } } };
    // Changes the message in place. Of the seven entries only chat_reply stays, and the two
    // catalog tools are added after it.
    apply_catalog_changes("tools/list", message);
    EXPECT_EQ(names_of(message["result"]["tools"]),
        (std::vector<std::string> { "chat_reply", "brelvane_list_tools", "brelvane_call_tool" }));
    json init = { { "result", { { "instructions", "" } } } };
    apply_catalog_changes("initialize", init);
    // Empty instructions are replaced outright. The blank line that separates the two texts
    // appears only when the server has sent some of its own.
    EXPECT_EQ(init["result"]["instructions"], kCatalogInstructions);
}

// ---------------------------------------------------------------------------
// Real MCP peers on both sides: the SDK's client starts the bridge, the SDK's
// stateless server behind a bearer check is the tool server.

std::string run_sdk_client(const std::map<std::string, std::string>& env, const std::string& mode, bool succeeds = true)
{
    // Puts the variables in front of the command for the shell. Each value stands in single quotes
    // and so must not contain one.
    std::string command;
    for (const auto& [name, value] : env)
        command += name + "='" + value + "' ";
    command += "/usr/bin/node " + fixture("mcp_sdk_client.js") + " " + BRELVANE_DESKTOP_EXE + " " + mode;
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    // Comes after the output has been read to its end, because pclose waits for the client, which
    // could be stuck writing to a full pipe.
    int status = ::pclose(pipe);
    EXPECT_EQ(status == 0, succeeds) << out;
    return out;
}

// The client starts the bridge itself and prints what it saw as JSON, which the test compares. One
// server handles a plain run, a catalog run and a run with a wrong token, in both reply modes.
TEST(Bridge, SdkClientThroughTheBridgeToAnSdkServer)
{
    for (std::string reply_mode : { "json", "sse" }) {
        SCOPED_TRACE(reply_mode);
        LoopbackPeer server("mcp_sdk_server.js", { reply_mode, "s3cret" }, "/usr/bin/node");
        std::string url = server.url("/mcp");
        json plain = json::parse(run_sdk_client({ { "BRELVANE_MCP_URL", url }, { "BRELVANE_AGENT_TOKEN", "s3cret" } }, "plain"));
        EXPECT_EQ(plain["instructions"], "Use the tools.");
        EXPECT_EQ(plain["version"]["name"], "sdk-peer");
        EXPECT_EQ(plain["tools"], json({ "echo", "brelvane_status", "wp_get_posts" }));
        EXPECT_EQ(plain["echo"], "echo: h\u00e9");

        TempDir dir;
        // The line break has to be stripped before the token is sent, since the server compares it
        // with the bare text.
        write_text(dir.path() / "token", "s3cret\n");
        json catalog = json::parse(run_sdk_client({ { "BRELVANE_MCP_URL", url },
                                                        { "BRELVANE_TOKEN_FILE", (dir.path() / "token").string() },
                                                        { "BRELVANE_TOOL_CATALOG", "1" } },
            "catalog"));
        EXPECT_EQ(catalog["instructions"], "Use the tools.\n\n" + std::string(kCatalogInstructions));
        EXPECT_EQ(catalog["tools"], json({ "brelvane_status", "brelvane_list_tools", "brelvane_call_tool" }));
        EXPECT_EQ(catalog["found"], json({ "wp_get_posts" }));
        // These are exactly the server's tools that the shortened list above leaves out, so each
        // stays reachable one way or the other.
        EXPECT_EQ(catalog["all"], json({ "echo", "wp_get_posts" }));
        EXPECT_EQ(catalog["ran"], "posts of chat 7");

        // A wrong token is refused by the server, and the agent is told so.
        json refused = json::parse(run_sdk_client({ { "BRELVANE_MCP_URL", url }, { "BRELVANE_AGENT_TOKEN", "wrong" } }, "plain", false));
        // The client exits with an error here but still prints its report. The text is searched
        // for, not compared, because the client may add words of its own, and a report without
        // "failed" gives an empty string that cannot match.
        EXPECT_NE(refused.value("failed", std::string()).find("Brelvane relay answered HTTP 401"), std::string::npos) << refused;
    }
}

}  // namespace
