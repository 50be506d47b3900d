// The Claude Code provider: the `claude` program, its accounts, installs and
// updates, and its chat turns (claude_turn.h).
#pragma once

#include "net/http.h"
#include "providers/claude/claude_turn.h"
#include "providers/provider.h"
#include "providers/versions.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brelvane {

// Addresses, folders and time limits; production values by default. Tests
// point the addresses at loopback servers and put their own folders first.
struct ClaudeConfig {
    // The folders searched before PATH; empty: the usual install folders.
    std::optional<std::vector<std::string>> search_dirs;
    // The vendor's release channel feed, without a trailing slash.
    std::string release_url = "https://downloads.claude.ai/claude-code-releases";
    // The vendor's installer, piped into bash by the install command.
    std::string install_script_url = "https://claude.ai/install.sh";
    // The vendor's setup documentation.
    std::string docs_url = "https://code.claude.com/docs/en/setup";
    // Read after the user's settings file; its channel wins.
    std::string managed_settings_path = "/etc/claude-code/managed-settings.json";
    VersionSources versions;
    // Version probes, account status and sign-out.
    std::chrono::milliseconds command_limit { std::chrono::seconds(20) };
    std::chrono::milliseconds kill_grace = kKillGrace;
    ClaudeTurnConfig turn;
};

inline constexpr std::string_view kClaudeNpmPackage = "@anthropic-ai/claude-code";

// The sign-in state from the output of "claude auth status --json".
Result<AccountStatus> claude_account_status_from(const CapturedOutput& output);

// "stable" or "latest", from the user's and then the managed settings file.
std::string claude_release_channel(const std::filesystem::path& user_settings, const std::filesystem::path& managed_settings);

class ClaudeProvider final : public Provider {
public:
    explicit ClaudeProvider(HttpClient http, ClaudeConfig config = {});

    std::string_view provider_id() const override { return "claude"; }
    std::string_view display_name() const override { return "Claude Code"; }
    std::string_view vendor_name() const override { return "Anthropic"; }
    std::string_view plan_name() const override { return "Claude Pro or Max"; }
    std::string_view docs_url() const override { return m_config.docs_url; }
    std::vector<ModelInfo> model_rows() const override;
    std::string default_model() const override { return "claude-sonnet-5-5"; }
    void configure(std::filesystem::path provider_dir, std::string app_version) override;
    std::string find_executable() override;
    asio::awaitable<std::string> probe_version(std::string executable) override;
    std::optional<AgentCommand> install_command() override;
    UpdatePlan update_plan(std::string executable) override;
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan plan) override;
    asio::awaitable<Result<AccountStatus>> account_status(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    SignInSession sign_in(
        asio::any_io_executor ex, std::string executable, std::optional<std::filesystem::path> account_dir,
        OutputCallback on_output, LinkCallback on_link) override;
    asio::awaitable<Result<void>> sign_out(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override;

private:
    HttpClient m_http;
    ClaudeConfig m_config;
};

}  // namespace brelvane
