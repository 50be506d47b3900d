// The app without tray, window or keyring: it speaks the window protocol on
// its own standard streams. Each input line is a window request, each message
// for the window one output line; "quit", SIGINT or SIGTERM stop it.
#pragma once

#include "app/app.h"
#include "base/line_channel.h"
#include "base/async.h"

#include <chrono>
#include <filesystem>
#include <memory>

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

// Reads `fd` line by line on a detached thread and queues each line without
// its line end (and one carriage return before it). It stops for good at the
// end of input, on a read error or on a line that is not valid UTF-8; the
// queue then closes.
void start_line_reader(int fd, QueueSender<std::string> lines);

}  // namespace brelvane
