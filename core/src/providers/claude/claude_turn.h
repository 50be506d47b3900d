// One chat turn on Claude Code: the files and command line of each `claude`
// process, its run, and the process-wide records that decide when a resumed
// session is compacted. Reading its output is claude_stream.h.
#pragma once

#include "process/process.h"
#include "providers/claude/claude_stream.h"
#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The process's record of a session; none for a session it has not run.
std::optional<ClaudeSessionRecord> find_claude_session_record(const std::string& session_id);
// Records the main run of a session; beyond the limit the oldest record goes.
void update_claude_session_record(const std::string& session_id, const ClaudeRunOutput& run);
size_t claude_session_record_count();

// The whole turn, from the request to its one result.
asio::awaitable<TurnResult> run_claude_turn(TurnRequest request, ClaudeTurnConfig config);

}  // namespace brelvane
