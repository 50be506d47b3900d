// The agent sign-in of the window: "signIn" signs the selected agent's
// default account in, "addAccount" a new account of it with a folder of its
// own. The agent program's sign-in command runs in its own task, a watcher
// follows the account's status meanwhile, and the generation number settles
// which of the flow, the watcher and "cancelSignIn" ends the sign-in: only
// the flow whose generation is current writes its outcome.
#include "app/app.h"

#include "app/flow_callbacks.h"
#include "base/runtime.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

constexpr std::string_view kNoFolder = "Brelvane Desktop could not make a folder for the account.";
constexpr std::string_view kNoAgent = "Brelvane Desktop does not have that agent.";
constexpr std::string_view kNotAdded = "That is not an added account.";
constexpr std::string_view kNotFinished = "The sign-in did not finish. Try again.";
constexpr std::string_view kDefaultNotFinished = "Sign-in did not finish. Try again.";
constexpr std::string_view kAnAccount = "an account";

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::string cached_path(Host& host, const std::string& agent_id)
{
    auto locked = host.state.lock();
    auto it = locked->statuses.find(agent_id);
    return it == locked->statuses.end() ? std::string() : it->second.path;
}

// Follows the account while its sign-in runs: a sign-in finished in the
// browser is noticed even when the agent's command keeps waiting for a code.
asio::awaitable<void> watch_sign_in(
    std::weak_ptr<App> weak, std::string agent_id, std::string account, uint64_t generation, std::chrono::milliseconds period)
{
    for (;;) {
        co_await sleep_for(period);
        auto app = weak.lock();
        if (!app)
            co_return;
        bool signed_in = co_await app->host->check_account_status(agent_id, account);
        if (!signed_in)
            continue;
        {
            auto state = app->state.lock();
            LoginProgress& login = state->login;
            if (login.generation == generation) {
                // This task is the one ending: it lets go of its own handle
                // instead of aborting itself.
                login.watcher.reset();
                finish_sign_in(login);
            }
        }
        schedule_publish(*app);
        co_return;
    }
}

struct AddedAccount {
    std::string error;
    std::string email;
};

// The checks a new account passes before it is added.
asio::awaitable<AddedAccount> check_new_account(std::shared_ptr<App> app, std::string agent_id, std::string account)
{
    Host& host = *app->host;
    auto agent = host.find_agent(agent_id);
    if (!agent)
        co_return AddedAccount { std::string(kNoAgent), {} };
    auto folder = host.account_dir(agent_id, account);
    if (!folder || !*folder)
        co_return AddedAccount { std::string(kNotAdded), {} };
    std::string path = cached_path(host, agent_id);
    if (path.empty())
        co_return AddedAccount { fmt::format("{} is not installed.", agent->display_name()), {} };
    Result<AccountStatus> status = co_await agent->account_status(path, *folder);
    if (!status || !status->signed_in)
        co_return AddedAccount { std::string(kNotFinished), {} };
    if (status->api_billing)
        co_return AddedAccount {
            fmt::format("This sign-in bills the API. Sign in with a {} plan instead.", agent->plan_name()), {}
        };
    // An account without an e-mail cannot be told apart from another one,
    // so it is never taken for a duplicate.
    if (!status->email.empty()) {
        auto locked = host.state.lock();
        if (auto it = locked->statuses.find(agent_id); it != locked->statuses.end()) {
            for (const AccountRecord& other : it->second.accounts) {
                if (other.name != account && other.state && other.state->signed_in
                    && equal_ignoring_ascii_case(other.state->email, status->email))
                    co_return AddedAccount { fmt::format("{} is already added.", status->email), {} };
            }
        }
    }
    co_return AddedAccount { {}, status->email };
}

}  // namespace

asio::awaitable<void> handle_account_command(std::shared_ptr<App> app, bool adding)
{
    Host& host = *app->host;
    auto agent = host.selected_agent();
    if (!agent)
        co_return;
    const std::string agent_id(agent->provider_id());
    const std::string path = cached_path(host, agent_id);
    if (path.empty())
        co_return;
    if (app->state.lock()->login.running)
        co_return;

    std::string account;
    std::optional<std::filesystem::path> folder;
    if (adding) {
        auto make = [data_dir = app->data_dir, agent_id] { return new_account_dir(data_dir, agent_id); };
        auto made = co_await run_blocking(app->blocking, std::move(make));
        if (!made) {
            app->state.lock()->login.error = std::string(kNoFolder);
            co_return;
        }
        account = made->first;
        folder = made->second;
    }

    uint64_t generation = 0;
    bool lost = false;
    {
        auto state = app->state.lock();
        LoginProgress& login = state->login;
        if (login.running) {
            lost = true;
        } else {
            login.running = true;
            login.url.clear();
            login.log.clear();
            login.error.clear();
            login.added.clear();
            login.adding = adding;
            generation = ++login.generation;
        }
    }
    if (lost) {
        host.delete_unlisted_account_folder(agent_id, account);
        co_return;
    }

    auto on_url = sign_in_url_callback(*app, agent->opens_sign_in_url());
    auto on_log = sign_in_log_callback(*app);
    SignInSession session = agent->sign_in(app->runtime, path, folder, std::move(on_log), std::move(on_url));
    Task<void> watcher = spawn(app->runtime,
        watch_sign_in(app, agent_id, account, generation, app->timings.sign_in_watch), "sign-in watcher");
    bool ended_meanwhile = false;
    {
        auto state = app->state.lock();
        LoginProgress& login = state->login;
        if (login.running && login.generation == generation) {
            login.code_input = session.input;
            login.cancel = session.cancel;
            login.watcher = watcher;
        } else {
            // "cancelSignIn" or the stop came before there was anything to
            // cancel: this sign-in ends now.
            ended_meanwhile = true;
        }
    }
    if (ended_meanwhile) {
        session.cancel.cancel();
        watcher.abort();
    }
    schedule_publish(*app);

    // Its exit code does not matter: the account's status tells.
    (void)co_await session.task.wait();
    bool ended_here = false;
    {
        auto state = app->state.lock();
        LoginProgress& login = state->login;
        if (login.running && login.generation == generation) {
            finish_sign_in(login);
            ended_here = true;
        }
    }

    if (!adding) {
        bool signed_in = co_await host.check_account_status(agent_id, account);
        (void)co_await host.check_agent(std::nullopt);
        // The command ended by itself without signing the account in,
        // whatever its exit code; a cancelled sign-in shows nothing.
        if (ended_here && !signed_in) {
            auto state = app->state.lock();
            if (state->login.generation == generation)
                state->login.error = std::string(kDefaultNotFinished);
        }
        co_return;
    }

    AddedAccount outcome;
    bool check = true;
    if (!ended_here) {
        bool signed_in = co_await host.check_account_status(agent_id, account);
        if (!signed_in) {
            // Cancelled (or ended by another flow) before it signed in.
            host.delete_unlisted_account_folder(agent_id, account);
            check = false;
        }
    }
    if (check) {
        outcome = co_await check_new_account(app, agent_id, account);
        if (!outcome.error.empty()) {
            host.delete_unlisted_account_folder(agent_id, account);
        } else {
            auto add = [settings = app->settings, agent_id, account] { settings->add_account(agent_id, account); };
            co_await run_blocking(app->blocking, std::move(add));
            (void)co_await host.check_agent(agent_id);
            host.push_log(fmt::format("{}: added {}.", agent->display_name(),
                outcome.email.empty() ? std::string(kAnAccount) : outcome.email));
        }
    }
    auto state = app->state.lock();
    LoginProgress& login = state->login;
    if (login.generation != generation)
        co_return;
    if (!check || !outcome.error.empty())
        login.error = outcome.error;
    else
        login.added = outcome.email.empty() ? std::string(kAnAccount) : outcome.email;
}

}  // namespace brelvane
