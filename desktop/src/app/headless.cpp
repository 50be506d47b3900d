#include "app/headless.h"

#include "base/runtime.h"
#include "base/utf8.h"
#include "settings/keyring.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace brelvane {

namespace {

// Lines still queued when the app has stopped get this long to reach the
// reader of standard output.
constexpr std::chrono::milliseconds kOutputDrainLimit { 2000 };
// Requests still running after the stop get this long to end once told to.
constexpr std::chrono::milliseconds kTaskEndLimit { 2000 };

asio::awaitable<void> input_loop(std::shared_ptr<App> app, QueueReceiver<std::string> lines, CancelToken quit)
{
    for (;;) {
        auto line = co_await lines.receive();
        // The end of input is not the end of the app: only a signal or the
        // quit callback can stop it from now on.
        if (!line)
            co_return;
        std::string_view text = trim_white_space(*line);
        if (text == "quit") {
            quit.cancel();
            co_return;
        }
        auto request = parse_request(text);
        if (!request)
            continue;
        spawn_app_task(*app, request_task(app, std::move(*request)), "window command");
    }
}

// SIGINT and SIGTERM both stop the app the full way, so the agent processes
// it keeps are not left behind.
asio::awaitable<void> wait_for_signal(CancelToken quit)
{
    asio::signal_set signals(co_await asio::this_coro::executor);
    boost::system::error_code error;
    signals.add(SIGINT, error);
    if (!error)
        signals.add(SIGTERM, error);
    if (error) {
        quit.cancel();
        co_return;
    }
    auto [waited, number] = co_await signals.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)number;
    if (!waited)
        quit.cancel();
}

}  // namespace

struct LineWriterThread::Shared {
    std::shared_ptr<LineChannel> channel;
    int fd = -1;
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
};

LineWriterThread::LineWriterThread(std::shared_ptr<LineChannel> channel, int fd)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->channel = std::move(channel);
    m_shared->fd = fd;
    // Detached: a reader that never takes its lines must not hold the
    // process at its end.
    std::thread([shared = m_shared] {
        // Not one of the runtime's workers, whose name it would inherit.
        pthread_setname_np(pthread_self(), "app-output");
        write_channel_lines(shared->fd, *shared->channel);
        // After a failed write the channel drops the rest; the lines still
        // coming are taken and discarded until it closes.
        while (shared->channel->take()) {
        }
        std::lock_guard lock(shared->mutex);
        shared->done = true;
        shared->done_cv.notify_all();
    }).detach();
}

LineWriterThread::~LineWriterThread() { m_shared->channel->close(); }

void LineWriterThread::finish(std::chrono::milliseconds limit)
{
    m_shared->channel->close();
    std::unique_lock lock(m_shared->mutex);
    m_shared->done_cv.wait_for(lock, limit, [&] { return m_shared->done; });
}

void start_line_reader(int fd, QueueSender<std::string> lines)
{
    std::thread([fd, lines = std::move(lines)] {
        pthread_setname_np(pthread_self(), "app-input");
        std::string pending;
        char buffer[16384];
        auto deliver = [&](std::string line) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!is_valid_utf8(line))
                return false;
            return lines.push(std::move(line));
        };
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                // A last line without its newline still counts.
                if (n == 0 && !pending.empty())
                    deliver(std::move(pending));
                return;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
                if (!deliver(pending.substr(start, end - start)))
                    return;
            }
            pending.erase(0, start);
        }
    }).detach();
}

asio::awaitable<void> run_headless(
    AppRuntime runtime, std::filesystem::path data_dir, bool staging, AppOptions options)
{
    auto settings = co_await load_store(data_dir, std::make_shared<PlainKeyring>());

    auto output = std::make_shared<LineChannel>();
    LineWriterThread writer(output, STDOUT_FILENO);

    CancelToken quit;
    AppHooks hooks;
    hooks.request_quit = [quit] { quit.cancel(); };
    hooks.output_sink = output;
    hooks.opens_links = false;
    hooks.changes_autostart = false;
    auto app = create_app(settings, data_dir, staging, std::move(hooks), runtime, std::move(options));

    spawn_app_task(*app, start_app(app), "start");

    auto [line_sender, line_receiver] = make_unbounded_queue<std::string>();
    start_line_reader(STDIN_FILENO, std::move(line_sender));
    auto input = spawn(runtime.executor, input_loop(app, std::move(line_receiver), quit), "standard input");
    auto signals = spawn(runtime.executor, wait_for_signal(quit), "signals");

    co_await quit.wait();

    co_await shutdown(app);
    co_await install_on_quit(app);
    input.abort();
    signals.abort();
    (void)co_await input.wait();
    (void)co_await signals.wait();
    co_await end_app_tasks(app, kTaskEndLimit);
    app.reset();
    writer.finish(kOutputDrainLimit);
}

}  // namespace brelvane
