// One chat turn on Claude Code: the files and command line of each `claude`
// process, the reading of its stream-json output, the outcome of the turn and
// the process-wide records that decide when a resumed session is compacted.
#pragma once

#include "process/process.h"
#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace brelvane {

// Durations and clock of a turn; tests shorten and move them.
struct ClaudeTurnConfig {
    // Between SIGTERM and SIGKILL when a cancelled turn stops its process group.
    std::chrono::milliseconds kill_grace = kKillGrace;
    // How long a run waits, once its process has exited, for the end of
    // standard error; a helper the agent left behind may hold it open.
    std::chrono::milliseconds stderr_tail_limit { std::chrono::seconds(2) };
    // Wall-clock Unix milliseconds; `now_ms` when empty.
    std::function<uint64_t()> clock;
};

inline constexpr std::string_view kClaudeToolServer = "brelvane";
inline constexpr std::string_view kClaudeMcpFile = "claude-mcp.json";
inline constexpr std::string_view kClaudeToolTimeoutMs = "1200000";
inline constexpr size_t kClaudeStderrTail = 4096;
inline constexpr uint64_t kClaudeCompactTokens = 200000;
inline constexpr size_t kClaudeSessionRecordLimit = 5000;

// A random version-4 UUID, lower-case and hyphenated.
Result<std::string> new_uuid_v4();

// The MCP configuration every turn hands the agent. The token is named only
// through the agent's environment.
std::string claude_mcp_config(std::string_view mcp_url);
std::string claude_system_prompt_name(std::string_view site, uint64_t chat_id);

// The environment of every `claude` child: the cleaned agent environment with
// `extra` in order, then CLAUDE_CONFIG_DIR for an added account.
EnvMap claude_env(const std::optional<std::filesystem::path>& account_dir, EnvOverrides extra);

// "~/.claude", or "//<folder>" for the account folder or the inherited
// CLAUDE_CONFIG_DIR.
std::string claude_config_dir_rule(const std::optional<std::filesystem::path>& account_dir);

std::vector<std::string> build_claude_args(
    std::string_view model, std::string_view effort, const std::filesystem::path& mcp_config_path,
    const std::filesystem::path& system_prompt_path, std::string_view session_id,
    const std::optional<std::filesystem::path>& account_dir, bool resume, bool allow_slash_commands);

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

// One `claude` process of a turn. `cancel` is the request's token.
struct ClaudeRunSpec {
    std::vector<std::string> args;
    std::string program;
    std::string working_dir;
    std::string agent_token;
    std::string input;
    CancelToken cancel;
    std::optional<std::filesystem::path> account_dir;
};

// Runs one process to its end (or until cancelled); never fails.
asio::awaitable<ClaudeRunOutput> run_claude_process(
    ClaudeRunSpec launch, ClaudeStreamHandler handler, ClaudeTurnConfig config);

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

std::optional<ClaudeSessionRecord> find_claude_session_record(const std::string& session_id);
// Records the main run of a session; beyond the limit the oldest record goes.
void update_claude_session_record(const std::string& session_id, const ClaudeRunOutput& run);
size_t claude_session_record_count();

// Iterations of a compaction run, less what the session had used before.
std::vector<nlohmann::json> claude_compaction_iterations(
    const std::optional<nlohmann::json>& result, const std::optional<ClaudeSessionRecord>& before);

// The whole turn, from the request to its one result.
asio::awaitable<TurnResult> run_claude_turn(TurnRequest request, ClaudeTurnConfig config);

}  // namespace brelvane
