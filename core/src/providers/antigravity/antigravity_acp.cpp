#include "providers/antigravity/antigravity_acp.h"

#include "base/json_util.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "providers/accounts.h"
#include "providers/discovery.h"
#include "providers/tools.h"
#include "settings/settings_files.h"

#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <sstream>

namespace brelvane {

using json = nlohmann::json;

namespace {

constexpr std::string_view kServerName = "brelvane";

// The value at a path of object members; null when any step is missing.
const json* at_pointer(const json& value, std::initializer_list<std::string_view> names)
{
    const json* at = &value;
    for (auto name : names) {
        at = json_member(*at, name);
        if (!at)
            return nullptr;
    }
    return at;
}

std::string id_text(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The agent keeps an OAuth token in these folders: private to the user.
void make_private_dir(const std::filesystem::path& dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
}

void forget_process_locked(AcpProcessTable& table, const AcpProcess* process)
{
    std::erase_if(table.processes, [process](const auto& entry) { return entry.second.get() == process; });
}

void forget_and_stop(const std::shared_ptr<AcpProcessTable>& table, const std::shared_ptr<AcpProcess>& process,
    std::chrono::milliseconds grace)
{
    {
        std::lock_guard lock(table->mutex);
        forget_process_locked(*table, process.get());
    }
    terminate_process_group(process->child, grace);
}

asio::awaitable<void> watch_acp_exit(
    std::shared_ptr<AcpProcess> process, std::shared_ptr<AcpProcessTable> table, std::chrono::milliseconds kill_grace)
{
    co_await process->child.wait_exit();
    // Whatever the agent started in its group may still hold the pipes.
    terminate_process_group(process->child, kill_grace);
    for (int i = 0; i < 50 && !process->rpc->is_closed(); ++i)
        co_await sleep_for(std::chrono::milliseconds(20));
    process->exited.cancel();
    idle_timer_cancel(*process->idle);
    process->sessions->close_all();
    std::lock_guard lock(table->mutex);
    forget_process_locked(*table, process.get());
}

asio::awaitable<RpcResult> serve_agent_request(std::string method, json params)
{
    co_return answer_agent_request(method, params);
}

json initialize_params(const std::string& app_version)
{
    return json {
        { "protocolVersion", 1 },
        { "clientCapabilities", { { "fs", { { "readTextFile", false }, { "writeTextFile", false } } }, { "terminal", false } } },
        { "clientInfo", { { "name", "brelvane-desktop" }, { "title", "Brelvane Desktop" }, { "version", app_version } } },
    };
}

json authenticate_params() { return json { { "methodId", "oauth-personal" } }; }

// One request of the handshake, or the agent's exit first: a helper the
// agent left behind may hold its output open, and then no answer comes.
asio::awaitable<RpcResult> handshake_request(std::shared_ptr<JsonRpcClient> rpc, std::string method, json params,
    std::chrono::milliseconds limit, CancelToken exited)
{
    if (!exited.is_cancelled()) {
        auto raced = co_await (rpc_request(std::move(rpc), std::move(method), std::move(params), limit) || exited.wait());
        if (raced.index() == 0)
            co_return std::move(std::get<0>(raced));
    }
    co_return RpcError("The agent process exited.", kRpcAgentExited);
}

// The exit is raced here, inside the once-cell, and not by each waiting turn:
// a failed handshake stops the agent, and a turn that raced that exit itself
// would report the exit instead of the handshake's error.
asio::awaitable<RpcResult> run_handshake(
    std::shared_ptr<JsonRpcClient> rpc, CancelToken exited, std::string app_version, AntigravityConfig config)
{
    auto initialized = co_await handshake_request(
        rpc, "initialize", initialize_params(app_version), config.request_limit, exited);
    if (!initialized)
        co_return initialized.error();
    auto authenticated
        = co_await handshake_request(rpc, "authenticate", authenticate_params(), config.request_limit, exited);
    if (!authenticated)
        co_return authenticated.error();
    if (initialized->is_object())
        co_return std::move(*initialized);
    co_return json::object();
}

}  // namespace

// ---------------------------------------------------------------------------
// Paths and launch

AntigravityPaths antigravity_paths_in(const std::filesystem::path& dir)
{
    return AntigravityPaths {
        dir / "runtime",
        dir / "profile",
        dir / "tmp",
        dir / "signed-in.json",
        dir / "tokens",
        dir / "session-versions.json",
    };
}

std::pair<std::filesystem::path, std::filesystem::path> account_profile(
    const AntigravityPaths& paths, const std::optional<std::filesystem::path>& account_dir)
{
    if (account_dir)
        return { *account_dir / "profile", *account_dir / "signed-in.json" };
    return { paths.profile_dir, paths.signed_in_file };
}

void AntigravityContext::configure(std::filesystem::path dir, std::string version)
{
    std::lock_guard lock(m_mutex);
    m_provider_dir = std::move(dir);
    m_app_version = std::move(version);
}

std::filesystem::path AntigravityContext::provider_dir() const
{
    std::lock_guard lock(m_mutex);
    return m_provider_dir;
}

std::string AntigravityContext::app_version() const
{
    std::lock_guard lock(m_mutex);
    return m_app_version;
}

void set_env_var(EnvMap& env, std::string_view name, std::optional<std::string> value)
{
    std::erase_if(env, [name](const auto& entry) { return ascii_iequal(entry.first, name); });
    if (value)
        env[std::string(name)] = std::move(*value);
}

void prepare_antigravity_profile(
    const std::filesystem::path& provider_dir, const std::optional<std::filesystem::path>& account_dir)
{
    AntigravityPaths paths = antigravity_paths_in(provider_dir);
    auto [profile, marker] = account_profile(paths, account_dir);
    make_private_dir(provider_dir);
    make_private_dir(profile);
    make_private_dir(profile / "antigravity-acp");
    make_private_dir(paths.tmp_dir);
    (void)write_file_if_changed(profile / "antigravity-acp" / "settings.json", kAntigravitySettings);
}

EnvMap antigravity_env(const AntigravityContext& context, const std::optional<std::filesystem::path>& account_dir)
{
    AntigravityPaths paths = context.paths();
    auto [profile, marker] = account_profile(paths, account_dir);

    EnvMap env = agent_child_env();
    for (std::string_view name : { "GEMINI_HOME", "AGY_ACP_CCPA_PROJECT", "AGY_ACP_ENABLE_OAUTH",
             "AGY_ACP_FORCE_FILE_STORAGE", "AGY_CLI_DISABLE_AUTO_UPDATE", "BROWSER", "GOOGLE_CLOUD_QUOTA_PROJECT",
             "GCLOUD_PROJECT", "CLOUDSDK_CORE_PROJECT" })
        set_env_var(env, name, std::nullopt);

    std::string ssh = "127.0.0.1 0 127.0.0.1 0";
    if (const char* own = std::getenv("SSH_CONNECTION"); own && *own && is_valid_utf8(own))
        ssh = own;
    set_env_var(env, "GEMINI_HOME", lossy_utf8(profile.native()));
    set_env_var(env, "AGY_ACP_FORCE_FILE_STORAGE", "1");
    set_env_var(env, "AGY_CLI_DISABLE_AUTO_UPDATE", "true");
    set_env_var(env, "SSH_CONNECTION", ssh);
    set_env_var(env, "PYTHONUNBUFFERED", "1");
    set_env_var(env, "TMPDIR", lossy_utf8(paths.tmp_dir.native()));
    return env;
}

std::vector<std::string> antigravity_acp_args(
    const AntigravityContext& context, const std::optional<std::filesystem::path>& account_dir)
{
    auto [profile, marker] = account_profile(context.paths(), account_dir);
    return { "acp", "--gemini-dir", lossy_utf8(profile.native()), "--app-data-dir", "antigravity-acp" };
}

void stop_idle_acp_process(std::weak_ptr<AcpProcess> weak_process, std::weak_ptr<AcpProcessTable> weak_table,
    std::chrono::milliseconds grace, uint64_t generation)
{
    auto process = weak_process.lock();
    auto table = weak_table.lock();
    if (!process || !table)
        return;
    {
        std::lock_guard lock(table->mutex);
        // A turn that took a use after the countdown fired keeps its process.
        if (!idle_timer_still_idle(*process->idle, generation))
            return;
        forget_process_locked(*table, process.get());
    }
    terminate_process_group(process->child, grace);
}

namespace {

// The kept process of `key` when it can serve `program`, with one use taken.
// Called under the table's lock.
std::shared_ptr<AcpProcess> take_kept_process_locked(AcpProcessTable& table, const std::string& key, const std::string& program)
{
    auto it = table.processes.find(key);
    if (it == table.processes.end())
        return nullptr;
    auto process = it->second;
    if (process->program != program || process->rpc->is_closed() || process->exited.is_cancelled())
        return nullptr;
    idle_timer_acquire(*process->idle);
    return process;
}

Result<std::shared_ptr<AcpProcess>> start_acp_process(const std::shared_ptr<AntigravityContext>& context,
    const std::string& program, const std::string& working_dir, const std::optional<std::filesystem::path>& account_dir)
{
    std::string key = account_process_key(account_dir);
    auto& table = *context->table;
    std::lock_guard lock(table.mutex);
    // Another turn may have started one while the profile was prepared.
    if (auto process = take_kept_process_locked(table, key, program))
        return process;

    auto process = std::make_shared<AcpProcess>();
    process->program = program;
    process->sessions = std::make_shared<AcpSessions>();
    auto started = start_jsonrpc_child(context->executor, program, antigravity_acp_args(*context, account_dir),
        antigravity_env(*context, account_dir), working_dir,
        RpcChildOptions { .jsonrpc_member = true, .stderr_name = "antigravity stderr", .kill_grace = context->config.kill_grace },
        [sessions = process->sessions](const std::string& method, const json& params) {
            route_session_update(*sessions, method, params);
        },
        [](std::string method, json params) -> std::optional<asio::awaitable<RpcResult>> {
            return serve_agent_request(std::move(method), std::move(params));
        });
    if (!started)
        return Error(started.error().message);
    process->rpc = std::move(started->client);
    process->idle = new_idle_stopper_of(
        context->executor, process, context->table, &stop_idle_acp_process, context->config.kill_grace, context->config.idle);
    process->child = std::move(started->child);
    spawn(context->executor, watch_acp_exit(process, context->table, context->config.kill_grace),
        "antigravity exit watcher");
    table.processes[key] = process;
    idle_timer_acquire(*process->idle);
    return process;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<AcpProcess>>> acquire_acp_process(std::shared_ptr<AntigravityContext> context,
    std::string program, std::string working_dir, std::optional<std::filesystem::path> account_dir)
{
    {
        std::lock_guard lock(context->table->mutex);
        if (auto process = take_kept_process_locked(*context->table, account_process_key(account_dir), program))
            co_return process;
    }
    auto preparing = run_blocking(context->blocking,
        [dir = context->provider_dir(), account_dir] { prepare_antigravity_profile(dir, account_dir); });
    co_await std::move(preparing);
    co_return start_acp_process(context, program, working_dir, account_dir);
}

namespace {

asio::awaitable<RpcResult> initialize_once(std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process)
{
    auto handshake = [rpc = process->rpc, exited = process->exited, version = context->app_version(),
                         config = context->config] { return run_handshake(rpc, exited, version, config); };
    auto initializing = process->init.get_or_init(std::move(handshake));
    RpcResult outcome = co_await std::move(initializing);
    if (!outcome)
        forget_and_stop(context->table, process, context->config.kill_grace);
    co_return outcome;
}

}  // namespace

asio::awaitable<RpcResult> antigravity_initialize(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process)
{
    // The handshake runs in a task of its own: a caller that stops waiting
    // (its turn was stopped) must not abandon it half-way, or the next caller
    // would send the same agent a second "initialize".
    auto handshake = spawn(context->executor, initialize_once(context, process), "antigravity initialize");
    auto done = co_await handshake.wait();
    if (!done)
        co_return RpcError(done.error().message, 0);
    co_return std::move(*done);
}

size_t stop_acp_processes(const std::shared_ptr<AntigravityContext>& context, std::optional<std::string> key)
{
    std::vector<std::shared_ptr<AcpProcess>> removed;
    {
        std::lock_guard lock(context->table->mutex);
        auto& processes = context->table->processes;
        if (key) {
            if (auto node = processes.extract(*key))
                removed.push_back(std::move(node.mapped()));
        } else {
            for (auto& entry : processes)
                removed.push_back(std::move(entry.second));
            processes.clear();
        }
    }
    for (auto& process : removed) {
        idle_timer_cancel(*process->idle);
        terminate_process_group(process->child, context->config.kill_grace);
    }
    return removed.size();
}

std::optional<uint32_t> acp_process_pid(const std::shared_ptr<AntigravityContext>& context, const std::string& key)
{
    std::lock_guard lock(context->table->mutex);
    auto it = context->table->processes.find(key);
    if (it == context->table->processes.end())
        return std::nullopt;
    return it->second->child.pid();
}

// ---------------------------------------------------------------------------
// Routing and updates

void route_session_update(AcpSessions& sessions, const std::string& method, const json& params)
{
    if (method != "session/update" || !params.is_object())
        return;
    const json* update = json_member(params, "update");
    const json* id = json_member(params, "sessionId");
    if (!update || !id)
        return;
    std::string session = id_text(*id);
    sessions.send(session, [update] { return *update; });
}

namespace {

const RE2& run_prefix()
{
    static const RE2 pattern("^(Run |MCP Tool )");
    return pattern;
}

const RE2& server_tool_prefix()
{
    static const RE2 pattern(fmt::format("^mcp_{}_([0-9a-f]{{6,}}_)?", kServerName));
    return pattern;
}

const RE2& server_name_pattern()
{
    static const RE2 pattern(fmt::format("^{}(_[0-9a-f]{{6,}})?$", kServerName));
    return pattern;
}

std::string strip_first(std::string text, const RE2& pattern)
{
    RE2::Replace(&text, pattern, "");
    return text;
}

// The text at a path when it is a non-empty string.
const std::string* first_text(const json& value, std::initializer_list<std::string_view> pointer)
{
    const json* at = at_pointer(value, pointer);
    if (!at)
        return nullptr;
    return at->is_string() && !at->get_ref<const std::string&>().empty() ? &at->get_ref<const std::string&>() : nullptr;
}

bool matches_server_name(const json* raw_input, std::string_view member)
{
    const std::string* name = raw_input ? json_text_member(*raw_input, member) : nullptr;
    return name && RE2::FullMatch(*name, server_name_pattern());
}

// One of our server's tools as the agent names it, and nothing after it.
const RE2& own_tool_title()
{
    static const RE2 pattern(fmt::format("mcp_{}_([0-9a-f]{{6,}}_)?[A-Za-z0-9_]+", kServerName));
    return pattern;
}

// A call that says it runs, edits, deletes or moves something is never ours,
// whatever its title; a kind that is not a text is not trusted either.
bool kind_may_be_ours(const json* kind)
{
    if (!kind || kind->is_null())
        return true;
    if (!kind->is_string())
        return false;
    const auto& text = kind->get_ref<const std::string&>();
    for (std::string_view refused : { "execute", "edit", "delete", "move" }) {
        if (ascii_iequal(text, refused))
            return false;
    }
    return true;
}

// Our own tool call: it does not claim to change anything, and its title
// (after the agent's run prefix) is wholly one of our tool names, or its raw
// input names our server. The model writes shell commands, so a title that
// only starts with or mentions our prefix does not count.
bool is_own_call(const json* tool_call)
{
    if (!tool_call || !tool_call->is_object())
        return false;
    if (!kind_may_be_ours(json_member(*tool_call, "kind")))
        return false;
    if (const std::string* title = json_text_member(*tool_call, "title")) {
        if (RE2::FullMatch(strip_first(*title, run_prefix()), own_tool_title()))
            return true;
    }
    const json* raw = json_member(*tool_call, "rawInput");
    return matches_server_name(raw, "ServerName") || matches_server_name(raw, "serverName");
}

std::optional<json> option_of_kind(const json* options, std::string_view kind)
{
    if (!options)
        return std::nullopt;
    for (const auto& option : *options) {
        const std::string* k = json_text_member(option, "kind");
        if (k && *k == kind)
            return option;
    }
    return std::nullopt;
}

json selected(const json& option_id)
{
    return json { { "outcome", { { "outcome", "selected" }, { "optionId", option_id } } } };
}

}  // namespace

std::string clean_tool_name(std::string_view title, const json* raw_input)
{
    std::string name = strip_first(std::string(title), run_prefix());
    name = strip_first(std::move(name), server_tool_prefix());
    if (name == "brelvane_call_tool" && raw_input && raw_input->is_object()) {
        for (auto pointer : { std::initializer_list<std::string_view> { "name" }, { "arguments", "name" }, { "Arguments", "name" } }) {
            if (const std::string* remote = first_text(*raw_input, pointer))
                return *remote;
        }
    }
    return name;
}

void handle_session_update(const json& update, AcpTurnText& state, const TurnEventSink& on_event)
{
    const std::string* kind = json_text_member(update, "sessionUpdate");
    if (!kind)
        return;
    if (*kind == "tool_call") {
        state.tool_seen = true;
        const std::string* title = json_text_member(update, "title");
        if (title && !title->empty())
            on_event(TurnTool { clean_tool_name(*title, json_member(update, "rawInput")) });
    } else if (*kind == "agent_message_chunk") {
        const std::string* text = first_text(update, { "content", "text" });
        if (!text)
            return;
        std::string piece = state.tool_seen && !state.reply.empty() ? "\n\n" + *text : *text;
        state.tool_seen = false;
        state.reply += piece;
        on_event(TurnText { std::move(piece) });
    }
}

RpcResult answer_agent_request(std::string_view method, const json& params)
{
    if (method != "session/request_permission")
        return RpcError(fmt::format("Brelvane Desktop does not offer {}.", method), kRpcMethodNotFound);
    const json* options = json_member(params, "options");
    if (options && !options->is_array())
        options = nullptr;
    if (is_own_call(json_member(params, "toolCall"))) {
        auto allow = option_of_kind(options, "allow_once");
        if (!allow || !allow->contains("optionId"))
            allow = option_of_kind(options, "allow_always");
        if (allow && allow->contains("optionId"))
            return selected(allow->at("optionId"));
    }
    auto reject = option_of_kind(options, "reject_once");
    if (reject && reject->contains("optionId"))
        return selected(reject->at("optionId"));
    return json { { "outcome", { { "outcome", "cancelled" } } } };
}

// ---------------------------------------------------------------------------
// Failures

namespace {

bool search(std::string_view text, const RE2& pattern)
{
    return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

const RE2& sign_in_needed()
{
    static const RE2 pattern("(?i)no browser is available|sign in|authenticat");
    return pattern;
}
const RE2& quota_hit()
{
    static const RE2 pattern("(?i)QUOTA_EXHAUSTED|quota|rate limit");
    return pattern;
}
const RE2& lost_session()
{
    static const RE2 pattern("(?i)session.{0,40}(not found|unknown|does not exist)|(unknown|no such) session");
    return pattern;
}

}  // namespace

AntigravityErrorText antigravity_error_text(const RpcError& error)
{
    static const std::string kSignedOut = "Antigravity is not signed in. Open Brelvane Desktop and sign in to Google again.";
    const std::string& message = error.message;
    if (error.code == -32000 || search(message, sign_in_needed()))
        return { kSignedOut, true };
    if (message.find("SUBSCRIPTION_REQUIRED") != std::string::npos)
        return { "Google requires an eligible Antigravity subscription for this account.", false };
    if (search(message, quota_hit()))
        return { fmt::format("Your Antigravity usage limit was reached ({}).", lossy_utf8(truncate_chars(message, 200))), false };
    return { fmt::format("Antigravity stopped with an error: {}", lossy_utf8(truncate_chars(message, 300))), false };
}

TurnOutcome map_antigravity_failure(const RpcError& error, AcpProcess& process, const std::string& session_out,
    const CancelToken& cancel, const AntigravityPaths& paths, const std::optional<std::filesystem::path>& account_dir)
{
    if (!session_out.empty() && search(error.message, lost_session())) {
        std::lock_guard lock(process.config_cache->mutex);
        process.config_cache->by_session.erase(session_out);
    }
    TurnOutcome outcome;
    if (cancel.is_cancelled()) {
        outcome.stopped = true;
        return outcome;
    }
    auto [text, signed_out] = antigravity_error_text(error);
    outcome.error = std::move(text);
    if (signed_out) {
        outcome.signed_out = true;
        std::error_code ec;
        std::filesystem::remove(account_profile(paths, account_dir).second, ec);
    } else {
        std::string lower = error.message;
        for (char& c : lower)
            c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        outcome.limited = lower.find("quota") != std::string::npos;
    }
    return outcome;
}

// ---------------------------------------------------------------------------
// Sessions

bool acp_truthy(const json* value)
{
    if (!value || value->is_null())
        return false;
    if (value->is_boolean())
        return value->get<bool>();
    if (value->is_number_integer() || value->is_number_unsigned())
        return value->get<int64_t>() != 0;
    if (value->is_number_float())
        return value->get<double>() != 0;
    if (value->is_string())
        return !value->get_ref<const std::string&>().empty();
    return true;
}

bool acp_supports_prompt_meta(const json& capabilities)
{
    return acp_truthy(at_pointer(capabilities, { "_meta", "antigravity", "systemPrompt", "append" }));
}

namespace {

std::vector<std::pair<std::string, std::string>> read_session_versions(const std::filesystem::path& file)
{
    std::vector<std::pair<std::string, std::string>> entries;
    auto text = read_file(file);
    if (!text)
        return entries;
    // ordered_json keeps the file's order, oldest first.
    auto parsed = parse_outside_ordered_json(*text);
    if (!parsed.is_object())
        return entries;
    for (auto& [id, version] : parsed.items()) {
        if (version.is_string())
            entries.emplace_back(id, version.get<std::string>());
    }
    return entries;
}

constexpr size_t kMaxSessionVersions = 500;

}  // namespace

std::optional<std::string> session_version(AntigravityContext& context, const std::string& session_id)
{
    std::lock_guard lock(context.session_versions_mutex);
    for (auto& [id, version] : read_session_versions(context.paths().session_versions_file)) {
        if (id == session_id)
            return version;
    }
    return std::nullopt;
}

void record_session_version(AntigravityContext& context, const std::string& session_id, const std::string& version)
{
    std::lock_guard lock(context.session_versions_mutex);
    auto file = context.paths().session_versions_file;
    auto entries = read_session_versions(file);
    std::erase_if(entries, [&](const auto& entry) { return entry.first == session_id; });
    entries.emplace_back(session_id, version);
    if (entries.size() > kMaxSessionVersions)
        entries.erase(entries.begin(), entries.begin() + static_cast<ptrdiff_t>(entries.size() - kMaxSessionVersions));
    std::string text = "{";
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i)
            text += ',';
        text += json(entries[i].first).dump(-1, ' ', false, json::error_handler_t::replace);
        text += ':';
        text += json(entries[i].second).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    text += '}';
    (void)write_private_atomic(file, text);
}

json antigravity_mcp_servers(const std::string& mcp_url, const std::filesystem::path& token_file)
{
    EnvOverrides extra { { "BRELVANE_TOOL_CATALOG", "1" }, { "BRELVANE_TOKEN_FILE", lossy_utf8(token_file.native()) } };
    auto bridge = mcp_bridge_command(mcp_url, std::nullopt, extra);
    json env = json::array();
    for (auto& [name, value] : bridge.env)
        env.push_back(json { { "name", name }, { "value", value } });
    json server { { "name", kServerName }, { "command", bridge.program }, { "args", bridge.args }, { "env", std::move(env) } };
    return json::array({ std::move(server) });
}

namespace {

json session_params(const AcpSessionRequest& request)
{
    return json { { "cwd", request.cwd }, { "mcpServers", request.mcp_servers } };
}

json new_session_params(const AcpSessionRequest& request, bool prompt_meta)
{
    json params = session_params(request);
    if (prompt_meta) {
        params["_meta"] = json { { "antigravity",
            { { "systemPrompt", { { "append", agent_system_prompt(request.chat_id, request.site, true) } } } } } };
    }
    return params;
}

std::optional<json> config_options_of(const json& result)
{
    if (const json* options = json_member(result, "configOptions"))
        return *options;
    return std::nullopt;
}

void cache_options(AcpProcess& process, const std::string& id, std::optional<json> options)
{
    std::lock_guard lock(process.config_cache->mutex);
    process.config_cache->by_session[id] = std::move(options);
}

}  // namespace

std::string acp_session_id(const json& result)
{
    const json* value = json_member(result, "sessionId");
    if (!value)
        return {};
    if (value->is_string())
        return value->get<std::string>();
    if (value->is_number_unsigned())
        return std::to_string(value->get<uint64_t>());
    if (value->is_number_integer())
        return std::to_string(value->get<int64_t>());
    return {};
}

asio::awaitable<Result<AcpSession, RpcError>> open_antigravity_session(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process, AcpSessionRequest request)
{
    const json& caps = request.capabilities;
    if (!request.session_id.empty()) {
        {
            std::lock_guard lock(process->config_cache->mutex);
            auto it = process->config_cache->by_session.find(request.session_id);
            if (it != process->config_cache->by_session.end()) {
                AcpSession reused;
                reused.id = request.session_id;
                reused.config_options = it->second;
                co_return reused;
            }
        }
        auto looking_up = run_blocking(
            context->blocking, [context, id = request.session_id] { return session_version(*context, id); });
        auto version = co_await std::move(looking_up);
        std::string method;
        if (acp_truthy(at_pointer(caps, { "sessionCapabilities", "resume" })))
            method = "session/resume";
        else if (acp_truthy(at_pointer(caps, { "loadSession" })))
            method = "session/load";
        if (version && *version == request.agent_version && !method.empty()) {
            json params = session_params(request);
            params["sessionId"] = request.session_id;
            auto reopened = co_await rpc_request(process->rpc, method, std::move(params), context->config.request_limit);
            if (reopened) {
                auto options = config_options_of(*reopened);
                cache_options(*process, request.session_id, options);
                AcpSession reopened_session;
                reopened_session.id = request.session_id;
                reopened_session.config_options = std::move(options);
                co_return reopened_session;
            }
            // No answer is no refusal: the chat keeps its session for a later turn.
            if (reopened.error().code == kRpcTimedOut || reopened.error().code == kRpcAgentExited)
                co_return reopened.error();
        }
    }
    bool prompt_meta = acp_supports_prompt_meta(caps);
    auto created = co_await rpc_request(
        process->rpc, "session/new", new_session_params(request, prompt_meta), context->config.request_limit);
    if (!created)
        co_return created.error();
    std::string id = acp_session_id(*created);
    if (id.empty())
        co_return RpcError("Antigravity opened a session but gave no session id.", 0);
    auto options = config_options_of(*created);
    cache_options(*process, id, options);
    auto recording = run_blocking(context->blocking,
        [context, id, version = request.agent_version] { record_session_version(*context, id, version); });
    co_await std::move(recording);
    AcpSession fresh;
    fresh.id = id;
    fresh.fresh = true;
    fresh.config_options = std::move(options);
    co_return fresh;
}

namespace {

asio::awaitable<void> send_close(std::shared_ptr<JsonRpcClient> rpc, json params, std::chrono::milliseconds limit)
{
    (void)co_await rpc_request(std::move(rpc), "session/close", std::move(params), limit);
}

}  // namespace

void close_antigravity_session(
    const std::shared_ptr<AntigravityContext>& context, std::shared_ptr<JsonRpcClient> rpc, std::string session_id)
{
    json params { { "sessionId", std::move(session_id) } };
    spawn(context->executor, send_close(std::move(rpc), std::move(params), context->config.request_limit),
        "antigravity session close");
}

const json* find_config_option(const std::optional<json>& options, std::string_view name)
{
    if (!options || !options->is_array())
        return nullptr;
    for (const auto& option : *options) {
        const std::string* type = json_text_member(option, "type");
        if (!type || *type != "select")
            continue;
        const std::string* id = json_text_member(option, "id");
        const std::string* category = json_text_member(option, "category");
        if ((id && *id == name) || (category && *category == name))
            return &option;
    }
    return nullptr;
}

namespace {

bool offers(const json& option, const std::string& value)
{
    for (auto& [choice, label] : select_option_choices(option)) {
        if (choice == value)
            return true;
    }
    return false;
}

bool is_current(const json& option, const std::string& value)
{
    const std::string* current = json_text_member(option, "currentValue");
    return current && *current == value;
}

json set_config_params(const std::string& session_id, const std::string& config_id, const std::string& value)
{
    return json { { "sessionId", session_id }, { "configId", config_id }, { "value", value } };
}

asio::awaitable<Result<std::optional<json>, RpcError>> set_config_option(std::shared_ptr<AntigravityContext> context,
    std::shared_ptr<AcpProcess> process, std::string session_id, std::string config_id, std::string value)
{
    auto result = co_await rpc_request(process->rpc, "session/set_config_option",
        set_config_params(session_id, config_id, value), context->config.request_limit);
    if (!result)
        co_return result.error();
    std::optional<json> options;
    if (const json* list = json_member(*result, "configOptions"); list && list->is_array())
        options = *list;
    cache_options(*process, session_id, options);
    co_return options;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>, RpcError>> apply_antigravity_config(
    std::shared_ptr<AntigravityContext> context, std::shared_ptr<AcpProcess> process, std::string session_id,
    std::optional<json> options, std::string model, std::string effort)
{
    if (!model.empty() && model != "default") {
        const json* option = find_config_option(options, "model");
        std::optional<std::string> config_id = "model";
        if (option) {
            if (!offers(*option, model))
                co_return std::optional<std::string>(
                    fmt::format("Antigravity does not offer {} to this Google account. Pick another model.", model));
            if (is_current(*option, model))
                config_id.reset();
            else if (const std::string* id = json_text_member(*option, "id"))
                config_id = *id;
        }
        if (config_id) {
            auto set = co_await set_config_option(context, process, session_id, *config_id, model);
            if (!set)
                co_return set.error();
            if (*set)
                options = std::move(*set);
        }
    }
    if (!effort.empty()) {
        const json* option = find_config_option(options, "thought_level");
        std::optional<std::string> config_id = "thought_level";
        if (option) {
            if (is_current(*option, effort) || !offers(*option, effort))
                config_id.reset();
            else if (const std::string* id = json_text_member(*option, "id"))
                config_id = *id;
        }
        if (config_id) {
            auto set = co_await set_config_option(context, process, session_id, *config_id, effort);
            if (!set)
                co_return set.error();
        }
    }
    co_return std::optional<std::string>();
}

}  // namespace brelvane
