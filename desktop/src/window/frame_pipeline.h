// One frame of the window: input into the UI, the UI run, the texture
// updates, the software drawing, screenshots, presenting and the schedule of
// the next frame. Here are what a frame hands the UI and what it keeps for
// the next one.
#pragma once

#include "window/events.h"
#include "window/ui_context.h"

#include <SDL.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brelvane {

struct WindowApp;

// What the UI asks of its viewport at the end of a frame.
namespace viewport_command {
struct Screenshot {
    uint64_t tag = 0;
};
struct Close {};
struct Visible {
    bool visible = true;
};
struct Minimized {
    bool minimized = false;
};
struct Focus {};
}  // namespace viewport_command
using ViewportCommandItem = std::variant<viewport_command::Screenshot, viewport_command::Close,
    viewport_command::Visible, viewport_command::Minimized, viewport_command::Focus>;

// One run of the UI: the input it sees besides ImGui's own state, and what it
// asks for: viewport commands and when the next frame is due.
class UiFrame {
public:
    // This frame's events (among them screenshot answers) in order.
    const std::vector<UiEvent>& events() const { return m_events; }

    void send(ViewportCommandItem command) { m_commands.push_back(std::move(command)); }
    // The next frame after `delay` at the latest (the earliest request wins).
    void request_repaint_after(Clock::duration delay) { m_repaint_delay = std::min(m_repaint_delay, delay); }
    void request_repaint() { request_repaint_after(Clock::duration::zero()); }

    const std::vector<ViewportCommandItem>& commands() const { return m_commands; }
    Clock::duration repaint_delay() const { return m_repaint_delay; }

    std::vector<UiEvent> m_events;
    std::vector<ViewportCommandItem> m_commands;
    Clock::duration m_repaint_delay = Clock::duration::max();
};

// The root function of the UI: draws one frame with ImGui.
using WindowRoot = std::function<void(WindowApp&, UiFrame&)>;

// What the frame keeps between frames to feed ImGui's input state, which
// holds states rather than events.
struct UiBridge {
    // Keys pressed for one frame on the UI's behalf (copy, cut, paste).
    std::vector<int> release_keys;
    // The text a paste event hands to the UI in this frame.
    std::string paste_text;
    // Text the UI copied in this frame.
    std::optional<std::string> copied_text;
    std::optional<Instant> last_frame;
    bool text_input_on = false;
    int cursor = -2;
    std::vector<SDL_Cursor*> cursors;

    UiBridge() = default;
    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;
    UiBridge(UiBridge&& other) noexcept;
    UiBridge& operator=(UiBridge&&) = delete;
    ~UiBridge();
};

// One frame with `root` as the UI's root function; an error as text.
std::optional<std::string> redraw_frame(WindowApp& app, const WindowRoot& root);
// One frame with the app's root function.
std::optional<std::string> redraw_frame(WindowApp& app);

}  // namespace brelvane
