/*
 * Holds the state that the chat turns share and the operations they use on it: a gate and a status
 * for each agent, the log, account folders, and the stopping of turns. Turns sit in two maps keyed
 * by chat, one for admission and one for running, and both are read and changed under the state
 * lock. Work that can call outside code, such as change callbacks and cancellation, happens after
 * that lock is released.
 */
#include "host/host.h"

#include "base/host_paths.h"
#include "base/log.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

std::map<std::string, AsyncGate, std::less<>> gates_for(const std::vector<std::shared_ptr<Provider>>& providers)
{
    std::map<std::string, AsyncGate, std::less<>> gates;
    for (const auto& agent : providers)
        gates.try_emplace(std::string(agent->provider_id()));
    return gates;
}

}  // namespace

// The later initialisers read the members data_dir and providers, because the config's own copies
// have been moved from.
Host::Host(HostConfig&& config)
    : data_dir(std::move(config.data_dir))
    , version(std::move(config.version))
    , providers(std::move(config.providers))
    , settings(std::move(config.settings))
    , workspace_dir(data_dir / "workspace")
    , turns_dir(data_dir / "turns")
    , timings(config.timings)
    , m_on_change(config.on_change ? std::make_shared<const ChangeCallback>(std::move(config.on_change)) : nullptr)
    , m_executor(std::move(config.executor))
    , m_blocking(config.blocking)
    , m_gates(gates_for(providers))
    , m_relay_settings(std::move(config.relay_settings))
{
    auto locked = state.lock();
    for (const auto& agent : providers)
        locked->statuses.try_emplace(std::string(agent->provider_id()));
}

std::shared_ptr<Host> Host::create(HostConfig config)
{
    std::shared_ptr<Host> host(new Host(std::move(config)));
    // A save that failed shows in the log as well as on standard error.
    std::weak_ptr<Host> weak = host;
    // The sink holds the host weakly: the host owns the settings, so a strong pointer here would
    // form a cycle and neither would be freed.
    if (host->settings)
        host->settings->set_problem_sink([weak](const std::string& line) {
            if (auto alive = weak.lock())
                alive->push_log(line);
        });
    return host;
}

void Host::notify_change() const
{
    if (!m_on_change)
        return;
    // An exception stops here, since callers have work left after the call: run_turn_task still
    // has to release the agent's gate.
    try {
        (*m_on_change)();
    } catch (...) {
        log_line("host", fmt::format("the change callback failed: {}", exception_text(std::current_exception())));
    }
}

void Host::push_log(std::string text)
{
    {
        // The inner scope ends the lock before notify_change, so a callback may lock the state
        // itself.
        auto locked = state.lock();
        // Newest entries are at the front, so trimming from the back drops the oldest.
        locked->log.push_front(LogEntry { std::move(text), now_ms() });
        while (locked->log.size() > kMaxLogEntries)
            locked->log.pop_back();
    }
    notify_change();
}

std::vector<std::string> Host::account_names(std::string_view agent_id) const
{
    // The empty name stands for the default account and comes first, even for an agent with no
    // added accounts.
    std::vector<std::string> names { "" };
    SettingsData data = settings->settings_snapshot();
    if (auto it = data.accounts.find(std::string(agent_id)); it != data.accounts.end()) {
        for (auto& added : it->second.added)
            names.push_back(std::move(added));
    }
    return names;
}

Result<std::optional<std::filesystem::path>> Host::account_dir(std::string_view agent_id, std::string_view account) const
{
    // Success without a folder means the default account; an error means the account must not be
    // used at all.
    if (account.empty())
        return std::optional<std::filesystem::path>();
    // Only the host's own agents and account ids this program makes: both
    // become folder names. The settings file is outside input.
    std::optional<std::filesystem::path> folder;
    if (find_agent(agent_id))
        folder = brelvane::account_dir(data_dir, agent_id, account);
    if (!folder)
        return Error(std::string(kUnknownAccountText));
    return folder;
}

std::shared_ptr<Provider> Host::find_agent(std::string_view agent_id) const
{
    for (const auto& agent : providers) {
        if (agent->provider_id() == agent_id)
            return agent;
    }
    return nullptr;
}

std::shared_ptr<Provider> Host::selected_agent() const
{
    // A saved provider id that matches no agent falls back to the first one; the result is null
    // only when there are no agents.
    if (auto agent = find_agent(settings->settings_snapshot().provider))
        return agent;
    return providers.empty() ? nullptr : providers.front();
}

AsyncGate Host::agent_gate(std::string_view agent_id) const
{
    if (auto it = m_gates.find(agent_id); it != m_gates.end())
        return it->second;
    return AsyncGate();
}

std::optional<GateGuard> Host::try_enter_gate(const AsyncGate& gate) { return gate.try_read(); }

std::string site_host(std::string_view url)
{
    if (url.starts_with("https://"))
        url.remove_prefix(8);
    else if (url.starts_with("http://"))
        url.remove_prefix(7);
    // Without a slash, find gives npos and substr keeps the whole rest; a port stays in the
    // result.
    return std::string(url.substr(0, url.find('/')));
}

std::string turn_label(const TurnHandle& handle)
{
    if (handle.site_url.empty())
        return fmt::format("Chat {}", handle.chat);
    return fmt::format("Chat {} on {}", handle.chat, site_host(handle.site_url));
}

// The caller holds the state lock while the maps are read; the returned pointers keep the handles
// alive after it is released.
std::vector<std::shared_ptr<TurnHandle>> collect_turn_handles(const HostState& state)
{
    std::vector<std::shared_ptr<TurnHandle>> handles;
    handles.reserve(state.running.size() + state.starting.size());
    for (const auto& [key, handle] : state.running)
        handles.push_back(handle);
    for (const auto& [key, handle] : state.starting)
        handles.push_back(handle);
    return handles;
}

void Host::stop_all_turns()
{
    std::vector<std::shared_ptr<TurnHandle>> handles;
    {
        auto locked = state.lock();
        handles = collect_turn_handles(*locked);
    }
    for (const auto& handle : handles)
        handle->stop.cancel();
}

void Host::stop_chat_turns(std::string_view chat_key)
{
    std::vector<std::shared_ptr<TurnHandle>> handles;
    {
        // Turns still in admission are collected too, so a prompt waiting for its gate also stops.
        auto locked = state.lock();
        handles = collect_turn_handles(*locked);
    }
    for (const auto& handle : handles) {
        if (handle->chat_key == chat_key)
            handle->stop.cancel();
    }
}

}  // namespace brelvane

namespace brelvane {

bool remove_turn(std::multimap<std::string, std::shared_ptr<TurnHandle>>& map, const std::shared_ptr<TurnHandle>& handle)
{
    auto [first, last] = map.equal_range(handle->chat_key);
    for (auto it = first; it != last; ++it) {
        // Compares pointers, as one chat can have several turns under the same key. A handle that
        // is already gone gives false, so the error path of start_chat_turn can remove it again.
        if (it->second == handle) {
            map.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace brelvane
