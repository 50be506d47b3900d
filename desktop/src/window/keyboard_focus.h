// Keyboard focus for the views' own widgets. The UI library tabs only
// between its text fields and only inside one of its windows, while the
// views draw their buttons, cards, links, boxes and tabs themselves over
// several windows; so the window keeps a focus chain of its own. Each
// enabled control registers itself while it is drawn, Tab and Shift+Tab move
// along the chain in reading order, Enter and Space press the control that
// holds the focus exactly as a click does, and a ring marks that control
// while the keyboard is in use (a pointer press hides it). A trap (the
// settings popover) keeps the focus among its own controls while it is
// drawn. Main thread only; without a frame in scope every call is a no-op,
// so a view drawn outside the window's frames looks and acts as before.
#pragma once

#include "window/events.h"

#include <imgui.h>

#include <cstdint>
#include <vector>

namespace brelvane {

// The ring's look: 2 points wide, the active border's colour, 2 points off
// the control's edge.
inline constexpr uint32_t kFocusRingColour = 0x1F86DC;
inline constexpr float kFocusRingWidth = 2.0f;
inline constexpr float kFocusRingGap = 2.0f;

// What one frame's input asks of the focus.
struct FocusInput {
    // +1 for Tab, -1 for Shift+Tab.
    int move = 0;
    bool enter = false;
    bool space = false;
    // A pointer button went down.
    bool pointer = false;
};
FocusInput focus_input(const std::vector<UiEvent>& events);
// A key press the focus acts on. A frame takes one: the chain it moves along
// is the one that frame draws.
bool is_focus_key(const UiEvent& event);

// The focus as it stays between frames (one per window).
class KeyboardFocus {
public:
    // The control holding the focus (0: none).
    uint64_t focused() const { return m_focused; }
    // Whether the ring shows (the keyboard is in use).
    bool ring_shown() const { return m_shown; }

private:
    friend class FocusFrame;
    struct Entry {
        uint64_t id = 0;
        float x = 0;
        int rank = 0;
        bool trap = false;
        bool text_field = false;
    };
    uint64_t m_focused = 0;
    bool m_shown = false;
    // Where the focus was when a trap appeared; it returns there after.
    uint64_t m_before_trap = 0;
    bool m_trapped = false;
    // Work for the next frame: bring a control into view, give a text field
    // the keyboard.
    uint64_t m_scroll_to = 0;
    uint64_t m_activate = 0;
    // The field's text was replaced while it was edited: it takes the
    // keyboard back with a fresh edit state and the caret at the end.
    bool m_text_replaced = false;
};

// One frame's chain: the widgets register with the frame in scope, and
// `finish` moves the focus along what this frame drew.
class FocusFrame {
public:
    FocusFrame(KeyboardFocus& focus, const std::vector<UiEvent>& events);
    ~FocusFrame();
    FocusFrame(const FocusFrame&) = delete;
    FocusFrame& operator=(const FocusFrame&) = delete;

    // Applies the frame's Tab presses; true when the focus or its ring
    // changed or work waits, so that another frame must be drawn.
    bool finish();

    struct Item {
        bool focused = false;
        // Enter or Space pressed it in this frame.
        bool activated = false;
    };
    Item add(uint64_t id, ImVec2 min, ImVec2 max, float rounding);
    void text_field_begin(uint64_t id);
    void text_field_end(uint64_t id, ImVec2 min, ImVec2 max, float rounding);
    bool holds(uint64_t id) const { return m_focus.m_focused == id; }
    void request(uint64_t id, bool text_replaced);
    void line_begin();
    void line_end();

    int rank = 0;
    bool trap = false;

private:
    void register_entry(uint64_t id, float x, bool text_field);
    void ring(ImVec2 min, ImVec2 max, float rounding) const;
    void take(uint64_t id, bool keyboard);

    KeyboardFocus& m_focus;
    FocusInput m_input;
    std::vector<KeyboardFocus::Entry> m_chain;
    uint64_t m_focused_before;
    bool m_shown_before;
    uint64_t m_scroll_before = 0;
    uint64_t m_activate_before = 0;
    bool m_activation_used = false;
    uint64_t m_caret_to_end = 0;
    size_t m_line_start = 0;
    int m_line_depth = 0;
    FocusFrame* m_previous;
};

// A control drawn now at `min`..`max` (corner radius `rounding`), enabled;
// registered before the UI library clips it, so that Tab reaches controls
// scrolled out of view. Draws the ring when it holds the focus.
FocusFrame::Item focus_item(uint64_t id, ImVec2 min, ImVec2 max, float rounding);
// Around a text field of the UI library: `begin` just before it is drawn
// (it takes the keyboard when the focus came to it), `end` just after.
void focus_text_field_begin(uint64_t id);
void focus_text_field_end(uint64_t id, ImVec2 min, ImVec2 max, float rounding);
// Whether the control holds the keyboard focus in this frame.
bool keyboard_focused(uint64_t id);
// Gives the control the focus with the ring shown (an assistive technology
// asked); a text field takes the keyboard before it is drawn next. After
// `text_replaced` it starts a new edit with the caret at the end.
void request_keyboard_focus(uint64_t id, bool text_replaced = false);

// The reading order of the controls registered in its scope: sections are
// ordered by rank, controls within one by drawing order. A trap section
// holds the focus while it is drawn.
// One line of the layout (a row): the controls registered in its scope are
// taken left to right, whatever order they were drawn in (a row places its
// right-hand items first).
class FocusLine {
public:
    FocusLine();
    ~FocusLine();
    FocusLine(const FocusLine&) = delete;
    FocusLine& operator=(const FocusLine&) = delete;
};

class FocusSection {
public:
    explicit FocusSection(int rank, bool trap = false);
    ~FocusSection();
    FocusSection(const FocusSection&) = delete;
    FocusSection& operator=(const FocusSection&) = delete;

private:
    int m_rank = 0;
    bool m_trap = false;
};

}  // namespace brelvane
