/*
 * Carries the app's lines from a blocking reader thread to the thread that draws frames. The
 * reader cuts the byte stream into lines, parses each with parse_to_window and pushes the result;
 * apply_window_messages later folds one taken batch into WindowProtocolState and returns what is
 * left as viewport commands. The inbox's mutex guards both the list and the closed flag. The
 * reader closes the inbox only after its last push, so a batch marked closed holds the final
 * messages.
 */
#include "protocol/window_inbox.h"

#include "base/log.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace brelvane {

// Waiting states are dropped before the append, so at most one state waits and it stands behind
// replies that came earlier: [state A, reply 3] plus state B becomes [reply 3, state B].
void WindowInbox::push(ToWindow message)
{
    std::lock_guard lock(m_mutex);
    if (message.is_state())
        std::erase_if(m_messages, [](const ToWindow& waiting) { return waiting.is_state(); });
    m_messages.push_back(std::move(message));
}

void WindowInbox::close()
{
    std::lock_guard lock(m_mutex);
    m_closed = true;
}

WindowInbox::Taken WindowInbox::take()
{
    // List and flag are taken under one lock, so no message pushed before the close is missed by a
    // take that reports it. The flag is never reset: later takes report it again.
    std::lock_guard lock(m_mutex);
    return Taken { std::exchange(m_messages, {}), m_closed };
}

namespace {

// Reads `fd` line by line; a line is the bytes up to and including "\n", or
// what is left at the end of the input.
class LineReader {
public:
    explicit LineReader(int fd) : m_fd(fd) {}

    // False at the end of the input or on a read error.
    bool next(std::string& line)
    {
        line.clear();
        for (;;) {
            size_t end = m_buffer.find('\n', m_start);
            if (end != std::string::npos) {
                line.assign(m_buffer, m_start, end + 1 - m_start);
                m_start = end + 1;
                return true;
            }
            // Drops the lines already handed out before reading more: with "a\nb" buffered, the
            // first call leaves m_start at 2 and the second keeps just "b" to append to.
            if (m_start > 0) {
                m_buffer.erase(0, m_start);
                m_start = 0;
            }
            char chunk[8192];
            ssize_t got = ::read(m_fd, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // EBADF (no standard input) counts as its end, like any error.
                line = std::exchange(m_buffer, {});
                // A tail without a newline is still given out at the end of the input, and the
                // next call then returns false; after a read error the tail is not delivered.
                return !line.empty() && got == 0;
            }
            m_buffer.append(chunk, static_cast<size_t>(got));
        }
    }

private:
    int m_fd;
    std::string m_buffer;
    size_t m_start = 0;
};

}  // namespace

void read_window_input(int fd, const std::shared_ptr<WindowInbox>& inbox, const RepaintRequest& repaint)
{
    LineReader reader(fd);
    std::string line;
    while (reader.next(line)) {
        if (!is_valid_utf8(line))
            break;
        std::string_view text = line;
        if (text.ends_with('\n'))
            text.remove_suffix(1);
        if (text.ends_with('\r'))
            text.remove_suffix(1);
        text = trim_white_space(text);
        if (text.empty())
            continue;
        // A line that parses to no known form is skipped and reading goes on, whereas broken UTF-8
        // above ends the reader.
        auto message = parse_to_window(text);
        if (!message)
            continue;
        inbox->push(std::move(*message));
        if (repaint)
            repaint();
    }
    inbox->close();
    if (repaint)
        repaint();
}

void start_window_reader(std::shared_ptr<WindowInbox> inbox, RepaintRequest repaint)
{
    // Whatever goes wrong, the inbox ends closed, so the window closes
    // rather than waiting for messages that can no longer come.
    auto fail = [](const std::shared_ptr<WindowInbox>& inbox, const RepaintRequest& repaint, std::string_view what) {
        log_line("window", fmt::format("the input reader stopped: {}", what));
        inbox->close();
        try {
            if (repaint)
                repaint();
        } catch (...) {
        }
    };
    try {
        // The thread is detached and outlives this call, so it holds its own copies. Nothing may
        // escape its body, since an uncaught exception there would end the whole process.
        std::thread([inbox, repaint, fail] {
            try {
                read_window_input(STDIN_FILENO, inbox, repaint);
            } catch (...) {
                fail(inbox, repaint, exception_text(std::current_exception()));
            }
        }).detach();
    } catch (const std::system_error& e) {
        fail(inbox, repaint, e.what());
    }
}

std::vector<ViewportCommand> apply_window_messages(WindowProtocolState& state, WindowInbox::Taken taken)
{
    std::vector<ViewportCommand> commands;
    for (ToWindow& message : taken.messages) {
        if (auto* s = std::get_if<ToWindow::State>(&message.form)) {
            state.snapshot = std::move(s->snapshot);
        } else if (auto* reply = std::get_if<ToWindow::Reply>(&message.form)) {
            // Only the reply to the outstanding pair request counts: with pair_id 5, reply 4 is
            // ignored, and so is a second reply 5, because the first one resets the id. A failure
            // leaves the pairing text in place.
            if (!state.pair_id || *state.pair_id != reply->reply)
                continue;
            state.pair_id.reset();
            if (reply->result.ok)
                state.pairing_text.clear();
            else
                state.pairing_error = std::move(reply->result.error);
        } else {
            commands.push_back(ViewportCommand::become_visible);
            commands.push_back(ViewportCommand::leave_minimized);
            commands.push_back(ViewportCommand::take_focus);
        }
    }
    // The close goes last, after the commands of messages that arrived before the input ended.
    if (taken.closed)
        commands.push_back(ViewportCommand::close);
    return commands;
}

}  // namespace brelvane
