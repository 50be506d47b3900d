// The tool bridge: this program as an agent's stdio MCP server. Every JSON
// line the agent writes is posted to the tool server over HTTP, each in its
// own task, and every message for the agent leaves as one line on standard
// output, in the order the tasks gave them. When the agent's ends are pipes
// or sockets the runtime reads and writes them itself, without blocking;
// anything else (a terminal, a file) is read and written by threads of their
// own. Standard output carries nothing else:
// descriptor 1 is pointed at standard error once the protocol has its own
// copy. The bearer token goes only to an https or loopback tool server and
// never across a redirect; a request always gets an answer or an error reply.
#pragma once

#include "base/line_channel.h"
#include "base/readiness_wait.h"
#include "bridge/pdf_text.h"
#include "net/http.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

using Json = nlohmann::json;

// Fixed after start; read from the environment once.
struct BridgeSettings {
    std::string mcp_url;
    std::string bearer_token;
    std::optional<std::filesystem::path> token_file;
    bool pdf_text = false;
    bool tool_catalog = false;
};

// BRELVANE_TOKEN_FILE, BRELVANE_MCP_URL, BRELVANE_AGENT_TOKEN,
// BRELVANE_PDF_TEXT and BRELVANE_TOOL_CATALOG of this process.
BridgeSettings bridge_settings_from_env();

// Where the lines for the agent go. Callable from any thread; a line never
// waits for the agent to read.
class AgentOutput {
public:
    virtual ~AgentOutput() = default;
    // Queues one line (without its line break). Dropped once writing failed.
    virtual void push(std::string line) = 0;
    // No more lines: what is queued is still written.
    virtual void close() = 0;
    // Calls `done` once every line queued so far has reached the agent (or
    // will never: writing failed), at once when none waits. Output through
    // the writer thread (a terminal, a file) counts as reached when queued.
    // `done` runs on the calling thread or a runtime worker and must not
    // block.
    virtual void when_written(std::function<void()> done) = 0;
};

struct BridgeState {
    BridgeState(BridgeSettings settings, std::shared_ptr<AgentOutput> output, HttpClient client, asio::thread_pool& pool);
    // Closes the output: the last reference is gone once every message task
    // has ended.
    ~BridgeState();
    BridgeState(const BridgeState&) = delete;
    BridgeState& operator=(const BridgeState&) = delete;

    std::shared_ptr<AgentOutput> output;
    BridgeSettings settings;
    HttpClient client;
    // Blocking work: token file reads, PDF decoding.
    asio::thread_pool* pool;
    PdfReaderSettings pdf_reader;

    std::string protocol_version() const;
    void set_protocol_version(std::string version);

    std::atomic<uint64_t> request_counter { 0 };

private:
    mutable std::mutex m_version_mutex;
    std::string m_protocol_version;
};

// The error reply texts.
inline constexpr std::string_view kRelayUnreachable = "Brelvane relay unreachable: {}";
inline constexpr std::string_view kRelayAnsweredHttp = "Brelvane relay answered HTTP {}";
// The bridge itself failed (out of memory, out of descriptors).
inline constexpr std::string_view kCouldNotHandle = "Brelvane Desktop could not handle the request: {}";

// The most the bridge holds of one message, either way: a line from the
// agent, a whole reply body, an unfinished event of an event stream.
inline constexpr size_t kMaxMessageBytes = 64 * 1024 * 1024;
inline constexpr std::string_view kReplyTooLarge = "Brelvane relay's reply is larger than 64 MiB.";
inline constexpr std::string_view kEventTooLarge = "an event is larger than 64 MiB";
inline constexpr std::string_view kRequestTooLarge = "The request is larger than 64 MiB.";

// Reads standard input to its end, forwards every message and returns once
// every reply is written. The process's standard output belongs to the
// bridge from here on. Gives a failure only when standard output cannot be
// taken over.
Result<void> bridge_main(asio::any_io_executor ex, asio::thread_pool& pool);

// The same over given descriptors (the protocol output is taken over and
// closed at the end), for tests and benchmarks that run the bridge in process.
// A pipe or socket is made non-blocking while the bridge runs; its file
// status flags are as they were when this returns.
Result<void> run_bridge(asio::any_io_executor ex, asio::thread_pool& pool, BridgeSettings settings, int input_fd,
    int protocol_fd, PdfReaderSettings pdf_reader = {});

// Body of the writer thread: writes each line and "\n" until the channel
// ends or a write fails, then closes the descriptor.
void bridge_line_writer(int protocol_fd, std::shared_ptr<LineChannel> lines);

// The value as compact JSON, one line for the agent.
void send_to_agent(const BridgeState& state, const Json& message);

// A request is an object with a non-null "id" and a string "method".
bool is_request(const Json& message);

// The error reply -32603 with `text` for the agent's message.
Json error_reply(const Json& message, std::string_view text);

// What one agent message's task tracks: the message as the agent sent it,
// and whether an answer to it has been written.
struct AgentRequest {
    Json message;
    std::atomic<bool> answered { false };
};

asio::awaitable<void> handle_agent_message(std::shared_ptr<BridgeState> state, Json message);

// The event data and bare JSON texts of one post's reply go to `on_text`,
// which gives true for a text that is not JSON.
using OnText = std::function<asio::awaitable<bool>(std::string text)>;

struct PostOutcome {
    // "Brelvane relay unreachable: {}" or "Brelvane relay answered HTTP {}".
    std::optional<std::string> error;
    // The server took the message with 202 and no reply.
    bool accepted = false;
    // An event stream broke off part way: the transfer's failure.
    std::optional<std::string> stream_failure;
};

asio::awaitable<PostOutcome> post_message(std::shared_ptr<BridgeState> state, Json message, OnText on_text);

// Gives true when the text is not one JSON value. Writes at most one message.
asio::awaitable<bool> deliver_server_message(
    std::shared_ptr<BridgeState> state, std::shared_ptr<AgentRequest> request, std::string text);

asio::awaitable<std::string> current_agent_token(std::shared_ptr<BridgeState> state);

std::vector<std::pair<std::string, std::string>> routing_headers(const Json& message, const std::string& version);

// Splits an event-stream body into the data of its events. Bytes of a
// character cut at a chunk's end, and a "\r" that may begin a "\r\n", wait
// for the next chunk. Each byte is looked at a bounded number of times, however
// the events are cut into chunks.
class EventStreamParser {
public:
    explicit EventStreamParser(size_t max_event_bytes = kMaxMessageBytes) : m_max_event_bytes(max_event_bytes) {}

    // Appends the data of every event completed by `chunk` to `events`.
    // False once an unfinished event holds more than the limit; the stream is
    // then of no further use.
    bool feed(std::string_view chunk, std::vector<std::string>& events);

private:
    static constexpr size_t kKeptTextRoom = 1024 * 1024;

    size_t m_max_event_bytes;
    std::string m_bytes;
    std::string m_text;
    // No "\n\n" begins before this offset of m_text.
    size_t m_scanned = 0;
};

}  // namespace brelvane
