#include "providers/codex/codex.h"

#include "base/home_dir.h"
#include "base/json_util.h"

#include "base/utf8.h"
#include "providers/accounts.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <iterator>

namespace brelvane {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNpmPackage = "@openai/codex";

// GCC 12 cannot build brace-initialised lists inside a coroutine; the
// argument lists of the coroutines below are made here.
std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    while (!text.empty()) {
        size_t space = text.find(' ');
        out.emplace_back(text.substr(0, space));
        text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    }
    return out;
}

// The trimmed text cut to 300 characters.
std::string cut_reason(std::string_view text) { return lossy_utf8(truncate_chars(trim_white_space(text), 300)); }

// A JSON Web Token's payload part, base64url without "=" fill.
std::optional<std::string> decode_base64url(std::string_view text)
{
    while (!text.empty() && text.back() == '=')
        text.remove_suffix(1);
    if (text.size() % 4 == 1)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '-')
            value = 62;
        else if (c == '_')
            value = 63;
        else
            return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// The e-mail and plan type of the account's id token; none on any failure.
std::optional<json> id_token_payload(const fs::path& auth_file)
{
    auto read = read_json_file(auth_file);
    if (!read)
        return std::nullopt;
    const json& auth = *read;
    if (!auth.is_object())
        return std::nullopt;
    auto tokens = auth.find("tokens");
    if (tokens == auth.end() || !tokens->is_object())
        return std::nullopt;
    auto token = tokens->find("id_token");
    if (token == tokens->end() || !token->is_string())
        return std::nullopt;
    std::string_view text = token->get_ref<const std::string&>();
    size_t first = text.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::string_view payload = text.substr(first + 1);
    payload = payload.substr(0, payload.find('.'));
    auto decoded = decode_base64url(payload);
    if (!decoded)
        return std::nullopt;
    json value = parse_outside_json(*decoded);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

}  // namespace

ExecutableSearch codex_executable_search()
{
    std::string home = lossy_utf8(home_dir().native());
    return ExecutableSearch {
        .dirs = {
            fmt::format("{}/.local/bin", home),
            fmt::format("{}/.codex/bin", home),
            fmt::format("{}/.npm-global/bin", home),
            "/usr/local/bin",
            "/usr/bin",
            "/opt/homebrew/bin",
        },
        .windows_names = { "codex.exe", "codex.cmd" },
        .names = { "codex" },
    };
}

fs::path codex_home_dir(const std::optional<fs::path>& account_dir)
{
    if (account_dir)
        return *account_dir;
    const char* configured = std::getenv("CODEX_HOME");
    if (configured && *configured && is_valid_utf8(configured))
        return fs::path(configured);
    return home_dir() / ".codex";
}

Result<AccountStatus> codex_status_from(const CapturedOutput& output, const fs::path& codex_home, std::string_view claim)
{
    static const RE2 chatgpt("(?i)logged in using chatgpt");
    static const RE2 api_key("(?i)logged in using an? api key|api key");
    static const RE2 logged_out("(?i)not logged in");

    std::string text = fmt::format("{}\n{}", output.stdout_text, output.stderr_text);
    if (!RE2::PartialMatch(text, chatgpt)) {
        bool signed_out = RE2::PartialMatch(text, logged_out);
        if (RE2::PartialMatch(text, api_key) && !signed_out)
            return AccountStatus { .email = "", .plan = "OpenAI API key", .signed_in = true, .api_billing = true };
        if (signed_out)
            return AccountStatus {};
        if (!trim_white_space(output.stderr_text).empty())
            return Error(cut_reason(output.stderr_text));
        if (!trim_white_space(output.stdout_text).empty())
            return Error(cut_reason(output.stdout_text));
        return Error("Codex did not report its sign-in.");
    }

    AccountStatus status { .email = "", .plan = "ChatGPT plan", .signed_in = true, .api_billing = false };
    auto payload = id_token_payload(codex_home / "auth.json");
    if (!payload || !payload->is_object())
        return status;
    if (auto email = payload->find("email"); email != payload->end() && email->is_string())
        status.email = email->get<std::string>();
    auto namespaced = payload->find(claim);
    if (namespaced != payload->end() && namespaced->is_object()) {
        auto type = namespaced->find("chatgpt_plan_type");
        if (type != namespaced->end() && type->is_string() && !type->get_ref<const std::string&>().empty()
            && type->get_ref<const std::string&>() != "free")
            status.plan = plan_label("ChatGPT", type->get_ref<const std::string&>());
    }
    return status;
}

// ---------------------------------------------------------------------------
// CodexProvider

CodexProvider::CodexProvider(asio::any_io_executor ex, HttpClient http, CodexConfig config)
    : m_context(std::make_shared<CodexContext>(std::move(ex), std::move(config)))
    , m_http(std::move(http))
{
}

std::vector<ModelInfo> CodexProvider::model_rows() const
{
    const std::vector<std::string> efforts { "low", "medium", "high", "xhigh" };
    return {
        new_model_info("gpt-6.2-sol", "GPT-6.2 Sol", efforts, "medium"),
        new_model_info("gpt-6.2-astra", "GPT-6.2 Astra", efforts, "medium"),
        new_model_info("gpt-6.1-terra", "GPT-6.1 Terra", efforts, "medium"),
        new_model_info("gpt-6-luna", "GPT-6 Luna", efforts, "medium"),
    };
}

void CodexProvider::configure(std::filesystem::path, std::string app_version)
{
    m_context->set_app_version(std::move(app_version));
}

std::string CodexProvider::find_executable()
{
    auto search = codex_executable_search();
    if (m_context->config.search_dirs)
        search.dirs = *m_context->config.search_dirs;
    return search_executable(search);
}

asio::awaitable<std::string> CodexProvider::probe_version(std::string executable)
{
    return probe_cli_version(std::move(executable), { "--version" }, m_context->config.command_limit);
}

std::optional<AgentCommand> CodexProvider::install_command()
{
    std::string line = fmt::format("curl -fsSL {} | sh", m_context->config.install_script_url);
    return AgentCommand { .label = line, .program = "sh", .args = { "-c", line }, .built_in = false };
}

UpdatePlan CodexProvider::update_plan(std::string executable)
{
    VendorMarkers markers { .contained = { "/packages/standalone/" }, .plain_lowercase_suffixes = {} };
    return vendor_or_npm_update_plan(executable, markers, "codex update", kNpmPackage);
}

namespace {

asio::awaitable<Result<std::string>> codex_latest_version(
    HttpClient http, std::shared_ptr<CodexContext> context, UpdatePlan plan)
{
    const CodexConfig& config = context->config;
    if (!std::holds_alternative<VendorInstaller>(plan.kind))
        co_return co_await npm_latest_version(http, std::string(kNpmPackage), config.versions);
    auto document = co_await fetch_release_json(http, config.release_channel_url, config.versions);
    if (!document)
        co_return document.error();
    std::string version;
    if (document->is_object()) {
        auto tag = document->find("tag_name");
        if (tag != document->end() && tag->is_string() && tag->get_ref<const std::string&>().starts_with("rust-v"))
            version = tag->get_ref<const std::string&>().substr(6);
    }
    co_return parse_release_version(version);
}

asio::awaitable<Result<AccountStatus>> codex_account_status(
    std::shared_ptr<CodexContext> context, std::string executable, std::optional<fs::path> account_dir)
{
    std::vector<std::string> args = words("login status");
    auto output = co_await run_cli_captured(executable, std::move(args), codex_environment(account_dir),
        context->config.command_limit, context->config.kill_grace);
    co_return codex_status_from(output, codex_home_dir(account_dir), context->config.auth_claim);
}

asio::awaitable<Result<void>> codex_sign_out(
    std::shared_ptr<CodexContext> context, std::string executable, std::optional<fs::path> account_dir)
{
    // No kept process may go on with the sign-in that is being removed.
    stop_app_servers(context, account_process_key(account_dir));
    std::vector<std::string> args = words("logout");
    auto output = co_await run_cli_captured(executable, std::move(args), codex_environment(account_dir),
        context->config.command_limit, context->config.kill_grace);
    if (output.code == 0)
        co_return Result<void>();
    std::string reason = cut_reason(output.stderr_text);
    if (reason.empty())
        reason = cut_reason(output.stdout_text);
    if (reason.empty())
        reason = "no reason given";
    co_return Error(fmt::format("Codex did not sign out: {}", reason));
}

}  // namespace

asio::awaitable<Result<std::string>> CodexProvider::latest_version(UpdatePlan plan)
{
    return codex_latest_version(m_http, m_context, std::move(plan));
}

asio::awaitable<Result<AccountStatus>> CodexProvider::account_status(
    std::string executable, std::optional<fs::path> account_dir)
{
    return codex_account_status(m_context, std::move(executable), std::move(account_dir));
}

SignInSession CodexProvider::sign_in(asio::any_io_executor ex, std::string executable,
    std::optional<fs::path> account_dir, OutputCallback on_output, LinkCallback on_link)
{
    return spawn_interactive_command(ex, std::move(executable), { "login" }, codex_environment(account_dir),
        std::move(on_link), std::move(on_output), m_context->config.kill_grace);
}

asio::awaitable<Result<void>> CodexProvider::sign_out(std::string executable, std::optional<fs::path> account_dir)
{
    return codex_sign_out(m_context, std::move(executable), std::move(account_dir));
}

asio::awaitable<TurnResult> CodexProvider::execute_turn(TurnRequest request)
{
    return run_codex_turn(m_context, std::move(request));
}

void CodexProvider::stop_processes() { stop_app_servers(m_context, std::nullopt); }

std::optional<uint32_t> CodexProvider::app_server_pid(const std::string& key) const
{
    return brelvane::app_server_pid(m_context, key);
}

}  // namespace brelvane
