// The window is a second process of this executable. The app starts it on
// demand and keeps at most one: it writes the window's messages to its
// standard input (states coalesced) and runs each request line the window
// writes to its standard output as a task of its own. Closing the window
// never stops the app.
#include "app/app.h"

#include "base/executable_path.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "process/jsonrpc.h"
#include "process/process.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

namespace brelvane {

namespace {

// Writes what is queued for the window, one batch at a time: of several
// states waiting only the newest is written, at its own place in the order;
// replies and focus messages are never dropped. Ends when the link is dropped
// (the window's input then ends) or a write fails.
asio::awaitable<void> window_writer_task(QueueReceiver<std::string> lines, Pipe input)
{
    for (;;) {
        auto first = co_await lines.receive();
        if (!first)
            co_return;
        std::vector<std::string> batch;
        batch.push_back(std::move(*first));
        lines.drain_into(batch);
        std::string buffer;
        for (auto& text : batch_window_texts(std::move(batch))) {
            buffer += text;
            buffer += '\n';
        }
        error_code ec;
        co_await asio::async_write(input, asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
    }
}

// Each opening of a window refreshes what the window shows of the agents'
// updates.
asio::awaitable<void> window_update_check_task(std::shared_ptr<Host> host)
{
    co_await host->check_all_agent_updates(false);
}

// The next line of the window's output without its line end; none at the end
// of the output, on a read error or for a line that is not valid UTF-8.
asio::awaitable<std::optional<std::string>> next_window_line(PipeLineReader& reader)
{
    auto line = co_await reader.read_line();
    if (!line || line->empty())
        co_return std::nullopt;
    std::string text = std::move(*line);
    if (text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (!is_valid_utf8(text))
        co_return std::nullopt;
    co_return text;
}

// Reads the window's requests until the app closes the window (the token) or
// the window's output ends; then makes sure the process is gone and clears
// the slot if it still holds this window.
asio::awaitable<void> window_io_task(Pipe output, ChildProcess child, CancelToken token, CancelToken ended,
    std::shared_ptr<App> app, uint64_t generation)
{
    // However this task ends, aborted at the app's end included, the window
    // process does not outlive it, and whoever closed the window hears that
    // the task is over.
    struct KillOnExit {
        const ChildProcess& child;
        const CancelToken& ended;
        ~KillOnExit()
        {
            kill_process(child);
            ended.cancel();
        }
    } kill_on_exit { child, ended };
    PipeLineReader reader(std::move(output));
    bool closed_by_app = false;
    for (;;) {
        auto next = co_await (token.wait() || next_window_line(reader));
        if (next.index() == 0) {
            closed_by_app = true;
            break;
        }
        auto& line = std::get<1>(next);
        if (!line)
            break;
        auto request = parse_request(*line);
        if (!request)
            continue;
        spawn_app_task(*app, request_task(app, std::move(*request)), "window command");
    }

    if (closed_by_app) {
        kill_process(child);
        co_await child.wait_exit();
    } else {
        co_await (child.wait_exit() || sleep_for(app->timings.window_exit_wait));
    }
    auto window = app->window.lock();
    if (*window && (*window)->generation == generation)
        window->reset();
    // A window that did not end in time is killed on the way out.
}

// The program and arguments of a new window.
std::optional<std::pair<std::string, std::vector<std::string>>> window_program(const App& app)
{
    if (!app.window_command.empty())
        return std::pair(app.window_command.front(),
            std::vector<std::string>(app.window_command.begin() + 1, app.window_command.end()));
    // The program's entry, which hands the process to the window's own
    // executable; this process may be another part of the program.
    auto exe = current_executable_path();
    if (!exe)
        return std::nullopt;
    return std::pair(exe->string(), std::vector<std::string> { "--window" });
}

}  // namespace

void spawn_window(App& app)
{
    if (app.stopping.load() || app.output_sink)
        return;
    // Held across the start, so two calls never start two windows.
    auto window = app.window.lock();
    if (*window) {
        (*window)->sender.push(to_window_json(ToWindow { ToWindow::Focus {} }));
        return;
    }
    auto program = window_program(app);
    if (!program)
        return;
    CommandOptions options;
    options.null_stderr = true;
    auto started = spawn_command(app.runtime, program->first, program->second, options);
    if (!started)
        return;
    ChildProcess child = std::move(*started);
    auto input = child.take_stdin();
    auto output = child.take_stdout();
    if (!input || !output) {
        kill_process(child);
        return;
    }

    auto [sender, receiver] = make_unbounded_queue<std::string>();
    CancelToken token;
    CancelToken ended;
    uint64_t generation = app.window_generation.fetch_add(1) + 1;
    // The first line the window reads is the whole state.
    ToWindow first { ToWindow::State { std::make_unique<Snapshot>(build_snapshot(app)) } };
    sender.push(to_window_json(first));
    *window = WindowLink { sender, token, ended, generation };

    std::shared_ptr<App> self = app.shared_from_this();
    spawn_app_task(app, window_update_check_task(app.host), "window update check");
    // Kept with the app's tasks, so the app's end waits for them.
    spawn_app_task(app, window_writer_task(std::move(receiver), std::move(*input)), "window writer");
    spawn_app_task(
        app, window_io_task(std::move(*output), std::move(child), token, ended, std::move(self), generation), "window");
}

CancelToken close_window(App& app)
{
    auto window = app.window.lock();
    if (!*window) {
        CancelToken none;
        none.cancel();
        return none;
    }
    CancelToken ended = (*window)->ended;
    (*window)->token.cancel();
    window->reset();
    return ended;
}

bool window_open(App& app) { return app.window.lock()->has_value(); }

}  // namespace brelvane
