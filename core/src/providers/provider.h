// The one interface through which the program drives an agent program, and
// the records that pass through it: models, turns and their events and
// results, account states, installs and update plans.
#pragma once

#include "base/cancel_token.h"
#include "base/result.h"
#include "base/task.h"
#include "process/commands.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelvane {

// One model an agent offers.
struct ModelInfo {
    std::string id;
    std::string label;
    // The effort levels the model accepts, in the order shown; may be empty.
    std::vector<std::string> efforts;
    // The effort used when the user chose none.
    std::optional<std::string> default_effort;

    bool operator==(const ModelInfo&) const = default;
};

ModelInfo new_model_info(
    std::string_view id, std::string_view label, const std::vector<std::string>& efforts,
    std::optional<std::string> default_effort);

// ---------------------------------------------------------------------------
// Turn events

// The agent's own session id; `fresh` when this turn created the session.
struct TurnSession {
    std::string id;
    bool fresh = false;
    bool operator==(const TurnSession&) const = default;
};

// A tool the agent started to use.
struct TurnTool {
    std::string name;
    bool operator==(const TurnTool&) const = default;
};

// The next piece of the reply; pieces are joined without separators.
struct TurnText {
    std::string text;
    bool operator==(const TurnText&) const = default;
};

// A phase of the agent compacting its history: "start", "done" or "failed".
struct TurnCompaction {
    std::string phase;
    bool operator==(const TurnCompaction&) const = default;
};

using TurnEvent = std::variant<TurnSession, TurnTool, TurnText, TurnCompaction>;

// The callback a turn reports its events to. Copies share one function, which
// must be safe to call from any thread; a default-made sink drops events.
class TurnEventSink {
public:
    using Function = std::function<void(TurnEvent)>;

    TurnEventSink() = default;
    explicit TurnEventSink(Function function)
        : m_function(function ? std::make_shared<const Function>(std::move(function)) : nullptr)
    {
    }

    void operator()(TurnEvent event) const
    {
        if (m_function)
            (*m_function)(std::move(event));
    }

private:
    std::shared_ptr<const Function> m_function;
};

// ---------------------------------------------------------------------------
// Turns

// Everything one chat turn needs; `execute_turn` takes it by value and owns it.
// Holds the chat's agent token: never format it into a diagnostic.
struct TurnRequest {
    // The agent program found by the last check; empty when none was found.
    std::string executable;
    // The agent's working folder ("workspace" in the data directory).
    std::string working_dir;
    // The folder for files written for one turn ("turns" in the data directory).
    std::string turns_dir;
    // The chat's stored agent session id; empty starts a new agent session.
    std::string session_id;
    std::string prompt;
    // The account's folder; absent for the agent's default account.
    std::optional<std::filesystem::path> account_dir;
    std::string model;
    // May be empty.
    std::string effort;
    // The chat's site; may be empty.
    std::string site;
    // The tool endpoint: the relay base URL followed by "/mcp".
    std::string mcp_url;
    // The relay's token for this chat, presented to the tool endpoint.
    std::string agent_token;
    TurnEventSink on_event;
    CancelToken cancel;
    uint64_t chat_id = 0;
};

struct TurnUsage {
    // The model that served the turn.
    std::string model;
    // One object per model call of the turn, with its token counts.
    std::vector<nlohmann::json> iterations;
    // The agent's per-model summary, as it reported it.
    std::optional<nlohmann::json> model_usage;
    double cost_usd = 0;
    uint64_t num_turns = 0;

    bool operator==(const TurnUsage&) const = default;
};

// How a turn that ran ended. Errors the agent reported are outcomes too.
struct TurnOutcome {
    // Empty on success, else the sentence that ends the turn.
    std::string error;
    // The whole reply of a successful turn; empty after an error or a stop.
    std::string reply;
    std::optional<TurnUsage> usage;
    // Unix milliseconds at which the usage limit ends; 0 when not told.
    uint64_t reset_at = 0;
    bool stopped = false;
    // The error is of the class "not signed in".
    bool signed_out = false;
    // The error is of the class "usage limit reached".
    bool limited = false;

    bool operator==(const TurnOutcome&) const = default;
};

// The end of a turn. The failure is only for a provider that could not
// prepare or start the agent at all; the host shows its text as the reason.
// Every ending after the agent started is a TurnOutcome.
using TurnResult = Result<TurnOutcome>;

// ---------------------------------------------------------------------------
// Accounts, installs and updates

struct AccountStatus {
    std::string email;
    // The plan as the provider words it; empty for API billing.
    std::string plan;
    bool signed_in = false;
    // Signed in for API billing instead of a subscription plan.
    bool api_billing = false;

    bool operator==(const AccountStatus&) const = default;
};

// An installation this program runs itself. The task's own result is the
// installation's success or failure; every failure was first reported as a
// progress line.
struct InstallHandle {
    Task<Result<void>> task;
    // Cancelling abandons the installation.
    CancelToken cancel;
};

// A command run for an agent program.
struct AgentCommand {
    // The text shown to the user, e.g. "claude update".
    std::string label;
    // The program path or name; empty when `built_in` is set.
    std::string program;
    std::vector<std::string> args;
    // No command runs: this program installs the agent itself, and `label` is
    // a sentence for the user.
    bool built_in = false;

    bool operator==(const AgentCommand&) const = default;
};

// Installed by the vendor's own installer; updates itself.
struct VendorInstaller {
    bool operator==(const VendorInstaller&) const = default;
};

// An npm global package under `prefix`.
struct Npm {
    std::string prefix;
    std::string package;
    bool operator==(const Npm&) const = default;
};

// Installed by this program's own download.
struct BuiltIn {
    bool operator==(const BuiltIn&) const = default;
};

struct Undetermined {
    bool operator==(const Undetermined&) const = default;
};

using AgentInstallKind = std::variant<VendorInstaller, Npm, BuiltIn, Undetermined>;

struct UpdatePlan {
    // Absent when there is no telling how to update this copy.
    std::optional<AgentCommand> command;
    AgentInstallKind kind;

    bool operator==(const UpdatePlan&) const = default;
};

using ProgressCallback = std::function<void(const std::string& line)>;

// ---------------------------------------------------------------------------
// Provider

// One agent program. One object per agent lives as long as the process, is
// shared by std::shared_ptr and used from many tasks at once, so every
// operation may run concurrently with any other; mutable state sits behind a
// short lock of the provider's own.
//
// The asynchronous operations are coroutines of the object: a caller keeps its
// shared_ptr alive until the returned awaitable has finished. Their arguments
// are taken by value so that the coroutine owns them.
class Provider {
public:
    virtual ~Provider() = default;

    // "claude", "codex" or "antigravity": names the agent in settings keys,
    // model and usage-limit keys and its folder under "providers".
    virtual std::string_view provider_id() const = 0;
    virtual std::string_view display_name() const = 0;
    virtual std::string_view vendor_name() const = 0;
    // The subscription the agent signs in with.
    virtual std::string_view plan_name() const = 0;
    // The vendor's setup page for the agent program.
    virtual std::string_view docs_url() const = 0;
    // In the order shown.
    virtual std::vector<ModelInfo> model_rows() const = 0;
    virtual std::string default_model() const = 0;
    // Called once right after construction, before any operation but
    // provider_id: the provider's own folder and this program's version.
    virtual void configure(std::filesystem::path provider_dir, std::string app_version) = 0;
    // The agent program's path; empty when it is not installed.
    virtual std::string find_executable() = 0;
    // The program's version; empty when none could be read.
    virtual asio::awaitable<std::string> probe_version(std::string executable) = 0;
    // How the agent is installed; absent when it cannot be on this computer.
    virtual std::optional<AgentCommand> install_command() = 0;
    // An installation started at once by this program itself, reporting one
    // progress line per call. Default: none (the callback is dropped at once).
    virtual std::optional<InstallHandle> built_in_installer(asio::any_io_executor ex, ProgressCallback on_progress);
    virtual UpdatePlan update_plan(std::string executable) = 0;
    // The newest published version as "{}.{}.{}".
    virtual asio::awaitable<Result<std::string>> latest_version(UpdatePlan plan) = 0;
    // `account_dir` is absent for the default account, here and below.
    virtual asio::awaitable<Result<AccountStatus>> account_status(
        std::string executable, std::optional<std::filesystem::path> account_dir) = 0;
    // Starts the sign-in program at once.
    virtual SignInSession sign_in(
        asio::any_io_executor ex, std::string executable, std::optional<std::filesystem::path> account_dir,
        OutputCallback on_output, LinkCallback on_link) = 0;
    virtual asio::awaitable<Result<void>> sign_out(
        std::string executable, std::optional<std::filesystem::path> account_dir) = 0;
    // The host marks the agent's row as signing in privately. Default: false.
    virtual bool private_sign_in() const;
    // The app opens each sign-in link itself. Default: false.
    virtual bool opens_sign_in_url() const;
    // The host calls discover_models to learn the model list. Default: false.
    virtual bool lists_models() const;
    // Learns the agent's models for model_rows and default_model. Default:
    // succeeds at once.
    virtual asio::awaitable<Result<void>> discover_models(
        std::string executable, std::string working_dir, std::optional<std::filesystem::path> account_dir);
    virtual asio::awaitable<TurnResult> execute_turn(TurnRequest request) = 0;
    // Stops every agent process kept for later turns. Default: nothing.
    virtual void stop_processes();
};

}  // namespace brelvane
