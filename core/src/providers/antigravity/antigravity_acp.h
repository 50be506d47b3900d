// The Antigravity agent kept per account in its ACP mode: its folders,
// environment and command line, the process table, the one-time handshake,
// the handlers for what the agent sends, its sessions and its failure texts.
#pragma once

#include "base/async_once.h"
#include "process/jsonrpc.h"
#include "process/process.h"
#include "process/rpc_routes.h"
#include "providers/provider.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// Time limits of the Antigravity turn machinery; tests shorten them.
struct AntigravityConfig {
    // Every ACP request but the prompt.
    std::chrono::milliseconds request_limit { std::chrono::seconds(180) };
    // A prompt without any update for this long ends the agent.
    std::chrono::milliseconds silence_limit { std::chrono::seconds(900) };
    // How often the silence is looked at.
    std::chrono::milliseconds silence_check { std::chrono::seconds(30) };
    // After "session/cancel", how long the agent has to answer the prompt.
    std::chrono::milliseconds cancel_grace { std::chrono::seconds(15) };
    std::chrono::milliseconds idle { std::chrono::seconds(600) };
    std::chrono::milliseconds kill_grace { kKillGrace };
};

// The provider's folders, all under its own folder.
struct AntigravityPaths {
    std::filesystem::path runtime_dir;
    std::filesystem::path profile_dir;
    std::filesystem::path tmp_dir;
    std::filesystem::path signed_in_file;
    std::filesystem::path tokens_dir;
    std::filesystem::path session_versions_file;
};

AntigravityPaths antigravity_paths_in(const std::filesystem::path& provider_dir);

// The profile folder and the sign-in marker of an account (none: default).
std::pair<std::filesystem::path, std::filesystem::path> account_profile(
    const AntigravityPaths& paths, const std::optional<std::filesystem::path>& account_dir);

// One agent update for a running turn.
using AcpUpdate = nlohmann::json;

// The turns prompting on one process by agent session id.
using AcpSessions = RpcRoutes<AcpUpdate>;

// The configuration options of the sessions open in one process.
struct AcpConfigCache {
    std::mutex mutex;
    std::map<std::string, std::optional<nlohmann::json>> by_session;
};

// One running "agy acp" child.
struct AcpProcess {
    std::string program;
    // The handle of the process, its pipes taken out; stopping goes through it.
    ChildProcess child;
    std::shared_ptr<JsonRpcClient> rpc;
    std::shared_ptr<AcpSessions> sessions;
    std::shared_ptr<IdleTimer> idle;
    std::shared_ptr<AcpConfigCache> config_cache = std::make_shared<AcpConfigCache>();
    // The "initialize" result, or the error of the handshake.
    AsyncOnce<RpcResult> init;
    // Fired once the child has exited and its output had its moment to be
    // read: a helper it left behind may hold the output open, and then the
    // connection never closes by itself.
    CancelToken exited;
};

// The kept processes by account key. Its lock is held across a spawn and
// across the idle stop's last check.
struct AcpProcessTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<AcpProcess>> processes;
};

// The provider's state shared with turns, exit watchers and idle stops.
class AntigravityContext {
public:
    AntigravityContext(asio::any_io_executor ex, asio::thread_pool& pool, AntigravityConfig cfg)
        : executor(std::move(ex))
        , blocking(pool)
        , config(std::move(cfg))
    {
    }

    void configure(std::filesystem::path provider_dir, std::string app_version);
    std::filesystem::path provider_dir() const;
    std::string app_version() const;
    AntigravityPaths paths() const { return antigravity_paths_in(provider_dir()); }

    const asio::any_io_executor executor;
    // Where the agent's files are written: never on a runtime worker.
    asio::thread_pool& blocking;
    const AntigravityConfig config;
    const std::shared_ptr<AcpProcessTable> table = std::make_shared<AcpProcessTable>();
    // Every read and read-modify-write of the session-versions file.
    std::mutex session_versions_mutex;
    // Held across writing a token file and across "read, compare, remove".
    std::mutex token_files_mutex;

private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_provider_dir;
    std::string m_app_version = "0.0.0";
};

// set_env_var: removes every name equal to `name` ignoring ASCII case, then
// sets it when a value is given.
void set_env_var(EnvMap& env, std::string_view name, std::optional<std::string> value);

// Creates the provider's and the profile's private folders and writes the
// profile's settings file, which the agent reads when it starts; failures
// are silent (the agent then runs with what it finds). Blocking.
void prepare_antigravity_profile(
    const std::filesystem::path& provider_dir, const std::optional<std::filesystem::path>& account_dir);

// The environment of an agent process whose profile has been prepared.
EnvMap antigravity_env(const AntigravityContext& context, const std::optional<std::filesystem::path>& account_dir);
std::vector<std::string> antigravity_acp_args(
    const AntigravityContext& context, const std::optional<std::filesystem::path>& account_dir);

inline constexpr std::string_view kAntigravitySettings = R"({"auth":{"type":"oauth-personal"}})";

// The account's kept process, started when there is none usable (its profile
// prepared on the blocking pool first), with one use of its idle timer taken.
// Fails with the operating system's error text.
asio::awaitable<Result<std::shared_ptr<AcpProcess>>> acquire_acp_process(std::shared_ptr<AntigravityContext> context,
    std::string program, std::string working_dir, std::optional<std::filesystem::path> account_dir);

// The handshake, once per process; a failure ends the process for every caller.
asio::awaitable<RpcResult> antigravity_initialize(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process);

// The idle callback: forgets and stops the process unless a turn took a use
// after the countdown of `generation` was armed (checked under the table's
// lock, under which turns take their uses).
void stop_idle_acp_process(std::weak_ptr<AcpProcess> process, std::weak_ptr<AcpProcessTable> table,
    std::chrono::milliseconds grace, uint64_t generation);

// Forgets and stops the process of one account key, or every process; gives
// how many were stopped.
size_t stop_acp_processes(const std::shared_ptr<AntigravityContext>& context, std::optional<std::string> key);
std::optional<uint32_t> acp_process_pid(const std::shared_ptr<AntigravityContext>& context, const std::string& key);

// ---------------------------------------------------------------------------
// What the agent sends

void route_session_update(AcpSessions& sessions, const std::string& method, const nlohmann::json& params);

struct AcpTurnText {
    bool tool_seen = false;
    std::string reply;
};
void handle_session_update(const nlohmann::json& update, AcpTurnText& state, const TurnEventSink& on_event);

std::string clean_tool_name(std::string_view title, const nlohmann::json* raw_input);

RpcResult answer_agent_request(std::string_view method, const nlohmann::json& params);

// ---------------------------------------------------------------------------
// Failures

struct AntigravityErrorText {
    std::string text;
    bool signed_out = false;
};
AntigravityErrorText antigravity_error_text(const RpcError& error);

TurnOutcome map_antigravity_failure(const RpcError& error, AcpProcess& process, const std::string& session_out,
    const CancelToken& cancel, const AntigravityPaths& paths, const std::optional<std::filesystem::path>& account_dir);

// ---------------------------------------------------------------------------
// Sessions

// A capability value counts when truthy.
bool acp_truthy(const nlohmann::json* value);
// The agent takes the system prompt in "session/new" metadata.
bool acp_supports_prompt_meta(const nlohmann::json& capabilities);

// The agent version a session was created with; blocking, like the record.
std::optional<std::string> session_version(AntigravityContext& context, const std::string& session_id);
void record_session_version(AntigravityContext& context, const std::string& session_id, const std::string& version);

nlohmann::json antigravity_mcp_servers(const std::string& mcp_url, const std::filesystem::path& token_file);

// A "session/new" answer's session id: a string as it is, an integer as its
// decimal text, anything else empty.
std::string acp_session_id(const nlohmann::json& result);

// The first "select" option whose "id" or "category" is `name`.
const nlohmann::json* find_config_option(const std::optional<nlohmann::json>& options, std::string_view name);

struct AcpSession {
    std::string id;
    bool fresh = false;
    std::optional<nlohmann::json> config_options;
};

struct AcpSessionRequest {
    std::string session_id;
    std::string cwd;
    nlohmann::json mcp_servers;
    nlohmann::json capabilities;
    std::string agent_version;
    uint64_t chat_id = 0;
    std::string site;
};

asio::awaitable<Result<AcpSession, RpcError>> open_antigravity_session(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process, AcpSessionRequest request);

// Asks the agent to close a session in the background; the answer and any
// error are dropped. Turns never close their sessions.
void close_antigravity_session(const std::shared_ptr<AntigravityContext>& context,
    std::shared_ptr<JsonRpcClient> rpc, std::string session_id);

// Nothing, the refusal sentence (as the value), or the agent's error.
asio::awaitable<Result<std::optional<std::string>, RpcError>> apply_antigravity_config(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process, std::string session_id,
    std::optional<nlohmann::json> options, std::string model, std::string effort);

}  // namespace brelvane
