#include "relay/relay.h"

#include "base/json_util.h"
#include "base/log.h"
#include "base/reply_slot.h"
#include "base/runtime.h"
#include "settings/pairing.h"

#include <boost/asio/compose.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <random>

namespace brelvane {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kReplacedText = "Another Brelvane Desktop connected to your relay account.";
constexpr std::string_view kStandbyText
    = "Another Brelvane Desktop is connected to your relay account. This one takes over when that one goes.";
constexpr std::string_view kRefusedText
    = "The relay refused the agent token (revoked, or the relay plan ended). Pair Brelvane Desktop again.";

constexpr uint16_t kCodeLost = 1006;
constexpr uint16_t kCodeNoStatus = 1005;
constexpr uint16_t kCodeReplaced = 4001;
constexpr uint16_t kCodeRefused = 4003;

struct ConnectionEnd {
    uint16_t code = kCodeLost;
    std::string reason;
};

// Where each wait starts looking among its ready sources.
size_t random_start(size_t count)
{
    thread_local std::minstd_rand generator { std::random_device {}() };
    return std::uniform_int_distribution<size_t>(0, count - 1)(generator);
}

// A valid header value: no control characters but horizontal tab.
bool is_header_value(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// Where to dial, from a websocket URL.
struct Endpoint {
    bool tls = false;
    std::string host;    // for name resolution, TLS name and certificate check
    std::string port;
    std::string authority;    // the Host header
    std::string target;
};

std::optional<Endpoint> endpoint_of(const std::string& url_text)
{
    auto parsed = boost::urls::parse_uri(url_text);
    if (!parsed || !parsed->has_authority())
        return std::nullopt;
    const auto& url = *parsed;
    Endpoint out;
    std::string scheme(url.scheme());
    if (scheme == "wss")
        out.tls = true;
    else if (scheme != "ws")
        return std::nullopt;
    // The token only ever travels encrypted, or to this computer.
    std::string as_web = (out.tls ? "https" : "http") + url_text.substr(scheme.size());
    if (!is_secure_or_loopback_url(as_web))
        return std::nullopt;
    out.host = url.host_address();
    if (out.host.empty())
        return std::nullopt;
    out.port = url.has_port() ? std::string(url.port()) : (out.tls ? "443" : "80");
    out.authority = std::string(url.encoded_host_and_port());
    out.target = std::string(url.encoded_path());
    if (out.target.empty())
        out.target = "/";
    if (url.has_query())
        out.target += "?" + std::string(url.encoded_query());
    return out;
}

// The stream under the websocket: passes everything through and lets
// `RelayFrameKinds` see (and mark) what is read.
template <class Next>
class TextAsBytes {
public:
    using executor_type = typename Next::executor_type;

    template <class... Args>
    explicit TextAsBytes(Args&&... args) : m_next(std::forward<Args>(args)...)
    {
    }

    Next& next_layer() { return m_next; }
    const Next& next_layer() const { return m_next; }
    executor_type get_executor() { return m_next.get_executor(); }
    RelayFrameKinds& kinds() { return m_kinds; }

    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return m_next.async_write_some(buffers, std::forward<Token>(token));
    }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_compose<Token, void(error_code, size_t)>(
            [this, buffers, started = false](auto& self, error_code ec = {}, size_t size = 0) mutable {
                if (!started) {
                    started = true;
                    m_next.async_read_some(buffers, std::move(self));
                    return;
                }
                size_t left = size;
                for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers);
                     ++it) {
                    asio::mutable_buffer part = *it;
                    size_t n = std::min(left, part.size());
                    m_kinds.scan(static_cast<unsigned char*>(part.data()), n);
                    left -= n;
                }
                self.complete(ec, size);
            },
            token, m_next);
    }

private:
    Next m_next;
    RelayFrameKinds m_kinds;
};

template <class Next, class Handler>
void async_teardown(beast::role_type role, TextAsBytes<Next>& stream, Handler&& handler)
{
    using beast::websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

template <class Next>
void teardown(beast::role_type role, TextAsBytes<Next>& stream, error_code& ec)
{
    using beast::websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

// One websocket, plain or over TLS, shared by the connection's loop and its
// reader; every operation on it runs on the task's strand.
struct Socket {
    using Plain = websocket::stream<TextAsBytes<beast::tcp_stream>>;
    using Secure = websocket::stream<TextAsBytes<beast::ssl_stream<beast::tcp_stream>>>;

    explicit Socket(const asio::any_io_executor& ex) : plain(std::in_place, ex) {}
    Socket(const asio::any_io_executor& ex, ssl::context& context) : secure(std::in_place, ex, context) {}

    std::optional<Plain> plain;
    std::optional<Secure> secure;

    tcp::socket& raw()
    {
        return secure ? beast::get_lowest_layer(*secure).socket() : beast::get_lowest_layer(*plain).socket();
    }
    // Drops the connection at once: every pending operation on it ends.
    void drop()
    {
        error_code ignored;
        raw().shutdown(tcp::socket::shutdown_both, ignored);
        raw().close(ignored);
    }
};

// The system's trust store plus the extra authorities of `extra_ca_file`.
std::shared_ptr<ssl::context> make_tls_context(const std::optional<std::filesystem::path>& extra_ca_file)
{
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    error_code ec;
    context->set_default_verify_paths(ec);
    if (extra_ca_file) {
        context->load_verify_file(extra_ca_file->string(), ec);
        if (ec)
            log_line("relay", fmt::format("{}: {}", extra_ca_file->string(), ec.message()));
    }
    context->set_verify_mode(ssl::verify_peer);
    return context;
}

// The TLS context of every connection with these extra authorities. Reading
// the trust store is disk work of some milliseconds: it is done once per
// process, on the blocking pool, and the context is shared from then on.
asio::awaitable<std::shared_ptr<ssl::context>> shared_tls_context(std::optional<std::filesystem::path> extra_ca_file)
{
    static std::mutex mutex;
    static std::map<std::optional<std::filesystem::path>, std::shared_ptr<ssl::context>> contexts;
    {
        std::lock_guard lock(mutex);
        if (auto found = contexts.find(extra_ca_file); found != contexts.end())
            co_return found->second;
    }
    auto make = [extra_ca_file] { return make_tls_context(extra_ca_file); };
    auto making = run_blocking(std::move(make));
    auto made = co_await std::move(making);
    // Two first connections at once may both have read it; one copy stays.
    std::lock_guard lock(mutex);
    co_return contexts.try_emplace(extra_ca_file, std::move(made)).first->second;
}

template <class Ws>
asio::awaitable<bool> websocket_handshake(Ws& ws, const Endpoint& endpoint, std::string authorization, std::string user_agent)
{
    ws.set_option(websocket::stream_base::decorator([authorization, user_agent](websocket::request_type& request) {
        // A value that is not a valid header value is left out.
        if (is_header_value(authorization))
            request.set(beast::http::field::authorization, authorization);
        if (is_header_value(user_agent))
            request.set(beast::http::field::user_agent, user_agent);
        else
            request.erase(beast::http::field::user_agent);
    }));
    websocket::stream_base::timeout timeouts {};
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws.set_option(timeouts);
    error_code ec;
    co_await ws.async_handshake(endpoint.authority, endpoint.target, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

// Opens the websocket: name resolution, TCP, TLS with the host's certificate
// checked, the upgrade. Stopped from outside by dropping the socket.
asio::awaitable<bool> open_socket(std::shared_ptr<Socket> socket, std::shared_ptr<tcp::resolver> resolver,
    Endpoint endpoint, std::string token, std::string user_agent)
{
    error_code ec;
    auto results = co_await resolver->async_resolve(
        endpoint.host, endpoint.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    co_await asio::async_connect(socket->raw(), results, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    std::string authorization = "Bearer " + token;
    if (!socket->secure)
        co_return co_await websocket_handshake(*socket->plain, endpoint, std::move(authorization), std::move(user_agent));

    auto& tls = socket->secure->next_layer().next_layer();
    // Server name indication, for names only (never for an address).
    asio::ip::make_address(endpoint.host, ec);
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint.host.c_str()))
        co_return false;
    tls.set_verify_callback(ssl::host_name_verification(endpoint.host));
    co_await tls.async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return false;
    co_return co_await websocket_handshake(*socket->secure, endpoint, std::move(authorization), std::move(user_agent));
}

ConnectionEnd end_of(const websocket::close_reason& reason)
{
    return { reason.code == websocket::close_code::none ? kCodeNoStatus : static_cast<uint16_t>(reason.code),
        std::string(reason.reason.data(), reason.reason.size()) };
}

// What the reader saw on the socket.
struct Incoming {
    // Closing: the relay's close frame arrived; `end` holds its code.
    enum class Kind { Activity, Text, Closing, End } kind = Kind::Activity;
    std::string text;
    ConnectionEnd end;
    // Tells the reader, when settled or dropped, that this text has been
    // dealt with and the next frame may be read.
    std::optional<ReplySender<bool>> taken;
};

// Reads frames until the connection ends. Control frames count as activity
// (they renew the silence limit); the websocket layer answers pings itself.
//
// Reading is paced by the connection loop: after a text the reader waits
// until the loop has handed it on, so a relay that floods the socket fills
// the kernel's buffers and waits, rather than our memory. Control frames
// leave at most one activity mark pending, however many come.
template <class Ws>
asio::awaitable<void> read_frames_from(Ws& ws, QueueSender<Incoming> out, std::shared_ptr<std::atomic<bool>> activity)
{
    // The close frame's code is known as soon as the frame arrives, whatever
    // the rest of the closing handshake then gives (a relay that resets its
    // socket right after the frame fails the answer or the TLS teardown).
    ws.control_callback([out, activity, &ws](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::close)
            out.push(Incoming { Incoming::Kind::Closing, {}, end_of(ws.reason()), {} });
        else if (!activity->exchange(true))
            out.push(Incoming {});
    });
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            Incoming end { Incoming::Kind::End, {}, {}, {} };
            if (ec == websocket::error::closed)
                end.end = end_of(ws.reason());
            out.push(std::move(end));
            co_return;
        }
        if (!ws.next_layer().kinds().take_text()) {
            buffer.consume(buffer.size());
            if (!activity->exchange(true))
                out.push(Incoming {});
            continue;
        }
        auto [taken, slot] = make_reply_slot<bool>();
        Incoming frame { Incoming::Kind::Text, beast::buffers_to_string(buffer.data()), {}, std::move(taken) };
        buffer.consume(buffer.size());
        // Refused once the loop has gone; the dropped item settles the slot.
        out.push(std::move(frame));
        co_await slot.wait_ready();
    }
}

asio::awaitable<void> read_frames(std::shared_ptr<Socket> socket, QueueSender<Incoming> out,
    std::shared_ptr<std::atomic<bool>> activity)
{
    if (socket->secure)
        co_await read_frames_from(*socket->secure, std::move(out), std::move(activity));
    else
        co_await read_frames_from(*socket->plain, std::move(out), std::move(activity));
}

template <class Ws>
asio::awaitable<bool> write_text_to(Ws& ws, std::string text)
{
    error_code ec;
    ws.text(true);
    co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

template <class Ws>
asio::awaitable<bool> write_close_to(Ws& ws)
{
    error_code ec;
    co_await ws.async_close(websocket::close_reason(websocket::close_code::normal, "closed"),
        asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

enum class Write { Text, Close };

asio::awaitable<bool> write_frame(std::shared_ptr<Socket> socket, Write kind, std::string text)
{
    // No co_await inside a conditional expression: g++ 12 evaluates such
    // expressions wrongly.
    bool sent = false;
    if (kind == Write::Close) {
        if (socket->secure)
            sent = co_await write_close_to(*socket->secure);
        else
            sent = co_await write_close_to(*socket->plain);
    } else if (socket->secure) {
        sent = co_await write_text_to(*socket->secure, std::move(text));
    } else {
        sent = co_await write_text_to(*socket->plain, std::move(text));
    }
    co_return sent;
}

// Work on the socket run beside the caller, on the same strand: `done` fires
// once it finished, with its outcome in `result`. A waiter that gives up on
// it leaves it running; dropping the socket ends it.
struct Beside {
    std::shared_ptr<bool> result = std::make_shared<bool>(false);
    CancelToken done;
};

asio::awaitable<void> finish_into(asio::awaitable<bool> work, std::shared_ptr<bool> result, CancelToken done)
{
    *result = co_await std::move(work);
    done.cancel();
}

Beside start_beside(const asio::any_io_executor& ex, asio::awaitable<bool> work)
{
    Beside beside;
    asio::co_spawn(ex, finish_into(std::move(work), beside.result, beside.done), asio::detached);
    return beside;
}

// Waits for `beside` until `deadline` or `cancel` (when given); whether it
// finished.
asio::awaitable<bool> wait_beside(Beside beside, std::chrono::steady_clock::time_point deadline,
    std::optional<CancelToken> cancel = std::nullopt)
{
    auto left = deadline - std::chrono::steady_clock::now();
    if (!beside.done.is_cancelled() && left > std::chrono::steady_clock::duration::zero()) {
        if (cancel)
            co_await (beside.done.wait() || sleep_for(left) || cancel->wait());
        else
            co_await (beside.done.wait() || sleep_for(left));
    }
    co_return beside.done.is_cancelled();
}

// Waits for `work` until `deadline` (and `cancel`, when given). Whether the
// websocket layer honours cancellation or not, the wait ends on time: the
// socket is dropped, which ends `work` by itself. None when it did not finish.
asio::awaitable<std::optional<bool>> bounded(std::shared_ptr<Socket> socket, asio::awaitable<bool> work,
    std::chrono::steady_clock::time_point deadline, std::optional<CancelToken> cancel = std::nullopt)
{
    auto ex = co_await asio::this_coro::executor;
    Beside beside = start_beside(ex, std::move(work));
    if (co_await wait_beside(beside, deadline, std::move(cancel)))
        co_return *beside.result;
    socket->drop();
    co_return std::nullopt;
}

asio::awaitable<bool> send_frame(std::shared_ptr<Socket> socket, Write kind, std::string text,
    std::chrono::steady_clock::time_point deadline)
{
    auto sent = co_await bounded(socket, write_frame(socket, kind, std::move(text)), deadline);
    co_return sent.value_or(false);
}

// A stopped session is silent: the token is checked under the gate that
// `relay_stop` cancels it under, so nothing of an old task reaches the host
// once `relay_stop` has cancelled it.
void report(const RelaySettings& settings, RelayOutbox& outbox, const CancelToken& cancel, RelayStatus status,
    const std::string& text, const std::optional<AgentInfo>& agent = std::nullopt)
{
    std::lock_guard gate(outbox.handler_gate);
    if (cancel.is_cancelled() || !settings.on_status)
        return;
    // A handler that throws must not end the connection.
    try {
        (*settings.on_status)(status, text, agent);
    } catch (...) {
        log_line("relay", fmt::format("the status handler failed: {}", exception_text(std::current_exception())));
    }
}

void hand_on(const RelaySettings& settings, RelayOutbox& outbox, const CancelToken& cancel, nlohmann::json message)
{
    std::lock_guard gate(outbox.handler_gate);
    if (cancel.is_cancelled() || !settings.on_message)
        return;
    try {
        (*settings.on_message)(std::move(message));
    } catch (...) {
        log_line("relay", fmt::format("the message handler failed: {}", exception_text(std::current_exception())));
    }
}

// Runs one open connection until it ends.
asio::awaitable<ConnectionEnd> run_open_connection(const RelaySettings& settings, RelayOutbox& outbox,
    const CancelToken& cancel, std::shared_ptr<Socket> socket, RelayFrameState& state)
{
    auto ex = co_await asio::this_coro::executor;
    auto [sender, queue] = make_unbounded_queue<std::string>();
    {
        std::lock_guard lock(outbox.mutex);
        outbox.sender = sender;
    }
    // Holds at most one text, one activity mark and the end: the reader
    // waits for each text to be taken before it reads on.
    auto [incoming_sender, incoming] = make_unbounded_queue<Incoming>();
    auto activity = std::make_shared<std::atomic<bool>>(false);
    // The reader shares the task's strand, so it and the sends below never
    // touch the socket at the same moment.
    asio::co_spawn(ex, read_frames(socket, std::move(incoming_sender), activity), asio::detached);

    auto silence = settings.silence_limit;
    auto deadline = std::chrono::steady_clock::now() + silence;
    asio::steady_timer timer(ex);
    ConnectionEnd end;
    // Once the relay's close frame arrived the end is known; only the rest of
    // the closing handshake is waited for, within the close limit, and
    // nothing more is sent.
    bool closing = false;
    for (;;) {
        timer.expires_at(deadline);
        if (closing)
            co_await (cancel.wait() || timer.async_wait(asio::use_awaitable) || incoming.wait_ready());
        else
            co_await (cancel.wait() || timer.async_wait(asio::use_awaitable) || queue.wait_ready() || incoming.wait_ready());

        enum Source { Cancelled, Deadline, Queue, Socket };
        std::array<bool, 4> ready = { cancel.is_cancelled(), std::chrono::steady_clock::now() >= deadline,
            !closing && !queue.empty(), !incoming.empty() };
        size_t first = random_start(ready.size());
        std::optional<Source> chosen;
        for (size_t i = 0; i < ready.size() && !chosen; ++i) {
            size_t at = (first + i) % ready.size();
            if (ready[at])
                chosen = static_cast<Source>(at);
        }
        if (!chosen)
            continue;

        // A send is raced against the stop: a relay that stopped reading
        // must not hold a stop until the silence limit.
        std::optional<Beside> stopped_mid_send;
        if (*chosen == Queue) {
            auto text = queue.try_receive();
            if (!text)
                continue;
            Beside writing = start_beside(ex, write_frame(socket, Write::Text, std::move(*text)));
            if (co_await wait_beside(writing, deadline, cancel)) {
                if (*writing.result)
                    continue;
                break;
            }
            if (!cancel.is_cancelled())
                break;
            stopped_mid_send = std::move(writing);
            chosen = Cancelled;
        }
        if (*chosen == Cancelled) {
            if (closing)
                break;
            // The frame being sent, then the texts queued before the stop,
            // then the close frame, all within the stop's flush limit; the
            // socket is dropped on whatever did not go out in time.
            auto limit = std::chrono::steady_clock::now() + settings.stop_flush_limit;
            bool sent = true;
            if (stopped_mid_send)
                sent = co_await wait_beside(*stopped_mid_send, limit) && *stopped_mid_send->result;
            while (sent) {
                auto text = queue.try_receive();
                if (!text)
                    break;
                sent = co_await send_frame(socket, Write::Text, std::move(*text), limit);
            }
            if (sent)
                co_await send_frame(socket, Write::Close, "", limit);
            break;
        }
        if (*chosen == Deadline)
            break;
        auto item = incoming.try_receive();
        if (!item)
            continue;
        if (!closing)
            deadline = std::chrono::steady_clock::now() + silence;
        if (item->kind == Incoming::Kind::End) {
            if (!closing)
                end = std::move(item->end);
            break;
        }
        if (item->kind == Incoming::Kind::Closing) {
            closing = true;
            end = std::move(item->end);
            deadline = std::min(deadline, std::chrono::steady_clock::now() + settings.close_limit);
            continue;
        }
        if (item->kind == Incoming::Kind::Activity) {
            activity->store(false);
            continue;
        }
        RelayFrameAction action = relay_frame_action(item->text, state);
        if (action.reply)
            (void)sender.push(std::move(*action.reply));
        if (action.connected)
            report(settings, outbox, cancel, RelayStatus::connected, "", *action.connected);
        if (action.hand_on)
            hand_on(settings, outbox, cancel, std::move(*action.hand_on));
        // Dealt with: the reader may read the next frame.
        if (item->taken)
            item->taken->send(true);
    }
    socket->drop();
    co_return end;
}

}  // namespace

std::string_view relay_status_name(RelayStatus status)
{
    switch (status) {
    case RelayStatus::idle:
        return "idle";
    case RelayStatus::connecting:
        return "connecting";
    case RelayStatus::connected:
        return "connected";
    case RelayStatus::replaced:
        return "replaced";
    case RelayStatus::refused:
        return "refused";
    case RelayStatus::error:
        return "error";
    }
    return "idle";
}

std::string relay_connection_url(std::string_view relay_url, bool standby)
{
    std::string url;
    if (relay_url.size() >= 4 && relay_url.starts_with("http"))
        url = "ws" + std::string(relay_url.substr(4));
    else
        url = std::string(relay_url);
    url += "/host";
    if (standby)
        url += "?standby=1";
    return url;
}

AgentInfo agent_info_from_hello(const nlohmann::json& value)
{
    auto text_of = [&](std::string_view key) -> std::string {
        const nlohmann::json* member = json_member(value, key);
        if (!member || member->is_null())
            return "";
        if (member->is_string())
            return member->get<std::string>();
        return member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    return AgentInfo { text_of("id"), text_of("name") };
}

RelayFrameAction relay_frame_action(std::string_view text, RelayFrameState& state)
{
    RelayFrameAction action;
    nlohmann::json message = parse_outside_json(text);
    if (!message.is_object())
        return action;
    const std::string* type = json_text_member(message, "type");
    if (type && *type == "ping") {
        action.reply = R"({"type":"pong"})";
        return action;
    }
    if (type && *type == "replaced")
        return action;
    if (type && *type == "hello") {
        state.attempt = 0;
        state.standby_mode = false;
        state.standby_offered = false;
        if (const nlohmann::json* features = json_member(message, "features"); features && features->is_array()) {
            for (const auto& feature : *features)
                if (feature.is_string() && feature.get_ref<const std::string&>() == "standby")
                    state.standby_offered = true;
        }
        std::optional<AgentInfo> agent;
        if (const nlohmann::json* value = json_member(message, "agent"))
            agent = agent_info_from_hello(*value);
        action.connected = std::move(agent);
    }
    action.hand_on = std::move(message);
    return action;
}

void RelayFrameKinds::scan(unsigned char* data, size_t size)
{
    static constexpr std::string_view kHeadEnd = "\r\n\r\n";
    constexpr unsigned char kOpcode = 0x0f;
    constexpr unsigned char kText = 0x1;
    constexpr unsigned char kBinary = 0x2;
    size_t i = 0;
    while (i < size) {
        if (m_phase == Phase::AnswerHead) {
            char c = static_cast<char>(data[i++]);
            m_matched = c == kHeadEnd[m_matched] ? m_matched + 1 : (c == '\r' ? 1 : 0);
            if (m_matched == kHeadEnd.size())
                m_phase = Phase::FrameHead;
            continue;
        }
        if (m_phase == Phase::Payload) {
            auto skip = static_cast<size_t>(std::min<uint64_t>(m_payload_left, size - i));
            i += skip;
            m_payload_left -= skip;
            if (m_payload_left == 0)
                m_phase = Phase::FrameHead;
            continue;
        }
        // A frame's head: opcode, length (7 bits, or 16 or 64 after it), mask.
        if (m_head_size == 0) {
            unsigned char opcode = data[i] & kOpcode;
            if (opcode == kText)
                data[i] = static_cast<unsigned char>((data[i] & ~kOpcode) | kBinary);
            if (opcode == kText || opcode == kBinary)
                m_texts.push_back(opcode == kText);
        }
        m_head[m_head_size++] = data[i++];
        if (m_head_size < 2)
            continue;
        const unsigned char short_length = m_head[1] & 0x7f;
        const size_t length_size = short_length == 126 ? 2 : short_length == 127 ? 8 : 0;
        const size_t head_size = 2 + length_size + ((m_head[1] & 0x80) ? 4 : 0);
        if (m_head_size < head_size)
            continue;
        uint64_t length = length_size == 0 ? short_length : 0;
        for (size_t k = 0; k < length_size; ++k)
            length = (length << 8) | m_head[2 + k];
        m_head_size = 0;
        m_payload_left = length;
        if (length > 0)
            m_phase = Phase::Payload;
    }
}

bool RelayFrameKinds::take_text()
{
    if (m_texts.empty())
        return false;
    bool text = m_texts.front();
    m_texts.pop_front();
    return text;
}

asio::awaitable<void> run_relay_connection(
    std::shared_ptr<const RelaySettings> settings_ptr, std::shared_ptr<RelayOutbox> outbox, CancelToken cancel)
{
    const RelaySettings& settings = *settings_ptr;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<ssl::context> tls_context;
    RelayFrameState state;
    // Settings that cannot be used are told once for the task, not at every
    // attempt.
    bool told_address = false;
    bool told_token = false;

    for (;;) {
        if (cancel.is_cancelled())
            co_return;
        if (!state.standby_mode)
            report(settings, *outbox, cancel, RelayStatus::connecting, "");

        ConnectionEnd end;
        const std::string url = relay_connection_url(settings.url, state.standby_mode);
        if (auto endpoint = endpoint_of(url)) {
            if (!told_token && !is_header_value("Bearer " + settings.token)) {
                told_token = true;
                log_line("relay", "the agent token is not a valid header value; it is not sent");
            }
            if (endpoint->tls && !tls_context)
                tls_context = co_await shared_tls_context(settings.extra_ca_file);
            auto socket = endpoint->tls ? std::make_shared<Socket>(ex, *tls_context) : std::make_shared<Socket>(ex);
            auto resolver = std::make_shared<tcp::resolver>(ex);
            auto opening = open_socket(socket, resolver, *endpoint, settings.token, settings.user_agent);
            auto opened = co_await bounded(
                socket, std::move(opening), std::chrono::steady_clock::now() + settings.open_limit, cancel);
            if (!opened)
                resolver->cancel();
            if (opened.value_or(false) && !cancel.is_cancelled())
                end = co_await run_open_connection(settings, *outbox, cancel, socket, state);
            else
                socket->drop();
        } else if (!told_address) {
            told_address = true;
            log_line("relay", "the relay address is not a secure or loopback websocket address; not dialled");
        }

        {
            std::lock_guard lock(outbox->mutex);
            outbox->sender.reset();
        }
        if (cancel.is_cancelled())
            co_return;

        RelayDuration delay = settings.standby_retry;
        if (end.code == kCodeReplaced) {
            if (!state.standby_offered) {
                report(settings, *outbox, cancel, RelayStatus::replaced, std::string(kReplacedText));
                cancel.cancel();
                co_return;
            }
            if (!state.standby_mode) {
                state.standby_mode = true;
                report(settings, *outbox, cancel, RelayStatus::replaced, std::string(kStandbyText));
            }
        } else if (end.code == kCodeRefused) {
            report(settings, *outbox, cancel, RelayStatus::refused, std::string(kRefusedText));
            cancel.cancel();
            co_return;
        } else if (!state.standby_mode) {
            const auto& delays = settings.reconnect_delays;
            delay = delays.empty() ? RelayDuration(0) : delays[std::min<uint64_t>(state.attempt, delays.size() - 1)];
            ++state.attempt;
            std::string reason = !end.reason.empty() ? end.reason
                : end.code == kCodeLost               ? std::string("connection lost")
                                                      : fmt::format("code {}", end.code);
            auto seconds = static_cast<uint64_t>(std::llround(static_cast<double>(delay.count()) / 1000.0));
            report(settings, *outbox, cancel, RelayStatus::error,
                fmt::format("Disconnected from the relay ({}). Reconnecting in {} s…", reason, seconds));
        }
        co_await (sleep_for(delay) || cancel.wait());
    }
}

RelaySession::RelaySession(std::shared_ptr<const RelaySettings> settings_in)
    : settings(std::move(settings_in))
    , outbox(std::make_shared<RelayOutbox>())
{
}

void relay_start(const asio::any_io_executor& ex, const std::shared_ptr<RelaySession>& session)
{
    std::lock_guard lock(session->task_mutex);
    if (session->task && !session->task->cancel.is_cancelled())
        return;
    CancelToken cancel;
    auto task = spawn(ex, run_relay_connection(session->settings, session->outbox, cancel), "relay");
    session->task = RelaySession::Running { cancel, std::move(task) };
}

void relay_send(RelayOutbox& outbox, const nlohmann::json& message)
{
    std::lock_guard lock(outbox.mutex);
    if (!outbox.sender)
        return;
    (void)outbox.sender->push(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::optional<Task<void>> relay_stop(const std::shared_ptr<RelaySession>& session)
{
    std::optional<RelaySession::Running> running;
    {
        std::lock_guard lock(session->task_mutex);
        running = std::exchange(session->task, std::nullopt);
    }
    {
        std::lock_guard lock(session->outbox->mutex);
        session->outbox->sender.reset();
    }
    // Cancelled under the handler gate before "idle" is reported, so nothing
    // of the old task reaches the host after it.
    if (running) {
        std::lock_guard gate(session->outbox->handler_gate);
        running->cancel.cancel();
    }
    if (session->settings->on_status)
        (*session->settings->on_status)(RelayStatus::idle, "", std::nullopt);
    if (!running)
        return std::nullopt;
    return std::move(running->task);
}

}  // namespace brelvane
