#include "app/gui.h"

#include "app/secret_service_keyring.h"
#include "app/single_instance.h"
#include "app/tray.h"
#include "app/tray_icon.h"
#include "base/log.h"
#include "base/runtime.h"
#include "window/textures.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

namespace brelvane {

namespace {

// Chats still running and requests still waiting after the stop get this
// long to end once told to.
constexpr std::chrono::milliseconds kTaskEndLimit { 2000 };

// The listener thread serves "show" for the rest of the process; it is never
// joined. A process that cannot start it cannot be reached by a second start
// and gives up at once. Its posts go through a fenced sender, closed when the
// returned guard goes, so that no post reaches the runtime after that.
class ListenerFence {
public:
    explicit ListenerFence(std::shared_ptr<FencedSender<AppCommand>> posts) : m_posts(std::move(posts)) {}
    ListenerFence(const ListenerFence&) = delete;
    ListenerFence& operator=(const ListenerFence&) = delete;
    ~ListenerFence() { m_posts->close(); }

private:
    std::shared_ptr<FencedSender<AppCommand>> m_posts;
};

[[nodiscard]] ListenerFence start_listener_thread(Fd listener, QueueSender<AppCommand> sender)
{
    auto posts = std::make_shared<FencedSender<AppCommand>>(std::move(sender));
    try {
        std::thread([listener = std::move(listener), posts]() mutable {
            serve_show_requests(std::move(listener), [posts] {
                return posts->push(AppCommand { AppCommand::Kind::OpenWindow });
            });
        }).detach();
    } catch (const std::system_error& e) {
        std::fputs(fmt::format("brelvane-desktop: cannot start the listener thread: {}\n", e.what()).c_str(), stderr);
        std::abort();
    }
    return ListenerFence(std::move(posts));
}

// One command of the loop, finished before the next is taken.
asio::awaitable<void> run_command(std::shared_ptr<App> app, const AppCommand& command)
{
    switch (command.kind) {
    case AppCommand::Kind::OpenWindow:
        spawn_window(*app);
        break;
    case AppCommand::Kind::StopRunningChats:
        app->host->stop_all_turns();
        break;
    case AppCommand::Kind::UseAccount:
        co_await app->host->use_account(command.agent, command.account);
        break;
    case AppCommand::Kind::Update:
        if (app->updater->update_ready(false))
            co_await restart_to_update(app);
        else
            check_updates_now(*app);
        break;
    case AppCommand::Kind::Quit:
        break;
    }
}

}  // namespace

void post_command(const QueueSender<AppCommand>& sender, AppCommand command) { (void)sender.push(std::move(command)); }

asio::awaitable<void> watch_quit_signals(QueueSender<AppCommand> sender)
{
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code error;
    signals.add(SIGINT, error);
    if (error) {
        post_command(sender, AppCommand { AppCommand::Kind::Quit });
        co_return;
    }
    // Without a termination handler the interrupt alone stops the app.
    signals.add(SIGTERM, error);
    auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)waited;
    (void)number;
    post_command(sender, AppCommand { AppCommand::Kind::Quit });
}

asio::awaitable<void> run_gui(
    AppRuntime runtime, std::filesystem::path data_dir, Fd listener, bool staging, bool hidden, AppOptions options)
{
    auto channel = make_unbounded_queue<AppCommand>();
    QueueSender<AppCommand> sender = std::move(channel.first);
    std::optional<QueueReceiver<AppCommand>> commands(std::move(channel.second));

    auto keyring = std::make_shared<SecretServiceKeyring>(data_dir, *runtime.blocking);
    auto settings = co_await load_store(data_dir, std::move(keyring));

    // The tray's service thread posts its clicks straight into the channel.
    auto post = [sender](AppCommand command) { post_command(sender, std::move(command)); };
    // Each blocking job is built before its co_await: g++ 12 destroys a
    // lambda temporary twice when a co_await falls inside its full-expression.
    auto starting = run_blocking(*runtime.blocking, [post] {
        return start_tray_service(tray_starting_model(), tray_icon_pixmap(builtin_logo_png()), post);
    });
    auto started = co_await std::move(starting);
    std::shared_ptr<TrayService> tray;
    if (started)
        tray = std::move(*started);

    AppHooks hooks;
    hooks.request_quit = [sender] { post_command(sender, AppCommand { AppCommand::Kind::Quit }); };
    hooks.opens_links = true;
    hooks.changes_autostart = true;
    if (tray) {
        std::weak_ptr<TrayService> weak = tray;
        hooks.tray_refresh = [weak](TrayModel model) { spawn_tray_refresh(weak, std::move(model)); };
    }
    auto app = create_app(settings, data_dir, staging, std::move(hooks), runtime, std::move(options));

    // Closed when this ends, before the runtime can go.
    auto listening = start_listener_thread(std::move(listener), sender);

    // A hidden start of a set-up app with a tray shows only the tray icon;
    // without a tray the window is the only way in.
    if (!hidden || !tray || !settings->settings_snapshot().onboarded)
        spawn_window(*app);

    spawn_app_task(*app, start_app(app), "start");
    auto signals = spawn(runtime.executor, watch_quit_signals(sender), "signals");

    for (;;) {
        auto command = co_await commands->receive();
        if (!command || command->kind == AppCommand::Kind::Quit)
            break;
        // A command that fails is told and the loop goes on: only Quit may
        // end it, so the app always stops the full way.
        try {
            co_await run_command(app, *command);
        } catch (const boost::system::system_error& e) {
            if (e.code() == asio::error::operation_aborted)
                throw;
            log_line("app command", e.what());
        } catch (const std::exception& e) {
            log_line("app command", e.what());
        }
    }

    co_await shutdown(app);
    co_await install_on_quit(app);
    // Later posts, a second Quit among them, are dropped from here on.
    commands.reset();
    signals.abort();
    (void)co_await signals.wait();
    co_await end_app_tasks(app, kTaskEndLimit);
    app.reset();
    if (tray) {
        auto leaving = run_blocking(*runtime.blocking, [tray] { tray->shutdown(); });
        co_await std::move(leaving);
    }
}

}  // namespace brelvane
