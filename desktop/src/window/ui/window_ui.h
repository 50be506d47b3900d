// The root of the window's user interface: applies the app's messages,
// chooses the view once, lays out the panels, lets the views draw, and
// writes the commands they queued after the frame.
#pragma once

#include "protocol/window_messages.h"
#include "window/window.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace brelvane {

// The values of `ViewState::screen`.
namespace screen {
inline constexpr uint8_t agent_choice = 0;
inline constexpr uint8_t install_step = 1;
inline constexpr uint8_t sign_in_step = 2;
inline constexpr uint8_t connect_step = 3;
inline constexpr uint8_t connect_again = 4;
inline constexpr uint8_t main_view = 5;
inline constexpr uint8_t unset = 255;
}  // namespace screen

// The view the window opens on for its first state.
uint8_t first_view(const Snapshot& snapshot);

// What the bottom bar of a setup view offers.
struct PageNav {
    enum class Forward : uint8_t { none = 0, go = 1, finish_or_done = 2 };
    std::optional<uint8_t> back;
    Forward forward = Forward::none;
    // Forward::go: the target view; Forward::finish_or_done: 1 "Finish", 0 "Done".
    uint8_t argument = 0;
    bool enabled = false;
    bool operator==(const PageNav&) const = default;
};
PageNav page_navigation(uint8_t view, const Snapshot& snapshot);

// The page title of a setup view.
std::string page_title(uint8_t view, const Snapshot& snapshot);

// The root function: one UI pass.
void window_ui(WindowApp& app, UiFrame& frame);

// Writes the queued commands as request lines (dropped in smoke mode); a
// failed write closes the window.
void write_commands(WindowApp& app, UiFrame& frame);

// This UI as the window's root: its root function, fonts and style.
std::shared_ptr<const UiRoot> window_ui_root();

}  // namespace brelvane
