// "installAgent": runs the selected agent's install command (or the agent's
// built-in installer) with its output in the install transcript, and records
// how it ended. One install at a time; "cancelInstall" cancels it.
#include "app/app.h"

#include "app/flow_callbacks.h"
#include "process/commands.h"

#include <fmt/format.h>

namespace brelvane {

asio::awaitable<void> install_agent(std::shared_ptr<App> app)
{
    auto agent = app->host->selected_agent();
    if (!agent)
        co_return;
    std::optional<AgentCommand> command = agent->install_command();
    if (!command)
        co_return;
    {
        auto state = app->state.lock();
        InstallProgress& install = state->install;
        if (install.running)
            co_return;
        install.running = true;
        install.code.reset();
        install.log = fmt::format("> {}\n", command->label);
    }
    schedule_publish(*app);

    auto on_output = install_log_callback(*app);
    std::optional<Task<std::optional<int>>> streamed;
    std::optional<InstallHandle> installer;
    std::optional<CancelToken> cancel;
    if (command->built_in) {
        installer = agent->built_in_installer(app->runtime, on_output);
        if (installer)
            cancel = installer->cancel;
    } else {
        auto started = run_streamed_command(app->runtime, command->program, command->args, on_output);
        cancel = started.cancel;
        streamed = std::move(started.task);
    }
    if (cancel) {
        app->state.lock()->install.cancel = *cancel;
        // A stop that came before the token was stored must still end it.
        if (app->stopping.load())
            cancel->cancel();
    }

    std::optional<int> code;
    if (streamed) {
        auto ended = co_await streamed->wait();
        if (ended)
            code = *ended;
    } else if (installer) {
        auto ended = co_await installer->task.wait();
        if (ended && *ended)
            code = 0;
    }

    {
        auto state = app->state.lock();
        InstallProgress& install = state->install;
        install.running = false;
        install.cancel.reset();
        install.code = code;
        std::string closing;
        if (!code)
            closing = "The installer stopped.";
        else if (*code == 0)
            closing = "Installed.";
        else
            closing = fmt::format("The installer stopped (exit code {}).", *code);
        append_log(install.log, fmt::format("\n{}\n", closing));
    }
    (void)co_await app->host->check_agent(std::nullopt);
    co_await app->host->check_all_agent_updates(false);
}

}  // namespace brelvane
