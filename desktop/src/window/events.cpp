/*
 * Turns SDL's window, key, text, mouse, wheel, gesture, touch and drop events into UI events
 * queued on InputState, with positions divided down from pixels to points. translate_window_event
 * picks the handler by event type, and its result tells the caller whether a redraw is wanted. The
 * handlers share state that outlives a single event: modifiers from the last key event, the last
 * pointer position, the finger acting as the mouse, and whether an input method is composing. The
 * order of events therefore matters: a button needs an earlier position, and typed text is judged
 * by the key event before it.
 */
#include "window/events.h"

#include <cmath>
#include <cstring>

namespace brelvane {

// Callers divide by this, so a zero, negative or NaN product falls back to 1. A zoom of 1.25 on a
// scale factor of 2 gives 2.5 pixels per point; without a UI context the zoom counts as 1.
float InputState::pixels_per_point(float scale_factor) const
{
    float zoom = ui_context ? ui_context->zoom_factor() : 1.0f;
    float ppp = zoom * scale_factor;
    return ppp > 0 ? ppp : 1.0f;
}

std::optional<std::string> Clipboard::text() const
{
    // No text, a failed read and an empty string all come back as nullopt, so a caller that gets a
    // value has at least one byte.
    if (!SDL_HasClipboardText())
        return std::nullopt;
    char* raw = SDL_GetClipboardText();
    if (!raw)
        return std::nullopt;
    // SDL hands over an allocated buffer, so the text is copied before SDL_free releases it.
    std::string text(raw);
    SDL_free(raw);
    if (text.empty())
        return std::nullopt;
    return text;
}

void Clipboard::set_text(const std::string& text) const { SDL_SetClipboardText(text.c_str()); }

// Maps the logical key, the one the keyboard layout produces, so shifted signs such as ':' or '?'
// have entries of their own here. Key::None means there is no match, and keyboard() then falls
// back to the scancode.
Key key_from_keycode(SDL_Keycode code)
{
    switch (code) {
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
        return Key::Enter;
    case SDLK_TAB: return Key::Tab;
    case SDLK_SPACE: return Key::Space;
    case SDLK_DOWN: return Key::ArrowDown;
    case SDLK_LEFT: return Key::ArrowLeft;
    case SDLK_RIGHT: return Key::ArrowRight;
    case SDLK_UP: return Key::ArrowUp;
    case SDLK_END: return Key::End;
    case SDLK_HOME: return Key::Home;
    case SDLK_PAGEDOWN: return Key::PageDown;
    case SDLK_PAGEUP: return Key::PageUp;
    case SDLK_BACKSPACE: return Key::Backspace;
    case SDLK_DELETE: return Key::Delete;
    case SDLK_INSERT: return Key::Insert;
    case SDLK_ESCAPE: return Key::Escape;
    case SDLK_CUT: return Key::Cut;
    case SDLK_COPY: return Key::Copy;
    case SDLK_PASTE: return Key::Paste;
    case '`': return Key::Backtick;
    case '\\': return Key::Backslash;
    case '[': return Key::OpenBracket;
    case ']': return Key::CloseBracket;
    case ',': return Key::Comma;
    case '=': return Key::Equals;
    case '.': return Key::Period;
    case '\'': return Key::Quote;
    case ';': return Key::Semicolon;
    case '-': return Key::Minus;
    case '/': return Key::Slash;
    case '+': return Key::Plus;
    case ':': return Key::Colon;
    case '|': return Key::Pipe;
    case '?': return Key::Questionmark;
    case '!': return Key::Exclamationmark;
    case '{': return Key::OpenCurlyBracket;
    case '}': return Key::CloseCurlyBracket;
    default:
        break;
    }
    // The range arithmetic relies on both enums being contiguous: SDLK_F5 is 4 past SDLK_F1 and so
    // lands on Key::F5. SDL numbers F13 to F24 in a separate block, hence the second range.
    if (code >= SDLK_F1 && code <= SDLK_F12)
        return static_cast<Key>(static_cast<int>(Key::F1) + (code - SDLK_F1));
    if (code >= SDLK_F13 && code <= SDLK_F24)
        return static_cast<Key>(static_cast<int>(Key::F13) + (code - SDLK_F13));
    // Both letter cases map to the same Key; 'c' and 'C' are each 2 past their 'A' and give
    // Key::C.
    if (code >= 'a' && code <= 'z')
        return static_cast<Key>(static_cast<int>(Key::A) + (code - 'a'));
    if (code >= 'A' && code <= 'Z')
        return static_cast<Key>(static_cast<int>(Key::A) + (code - 'A'));
    if (code >= '0' && code <= '9')
        return static_cast<Key>(static_cast<int>(Key::Num0) + (code - '0'));
    return Key::None;
}

// Maps the key's position on the board, independent of the layout. Keypad digits and operators
// fold into the same keys as the main block, so later code can't tell them apart.
Key key_from_scancode(SDL_Scancode code)
{
    if (code >= SDL_SCANCODE_A && code <= SDL_SCANCODE_Z)
        return static_cast<Key>(static_cast<int>(Key::A) + (code - SDL_SCANCODE_A));
    // SDL numbers the digit row 1 to 9, then 0.
    if (code >= SDL_SCANCODE_1 && code <= SDL_SCANCODE_9)
        return static_cast<Key>(static_cast<int>(Key::Num1) + (code - SDL_SCANCODE_1));
    if (code >= SDL_SCANCODE_KP_1 && code <= SDL_SCANCODE_KP_9)
        return static_cast<Key>(static_cast<int>(Key::Num1) + (code - SDL_SCANCODE_KP_1));
    if (code >= SDL_SCANCODE_F1 && code <= SDL_SCANCODE_F12)
        return static_cast<Key>(static_cast<int>(Key::F1) + (code - SDL_SCANCODE_F1));
    if (code >= SDL_SCANCODE_F13 && code <= SDL_SCANCODE_F24)
        return static_cast<Key>(static_cast<int>(Key::F13) + (code - SDL_SCANCODE_F13));
    // Zero is handled here because SDL places it after 9 in both the digit row and the keypad,
    // outside the ranges above.
    switch (code) {
    case SDL_SCANCODE_0:
    case SDL_SCANCODE_KP_0:
        return Key::Num0;
    case SDL_SCANCODE_GRAVE: return Key::Backtick;
    case SDL_SCANCODE_BACKSLASH: return Key::Backslash;
    case SDL_SCANCODE_LEFTBRACKET: return Key::OpenBracket;
    case SDL_SCANCODE_RIGHTBRACKET: return Key::CloseBracket;
    case SDL_SCANCODE_COMMA: return Key::Comma;
    case SDL_SCANCODE_EQUALS: return Key::Equals;
    case SDL_SCANCODE_PERIOD: return Key::Period;
    case SDL_SCANCODE_APOSTROPHE: return Key::Quote;
    case SDL_SCANCODE_SEMICOLON: return Key::Semicolon;
    case SDL_SCANCODE_MINUS:
    case SDL_SCANCODE_KP_MINUS:
        return Key::Minus;
    case SDL_SCANCODE_SLASH:
    case SDL_SCANCODE_KP_DIVIDE:
        return Key::Slash;
    case SDL_SCANCODE_KP_PLUS: return Key::Plus;
    case SDL_SCANCODE_RETURN:
    case SDL_SCANCODE_KP_ENTER:
        return Key::Enter;
    case SDL_SCANCODE_SPACE: return Key::Space;
    case SDL_SCANCODE_TAB: return Key::Tab;
    case SDL_SCANCODE_BACKSPACE: return Key::Backspace;
    case SDL_SCANCODE_ESCAPE: return Key::Escape;
    case SDL_SCANCODE_INSERT: return Key::Insert;
    case SDL_SCANCODE_DELETE: return Key::Delete;
    case SDL_SCANCODE_HOME: return Key::Home;
    case SDL_SCANCODE_END: return Key::End;
    case SDL_SCANCODE_PAGEUP: return Key::PageUp;
    case SDL_SCANCODE_PAGEDOWN: return Key::PageDown;
    case SDL_SCANCODE_UP: return Key::ArrowUp;
    case SDL_SCANCODE_DOWN: return Key::ArrowDown;
    case SDL_SCANCODE_LEFT: return Key::ArrowLeft;
    case SDL_SCANCODE_RIGHT: return Key::ArrowRight;
    case SDL_SCANCODE_COPY: return Key::Copy;
    case SDL_SCANCODE_CUT: return Key::Cut;
    case SDL_SCANCODE_PASTE: return Key::Paste;
    default:
        return Key::None;
    }
}

// Decodes the UTF-8 by hand and rejects the whole string at the first bad sequence or unwanted
// code point. An empty string passes, so text_input checks for that itself.
bool is_printable_text(const std::string& text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        uint32_t cp = 0;
        size_t len = 0;
        // The lead byte's high bits give the sequence length and its low bits the first part of
        // the code point. A stray continuation byte matches no pattern and fails.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            len = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            len = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off at the end of the string fails here, before the loop below could
        // index past it.
        if (i + len > text.size())
            return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: C3 A9 starts as 3, then becomes 3 * 64 + 0x29
            // = 0xE9, which is é.
            cp = (cp << 6) | (cc & 0x3F);
        }
        i += len;
        // Newline, tab and delete fall in this range; those keys reach the UI as KeyPress events
        // instead.
        if (cp < 0x20 || cp == 0x7F)
            return false;
        // The three private use areas: one in the basic plane and the two supplementary planes.
        if ((cp >= 0xE000 && cp <= 0xF8FF) || (cp >= 0xF0000 && cp <= 0xFFFFD) || (cp >= 0x100000 && cp <= 0x10FFFD))
            return false;
    }
    return true;
}

std::string crlf_to_lf(std::string text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops a CR only when an LF follows directly, so "a\r\nb" becomes "a\nb" while a lone CR
        // stays. It is a single pass: "\r\r\n" comes out as "\r\n".
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            continue;
        out.push_back(text[i]);
    }
    return out;
}

namespace {

uint64_t hash_device(int64_t id)
{
    // FNV-1a over the id's bytes.
    uint64_t hash = 0xcbf29ce484222325ull;
    auto value = static_cast<uint64_t>(id);
    // Bytes are taken by shifting, lowest first, so the result doesn't depend on the machine's
    // byte order. The unsigned multiplication wraps, as the hash intends.
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xFF;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

// The KMOD masks cover the left and right key of each pair. `command` mirrors Ctrl, and the
// shortcut tests in keyboard() read it.
void set_modifiers(InputState& input, uint16_t mod)
{
    input.modifiers.alt = (mod & KMOD_ALT) != 0;
    input.modifiers.ctrl = (mod & KMOD_CTRL) != 0;
    input.modifiers.shift = (mod & KMOD_SHIFT) != 0;
    input.modifiers.mac_cmd = false;
    input.modifiers.command = input.modifiers.ctrl;
}

// Remembers the position as well as queuing it, because mouse_button reads it from the state.
void cursor_moved(InputState& input, Pos2 pos)
{
    input.pointer_pos = pos;
    input.events.push_back(ui_event::PointerMoved {pos});
}

void mouse_button(InputState& input, uint8_t sdl_button, bool pressed)
{
    // A button without a known position is dropped, as there is nowhere to place it. This happens
    // after the pointer left the window and before it moves in again.
    if (!input.pointer_pos)
        return;
    PointerButton button;
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: button = PointerButton::Primary; break;
    case SDL_BUTTON_RIGHT: button = PointerButton::Secondary; break;
    case SDL_BUTTON_MIDDLE: button = PointerButton::Middle; break;
    case SDL_BUTTON_X1: button = PointerButton::Extra1; break;
    case SDL_BUTTON_X2: button = PointerButton::Extra2; break;
    default:
        return;
    }
    // SDL's button events carry no modifiers, so these come from the last key event.
    input.events.push_back(ui_event::PointerButtonEvent {*input.pointer_pos, button, pressed, input.modifiers});
}

void keyboard(InputState& input, const SDL_KeyboardEvent& event)
{
    // SDL carries the modifier state on each key event.
    set_modifiers(input, event.keysym.mod);
    bool pressed = event.state == SDL_PRESSED;
    // Must be set before the returns below: text_input reads it for the SDL_TEXTINPUT that
    // follows, including for keys with no entry in either table.
    input.last_key_pressed = pressed;
    Key physical = key_from_scancode(event.keysym.scancode);
    Key key = key_from_keycode(event.keysym.sym);
    // A layout whose key produces a letter outside the table, such as é, still yields a usable Key
    // through its position.
    if (key == Key::None)
        key = physical;
    if (key == Key::None)
        return;
    bool command = input.modifiers.command;
    if (pressed) {
        // Clipboard shortcuts replace the key press: Ctrl+X queues Cut and no KeyPress. The
        // release isn't caught here and goes out as an ordinary KeyPress with `pressed` false.
        if (key == Key::Cut || (command && key == Key::X)) {
            input.events.push_back(ui_event::Cut {});
            return;
        }
        if (key == Key::Copy || (command && key == Key::C)) {
            input.events.push_back(ui_event::Copy {});
            return;
        }
        if (key == Key::Paste || (command && key == Key::V)) {
            // The clipboard is read at the moment of the press. With no text in it the shortcut
            // queues nothing at all.
            if (auto text = input.clipboard.text()) {
                std::string clean = crlf_to_lf(std::move(*text));
                if (!clean.empty())
                    input.events.push_back(ui_event::Paste {std::move(clean)});
            }
            return;
        }
    }
    std::optional<Key> physical_key;
    if (physical != Key::None)
        physical_key = physical;
    input.events.push_back(ui_event::KeyPress {key, physical_key, pressed, false, input.modifiers});
}

void text_input(InputState& input, const char* raw)
{
    std::string text(raw);
    // While composing, the text is the input method's result, so it skips the printable and
    // modifier checks below. Commit comes before disabled, and clearing the flag lets the next
    // composition announce itself again.
    if (input.ime_started) {
        input.events.push_back(ui_event::ImeCommit {std::move(text)});
        input.events.push_back(ui_event::ImeDisabled {});
        input.ime_started = false;
        return;
    }
    const Modifiers& mods = input.modifiers;
    // Text counts only behind a key press and without Ctrl, so a shortcut doesn't also type its
    // letter.
    if (!text.empty() && is_printable_text(text) && input.last_key_pressed && !mods.ctrl && !mods.command
        && !mods.mac_cmd)
        input.events.push_back(ui_event::Text {std::move(text)});
}

void text_editing(InputState& input, const char* raw)
{
    std::string text(raw);
    // SDL sends an empty editing string when the composition is gone; it ends here without a
    // commit.
    if (text.empty()) {
        input.events.push_back(ui_event::ImeDisabled {});
        input.ime_started = false;
        return;
    }
    // ImeEnabled goes out once per composition, ahead of its first preedit; later edits add only
    // the new preedit.
    if (!input.ime_started) {
        input.events.push_back(ui_event::ImeEnabled {});
        input.ime_started = true;
    }
    input.events.push_back(ui_event::ImePreedit {std::move(text)});
}

// Queues the touch itself and, for one finger at a time, also plays it as the left mouse button,
// so widgets that know only a mouse respond to it.
void touch(InputState& input, const SDL_TouchFingerEvent& event, float ppp, SDL_Window* window)
{
    int w = 0;
    int h = 0;
    if (window)
        SDL_GetWindowSizeInPixels(window, &w, &h);
    // SDL gives finger positions as fractions of the window: x = 0.5 in a window 1600 pixels wide
    // at 2 pixels per point is 400 points. Without a window the size is 0 and the position is the
    // origin.
    Pos2 pos {event.x * static_cast<float>(w) / ppp, event.y * static_cast<float>(h) / ppp};
    TouchPhase phase = event.type == SDL_FINGERDOWN ? TouchPhase::Start
        : event.type == SDL_FINGERUP                ? TouchPhase::End
                                                    : TouchPhase::Move;
    auto id = static_cast<uint64_t>(event.fingerId);
    std::optional<float> force;
    if (event.pressure > 0)
        force = event.pressure;
    input.events.push_back(ui_event::Touch {hash_device(event.touchId), id, phase, pos, force});
    // While one finger drives the pointer, the others are reported as touches only, or the pointer
    // would jump between them.
    if (input.pointer_touch_id && *input.pointer_touch_id != id)
        return;
    switch (phase) {
    case TouchPhase::Start:
        input.pointer_touch_id = id;
        // The move has to come first: mouse_button drops a press when no position is known.
        cursor_moved(input, pos);
        mouse_button(input, SDL_BUTTON_LEFT, true);
        break;
    case TouchPhase::Move:
        cursor_moved(input, pos);
        break;
    case TouchPhase::End:
        input.pointer_touch_id.reset();
        // The release needs the position too, so it goes out before pointer_pos is cleared.
        mouse_button(input, SDL_BUTTON_LEFT, false);
        input.pointer_pos.reset();
        input.events.push_back(ui_event::PointerGone {});
        break;
    case TouchPhase::Cancel:
        input.pointer_touch_id.reset();
        input.pointer_pos.reset();
        input.events.push_back(ui_event::PointerGone {});
        break;
    }
}

}  // namespace

// Returns true when the event calls for a redraw. The mouse cases skip events SDL synthesizes from
// touches, since touch() already plays the pointer and each tap would count twice.
bool translate_window_event(InputState& input, const SDL_Event& event, float scale_factor, SDL_Window* window)
{
    float ppp = input.pixels_per_point(scale_factor);
    switch (event.type) {
    case SDL_WINDOWEVENT:
        switch (event.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST: {
            bool focused = event.window.event == SDL_WINDOWEVENT_FOCUS_GAINED;
            input.focused = focused;
            input.events.push_back(ui_event::WindowFocused {focused});
            return true;
        }
        // Forgetting the position makes mouse_button ignore buttons until the pointer moves in the
        // window again.
        case SDL_WINDOWEVENT_LEAVE:
            input.pointer_pos.reset();
            input.events.push_back(ui_event::PointerGone {});
            return true;
        case SDL_WINDOWEVENT_TAKE_FOCUS:
        case SDL_WINDOWEVENT_HIT_TEST:
        case SDL_WINDOWEVENT_ICCPROF_CHANGED:
            return false;
        // Window changes such as resize or expose queue no event but still need a fresh frame.
        default:
            return true;
        }
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        keyboard(input, event.key);
        return true;
    case SDL_TEXTINPUT:
        text_input(input, event.text.text);
        return true;
    case SDL_TEXTEDITING:
        text_editing(input, event.edit.text);
        return true;
    case SDL_MOUSEMOTION:
        if (event.motion.which == SDL_TOUCH_MOUSEID)
            return false;
        cursor_moved(input, Pos2 {static_cast<float>(event.motion.x) / ppp, static_cast<float>(event.motion.y) / ppp});
        return true;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (event.button.which == SDL_TOUCH_MOUSEID)
            return false;
        mouse_button(input, event.button.button, event.type == SDL_MOUSEBUTTONDOWN);
        return true;
    case SDL_MOUSEWHEEL: {
        if (event.wheel.which == SDL_TOUCH_MOUSEID)
            return false;
        // With flipped ("natural") scrolling SDL reports reversed deltas; the sign turns them
        // back.
        float sign = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -1.0f : 1.0f;
        input.events.push_back(ui_event::MouseWheel {
            WheelUnit::Line, Pos2 {sign * event.wheel.preciseX, sign * event.wheel.preciseY}, input.modifiers});
        return true;
    }
    case SDL_MULTIGESTURE:
        // The exponential turns a change in finger distance into a factor: 0 gives 1, no zoom, and
        // equal moves apart and together cancel out.
        input.events.push_back(ui_event::Zoom {std::exp(event.mgesture.dDist)});
        return true;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP:
        touch(input, event.tfinger, ppp, window);
        return true;
    case SDL_DROPFILE:
        input.hovered_files.clear();
        if (event.drop.file)
            input.dropped_files.push_back(DroppedFile {event.drop.file});
        return true;
    default:
        return false;
    }
}

bool translate_window_event(InputState& input, const ScaleFactorChanged& event)
{
    // Indexing creates the viewport's entry if it isn't there yet.
    input.viewports[input.viewport_id].native_pixels_per_point = event.factor;
    return true;
}

}  // namespace brelvane
