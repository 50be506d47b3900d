// Agent checks: whether an agent's program is installed, its version, which
// of its accounts are signed in and which one new chats run on. A check never
// waits for the agent's gate: while an update holds it, the stored status is
// the answer.

#include "host/host.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

// An account billed through the API does not count as usable even when signed in, and neither does
// one whose state is unknown.
bool usable(const std::optional<AccountStatus>& state) { return state && state->signed_in && !state->api_billing; }

// Two missing states are equal, and a missing one differs from any present one. The email and plan
// count too, so a change in either is reported as a status change.
bool account_states_equal(const std::optional<AccountStatus>& a, const std::optional<AccountStatus>& b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    return a->signed_in == b->signed_in && a->api_billing == b->api_billing && a->email == b->email && a->plan == b->plan;
}

// Gives an empty string when the agent has no entry in the settings. That is also the name the
// default account's record carries.
std::string active_account_setting(const SettingsStore& settings, const std::string& agent_id)
{
    SettingsData data = settings.settings_snapshot();
    auto it = data.accounts.find(agent_id);
    return it == data.accounts.end() ? std::string() : it->second.active;
}

// The arguments are held by value in this coroutine's frame, so the provider and the path outlive
// the caller's own copies while the spawned task runs.
asio::awaitable<Result<AccountStatus>> account_status_of(
    std::shared_ptr<Provider> agent, std::string path, std::optional<std::filesystem::path> folder)
{
    co_return co_await agent->account_status(std::move(path), std::move(folder));
}

asio::awaitable<std::string> version_of(std::shared_ptr<Provider> agent, std::string path)
{
    co_return co_await agent->probe_version(std::move(path));
}

}  // namespace

// Picks in three passes: the configured account if usable, then the first usable one in list
// order, then the configured one even though it is unusable. With "work" configured but signed out
// and the default account signed in, the default is taken. The setting itself is not changed, so
// "work" is picked again once a later choice finds it usable.
void choose_active_account(AgentStatus& status, std::string_view configured)
{
    const AccountRecord* chosen = nullptr;
    for (const auto& record : status.accounts) {
        if (record.name == configured && usable(record.state)) {
            chosen = &record;
            break;
        }
    }
    if (!chosen) {
        for (const auto& record : status.accounts) {
            if (usable(record.state)) {
                chosen = &record;
                break;
            }
        }
    }
    // Nothing is usable, so the configured account stays in place and its own state and error are
    // what the status shows.
    if (!chosen) {
        for (const auto& record : status.accounts) {
            if (record.name == configured) {
                chosen = &record;
                break;
            }
        }
    }
    if (chosen) {
        status.account = chosen->name;
        status.auth = chosen->state;
        status.error = chosen->error;
    } else {
        // Reached when no account is usable and the configured name has no record.
        status.account.clear();
        // The default account, when it has a record.
        status.auth.reset();
        status.error.clear();
        for (const auto& record : status.accounts) {
            if (record.name.empty()) {
                status.auth = record.state;
                status.error = record.error;
                break;
            }
        }
    }
}

// Compares by position, so the same accounts in another order count as a change.
bool account_records_equal(const std::vector<AccountRecord>& a, const std::vector<AccountRecord>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].name != b[i].name || a[i].error != b[i].error || !account_states_equal(a[i].state, b[i].state))
            return false;
    }
    return true;
}

// Decides whether refresh_agent tells the relay and the app. A field left out here could change
// without either being told.
bool agent_status_changed(const AgentStatus& stored, const AgentStatus& fresh)
{
    return stored.checked != fresh.checked || stored.path != fresh.path || stored.version != fresh.version
        || !account_states_equal(stored.auth, fresh.auth) || stored.error != fresh.error
        || stored.account != fresh.account || !account_records_equal(stored.accounts, fresh.accounts);
}

// Gives back the status that was replaced, or nothing for a first entry. try_emplace leaves its
// argument unmoved when the key exists, which is why `status` can still be moved from afterwards.
std::optional<AgentStatus> store_agent_status(
    std::map<std::string, AgentStatus>& statuses, const std::string& agent_id, AgentStatus status)
{
    auto [it, inserted] = statuses.try_emplace(agent_id, std::move(status));
    if (inserted)
        return std::nullopt;
    return std::exchange(it->second, std::move(status));
}

bool status_is_ready(const AgentStatus& status) { return !status.path.empty() && usable(status.auth); }

bool Host::is_agent_ready(std::string_view agent_id)
{
    auto locked = state.lock();
    auto it = locked->statuses.find(std::string(agent_id));
    return it != locked->statuses.end() && status_is_ready(it->second);
}

// Without an id the selected agent is checked. An empty answer means that there is no such agent,
// or that an update holds it and no status was stored yet.
asio::awaitable<std::optional<AgentStatus>> Host::check_agent(std::optional<std::string> agent_id)
{
    auto self = shared_from_this();
    std::shared_ptr<Provider> agent = agent_id ? find_agent(*agent_id) : selected_agent();
    if (!agent)
        co_return std::nullopt;
    const std::string id(agent->provider_id());
    // The entry is kept until this coroutine ends, so an update cannot take the gate for writing
    // in the middle of the check.
    auto entry = try_enter_gate(agent_gate(id));
    if (!entry) {
        // An update holds the agent: the stored status is the answer.
        auto locked = state.lock();
        auto it = locked->statuses.find(id);
        if (it == locked->statuses.end())
            co_return std::nullopt;
        co_return it->second;
    }
    AgentStatus status = co_await refresh_agent(std::move(agent));
    co_return status;
}

asio::awaitable<AgentStatus> Host::refresh_agent(std::shared_ptr<Provider> agent)
{
    auto self = shared_from_this();
    const std::string id(agent->provider_id());
    uint64_t number;
    {
        auto locked = state.lock();
        // Checks of one agent may overlap. The number records the order in which they started, for
        // the comparison before storing.
        number = ++locked->checks_started[id];
    }

    AgentStatus fresh;
    fresh.path = agent->find_executable();
    fresh.checked = true;
    // Without an executable the version and account list stay empty, and that is stored as the
    // agent's status.
    if (!fresh.path.empty()) {
        const std::vector<std::string> names = account_names(id);
        // Every account check and the version probe run at once. An account
        // without a folder of its own is not checked: the agent would answer
        // for its default account.
        std::vector<Result<Task<Result<AccountStatus>>>> checks;
        // Holds one element per name in the same order. An account whose folder cannot be told
        // gets an error in its place, so that the index still matches `names` below.
        checks.reserve(names.size());
        for (const auto& name : names) {
            auto folder = account_dir(id, name);
            if (!folder)
                checks.push_back(folder.error());
            else
                checks.push_back(spawn(executor(), account_status_of(agent, fresh.path, std::move(*folder)),
                    fmt::format("{} account check", agent->display_name())));
        }
        auto probe = spawn(executor(), version_of(agent, fresh.path), fmt::format("{} version probe", agent->display_name()));

        Result<std::string> version = co_await probe.wait();
        if (version)
            fresh.version = std::move(*version);
        for (size_t i = 0; i < names.size(); ++i) {
            AccountRecord record { names[i], {}, {} };
            if (!checks[i]) {
                record.error = checks[i].error().message;
            } else {
                // The outer result tells whether the task itself ran through, the inner one what
                // the agent answered. Either failure becomes the record's error and leaves its
                // state empty.
                Result<Result<AccountStatus>> result = co_await checks[i]->wait();
                if (!result)
                    record.error = result.error().message;
                else if (!*result)
                    record.error = result->error().message;
                else
                    record.state = std::move(**result);
            }
            fresh.accounts.push_back(std::move(record));
        }
    }

    bool changed = false;
    bool stored = false;
    {
        auto locked = state.lock();
        // The setting is read after the waiting is over, so an account switched while the checks
        // ran is taken into account.
        choose_active_account(fresh, active_account_setting(*settings, id));
        // A check started before the one that stored last is out of date.
        uint64_t& last = locked->checks_stored[id];
        // If checks 4 and 5 overlap and 5 stores first, `last` is 5 and check 4 stores nothing
        // when it ends. Its caller still gets what it found.
        if (number > last) {
            last = number;
            auto it = locked->statuses.find(id);
            changed = it == locked->statuses.end() || agent_status_changed(it->second, fresh);
            store_agent_status(locked->statuses, id, fresh);
            stored = true;
        }
    }
    if (changed) {
        send_relay_state();
        notify_change();
    }
    // Discovery follows a stored check even when nothing in the status changed, but not one that
    // came too late.
    if (stored)
        start_model_discovery(agent);
    co_return fresh;
}

// Asks the agent afresh about one account and stores nothing. The executable comes from the stored
// status, so the answer is false until a check has found the program.
asio::awaitable<bool> Host::check_account_status(std::string agent_id, std::string account)
{
    auto self = shared_from_this();
    auto agent = find_agent(agent_id);
    if (!agent)
        co_return false;
    std::string path;
    {
        auto locked = state.lock();
        if (auto it = locked->statuses.find(agent_id); it != locked->statuses.end())
            path = it->second.path;
    }
    auto folder = account_dir(agent_id, account);
    if (path.empty() || !folder)
        co_return false;
    Result<AccountStatus> result = co_await agent->account_status(path, std::move(*folder));
    co_return result && result->signed_in && !result->api_billing;
}

// Chooses again among the account records already stored, without asking the agent. The setting
// must be written before this call, since it is read from the store here.
void Host::apply_active_account(std::string_view agent_id)
{
    const std::string id(agent_id);
    auto agent = find_agent(id);
    {
        auto locked = state.lock();
        if (auto it = locked->statuses.find(id); it != locked->statuses.end())
            choose_active_account(it->second, active_account_setting(*settings, id));
    }
    if (agent)
        start_model_discovery(agent);
    send_relay_state();
    notify_change();
}

namespace {

asio::awaitable<void> run_agent_check(std::shared_ptr<Host> host, std::string agent_id)
{
    (void)co_await host->check_agent(std::move(agent_id));
}

}  // namespace

void Host::agent_check_task(std::string agent_id)
{
    (void)spawn(executor(), run_agent_check(shared_from_this(), std::move(agent_id)), "agent check");
}

}  // namespace brelvane
