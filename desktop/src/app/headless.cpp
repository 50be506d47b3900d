#include "app/headless.h"

#include "base/runtime.h"
#include "base/utf8.h"
#include "settings/keyring.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>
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
        // A request that comes while the app stops is dropped. Checked here
        // because a receive that finds a line waiting does not suspend, so
        // while lines keep coming an abort would never reach this loop.
        if (quit.is_cancelled())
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

namespace {

// Cuts a byte stream into lines, looking at each byte once however long the
// line. A line longer than the cap is dropped as it passes; only the bytes
// of the line being read are kept.
class LineSplitter {
public:
    explicit LineSplitter(size_t cap) : m_cap(cap) {}

    // Hands each line that `bytes` completes to `deliver`, without its
    // newline; false, and the rest left, once `deliver` says false.
    template <class Deliver>
    bool feed(std::string_view bytes, Deliver& deliver)
    {
        while (!bytes.empty()) {
            size_t end = bytes.find('\n');
            std::string_view piece = bytes.substr(0, end);
            if (!m_dropping) {
                if (piece.size() > m_cap - m_pending.size()) {
                    m_dropping = true;
                    std::string().swap(m_pending);
                    log_line("standard input", fmt::format("a line longer than {} bytes was dropped", m_cap));
                } else {
                    m_pending.append(piece);
                }
            }
            if (end == std::string_view::npos)
                return true;
            bytes.remove_prefix(end + 1);
            if (std::exchange(m_dropping, false))
                continue;
            std::string line = std::exchange(m_pending, std::string());
            if (!deliver(std::move(line)))
                return false;
        }
        return true;
    }

    // What is left at the end of input: a last line without its newline.
    std::optional<std::string> finish()
    {
        if (m_dropping || m_pending.empty())
            return std::nullopt;
        return std::exchange(m_pending, std::string());
    }

private:
    size_t m_cap;
    std::string m_pending;
    bool m_dropping = false;
};

}  // namespace

LineReaderThread::LineReaderThread(int fd, QueueSender<std::string> lines, size_t line_cap)
    : m_lines(std::make_shared<FencedSender<std::string>>(std::move(lines)))
{
    try {
        std::thread([fd, line_cap, shared = m_lines] {
            pthread_setname_np(pthread_self(), "app-input");
            LineSplitter splitter(line_cap);
            auto deliver = [&](std::string line) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return is_valid_utf8(line) && shared->push(std::move(line));
            };
            std::vector<char> buffer(65536);
            for (;;) {
                ssize_t n = ::read(fd, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A last line without its newline still counts.
                    if (n == 0) {
                        if (auto last = splitter.finish())
                            deliver(std::move(*last));
                    }
                    break;
                }
                if (!splitter.feed(std::string_view(buffer.data(), static_cast<size_t>(n)), deliver))
                    break;
            }
            shared->close();
        }).detach();
    } catch (const std::system_error& e) {
        // Nothing is read: as if the input had ended.
        log_line("standard input", e.what());
        m_lines->close();
    }
}

LineReaderThread::~LineReaderThread() { stop(); }

void LineReaderThread::stop() { m_lines->close(); }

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
    LineReaderThread reader(STDIN_FILENO, std::move(line_sender));
    auto input = spawn(runtime.executor, input_loop(app, std::move(line_receiver), quit), "standard input");
    auto signals = spawn(runtime.executor, wait_for_signal(quit), "signals");

    co_await quit.wait();
    // The app stops: what arrives from now on is dropped, and no later line
    // reaches the runtime, which ends after this main.
    reader.stop();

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
