// The app's start task and its stop sequence, shared by both mains.
#include "app/app.h"

#include "base/runtime.h"
#include "updater/fetch.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

asio::awaitable<void> check_one_agent(std::shared_ptr<Host> host, std::string agent_id)
{
    (void)co_await host->check_agent(std::move(agent_id));
}

asio::awaitable<void> wait_task(Task<void> task)
{
    (void)co_await task.wait();
}

}  // namespace

asio::awaitable<void> start_app(std::shared_ptr<App> app)
{
    std::shared_ptr<Host> host = app->host;
    // Every agent is checked at once; the start goes on when all are done.
    std::vector<Task<void>> checks;
    for (const auto& agent : host->providers) {
        std::string id(agent->provider_id());
        checks.push_back(spawn(app->runtime, check_one_agent(host, id), "check " + id));
    }
    {
        auto tasks = app->tasks.lock();
        tasks->insert(tasks->end(), checks.begin(), checks.end());
    }
    for (const auto& check : checks)
        (void)co_await check.wait();

    // A stopped app gets no relay session; one that resumes after a failed
    // install starts its own.
    if (!app->stopping.load()) {
        co_await host->start_relay_session();
        // A stop that ran meanwhile must not leave this session behind.
        if (app->stopping.load())
            (void)co_await host->stop_relay_session();
    }
    // The loops run until the main's last step ends them, so an app that
    // resumes after a failed install goes on checking and installing.
    if (app->updater->install_kind()) {
        auto checks = spawn(app->runtime, update_check_loop(app->updater, &app->blocking), "update checks");
        app->background.lock()->push_back(std::move(checks));
    }
    if (app->updater->update_status().status != "off") {
        auto idle = spawn(app->runtime,
            idle_install_loop(app, app->timings.idle_install_tick, app->timings.idle_install_ticks), "idle install");
        app->background.lock()->push_back(std::move(idle));
    }
    schedule_publish(*app);
    auto loop = spawn(app->runtime, agent_update_loop(host, app->timings.agent_update_period), "agent updates");
    app->background.lock()->push_back(std::move(loop));
}

asio::awaitable<void> agent_update_loop(std::shared_ptr<Host> host, std::chrono::milliseconds period)
{
    for (;;) {
        co_await host->check_all_agent_updates(true);
        co_await sleep_for(period);
    }
}

void spawn_app_task(App& app, asio::awaitable<void> work, std::string context)
{
    auto task = spawn(app.runtime, std::move(work), std::move(context));
    auto tasks = app.tasks.lock();
    std::erase_if(*tasks, [](const Task<void>& t) { return t.is_finished(); });
    tasks->push_back(std::move(task));
}

namespace {

asio::awaitable<void> wait_all(std::vector<Task<void>> tasks)
{
    for (const auto& task : tasks)
        (void)co_await task.wait();
}

}  // namespace

asio::awaitable<void> end_app_tasks(std::shared_ptr<App> app, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A task that ends may have started another on its way out (the start
    // task its loops), so the lists are taken again until they stay empty.
    for (;;) {
        std::vector<Task<void>> tasks = std::exchange(*app->tasks.lock(), {});
        for (auto& task : std::exchange(*app->background.lock(), {}))
            tasks.push_back(std::move(task));
        std::erase_if(tasks, [](const Task<void>& task) { return task.is_finished(); });
        const auto left = deadline - std::chrono::steady_clock::now();
        if (tasks.empty() || left <= std::chrono::steady_clock::duration::zero())
            co_return;
        for (const auto& task : tasks)
            task.abort();
        auto ended = co_await (wait_all(std::move(tasks)) || sleep_for(left));
        if (ended.index() == 1)
            co_return;
    }
}

asio::awaitable<void> wait_turns_finished(std::shared_ptr<Host> host)
{
    std::vector<CancelToken> finished;
    {
        auto state = host->state.lock();
        for (const auto& [key, handle] : state->running)
            finished.push_back(handle->finished);
    }
    for (const auto& signal : finished)
        co_await signal.wait();
}

asio::awaitable<void> shutdown(std::shared_ptr<App> app)
{
    if (app->stopping.exchange(true))
        co_return;
    {
        auto state = app->state.lock();
        finish_sign_in(state->login);
        if (auto cancel = std::exchange(state->browser.cancel, std::nullopt))
            cancel->cancel();
        if (auto cancel = std::exchange(state->install.cancel, std::nullopt))
            cancel->cancel();
    }
    CancelToken window_gone = close_window(*app);
    std::shared_ptr<Host> host = app->host;

    host->stop_all_turns();
    // A turn that ignores its stop is abandoned after the limit.
    co_await (wait_turns_finished(host) || sleep_for(app->timings.turn_stop_limit));

    // No agent program update outlives the app: queued jobs are dropped and a
    // running update command is ended with its whole process group.
    co_await host->stop_update_jobs();

    if (auto relay = co_await host->stop_relay_session())
        co_await (wait_task(std::move(*relay)) || sleep_for(app->timings.relay_stop_limit));

    for (const auto& agent : host->providers)
        agent->stop_processes();
    // The main aborts what is left of the app's tasks next; the window's
    // reader is given the time to see its process gone first, so the window
    // never outlives the app.
    co_await (window_gone.wait() || sleep_for(app->timings.window_exit_wait));
}

}  // namespace brelvane
