// The app without tray, window or keyring: it speaks the window protocol on
// its own standard streams. Each input line is a window request, each message
// for the window one output line; "quit", SIGINT or SIGTERM stop it.
#pragma once

#include "app/app.h"
#include "base/cancel_token.h"
#include "base/line_channel.h"
#include "base/queue.h"
#include "base/task.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brelvane {

asio::awaitable<void> run_headless(
    AppRuntime runtime, std::filesystem::path data_dir, bool staging, AppOptions options = {});

// Writes every line of `channel` with a newline to `fd` on a detached thread
// of its own. After a failed write it discards the rest.
class LineWriterThread {
public:
    LineWriterThread(std::shared_ptr<LineChannel> channel, int fd);
    ~LineWriterThread();
    LineWriterThread(const LineWriterThread&) = delete;
    LineWriterThread& operator=(const LineWriterThread&) = delete;

    // Closes the channel and waits up to `limit` for the lines queued before
    // to be written; a reader that takes nothing does not hold the caller.
    void finish(std::chrono::milliseconds limit);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// The longest standard-input line kept; a longer one is dropped.
inline constexpr size_t kInputLineCap = 16 * 1024 * 1024;

// How many requests read from standard input may wait or run at once.
inline constexpr size_t kRequestLimit = 256;

// A count of slots for a reader on a plain thread: it takes one per line and
// blocks while none is free; whoever finishes with a line gives its slot
// back, from any thread. A reader held here reads nothing more, so a writer
// faster than the app is held back by the pipe instead of filling memory.
class RequestLimit {
public:
    explicit RequestLimit(size_t limit);

    // Blocks until a slot is free and takes it; false once closed.
    bool acquire();
    void release();
    // Wakes a blocked `acquire` for good.
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_freed;
    const size_t m_limit;
    size_t m_taken = 0;
    bool m_closed = false;
};

struct LineReaderOptions {
    size_t line_cap = kInputLineCap;
    // Set: a line is queued only once it has taken a slot here.
    std::shared_ptr<RequestLimit> limit;
    // Set: the line "quit" (white space around it aside) is not queued and
    // takes no slot, so a full limit never holds it back: it cancels this
    // token, and reading ends.
    std::optional<CancelToken> quit;
};

// Reads `fd` line by line on a thread of its own and queues each line without
// its line end (and one carriage return before it). A line longer than
// `line_cap` bytes is dropped with one line on standard error, and reading
// goes on with the next. It stops for good at the end of input, on a read
// error or on a line that is not valid UTF-8; the queue then closes.
//
// The thread may stay blocked in a read until the process ends, so it is
// fenced rather than joined: once `stop` has returned, the thread neither
// queues a line, nor closes the queue, nor cancels the quit token, so no
// wake-up reaches the runtime, which may then be destroyed.
class LineReaderThread {
public:
    LineReaderThread(int fd, QueueSender<std::string> lines, LineReaderOptions options = {});
    // Stops it.
    ~LineReaderThread();
    LineReaderThread(const LineReaderThread&) = delete;
    LineReaderThread& operator=(const LineReaderThread&) = delete;

    // Closes the queue now, unless the thread has; from then on whatever
    // it reads is dropped. Safe to call more than once.
    void stop();

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

// Standard input of the headless app: each line that parses as a request runs
// in an app task of its own, at most `limit` of them waiting or running at
// once; the line "quit" cancels `quit`.
class RequestIntake {
public:
    RequestIntake(std::shared_ptr<App> app, int fd, CancelToken quit, size_t limit = kRequestLimit);
    RequestIntake(const RequestIntake&) = delete;
    RequestIntake& operator=(const RequestIntake&) = delete;

    // Reads no more and waits for the loop that starts the requests to end;
    // the requests already started go on. Called before the runtime ends.
    asio::awaitable<void> stop();

private:
    std::optional<LineReaderThread> m_reader;
    Task<void> m_loop;
};

}  // namespace brelvane
