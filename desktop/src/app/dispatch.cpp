// The window's commands: each request runs in a task of its own and ends with
// a publish, so the window learns every outcome from the next state. Only
// "pair" answers with a reply line of its own.
#include "app/app.h"

#include "app/autostart_switch.h"
#include "app/open_link.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <cstdio>

namespace brelvane {

namespace {

constexpr size_t kSignInCodeChars = 2000;

// Whether an install or a sign-in runs; the commands that change the agent
// wait for neither and are refused while one does.
bool install_or_sign_in_runs(App& app)
{
    auto state = app.state.lock();
    return state->install.running || state->login.running;
}

asio::awaitable<void> select_agent_command(std::shared_ptr<App> app, std::string provider)
{
    if (install_or_sign_in_runs(*app))
        co_return;
    co_await app->host->select_agent(std::move(provider));
    auto state = app->state.lock();
    state->install.log.clear();
    state->install.code.reset();
    state->login.error.clear();
    state->login.adding = false;
    state->login.added.clear();
}

asio::awaitable<void> refresh_agent_command(std::shared_ptr<App> app)
{
    (void)co_await app->host->check_agent(std::nullopt);
    co_await app->host->check_all_agent_updates(false);
}

void send_sign_in_code(App& app, std::string_view code)
{
    std::string_view trimmed = trim_white_space(code);
    if (trimmed.empty())
        return;
    auto state = app.state.lock();
    if (!state->login.running || !state->login.code_input)
        return;
    state->login.code_input->push(std::string(truncate_chars(trimmed, kSignInCodeChars)));
}

// Runs on the blocking pool: the login entry is written there.
SettingsPatch settings_patch_for(App& app, const Command& command)
{
    SettingsPatch patch;
    patch.onboarded = command.onboarded;
    patch.autostart = command.autostart;
    if (command.autostart && app.changes_autostart) {
        if (auto written = set_autostart(*command.autostart); !written) {
            std::fputs(fmt::format("autostart: {}\n", written.error().message).c_str(), stderr);
            // The switch keeps showing what the desktop session will do.
            patch.autostart.reset();
        }
    }
    return patch;
}

asio::awaitable<void> update_settings_command(std::shared_ptr<App> app, Command command)
{
    SettingsPatch patch;
    if (command.autostart && app->changes_autostart) {
        auto make = [app, command] { return settings_patch_for(*app, command); };
        patch = co_await run_blocking(app->blocking, std::move(make));
    } else {
        patch = settings_patch_for(*app, command);
    }
    // The change is made here and written on the blocking pool; the publish
    // that ends the request comes once settings.json holds it.
    app->settings->edit_settings_unsaved([&](SettingsData& data) { patch_settings(data, patch); });
    co_await save_settings_on(app->blocking, app->settings);
}

asio::awaitable<void> add_account_command(std::shared_ptr<App> app, std::string provider)
{
    if (install_or_sign_in_runs(*app))
        co_return;
    co_await app->host->select_agent(std::move(provider));
    co_await handle_account_command(app, true);
}

asio::awaitable<void> remove_account_command(std::shared_ptr<App> app, std::string provider, std::string account)
{
    app->state.lock()->account_error.clear();
    schedule_publish(*app);
    co_await remove_account_flow(app, std::move(provider), std::move(account));
}

asio::awaitable<void> pair_command(std::shared_ptr<App> app, uint64_t id, std::string text)
{
    auto paired = co_await pair_from_text(app, std::move(text));
    PairResult result;
    result.ok = paired.has_value();
    if (!paired)
        result.error = paired.error().message;
    ToWindow reply { ToWindow::Reply { id, std::move(result) } };
    send_to_window(*app, to_window_json(reply));
}

asio::awaitable<void> run_command(std::shared_ptr<App> app, Request request)
{
    Command& command = request.command;
    Host& host = *app->host;
    switch (command.kind) {
    case CommandKind::selectAgent:
        co_await select_agent_command(app, std::move(command.provider));
        break;
    case CommandKind::refreshAgent:
        co_await refresh_agent_command(app);
        break;
    case CommandKind::setModelEnabled:
        co_await host.set_model_enabled(std::move(command.provider), std::move(command.model), command.enabled);
        break;
    case CommandKind::setDefaultModel:
        co_await host.set_default_model(std::move(command.provider), std::move(command.model));
        break;
    case CommandKind::cancelInstall: {
        auto state = app->state.lock();
        if (state->install.cancel)
            state->install.cancel->cancel();
        break;
    }
    case CommandKind::useAccount:
        co_await host.use_account(std::move(command.provider), std::move(command.account));
        break;
    case CommandKind::setSwitchAtLimit:
        co_await host.set_switch_at_limit(command.on);
        break;
    case CommandKind::sendSignInCode:
        send_sign_in_code(*app, command.code);
        break;
    case CommandKind::cancelSignIn: {
        auto state = app->state.lock();
        finish_sign_in(state->login);
        break;
    }
    case CommandKind::pair:
        co_await pair_command(app, request.id, std::move(command.text));
        break;
    case CommandKind::cancelConnect:
        cancel_connect(*app);
        break;
    case CommandKind::unpair:
        co_await forget_pairing(app);
        break;
    case CommandKind::reconnect:
        co_await host.start_relay_session();
        break;
    case CommandKind::updateSettings:
        co_await update_settings_command(app, command);
        break;
    case CommandKind::stopTurn:
        host.stop_chat_turns(command.key);
        break;
    case CommandKind::updateAgent:
        host.update_agent(std::move(command.provider));
        break;
    case CommandKind::updateAllAgents:
        host.update_all_agents();
        break;
    case CommandKind::cancelAgentUpdate:
        host.cancel_agent_job(std::move(command.provider));
        break;
    case CommandKind::installAgent:
        co_await install_agent(app);
        break;
    case CommandKind::signIn:
        co_await handle_account_command(app, false);
        break;
    case CommandKind::addAccount:
        co_await add_account_command(app, std::move(command.provider));
        break;
    case CommandKind::removeAccount:
        co_await remove_account_command(app, std::move(command.provider), std::move(command.account));
        break;
    case CommandKind::connectWithBrowser:
        connect_with_browser(app, command.staging);
        break;
    case CommandKind::openExternal:
        if (app->opens_links)
            open_url(app->runtime, command.url);
        break;
    // The check runs on its own and shows its progress through the updater;
    // the install is awaited here, and ends in the app's quit or its resume.
    case CommandKind::checkForUpdates:
        check_updates_now(*app);
        break;
    case CommandKind::restartToUpdate:
        co_await restart_to_update(app);
        break;
    }
}

}  // namespace

asio::awaitable<void> handle_request(std::shared_ptr<App> app, Request request)
{
    if (app->stopping.load())
        co_return;
    try {
        co_await run_command(app, std::move(request));
    } catch (const boost::system::system_error& e) {
        // A cancelled task (the app is stopping) ends without a publish.
        if (e.code() == asio::error::operation_aborted)
            throw;
        log_line("window command", e.what());
    } catch (const std::exception& e) {
        log_line("window command", e.what());
    }
    schedule_publish(*app);
}

asio::awaitable<void> request_task(std::shared_ptr<App> app, Request request)
{
    co_await handle_request(std::move(app), std::move(request));
}

}  // namespace brelvane
