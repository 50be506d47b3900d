/*
 * Exchanges newline-delimited JSON-RPC messages with a child process over its standard input and
 * output. Outgoing messages are serialised into one queue, which a writer task drains into the
 * pipe. A reader task splits the child's output into lines and parses each into a response, a
 * request or a notification. A request waits on a reply slot filed under its numeric id; whoever
 * takes that entry out of the pending map (reply, deadline, close or abandoned wait) settles it.
 * Map, deadlines and timer share one mutex, and slots are sent to after it is released. When the
 * reader ends, the client closes and fails what is left.
 */
#include "process/jsonrpc.h"

#include "base/json_util.h"
#include "base/log.h"
#include "base/task.h"

#include "base/utf8.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <vector>

namespace brelvane {

using nlohmann::json;

// ---------------------------------------------------------------------------
// PipeLineReader

PipeLineReader::PipeLineReader(Pipe pipe, size_t max_line)
    : m_pipe(std::move(pipe))
    , m_max_line(max_line)
    , m_buffer(new char[kBufferSize])
{
}

// Returns the next line with its '\n' still attached, so an empty string can only mean the end of
// the output: a blank line comes back as "\n". A last line without a newline is returned as it is,
// and the call after it gives the empty string. A partial line stays in m_line across reads.
asio::awaitable<Result<std::string>> PipeLineReader::read_line()
{
    for (;;) {
        // One read may bring several lines, so the bytes between m_start and m_end are used up
        // before the pipe is read again.
        if (m_start < m_end) {
            const char* begin = m_buffer.get() + m_start;
            size_t available = m_end - m_start;
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', available));
            size_t take = newline ? size_t(newline - begin) + 1 : available;
            m_start += take;
            if (!m_discarding) {
                // The newline does not count towards the limit: with m_max_line at 10, ten
                // characters and a '\n' pass, while eleven characters are dropped.
                size_t content = m_line.size() + take - (newline ? 1 : 0);
                if (content > m_max_line) {
                    m_discarding = true;
                    // Swapping with a fresh string gives the memory back; clear() would keep the
                    // capacity an overlong line had grown to.
                    std::string().swap(m_line);
                } else {
                    m_line.append(begin, take);
                }
            }
            if (!newline)
                continue;
            // This newline ends the overlong line. Its text was dropped on the way, so the loop
            // goes on to the next line and the caller sees no gap.
            if (m_discarding) {
                m_discarding = false;
                continue;
            }
            co_return Result<std::string>(std::exchange(m_line, std::string()));
        }
        if (m_eof) {
            // An overlong tail without a newline is dropped like any overlong line.
            m_discarding = false;
            co_return Result<std::string>(std::exchange(m_line, std::string()));
        }

        // The buffer is used up here, so the next read can fill it from the front.
        m_start = m_end = 0;
        error_code ec;
        size_t n = co_await m_pipe.async_read_some(
            asio::buffer(m_buffer.get(), kBufferSize), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::interrupted)
            continue;
        // A cancelled read is thrown, not returned, so the waiting coroutine unwinds and does not
        // take it for a failed pipe.
        if (ec == asio::error::operation_aborted)
            throw boost::system::system_error(ec);
        // The end is only noted here. The next turn of the loop hands out what m_line still holds,
        // and later calls return at once without touching the pipe.
        if (ec == asio::error::eof || (!ec && n == 0)) {
            m_eof = true;
            continue;
        }
        if (ec)
            co_return Error(ec.message());
        m_end = n;
    }
}

// ---------------------------------------------------------------------------
// Messages

namespace {

RpcError agent_exited() { return RpcError("The agent process exited.", kRpcAgentExited); }

// Starts from the default message and code and replaces each only with a usable value. {"code":
// 12} gives "Request failed" with code 12; an error that is a plain string gives both defaults.
RpcError agent_error(const json& error)
{
    RpcError out("Request failed", kRpcRequestFailed);
    if (!error.is_object())
        return out;
    if (auto message = error.find("message"); message != error.end() && message->is_string())
        out.message = message->get<std::string>();
    if (auto code = error.find("code"); code != error.end()) {
        // JSON numbers above the int64_t maximum are held as unsigned. 9223372036854775808 would
        // turn negative in the conversion, so it leaves the default code in place.
        if (code->is_number_unsigned()) {
            uint64_t value = code->get<uint64_t>();
            if (value <= uint64_t(std::numeric_limits<int64_t>::max()))
                out.code = int64_t(value);
        } else if (code->is_number_integer()) {
            out.code = code->get<int64_t>();
        }
    }
    return out;
}

// Requests from this side carry unsigned integer ids, so "7", 7.5 or -1 cannot name one of them
// and gives no id.
std::optional<uint64_t> response_id(const json& id)
{
    if (id.is_number_unsigned())
        return id.get<uint64_t>();
    if (id.is_number_integer() && id.get<int64_t>() >= 0)
        return uint64_t(id.get<int64_t>());
    return std::nullopt;
}

// Moves the value out and leaves the key in the object, so iterators the caller holds to other
// members stay valid. A missing member gives null, the same as one that was sent as null.
json take_member(json& object, const char* name)
{
    auto it = object.find(name);
    return it == object.end() ? json() : std::move(*it);
}

}  // namespace

// Sorts a message by two members: an id with a string method is a request, an id without one is a
// response, and a method alone is a notification. Whatever fits none of these gives the default
// value.
RpcIncoming parse_rpc_line(std::string_view bytes)
{
    std::string text = lossy_utf8(bytes);
    std::string_view trimmed = trim_white_space(text);
    // An object starts with '{' once trimmed; anything else is skipped unparsed.
    if (trimmed.empty() || trimmed.front() != '{')
        return {};
    json message = parse_outside_json(trimmed);
    if (!message.is_object())
        return {};

    auto id = message.find("id");
    bool has_id = id != message.end();
    // A method that is not a string counts as missing, so {"id": 3, "method": 5, "result": 1} is
    // read as the response to request 3.
    auto method = message.find("method");
    bool has_method = method != message.end() && method->is_string();

    if (has_id && !has_method) {
        auto number = response_id(*id);
        if (!number)
            return {};
        // "error": null counts as success. A response with neither error nor result succeeds with
        // a null result.
        if (auto error = message.find("error"); error != message.end() && !error->is_null())
            return RpcIncomingResponse { *number, agent_error(*error) };
        return RpcIncomingResponse { *number, take_member(message, "result") };
    }
    // The id stays JSON here because the agent chose it: it may be a string, and the answer has to
    // repeat it unchanged.
    if (has_id)
        return RpcIncomingRequest { std::move(*id), method->get<std::string>(), take_member(message, "params") };
    if (has_method)
        return RpcIncomingNotification { method->get<std::string>(), take_member(message, "params") };
    return {};
}

// ---------------------------------------------------------------------------
// JsonRpcClient

JsonRpcClient::JsonRpcClient(Private, asio::any_io_executor ex, bool jsonrpc_member, QueueSender<std::string> outgoing,
    RpcNotificationHandler on_notification, RpcRequestHandler on_request)
    : m_executor(ex)
    , m_jsonrpc_member(jsonrpc_member)
    , m_deadline_timer(std::move(ex))
    , m_outgoing(std::move(outgoing))
    , m_on_notification(std::move(on_notification))
    , m_on_request(std::move(on_request))
{
}

size_t JsonRpcClient::pending_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_pending.size();
}

// The closed flag is checked under the same lock that close_and_fail_pending() holds while it
// drains the map. An entry is therefore either in before the drain and failed by it, or refused
// here; otherwise a late one could wait forever.
bool JsonRpcClient::register_pending(uint64_t id, Slot slot)
{
    std::lock_guard lock(m_mutex);
    if (m_closed.load(std::memory_order_acquire))
        return false;
    m_pending.emplace(id, Pending { std::move(slot), std::nullopt, {} });
    return true;
}

// Runs after the message was queued, so the reply may already have taken the entry; then there is
// nothing left to time.
void JsonRpcClient::set_deadline(uint64_t id, Clock::time_point deadline, std::string method)
{
    std::lock_guard lock(m_mutex);
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    it->second.deadline = deadline;
    it->second.method = std::move(method);
    // Entries are ordered by time and then by id, so two requests due at the same moment both keep
    // their place.
    m_deadlines.emplace(deadline, id);
    arm_deadline_timer_locked();
}

// Extracting under the lock lets just one caller have the entry; a later one gets nothing. The
// timer is left armed even if this was the earliest deadline: it then fires, finds nothing due and
// is armed for the next one.
std::optional<JsonRpcClient::Slot> JsonRpcClient::take_pending(uint64_t id)
{
    std::unique_lock lock(m_mutex);
    auto node = m_pending.extract(id);
    if (node.empty())
        return std::nullopt;
    if (node.mapped().deadline)
        m_deadlines.erase({ *node.mapped().deadline, id });
    lock.unlock();
    return std::move(node.mapped().slot);
}

// The whole map is moved out under the lock and the slots are sent to afterwards, so whatever a
// send sets off can take m_mutex again. A second call finds an empty map and does no harm.
void JsonRpcClient::close_and_fail_pending()
{
    std::unordered_map<uint64_t, Pending> drained;
    {
        std::lock_guard lock(m_mutex);
        m_closed.store(true, std::memory_order_release);
        drained.swap(m_pending);
        m_deadlines.clear();
        m_deadline_timer.cancel();
        m_timer_armed_for.reset();
    }
    for (auto& entry : drained)
        entry.second.slot.send(agent_exited());
}

// Timer operations happen only under the lock, which keeps them on one
// thread at a time; the handler never runs inline.
void JsonRpcClient::arm_deadline_timer_locked()
{
    if (m_deadlines.empty())
        return;
    auto earliest = m_deadlines.begin()->first;
    // A timer set for an earlier or equal time will do, since its expiry arms the next one. Armed
    // for second 5, it is kept for a deadline at second 8 but moved for one at second 3.
    if (m_timer_armed_for && *m_timer_armed_for <= earliest)
        return;
    m_timer_armed_for = earliest;
    // Moving the expiry cancels the wait before it, whose handler then gets an error and returns.
    m_deadline_timer.expires_at(earliest);
    // The weak pointer keeps a waiting timer from holding the client alive.
    m_deadline_timer.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec)
            return;
        if (auto client = weak.lock())
            client->expire_deadlines();
    });
}

void JsonRpcClient::expire_deadlines()
{
    std::vector<Pending> expired;
    {
        std::lock_guard lock(m_mutex);
        // This wait is over. If the old time stayed, it would look earlier than each remaining
        // deadline and the timer would not be armed again.
        m_timer_armed_for.reset();
        auto now = Clock::now();
        while (!m_deadlines.empty() && m_deadlines.begin()->first <= now) {
            // The id is read from the first deadline, so the entry must be extracted before that
            // deadline is erased.
            auto node = m_pending.extract(m_deadlines.begin()->second);
            m_deadlines.erase(m_deadlines.begin());
            if (!node.empty())
                expired.push_back(std::move(node.mapped()));
        }
        arm_deadline_timer_locked();
    }
    for (auto& pending : expired)
        pending.slot.send(RpcError(fmt::format("{} timed out", pending.method), kRpcTimedOut));
}

struct JsonRpcTasks {
    static void send(JsonRpcClient& client, json message)
    {
        if (client.is_closed())
            return;
        // The member is set or removed whatever the caller put there, so all objects sent by one
        // client look alike.
        if (message.is_object()) {
            if (client.m_jsonrpc_member)
                message["jsonrpc"] = "2.0";
            else
                message.erase("jsonrpc");
        }
        // Without indentation the dump has no raw line breaks, and those inside strings are
        // escaped, so the '\n' added below is the only one. Invalid UTF-8 is replaced, where the
        // default handler would throw.
        std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
        line.push_back('\n');
        client.m_outgoing.push(std::move(line));
    }

    // Removes the request's entry when the requester stops waiting early (a
    // cancelled race), so nothing stays pending until the agent answers.
    struct PendingGuard {
        // A plain pointer is enough: the coroutine's own shared_ptr outlives the guard.
        JsonRpcClient* client;
        uint64_t id;
        bool armed = true;
        ~PendingGuard()
        {
            if (armed)
                client->take_pending(id);
        }
    };

    static asio::awaitable<RpcResult> request(std::shared_ptr<JsonRpcClient> client, std::string method,
        std::optional<json> params, std::optional<std::chrono::steady_clock::duration> limit)
    {
        if (client->is_closed())
            co_return agent_exited();
        // The ids only have to be unique and order no other memory access, so relaxed is enough.
        uint64_t id = client->m_next_id.fetch_add(1, std::memory_order_relaxed);
        auto [sender, slot] = make_reply_slot<RpcResult>();
        // Registered before the message is queued, since a quick answer would otherwise find no
        // entry and be dropped.
        if (!client->register_pending(id, std::move(sender)))
            co_return agent_exited();
        PendingGuard guard { client.get(), id };

        json message = json::object();
        message["id"] = id;
        message["method"] = method;
        if (params)
            message["params"] = std::move(*params);
        send(*client, std::move(message));

        // Counted from when the request was queued. Whichever of the reader
        // and the deadline takes the entry out of the pending map decides, so
        // a reply that is already in wins over a deadline that has passed, and
        // a reply after the deadline finds nothing.
        if (limit) {
            auto now = std::chrono::steady_clock::now();
            // A limit of zero or less is due at once. One so large that adding it to the current
            // time would overflow, such as duration::max(), sets no deadline.
            if (*limit <= std::chrono::steady_clock::duration::zero())
                client->set_deadline(id, now, method);
            else if (*limit <= std::chrono::steady_clock::time_point::max() - now)
                client->set_deadline(id, now + *limit, method);
        }
        co_await slot.wait_ready();
        // The slot is ready because its entry has already left the map, so the guard has nothing
        // to remove.
        guard.armed = false;
        if (auto reply = slot.take())
            co_return std::move(*reply);
        co_return agent_exited();
    }

    // Owns the child's standard input and closes it at the end, which the child sees as end of
    // input. A failed write ends this task but does not close the client; the reader's end does
    // that.
    static asio::awaitable<void> writer(QueueReceiver<std::string> queue, Pipe child_stdin)
    {
        std::vector<std::string> lines;
        std::vector<asio::const_buffer> buffers;
        for (;;) {
            lines.clear();
            // Closing is heeded only after a drain that found nothing, so a backlog is written out
            // first.
            if (queue.drain_into(lines) == 0) {
                if (queue.is_closed())
                    break;
                co_await queue.wait_ready();
                continue;
            }
            // Everything queued goes out in one gathered write, in queue order.
            buffers.clear();
            size_t total = 0;
            for (const auto& line : lines) {
                // The buffers point into the strings in `lines`, which must stay untouched until
                // the write is done; they are cleared only at the top of the loop.
                buffers.push_back(asio::buffer(line));
                total += line.size();
            }
            error_code ec;
            size_t written = co_await asio::async_write(
                child_stdin, buffers, asio::redirect_error(asio::use_awaitable, ec));
            if (ec || written != total)
                break;
        }
        error_code ignored;
        child_stdin.close(ignored);
    }

    static asio::awaitable<void> serve_agent_request(std::shared_ptr<JsonRpcClient> client, json id,
        std::string method, std::optional<asio::awaitable<RpcResult>> operation)
    {
        // This outcome stands when there is no request handler or when the handler returned no
        // operation.
        RpcResult outcome(RpcError(fmt::format("Method not found: {}", method), kRpcMethodNotFound));
        if (operation) {
            // The agent waits for exactly one answer, even when the handler's work throws.
            try {
                outcome = co_await std::move(*operation);
            } catch (...) {
                outcome = handler_failed(method);
            }
        }
        json response = json::object();
        response["id"] = std::move(id);
        if (outcome.has_value())
            response["result"] = std::move(*outcome);
        else
            response["error"] = json { { "code", outcome.error().code }, { "message", outcome.error().message } };
        send(*client, std::move(response));
    }

    // Logs the exception being handled; the agent is told only that its request failed.
    static RpcError handler_failed(std::string_view method)
    {
        // Works only when called from a catch block, where current_exception() still has the
        // exception.
        log_line("jsonrpc", fmt::format("agent request {} failed: {}", method, exception_text(std::current_exception())));
        return RpcError("Request failed", kRpcRequestFailed);
    }

    // Wraps an error as an operation, so a handler that throws while being called is answered with
    // "Request failed" and not with "Method not found".
    static asio::awaitable<RpcResult> failed_operation(RpcError error) { co_return error; }

    // The handlers run on the reader task and may throw while they are called,
    // not only inside the work they create: the reader survives them, or the
    // agent's output would never be read again.
    static void dispatch(const std::shared_ptr<JsonRpcClient>& client, RpcIncoming message)
    {
        if (auto* response = std::get_if<RpcIncomingResponse>(&message)) {
            // An id without an entry is ignored: the request timed out, was given up or has been
            // answered before.
            if (auto slot = client->take_pending(response->id))
                slot->send(std::move(response->result));
        } else if (auto* request = std::get_if<RpcIncomingRequest>(&message)) {
            std::optional<asio::awaitable<RpcResult>> operation;
            if (client->m_on_request) {
                try {
                    operation = client->m_on_request(request->method, std::move(request->params));
                } catch (...) {
                    operation = failed_operation(handler_failed(request->method));
                }
            }
            // Runs as a task of its own, so slow work does not hold up the reader. Answers may
            // thus leave in another order than the requests came.
            spawn(client->m_executor,
                serve_agent_request(client, std::move(request->id), std::move(request->method), std::move(operation)),
                "jsonrpc agent request");
        } else if (auto* notification = std::get_if<RpcIncomingNotification>(&message)) {
            if (!client->m_on_notification)
                return;
            try {
                client->m_on_notification(notification->method, notification->params);
            } catch (...) {
                log_line("jsonrpc", fmt::format("notification {} failed: {}", notification->method,
                    exception_text(std::current_exception())));
            }
        }
    }

    // The shared_ptr held by this task keeps the client alive while the child's output is being
    // read, even when no one else holds it.
    static asio::awaitable<void> reader(std::shared_ptr<JsonRpcClient> client, Pipe child_stdout)
    {
        // However the task ends, the client closes and nothing stays pending.
        struct Closer {
            JsonRpcClient& client;
            ~Closer() { client.close_and_fail_pending(); }
        } closer { *client };

        PipeLineReader lines(std::move(child_stdout));
        for (;;) {
            auto line = co_await lines.read_line();
            // An empty string is the end of the output. A blank line still has its '\n', parses to
            // nothing and lets the loop go on.
            if (!line.has_value() || line->empty())
                co_return;
            dispatch(client, parse_rpc_line(*line));
        }
    }
};

// Both tasks start on `ex` at once, so a handler may run before the caller has the returned
// client.
std::shared_ptr<JsonRpcClient> start_jsonrpc_client(asio::any_io_executor ex, Pipe child_stdin, Pipe child_stdout,
    bool jsonrpc_member, RpcNotificationHandler on_notification, RpcRequestHandler on_request)
{
    auto [sender, receiver] = make_unbounded_queue<std::string>();
    auto client = std::make_shared<JsonRpcClient>(JsonRpcClient::Private {}, ex, jsonrpc_member, std::move(sender),
        std::move(on_notification), std::move(on_request));
    spawn(ex, JsonRpcTasks::writer(std::move(receiver), std::move(child_stdin)), "jsonrpc writer");
    spawn(ex, JsonRpcTasks::reader(client, std::move(child_stdout)), "jsonrpc reader");
    return client;
}

Result<RpcChild> start_jsonrpc_child(const asio::any_io_executor& ex, const std::string& program,
    const std::vector<std::string>& args, const EnvMap& env, const std::string& working_dir,
    const RpcChildOptions& options, RpcNotificationHandler on_notification, RpcRequestHandler on_request)
{
    std::optional<std::filesystem::path> cwd;
    if (!working_dir.empty())
        cwd = std::filesystem::path(working_dir);
    auto spawned = spawn_piped(ex, program, args, env, cwd);
    if (!spawned)
        return Error(spawned.error().message);
    RpcChild started { std::move(*spawned), nullptr };
    auto stdin_pipe = started.child.take_stdin();
    auto stdout_pipe = started.child.take_stdout();
    if (!stdin_pipe || !stdout_pipe) {
        // The child is already running at this point, so its group is stopped before the error is
        // returned.
        terminate_process_group(started.child, options.kill_grace);
        return Error("its standard streams are missing");
    }
    // Standard error is read and dropped, because a child that fills an unread pipe would stall.
    if (auto err = started.child.take_stderr())
        spawn(ex, discard_output(std::move(*err)), options.stderr_name);
    started.client = start_jsonrpc_client(ex, std::move(*stdin_pipe), std::move(*stdout_pipe), options.jsonrpc_member,
        std::move(on_notification), std::move(on_request));
    return started;
}

// Nothing is registered or sent until the returned awaitable is awaited. Without a limit the wait
// lasts until the reply or the close.
asio::awaitable<RpcResult> rpc_request(std::shared_ptr<JsonRpcClient> client, std::string method,
    std::optional<json> params, std::optional<std::chrono::steady_clock::duration> limit)
{
    return JsonRpcTasks::request(std::move(client), std::move(method), std::move(params), limit);
}

// Carries no id and registers nothing, so no answer is awaited. On a closed client the message is
// silently dropped.
void rpc_notify(const std::shared_ptr<JsonRpcClient>& client, std::string method, std::optional<json> params)
{
    json message = json::object();
    message["method"] = std::move(method);
    if (params)
        message["params"] = std::move(*params);
    JsonRpcTasks::send(*client, std::move(message));
}

// Sends a message the caller has built, changing only its "jsonrpc" member. No entry is registered
// for an id in it, and one that equals a pending request's id would let the answer settle that
// request.
void send_message(const std::shared_ptr<JsonRpcClient>& client, json message)
{
    JsonRpcTasks::send(*client, std::move(message));
}

}  // namespace brelvane
