// The relay connection: one websocket from this desktop to the relay's host
// endpoint while a relay session runs. It answers the relay's pings itself,
// reports every change of state through the status handler, hands every other
// relay message to the message handler, and sends the texts queued through the
// session's outbox while a connection is open. After a connection ends it
// reconnects after fixed delays, waits in standby while another desktop holds
// the relay, or stops for good when the relay refuses the agent token.
//
// The agent token never travels in clear text: a relay URL that is neither
// secure nor loopback is never dialled.
#pragma once

#include "base/cancel_token.h"
#include "base/queue.h"
#include "base/task.h"

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

enum class RelayStatus : uint8_t {
    idle = 0,
    connecting = 1,
    connected = 2,
    replaced = 3,
    refused = 4,
    error = 5,
};

// The tag under which the window shows a status ("idle", "connecting", …).
std::string_view relay_status_name(RelayStatus status);

// The relay's identity of this agent, from its "hello".
struct AgentInfo {
    std::string id;
    std::string name;
    bool operator==(const AgentInfo&) const = default;
};

using RelayStatusHandler = std::function<void(RelayStatus, const std::string& text, const std::optional<AgentInfo>& agent)>;
using RelayMessageHandler = std::function<void(nlohmann::json message)>;

using RelayDuration = std::chrono::milliseconds;

// Shared between a session and its task; never changed once made.
struct RelaySettings {
    std::string url;
    std::string token;
    std::string user_agent;
    std::vector<RelayDuration> reconnect_delays { std::chrono::seconds(1), std::chrono::seconds(3),
        std::chrono::seconds(10), std::chrono::seconds(30), std::chrono::seconds(60) };
    RelayDuration standby_retry = std::chrono::seconds(60);
    // Name resolution, TCP, TLS and the websocket handshake together.
    RelayDuration open_limit = std::chrono::seconds(15);
    // Longest an open connection may go without a frame from the relay; also
    // bounds each send.
    RelayDuration silence_limit = std::chrono::seconds(90);
    // The queued texts and the close frame sent when the session stops.
    RelayDuration stop_flush_limit = std::chrono::seconds(2);
    // The rest of the closing handshake once the relay's close frame arrived.
    RelayDuration close_limit = std::chrono::seconds(5);
    // Extra certificate authorities (PEM) trusted for wss, besides the
    // system's.
    std::optional<std::filesystem::path> extra_ca_file;
    std::shared_ptr<const RelayStatusHandler> on_status;
    std::shared_ptr<const RelayMessageHandler> on_message;
};

// The slot through which the host's texts reach the open connection's queue.
struct RelayOutbox {
    std::mutex mutex;
    std::optional<QueueSender<std::string>> sender;
    // Held by the task around each handler call (with the check of its
    // token) and by `relay_stop` while it cancels: once `relay_stop` has
    // cancelled, no handler call of the old task is running or can start.
    // Recursive, so a handler may stop its own session.
    std::recursive_mutex handler_gate;
};

// The host's handle on one relay connection task.
struct RelaySession {
    explicit RelaySession(std::shared_ptr<const RelaySettings> settings);

    std::shared_ptr<const RelaySettings> settings;
    std::shared_ptr<RelayOutbox> outbox;

    struct Running {
        CancelToken cancel;
        Task<void> task;
    };
    std::mutex task_mutex;
    std::optional<Running> task;
};

// Starts the connection task on `ex` unless one is running.
void relay_start(const asio::any_io_executor& ex, const std::shared_ptr<RelaySession>& session);

// Queues `message` (written compact, members in byte order) for the open
// connection; dropped when none is open. Never waits.
void relay_send(RelayOutbox& outbox, const nlohmann::json& message);

// Stops the session: no later `relay_send` is sent, "idle" is reported on the
// caller's thread, and the running task (if any) is told to stop and handed
// back without waiting for it to end. It does wait for a handler call that is
// in progress, so it must not be called under a lock a handler takes.
std::optional<Task<void>> relay_stop(const std::shared_ptr<RelaySession>& session);

// The body of the connection task.
asio::awaitable<void> run_relay_connection(
    std::shared_ptr<const RelaySettings> settings, std::shared_ptr<RelayOutbox> outbox, CancelToken cancel);

// The websocket URL of a relay URL: "http" at the start becomes "ws", then
// "/host" and, in standby, "?standby=1" are appended.
std::string relay_connection_url(std::string_view relay_url, bool standby);

// The AgentInfo of a "hello"'s "agent" value.
AgentInfo agent_info_from_hello(const nlohmann::json& value);

// What the connection does with one text frame; kept apart from the socket so
// it can be driven directly (the fuzz target does).
struct RelayFrameState {
    uint64_t attempt = 0;
    bool standby_mode = false;
    bool standby_offered = false;
};
struct RelayFrameAction {
    // A text to queue on the connection (the answer to a ping).
    std::optional<std::string> reply;
    // A status to report before handing on.
    std::optional<std::optional<AgentInfo>> connected;
    // The message to hand to the host.
    std::optional<nlohmann::json> hand_on;
};
RelayFrameAction relay_frame_action(std::string_view text, RelayFrameState& state);

// Which of the relay's messages were texts, told from the bytes as they
// arrive (after the upgrade's answer): every text frame is turned into a
// binary one on the way.
//
// The websocket layer checks each text message for UTF-8 and fails the whole
// connection (1007) on one that is not, with no switch for that. A relay text
// that is not UTF-8 is only a message that is not JSON, dropped with the
// connection going on, so texts are taken as bytes and the JSON reader
// refuses them.
class RelayFrameKinds {
public:
    // Looks at (and may change) bytes just read from the relay, in order.
    void scan(unsigned char* data, size_t size);
    // Whether the oldest message not yet taken was sent as a text.
    bool take_text();

private:
    enum class Phase { AnswerHead, FrameHead, Payload };
    Phase m_phase = Phase::AnswerHead;
    size_t m_matched = 0;
    std::array<unsigned char, 14> m_head {};
    size_t m_head_size = 0;
    uint64_t m_payload_left = 0;
    std::deque<bool> m_texts;
};

}  // namespace brelvane
