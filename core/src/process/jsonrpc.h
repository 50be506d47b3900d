// The JSON-RPC client that talks to an agent over its standard streams, one
// compact JSON object per line, and the line reader for a child's output pipe.
#pragma once

#include "base/queue.h"
#include "base/reply_slot.h"
#include "process/process.h"

#include <boost/asio/steady_timer.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

namespace brelvane {

// ---------------------------------------------------------------------------
// Line reading from a child's output.

// Reads a pipe line by line through an 8192-byte buffer; a line may be longer
// and is assembled across reads. A line longer than `max_line` bytes is
// dropped up to its newline, so a child that never ends a line cannot exhaust
// memory; reading goes on after it. The partial line lives in the reader, so
// a `read_line` that loses a race (and is cancelled) loses nothing.
class PipeLineReader {
public:
    static constexpr size_t kBufferSize = 8192;
    static constexpr size_t kMaxLine = size_t(64) << 20;

    explicit PipeLineReader(Pipe pipe, size_t max_line = kMaxLine);
    PipeLineReader(PipeLineReader&&) = default;
    PipeLineReader& operator=(PipeLineReader&&) = default;

    // The next line including its "\n"; at the end of the stream whatever is
    // left, possibly without "\n"; empty once the stream has ended. A read
    // error gives its text. Interrupted reads are retried; cancellation
    // throws like every other wait.
    asio::awaitable<Result<std::string>> read_line();

private:
    Pipe m_pipe;
    size_t m_max_line;
    std::unique_ptr<char[]> m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
    std::string m_line;
    bool m_discarding = false;
    bool m_eof = false;
};

// ---------------------------------------------------------------------------
// The JSON-RPC client.

struct RpcError {
    RpcError() = default;
    RpcError(std::string message_, int64_t code_) : message(std::move(message_)), code(code_) {}

    std::string message;
    int64_t code = 0;

    bool operator==(const RpcError&) const = default;
};

using RpcResult = Result<nlohmann::json, RpcError>;

inline constexpr int64_t kRpcMethodNotFound = -32601;
inline constexpr int64_t kRpcTimedOut = -32001;
inline constexpr int64_t kRpcAgentExited = -32099;
inline constexpr int64_t kRpcRequestFailed = -32603;

// Called on the reader task with the method and the params (null when the
// message has none). Must not block: reading waits for it. What it throws is
// logged and the notification dropped.
using RpcNotificationHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;
// Called on the reader task; only creates the work, which is served in its
// own task. None means the method is not handled. When the call or the work
// throws, the agent is answered -32603 "Request failed".
using RpcRequestHandler =
    std::function<std::optional<asio::awaitable<RpcResult>>(std::string method, nlohmann::json params)>;

// One line from the agent, classified.
struct RpcIncomingResponse {
    uint64_t id = 0;
    RpcResult result;
};
struct RpcIncomingRequest {
    nlohmann::json id;
    std::string method;
    nlohmann::json params;
};
struct RpcIncomingNotification {
    std::string method;
    nlohmann::json params;
};
// monostate: a line to skip (empty, not JSON, not an object, nested too
// deeply, a response with an id that no request can have, or neither kind).
using RpcIncoming = std::variant<std::monostate, RpcIncomingResponse, RpcIncomingRequest, RpcIncomingNotification>;


// The bytes of one line (with or without its "\n") as a message. Pure.
RpcIncoming parse_rpc_line(std::string_view bytes);

class JsonRpcClient;

std::shared_ptr<JsonRpcClient> start_jsonrpc_client(
    asio::any_io_executor ex, Pipe child_stdin, Pipe child_stdout, bool jsonrpc_member,
    RpcNotificationHandler on_notification, RpcRequestHandler on_request = {});

// An agent kept running that speaks JSON-RPC over its standard streams: the
// child and the client on its pipes.
struct RpcChild {
    ChildProcess child;
    std::shared_ptr<JsonRpcClient> client;
};

struct RpcChildOptions {
    bool jsonrpc_member = true;
    // The name the task that reads and drops the child's error output runs
    // under.
    std::string stderr_name;
    std::chrono::milliseconds kill_grace = kKillGrace;
};

// Starts `program` with all three streams piped, in `working_dir` (empty:
// this process's own), and a client on its standard streams. A child started
// without its streams is stopped again.
Result<RpcChild> start_jsonrpc_child(const asio::any_io_executor& ex, const std::string& program,
    const std::vector<std::string>& args, const EnvMap& env, const std::string& working_dir,
    const RpcChildOptions& options, RpcNotificationHandler on_notification, RpcRequestHandler on_request = {});

// The result of the request, the agent's error, or the client's own errors
// (timed out, agent exited). `limit` absent: no time limit.
asio::awaitable<RpcResult> rpc_request(
    std::shared_ptr<JsonRpcClient> client, std::string method, std::optional<nlohmann::json> params,
    std::optional<std::chrono::steady_clock::duration> limit);

void rpc_notify(const std::shared_ptr<JsonRpcClient>& client, std::string method, std::optional<nlohmann::json> params);

// Queues one message as one line; never waits. Dropped once the client has
// closed.
void send_message(const std::shared_ptr<JsonRpcClient>& client, nlohmann::json message);

// Shared by the provider that started it, the reader task and each task that
// serves an agent request. Closed for good once the agent's output ends.
class JsonRpcClient : public std::enable_shared_from_this<JsonRpcClient> {
public:
    struct Private {
        explicit Private() = default;
    };
    JsonRpcClient(Private, asio::any_io_executor ex, bool jsonrpc_member, QueueSender<std::string> outgoing,
        RpcNotificationHandler on_notification, RpcRequestHandler on_request);
    JsonRpcClient(const JsonRpcClient&) = delete;
    JsonRpcClient& operator=(const JsonRpcClient&) = delete;

    bool is_closed() const { return m_closed.load(std::memory_order_acquire); }
    // Requests waiting for their response.
    size_t pending_requests() const;

private:
    friend struct JsonRpcTasks;

    using Clock = std::chrono::steady_clock;
    using Slot = ReplySender<RpcResult>;
    struct Pending {
        Slot slot;
        std::optional<Clock::time_point> deadline;
        std::string method;
    };

    // False when the client is closed: the registration and the drain at the
    // end of the output exclude each other.
    bool register_pending(uint64_t id, Slot slot);
    // Gives a registered request its deadline, unless it is already answered.
    void set_deadline(uint64_t id, Clock::time_point deadline, std::string method);
    std::optional<Slot> take_pending(uint64_t id);
    void close_and_fail_pending();
    void arm_deadline_timer_locked();
    void expire_deadlines();

    asio::any_io_executor m_executor;
    const bool m_jsonrpc_member;
    std::atomic<uint64_t> m_next_id { 1 };
    std::atomic<bool> m_closed { false };
    mutable std::mutex m_mutex;
    std::unordered_map<uint64_t, Pending> m_pending;
    // One timer for all requests, set to the earliest deadline: a timer per
    // request cost more than the rest of a round trip.
    std::set<std::pair<Clock::time_point, uint64_t>> m_deadlines;
    asio::steady_timer m_deadline_timer;
    std::optional<Clock::time_point> m_timer_armed_for;
    QueueSender<std::string> m_outgoing;
    RpcNotificationHandler m_on_notification;
    RpcRequestHandler m_on_request;
};

}  // namespace brelvane
