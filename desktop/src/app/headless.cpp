#include "app/headless.h"

#include "base/log.h"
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

// Gives a slot of the intake's limit back when it goes.
class RequestSlot {
public:
    explicit RequestSlot(std::shared_ptr<RequestLimit> limit) : m_limit(std::move(limit)) {}
    RequestSlot(RequestSlot&& other) noexcept : m_limit(std::move(other.m_limit)) {}
    RequestSlot& operator=(RequestSlot&&) = delete;
    ~RequestSlot()
    {
        if (m_limit)
            m_limit->release();
    }

private:
    std::shared_ptr<RequestLimit> m_limit;
};

asio::awaitable<void> limited_request(std::shared_ptr<App> app, Request request, RequestSlot slot)
{
    (void)slot;
    co_await request_task(std::move(app), std::move(request));
}

asio::awaitable<void> input_loop(
    std::shared_ptr<App> app, QueueReceiver<std::string> lines, CancelToken quit, std::shared_ptr<RequestLimit> limit)
{
    for (;;) {
        auto line = co_await lines.receive();
        // The end of input is not the end of the app: only a signal or the
        // quit callback can stop it from now on.
        if (!line)
            co_return;
        // The line took a slot; its request gives it back when it ends, a
        // line that is none at once.
        RequestSlot slot(limit);
        // A request that comes while the app stops is dropped. Checked here
        // because a receive that finds a line waiting does not suspend, so
        // while lines keep coming an abort would never reach this loop.
        if (quit.is_cancelled())
            co_return;
        auto request = parse_request(trim_white_space(*line));
        // The request holds what it needs; a long line goes now, not when
        // its request ends.
        std::string().swap(*line);
        if (!request)
            continue;
        spawn_app_task(*app, limited_request(app, std::move(*request), std::move(slot)), "window command");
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

RequestLimit::RequestLimit(size_t limit) : m_limit(limit) {}

bool RequestLimit::acquire()
{
    std::unique_lock lock(m_mutex);
    m_freed.wait(lock, [&] { return m_closed || m_taken < m_limit; });
    if (m_closed)
        return false;
    ++m_taken;
    return true;
}

void RequestLimit::release()
{
    {
        std::lock_guard lock(m_mutex);
        --m_taken;
    }
    m_freed.notify_one();
}

void RequestLimit::close()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_freed.notify_all();
}

// What the reader thread shares with its owner. Every way out of the thread
// toward the runtime (a queued line, the queue's end, the quit) goes through
// `mutex`, so `close` fences them all.
struct LineReaderThread::Shared {
    std::mutex mutex;
    std::optional<QueueSender<std::string>> lines;
    std::optional<CancelToken> quit;
    std::shared_ptr<RequestLimit> limit;

    bool push(std::string line)
    {
        std::lock_guard lock(mutex);
        return lines && lines->push(std::move(line));
    }

    void give_quit()
    {
        std::lock_guard lock(mutex);
        if (lines && quit)
            quit->cancel();
    }

    void close()
    {
        {
            std::lock_guard lock(mutex);
            lines.reset();
            quit.reset();
        }
        // Not under the fence: a reader blocked for a slot holds no lock.
        if (limit)
            limit->close();
    }
};

LineReaderThread::LineReaderThread(int fd, QueueSender<std::string> lines, LineReaderOptions options)
    : m_shared(std::make_shared<Shared>())
{
    m_shared->lines.emplace(std::move(lines));
    m_shared->quit = std::move(options.quit);
    m_shared->limit = std::move(options.limit);
    try {
        std::thread([fd, line_cap = options.line_cap, shared = m_shared] {
            pthread_setname_np(pthread_self(), "app-input");
            LineSplitter splitter(line_cap);
            const bool watches_quit = shared->quit.has_value();
            auto deliver = [&](std::string line) {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (!is_valid_utf8(line))
                    return false;
                if (watches_quit && trim_white_space(line) == "quit") {
                    shared->give_quit();
                    return false;
                }
                if (shared->limit && !shared->limit->acquire())
                    return false;
                if (shared->push(std::move(line)))
                    return true;
                if (shared->limit)
                    shared->limit->release();
                return false;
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
        m_shared->close();
    }
}

LineReaderThread::~LineReaderThread() { stop(); }

void LineReaderThread::stop() { m_shared->close(); }

namespace {

LineReaderOptions intake_options(std::shared_ptr<RequestLimit> limit, CancelToken quit)
{
    LineReaderOptions options;
    options.limit = std::move(limit);
    options.quit = std::move(quit);
    return options;
}

}  // namespace

RequestIntake::RequestIntake(std::shared_ptr<App> app, int fd, CancelToken quit, size_t limit)
{
    auto slots = std::make_shared<RequestLimit>(limit);
    auto [sender, receiver] = make_unbounded_queue<std::string>();
    m_reader.emplace(fd, std::move(sender), intake_options(slots, quit));
    auto runtime = app->runtime;
    m_loop = spawn(runtime, input_loop(std::move(app), std::move(receiver), quit, slots), "standard input");
}

asio::awaitable<void> RequestIntake::stop()
{
    m_reader->stop();
    m_loop.abort();
    (void)co_await m_loop.wait();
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

    RequestIntake intake(app, STDIN_FILENO, quit);
    auto signals = spawn(runtime.executor, wait_for_signal(quit), "signals");

    co_await quit.wait();
    // The app stops: what arrives from now on is dropped, and no later line
    // reaches the runtime, which ends after this main.
    co_await intake.stop();

    co_await shutdown(app);
    co_await install_on_quit(app);
    signals.abort();
    (void)co_await signals.wait();
    co_await end_app_tasks(app, kTaskEndLimit);
    app.reset();
    writer.finish(kOutputDrainLimit);
}

}  // namespace brelvane
