// The app without tray, window or keyring: it speaks the window protocol on
// its own standard streams. Each input line is a window request, each message
// for the window one output line; "quit", SIGINT or SIGTERM stop it.
#pragma once

#include "app/app.h"
#include "base/line_channel.h"
#include "base/async.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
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

// Reads `fd` line by line on a thread of its own and queues each line without
// its line end (and one carriage return before it). A line longer than
// `line_cap` bytes is dropped with one line on standard error, and reading
// goes on with the next. It stops for good at the end of input, on a read
// error or on a line that is not valid UTF-8; the queue then closes.
//
// The thread may stay blocked in a read until the process ends, so it is
// fenced rather than joined: once `stop` has returned, the thread neither
// queues a line nor closes the queue, so no wake-up of the queue's receiver
// reaches its runtime, which may then be destroyed.
class LineReaderThread {
public:
    LineReaderThread(int fd, QueueSender<std::string> lines, size_t line_cap = kInputLineCap);
    // Stops it.
    ~LineReaderThread();
    LineReaderThread(const LineReaderThread&) = delete;
    LineReaderThread& operator=(const LineReaderThread&) = delete;

    // Closes the queue now, unless the thread has; from then on whatever
    // it reads is dropped. Safe to call more than once.
    void stop();

private:
    std::shared_ptr<FencedSender<std::string>> m_lines;
};

}  // namespace brelvane
