// Input of the window: the UI input events one frame consumes, the state
// collected from the window system between frames, and the translation of
// SDL's events into them.
#pragma once

#include "window/ui_context.h"

#include <SDL.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brelvane {

struct Pos2 {
    float x = 0;
    float y = 0;
    bool operator==(const Pos2&) const = default;
};

// The UI's keys. Letters, digits and punctuation have their own values; the
// order is the index into ImGui's key array.
enum class Key : uint16_t {
    None = 0,
    Enter, Tab, Space, ArrowDown, ArrowLeft, ArrowRight, ArrowUp, End, Home, PageDown, PageUp,
    Backspace, Delete, Insert, Escape, Cut, Copy, Paste,
    Backtick, Backslash, OpenBracket, CloseBracket, Comma, Equals, Period, Quote, Semicolon,
    Minus, Slash, Plus, Colon, Pipe, Questionmark, Exclamationmark, OpenCurlyBracket, CloseCurlyBracket,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18,
    F19, F20, F21, F22, F23, F24, F25, F26, F27, F28, F29, F30, F31, F32, F33, F34, F35,
    Count,
};

struct Modifiers {
    bool alt = false;
    bool ctrl = false;
    bool shift = false;
    bool mac_cmd = false;
    bool command = false;
    bool operator==(const Modifiers&) const = default;
};

enum class PointerButton : uint8_t { Primary, Secondary, Middle, Extra1, Extra2 };
enum class WheelUnit : uint8_t { Point, Line, Page };
enum class TouchPhase : uint8_t { Start, Move, End, Cancel };

// An RGBA image of the whole window: bytes red, green, blue, alpha per pixel.
struct ScreenshotImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint32_t> pixels;
};

using ViewportId = uint64_t;
inline constexpr ViewportId kRootViewport = 0;

namespace ui_event {
struct Copy { bool operator==(const Copy&) const = default; };
struct Cut { bool operator==(const Cut&) const = default; };
struct Paste { std::string text; bool operator==(const Paste&) const = default; };
struct Text { std::string text; bool operator==(const Text&) const = default; };
struct KeyPress {
    Key key = Key::None;
    std::optional<Key> physical_key;
    bool pressed = false;
    bool repeat = false;
    Modifiers modifiers;
    bool operator==(const KeyPress&) const = default;
};
struct PointerMoved { Pos2 pos; bool operator==(const PointerMoved&) const = default; };
struct PointerButtonEvent {
    Pos2 pos;
    PointerButton button = PointerButton::Primary;
    bool pressed = false;
    Modifiers modifiers;
    bool operator==(const PointerButtonEvent&) const = default;
};
struct PointerGone { bool operator==(const PointerGone&) const = default; };
struct MouseWheel {
    WheelUnit unit = WheelUnit::Line;
    Pos2 delta;
    Modifiers modifiers;
    bool operator==(const MouseWheel&) const = default;
};
struct Zoom { float factor = 1; bool operator==(const Zoom&) const = default; };
struct WindowFocused { bool focused = false; bool operator==(const WindowFocused&) const = default; };
struct Touch {
    uint64_t device_id = 0;
    uint64_t id = 0;
    TouchPhase phase = TouchPhase::Start;
    Pos2 pos;
    std::optional<float> force;
    bool operator==(const Touch&) const = default;
};
struct ImeEnabled { bool operator==(const ImeEnabled&) const = default; };
struct ImePreedit { std::string text; bool operator==(const ImePreedit&) const = default; };
struct ImeCommit { std::string text; bool operator==(const ImeCommit&) const = default; };
struct ImeDisabled { bool operator==(const ImeDisabled&) const = default; };
struct AccessibilityAction {
    AccessibilityActionRequest request;
    bool operator==(const AccessibilityAction&) const = default;
};
struct Screenshot {
    ViewportId viewport = kRootViewport;
    uint64_t tag = 0;
    std::shared_ptr<const ScreenshotImage> image;
    bool operator==(const Screenshot&) const = default;
};
}  // namespace ui_event

// One input event of the UI, in arrival order.
using UiEvent = std::variant<ui_event::Copy, ui_event::Cut, ui_event::Paste, ui_event::Text, ui_event::KeyPress,
    ui_event::PointerMoved, ui_event::PointerButtonEvent, ui_event::PointerGone, ui_event::MouseWheel, ui_event::Zoom,
    ui_event::WindowFocused, ui_event::Touch, ui_event::ImeEnabled, ui_event::ImePreedit, ui_event::ImeCommit,
    ui_event::ImeDisabled, ui_event::AccessibilityAction, ui_event::Screenshot>;

struct HoveredFile {
    std::string path;
};
struct DroppedFile {
    std::string path;
};

struct ViewportInfo {
    std::optional<float> native_pixels_per_point;
};

enum class Theme : uint8_t { Light, Dark };

// The system clipboard as the window sees it (SDL's, for the window's
// display).
class Clipboard {
public:
    std::optional<std::string> text() const;
    void set_text(const std::string& text) const;
};

class AccessibilityAdapter;

// Everything collected from the window's events for the next frame.
struct InputState {
    // The per-frame part, taken and emptied by each frame.
    std::vector<UiEvent> events;
    std::vector<HoveredFile> hovered_files;
    std::vector<DroppedFile> dropped_files;
    std::map<ViewportId, ViewportInfo> viewports;
    Modifiers modifiers;
    bool focused = false;
    std::optional<Theme> system_theme;

    std::optional<uint64_t> pointer_touch_id;
    Clipboard clipboard;
    Instant start_time = Clock::now();
    std::shared_ptr<UiContext> ui_context;
    ViewportId viewport_id = kRootViewport;
    // Absent when the adapter could not be started.
    std::shared_ptr<AccessibilityAdapter> accessibility;
    std::optional<Pos2> pointer_pos;
    bool ime_started = false;
    // Whether the last key event was a press: SDL sends a key's text as a
    // separate event right behind the press that made it.
    bool last_key_pressed = false;
    int current_cursor = -2;

    // Pixels per point: the window's scale factor times the UI's zoom.
    float pixels_per_point(float scale_factor) const;
};

// Translates one SDL event for the window into `input`; false when the event
// asks for no redraw.
bool translate_window_event(InputState& input, const SDL_Event& event, float scale_factor, SDL_Window* window);

// The window system's scale factor changed (SDL has no event of its own for
// it): the root viewport's native pixels per point follow.
struct ScaleFactorChanged {
    float factor = 1;
};
bool translate_window_event(InputState& input, const ScaleFactorChanged& event);

// Pasted text with each CR LF made a line feed.
std::string crlf_to_lf(std::string text);

// The UI key of an SDL key: the logical key first, else the physical one.
Key key_from_keycode(SDL_Keycode code);
Key key_from_scancode(SDL_Scancode code);

// Text is printable when it has no ASCII control character and nothing from
// the private use areas.
bool is_printable_text(const std::string& text);

}  // namespace brelvane
