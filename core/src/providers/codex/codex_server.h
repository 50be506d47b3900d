// The Codex app server kept per account: starting it, routing its
// notifications to the turn of their thread, noticing its exit, stopping it
// when idle or on request, opening a turn's thread on it, and answering the
// requests it sends.
#pragma once

#include "base/async_once.h"
#include "process/jsonrpc.h"
#include "process/process.h"
#include "process/rpc_routes.h"
#include "providers/provider.h"
#include "providers/versions.h"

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
#include <vector>

namespace brelvane {

// Time limits and addresses of the Codex provider. Tests shorten the limits
// and point the addresses at loopback servers.
struct CodexConfig {
    std::chrono::milliseconds initialize_limit { std::chrono::seconds(60) };
    // "config/read", "thread/start", "thread/resume" and "turn/start".
    std::chrono::milliseconds request_limit { std::chrono::seconds(120) };
    std::chrono::milliseconds interrupt_limit { std::chrono::seconds(10) };
    // How long a turn waits for the end of an interrupted turn before the
    // app server's process group is stopped.
    std::chrono::milliseconds interrupt_grace { std::chrono::seconds(10) };
    // A kept app server without a turn for this long is stopped.
    std::chrono::milliseconds idle { std::chrono::seconds(600) };
    // "login status" and "logout".
    std::chrono::milliseconds command_limit { std::chrono::seconds(20) };
    // Between SIGTERM and SIGKILL when a process group is stopped.
    std::chrono::milliseconds kill_grace { kKillGrace };

    // The folders searched before PATH; absent: the usual install folders.
    std::optional<std::vector<std::string>> search_dirs;
    std::string docs_url = "https://developers.openai.com/codex/cli";
    std::string install_script_url = "https://chatgpt.com/codex/install.sh";
    std::string release_channel_url = "https://chatgpt.com/codex/channels/latest";
    // The id token claim that holds the ChatGPT plan.
    std::string auth_claim = "https://api.openai.com/auth";
    VersionSources versions;
};

// One notification for a running turn.
struct CodexNotification {
    std::string method;
    nlohmann::json params;
};

// The running turns of one app server by Codex thread id.
using CodexRoutes = RpcRoutes<CodexNotification>;

// The thread a notification belongs to: "threadId", else "thread"."id"; a
// text as it is, a number as decimal text. None when there is none or it has
// another type.
std::optional<std::string> codex_notification_thread(const nlohmann::json& params);

// Hands the notification to the route of its thread; drops it when there is
// none. Never waits.
void route_codex_notification(CodexRoutes& routes, const std::string& method, const nlohmann::json& params);

// One running "codex app-server" process.
struct CodexAppServer {
    std::string executable;
    // The handle of the process, its pipes taken out; stopping goes through it.
    ChildProcess child;
    std::shared_ptr<JsonRpcClient> client;
    std::shared_ptr<CodexRoutes> routes;
    std::shared_ptr<IdleTimer> idle;
    // The outcome of the "initialize" handshake, run once per process.
    AsyncOnce<Result<void>> initialized;
};

// The kept app servers by account process key. Its lock is held across a
// spawn, so one account never gets two processes, and across the idle stop's
// last check, so a turn that takes a use keeps its process.
struct CodexServerTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<CodexAppServer>> servers;
};

// The provider's state, shared with its turns, exit watchers and idle stops.
struct CodexContext {
    CodexContext(asio::any_io_executor ex, CodexConfig cfg) : executor(std::move(ex)), config(std::move(cfg)) {}

    std::string app_version() const
    {
        std::lock_guard lock(version_mutex);
        return version;
    }
    void set_app_version(std::string text)
    {
        std::lock_guard lock(version_mutex);
        version = std::move(text);
    }

    const asio::any_io_executor executor;
    const CodexConfig config;
    const std::shared_ptr<CodexServerTable> table = std::make_shared<CodexServerTable>();

private:
    mutable std::mutex version_mutex;
    std::string version;
};

// The environment of every Codex command: CODEX_HOME names an added
// account's folder; the default account keeps the app's own.
EnvMap codex_environment(const std::optional<std::filesystem::path>& account_dir);

// The account's app server, started when there is none (or it closed, or it
// runs another executable), with one use of its idle timer taken. Fails with
// "Codex could not start: {}".
Result<std::shared_ptr<CodexAppServer>> app_server_for(
    const std::shared_ptr<CodexContext>& context, const TurnRequest& request);

// The idle callback of a kept process: forgets and stops it, unless a turn
// took a use after the countdown of `generation` was armed. Checked under
// the table's lock, under which turns take their uses.
void stop_idle_app_server(std::weak_ptr<CodexAppServer> server, std::weak_ptr<CodexServerTable> table,
    std::chrono::milliseconds kill_grace, uint64_t generation);

// Stops the app server of one account, or every one without a key. Returns
// without waiting for the processes to end.
void stop_app_servers(const std::shared_ptr<CodexContext>& context, std::optional<std::string> key);

// The kept process of an account, for inspection.
std::optional<uint32_t> app_server_pid(const std::shared_ptr<CodexContext>& context, const std::string& key);

struct CodexThread {
    std::string thread_id;
    // Started by this opening, not resumed.
    bool fresh = false;
};

// The "approvalPolicy" of threads and turns.
nlohmann::json codex_approval_policy();

// The per-thread configuration: Codex's own tools and web search off, the
// tool bridge as server "brelvane", and every other MCP server named in
// `codex_settings` (the result of "config/read") disabled.
nlohmann::json codex_thread_config(const TurnRequest& request, const nlohmann::json& codex_settings);

// Initialize once per process, read Codex's settings, then resume the chat's
// thread or start a new one. Safe to abandon at any wait.
asio::awaitable<Result<CodexThread>> open_codex_session(std::shared_ptr<CodexContext> context,
    std::shared_ptr<CodexAppServer> server, std::string app_version, std::string working_dir, TurnRequest request);

// The answer to a request the app server sends: approvals declined, no
// permissions, no answers, and the tool bridge's own elicitations accepted
// with the option that allows an action once.
RpcResult answer_codex_request(std::string_view method, const nlohmann::json& params);

}  // namespace brelvane
