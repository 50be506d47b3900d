// An app on the test runtime with three scripted agents, a plain keyring, a
// temporary data directory and a collector in place of standard output.
#pragma once

#include "app/app.h"
#include "host/host_fixture.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>

namespace brelvane::testing {

inline AppTimings fast_app_timings()
{
    AppTimings timings;
    timings.publish_delay = std::chrono::milliseconds(20);
    timings.turn_stop_limit = std::chrono::milliseconds(200);
    timings.relay_stop_limit = std::chrono::milliseconds(200);
    timings.sign_in_watch = std::chrono::milliseconds(20);
    timings.removal_turn_wait = std::chrono::milliseconds(200);
    return timings;
}

class AppFixture {
public:
    // `adjust` changes the hooks and options before the app is made.
    explicit AppFixture(AppTimings timings = fast_app_timings(), bool start_collector = true,
        std::function<void(AppHooks&, AppOptions&)> adjust = {})
    {
        store = run(load_store(dir.path(), std::make_shared<PlainKeyring>()));
        claude = std::make_shared<ScriptedAgent>("claude", "Claude Code", "Claude", false);
        codex = std::make_shared<ScriptedAgent>("codex", "Codex", "ChatGPT", false);
        antigravity = std::make_shared<ScriptedAgent>("antigravity", "Antigravity", "Google AI", true);
        AppHooks hooks;
        hooks.request_quit = [this] { ++quit_calls; };
        hooks.output_sink = output;
        AppOptions options;
        options.providers = { claude, codex, antigravity };
        options.timings = timings;
        // No test reaches the real back ends.
        options.production_relay_url = "http://127.0.0.1:" + std::to_string(closed_port());
        options.staging_relay_url = options.production_relay_url;
        if (adjust)
            adjust(hooks, options);
        app = create_app(store, dir.path(), false, std::move(hooks),
            AppRuntime { test_executor(), &test_runtime().blocking() }, std::move(options));
        if (start_collector)
            m_collector = std::thread([this] {
                while (auto line = output->take()) {
                    std::lock_guard lock(m_mutex);
                    m_lines.push_back(std::move(*line));
                }
            });
    }

    ~AppFixture()
    {
        if (app) {
            if (!app->stopping.load())
                run(shutdown(app));
            // As the mains do after the stop: the start's loops end here.
            run(end_app_tasks(app, std::chrono::seconds(2)));
        }
        output->close();
        if (m_collector.joinable())
            m_collector.join();
    }

    // Every line written so far.
    std::vector<std::string> lines()
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

    // Waits until at least `n` lines were written; gives them all.
    std::vector<std::string> wait_lines(size_t n)
    {
        eventually([&] { return lines().size() >= n; });
        return lines();
    }

    // The last state line's snapshot as JSON (the value of "state").
    nlohmann::json last_state()
    {
        auto all = lines();
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            auto message = nlohmann::json::parse(*it);
            if (message.contains("state"))
                return message["state"];
        }
        return nullptr;
    }

    void request(Command command, uint64_t id = 1) { run(handle_request(app, Request { id, std::move(command) })); }

    TempDir dir;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<ScriptedAgent> claude;
    std::shared_ptr<ScriptedAgent> codex;
    std::shared_ptr<ScriptedAgent> antigravity;
    std::shared_ptr<LineChannel> output = std::make_shared<LineChannel>();
    std::atomic<int> quit_calls { 0 };
    std::shared_ptr<App> app;

private:
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::thread m_collector;
};

inline Command command_of(CommandKind kind)
{
    Command command;
    command.kind = kind;
    return command;
}

}  // namespace brelvane::testing
