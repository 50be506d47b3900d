// Model listing: agents that learn their models from the agent program are
// asked once per agent and active account. A listing that fails is not
// retried until the account changes or the program is updated; the agent then
// runs every chat on the model its program picks.

#include "host/host.h"

#include "base/files.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

asio::awaitable<void> run_listing(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent, std::string path,
    std::string account, std::optional<std::filesystem::path> folder)
{
    // A member coroutine is started through a free one so that the host is
    // kept alive for its whole run.
    co_await host->list_agent_models(std::move(agent), std::move(path), std::move(account), std::move(folder));
}

}  // namespace

void Host::start_model_discovery(const std::shared_ptr<Provider>& agent)
{
    if (!agent->lists_models())
        return;
    const std::string id(agent->provider_id());
    if (!is_agent_ready(id))
        return;
    std::string path;
    std::string account;
    {
        auto locked = state.lock();
        if (auto it = locked->statuses.find(id); it != locked->statuses.end()) {
            path = it->second.path;
            account = it->second.account;
        }
    }
    // An account without a folder of its own is never ready; were it, the
    // agent would list the default account's models.
    auto folder = account_dir(id, account);
    if (!folder)
        return;
    {
        auto listing = model_listing.lock();
        auto it = listing->find(id);
        if (it != listing->end() && it->second == account)
            return;
        (*listing)[id] = account;
    }
    (void)spawn(executor(), run_listing(shared_from_this(), agent, std::move(path), account, std::move(*folder)),
        fmt::format("{} model listing", agent->display_name()));
}

asio::awaitable<void> Host::list_agent_models(std::shared_ptr<Provider> agent, std::string path,
    std::string account, std::optional<std::filesystem::path> folder)
{
    const std::string id(agent->provider_id());
    // The agent's working folder holds files of the user's chats: owner only.
    const std::filesystem::path workspace = workspace_dir;
    auto make_workspace = [workspace] { return make_private_dirs(workspace); };
    auto made = run_blocking(blocking(), std::move(make_workspace));
    (void)co_await std::move(made);

    GateGuard entry = co_await agent_gate(id).read();
    Result<void> result = co_await agent->discover_models(path, workspace.string(), folder);

    bool current;
    {
        auto listing = model_listing.lock();
        auto it = listing->find(id);
        current = it != listing->end() && it->second == account;
    }
    if (current) {
        if (result) {
            send_relay_state();
            notify_change();
        } else {
            push_log(fmt::format("{} did not list its models ({}). It runs on its own choice.", agent->display_name(),
                result.error().message));
        }
    } else {
        // The account changed (or an update cleared the entry) meanwhile:
        // this result is dropped and the listing starts again for whatever
        // account is active now.
        model_listing.lock()->erase(id);
        start_model_discovery(agent);
    }
    entry.unlock();
}

}  // namespace brelvane
