// The Codex provider: the `codex` program driven through its app server, one
// kept process per account and one Codex thread per chat.
#pragma once

#include "net/http.h"
#include "providers/codex/codex_server.h"
#include "providers/codex/codex_turn.h"
#include "providers/discovery.h"
#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brelvane {

// Where the `codex` program is looked for.
ExecutableSearch codex_executable_search();

// The account's sign-in as told by the text of "codex login status" and the
// folder that holds its "auth.json". `claim` names the id token's claim that
// holds the plan.
Result<AccountStatus> codex_status_from(
    const CapturedOutput& output, const std::filesystem::path& codex_home, std::string_view claim);

// The folder of Codex's own files: the account folder, else CODEX_HOME, else
// ".codex" in the home folder.
std::filesystem::path codex_home_dir(const std::optional<std::filesystem::path>& account_dir);

class CodexProvider final : public Provider {
public:
    CodexProvider(asio::any_io_executor ex, HttpClient http, CodexConfig config = {});

    std::string_view provider_id() const override { return "codex"; }
    std::string_view display_name() const override { return "Codex"; }
    std::string_view vendor_name() const override { return "OpenAI"; }
    std::string_view plan_name() const override { return "ChatGPT"; }
    std::string_view docs_url() const override { return m_context->config.docs_url; }
    std::vector<ModelInfo> model_rows() const override;
    std::string default_model() const override { return "gpt-6.1-terra"; }
    void configure(std::filesystem::path provider_dir, std::string app_version) override;
    std::string find_executable() override;
    asio::awaitable<std::string> probe_version(std::string executable) override;
    std::optional<AgentCommand> install_command() override;
    UpdatePlan update_plan(std::string executable) override;
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan plan) override;
    asio::awaitable<Result<AccountStatus>> account_status(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    SignInSession sign_in(asio::any_io_executor ex, std::string executable,
        std::optional<std::filesystem::path> account_dir, OutputCallback on_output, LinkCallback on_link) override;
    asio::awaitable<Result<void>> sign_out(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override;
    void stop_processes() override;

    // The pid of the app server kept for an account key ("" for the default
    // account); none when there is none.
    std::optional<uint32_t> app_server_pid(const std::string& key) const;

private:
    std::shared_ptr<CodexContext> m_context;
    HttpClient m_http;
};

}  // namespace brelvane
