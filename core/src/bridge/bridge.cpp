#include "bridge/bridge.h"

#include "base/files.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/queue.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "bridge/catalog.h"
#include "settings/pairing.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace brelvane {

namespace {

// From this size up, the bridge process's buffers are mapped on their own
// and unmapped when freed.
constexpr int kLargeBufferBytes = 1024 * 1024;

// What a forwarded message may gain over its text: an added id.
constexpr size_t kLineSlack = 256;

// An environment variable as text; none when unset or not valid UTF-8.
std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The value as one compact line, written into room for `expected_bytes` and
// its line break: a line of tens of megabytes is not grown step by step,
// each step a copy.
std::string compact_line(const Json& value, size_t expected_bytes)
{
    std::string line;
    line.reserve(expected_bytes + 1);
    nlohmann::detail::serializer<Json> writer(
        nlohmann::detail::output_adapter<char, std::string>(line), ' ', Json::error_handler_t::replace);
    writer.dump(value, false, false, 0);
    return line;
}

std::string encode_base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t n = uint8_t(bytes[i]) << 16;
        if (rest == 2)
            n |= uint8_t(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool printable_ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return false;
    return true;
}

// A value an HTTP header can carry: no control characters but tab.
bool header_value_ok(std::string_view value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    return true;
}

std::string request_method(const Json& message)
{
    const std::string* method = json_text_member(message, "method");
    return method ? *method : std::string();
}

// How many bytes at the end of `bytes` are the start of a character that the
// next chunk completes.
size_t cut_character_tail(std::string_view bytes)
{
    size_t n = bytes.size();
    for (size_t back = 1; back <= 3 && back <= n; ++back) {
        auto c = static_cast<unsigned char>(bytes[n - back]);
        if ((c & 0xC0) == 0x80)
            continue;
        size_t needed = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        return needed > back ? back : 0;
    }
    return 0;
}

// The reason a post is refused before any traffic, or none.
std::optional<std::string> refused_url(const std::string& url)
{
    auto parsed = boost::urls::parse_absolute_uri(url);
    if (!parsed)
        return std::string("the tool server URL is not valid");
    if (!is_secure_or_loopback_url(*parsed))
        return std::string("the tool server URL must use https unless the server is on this computer");
    return std::nullopt;
}

// Of an event stream, the task that hands each event on while the transfer
// runs gives what failed it, if anything.
using EventConsumer = Task<std::exception_ptr>;

// What arrives of one reply, filled on the transfer's thread while it runs
// and read by the task once it has ended. The transfer's callbacks may be
// kept past the task (and the runtime), so once the transfer has ended this
// holds nothing of either.
struct Reception {
    bool head = false;
    long status = 0;
    bool event_stream = false;
    EventStreamParser parser;
    std::string body;
    bool too_large = false;
    // An event stream only: the head starts the consumer, and its events go
    // to it in order. Each event holds the gate until the agent has it, so
    // the transfer reads no further while one waits: however long the
    // stream, the bridge holds the events of one piece and the one being
    // forwarded.
    std::function<EventConsumer(QueueReceiver<std::string>)> start_consumer;
    std::optional<QueueSender<std::string>> events;
    EventConsumer consumer;
    std::shared_ptr<HttpReceiveGate> gate = std::make_shared<HttpReceiveGate>();
};

// The content type of a response head, empty when it holds other bytes.
std::string usable_content_type(std::string value)
{
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c > 0x7E)
            return {};
    return value;
}

// Takes the events as the transfer hands them over, to `on_text` one at a
// time, until the queue closes at the transfer's end, and says when each is
// forwarded. A failure stops the transfer (which may be held back
// by an event nobody will forward) and goes back to the posting task, which
// fails with it.
asio::awaitable<std::exception_ptr> consume_events(
    QueueReceiver<std::string> events, OnText on_text, std::function<void()> forwarded, CancelToken stop)
{
    std::exception_ptr failure;
    try {
        for (;;) {
            auto event = co_await events.receive();
            if (!event)
                break;
            co_await on_text(std::move(*event));
            forwarded();
        }
    } catch (...) {
        failure = std::current_exception();
        stop.cancel();
    }
    co_return failure;
}

asio::awaitable<void> run_message(std::shared_ptr<BridgeState> state, std::shared_ptr<AgentRequest> request)
{
    Json to_post = request->message;
    if (state->settings.tool_catalog) {
        auto served = co_await serve_tool_catalog(state, request->message);
        if (!served) {
            request->answered = true;
            co_return;
        }
        to_post = std::move(*served);
    }
    OnText on_text = [state, request](std::string text) { return deliver_server_message(state, request, std::move(text)); };
    auto outcome = co_await post_message(state, std::move(to_post), std::move(on_text));
    if (!is_request(request->message))
        co_return;
    if (outcome.error) {
        send_to_agent(*state, error_reply(request->message, *outcome.error));
        co_return;
    }
    // A request that the server took without answering it (an event stream
    // that ended or broke off first) would leave the agent waiting forever.
    if (!outcome.accepted && !request->answered) {
        std::string text = outcome.stream_failure
            ? fmt::format("Brelvane relay broke off its reply: {}", *outcome.stream_failure)
            : std::string("Brelvane relay ended its reply without an answer.");
        send_to_agent(*state, error_reply(request->message, text));
    }
}

asio::awaitable<void> message_task(std::shared_ptr<BridgeState> state, Json message, QueueSender<int> running)
{
    auto request = std::make_shared<AgentRequest>();
    request->message = std::move(message);
    std::string failure;
    try {
        co_await run_message(state, request);
        co_return;
    } catch (...) {
        failure = exception_text(std::current_exception());
    }
    log_line("bridge", failure);
    if (is_request(request->message) && !request->answered)
        send_to_agent(*state, error_reply(request->message, fmt::format(fmt::runtime(kCouldNotHandle), failure)));
    (void)running;
}

void handle_line(const std::shared_ptr<BridgeState>& state, const asio::any_io_executor& ex, std::string_view bytes,
    const QueueSender<int>& running)
{
    std::string text = lossy_utf8(bytes);
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty())
        return;
    Json message = parse_outside_json(trimmed);
    if (message.is_discarded())
        return;
    // Straight onto the runtime, with no task handle or strand of its own:
    // nobody awaits a message's task but the loop's count of running ones,
    // the tasks share nothing unguarded, and message_task answers for every
    // exception itself (one that still got out is logged here).
    asio::co_spawn(ex, message_task(state, std::move(message), running), [](std::exception_ptr error) {
        if (error)
            log_line("bridge", exception_text(error));
    });
}

// What the first bytes of a message tell of it: the id of a request, if one
// shows before they end.
class LeadingIdFinder : public nlohmann::json_sax<Json> {
public:
    std::optional<Json> id;
    bool response = false;

    bool null() override { return value(Json(nullptr)); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    bool string(string_t& v) override { return value(Json(v)); }
    bool binary(binary_t&) override { return value(Json()); }
    bool start_object(std::size_t) override
    {
        m_at_id = false;
        if (m_depth == 0)
            m_object = true;
        return ++m_depth > 0;
    }
    bool end_object() override { return --m_depth > 0; }
    // A batch, or an id that is not a scalar: nothing to answer.
    bool start_array(std::size_t) override
    {
        if (m_depth == 0 || m_at_id)
            return false;
        return ++m_depth > 0;
    }
    bool end_array() override { return --m_depth > 0; }
    bool key(string_t& name) override
    {
        if (m_depth == 1 && m_object) {
            m_at_id = name == "id";
            if (name == "result" || name == "error")
                response = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool value(Json v)
    {
        if (m_depth == 0)
            return false;
        if (m_at_id) {
            id = std::move(v);
            m_at_id = false;
        }
        return true;
    }
    int m_depth = 0;
    bool m_object = false;
    bool m_at_id = false;
};

// A line past the cap is never held whole, so it cannot be read; a request
// still gets its answer when its id shows in the line's first bytes.
void answer_overlong_line(const BridgeState& state, std::string_view prefix)
{
    log_line("bridge", fmt::format("a message larger than {} MiB was dropped", kMaxMessageBytes >> 20));
    LeadingIdFinder finder;
    std::string text = lossy_utf8(prefix);
    Json::sax_parse(trim_white_space(text), &finder, Json::input_format_t::json, false);
    if (!finder.id || finder.id->is_null() || finder.response)
        return;
    send_to_agent(state, error_reply(Json { { "id", *finder.id } }, kRequestTooLarge));
}

// How far the input reader may run ahead of the loop. Without it a reader
// faster than the loop would hold a line past the cap after all, in pieces
// waiting to be looked at.
class InputWindow {
public:
    static constexpr size_t kBytes = 1024 * 1024;

    // Reader: waits until the loop has room for more; false once it ended.
    bool reserve(size_t bytes)
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_closed || m_pending < kBytes; });
        if (m_closed)
            return false;
        m_pending += bytes;
        return true;
    }

    void release(size_t bytes)
    {
        std::lock_guard lock(m_mutex);
        m_pending -= std::min(bytes, m_pending);
        m_room.notify_one();
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_room.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_room;
    size_t m_pending = 0;
    bool m_closed = false;
};

// Cuts the agent's input into lines and starts a task for each. Only the
// bytes of each new chunk are scanned; of a line past the cap only its first
// bytes are kept, for its id.
class LineSplitter {
public:
    LineSplitter(std::shared_ptr<BridgeState> state, asio::any_io_executor ex, QueueSender<int> running)
        : m_state(std::move(state))
        , m_ex(std::move(ex))
        , m_running(std::move(running))
    {
    }

    void feed(std::string_view chunk)
    {
        std::string_view rest = chunk;
        while (!rest.empty()) {
            size_t nl = rest.find('\n');
            std::string_view part = rest.substr(0, nl);
            if (!m_overlong && m_line.size() + part.size() > kMaxMessageBytes) {
                m_overlong = true;
                m_line.resize(std::min(m_line.size(), kKeptOfOverlongLine));
                m_line.append(part.substr(0, kKeptOfOverlongLine - m_line.size()));
                m_line.shrink_to_fit();
            } else if (!m_overlong) {
                m_line.append(part);
            }
            if (nl == std::string_view::npos)
                break;
            line_ended();
            rest.remove_prefix(nl + 1);
        }
    }

    // The input ended: a last line without its line break still counts.
    void finish()
    {
        if (!m_line.empty() || m_overlong)
            line_ended();
    }

private:
    static constexpr size_t kKeptOfOverlongLine = 64 * 1024;

    void line_ended()
    {
        if (m_overlong)
            answer_overlong_line(*m_state, m_line);
        else
            handle_line(m_state, m_ex, m_line, m_running);
        m_line.clear();
        if (m_overlong)
            m_line.shrink_to_fit();
        m_overlong = false;
    }

    std::shared_ptr<BridgeState> m_state;
    asio::any_io_executor m_ex;
    QueueSender<int> m_running;
    std::string m_line;
    bool m_overlong = false;
};

// Where the loop takes the agent's input from: a pipe or socket read by the
// runtime itself, or else the chunks of the reader thread.
struct BridgeInput {
    asio::posix::stream_descriptor* stream = nullptr;
    std::optional<QueueReceiver<std::string>> chunks;
    std::shared_ptr<InputWindow> window;
};

asio::awaitable<void> bridge_loop(std::shared_ptr<BridgeState> state, asio::any_io_executor ex, BridgeInput input)
{
    auto [running_sender, running] = make_unbounded_queue<int>();
    std::optional<LineSplitter> splitter(std::in_place, state, ex, std::move(running_sender));
    if (input.stream) {
        // The next read starts only once the last chunk is split, so no more
        // than one chunk of input ever waits to be looked at (well inside the
        // reader thread's window).
        std::array<char, 64 * 1024> buffer;
        for (;;) {
            auto [ec, n] =
                co_await input.stream->async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
            splitter->feed(std::string_view(buffer.data(), n));
            if (ec)
                break;
        }
    } else {
        for (;;) {
            auto chunk = co_await input.chunks->receive();
            if (!chunk)
                break;
            splitter->feed(*chunk);
            input.window->release(chunk->size());
        }
    }
    splitter->finish();
    splitter.reset();
    state.reset();
    // Every task holds a sender: the queue closes when the last one ends.
    while (co_await running.receive()) {
    }
}

// Reads the input descriptor on a thread of its own: blocking reads work on
// terminals and regular files, which the runtime cannot wait on.
void read_input(int fd, QueueSender<std::string> chunks, std::shared_ptr<InputWindow> window)
{
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || !window->reserve(static_cast<size_t>(n)))
            return;
        chunks.push(std::string(buffer, static_cast<size_t>(n)));
    }
}

// A pipe or a socket: the runtime can wait on it. A terminal or a file it
// cannot, and O_NONBLOCK on a terminal would reach the user's shell too.
bool runtime_can_wait_on(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// The lines through the writer thread.
class ChannelOutput final : public AgentOutput {
public:
    explicit ChannelOutput(std::shared_ptr<LineChannel> lines) : m_lines(std::move(lines)) {}
    void push(std::string line) override { m_lines->push(std::move(line)); }
    void close() override { m_lines->close(); }
    void when_written(std::function<void()> done) override { done(); }

private:
    std::shared_ptr<LineChannel> m_lines;
};

// The lines written by the runtime to a non-blocking pipe or socket. A push
// writes at once when nothing waits; while the agent is not reading, lines
// queue up and go out in order, as many as fit in one write, each time the
// descriptor is writable again. A failed write (the agent closed its end)
// ends writing and later lines are dropped, as with the writer thread.
class DescriptorOutput final : public AgentOutput, public std::enable_shared_from_this<DescriptorOutput> {
public:
    explicit DescriptorOutput(asio::any_io_executor ex) : m_stream(std::move(ex)) {}

    // Takes `fd` over; false (and `fd` still the caller's) when the runtime
    // cannot wait on it.
    bool assign(int fd)
    {
        error_code ec;
        m_stream.assign(fd, ec);
        if (ec)
            return false;
        m_stream.non_blocking(true, ec);
        if (ec) {
            m_stream.release();
            return false;
        }
        return true;
    }

    void push(std::string line) override
    {
        line.push_back('\n');
        std::vector<std::function<void()>> reached;
        {
            std::lock_guard lock(m_mutex);
            if (m_failed || m_closed)
                return;
            m_queued_bytes += line.size();
            m_lines.push_back(std::move(line));
            if (!m_waiting)
                write_queued(reached);
        }
        for (auto& done : reached)
            done();
    }

    void when_written(std::function<void()> done) override
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_failed && m_written_bytes < m_queued_bytes) {
                m_writes_awaited.emplace_back(m_queued_bytes, std::move(done));
                return;
            }
        }
        done();
    }

    void close() override
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        if (finished())
            m_finished.notify_all();
    }

    // Blocks until every line is written or writing failed. Never on a
    // runtime worker: the writes need it.
    void wait_finished()
    {
        std::unique_lock lock(m_mutex);
        m_finished.wait(lock, [&] { return finished(); });
    }

    // Once finished: gives the descriptor its file status flags back and
    // closes it.
    void close_descriptor(int flags)
    {
        ::fcntl(m_stream.native_handle(), F_SETFL, flags);
        error_code ec;
        m_stream.close(ec);
    }

private:
    // Under m_mutex.
    bool finished() const { return m_failed || (m_closed && m_lines.empty() && !m_waiting); }

    // Under m_mutex: moves the awaited writes that are done to `reached`.
    void take_reached(std::vector<std::function<void()>>& reached)
    {
        while (!m_writes_awaited.empty() && (m_failed || m_writes_awaited.front().first <= m_written_bytes)) {
            reached.push_back(std::move(m_writes_awaited.front().second));
            m_writes_awaited.pop_front();
        }
    }

    // Under m_mutex, with no wait in flight. A wait's handler never runs
    // inside async_wait, so the lock may be held across it.
    void write_queued(std::vector<std::function<void()>>& reached)
    {
        while (!m_lines.empty()) {
            std::array<iovec, 64> parts;
            size_t count = 0;
            for (auto it = m_lines.begin(); it != m_lines.end() && count < parts.size(); ++it, ++count) {
                size_t skip = count == 0 ? m_written : 0;
                parts[count].iov_base = it->data() + skip;
                parts[count].iov_len = it->size() - skip;
            }
            ssize_t n = ::writev(m_stream.native_handle(), parts.data(), static_cast<int>(count));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                m_waiting = true;
                m_stream.async_wait(asio::posix::descriptor_base::wait_write,
                    [self = shared_from_this()](error_code ec) { self->writable(ec); });
                take_reached(reached);
                return;
            }
            if (n <= 0) {
                m_failed = true;
                m_lines.clear();
                break;
            }
            size_t done = static_cast<size_t>(n);
            m_written_bytes += done;
            while (done > 0) {
                size_t left = m_lines.front().size() - m_written;
                if (done < left) {
                    m_written += done;
                    break;
                }
                done -= left;
                m_written = 0;
                m_lines.pop_front();
            }
        }
        take_reached(reached);
        if (finished())
            m_finished.notify_all();
    }

    void writable(error_code ec)
    {
        std::vector<std::function<void()>> reached;
        {
            std::lock_guard lock(m_mutex);
            m_waiting = false;
            if (ec) {
                m_failed = true;
                m_lines.clear();
                take_reached(reached);
                m_finished.notify_all();
            } else {
                write_queued(reached);
            }
        }
        for (auto& done : reached)
            done();
    }

    asio::posix::stream_descriptor m_stream;
    std::mutex m_mutex;
    std::condition_variable m_finished;
    std::deque<std::string> m_lines;
    // Bytes of the first line already written.
    size_t m_written = 0;
    // Bytes ever queued and written, and what waits for them to be written.
    uint64_t m_queued_bytes = 0;
    uint64_t m_written_bytes = 0;
    std::deque<std::pair<uint64_t, std::function<void()>>> m_writes_awaited;
    bool m_waiting = false;
    bool m_failed = false;
    bool m_closed = false;
};

}  // namespace

BridgeSettings bridge_settings_from_env()
{
    BridgeSettings settings;
    if (auto file = env_text("BRELVANE_TOKEN_FILE"); file && !file->empty())
        settings.token_file = std::filesystem::path(*file);
    settings.mcp_url = env_text("BRELVANE_MCP_URL").value_or("");
    settings.bearer_token = env_text("BRELVANE_AGENT_TOKEN").value_or("");
    settings.pdf_text = env_text("BRELVANE_PDF_TEXT") == std::optional<std::string>("1");
    settings.tool_catalog = env_text("BRELVANE_TOOL_CATALOG") == std::optional<std::string>("1");
    return settings;
}

BridgeState::BridgeState(
    BridgeSettings settings_, std::shared_ptr<AgentOutput> output_, HttpClient client_, asio::thread_pool& pool_)
    : output(std::move(output_))
    , settings(std::move(settings_))
    , client(std::move(client_))
    , pool(&pool_)
{
}

BridgeState::~BridgeState() { output->close(); }

std::string BridgeState::protocol_version() const
{
    std::lock_guard lock(m_version_mutex);
    return m_protocol_version;
}

void BridgeState::set_protocol_version(std::string version)
{
    std::lock_guard lock(m_version_mutex);
    m_protocol_version = std::move(version);
}

void bridge_line_writer(int protocol_fd, std::shared_ptr<LineChannel> lines)
{
    Fd fd(protocol_fd);
    write_channel_lines(fd.get(), *lines);
}

void send_to_agent(const BridgeState& state, const Json& message) { state.output->push(compact(message)); }

bool is_request(const Json& message)
{
    const Json* id = json_member(message, "id");
    return id && !id->is_null() && json_text_member(message, "method");
}

Json error_reply(const Json& message, std::string_view text)
{
    const Json* id = json_member(message, "id");
    return Json { { "jsonrpc", "2.0" }, { "id", id ? *id : Json(nullptr) },
        { "error", Json { { "code", -32603 }, { "message", std::string(text) } } } };
}

asio::awaitable<void> handle_agent_message(std::shared_ptr<BridgeState> state, Json message)
{
    auto [sender, receiver] = make_unbounded_queue<int>();
    co_await message_task(std::move(state), std::move(message), std::move(sender));
}

asio::awaitable<std::string> current_agent_token(std::shared_ptr<BridgeState> state)
{
    if (!state->settings.token_file)
        co_return state->settings.bearer_token;
    auto path = *state->settings.token_file;
    auto read = [path] { return read_file(path); };
    auto content = co_await run_blocking(*state->pool, std::move(read));
    if (!content || !is_valid_utf8(*content))
        co_return std::string();
    co_return std::string(trim_white_space(*content));
}

std::vector<std::pair<std::string, std::string>> routing_headers(const Json& message, const std::string& version)
{
    std::vector<std::pair<std::string, std::string>> headers;
    const Json* params = json_member(message, "params");
    const Json* meta = params ? json_member(*params, "_meta") : nullptr;
    const std::string* own = meta ? json_text_member(*meta, "io.modelcontextprotocol/protocolVersion") : nullptr;
    if (own && !own->empty()) {
        std::string method = request_method(message);
        headers.emplace_back("MCP-Protocol-Version", *own);
        headers.emplace_back("Mcp-Method", method);
        const std::string* name = nullptr;
        if (method == "tools/call" || method == "prompts/get")
            name = json_text_member(*params, "name");
        else if (method == "resources/read")
            name = json_text_member(*params, "uri");
        if (name)
            headers.emplace_back(
                "Mcp-Name", printable_ascii(*name) ? *name : fmt::format("=?base64?{}?=", encode_base64(*name)));
        return headers;
    }
    if (!version.empty())
        headers.emplace_back("MCP-Protocol-Version", version);
    return headers;
}

asio::awaitable<PostOutcome> post_message(std::shared_ptr<BridgeState> state, Json message, OnText on_text)
{
    PostOutcome outcome;
    bool request = is_request(message);
    std::string version = state->protocol_version();

    HttpRequest http;
    http.method = HttpMethod::Post;
    http.url = state->settings.mcp_url;
    http.headers.emplace_back("Content-Type", "application/json");
    http.headers.emplace_back("Accept", "application/json, text/event-stream");
    // No co_await inside a conditional expression: g++ 12 destroys its
    // temporaries wrongly there.
    std::string token = state->settings.bearer_token;
    if (state->settings.token_file)
        token = co_await current_agent_token(state);
    http.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    for (auto& header : routing_headers(message, version))
        http.headers.push_back(std::move(header));
    http.body = compact(message);

    // The token must not travel in clear text or reach anything but the
    // configured server, so nothing else is ever dialled.
    std::optional<std::string> refused = refused_url(http.url);
    if (!refused)
        for (const auto& [name, value] : http.headers)
            if (!header_value_ok(value)) {
                refused = fmt::format("the request header {} holds a character that cannot be sent", name);
                break;
            }
    if (refused) {
        if (request)
            outcome.error = fmt::format(fmt::runtime(kRelayUnreachable), *refused);
        co_return outcome;
    }

    // The body is taken apart where it arrives: only whole events cross to
    // the task, and neither a body nor an event grows past the cap. A reply of
    // one JSON body wakes this task once, when the transfer has ended; only an
    // event stream gets a second task, started when its head shows, that
    // hands each event on as it arrives.
    auto ex = co_await asio::this_coro::executor;
    auto reception = std::make_shared<Reception>();
    CancelToken stop;
    // An event lets go of the gate once its line has reached the agent: an
    // agent that reads slowly holds the stream back too.
    auto forwarded = [output = state->output, gate = reception->gate] { output->when_written([gate] { gate->release(); }); };
    reception->start_consumer = [ex, on_text, forwarded, stop](QueueReceiver<std::string> events) {
        return spawn(ex, consume_events(std::move(events), on_text, forwarded, stop), "bridge");
    };
    HttpStream stream;
    stream.gate = reception->gate;
    stream.on_head = [request, reception](const HttpResponse& head) {
        reception->head = true;
        reception->status = head.status;
        reception->event_stream =
            usable_content_type(head.content_type()).find("text/event-stream") != std::string::npos;
        bool wanted = request && head.status != 202;
        if (wanted && reception->event_stream && reception->start_consumer) {
            auto [sender, receiver] = make_unbounded_queue<std::string>();
            reception->events.emplace(std::move(sender));
            reception->consumer = std::exchange(reception->start_consumer, nullptr)(std::move(receiver));
        }
        return wanted;
    };
    stream.on_piece = [reception](std::string_view piece) -> Result<void> {
        if (reception->events) {
            std::vector<std::string> events;
            if (!reception->parser.feed(piece, events)) {
                reception->too_large = true;
                return Error(std::string(kEventTooLarge));
            }
            for (auto& event : events) {
                reception->gate->hold();
                if (!reception->events->push(std::move(event)))
                    reception->gate->release();
            }
            return {};
        }
        if (reception->body.size() + piece.size() > kMaxMessageBytes) {
            reception->too_large = true;
            return Error(std::string(kReplyTooLarge));
        }
        reception->body.append(piece);
        return {};
    };
    auto response = co_await state->client.send(std::move(http), stop, std::move(stream));
    // The transfer has ended: closing the queue lets the consumer finish the
    // events already queued and stop.
    reception->start_consumer = nullptr;
    reception->events.reset();
    EventConsumer consumer = std::exchange(reception->consumer, EventConsumer());
    if (consumer.valid()) {
        auto consumed = co_await consumer.wait();
        if (consumed && *consumed)
            std::rethrow_exception(*consumed);
    }

    if (!reception->head) {
        if (!request)
            co_return outcome;
        std::string failure = response ? std::string("no response") : response.error().message;
        // The server may be fine: this process is what failed.
        outcome.error = failure.starts_with(kHttpNoDescriptor)
            ? fmt::format(fmt::runtime(kCouldNotHandle), failure)
            : fmt::format(fmt::runtime(kRelayUnreachable), failure);
        co_return outcome;
    }
    if (reception->status == 202 || !request) {
        outcome.accepted = reception->status == 202;
        co_return outcome;
    }
    if (reception->event_stream) {
        if (!response)
            outcome.stream_failure = response.error().message;
        co_return outcome;
    }
    if (reception->too_large) {
        outcome.error = std::string(kReplyTooLarge);
        co_return outcome;
    }
    std::string text;
    if (response)
        text = lossy_utf8(reception->body);
    reception->body = std::string();
    bool not_json = co_await on_text(std::move(text));
    if (not_json)
        outcome.error = fmt::format(fmt::runtime(kRelayAnsweredHttp), reception->status);
    co_return outcome;
}

asio::awaitable<bool> deliver_server_message(
    std::shared_ptr<BridgeState> state, std::shared_ptr<AgentRequest> request, std::string text)
{
    Json message = parse_outside_json(text);
    if (message.is_discarded())
        co_return true;
    // An event may be tens of megabytes: its text is not kept beside the
    // value and the line made of it, which is about as long.
    size_t text_bytes = text.size();
    std::string().swap(text);
    std::string method = request_method(request->message);
    if (state->settings.tool_catalog)
        apply_catalog_changes(method, message);
    if (method == "initialize") {
        const Json* result = json_member(message, "result");
        if (const std::string* version = result ? json_text_member(*result, "protocolVersion") : nullptr)
            state->set_protocol_version(*version);
    }
    if (state->settings.pdf_text && method == "tools/call" && message.is_object() && message.contains("id")) {
        auto result = message.find("result");
        if (result != message.end() && !result->is_null() && has_pdf_resource(*result)) {
            try {
                auto converting = extract_pdf_attachments(*result, state->pdf_reader, *state->pool);
                Json converted = co_await std::move(converting);
                message["result"] = std::move(converted);
            } catch (...) {
                log_line("bridge", fmt::format("PDF text: {}", exception_text(std::current_exception())));
            }
        }
    }
    // An answer without an id would reach no one. SDK servers answer a
    // request they refuse at the HTTP level with "id": null, which an agent's
    // client drops: that answer, too, answers this request.
    if (message.is_object() && !message.contains("method")) {
        auto id = message.find("id");
        if (id == message.end() || id->is_null()) {
            const Json* own = json_member(request->message, "id");
            message["id"] = own ? *own : Json(nullptr);
        }
    }
    // Only the answer carrying the request's own id answers it: one for
    // another id is passed on, and the request still gets its error when
    // the reply ends without its own.
    if (message.is_object() && !message.contains("method")) {
        const Json* own = json_member(request->message, "id");
        const Json* id = json_member(message, "id");
        if (own && id && *own == *id)
            request->answered = true;
    }
    state->output->push(compact_line(message, text_bytes + kLineSlack));
    co_return false;
}

bool EventStreamParser::feed(std::string_view chunk, std::vector<std::string>& events)
{
    // Bytes that may be the start of a character or of a "\r\n" that the
    // next chunk completes wait in m_bytes; the rest goes to m_text once, as
    // text with its line ends made "\n".
    std::string_view bytes = chunk;
    if (!m_bytes.empty()) {
        m_bytes.append(chunk);
        bytes = m_bytes;
    }
    size_t hold = cut_character_tail(bytes);
    if (hold == 0 && !bytes.empty() && bytes.back() == '\r')
        hold = 1;
    std::string_view ready = bytes.substr(0, bytes.size() - hold);
    std::string repaired;
    if (!is_valid_utf8(ready)) {
        repaired = lossy_utf8(ready);
        ready = repaired;
    }
    for (;;) {
        size_t cr = ready.find("\r\n");
        m_text.append(ready.substr(0, cr));
        if (cr == std::string_view::npos)
            break;
        ready.remove_prefix(cr + 1);
    }
    std::string tail(bytes.substr(bytes.size() - hold));
    m_bytes = std::move(tail);
    size_t start = 0;
    for (;;) {
        size_t end = m_text.find("\n\n", std::max(start, m_scanned));
        if (end == std::string::npos)
            break;
        std::string_view event = std::string_view(m_text).substr(start, end - start);
        std::string data;
        size_t from = 0;
        for (;;) {
            size_t nl = event.find('\n', from);
            std::string_view line = event.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
            if (line.starts_with("data:"))
                data.append(trim_white_space(line.substr(5)));
            if (nl == std::string_view::npos)
                break;
            from = nl + 1;
        }
        start = end + 2;
        if (!data.empty())
            events.push_back(std::move(data));
    }
    m_text.erase(0, start);
    // A large event's room is given back rather than kept for the stream's
    // life.
    if (start > 0 && m_text.capacity() > kKeptTextRoom && m_text.size() < m_text.capacity() / 4)
        m_text.shrink_to_fit();
    // The last character may be the first half of the next separator.
    m_scanned = m_text.empty() ? 0 : m_text.size() - 1;
    return m_text.size() + m_bytes.size() <= m_max_event_bytes;
}

Result<void> run_bridge(asio::any_io_executor ex, asio::thread_pool& pool, BridgeSettings settings, int input_fd,
    int protocol_fd, PdfReaderSettings pdf_reader)
{
    // Both descriptors' flags are taken before either changes: they may be
    // one socket, whose flags are shared.
    int input_flags = runtime_can_wait_on(input_fd) ? ::fcntl(input_fd, F_GETFL) : -1;
    int output_flags = runtime_can_wait_on(protocol_fd) ? ::fcntl(protocol_fd, F_GETFL) : -1;

    std::shared_ptr<AgentOutput> output;
    std::shared_ptr<DescriptorOutput> runtime_output;
    std::thread writer;
    if (output_flags >= 0) {
        runtime_output = std::make_shared<DescriptorOutput>(ex);
        if (runtime_output->assign(protocol_fd))
            output = runtime_output;
        else
            runtime_output.reset();
    }
    if (!output) {
        auto lines = std::make_shared<LineChannel>();
        try {
            writer = std::thread(bridge_line_writer, protocol_fd, lines);
        } catch (const std::system_error& e) {
            ::close(protocol_fd);
            return Error(fmt::format("The bridge's writer could not start: {}", e.what()));
        }
        output = std::make_shared<ChannelOutput>(std::move(lines));
    }

    HttpOptions options;
    options.follow_redirects = false;
    options.shared_connections = true;
    options.user_agent.clear();
    auto state = std::make_shared<BridgeState>(std::move(settings), output, HttpClient(pool, options), pool);
    state->pdf_reader = std::move(pdf_reader);

    // A pipe or socket is read by the runtime through a copy of the
    // descriptor (the descriptor itself stays the caller's).
    std::optional<asio::posix::stream_descriptor> input_stream;
    if (input_flags >= 0) {
        int copy = ::fcntl(input_fd, F_DUPFD_CLOEXEC, 3);
        error_code ec;
        if (copy >= 0) {
            input_stream.emplace(ex);
            input_stream->assign(copy, ec);
            if (ec) {
                ::close(copy);
                input_stream.reset();
            } else if (input_stream->non_blocking(true, ec); ec) {
                input_stream.reset();
            }
        }
    }
    BridgeInput input;
    std::thread reader;
    std::shared_ptr<InputWindow> window;
    if (input_stream) {
        input.stream = &*input_stream;
    } else {
        auto [chunk_sender, chunks] = make_unbounded_queue<std::string>();
        window = std::make_shared<InputWindow>();
        input.chunks.emplace(std::move(chunks));
        input.window = window;
        try {
            reader = std::thread(read_input, input_fd, std::move(chunk_sender), window);
        } catch (const std::system_error& e) {
            log_line("bridge", fmt::format("standard input cannot be read: {}", e.what()));
        }
    }
    auto loop = bridge_loop(std::move(state), ex, std::move(input));
    auto ended = spawn(ex, std::move(loop), "bridge").wait_blocking();
    if (!ended)
        log_line("bridge", ended.error().message);
    if (window)
        window->close();
    if (reader.joinable())
        reader.join();
    if (input_stream) {
        ::fcntl(input_stream->native_handle(), F_SETFL, input_flags);
        error_code ec;
        input_stream->close(ec);
    }
    // Every task has ended, so no line comes after this; what is queued is
    // still written.
    output->close();
    if (runtime_output) {
        runtime_output->wait_finished();
        runtime_output->close_descriptor(output_flags);
    }
    if (writer.joinable())
        writer.join();
    return {};
}

Result<void> bridge_main(asio::any_io_executor ex, asio::thread_pool& pool)
{
    // Events of tens of megabytes pass through one after the other, each
    // parsed and written again on whichever worker is free. By default the
    // allocator raises its mmap threshold after the first such buffer is
    // freed and from then on keeps every freed one in the arena of the thread
    // that used it: the process would hold several events' worth long after
    // they are gone. A fixed threshold hands large buffers back as they go.
    ::mallopt(M_MMAP_THRESHOLD, kLargeBufferBytes);
    BridgeSettings settings = bridge_settings_from_env();
    int protocol_fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (protocol_fd < 0)
        return Error(fmt::format("Standard output cannot be taken over: {}", os_error_text(errno)));
    // Whatever else writes to standard output (a library, a crash message)
    // lands on standard error and cannot break the protocol.
    ::dup2(2, 1);
    return run_bridge(std::move(ex), pool, std::move(settings), 0, protocol_fd);
}

}  // namespace brelvane
