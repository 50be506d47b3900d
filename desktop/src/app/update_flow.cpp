// Checking for an update of this program on the user's word, and installing
// one from the app: on the user's word (the tray's update item, the window's
// "restartToUpdate"), after the app has been idle long enough with an update
// that installs without asking, and at quit. An install always runs with the
// app stopped; after a failed one the app resumes.
#include "app/app.h"

#include "base/runtime.h"
#include "host/host_snapshot.h"
#include "updater/fetch.h"
#include "updater/install.h"

#include <fmt/format.h>

#include <cstdio>

namespace brelvane {

namespace {

// `apply_update` on the blocking pool; none when the job itself failed.
asio::awaitable<std::optional<Result<void>>> install_on_pool(
    std::shared_ptr<App> app, RestartMode mode, bool autostart)
{
    std::shared_ptr<Updater> updater = app->updater;
    // Built before the co_await: g++ 12 destroys a lambda temporary twice
    // when a co_await falls inside its full-expression.
    auto work = run_blocking(app->blocking, [updater, mode, autostart]() -> std::optional<Result<void>> {
        try {
            return apply_update(*updater, mode, autostart);
        } catch (...) {
            return std::nullopt;
        }
    });
    co_return co_await std::move(work);
}

void report_update_failure(const std::string& message)
{
    std::fputs(fmt::format("update: {}\n", message).c_str(), stderr);
}

}  // namespace

bool idle_for_unattended_install(App& app)
{
    if (!app.updater->update_ready(true) || app.stopping.load() || window_open(app))
        return false;
    {
        auto state = app.state.lock();
        if (state->install.running || state->login.running || state->browser.running)
            return false;
    }
    HostSnapshot host = host_snapshot(*app.host);
    if (!host.turns.empty())
        return false;
    for (const AgentRow& row : host.agents)
        if (row.update.status == "waiting" || row.update.status == "running")
            return false;
    return true;
}

asio::awaitable<void> restart_to_update(std::shared_ptr<App> app)
{
    if (app->stopping.load())
        co_return;
    if (!app->updater->update_ready(false))
        co_return;
    RestartMode mode = window_open(*app) ? RestartMode::RestartShown : RestartMode::RestartHidden;
    bool autostart = app->settings->settings_snapshot().autostart;

    co_await shutdown(app);
    auto installed = co_await install_on_pool(app, mode, autostart);
    if (installed && *installed) {
        // The restart waits for this process to end.
        if (app->request_quit)
            app->request_quit();
        co_return;
    }
    if (installed)
        report_update_failure(installed->error().message);

    // Back to work; chats stopped for the install stay stopped. The
    // background loops never stopped.
    app->stopping.store(false);
    app->host->resume_update_jobs();
    co_await app->host->start_relay_session();
    if (mode == RestartMode::RestartShown)
        spawn_window(*app);
    schedule_publish(*app);
}

asio::awaitable<void> idle_install_loop(std::weak_ptr<App> weak, std::chrono::milliseconds tick, uint32_t ticks_needed)
{
    uint32_t idle_ticks = 0;
    for (;;) {
        co_await sleep_for(tick);
        std::shared_ptr<App> app = weak.lock();
        if (!app)
            co_return;
        if (!idle_for_unattended_install(*app)) {
            idle_ticks = 0;
            continue;
        }
        if (++idle_ticks >= ticks_needed) {
            // Once per run: the loop ends here, whatever the install's
            // outcome.
            spawn_app_task(*app, restart_to_update(app), "restart to update");
            co_return;
        }
    }
}

asio::awaitable<void> install_on_quit(std::shared_ptr<App> app)
{
    if (!app->updater->update_ready(true))
        co_return;
    bool autostart = app->settings->settings_snapshot().autostart;
    auto installed = co_await install_on_pool(app, RestartMode::NoRestart, autostart);
    if (installed && !*installed)
        report_update_failure(installed->error().message);
}

void check_updates_now(App& app)
{
    // The check publishes its own progress through the updater's callback.
    spawn_app_task(app, check_update_task(app.updater, &app.blocking), "update check");
}

}  // namespace brelvane
