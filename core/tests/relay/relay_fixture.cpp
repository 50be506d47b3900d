// The scripted relay's implementation: the Beast server templates are
// compiled here once for every test program that uses the relay.
#include "relay_fixture.h"

#include "test_support.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/ioctl.h>

#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>

namespace brelvane::testing {

namespace beast = boost::beast;
using namespace boost::asio::experimental::awaitable_operators;

// One thread runs m_io, and with it the accept loop and every connection's coroutines. Calls from
// the test thread either copy records under the mutex or post work to m_io, so Link objects need
// no lock. An accepted connection takes the next plan, then goes through serve_tls or straight to
// serve, which records the request and, for an upgrade, runs read_frames and run_steps side by
// side.
class RelayServer::Impl {
public:
    // `plans` answer the first connections in turn, `fallback` every later one.
    Impl(std::vector<RelayPlan> plans, RelayPlan fallback, RelayServerOptions options)
        : m_plans(plans.begin(), plans.end())
        , m_fallback(std::move(fallback))
        , m_tls(boost::asio::ssl::context::tls_server)
        , m_acceptor(m_io)
    {
        namespace ip = boost::asio::ip;
        if (options.tls) {
            m_tls.use_certificate_chain_file(fixture("loopback-cert.pem"));
            m_tls.use_private_key_file(fixture("loopback-key.pem"), boost::asio::ssl::context::pem);
        }
        // Port 0 asks the system for a free port, which is read back below once the acceptor is
        // bound.
        ip::tcp::endpoint endpoint(options.any_address ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v4::loopback()), 0);
        m_acceptor.open(endpoint.protocol());
        m_acceptor.set_option(ip::tcp::acceptor::reuse_address(true));
        m_acceptor.bind(endpoint);
        m_acceptor.listen();
        m_port = m_acceptor.local_endpoint().port();
        // Queued before the thread starts, since run() returns at once when it has no work.
        boost::asio::co_spawn(m_io, accept_loop(options.tls), boost::asio::detached);
        m_thread = std::thread([this] { m_io.run(); });
    }

    ~Impl()
    {
        // Makes run() return without waiting for open connections. After the join no handler can
        // run while the members are destroyed.
        m_io.stop();
        m_thread.join();
    }


    int port() const { return m_port; }
    // The relay URL the desktop is given.
    std::string url(std::string_view scheme, std::string_view host) const
    {
        return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(m_port);
    }

    size_t count() const
    {
        std::lock_guard lock(m_mutex);
        return m_records.size();
    }
    // Counts completed WebSocket handshakes, including those of connections that have ended since.
    size_t upgraded_count() const
    {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        for (const auto& record : m_records)
            n += record.upgraded ? 1 : 0;
        return n;
    }
    // Returns a copy, and a blank record for a connection that has not come yet, so a test can
    // poll an index early.
    RelayRecord record(size_t index) const
    {
        std::lock_guard lock(m_mutex);
        return index < m_records.size() ? m_records[index] : RelayRecord {};
    }

    // Lets connection `index` read what the client sends, if it did not yet.
    void start_reading(size_t index)
    {
        // Links belong to the io thread, so the change is posted there. An index that was not
        // accepted by then is ignored.
        boost::asio::post(m_io, [this, index] {
            if (index >= m_links.size())
                return;
            // The flag goes first, because read_frames checks it again on each wake. If nobody is
            // waiting, the cancel does nothing and the flag is still seen.
            m_links[index]->reading = true;
            m_links[index]->read_wake.cancel();
        });
    }

    // Adds a step to connection `index` (counted from 0) once it is open.
    void act(size_t index, RelayStep step)
    {
        // A step for a connection not yet accepted is dropped, so wait for count() to exceed the
        // index first.
        boost::asio::post(m_io, [this, index, step = std::move(step)]() mutable {
            if (index >= m_links.size())
                return;
            m_links[index]->steps.push_back(std::move(step));
            m_links[index]->wake.cancel();
        });
    }

    // Bytes the client sent that connection `index` has not read yet.
    size_t unread(size_t index)
    {
        std::promise<size_t> promise;
        auto future = promise.get_future();
        boost::asio::post(m_io, [&] {
            int n = 0;
            // Asks the kernel for the bytes waiting in the socket's receive buffer; under TLS
            // these are encrypted bytes. A closed connection or a failed query counts as 0.
            if (index < m_links.size() && m_links[index]->fd >= 0 && ::ioctl(m_links[index]->fd, FIONREAD, &n) != 0)
                n = 0;
            promise.set_value(static_cast<size_t>(n));
        });
        return future.get();
    }

private:
    // Every wait gives its error code instead of throwing.
    static constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

    // State shared by one connection's coroutines and the posted calls, used on the io thread
    // alone.
    struct Link {
        explicit Link(boost::asio::io_context& io) : wake(io), read_wake(io) {}
        std::deque<RelayStep> steps;
        // Serves as a signal, not a clock: run_steps waits on it with an expiry that never comes,
        // and a cancel wakes it.
        boost::asio::steady_timer wake;
        // Set once the reader has ended, or by run_steps to release a reader that is still held
        // back.
        bool closed = false;
        // While false, the client's bytes stay in the socket, where unread() can count them.
        bool reading = true;
        boost::asio::steady_timer read_wake;
        // The accepted socket while it is open.
        int fd = -1;
    };

    // Runs `change` under the lock, so it must not call anything that takes the mutex again.
    // Looking the record up each time matters, as a new connection may move the vector's elements.
    template <class F>
    void update(size_t index, F change)
    {
        std::lock_guard lock(m_mutex);
        change(m_records[index]);
    }

    boost::asio::awaitable<void> accept_loop(bool tls)
    {
        for (;;) {
            auto [ec, socket] = co_await m_acceptor.async_accept(kTuple);
            // An accept error ends the loop for good; open connections go on.
            if (ec)
                co_return;
            size_t index;
            RelayPlan plan;
            {
                // With plans A and B and fallback F, connections 0 to 3 get A, B, F and F. The
                // fallback is copied because it is used again, a plan is moved out. Nothing
                // suspends between adding the record and adding the link, so work posted after
                // count() has shown a connection finds its link.
                std::lock_guard lock(m_mutex);
                index = m_records.size();
                m_records.emplace_back();
                if (m_plans.empty()) {
                    plan = m_fallback;
                } else {
                    plan = std::move(m_plans.front());
                    m_plans.pop_front();
                }
            }
            auto link = std::make_shared<Link>(m_io);
            link->steps.assign(plan.steps.begin(), plan.steps.end());
            link->reading = plan.reads;
            // Taken before the socket is moved into the stream, which stays its owner.
            link->fd = socket.native_handle();
            m_links.push_back(link);
            beast::tcp_stream tcp(std::move(socket));
            // Each connection gets its own coroutine, so a slow handshake does not hold up the
            // next accept.
            if (tls) {
                boost::asio::co_spawn(m_io, serve_tls(index, plan.answer, link, std::move(tcp)), boost::asio::detached);
            } else {
                boost::asio::co_spawn(m_io, serve(index, plan.answer, link, std::move(tcp)), boost::asio::detached);
            }
        }
    }

    boost::asio::awaitable<void> serve_tls(size_t index, RelayPlan::Answer answer, std::shared_ptr<Link> link, beast::tcp_stream tcp)
    {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(tcp), m_tls);
        auto [ec] = co_await stream.async_handshake(
            boost::asio::ssl::stream_base::server, kTuple);
        if (!ec)
            co_await serve(index, answer, link, std::move(stream));
        // Needed for a failed handshake, where serve never ran; after serve it repeats the same
        // values.
        link->fd = -1;
        update(index, [](RelayRecord& r) { r.ended = true; });
    }

    // Works on a plain or a TLS stream. The request is read as ordinary HTTP first, so its target
    // and headers are recorded even when the plan is to refuse it or stay silent.
    template <class Stream>
    boost::asio::awaitable<void> serve(size_t index, RelayPlan::Answer answer, std::shared_ptr<Link> link, Stream stream)
    {
        namespace http = beast::http;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        auto [read_ec, read_n] = co_await http::async_read(stream, buffer, request, kTuple);
        (void)read_n;
        if (read_ec) {
            link->fd = -1;
            update(index, [](RelayRecord& r) { r.ended = true; });
            co_return;
        }
        // Recorded before any answer goes out, so a client that has its answer can rely on finding
        // these fields.
        update(index, [&](RelayRecord& r) {
            r.target = std::string(request.target());
            if (auto it = request.find(http::field::authorization); it != request.end())
                r.authorization = std::string(it->value());
            if (auto it = request.find(http::field::user_agent); it != request.end())
                r.user_agent = std::string(it->value());
        });
        if (answer == RelayPlan::Answer::silent) {
            // Held open until the client gives up.
            char byte;
            // Reads from the socket beneath TLS, so the wait ends on a close, and also on any byte
            // sent.
            co_await beast::get_lowest_layer(stream).socket().async_read_some(
                boost::asio::buffer(&byte, 1), kTuple);
        } else if (answer == RelayPlan::Answer::refuse) {
            http::response<http::string_body> response(http::status::forbidden, request.version());
            response.body() = "refused";
            response.prepare_payload();
            co_await http::async_write(stream, response, kTuple);
        } else {
            beast::websocket::stream<Stream> ws(std::move(stream));
            // The request has already been taken off the stream, so it is passed in for the
            // handshake.
            auto [accept_ec] = co_await ws.async_accept(request, kTuple);
            if (!accept_ec) {
                update(index, [](RelayRecord& r) { r.upgraded = true; });
                // Waits for both coroutines. Errors come back as values and not as exceptions, so
                // the end of one does not cancel the other; they tell each other through `closed`
                // and the two timers.
                co_await (read_frames(index, *link, ws) && run_steps(index, *link, ws));
            }
        }
        link->fd = -1;
        update(index, [](RelayRecord& r) { r.ended = true; });
    }

    template <class WebSocket>
    boost::asio::awaitable<void> read_frames(size_t index, Link& link, WebSocket& ws)
    {
        // A cancelled wait just leads to another look at the flags. No wake can be lost, because
        // nothing else runs on the io thread between the check and the wait.
        while (!link.reading && !link.closed) {
            link.read_wake.expires_at(boost::asio::steady_timer::time_point::max());
            co_await link.read_wake.async_wait(kTuple);
        }
        for (;;) {
            beast::flat_buffer buffer;
            beast::error_code ec;
            // Reading is also what makes Beast answer pings and notice a close, so a held-back
            // reader does neither.
            std::tie(ec, std::ignore) = co_await ws.async_read(buffer, kTuple);
            if (ec) {
                update(index, [&](RelayRecord& r) {
                    // Only a proper close handshake has a code and a reason; after a dropped
                    // connection those fields keep their defaults.
                    if (ec == beast::websocket::error::closed) {
                        r.close_code = static_cast<uint16_t>(ws.reason().code);
                        r.close_reason.assign(ws.reason().reason.data(), ws.reason().reason.size());
                    }
                    r.ended = true;
                });
                // Wakes run_steps, which may be sleeping on an empty queue.
                link.closed = true;
                link.wake.cancel();
                co_return;
            }
            // Binary messages are read but not recorded.
            if (ws.got_text())
                update(index, [&](RelayRecord& r) { r.frames.push_back(beast::buffers_to_string(buffer.data())); });
        }
    }

    // Runs the connection's steps as they come, until the connection ends.
    template <class WebSocket>
    boost::asio::awaitable<void> run_steps(size_t index, Link& link, WebSocket& ws)
    {
        for (;;) {
            // Checked before the queue, so steps left over when the client has gone are not run.
            if (link.closed)
                co_return;
            if (link.steps.empty()) {
                link.wake.expires_at(boost::asio::steady_timer::time_point::max());
                co_await link.wake.async_wait(kTuple);
                continue;
            }
            // Moved out of the queue, so the text outlives the write while act() may add further
            // steps.
            RelayStep step = std::move(link.steps.front());
            link.steps.pop_front();
            beast::error_code ec;
            switch (step.kind) {
            case RelayStep::Kind::text:
                ws.text(true);
                std::tie(ec, std::ignore) = co_await ws.async_write(boost::asio::buffer(step.text), kTuple);
                break;
            case RelayStep::Kind::close:
                std::tie(ec) = co_await ws.async_close(
                    beast::websocket::close_reason(static_cast<beast::websocket::close_code>(step.code), step.text), kTuple);
                // Set even after a clean close, to leave the loop: no step can follow, and this
                // one is not counted in steps_done.
                ec = boost::asio::error::eof;
                break;
            case RelayStep::Kind::close_without_code:
                std::tie(ec) = co_await ws.async_close(beast::websocket::close_reason(), kTuple);
                ec = boost::asio::error::eof;
                break;
            case RelayStep::Kind::close_frame: {
                // Final close frame from a server: unmasked, a code and a reason.
                std::string frame { '\x88', static_cast<char>(2 + step.text.size()),
                    static_cast<char>(step.code >> 8), static_cast<char>(step.code & 0xff) };
                frame += step.text;
                // Written beneath the WebSocket layer, which does not learn of it, so the socket
                // stays open and later steps still run.
                std::tie(ec, std::ignore) = co_await boost::asio::async_write(
                    ws.next_layer(), boost::asio::buffer(frame), kTuple);
                break;
            }
            case RelayStep::Kind::drop:
                // Cleared before the close, because the system may give the number to another
                // socket. The client sees the connection end without a close frame.
                link.fd = -1;
                beast::get_lowest_layer(ws).socket().close(ec);
                ec = boost::asio::error::eof;
                break;
            case RelayStep::Kind::pause: {
                // A timer of its own, so that act() cancelling `wake` cannot cut the pause short.
                boost::asio::steady_timer timer(m_io, step.pause);
                std::tie(ec) = co_await timer.async_wait(kTuple);
                ec = {};
                break;
            }
            case RelayStep::Kind::ping:
                std::tie(ec) = co_await ws.async_ping({}, kTuple);
                break;
            }
            if (ec)
                break;
            // Counts steps that finished without an error; for a text this means written, not yet
            // received by the client.
            update(index, [](RelayRecord& r) { ++r.steps_done; });
        }
        // A reader still held back has nothing left to wait for.
        if (!link.reading) {
            // Lets read_frames leave its wait. serve awaits both coroutines, so without this the
            // connection could stay open and never be marked as ended.
            link.closed = true;
            link.read_wake.cancel();
        }
    }

    // Guards the records and the plans; the links are left to the io thread.
    mutable std::mutex m_mutex;
    std::vector<RelayRecord> m_records;
    std::deque<RelayPlan> m_plans;
    RelayPlan m_fallback;

    // Before the io_context: TLS streams still in its handlers go with it.
    boost::asio::ssl::context m_tls;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // Entries are never removed, so an index means the same connection here as in m_records.
    std::vector<std::shared_ptr<Link>> m_links;
    int m_port = 0;
    std::thread m_thread;
};

RelayServer::RelayServer(std::vector<RelayPlan> plans, RelayPlan fallback, RelayServerOptions options)
    : m_impl(std::make_unique<Impl>(std::move(plans), std::move(fallback), options))
{
}

// Defined here because destroying the unique_ptr needs the complete Impl.
RelayServer::~RelayServer() = default;

int RelayServer::port() const { return m_impl->port(); }
std::string RelayServer::url(std::string_view scheme, std::string_view host) const { return m_impl->url(scheme, host); }
size_t RelayServer::count() const { return m_impl->count(); }
size_t RelayServer::upgraded_count() const { return m_impl->upgraded_count(); }
RelayRecord RelayServer::record(size_t index) const { return m_impl->record(index); }
void RelayServer::start_reading(size_t index) { m_impl->start_reading(index); }
void RelayServer::act(size_t index, RelayStep step) { m_impl->act(index, std::move(step)); }
size_t RelayServer::unread(size_t index) { return m_impl->unread(index); }

}  // namespace brelvane::testing
