// The window process's side of the app's lines: one reader thread parses
// what arrives on standard input into a shared inbox, and the user-interface
// thread empties the inbox once per frame and applies the messages.
#pragma once

#include "protocol/window_messages.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvane {

class WindowInbox {
public:
    struct Taken {
        std::vector<ToWindow> messages;
        bool closed = false;
    };

    // Appends a message; a state replaces every state still waiting.
    void push(ToWindow message);
    // The reader has stopped for good.
    void close();
    // The whole list, leaving it empty, and whether the reader has stopped.
    Taken take();

private:
    std::mutex m_mutex;
    std::vector<ToWindow> m_messages;
    bool m_closed = false;
};

// Asks the user-interface thread for a frame soon; callable from any thread.
using RepaintRequest = std::function<void()>;

// The reader thread's body: reads lines from `fd` until the input ends, a
// read fails or a line is not UTF-8; then closes the inbox.
void read_window_input(int fd, const std::shared_ptr<WindowInbox>& inbox, const RepaintRequest& repaint);

// Starts the reader on standard input as a detached thread.
void start_window_reader(std::shared_ptr<WindowInbox> inbox, RepaintRequest repaint);

// What the frame asks of the window's viewport, in order.
enum class ViewportCommand { become_visible, leave_minimized, take_focus, close };

// The part of the window's state the app's messages change.
struct WindowProtocolState {
    std::unique_ptr<Snapshot> snapshot;
    // The id of the last pair request written, until its reply arrives.
    std::optional<uint64_t> pair_id;
    std::string pairing_text;
    std::string pairing_error;
};

// Applies what one frame took from the inbox; returns the viewport commands.
std::vector<ViewportCommand> apply_window_messages(WindowProtocolState& state, WindowInbox::Taken taken);

}  // namespace brelvane
