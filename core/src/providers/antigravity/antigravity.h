// The Antigravity provider: the `agy` program, downloaded by this program
// itself, signed in per account in a private profile, driven through its ACP
// mode with models learned from the agent.
#pragma once

#include "net/http.h"
#include "providers/antigravity/antigravity_acp.h"
#include "providers/antigravity/antigravity_install.h"
#include "providers/discovery.h"
#include "providers/provider.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvane {

struct AntigravityOptions {
    AntigravityConfig turns;
    AntigravityReleases releases;
    std::string docs_url = "https://antigravity.google/docs/getting-started";
    // After stopping a signed-out account's agent, before its files go.
    std::chrono::milliseconds sign_out_wait { std::chrono::seconds(3) };
    std::chrono::steady_clock::duration probe_limit = kVersionProbeLimit;
    // The time written into a sign-in marker.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
};

// Where the `agy` program is looked for.
ExecutableSearch antigravity_executable_search(const std::filesystem::path& runtime_dir);

// "2026-01-05T07:08:09.010Z": UTC with milliseconds.
std::string rfc3339_millis(std::chrono::system_clock::time_point time);

// The models learned from a "session/new" answer: none when it offers no
// model, else the models and the default model.
struct LearnedModels {
    std::vector<ModelInfo> models;
    std::string default_model;
};
std::optional<LearnedModels> models_from_config_options(const std::optional<nlohmann::json>& options);

class AntigravityProvider final : public Provider {
public:
    AntigravityProvider(asio::any_io_executor ex, HttpClient http, AntigravityOptions options = {});

    std::string_view provider_id() const override { return "antigravity"; }
    std::string_view display_name() const override { return "Antigravity"; }
    std::string_view vendor_name() const override { return "Google"; }
    std::string_view plan_name() const override { return "Google"; }
    std::string_view docs_url() const override { return m_options.docs_url; }
    std::vector<ModelInfo> model_rows() const override;
    std::string default_model() const override;
    void configure(std::filesystem::path provider_dir, std::string app_version) override;
    std::string find_executable() override;
    asio::awaitable<std::string> probe_version(std::string executable) override;
    std::optional<AgentCommand> install_command() override;
    std::optional<InstallHandle> built_in_installer(asio::any_io_executor ex, ProgressCallback on_progress) override;
    UpdatePlan update_plan(std::string executable) override;
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan plan) override;
    asio::awaitable<Result<AccountStatus>> account_status(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    SignInSession sign_in(asio::any_io_executor ex, std::string executable,
        std::optional<std::filesystem::path> account_dir, OutputCallback on_output, LinkCallback on_link) override;
    asio::awaitable<Result<void>> sign_out(
        std::string executable, std::optional<std::filesystem::path> account_dir) override;
    bool private_sign_in() const override { return true; }
    bool opens_sign_in_url() const override { return true; }
    bool lists_models() const override { return true; }
    asio::awaitable<Result<void>> discover_models(
        std::string executable, std::string working_dir, std::optional<std::filesystem::path> account_dir) override;
    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override;
    void stop_processes() override;

    // The pid of the agent kept for an account key ("" for the default
    // account); none when there is none.
    std::optional<uint32_t> agent_pid(const std::string& key) const;

    struct ModelCache {
        mutable std::mutex mutex;
        std::vector<ModelInfo> models;
        std::string default_model;
    };

private:
    std::shared_ptr<AntigravityContext> m_context;
    HttpClient m_http;
    AntigravityOptions m_options;
    std::shared_ptr<ModelCache> m_models;
};

}  // namespace brelvane
