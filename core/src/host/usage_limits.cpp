// Usage limits: an account that hit its plan's limit is marked until its
// reset time, and, when the user allows it, new chats move to the next
// usable account of the same agent.

#include "host/host.h"

#include "base/host_paths.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

constexpr uint64_t kDefaultLimitMs = 3600000;

// An expired mark needs no erasing: once its time is at or before `now`, the account counts as
// usable again. An account whose state is not known is never picked.
bool account_usable(const HostState& state, std::string_view agent_id, const AccountRecord& record, uint64_t now)
{
    if (!record.state || !record.state->signed_in || record.state->api_billing)
        return false;
    auto it = state.usage_marks.find(account_key(agent_id, record.name));
    return it == state.usage_marks.end() || it->second <= now;
}

std::string account_label(const AccountRecord& record)
{
    if (record.state && !record.state->email.empty())
        return record.state->email;
    return "another account";
}

}  // namespace

// Gives the label of the account that new chats now run on, or none when they stay where they are.
asio::awaitable<std::optional<std::string>> Host::handle_usage_limit(
    std::shared_ptr<Provider> agent, std::string account, uint64_t reset_at)
{
    // Keeps the host alive while the coroutine is suspended in the settings write below.
    auto self = shared_from_this();
    const std::string agent_id(agent->provider_id());
    const uint64_t now = now_ms();
    std::optional<AccountRecord> picked;
    {
        auto locked = state.lock();
        // Marked before any early return, so the limit is remembered even when switching is off. A
        // reset time of 0 or in the past becomes one hour from now.
        locked->usage_marks[account_key(agent_id, account)] = reset_at > now ? reset_at : now + kDefaultLimitMs;
        auto it = locked->statuses.find(agent_id);
        if (it == locked->statuses.end())
            co_return std::nullopt;
        const AgentStatus& status = it->second;
        const auto& accounts = status.accounts;
        if (status.account != account) {
            // Another turn or the user moved new chats meanwhile: tell that.
            auto current = std::find_if(accounts.begin(), accounts.end(), [&](const AccountRecord& r) { return r.name == status.account; });
            if (current != accounts.end() && account_usable(*locked, agent_id, *current, now))
                co_return account_label(*current);
            co_return std::nullopt;
        }
        if (!settings->settings_snapshot().switch_at_limit)
            co_return std::nullopt;
        auto position = std::find_if(accounts.begin(), accounts.end(), [&](const AccountRecord& r) { return r.name == account; });
        if (position == accounts.end())
            co_return std::nullopt;
        const size_t p = static_cast<size_t>(position - accounts.begin());
        // Starts after the limited account and wraps round, never trying that account itself: with
        // 3 accounts and p = 2, the order is 0, then 1. A single account leaves nothing to try.
        for (size_t step = 1; step < accounts.size(); ++step) {
            const AccountRecord& candidate = accounts[(p + step) % accounts.size()];
            if (account_usable(*locked, agent_id, candidate, now)) {
                // A copy, because the list may change once the state lock is released.
                picked = candidate;
                break;
            }
        }
        if (!picked)
            co_return std::nullopt;
    }
    std::function<void(SettingsData&)> edit = [agent_id, name = picked->name](SettingsData& data) {
        choose_active_account(data, agent_id, name);
    };
    // The state lock ended with the block above, so it is not held across this suspension.
    co_await write_settings(std::move(edit));
    apply_active_account(agent_id);
    const std::string label = account_label(*picked);
    push_log(fmt::format("{}: the usage limit was reached; new chats run on {}.", agent->display_name(), label));
    co_return label;
}

}  // namespace brelvane
