// Reading Claude Code's stream-json output into a run's output and events,
// and deciding from that output how a turn ended and what it used.
#pragma once

#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brelvane {

// The tool server's name in the MCP configuration, and so in its tools' names.
inline constexpr std::string_view kClaudeToolServer = "brelvane";

// A token count from JSON: negative, NaN and non-numbers are 0, huge values
// saturate, fractions are cut.
uint64_t claude_counter(const nlohmann::json& value);
// The counter under `key` of an object; 0 when it is missing.
uint64_t claude_counter_at(const nlohmann::json& object, std::string_view key);

// Token usage per assistant message id, in the order first seen.
class ClaudeMessageUsage {
public:
    using Entry = std::pair<std::string, nlohmann::json>;

    const std::vector<Entry>& entries() const { return m_entries; }
    bool empty() const { return m_entries.empty(); }
    bool contains(const std::string& id) const { return m_index.contains(id); }
    // Merges one assistant message: each counter keeps its largest value.
    void merge(const nlohmann::json& message);

private:
    std::vector<Entry> m_entries;
    std::unordered_map<std::string, size_t> m_index;
};

// What one `claude` process gave.
struct ClaudeRunOutput {
    // All assistant text blocks, joined with "\n\n".
    std::string reply;
    // The start error, else the tail of standard error.
    std::string error_text;
    // The tool server's status in the last init line; empty when not listed.
    std::string mcp_status;
    ClaudeMessageUsage message_usage;
    // The last result line.
    std::optional<nlohmann::json> result;
    // The process exited by itself with `exit_code`.
    bool exited = false;
    int exit_code = 0;
    // When the newest assistant message was first seen; 0 when none.
    uint64_t last_message_ms = 0;
    bool init_seen = false;
    bool cancelled = false;
    bool compacted = false;
    // Unix seconds at which the limit of the newest rate-limit line ends; 0
    // when none told.
    uint64_t rate_limit_resets_at = 0;
};

// Turns stream-json lines into the run's output and events. Text and tool
// events go to `events`; each init line also sends `session_on_init` when
// set. A default-made handler drops every event.
class ClaudeStreamHandler {
public:
    ClaudeStreamHandler() = default;
    ClaudeStreamHandler(TurnEventSink events, std::optional<TurnSession> session_on_init, std::function<uint64_t()> clock);

    void handle_line(std::string_view line);

    ClaudeRunOutput& output() { return m_output; }
    ClaudeRunOutput take_output() { return std::move(m_output); }

private:
    void handle_assistant(const nlohmann::json& message);
    void handle_init(const nlohmann::json& line);
    void handle_rate_limit(const nlohmann::json& line);

    TurnEventSink m_events;
    std::optional<TurnSession> m_session_on_init;
    std::function<uint64_t()> m_clock;
    ClaudeRunOutput m_output;
};

// Fixed expressions of the turn.
bool claude_refused_session(std::string_view error_text);

// How the main run of a turn ended; the run was not cancelled.
TurnOutcome classify_claude_outcome(const ClaudeRunOutput& run, std::optional<TurnUsage> usage);

// The turn's usage from the main run, after any compaction iterations.
std::optional<TurnUsage> claude_turn_usage(
    const ClaudeRunOutput& run, std::vector<nlohmann::json> compaction_iterations, std::string_view request_model);

// What the process remembers of one Claude session between turns.
struct ClaudeSessionRecord {
    uint64_t seq = 0;
    nlohmann::json model_usage = nlohmann::json::object();
    uint64_t last_message_ms = 0;
    uint64_t cache_ttl_ms = 0;
    uint64_t context_tokens = 0;
};

// Iterations of a compaction run, less what the session had used before.
std::vector<nlohmann::json> claude_compaction_iterations(
    const std::optional<nlohmann::json>& result, const std::optional<ClaudeSessionRecord>& before);

}  // namespace brelvane
