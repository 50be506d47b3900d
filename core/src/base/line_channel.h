// Lines of text from any thread to one plain writer thread, which writes them
// to a descriptor: the bridge's protocol output, the headless app's standard
// output, a window's standard input. Writing to a pipe can block for as long
// as the reader likes, so it never happens on a runtime worker.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// Unbounded, first in first out. A push after the writer has given up is
// dropped; the writer sees the end once `close` was called and every line is
// taken.
class LineChannel {
public:
    // False when the channel has closed or the writer has given up (the line
    // is dropped).
    bool push(std::string line);
    void close();
    // The next line; none once closed and empty. Blocks.
    std::optional<std::string> take();
    // Every queued line at once, after waiting for at least one; false once
    // closed and empty. Blocks.
    bool take_all(std::vector<std::string>& out);
    // Called by the writer when it stops early: later pushes are dropped.
    void abandon();

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_lines;
    bool m_closed = false;
    bool m_abandoned = false;
};

// Writes all of `bytes`, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view bytes);

// The writer thread's body: each line with a newline, until the channel has
// closed; after a failed write it abandons the channel and returns.
void write_channel_lines(int fd, LineChannel& lines);

}  // namespace brelvane
