// "removeAccount": takes one account of an agent off this computer. An added
// account's chats are stopped, it is signed out through the agent program,
// its folder is deleted and it leaves the settings; the default account is
// signed out. The agent's gate is held for writing meanwhile, so no check or
// turn of the agent reads its files while the account goes; the host's set of
// accounts being removed keeps a second removal of the same account out.
#include "app/app.h"

#include "base/runtime.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

constexpr std::string_view kNoAgent = "Brelvane Desktop does not have that agent.";
constexpr std::string_view kNotHere = "That account is not on this computer.";

// The account's mark in the host's removal set; cleared however the removal
// ends, a cancelled task included.
class RemovalMark {
public:
    RemovalMark(std::shared_ptr<Host> host, std::string key) : m_host(std::move(host)), m_key(std::move(key)) {}
    RemovalMark(const RemovalMark&) = delete;
    RemovalMark& operator=(const RemovalMark&) = delete;
    ~RemovalMark()
    {
        {
            auto locked = m_host->state.lock();
            locked->signing_out.erase(m_key);
            locked->usage_marks.erase(m_key);
        }
        m_host->notify_change();
    }

private:
    std::shared_ptr<Host> m_host;
    std::string m_key;
};

asio::awaitable<void> wait_turn_end(CancelToken finished, std::chrono::milliseconds limit)
{
    co_await (finished.wait() || sleep_for(limit));
}

// Stops the chats running on the account and waits for each a limited time.
asio::awaitable<void> stop_account_turns(std::shared_ptr<App> app, std::string agent_id, std::string account)
{
    std::vector<std::shared_ptr<TurnHandle>> turns;
    {
        auto locked = app->host->state.lock();
        for (auto& handle : collect_turn_handles(*locked)) {
            if (handle->provider == agent_id && handle->live.lock()->account == account)
                turns.push_back(std::move(handle));
        }
    }
    for (const auto& turn : turns)
        turn->stop.cancel();
    // A turn that does not end in time is left behind; the removal goes on.
    for (const auto& turn : turns)
        co_await wait_turn_end(turn->finished, app->timings.removal_turn_wait);
}

}  // namespace

asio::awaitable<void> remove_account_flow(std::shared_ptr<App> app, std::string provider, std::string account)
{
    std::shared_ptr<Host> host = app->host;
    std::string error;
    auto agent = host->find_agent(provider);
    if (!agent) {
        error = kNoAgent;
    } else {
        const auto names = host->account_names(provider);
        if (std::find(names.begin(), names.end(), account) == names.end())
            error = kNotHere;
    }
    if (!error.empty()) {
        app->state.lock()->account_error = std::move(error);
        co_return;
    }

    const std::string key = account_key(provider, account);
    {
        auto locked = host->state.lock();
        if (!locked->signing_out.insert(key).second)
            co_return;
    }
    host->notify_change();
    std::optional<RemovalMark> mark;
    mark.emplace(host, key);

    const bool added = !account.empty();
    const std::string_view word = added ? "removed" : "signed out";
    std::string label = "another account";
    {
        auto locked = host->state.lock();
        if (auto it = locked->statuses.find(provider); it != locked->statuses.end()) {
            for (const AccountRecord& record : it->second.accounts) {
                if (record.name == account && record.state && !record.state->email.empty())
                    label = record.state->email;
            }
        }
    }

    co_await stop_account_turns(app, provider, account);

    GateGuard writer = co_await host->agent_gate(provider).write();
    std::string path;
    {
        auto locked = host->state.lock();
        if (auto it = locked->statuses.find(provider); it != locked->statuses.end())
            path = it->second.path;
    }
    auto drop = [settings = app->settings, provider, account] { settings->remove_account(provider, account); };
    // An id this program did not make (settings.json is outside input)
    // names no folder and no sign-in of the agent program: "no folder" would
    // sign the default account out. It only leaves the list.
    Result<std::optional<std::filesystem::path>> folder = host->account_dir(provider, account);
    Result<void> result;
    if (!folder) {
        co_await run_blocking(app->blocking, drop);
    } else {
        Result<void> signed_out;
        if (!path.empty())
            signed_out = co_await agent->sign_out(path, *folder);
        result = signed_out;
        if (*folder) {
            if (auto failure = co_await host->remove_folder(**folder)) {
                result = Error(std::move(*failure));
            } else {
                result = Result<void>();
                co_await run_blocking(app->blocking, drop);
                // The account is gone all the same; the failed sign-out is told.
                if (!signed_out)
                    host->push_log(fmt::format("{}: {} was not signed out ({}).", agent->display_name(), label,
                        signed_out.error().message));
            }
        }
    }

    (void)co_await host->refresh_agent(agent);
    writer.unlock();
    mark.reset();

    if (result)
        host->push_log(fmt::format("{}: {} {}.", agent->display_name(), word, label));
    else
        host->push_log(fmt::format("{}: {} was not {} ({}).", agent->display_name(), label, word, result.error().message));
    if (!result)
        app->state.lock()->account_error = result.error().message;
}

}  // namespace brelvane
