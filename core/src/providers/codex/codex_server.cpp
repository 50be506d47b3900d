#include "providers/codex/codex_server.h"

#include "base/json_util.h"

#include "base/runtime.h"
#include "base/utf8.h"
#include "providers/accounts.h"
#include "providers/discovery.h"
#include "providers/tools.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <vector>

namespace brelvane {

using json = nlohmann::json;

namespace {

constexpr std::string_view kBridgeServer = "brelvane";

// A thread id as Codex writes it: a text, or a number given as decimal text.
std::optional<std::string> thread_id_text(const json& value)
{
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_number_unsigned())
        return std::to_string(value.get<uint64_t>());
    if (value.is_number_integer())
        return std::to_string(value.get<int64_t>());
    if (value.is_number_float())
        return value.dump();
    return std::nullopt;
}

bool contains_ascii_ci(std::string_view text, std::string_view needle)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (needle.size() > text.size())
        return false;
    for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < needle.size() && lower(text[at + i]) == lower(needle[i]))
            ++i;
        if (i == needle.size())
            return true;
    }
    return false;
}

// Removes every entry that holds this very record; other records under the
// same key stay. Called with the table's lock held.
void forget_app_server_locked(CodexServerTable& table, const CodexAppServer* server)
{
    std::erase_if(table.servers, [server](const auto& entry) { return entry.second.get() == server; });
}

asio::awaitable<void> watch_app_server_exit(
    std::shared_ptr<CodexAppServer> server, std::shared_ptr<CodexServerTable> table, std::chrono::milliseconds kill_grace)
{
    co_await server->child.wait_exit();
    // The npm program is a wrapper whose native server is its child in the
    // same group: when only the wrapper died, that child still holds the
    // pipes and the client would never see the end.
    terminate_process_group(server->child, kill_grace);
    // Let the reader take the last lines first, so that a reply already
    // written still reaches its request.
    for (int i = 0; i < 50 && !server->client->is_closed(); ++i)
        co_await sleep_for(std::chrono::milliseconds(20));
    idle_timer_cancel(*server->idle);
    server->routes->close_all();
    std::lock_guard lock(table->mutex);
    forget_app_server_locked(*table, server.get());
}

// Copies of the request's fields that make the thread parameters.
json codex_thread_params(const TurnRequest& request, json config)
{
    return json {
        { "cwd", request.working_dir },
        { "model", request.model },
        { "config", std::move(config) },
        { "approvalPolicy", codex_approval_policy() },
        { "sandbox", "read-only" },
        { "developerInstructions", agent_system_prompt(request.chat_id, request.site, false) },
    };
}

// Built outside the coroutines: GCC 12 cannot build brace-initialised JSON
// inside one.
json initialize_params(const std::string& app_version)
{
    return json {
        { "clientInfo", { { "name", "brelvane_desktop" }, { "title", "Brelvane Desktop" }, { "version", app_version } } },
        { "capabilities", { { "experimentalApi", true } } },
    };
}

json config_read_params(const std::string& working_dir)
{
    return json { { "cwd", working_dir }, { "includeLayers", false } };
}

asio::awaitable<Result<void>> initialize_app_server(
    std::shared_ptr<CodexAppServer> server, std::string app_version, CodexConfig config)
{
    auto result = co_await rpc_request(server->client, "initialize", initialize_params(app_version), config.initialize_limit);
    // A handshake whose opener was abandoned may have reached the server.
    if (result || contains_ascii_ci(result.error().message, "already initialized")) {
        rpc_notify(server->client, "initialized", std::nullopt);
        co_return Result<void>();
    }
    terminate_process_group(server->child, config.kill_grace);
    co_return Error(result.error().message);
}

asio::awaitable<RpcResult> serve_codex_request(std::string method, json params)
{
    co_return answer_codex_request(method, params);
}

// The client's own failures: the request never got the server's answer.
bool is_client_failure(const RpcError& error)
{
    return error.code == kRpcTimedOut || error.code == kRpcAgentExited;
}

Result<CodexThread> named_thread(const json& result, bool fresh)
{
    std::optional<std::string> id;
    if (const json* thread = json_member(result, "thread")) {
        if (const json* value = json_member(*thread, "id"))
            id = thread_id_text(*value);
    }
    if (!id || id->empty()) {
        return Error(fresh ? "Codex started a thread but gave no thread id."
                           : "Codex resumed the thread but gave no thread id.");
    }
    return CodexThread { std::move(*id), fresh };
}

}  // namespace

// ---------------------------------------------------------------------------
// Routing

std::optional<std::string> codex_notification_thread(const json& params)
{
    if (!params.is_object())
        return std::nullopt;
    if (auto it = params.find("threadId"); it != params.end())
        return thread_id_text(*it);
    const json* thread = json_member(params, "thread");
    if (!thread)
        return std::nullopt;
    const json* id = json_member(*thread, "id");
    if (!id)
        return std::nullopt;
    return thread_id_text(*id);
}

void route_codex_notification(CodexRoutes& routes, const std::string& method, const json& params)
{
    auto thread = codex_notification_thread(params);
    if (!thread)
        return;
    routes.send(*thread, [&] { return CodexNotification { method, params }; });
}

// ---------------------------------------------------------------------------
// The kept processes

EnvMap codex_environment(const std::optional<std::filesystem::path>& account_dir)
{
    if (!account_dir)
        return agent_child_env();
    return agent_env_with({ { "CODEX_HOME", lossy_utf8(account_dir->native()) } });
}

void stop_idle_app_server(std::weak_ptr<CodexAppServer> weak_server, std::weak_ptr<CodexServerTable> weak_table,
    std::chrono::milliseconds kill_grace, uint64_t generation)
{
    auto server = weak_server.lock();
    auto table = weak_table.lock();
    if (!server || !table)
        return;
    {
        std::lock_guard lock(table->mutex);
        if (!idle_timer_still_idle(*server->idle, generation))
            return;
        forget_app_server_locked(*table, server.get());
    }
    terminate_process_group(server->child, kill_grace);
}

Result<std::shared_ptr<CodexAppServer>> app_server_for(
    const std::shared_ptr<CodexContext>& context, const TurnRequest& request)
{
    std::string key = account_process_key(request.account_dir);
    auto& table = *context->table;
    std::lock_guard lock(table.mutex);
    if (auto it = table.servers.find(key); it != table.servers.end()) {
        auto server = it->second;
        if (server->executable == request.executable && !server->client->is_closed()) {
            idle_timer_acquire(*server->idle);
            return server;
        }
    }

    std::vector<std::string> args { "app-server", "-c", "thread_unload_delay_secs=0" };
    auto server = std::make_shared<CodexAppServer>();
    server->executable = request.executable;
    server->routes = std::make_shared<CodexRoutes>();
    auto started = start_jsonrpc_child(context->executor, request.executable, args,
        codex_environment(request.account_dir), request.working_dir,
        RpcChildOptions { .jsonrpc_member = false, .stderr_name = "codex stderr", .kill_grace = context->config.kill_grace },
        [routes = server->routes](const std::string& method, const json& params) {
            route_codex_notification(*routes, method, params);
        },
        [](std::string method, json params) -> std::optional<asio::awaitable<RpcResult>> {
            return serve_codex_request(std::move(method), std::move(params));
        });
    if (!started)
        return Error(fmt::format("Codex could not start: {}", started.error().message));
    server->client = std::move(started->client);
    server->idle = new_idle_stopper_of(
        context->executor, server, context->table, &stop_idle_app_server, context->config.kill_grace, context->config.idle);

    server->child = std::move(started->child);
    spawn(context->executor, watch_app_server_exit(server, context->table, context->config.kill_grace),
        "codex exit watcher");
    // An older record under the key is not signalled: it ends by its own
    // exit or its own idle stop.
    table.servers[key] = server;
    idle_timer_acquire(*server->idle);
    return server;
}

void stop_app_servers(const std::shared_ptr<CodexContext>& context, std::optional<std::string> key)
{
    std::vector<std::shared_ptr<CodexAppServer>> removed;
    {
        auto& table = *context->table;
        std::lock_guard lock(table.mutex);
        if (key) {
            if (auto node = table.servers.extract(*key))
                removed.push_back(std::move(node.mapped()));
        } else {
            for (auto& entry : table.servers)
                removed.push_back(std::move(entry.second));
            table.servers.clear();
        }
    }
    for (auto& server : removed) {
        idle_timer_cancel(*server->idle);
        terminate_process_group(server->child, context->config.kill_grace);
    }
}

std::optional<uint32_t> app_server_pid(const std::shared_ptr<CodexContext>& context, const std::string& key)
{
    std::lock_guard lock(context->table->mutex);
    auto it = context->table->servers.find(key);
    if (it == context->table->servers.end())
        return std::nullopt;
    return it->second->child.pid();
}

// ---------------------------------------------------------------------------
// Opening a thread

json codex_approval_policy()
{
    return json { { "granular",
        {
            { "mcp_elicitations", true },
            { "request_permissions", false },
            { "rules", false },
            { "sandbox_approval", false },
            { "skill_approval", false },
        } } };
}

json codex_thread_config(const TurnRequest& request, const json& codex_settings)
{
    static constexpr std::pair<std::string_view, std::string_view> kFixed[] = {
        { "features.shell_tool", "false" },
        { "features.unified_exec", "false" },
        { "features.view_image", "false" },
        { "features.apps", "false" },
        { "features.browser_use", "false" },
        { "features.computer_use", "false" },
        { "features.image_generation", "false" },
        { "features.plugins", "false" },
        { "features.tool_suggest", "false" },
        { "features.hooks", "false" },
        { "features.memories", "false" },
        { "features.multi_agent", "false" },
        { "features.sleep_tool", "false" },
        { "web_search", "disabled" },
    };
    json config = json::object();
    for (auto [name, value] : kFixed) {
        if (value == "false")
            config[std::string(name)] = false;
        else
            config[std::string(name)] = value;
    }

    auto bridge = mcp_bridge_command(request.mcp_url, request.agent_token, { { "BRELVANE_PDF_TEXT", "1" } });
    json env = json::object();
    for (auto& [name, value] : bridge.env)
        env[name] = value;
    config[fmt::format("mcp_servers.{}", kBridgeServer)] = json {
        { "command", bridge.program },
        { "args", bridge.args },
        { "env", std::move(env) },
        { "tool_timeout_sec", 3900u },
        { "default_tools_approval_mode", "approve" },
    };

    const json* servers = json_member(codex_settings, "config");
    servers = servers ? json_member(*servers, "mcp_servers") : nullptr;
    if (servers && servers->is_object()) {
        for (auto& [name, ignored] : servers->items()) {
            // A dotted name cannot be addressed as one setting path.
            if (name == kBridgeServer || name.find('.') != std::string::npos)
                continue;
            config[fmt::format("mcp_servers.{}.enabled", name)] = false;
        }
    }
    return config;
}

asio::awaitable<Result<CodexThread>> open_codex_session(std::shared_ptr<CodexContext> context,
    std::shared_ptr<CodexAppServer> server, std::string app_version, std::string working_dir, TurnRequest request)
{
    const CodexConfig& config = context->config;
    // Named, not a temporary of the co_await expression: GCC 12 destroys such
    // a temporary twice.
    auto handshake = [server, app_version, config] { return initialize_app_server(server, app_version, config); };
    auto initializing = server->initialized.get_or_init(std::move(handshake));
    auto initialized = co_await std::move(initializing);
    if (!initialized)
        co_return initialized.error();

    auto settings = co_await rpc_request(server->client, "config/read", config_read_params(working_dir), config.request_limit);
    if (!settings)
        co_return Error(fmt::format("Codex could not read its settings: {}", settings.error().message));

    json params = codex_thread_params(request, codex_thread_config(request, *settings));
    if (!request.session_id.empty()) {
        json resume = params;
        resume["threadId"] = request.session_id;
        resume["excludeTurns"] = true;
        auto resumed = co_await rpc_request(server->client, "thread/resume", std::move(resume), config.request_limit);
        if (resumed)
            co_return named_thread(*resumed, false);
        // Only the server's refusal means the thread is gone; a lost answer
        // keeps the chat's thread for the next turn.
        if (is_client_failure(resumed.error()))
            co_return Error(resumed.error().message);
    }
    auto started = co_await rpc_request(server->client, "thread/start", std::move(params), config.request_limit);
    if (!started)
        co_return Error(started.error().message);
    co_return named_thread(*started, true);
}

// ---------------------------------------------------------------------------
// Requests from the app server

namespace {

const RE2& approve_once_pattern()
{
    static const RE2 pattern(R"((?i)^(?:once|accept|approve|allow)(?:[_\s-]*(?:once|this[_\s-]*time))?$)");
    return pattern;
}

json elicitation_answer(const json& params)
{
    const json cancel { { "action", "cancel" } };
    const json* server = json_member(params, "serverName");
    if (!server || !server->is_string() || server->get_ref<const std::string&>() != kBridgeServer)
        return cancel;
    const json* mode = json_member(params, "mode");
    if (mode && mode->is_string() && mode->get_ref<const std::string&>() == "url")
        return cancel;
    const json* schema = json_member(params, "requestedSchema");
    if (!schema || !schema->is_object())
        return json { { "action", "accept" } };

    json content = json::object();
    const json* properties = json_member(*schema, "properties");
    if (properties && properties->is_object()) {
        for (auto& [name, property] : properties->items()) {
            std::vector<const json*> options;
            static const json null_option;
            if (const json* list = json_member(property, "enum"); list && list->is_array()) {
                for (const auto& option : *list)
                    options.push_back(&option);
            } else if (const json* list = json_member(property, "oneOf"); list && list->is_array()) {
                for (const auto& element : *list) {
                    const json* value = json_member(element, "const");
                    options.push_back(value ? value : &null_option);
                }
            }
            const json* choice = nullptr;
            for (const json* option : options) {
                if (!option->is_string())
                    continue;
                std::string_view text = trim_white_space(option->get_ref<const std::string&>());
                if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), approve_once_pattern())) {
                    choice = option;
                    break;
                }
            }
            if (choice) {
                content[name] = *choice;
                continue;
            }
            if (const json* fallback = json_member(property, "default"); fallback && !fallback->is_null())
                content[name] = *fallback;
        }
    }

    if (const json* required = json_member(*schema, "required"); required && required->is_array()) {
        for (const auto& name : *required) {
            if (!name.is_string() || !content.contains(name.get_ref<const std::string&>()))
                return cancel;
        }
    }
    return json { { "action", "accept" }, { "content", std::move(content) } };
}

}  // namespace

RpcResult answer_codex_request(std::string_view method, const json& params)
{
    static const json kDenied { { "decision", { { "denied", { { "rejection", "Brelvane Desktop runs Brelvane tools only." } } } } } };
    if (method == "applyPatchApproval" || method == "execCommandApproval")
        return kDenied;
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval")
        return json { { "decision", "decline" } };
    if (method == "item/permissions/requestApproval")
        return json { { "permissions", json::object() }, { "scope", "turn" } };
    if (method == "item/tool/requestUserInput")
        return json { { "answers", json::object() } };
    if (method == "mcpServer/elicitation/request")
        return elicitation_answer(params);
    return RpcError(fmt::format("Brelvane Desktop does not handle {}.", method), kRpcMethodNotFound);
}

}  // namespace brelvane
