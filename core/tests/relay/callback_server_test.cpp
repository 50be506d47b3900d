/*
 * Speaks raw HTTP to the sign-in's callback server over loopback sockets and checks both ends:
 * what reaches the waiting flow and which bytes the browser gets back. A genuine callback takes
 * two threads, since the browser thread blocks in raw_exchange until the server closes, while the
 * test thread takes the delivery from the queue and replies. The delivery must therefore be
 * answered or dropped before the browser thread is joined. A refused request is answered by the
 * server alone and runs on the test thread. The one-shot sender in the slot is the state that
 * matters: a refusal leaves it there, a hand-over uses it up.
 */
#include "relay/callback_server.h"

#include "relay/loopback_client.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <thread>

namespace brelvane {
namespace {

using namespace brelvane::testing;
using namespace std::chrono_literals;
using asio::ip::tcp;

// 32 characters that may all stand in a query unescaped, so tests can paste it into a request as
// it is.
constexpr std::string_view kState = "Zq3_-xY8a0bC1dE2fG3hI4jK5lM6nO7p";

// The callback server on a fresh loopback port, with the test as the waiting
// sign-in: it takes deliveries and answers them itself.
struct CallbackServer {
    explicit CallbackServer(std::string expected = std::string(kState), CallbackServerLimits limits = {})
    {
        tcp::acceptor listener(test_executor());
        listener.open(tcp::v4());
        // Port 0 lets the system pick a free port. Listening starts before the server task is
        // spawned, so a client may connect as soon as the constructor returns.
        listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        listener.listen();
        // Must be read before the listener is moved into the task below.
        port = listener.local_endpoint().port();
        auto [sender, receiver] = make_unbounded_queue<CallbackDelivery>();
        deliveries.emplace(std::move(receiver));
        auto slot = std::make_shared<CallbackSlot>();
        slot->sender = std::move(sender);
        task = spawn(test_executor(),
            serve_callback_listener(std::move(listener), std::make_shared<const std::string>(std::move(expected)),
                std::move(slot), limits),
            "callback server");
    }
    ~CallbackServer() { task.abort(); }

    // Polls the queue rather than blocking on it. The result is empty if nothing came in time, so
    // callers check it before using it.
    std::optional<CallbackDelivery> next_delivery()
    {
        std::optional<CallbackDelivery> found;
        eventually([&] {
            found = deliveries->try_receive();
            return found.has_value();
        });
        return found;
    }

    int port = 0;
    // Optional so that a test can destroy the receiving end early and play a flow that is gone.
    std::optional<QueueReceiver<CallbackDelivery>> deliveries;
    Task<void> task;
};

// The query goes in unchanged; a caller that needs escapes writes them itself.
std::string callback_request(std::string_view query)
{
    return fmt::format("GET /callback?{} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", query);
}

// Compared byte for byte, line breaks included; its size also gives the expected Content-Length.
const std::string kConnectedPage
    = "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brelvane Desktop</title>\n"
      "<style>body{font:16px/1.5 system-ui,sans-serif;color:#1f2937;background:#f9fafb;display:grid;place-items:center;"
      "min-height:90vh;margin:0}\n"
      "main{max-width:420px;padding:32px;background:#fff;border:1px solid #e5e7eb;border-radius:12px;text-align:center}\n"
      "h1{font-size:20px;margin:0 0 8px;color:#047857}p{margin:0;color:#4b5563}</style></head>\n"
      "<body><main><h1>Brelvane Desktop is connected</h1><p>You can close this tab and go back to Brelvane Desktop.</p>"
      "</main></body></html>";

TEST(CallbackServer, GenuineCallbackReachesTheFlowAndTheBrowserGetsItsPage)
{
    CallbackServer server;
    std::string answer;
    std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("code=abc&state={}", kState))); });
    auto delivery = server.next_delivery();
    ASSERT_TRUE(delivery);
    // The parameters are expected in the order of the query.
    CallbackParams expected { { "code", "abc" }, { "state", std::string(kState) } };
    EXPECT_EQ(delivery->params, expected);
    delivery->reply.send(CallbackPage { true, "You can close this tab and go back to Brelvane Desktop." });
    browser.join();
    // The whole answer is compared, so a changed, added or reordered header fails here too.
    EXPECT_EQ(answer,
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                    "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"
                    "Cache-Control: no-store\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
            kConnectedPage.size(), kConnectedPage));
}

TEST(CallbackServer, WrongStateIsRefusedAndTheRightOneLaterAcceptedOnce)
{
    CallbackServer server;
    std::string wrong(kState);
    // The state ends in 'p', so this one has the right length and differs in its last character
    // only; a comparison that stopped early would accept it.
    wrong.back() = 'q';
    EXPECT_EQ(raw_exchange(server.port, callback_request("code=abc&state=" + wrong)), kNotFoundAnswer);
    EXPECT_FALSE(server.deliveries->try_receive());

    std::string answer;
    std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("state={}", kState))); });
    auto delivery = server.next_delivery();
    ASSERT_TRUE(delivery);
    // A refusal by the flow still uses up the slot: the browser gets a 400 page, and the flow has
    // had its one delivery.
    delivery->reply.send(CallbackPage { false, "No." });
    browser.join();
    EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.1 400 Bad Request");

    // The slot is empty now: the same genuine callback is refused.
    EXPECT_EQ(raw_exchange(server.port, callback_request(fmt::format("state={}", kState))), kNotFoundAnswer);
    EXPECT_FALSE(server.deliveries->try_receive());
}

TEST(CallbackServer, OnlyTheGenuineCallbackIsHandedOn)
{
    struct Case {
        std::string request;
        bool genuine;
    };
    std::string state(kState);
    // Also 32 characters long, but shifted by one, so that length alone cannot tell it from the
    // right state.
    std::string wrong = state.substr(1) + "A";
    // The refused requests vary one thing at a time: method, letter case, path, a missing query or
    // state, a broken request line, then a first state that is wrong, cut to 10 characters or one
    // character too long.
    std::vector<Case> cases {
        { "POST /callback?state=" + state + " HTTP/1.1\r\n\r\n", false },
        { "get /callback?state=" + state + " HTTP/1.1\r\n\r\n", false },
        { "GET /callback/?state=" + state + " HTTP/1.1\r\n\r\n", false },
        { "GET /favicon.ico?state=" + state + " HTTP/1.1\r\n\r\n", false },
        { "GET /callback HTTP/1.1\r\n\r\n", false },
        { "GET /callback?code=1 HTTP/1.1\r\n\r\n", false },
        { "GET\r\n\r\n", false },
        { "\r\n\r\n", false },
        { "GET /callback?state=" + wrong + "&state=" + state + " HTTP/1.1\r\n\r\n", false },
        { "GET /callback?state=" + state.substr(0, 10) + " HTTP/1.1\r\n\r\n", false },
        { "GET /callback?state=" + state + "x HTTP/1.1\r\n\r\n", false },
        // The first state decides, a fragment is no part of the query, and
        // LF alone ends the request line.
        { "GET /callback?state=" + state + "&state=" + wrong + " HTTP/1.1\r\n\r\n", true },
        { "GET /callback?state=" + state + "#frag HTTP/1.1\r\n\r\n", true },
        { "GET /callback?state=" + state + "\nHost: x\r\n\r\n", true },
    };
    for (const auto& c : cases) {
        // A new server for each case, because a genuine callback empties the slot for whatever
        // follows.
        CallbackServer server;
        if (!c.genuine) {
            EXPECT_EQ(raw_exchange(server.port, c.request), kNotFoundAnswer) << c.request;
            EXPECT_FALSE(server.deliveries->try_receive()) << c.request;
            continue;
        }
        std::string answer;
        std::thread browser([&] { answer = raw_exchange(server.port, c.request); });
        auto delivery = server.next_delivery();
        // Not an ASSERT: returning here would skip the join of the browser thread below.
        EXPECT_TRUE(delivery) << c.request;
        if (delivery)
            delivery->reply.send(CallbackPage { true, "ok" });
        browser.join();
        EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.1 200 OK") << c.request;
    }
}

TEST(CallbackServer, QueryIsFormDecodedBeforeTheStateIsCompared)
{
    // The expected state holds a space, a slash, a non-ASCII letter and a plus, which a query has
    // to escape.
    CallbackServer server("st ate/é+x");
    std::string answer;
    std::thread browser([&] {
        // A bare plus turns into a space while %2B stays a plus, so "a%2Bb+c" gives "a+b c". The
        // byte %FF is not valid UTF-8 and becomes the three bytes of U+FFFD, and %zz is no escape
        // and stays as written. A name without "=" gets an empty value, "=v" an empty name, and
        // the nothing between "&&" yields no entry.
        answer = raw_exchange(server.port,
            callback_request("code=a%2Bb+c&state=st+ate%2F%C3%A9%2Bx&bad=%FF%zz&flag&=v&&error_description=x%3Cy"));
    });
    auto delivery = server.next_delivery();
    ASSERT_TRUE(delivery);
    CallbackParams expected {
        { "code", "a+b c" },
        { "state", "st ate/é+x" },
        { "bad", "\xEF\xBF\xBD%zz" },
        { "flag", "" },
        { "", "v" },
        { "error_description", "x<y" },
    };
    EXPECT_EQ(delivery->params, expected);
    delivery->reply.send(CallbackPage { true, "ok" });
    browser.join();
    EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.1 200 OK");
}

// Sends one byte of `bytes` after another, over and over, until stopped; the
// server sees a request head that never ends.
class Trickle {
public:
    // The clients are borrowed and must outlive this object; `bytes` must not be empty, since its
    // size is the divisor of the index.
    Trickle(std::vector<RawClient*> clients, std::string bytes)
        : m_thread([this, clients = std::move(clients), bytes = std::move(bytes)] {
            for (size_t i = 0; !m_stop.load(); i = (i + 1) % bytes.size()) {
                // Sending to a client the server has already closed just returns, so the other
                // clients keep getting their bytes.
                for (RawClient* client : clients)
                    client->send(std::string_view(bytes).substr(i, 1));
                std::this_thread::sleep_for(5ms);
            }
        })
    {
    }
    // Waits for the current round to end, so no client is touched after this returns.
    ~Trickle()
    {
        m_stop.store(true);
        m_thread.join();
    }

private:
    // Declared before the thread, which reads it as soon as it starts.
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

TEST(CallbackServer, SilentTricklingOrClosingClientsAreDroppedWithoutAnAnswer)
{
    CallbackServerLimits limits;
    // Short enough for a quick test, and far below the 20 seconds after which read_all reports a
    // failure.
    limits.head_limit = 200ms;
    CallbackServer server(std::string(kState), limits);

    RawClient silent(server.port);
    silent.send(fmt::format("GET /callback?state={}", kState));
    EXPECT_EQ(silent.read_all(), "");

    // Each byte comes long before the limit, but the head as a whole does not.
    RawClient trickling(server.port);
    {
        // The text is 66 bytes long, so at 5ms a byte one round takes over 300ms and the 200ms
        // limit passes first. Repeating it never forms the empty line that would end the head.
        Trickle trickle({ &trickling }, fmt::format("GET /callback?state={} HTTP/1.1\r\nX: ", kState));
        EXPECT_EQ(trickling.read_all(), "");
    }

    RawClient closing(server.port);
    // The request line is complete and carries the right state, yet without the empty line the
    // head was cut short and must not count.
    closing.send(fmt::format("GET /callback?state={} HTTP/1.1\r\n", kState));
    closing.shutdown_write();
    EXPECT_EQ(closing.read_all(), "");
    EXPECT_FALSE(server.deliveries->try_receive());

    // The slot kept its sender.
    std::string answer;
    std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("state={}", kState))); });
    auto delivery = server.next_delivery();
    EXPECT_TRUE(delivery);
    // Dropping the delivery unanswered lets the server finish the connection, which the join below
    // waits for.
    delivery.reset();
    browser.join();
}

TEST(CallbackServer, LongHeadIsJudgedOnItsFirstLine)
{
    CallbackServer server;
    std::string prefix = fmt::format("GET /callback?state={}&pad=", kState);
    // 20000 bytes in all without a line end, so only the size limit can stop the reading.
    std::string request = prefix + std::string(20000 - prefix.size(), 'a');

    std::string answer;
    std::thread browser([&] {
        RawClient client(server.port);
        client.send(request);
        answer = client.read_all();
    });
    auto delivery = server.next_delivery();
    ASSERT_TRUE(delivery);
    ASSERT_EQ(delivery->params.size(), 2u);
    // Reading stopped once 16384 bytes or more had come, in reads of at most
    // 2048 bytes.
    size_t read = prefix.size() + delivery->params[1].second.size();
    EXPECT_GE(read, 16384u);
    EXPECT_LT(read, 16384u + 2048u);
    delivery->reply.send(CallbackPage { true, "ok" });
    browser.join();
    EXPECT_EQ(parse_answer(answer).status_line, "HTTP/1.1 200 OK");

    // Too long as well, but with a wrong state: it gets the ordinary refusal instead of being
    // dropped silently.
    std::string wrong = "GET /callback?state=nope&pad=" + std::string(20000, 'b');
    RawClient other(server.port);
    other.send(wrong);
    EXPECT_EQ(other.read_all(), kNotFoundAnswer);
}

TEST(CallbackServer, FlowGoneBeforeOrAfterTheHandOver)
{
    {
        // Gone after: the browser is told the desktop stopped waiting.
        CallbackServer server;
        std::string answer;
        std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("state={}", kState))); });
        auto delivery = server.next_delivery();
        ASSERT_TRUE(delivery);
        // Destroying the delivery destroys its reply channel, which is how the server learns that
        // no page will come.
        delivery.reset();
        browser.join();
        auto page = parse_answer(answer);
        EXPECT_EQ(page.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_NE(page.body.find("color:#b91c1c}"), std::string::npos);
        EXPECT_NE(page.body.find("<h1>Not connected</h1><p>Brelvane Desktop stopped waiting for this sign-in. You can "
                                 "close this tab.</p></main></body></html>"),
            std::string::npos);
    }
    {
        // Gone before: nobody takes the delivery.
        CallbackServer server;
        // With the receiver gone the hand-over itself fails, so no browser thread is needed and
        // the answer is the plain 404.
        server.deliveries.reset();
        EXPECT_EQ(raw_exchange(server.port, callback_request(fmt::format("state={}", kState))), kNotFoundAnswer);
    }
}

TEST(CallbackServer, PageEscapesItsMessage)
{
    CallbackServer server;
    std::string answer;
    std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("state={}", kState))); });
    auto delivery = server.next_delivery();
    ASSERT_TRUE(delivery);
    delivery->reply.send(CallbackPage { false, "<b>\"Tom\" & 'Jé'</b>" });
    browser.join();
    auto page = parse_answer(answer);
    // The five markup characters become numeric references, each escaped once, while the accented
    // letter passes through. parse_answer has also checked Content-Length against the size in
    // bytes, where that letter counts as two.
    EXPECT_NE(page.body.find("<p>&#60;b&#62;&#34;Tom&#34; &#38; &#39;Jé&#39;&#60;/b&#62;</p>"), std::string::npos);
    EXPECT_EQ(page.body.back(), '>');
}

TEST(CallbackServer, SlowConnectionsDoNotHoldUpTheCallback)
{
    // No head limit runs out during the test: only the cap on connections
    // still reading their head decides who goes.
    CallbackServerLimits limits;
    limits.head_limit = 1h;
    // The client counts below are built on this default; if it changes, they must change with it.
    ASSERT_EQ(limits.max_connections, 16u);
    CallbackServer server(std::string(kState), limits);

    std::vector<std::unique_ptr<RawClient>> idle;
    std::vector<std::unique_ptr<RawClient>> trickling;
    std::vector<RawClient*> dripped;
    for (int i = 0; i < 16; ++i)
        idle.push_back(std::make_unique<RawClient>(server.port));
    // Connections 17 to 32 push out the 16 idle ones, oldest first. The browser is the 33rd and
    // pushes out the first trickling client, which leaves 15 of them.
    for (int i = 0; i < 16; ++i) {
        trickling.push_back(std::make_unique<RawClient>(server.port));
        dripped.push_back(trickling.back().get());
    }
    // Declared after the clients, so its thread has ended before they are destroyed.
    Trickle trickle(dripped, "GET /callback HTTP/1.1\r\nX-Pad: abcdefgh");

    std::string answer;
    std::thread browser([&] { answer = raw_exchange(server.port, callback_request(fmt::format("state={}", kState))); });
    auto delivery = server.next_delivery();
    EXPECT_TRUE(delivery);
    if (delivery)
        delivery->reply.send(CallbackPage { true, "ok" });
    browser.join();
    ASSERT_EQ(parse_answer(answer).status_line, "HTTP/1.1 200 OK");

    // The callback was served while the trickling clients held on: each new
    // connection closed the oldest one still reading, without an answer.
    for (auto& client : idle)
        EXPECT_EQ(client->read_all(), "");
    EXPECT_EQ(trickling.front()->read_all(), "");
    // A closed connection would be readable at once, so nothing to read means that it is still
    // open.
    for (size_t i = 1; i < trickling.size(); ++i)
        EXPECT_FALSE(trickling[i]->readable_within(0ms)) << i;
}

}  // namespace
}  // namespace brelvane
