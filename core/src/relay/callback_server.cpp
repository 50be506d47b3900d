#include "relay/callback_server.h"

#include "base/cancel_token.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

namespace brelvane {

namespace {

using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr size_t kReadChunk = 2048;
constexpr size_t kHeadLimit = 16384;

// The connections still reading their request head, oldest first. Each can
// be told to give way: a new connection at the cap closes the oldest, so slow
// or silent clients never keep the accept loop from the browser.
class HeadReaders : public std::enable_shared_from_this<HeadReaders> {
public:
    class Place;

    // A place for a newly accepted connection; at `cap` the oldest reader is
    // told to give way and loses its place.
    Place enter(size_t cap);

    // Every connection still reading its head gives way. Called when the
    // listener ends: a waiting reader's token would otherwise keep its task
    // (which holds this registry) alive for good.
    void close_all()
    {
        std::deque<std::pair<uint64_t, CancelToken>> readers;
        {
            std::lock_guard lock(m_mutex);
            readers.swap(m_readers);
        }
        for (auto& reader : readers)
            reader.second.cancel();
    }

private:
    void leave(uint64_t id)
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find_if(m_readers.begin(), m_readers.end(), [id](const auto& r) { return r.first == id; });
        if (it != m_readers.end())
            m_readers.erase(it);
    }

    std::mutex m_mutex;
    uint64_t m_next_id = 0;
    std::deque<std::pair<uint64_t, CancelToken>> m_readers;
};

// Held by a connection while it reads its head.
class HeadReaders::Place {
public:
    Place(std::shared_ptr<HeadReaders> readers, uint64_t id, CancelToken give_way)
        : m_readers(std::move(readers)), m_id(id), m_give_way(std::move(give_way))
    {
    }
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&&) = delete;
    ~Place() { leave(); }

    const CancelToken& give_way() const { return m_give_way; }

    void leave()
    {
        if (auto readers = std::exchange(m_readers, nullptr))
            readers->leave(m_id);
    }

private:
    std::shared_ptr<HeadReaders> m_readers;
    uint64_t m_id;
    CancelToken m_give_way;
};

HeadReaders::Place HeadReaders::enter(size_t cap)
{
    CancelToken give_way;
    std::optional<CancelToken> oldest;
    uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_readers.size() >= std::max<size_t>(cap, 1)) {
            oldest = std::move(m_readers.front().second);
            m_readers.pop_front();
        }
        id = m_next_id++;
        m_readers.emplace_back(id, give_way);
    }
    if (oldest)
        oldest->cancel();
    return Place(shared_from_this(), id, std::move(give_way));
}

// A spawned task runs on a strand of its own; new tasks go to the executor
// beneath it, so that connections are not serialized with their spawner.
asio::any_io_executor runtime_executor(asio::any_io_executor ex)
{
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return strand->get_inner_executor();
    return ex;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

std::string form_decode(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return lossy_utf8(bytes);
}

// The request target as the URL parser takes it: what a browser leaves raw
// but a strict parser refuses (a "|", a stray "%", bytes outside ASCII) is
// escaped first. Escaping changes neither the path compared below nor the
// decoded parameters.
std::string escape_target(std::string_view target)
{
    static constexpr std::string_view kRefused = "\"<>\\^`{|}";
    std::string out;
    out.reserve(target.size());
    for (size_t i = 0; i < target.size(); ++i) {
        auto byte = static_cast<unsigned char>(target[i]);
        bool stray_percent = byte == '%' && !(i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2]));
        if (byte <= 0x20 || byte >= 0x7f || kRefused.find(static_cast<char>(byte)) != std::string_view::npos || stray_percent)
            out += fmt::format("%{:02X}", byte);
        else
            out.push_back(static_cast<char>(byte));
    }
    return out;
}

bool same_state(std::string_view given, std::string_view expected)
{
    // Only the length may show in the time taken; it is no secret.
    return given.size() == expected.size() && CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

// Whether the request head is complete or long enough to be judged.
bool head_over(const std::string& buffer)
{
    return buffer.size() >= kHeadLimit || (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos);
}

struct Judged {
    bool genuine = false;
    CallbackParams params;
};

Judged judge_request(const std::string& buffer, const std::string& expected_state)
{
    std::string text = lossy_utf8(buffer);
    std::string_view line = text;
    if (auto lf = line.find('\n'); lf != std::string_view::npos) {
        line = line.substr(0, lf);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
    }
    std::string_view method = line;
    std::string_view target = "/";
    if (auto space = line.find(' '); space != std::string_view::npos) {
        method = line.substr(0, space);
        std::string_view rest = line.substr(space + 1);
        target = rest.substr(0, rest.find(' '));
    }

    Judged judged;
    std::string url_text = "http://127.0.0.1" + escape_target(target);
    auto url = boost::urls::parse_uri(url_text);
    if (url && url->has_query())
        judged.params = decode_form_pairs(url->encoded_query());

    if (method != "GET" || !url || url->encoded_path() != "/callback")
        return judged;
    for (const auto& [name, value] : judged.params) {
        if (name == "state") {
            judged.genuine = same_state(value, expected_state);
            break;
        }
    }
    return judged;
}

asio::awaitable<void> write_not_found(tcp::socket& socket)
{
    std::vector<std::pair<std::string, std::string>> headers { { "Content-Type", "text/plain" } };
    co_await write_http_response(socket, "404 Not Found", std::move(headers), "Not found");
}

asio::awaitable<bool> read_until_head_over(tcp::socket& socket, std::string& buffer)
{
    char chunk[kReadChunk];
    while (!head_over(buffer)) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec || n == 0)
            co_return false;
        buffer.append(chunk, n);
    }
    co_return true;
}

// Reads until the head is over, all of it within `limit`. False: the peer
// closed, failed or was too slow, or the connection was told to give way.
asio::awaitable<bool> read_head(tcp::socket& socket, std::string& buffer, std::chrono::milliseconds limit,
    CancelToken give_way)
{
    auto outcome = co_await (read_until_head_over(socket, buffer) || sleep_for(limit) || give_way.wait());
    co_return outcome.index() == 0 && std::get<0>(outcome);
}

// Reads one request, decides, answers and closes the connection.
asio::awaitable<void> handle_callback_connection(tcp::socket socket, std::shared_ptr<const std::string> state,
    std::shared_ptr<CallbackSlot> slot, std::chrono::milliseconds head_limit, HeadReaders::Place place)
{
    std::string buffer;
    bool complete = co_await read_head(socket, buffer, head_limit, place.give_way());
    place.leave();
    if (!complete)
        co_return;

    Judged judged = judge_request(buffer, *state);
    std::optional<QueueSender<CallbackDelivery>> sender;
    if (judged.genuine) {
        std::lock_guard lock(slot->mutex);
        sender = std::exchange(slot->sender, std::nullopt);
    }
    if (!sender) {
        co_await write_not_found(socket);
        co_return;
    }

    auto [reply_sender, reply] = make_reply_slot<CallbackPage>();
    CallbackDelivery delivery { std::move(judged.params), std::move(reply_sender) };
    bool handed = sender->push(std::move(delivery));
    // The channel closes for the sign-in once this was its last sender.
    sender.reset();
    if (!handed) {
        co_await write_not_found(socket);
        co_return;
    }

    co_await reply.wait_ready();
    CallbackPage page = reply.take().value_or(CallbackPage { false, std::string(kStoppedWaitingMessage) });
    std::vector<std::pair<std::string, std::string>> headers {
        { "Content-Type", "text/html; charset=utf-8" },
        { "Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'" },
        { "Cache-Control", "no-store" },
    };
    std::string status = page.connected ? "200 OK" : "400 Bad Request";
    co_await write_http_response(socket, std::move(status), std::move(headers), callback_page_html(page));
}

}  // namespace

CallbackParams decode_form_pairs(std::string_view text)
{
    CallbackParams pairs;
    while (!text.empty()) {
        size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty())
            continue;
        size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        pairs.emplace_back(form_decode(name), form_decode(value));
    }
    return pairs;
}

std::string html_escape_char(char c)
{
    switch (c) {
    case '"':
    case '&':
    case '\'':
    case '<':
    case '>':
        return fmt::format("&#{};", static_cast<int>(c));
    default:
        return std::string(1, c);
    }
}

std::string callback_page_html(const CallbackPage& page)
{
    std::string html;
    html += "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Brelvane Desktop</title>\n";
    html += "<style>body{font:16px/1.5 system-ui,sans-serif;color:#1f2937;background:#f9fafb;display:grid;"
            "place-items:center;min-height:90vh;margin:0}\n";
    html += "main{max-width:420px;padding:32px;background:#fff;border:1px solid #e5e7eb;border-radius:12px;"
            "text-align:center}\n";
    html += "h1{font-size:20px;margin:0 0 8px;color:";
    html += page.connected ? "#047857" : "#b91c1c";
    html += "}p{margin:0;color:#4b5563}</style></head>\n";
    html += "<body><main><h1>";
    html += page.connected ? "Brelvane Desktop is connected" : "Not connected";
    html += "</h1><p>";
    for (char c : page.message)
        html += html_escape_char(c);
    html += "</p></main></body></html>";
    return html;
}

asio::awaitable<void> write_http_response(asio::ip::tcp::socket& socket, std::string status,
    std::vector<std::pair<std::string, std::string>> headers, std::string body)
{
    std::string head = fmt::format("HTTP/1.1 {}\r\n", status);
    for (const auto& [name, value] : headers)
        head += fmt::format("{}: {}\r\n", name, value);
    head += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n", body.size());
    // Each write goes on whatever became of the one before.
    co_await asio::async_write(socket, asio::buffer(head), kTuple);
    co_await asio::async_write(socket, asio::buffer(body), kTuple);
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> serve_callback_listener(asio::ip::tcp::acceptor listener,
    std::shared_ptr<const std::string> state, std::shared_ptr<CallbackSlot> slot, CallbackServerLimits limits)
{
    auto ex = runtime_executor(co_await asio::this_coro::executor);
    auto readers = std::make_shared<HeadReaders>();
    struct CloseReaders {
        std::shared_ptr<HeadReaders> readers;
        ~CloseReaders() { readers->close_all(); }
    } close_readers { readers };
    error_code ec;
    listener.non_blocking(true, ec);
    if (ec)
        co_return;
    for (;;) {
        auto [wait_ec] = co_await listener.async_wait(tcp::acceptor::wait_read, kTuple);
        if (wait_ec)
            co_return;
        // accept4 rather than Asio's accept: the socket is close-on-exec from
        // its first moment, so no agent started meanwhile inherits it.
        int fd = ::accept4(listener.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED || errno == EPROTO)
                continue;
            co_return;
        }
        tcp::socket socket(ex);
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        spawn(ex,
            handle_callback_connection(std::move(socket), state, slot, limits.head_limit,
                readers->enter(limits.max_connections)),
            "sign-in callback connection");
    }
}

}  // namespace brelvane
