/*
 * Finds, installs, updates and signs in the `agy` program, learns its models and passes turns on
 * to it. The provider's methods are mostly thin: they hand copies of their settings and shared
 * pointers to free coroutines, which can therefore outlive the call that started them. A marker
 * file ties the account steps together: a sign-in that exits with 0 writes it, the account status
 * depends on it, and sign-out deletes it. Model discovery fills a cache guarded by a mutex, from
 * which the model getters copy.
 */
#include "providers/antigravity/antigravity.h"

#include "base/home_dir.h"
#include "base/json_util.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "process/commands.h"
#include "providers/antigravity/antigravity_turn.h"
#include "providers/accounts.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace brelvane {

using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInstallSentence =
    "Download the Antigravity CLI from Google (about 400 MB) and check its SHA-512.";
constexpr std::string_view kBuiltInUpdateLabel = "Download from Google, SHA-512 checked";

// Compares the text of the direct parent folder and resolves no links: with "/r" as the runtime
// folder, "/r/agy" matches and "/r/bin/agy" does not.
bool in_runtime_dir(const std::string& executable, const fs::path& runtime_dir)
{
    return fs::path(executable).parent_path() == runtime_dir;
}

fs::path agent_token_file(const fs::path& profile) { return profile / "antigravity-acp" / "antigravity-oauth-token"; }

// ---------------------------------------------------------------------------
// Versions

asio::awaitable<std::string> antigravity_probe_version(
    std::string executable, fs::path runtime_dir, std::chrono::steady_clock::duration limit)
{
    std::vector<std::string> args { "--version" };
    std::string version = co_await probe_cli_version(executable, std::move(args), limit);
    if (!version.empty() || !in_runtime_dir(executable, runtime_dir))
        co_return version;
    // The downloaded program may not tell its version; the installer recorded it.
    auto record = read_json_file(runtime_dir / "install.json");
    if (!record)
        co_return std::string();
    const std::string* recorded = json_text_member(*record, "version");
    co_return recorded ? *recorded : std::string();
}

asio::awaitable<Result<std::string>> antigravity_latest_version(HttpClient http, AntigravityReleases releases)
{
    bool musl = is_musl();
    auto target = antigravity_target(releases.os_word, releases.arch_word, musl);
    if (!target)
        co_return Error("Antigravity has no CLI build for this computer.");
    std::string platform = target->platform;
    // The fetch requires a cancel token; this one is local and nobody cancels it.
    CancelToken never;
    auto manifest = co_await fetch_antigravity_manifest(http, std::move(platform), musl, releases, never);
    if (!manifest)
        co_return manifest.error();
    // The fetch can fail in two ways: the outer result carries its own error, and an empty inner
    // value stands for a manifest that could not be used.
    if (!*manifest)
        co_return Error("Google's release manifest was not what Brelvane Desktop expects.");
    co_return (*manifest)->version;
}

// ---------------------------------------------------------------------------
// Accounts

// The login command, started once its profile has been prepared on the
// blocking pool. The cancel token and the input queue are the caller's and
// exist before the command does, so a cancel or a pasted code that comes
// meanwhile still reaches it. When the command exits with 0 the marker is
// written; the exit code is passed on unchanged.
asio::awaitable<std::optional<int>> run_antigravity_sign_in(std::shared_ptr<AntigravityContext> context,
    asio::any_io_executor ex, std::string executable, std::optional<fs::path> account_dir, OutputCallback on_output,
    LinkCallback on_link, CancelToken cancel, QueueReceiver<std::string> input,
    std::function<std::chrono::system_clock::time_point()> clock)
{
    auto preparing = run_blocking(context->blocking,
        [dir = context->provider_dir(), account_dir] { prepare_antigravity_profile(dir, account_dir); });
    co_await std::move(preparing);
    // A cancel during the preparation is caught here, before any program has been started.
    if (cancel.is_cancelled())
        co_return std::nullopt;

    EnvMap env = antigravity_env(*context, account_dir);
    // Without a display the program prints its sign-in link instead of
    // opening a browser; the app opens it.
    set_env_var(env, "DISPLAY", std::nullopt);
    set_env_var(env, "WAYLAND_DISPLAY", std::nullopt);
    std::vector<std::string> args = antigravity_acp_args(*context, account_dir);
    args.emplace_back("--login");
    SignInSession command = spawn_interactive_command(ex, std::move(executable), std::move(args), std::move(env),
        std::move(on_link), std::move(on_output), context->config.kill_grace);

    // Each round handles one thing and then checks again for the end and for a cancel, so a long
    // run of pasted lines can't hold up a cancel. Lines already queued are passed on before the
    // loop waits.
    while (!command.task.is_finished()) {
        if (cancel.is_cancelled()) {
            // Asks the command to stop and returns at once, without waiting for its end. The
            // caller sees no exit code, just as when the cancel came before the start.
            command.cancel.cancel();
            co_return std::nullopt;
        }
        if (auto line = input.try_receive()) {
            command.input.push(std::move(*line));
            continue;
        }
        // A closed and drained queue brings no more lines, so it is left out of the wait; the
        // command's end or a cancel is all that can still happen.
        if (input.is_closed())
            co_await (command.task.wait() || cancel.wait());
        else
            co_await (command.task.wait() || cancel.wait() || input.wait_ready());
    }
    auto ended = co_await command.task.wait();
    // Either the task gave no result or the command ended without an exit code; both are reported
    // as no code, and no marker is written.
    if (!ended || !*ended)
        co_return std::nullopt;
    int code = **ended;
    // The marker is what `antigravity_account_status` takes as proof of a sign-in, so a non-zero
    // exit must not write it.
    if (code == 0) {
        fs::path marker = account_profile(context->paths(), account_dir).second;
        json content { { "at", rfc3339_millis(clock()) } };
        // Losing the marker only means signing in again.
        auto writing = run_blocking(context->blocking,
            [marker, text = content.dump()] { (void)write_file_if_changed(marker, text); });
        co_await std::move(writing);
    }
    co_return code;
}

// Without a readable marker the account counts as signed out, even if the agent's token file is
// there. With one, the address comes from the token file if that holds a non-empty one, and
// otherwise from the marker. The marker written by the sign-in above holds only a time, so the
// address can stay unset.
asio::awaitable<Result<AccountStatus>> antigravity_account_status(
    AntigravityPaths paths, std::optional<fs::path> account_dir)
{
    auto [profile, marker_file] = account_profile(paths, account_dir);
    AccountStatus status;
    auto marker = read_json_file(marker_file);
    if (!marker)
        co_return status;
    status.signed_in = true;
    status.plan = "Google account";
    if (auto token = read_json_file(agent_token_file(profile)); token && token->is_object()) {
        const std::string* email = json_text_member(*token, "id_token_email");
        if (email && !email->empty()) {
            status.email = *email;
            co_return status;
        }
    }
    if (const std::string* email = json_text_member(*marker, "email"))
        status.email = *email;
    co_return status;
}

// A file that is already gone counts as deleted, so signing out twice, or without ever having
// signed in, succeeds.
Result<void> delete_sign_in_file(const fs::path& path)
{
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return {};
    return Error(fmt::format("Antigravity's sign-in could not be deleted: {}", os_error_text(errno)));
}

asio::awaitable<Result<void>> antigravity_sign_out(std::shared_ptr<AntigravityContext> context,
    std::optional<fs::path> account_dir, std::chrono::milliseconds wait)
{
    // The agent must not go on with a sign-in that is being removed; give it
    // a moment to let go of its token file.
    if (stop_acp_processes(context, account_process_key(account_dir)) > 0)
        co_await sleep_for(wait);
    // The marker goes first: if deleting the token then fails, the error is reported but the
    // account already reads as signed out. If the marker can't be deleted, the token is left alone
    // and the account still reads as signed in.
    auto [profile, marker] = account_profile(context->paths(), account_dir);
    if (auto removed = delete_sign_in_file(marker); !removed)
        co_return removed;
    co_return delete_sign_in_file(agent_token_file(profile));
}

// ---------------------------------------------------------------------------
// Models

// Hands the process back to its idle countdown however discovery ends.
struct IdleUse {
    std::shared_ptr<AcpProcess> process;
    ~IdleUse() { idle_timer_release(*process->idle); }
};

// Models are learned by opening a session and reading the options it offers; no turn is run. The
// order is fixed: get a process, initialize it, then create the session.
asio::awaitable<Result<void>> antigravity_discover_models(std::shared_ptr<AntigravityContext> context,
    std::shared_ptr<AntigravityProvider::ModelCache> cache, std::string executable, std::string working_dir,
    std::optional<fs::path> account_dir)
{
    auto acquired = co_await acquire_acp_process(context, executable, working_dir, account_dir);
    if (!acquired)
        co_return acquired.error();
    std::shared_ptr<AcpProcess> process = *acquired;
    // Must stand directly after the process is acquired, ahead of the early returns below. It also
    // holds a shared pointer, so the process object lives until the release has run.
    IdleUse use { process };

    RpcResult init = co_await antigravity_initialize(context, process);
    if (!init)
        co_return Error(antigravity_error_text(init.error()).text);

    json params { { "cwd", working_dir }, { "mcpServers", json::array() } };
    auto created = co_await rpc_request(process->rpc, "session/new", std::move(params), context->config.request_limit);
    if (!created)
        co_return Error(antigravity_error_text(created.error()).text);

    std::string session_id = acp_session_id(*created);
    const json* agent_caps = json_member(*init, "agentCapabilities");
    const json* session_caps = agent_caps ? json_member(*agent_caps, "sessionCapabilities") : nullptr;
    // The session was opened only for its options. It is closed when it has an id and the agent's
    // answer to the initialization offers closing.
    if (!session_id.empty() && acp_truthy(session_caps ? json_member(*session_caps, "close") : nullptr))
        close_antigravity_session(context, process->rpc, session_id);

    std::optional<json> options;
    if (const json* list = json_member(*created, "configOptions"))
        options = *list;
    auto learned = models_from_config_options(options);
    // An answer without usable models is not an error; the cache keeps the rows it had.
    if (!learned)
        co_return Result<void>();
    // Taken after the last `co_await`, so the mutex is never held while the coroutine is
    // suspended. Rows and default are replaced under the same lock.
    std::lock_guard lock(cache->mutex);
    cache->models = std::move(learned->models);
    cache->default_model = std::move(learned->default_model);
    co_return Result<void>();
}

}  // namespace

// The runtime folder is listed first, ahead of the user's own folder and the system ones.
ExecutableSearch antigravity_executable_search(const fs::path& runtime_dir)
{
    ExecutableSearch search;
    search.dirs.push_back(lossy_utf8(runtime_dir.native()));
    search.dirs.push_back(lossy_utf8(home_dir().native()) + "/.local/bin");
    for (const char* dir : { "/usr/local/bin", "/usr/bin", "/opt/homebrew/bin" })
        search.dirs.emplace_back(dir);
    search.windows_names = { "agy.exe", "agy.cmd" };
    search.names = { "agy" };
    return search;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds_part = static_cast<std::time_t>(millis / 1000);
    auto fraction = millis % 1000;
    // Division rounds toward zero, so times before 1970 leave a negative rest. For -1500 ms the
    // parts are -1 s and -500 ms; the correction makes them -2 s and 500 ms, which prints as
    // 1969-12-31T23:59:58.500Z.
    if (fraction < 0) {
        fraction += 1000;
        seconds_part -= 1;
    }
    std::tm utc {};
    ::gmtime_r(&seconds_part, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
        utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

// Returns nothing when there is no model option or it has no choices, so a result has at least one
// model and a default taken from the list.
std::optional<LearnedModels> models_from_config_options(const std::optional<json>& options)
{
    const json* model_option = find_config_option(options, "model");
    if (!model_option)
        return std::nullopt;
    auto choices = select_option_choices(*model_option);
    if (choices.empty())
        return std::nullopt;

    std::vector<std::string> efforts;
    std::optional<std::string> default_effort;
    if (const json* levels = find_config_option(options, "thought_level")) {
        for (auto& [value, label] : select_option_choices(*levels))
            efforts.push_back(value);
        const std::string* current = json_text_member(*levels, "currentValue");
        // A current level that is not among the choices is dropped, leaving the default effort
        // unset.
        if (current && std::find(efforts.begin(), efforts.end(), *current) != efforts.end())
            default_effort = *current;
    }

    LearnedModels learned;
    // The first choice is the fallback. With choices "a" and "b", a current value of "b" makes "b"
    // the default; "c" or no current value leaves "a".
    learned.default_model = choices.front().first;
    if (const std::string* current = json_text_member(*model_option, "currentValue")) {
        for (auto& [value, label] : choices) {
            if (value == *current)
                learned.default_model = value;
        }
    }
    // Effort levels belong to the session and not to a model, so every row gets the same list and
    // the same default.
    for (auto& [value, label] : choices)
        learned.models.push_back(new_model_info(value, label, efforts, default_effort));
    return learned;
}

// The context reads `http` and `options` before they are moved into their own members. Members are
// initialized in the order the class declares them, so the context has to be declared ahead of
// those two.
AntigravityProvider::AntigravityProvider(asio::any_io_executor ex, HttpClient http, AntigravityOptions options)
    : m_context(std::make_shared<AntigravityContext>(std::move(ex), http.pool(), options.turns))
    , m_http(std::move(http))
    , m_options(std::move(options))
    , m_models(std::make_shared<ModelCache>())
{
    // A placeholder row, so that the list is not empty and the default names a row before the
    // first successful discovery.
    m_models->models.push_back(new_model_info("default", "Default model", {}, std::nullopt));
    m_models->default_model = "default";
}

// Returns a copy, because discovery may replace the rows as soon as the lock is released.
std::vector<ModelInfo> AntigravityProvider::model_rows() const
{
    std::lock_guard lock(m_models->mutex);
    return m_models->models;
}

std::string AntigravityProvider::default_model() const
{
    std::lock_guard lock(m_models->mutex);
    return m_models->default_model;
}

void AntigravityProvider::configure(fs::path provider_dir, std::string app_version)
{
    m_context->configure(std::move(provider_dir), std::move(app_version));
}

std::string AntigravityProvider::find_executable()
{
    return search_executable(antigravity_executable_search(m_context->paths().runtime_dir));
}

asio::awaitable<std::string> AntigravityProvider::probe_version(std::string executable)
{
    return antigravity_probe_version(std::move(executable), m_context->paths().runtime_dir, m_options.probe_limit);
}

// Offered only if a build exists for this system and processor. The empty program together with
// `built_in` means there is no command line to run; the work is done by `built_in_installer`.
std::optional<AgentCommand> AntigravityProvider::install_command()
{
    if (!antigravity_target(m_options.releases.os_word, m_options.releases.arch_word, false))
        return std::nullopt;
    return AgentCommand { .label = std::string(kInstallSentence), .program = {}, .args = {}, .built_in = true };
}

std::optional<InstallHandle> AntigravityProvider::built_in_installer(
    asio::any_io_executor ex, ProgressCallback on_progress)
{
    return start_antigravity_installer(
        std::move(ex), m_http, m_context->paths().runtime_dir, m_options.releases, std::move(on_progress));
}

// The place of the program decides who updates it: a copy in the runtime folder is downloaded
// anew, one that resolves to the user's ".local/bin/agy" runs its own update command, and for
// others no command is given.
UpdatePlan AntigravityProvider::update_plan(std::string executable)
{
    if (in_runtime_dir(executable, m_context->paths().runtime_dir)) {
        AgentCommand command {
            .label = std::string(kBuiltInUpdateLabel), .program = {}, .args = {}, .built_in = true
        };
        return UpdatePlan { .command = std::move(command), .kind = BuiltIn {} };
    }
    std::string resolved = normalize_path_text(resolved_path_text(executable));
    std::string home = lossy_utf8(home_dir().native());
    // Trailing slashes would spoil the comparison: "/home/u/" becomes "/home/u", which gives
    // "/home/u/.local/bin/agy".
    while (!home.empty() && home.back() == '/')
        home.pop_back();
    if (resolved == home + "/.local/bin/agy")
        return UpdatePlan { .command = vendor_update_command(executable, "agy update"), .kind = VendorInstaller {} };
    return UpdatePlan { .command = std::nullopt, .kind = Undetermined {} };
}

asio::awaitable<Result<std::string>> AntigravityProvider::latest_version(UpdatePlan)
{
    return antigravity_latest_version(m_http, m_options.releases);
}

asio::awaitable<Result<AccountStatus>> AntigravityProvider::account_status(
    std::string, std::optional<fs::path> account_dir)
{
    return antigravity_account_status(m_context->paths(), std::move(account_dir));
}

// Returns at once with the running task. The token and the queue are made before the task, so a
// line pushed while the profile is still being prepared waits in the queue until the command can
// take it.
SignInSession AntigravityProvider::sign_in(asio::any_io_executor ex, std::string executable,
    std::optional<fs::path> account_dir, OutputCallback on_output, LinkCallback on_link)
{
    CancelToken cancel;
    auto [input, lines] = make_unbounded_queue<std::string>();
    auto task = spawn(ex,
        run_antigravity_sign_in(m_context, ex, std::move(executable), std::move(account_dir), std::move(on_output),
            std::move(on_link), cancel, std::move(lines), m_options.clock),
        "antigravity sign-in");
    return SignInSession { .task = std::move(task), .cancel = cancel, .input = std::move(input) };
}

asio::awaitable<Result<void>> AntigravityProvider::sign_out(std::string, std::optional<fs::path> account_dir)
{
    return antigravity_sign_out(m_context, std::move(account_dir), m_options.sign_out_wait);
}

asio::awaitable<Result<void>> AntigravityProvider::discover_models(
    std::string executable, std::string working_dir, std::optional<fs::path> account_dir)
{
    return antigravity_discover_models(
        m_context, m_models, std::move(executable), std::move(working_dir), std::move(account_dir));
}

asio::awaitable<TurnResult> AntigravityProvider::execute_turn(TurnRequest request)
{
    return run_antigravity_turn(m_context, std::move(request));
}

// Passes no key at all, which differs from the empty key that stands for the default account in
// `antigravity_sign_out`.
void AntigravityProvider::stop_processes() { stop_acp_processes(m_context, std::nullopt); }

std::optional<uint32_t> AntigravityProvider::agent_pid(const std::string& key) const
{
    return acp_process_pid(m_context, key);
}

}  // namespace brelvane
