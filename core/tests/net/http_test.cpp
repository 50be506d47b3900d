#include "base/queue.h"
#include "net/http.h"
#include "providers/versions.h"
#include "test_support.h"

#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <memory>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Loopback requests must not wander off to a proxy of the machine's.
const bool kProxiesCleared = [] {
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" })
        ::unsetenv(name);
    return true;
}();

// The fixture peer program, killed and reaped when the handle goes.
class Peer : public LoopbackPeer {
public:
    explicit Peer(std::vector<std::string> args) : LoopbackPeer("http_peer.py", std::move(args)) {}
};

Peer& server()
{
    static Peer peer({ "server" });
    return peer;
}

HttpClient client(HttpOptions options = {}) { return HttpClient(test_runtime().blocking(), std::move(options)); }

Result<HttpResponse> get(
    const std::string& url, HttpOptions options = {}, CancelToken cancel = {}, std::optional<HttpStream> stream = std::nullopt)
{
    HttpRequest request;
    request.url = url;
    request.time_limit = 10s;
    return run(client(std::move(options)).send(std::move(request), std::move(cancel), std::move(stream)));
}

std::string error_of(const Result<HttpResponse>& result) { return result ? "" : result.error().message; }

std::string pattern(size_t n)
{
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<char>(i % 251);
    return out;
}

TEST(HttpGet, GivesASuccessfulResponse)
{
    ASSERT_NE(server().port(), 0);
    auto response = run(http_get(client(), server().url("/hello"), VersionSources()));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "hello");
    EXPECT_EQ(response->content_type(), "text/plain");
}

TEST(HttpGet, FailureTexts)
{
    ASSERT_NE(server().port(), 0);
    HttpOptions few_redirects;
    few_redirects.max_redirects = 3;
    struct Case {
        std::string url;
        HttpOptions options;
        std::chrono::milliseconds limit;
        std::string expected;  // "" for a success
        bool whole_text;
    };
    const Case cases[] = {
        { server().url("/status/299"), {}, 10s, "", true },
        { server().url("/status/300"), {}, 10s, "HTTP 300 from " + server().url("/status/300"), true },
        { server().url("/status/404"), {}, 10s, "HTTP 404 from " + server().url("/status/404"), true },
        { server().url("/status/503"), {}, 10s, "HTTP 503 from " + server().url("/status/503"), true },
        { server().url("/stall"), {}, 300ms, "Timeout was reached: Operation timed out after ", false },
        { fmt::format("http://127.0.0.1:{}/x", closed_port()), {}, 10s, "Couldn't connect to server: ", false },
        { server().url("/loop"), few_redirects, 10s,
            "Number of redirects hit maximum amount: Maximum (3) redirects followed", true },
        { server().url("/redirect-file"), {}, 10s, "Unsupported protocol: ", false },
    };
    for (const auto& c : cases) {
        VersionSources sources;
        sources.request_limit = c.limit;
        auto response = run(http_get(client(c.options), c.url, sources));
        if (c.whole_text)
            EXPECT_EQ(error_of(response), c.expected) << c.url;
        else
            EXPECT_THAT(error_of(response), StartsWith(c.expected)) << c.url;
    }
}

// The ways a transfer is run: on the blocking pool, one hop at a time for
// checked redirects, and in the shared connection loop.
std::vector<HttpOptions> runner_options()
{
    HttpOptions checked;
    checked.redirect_allowed = [](std::string_view) { return true; };
    HttpOptions shared = checked;
    shared.shared_connections = true;
    HttpOptions shared_plain;
    shared_plain.shared_connections = true;
    return { {}, checked, shared, shared_plain };
}

TEST(HttpClient, FollowsARedirectAndGivesTheFinalResponse)
{
    ASSERT_NE(server().port(), 0);
    for (const auto& options : runner_options()) {
        SCOPED_TRACE(::testing::Message() << "checked " << bool(options.redirect_allowed) << " shared " << options.shared_connections);
        auto response = get(server().url("/redirect"), options);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->body, "hello");
        EXPECT_EQ(response->content_type(), "text/plain");
        EXPECT_EQ(response->header("location"), "");

        // Streamed, the redirect's own body never reaches the callbacks.
        std::string pieces;
        long head_status = 0;
        HttpStream stream;
        stream.on_head = [&](const HttpResponse& head) {
            head_status = head.status;
            return true;
        };
        stream.on_piece = [&](std::string_view piece) -> Result<void> {
            pieces.append(piece);
            return {};
        };
        response = get(server().url("/redirect"), options, {}, stream);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(head_status, 200);
        EXPECT_EQ(pieces, "hello");
        EXPECT_EQ(response->body, "");
    }
}

TEST(HttpClient, TakesProxiesFromTheEnvironmentButNeverForLoopbackHosts)
{
    ASSERT_NE(server().port(), 0);
    Peer proxy({ "proxy" });
    ASSERT_NE(proxy.port(), 0);
    // 0.0.0.0 is no loopback address to the proxy rules, yet Linux connects
    // it to this computer: the server answers when the proxy is passed by.
    const std::string elsewhere = fmt::format("http://0.0.0.0:{}/hello", server().port());
    const std::string localhost = fmt::format("http://localhost:{}/hello", server().port());
    struct Case {
        std::string url;
        const char* no_proxy_name;
        const char* no_proxy_value;
        std::string expected_body;
    };
    const Case cases[] = {
        { elsewhere, nullptr, nullptr, fmt::format("GET {} HTTP/1.1", elsewhere) },
        { elsewhere, "no_proxy", "0.0.0.0", "hello" },
        { elsewhere, "NO_PROXY", "0.0.0.0", "hello" },
        { server().url("/hello"), nullptr, nullptr, "hello" },
        { localhost, nullptr, nullptr, "hello" },
        { server().url("/hello"), "no_proxy", "example.com", "hello" },
    };
    for (const auto& c : cases) {
        ::setenv("http_proxy", fmt::format("http://127.0.0.1:{}", proxy.port()).c_str(), 1);
        if (c.no_proxy_name)
            ::setenv(c.no_proxy_name, c.no_proxy_value, 1);
        auto response = get(c.url);
        ::unsetenv("http_proxy");
        if (c.no_proxy_name)
            ::unsetenv(c.no_proxy_name);
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(response->body, c.expected_body) << c.url << " " << (c.no_proxy_name ? c.no_proxy_name : "no exception");
    }
}

TEST(HttpClient, VerifiesTls)
{
    Peer tls({ "tls", fixture("loopback-cert.pem"), fixture("loopback-key.pem") });
    ASSERT_NE(tls.port(), 0);
    HttpOptions trusting;
    trusting.extra_ca_file = fixture("loopback-cert.pem");

    auto response = get(tls.url("/hello", "https"), trusting);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body, "hello");

    const std::string refused = "SSL peer certificate or SSH remote key was not OK: ";
    EXPECT_THAT(error_of(get(tls.url("/hello", "https"))), StartsWith(refused + "SSL certificate problem"));
    // The certificate names 127.0.0.1 only.
    auto other_name = get(fmt::format("https://localhost:{}/hello", tls.port()), trusting);
    EXPECT_THAT(error_of(other_name), StartsWith(refused));
    EXPECT_THAT(error_of(other_name), HasSubstr("localhost"));
}

TEST(HttpStream, PiecesArriveInOrderWithProgress)
{
    ASSERT_NE(server().port(), 0);
    const size_t size = (1 << 20) + 1;
    int heads = 0;
    std::string content_type;
    std::string data;
    size_t pieces = 0;
    std::vector<std::pair<uint64_t, uint64_t>> progress;
    HttpStream stream;
    stream.on_head = [&](const HttpResponse& head) {
        ++heads;
        content_type = head.content_type();
        return true;
    };
    stream.on_piece = [&](std::string_view piece) -> Result<void> {
        ++pieces;
        data.append(piece);
        return {};
    };
    stream.on_progress = [&](uint64_t received, uint64_t total) { progress.emplace_back(received, total); };

    auto response = get(server().url(fmt::format("/bytes/{}", size)), {}, {}, stream);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, "");
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(content_type, "application/octet-stream");
    EXPECT_GT(pieces, 1u);
    EXPECT_TRUE(data == pattern(size)) << "the streamed bytes differ from the served ones";
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_LT(progress[i - 1].first, progress[i].first);
    EXPECT_EQ(progress.back(), std::make_pair(uint64_t { size }, uint64_t { size }));
}

TEST(HttpStream, RefusedHeadsAndFailingPieces)
{
    ASSERT_NE(server().port(), 0);
    // A caller that wants no error page gets the status and no piece.
    size_t pieces = 0;
    HttpStream refuse;
    refuse.on_head = [](const HttpResponse& head) { return head.status >= 200 && head.status <= 299; };
    refuse.on_piece = [&](std::string_view) -> Result<void> {
        ++pieces;
        return {};
    };
    auto response = get(server().url("/status/404"), {}, {}, refuse);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 404);
    EXPECT_EQ(pieces, 0u);

    // A piece's failure ends the request with that failure.
    uint64_t total = 0;
    HttpStream limited;
    limited.on_piece = [&](std::string_view piece) -> Result<void> {
        total += piece.size();
        if (total > 50000)
            return Error("The download is larger than expected.");
        return {};
    };
    EXPECT_EQ(error_of(get(server().url("/bytes/200000"), {}, {}, limited)), "The download is larger than expected.");
    EXPECT_LT(total, 200000u);

    // A buffered body is held up to its limit and no further.
    HttpOptions small;
    small.max_body_bytes = 1000;
    response = get(server().url("/bytes/1000"), small);
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body.size(), 1000u);
    EXPECT_EQ(error_of(get(server().url("/bytes/1001"), small)), "The response is larger than 1000 bytes.");
}

TEST(HttpCancel, TokenStopsAStalledDownload)
{
    ASSERT_NE(server().port(), 0);
    for (const auto& options : runner_options()) {
        SCOPED_TRACE(options.shared_connections);
        CancelToken cancel;
        std::promise<void> first_piece;
        std::atomic<uint64_t> received { 0 };
        HttpStream stream;
        stream.on_piece = [&](std::string_view piece) -> Result<void> {
            if (received.fetch_add(piece.size()) == 0)
                first_piece.set_value();
            return {};
        };
        // The server sends 1000 bytes and falls silent; the token is cancelled
        // from another thread while the transfer waits.
        std::thread canceller([&, ready = first_piece.get_future()] {
            if (ready.wait_for(10s) == std::future_status::ready)
                cancel.cancel();
        });
        HttpRequest request;
        request.url = server().url("/stall-body");
        auto response = run(client(options).send(request, cancel, stream));
        canceller.join();
        EXPECT_EQ(error_of(response), "cancelled");
        EXPECT_EQ(received.load(), 1000u);

        // Cancelled before it starts: nothing is sent.
        EXPECT_EQ(error_of(get(server().url("/hello"), options, cancel)), "cancelled");
    }
}

// Holds the gate at every piece until the test's thread lets go of it: a
// transfer that did not pause would hand over the next piece while the gate
// is held.
TEST(HttpStream, AHeldGatePausesTheBodyUntilReleased)
{
    ASSERT_NE(server().port(), 0);
    const size_t size = 1 << 20;
    for (const auto& options : runner_options()) {
        SCOPED_TRACE(::testing::Message() << "checked " << bool(options.redirect_allowed) << " shared " << options.shared_connections);
        auto gate = std::make_shared<HttpReceiveGate>();
        auto [sender, held] = make_unbounded_queue<int>();
        std::optional<QueueSender<int>> held_sender(std::move(sender));
        std::atomic<bool> holding { false };
        std::atomic<int> pieces_while_held { 0 };
        std::string data;
        HttpStream stream;
        stream.gate = gate;
        stream.on_piece = [&](std::string_view piece) -> Result<void> {
            if (holding.exchange(true))
                ++pieces_while_held;
            data.append(piece);
            gate->hold();
            held_sender->push(0);
            return {};
        };
        std::thread releaser([&, held = held] {
            for (;;) {
                auto next = run(held.receive());
                if (!next)
                    return;
                holding = false;
                gate->release();
            }
        });
        auto response = get(server().url(fmt::format("/bytes/{}", size)), options, {}, std::move(stream));
        held_sender.reset();
        releaser.join();
        ASSERT_TRUE(response) << response.error().message;
        EXPECT_EQ(pieces_while_held.load(), 0);
        EXPECT_TRUE(data == pattern(size)) << "the streamed bytes differ from the served ones";
    }
}

asio::awaitable<size_t> race_against_first_piece(HttpClient http, std::string url, std::shared_ptr<std::atomic<uint64_t>> received)
{
    CancelToken first_piece;
    HttpStream stream;
    stream.on_piece = [received, first_piece](std::string_view piece) -> Result<void> {
        received->fetch_add(piece.size());
        first_piece.cancel();
        return {};
    };
    HttpRequest request;
    request.url = std::move(url);
    auto winner = co_await (http.send(std::move(request), {}, std::move(stream)) || first_piece.wait());
    co_return winner.index();
}

TEST(HttpCancel, ALostRaceStopsTheTransfer)
{
    ASSERT_NE(server().port(), 0);
    for (const auto& options : runner_options()) {
        SCOPED_TRACE(options.shared_connections);
        auto received = std::make_shared<std::atomic<uint64_t>>(0);
        EXPECT_EQ(run(race_against_first_piece(client(options), server().url("/stall-body"), received)), 1u);
        // The race waits for its loser: had the transfer gone on, the rest of
        // the body would have arrived after the server's stall.
        EXPECT_EQ(received->load(), 1000u);
    }
}

// Shared connections: a server that keeps connections open (HTTP/1.1) and
// names the connection and the request on it in each answer.
Peer& keep_alive_server()
{
    static Peer peer({ "keepalive" });
    return peer;
}

HttpOptions shared_connections()
{
    HttpOptions options;
    options.shared_connections = true;
    return options;
}

struct Served {
    int connection = 0;
    int request = 0;
};

asio::awaitable<Result<Served>> fetch_served(HttpClient http, std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    request.time_limit = 20s;
    auto response = co_await http.send(std::move(request));
    if (!response)
        co_return response.error();
    Served served;
    if (response->status != 200 || std::sscanf(response->body.c_str(), "%d %d", &served.connection, &served.request) != 2)
        co_return Error(fmt::format("HTTP {}: {}", response->status, response->body));
    co_return served;
}

// Requests one after the other; "" when each was answered.
asio::awaitable<std::string> fetch_in_turn(HttpClient http, std::string url, int count)
{
    for (int i = 0; i < count; ++i) {
        auto served = co_await fetch_served(http, url);
        if (!served)
            co_return served.error().message;
    }
    co_return "";
}

// Hundreds of requests at once, on a runtime of four workers whose threads
// take turns in epoll_wait, so that the answer to a request often arrives
// while another worker runs the loop. A loop that loses a readiness edge
// (a wait queued only after libcurl was told, edge-triggered epoll) leaves
// requests waiting for an answer that came long ago, until their time limit.
TEST(HttpSharedConnections, ManyRequestsAtOnceOnSeveralWorkersAllEnd)
{
    ASSERT_NE(keep_alive_server().port(), 0);
    const std::string url = keep_alive_server().url("/conn");
    // The client outlives the runtime its loop was bound to: the loop lets go
    // of its Asio objects when that runtime goes.
    HttpClient http(test_runtime().blocking(), shared_connections());
    Runtime runtime(4, 1);
    constexpr int kRounds = 4;
    constexpr int kLanes = 8;
    constexpr int kInLane = 40;
    constexpr int kBurst = 200;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::future<std::string>> runs;
        for (int i = 0; i < kLanes; ++i)
            runs.push_back(asio::co_spawn(runtime.executor(), fetch_in_turn(http, url, kInLane), asio::use_future));
        for (int i = 0; i < kBurst; ++i)
            runs.push_back(asio::co_spawn(runtime.executor(), fetch_in_turn(http, url, 2), asio::use_future));
        int failed = 0;
        for (auto& run : runs) {
            // Far beyond what the round needs; a request that hangs ends at
            // its own time limit before this.
            ASSERT_EQ(run.wait_for(60s), std::future_status::ready) << "a request never ended";
            std::string error = run.get();
            if (!error.empty() && failed++ == 0)
                ADD_FAILURE() << error;
        }
        EXPECT_EQ(failed, 0);
    }

    // The connections stay open: one request follows another on the same one.
    auto served_once = [&] {
        auto served = block_on(runtime, fetch_served(http, url));
        return served ? std::move(*served) : Result<Served>(served.error());
    };
    auto first = served_once();
    ASSERT_TRUE(first) << first.error().message;
    auto second = served_once();
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->connection, first->connection);
    EXPECT_EQ(second->request, first->request + 1);
}

// The server closes a kept-open connection after an answer without saying
// so. libcurl finds it dead, closes it and connects anew, usually under the
// same descriptor number: a loop that held on to its watch of the old
// socket, or ran a stale wait of it, leaves the new connection unwatched.
TEST(HttpSharedConnections, AConnectionTheServerClosedIsReplaced)
{
    ASSERT_NE(keep_alive_server().port(), 0);
    auto http = client(shared_connections());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        auto before = run(fetch_served(http, keep_alive_server().url("/conn")));
        ASSERT_TRUE(before) << before.error().message;
        auto closing = run(fetch_served(http, keep_alive_server().url("/close-after")));
        ASSERT_TRUE(closing) << closing.error().message;
        EXPECT_EQ(closing->connection, before->connection);
        auto after = run(fetch_served(http, keep_alive_server().url("/conn")));
        ASSERT_TRUE(after) << after.error().message;
        EXPECT_NE(after->connection, closing->connection);
        EXPECT_EQ(after->request, 1);
    }
}

// Requests to /silent so far, and how many of them the client gave up.
std::pair<int, int> silent_counts()
{
    HttpRequest request;
    request.url = keep_alive_server().url("/silent-count");
    request.time_limit = 10s;
    auto response = run(client().send(request));
    std::pair<int, int> counts { -1, -1 };
    if (response)
        std::sscanf(response->body.c_str(), "%d %d", &counts.first, &counts.second);
    return counts;
}

asio::awaitable<std::string> send_or_give_up(HttpClient http, HttpRequest request, CancelToken cancel, CancelToken give_up)
{
    auto outcome = co_await (http.send(std::move(request), std::move(cancel)) || give_up.wait());
    if (outcome.index() == 1)
        co_return "given up";
    auto& response = std::get<0>(outcome);
    co_return response ? fmt::format("HTTP {}", response->status) : response.error().message;
}

// A server that says nothing gives libcurl nothing to wake up for: the stop
// must reach the transfer from outside, by the token or by the cancellation
// of the awaiting coroutine, and the connection is closed at once. A loop
// that only looks at the token when libcurl calls back waits for the
// server's stall to end, and the server then closes first.
TEST(HttpSharedConnections, StopsARequestWhileTheServerIsSilent)
{
    ASSERT_NE(keep_alive_server().port(), 0);
    auto http = client(shared_connections());
    struct Case {
        bool by_token;
        std::string expected;
    };
    const Case cases[] = { { true, "cancelled" }, { false, "given up" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        auto [silent, abandoned] = silent_counts();
        ASSERT_GE(silent, 0);
        CancelToken cancel;
        CancelToken give_up;
        std::thread canceller([&, silent = silent] {
            if (eventually([&] { return silent_counts().first > silent; }))
                (c.by_token ? cancel : give_up).cancel();
        });
        HttpRequest request;
        request.url = keep_alive_server().url("/silent");
        EXPECT_EQ(run(send_or_give_up(http, request, cancel, give_up)), c.expected);
        canceller.join();
        EXPECT_TRUE(eventually([&, abandoned = abandoned] { return silent_counts().second > abandoned; }))
            << "the connection was not closed";
        // The client goes on serving requests.
        auto served = run(fetch_served(http, keep_alive_server().url("/conn")));
        EXPECT_TRUE(served) << served.error().message;
    }
}

// The runtime a request waits on goes away under it: its caller goes with
// the runtime, the connection is closed, nothing is left behind (the
// sanitizer build sees leaks and freed memory), and the client then works on
// another runtime. A loop that kept the Asio objects of the runtime it first
// ran on touches freed memory here; one whose waiting callers and the loop
// hold each other leaks them.
TEST(HttpSharedConnections, ARuntimeThatGoesAwayTakesItsRequestsWithIt)
{
    ASSERT_NE(keep_alive_server().port(), 0);
    auto http = client(shared_connections());
    auto [silent, abandoned] = silent_counts();
    ASSERT_GE(silent, 0);
    std::future<std::string> waiting;
    {
        Runtime runtime(2, 1);
        waiting = asio::co_spawn(runtime.executor(), fetch_in_turn(http, keep_alive_server().url("/silent"), 1), asio::use_future);
        ASSERT_TRUE(eventually([&, silent = silent] { return silent_counts().first > silent; }));
    }
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(waiting.get(), std::future_error);
    EXPECT_TRUE(eventually([&, abandoned = abandoned] { return silent_counts().second > abandoned; }))
        << "the connection was not closed";

    auto served = run(fetch_served(http, keep_alive_server().url("/conn")));
    EXPECT_TRUE(served) << served.error().message;
}

TEST(HttpClient, PostsHeadersAndAJsonBody)
{
    ASSERT_NE(server().port(), 0);
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = server().url("/echo");
    request.headers = { { "Content-Type", "application/json" }, { "X-Brelvane-Test", "yes" } };
    request.body = R"({"text":"h\u00e9llo","n":1})";
    auto response = run(client().send(request));
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->content_type(), "application/json");
    auto echo = nlohmann::json::parse(response->body, nullptr, false);
    ASSERT_TRUE(echo.is_object()) << response->body;
    EXPECT_EQ(echo.value("method", ""), "POST");
    EXPECT_EQ(echo.value("content_type", ""), "application/json");
    EXPECT_EQ(echo.value("test_header", ""), "yes");
    EXPECT_EQ(echo.value("body", ""), request.body);

    // A line break in a header would smuggle in another one.
    request.headers = { { "X-Brelvane-Test", "yes\r\nX-Injected: 1" } };
    EXPECT_EQ(error_of(run(client().send(request))), "The request header \"X-Brelvane-Test\" is not valid.");
}

TEST(NpmLatestVersion, ReadsTheRegistryAnswer)
{
    ASSERT_NE(server().port(), 0);
    VersionSources sources;
    sources.npm_registry = server().url("/npm");
    std::string accented;
    for (int i = 0; i < 60; ++i)
        accented += "\u00e9";
    const std::pair<std::string, std::string> cases[] = {
        // Only reachable with "@" and the inner slash sent as they are.
        { "@scope/pkg", "1.2.3" },
        { "plain", "4.5.6" },
        { "numeric", "The release feed gave no version ()." },
        { "missing", "The release feed gave no version ()." },
        { "array", "The release feed gave no version ()." },
        { "long", "The release feed gave no version (" + accented + ")." },
        { "absent", "HTTP 404 from " + server().url("/npm/absent/latest") },
    };
    for (const auto& [package, expected] : cases) {
        auto version = run(npm_latest_version(client(), package, sources));
        EXPECT_EQ(version ? *version : version.error().message, expected) << package;
    }

    auto html = run(npm_latest_version(client(), "html", sources));
    ASSERT_FALSE(html);
    EXPECT_THAT(html.error().message, StartsWith("error decoding response body: parse error at line 1, column 1"));
}

TEST(ParseReleaseVersion, ReadsOrQuotesTheFeedText)
{
    const std::string long_text(200, 'x');
    const std::pair<std::string, std::string> cases[] = {
        { "1.2.3", "1.2.3" },
        { "\n  v1.2.3 \r\n", "1.2.3" },
        { "\u00a01.20.300rc1\u3000", "1.20.300" },
        { "1.2", "The release feed gave no version (1.2)." },
        { "  V1.2.3\n", "The release feed gave no version (V1.2.3)." },
        { " \n\t", "The release feed gave no version ()." },
        { long_text, "The release feed gave no version (" + std::string(60, 'x') + ")." },
    };
    for (const auto& [text, expected] : cases) {
        auto version = parse_release_version(text);
        EXPECT_EQ(version ? *version : version.error().message, expected) << text;
    }
}

}  // namespace
