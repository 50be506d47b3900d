/*
 * Runs keyboard focus over an immediate-mode UI, where the order of controls is known only once
 * they have been drawn. A live FocusFrame publishes itself in `active_frame`, and the free
 * functions and scope objects reach it there while controls draw. A control joins the chain and
 * acts at once on focus, scroll or activation requests left in KeyboardFocus. `finish` then orders
 * the chain and applies Tab, so a move shows on its control in the next frame. It must therefore
 * run after the last control is drawn.
 */
#include "window/keyboard_focus.h"

#include "window/accessibility.h"

#include <imgui_internal.h>

#include <algorithm>

namespace brelvane {

namespace {

// The innermost live frame, or null outside one. It is unguarded, so all calls must come from one
// thread.
FocusFrame* active_frame = nullptr;

// Shift is left out on purpose: Shift+Tab has to pass as a backwards move.
bool plain(const Modifiers& m) { return !m.ctrl && !m.alt && !m.command && !m.mac_cmd; }

}  // namespace

// Tabs add up within a frame: Tab, Tab, Shift+Tab gives a move of 1. Releases and presses with
// Ctrl, Alt or Command count for nothing.
FocusInput focus_input(const std::vector<UiEvent>& events)
{
    FocusInput input;
    for (const UiEvent& event : events) {
        if (auto* key = std::get_if<ui_event::KeyPress>(&event)) {
            if (!key->pressed || !plain(key->modifiers))
                continue;
            if (key->key == Key::Tab)
                input.move += key->modifiers.shift ? -1 : 1;
            else if (key->key == Key::Enter)
                input.enter = true;
            else if (key->key == Key::Space)
                input.space = true;
        } else if (auto* button = std::get_if<ui_event::PointerButtonEvent>(&event)) {
            input.pointer |= button->pressed;
        }
    }
    return input;
}

// Must accept the same keys as `focus_input`, or a key would count in one place and not in the
// other.
bool is_focus_key(const UiEvent& event)
{
    auto* key = std::get_if<ui_event::KeyPress>(&event);
    return key && key->pressed && plain(key->modifiers)
        && (key->key == Key::Tab || key->key == Key::Enter || key->key == Key::Space);
}

FocusFrame::FocusFrame(KeyboardFocus& focus, const std::vector<UiEvent>& events)
    : m_focus(focus)
    , m_input(focus_input(events))
    , m_focused_before(focus.m_focused)
    , m_shown_before(focus.m_shown)
    , m_previous(active_frame)
{
    // The pointer wins over keys of the same frame. Enter and Space bring the ring back only when
    // something is focused.
    if (m_input.pointer)
        m_focus.m_shown = false;
    else if (m_focus.m_focused && (m_input.enter || m_input.space))
        m_focus.m_shown = true;
    // Copies of the pending work let `finish` tell leftovers from requests made during this frame.
    m_scroll_before = m_focus.m_scroll_to;
    m_activate_before = m_focus.m_activate;
    active_frame = this;
}

// Frames nest like a stack, so they must be destroyed in reverse order of creation.
FocusFrame::~FocusFrame() { active_frame = m_previous; }

void FocusFrame::register_entry(uint64_t id, float x, bool text_field)
{
    m_chain.push_back(KeyboardFocus::Entry {id, x, rank, trap, text_field});
}

void FocusFrame::line_begin()
{
    // Only the outermost line marks a start; nested lines are sorted as part of it.
    if (m_line_depth++ == 0)
        m_line_start = m_chain.size();
}

void FocusFrame::line_end()
{
    if (m_line_depth == 0 || --m_line_depth > 0)
        return;
    // Controls of one line are tabbed left to right whatever order drew them: x of 120, 10, 60
    // becomes 10, 60, 120. Equal x keeps drawing order, and entries before the line stay put.
    std::stable_sort(m_chain.begin() + static_cast<std::ptrdiff_t>(std::min(m_line_start, m_chain.size())),
        m_chain.end(), [](const auto& a, const auto& b) { return a.x < b.x; });
}

// Without `keyboard` only the focus moves; ring, scroll and activation stay as they were. With it,
// a text field is also marked for activation, which needs its entry to be in the chain already.
void FocusFrame::take(uint64_t id, bool keyboard)
{
    m_focus.m_focused = id;
    if (!keyboard)
        return;
    m_focus.m_shown = true;
    m_focus.m_scroll_to = id;
    m_focus.m_text_replaced = false;
    auto it = std::find_if(m_chain.begin(), m_chain.end(), [id](const auto& e) { return e.id == id; });
    if (it != m_chain.end() && it->text_field)
        m_focus.m_activate = id;
}

// Takes effect in this frame if the field is drawn after the call, otherwise in the next one.
void FocusFrame::request(uint64_t id, bool text_replaced)
{
    m_focus.m_focused = id;
    m_focus.m_shown = true;
    m_focus.m_activate = id;
    m_focus.m_text_replaced = text_replaced;
}

void FocusFrame::ring(ImVec2 min, ImVec2 max, float rounding) const
{
    if (!m_focus.m_shown)
        return;
    // The library strokes half a point inside the rectangle it is given:
    // this puts the stroke's inner edge `kFocusRingGap` off the control.
    const float out = kFocusRingGap + kFocusRingWidth * 0.5f + 0.5f;
    // A rounded corner grows by the same distance as the sides, which keeps it concentric with the
    // control; a square one stays square.
    ImGui::GetWindowDrawList()->AddRect(ImVec2(min.x - out, min.y - out), ImVec2(max.x + out, max.y + out),
        IM_COL32(kFocusRingColour >> 16, (kFocusRingColour >> 8) & 0xFF, kFocusRingColour & 0xFF, 255),
        rounding > 0 ? rounding + out : 0.0f, 0, kFocusRingWidth);
}

FocusFrame::Item FocusFrame::add(uint64_t id, ImVec2 min, ImVec2 max, float rounding)
{
    register_entry(id, min.x, false);
    if (access_action(id, kAccessFocus)) {
        take(id, true);
        // The reader's request is scrolled into view where the item's node
        // is recorded; scrolling here too would scroll it twice.
        m_focus.m_scroll_to = 0;
    }
    // Held by the pointer since the last frame: a click moves the focus here.
    if (ImGui::GetActiveID() == static_cast<ImGuiID>(id))
        take(id, false);
    Item item;
    item.focused = m_focus.m_focused == id;
    if (!item.focused)
        return item;
    if (m_focus.m_scroll_to == id) {
        m_focus.m_scroll_to = 0;
        ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(min, max), ImGuiScrollFlags_KeepVisibleEdgeY);
    }
    // One key press activates one control, even if that control hands the focus to another drawn
    // later in the frame.
    if (!m_activation_used && (m_input.enter || m_input.space)) {
        m_activation_used = true;
        item.activated = true;
    }
    ring(min, max, rounding);
    return item;
}

void FocusFrame::text_field_begin(uint64_t id)
{
    register_entry(id, ImGui::GetCursorScreenPos().x, true);
    ImGuiContext& g = *GImGui;
    // The library's ids are narrower, so ours are cut to its type for comparison; the chain keeps
    // the full value.
    if (g.ActiveId == static_cast<ImGuiID>(id)) {
        // Being edited (entered by a click, or earlier by the keyboard): its
        // keys are its own.
        take(id, false);
        return;
    }
    if (m_focus.m_focused != id)
        return;
    // Space would also type into it: only the focus arriving, or Enter,
    // gives it the keyboard. Arriving selects its text, as Tab does
    // elsewhere; Enter goes back to editing where the caret was.
    ImGuiActivateFlags flags = ImGuiActivateFlags_PreferInput;
    if (m_focus.m_activate == id) {
        m_focus.m_activate = 0;
        if (m_focus.m_text_replaced && g.InputTextState.ID == static_cast<ImGuiID>(id)) {
            // The kept undo steps point into the old text: a new edit state.
            g.InputTextState.ID = 0;
            m_caret_to_end = id;
        }
        m_focus.m_text_replaced = false;
    } else if (m_input.enter && !m_activation_used) {
        m_activation_used = true;
        flags |= ImGuiActivateFlags_TryToPreserveState;
    } else {
        return;
    }
    // The library's own way to hand a field the keyboard from navigation,
    // taken in this frame; the field then reads its text anew.
    g.NavActivateInputId = static_cast<ImGuiID>(id);
    g.NavActivateFlags = flags;
}

void FocusFrame::text_field_end(uint64_t id, ImVec2 min, ImVec2 max, float rounding)
{
    ImGuiContext& g = *GImGui;
    // Withdrawn right after the field was drawn, so the request reaches no other widget. The field
    // must be drawn between begin and end.
    if (g.NavActivateInputId == static_cast<ImGuiID>(id)) {
        g.NavActivateInputId = 0;
        g.NavActivateFlags = ImGuiActivateFlags_None;
    }
    if (m_caret_to_end == id) {
        m_caret_to_end = 0;
        ImGuiInputTextState& state = g.InputTextState;
        if (state.ID == static_cast<ImGuiID>(id)) {
            // The caret moves first, because clearing the selection collapses it onto the caret.
            state.Stb.cursor = state.CurLenW;
            state.ClearSelection();
        }
    }
    if (m_focus.m_focused != id)
        return;
    if (m_focus.m_scroll_to == id) {
        m_focus.m_scroll_to = 0;
        ImGui::ScrollToRect(ImGui::GetCurrentWindow(), ImRect(min, max), ImGuiScrollFlags_KeepVisibleEdgeY);
    }
    ring(min, max, rounding);
}

bool FocusFrame::finish()
{
    // Work left from before this frame was for a control it did not draw.
    if (m_focus.m_scroll_to == m_scroll_before)
        m_focus.m_scroll_to = 0;
    if (m_focus.m_activate == m_activate_before)
        m_focus.m_activate = 0;

    // Stable, so drawing and line order survive within a rank.
    std::stable_sort(m_chain.begin(), m_chain.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
    bool trapped = std::any_of(m_chain.begin(), m_chain.end(), [](const auto& e) { return e.trap; });
    // While any trapping control is drawn, Tab can reach only those, and the chain cannot end up
    // empty here.
    if (trapped)
        std::erase_if(m_chain, [](const auto& e) { return !e.trap; });
    auto position = [&](uint64_t id) {
        return std::find_if(m_chain.begin(), m_chain.end(), [id](const auto& e) { return e.id == id; });
    };
    if (trapped && !m_focus.m_trapped) {
        // Remembered once, on the frame the trap appears, for the return when it goes. If Tab was
        // pressed too, the move below enters the trap instead.
        m_focus.m_before_trap = m_focus.m_focused;
        // Opened from the keyboard: the focus goes in.
        if (m_focus.m_shown && m_input.move == 0 && position(m_focus.m_focused) == m_chain.end())
            take(m_chain.front().id, true);
    } else if (!trapped && m_focus.m_trapped) {
        // The old focus returns only if the current one has vanished with the trap; a focus
        // already on a drawn control is kept.
        if (m_focus.m_before_trap && m_focus.m_focused != m_focus.m_before_trap
            && position(m_focus.m_focused) == m_chain.end())
            m_focus.m_focused = m_focus.m_before_trap;
        m_focus.m_before_trap = 0;
    }
    m_focus.m_trapped = trapped;

    if (m_input.move != 0 && !m_chain.empty()) {
        const uint64_t from = m_focus.m_focused;
        const auto n = static_cast<std::ptrdiff_t>(m_chain.size());
        auto at = position(from);
        // From outside the chain, Tab enters at the first entry and Shift+Tab at the last.
        // Otherwise the move wraps: with 3 entries, -1 from 0 gives (-1 % 3 + 3) % 3 = 2.
        std::ptrdiff_t next = at == m_chain.end() ? (m_input.move > 0 ? 0 : n - 1)
                                                  : ((at - m_chain.begin() + m_input.move) % n + n) % n;
        take(m_chain[static_cast<size_t>(next)].id, true);
        // A field being edited lets go of the keyboard when the focus leaves.
        if (from != m_focus.m_focused && ImGui::GetActiveID() == static_cast<ImGuiID>(from))
            ImGui::ClearActiveID();
    }
    // True when controls drawn earlier could not yet show the outcome: focus or ring changed, or a
    // scroll or activation still waits.
    return m_focus.m_focused != m_focused_before || m_focus.m_shown != m_shown_before || m_focus.m_scroll_to != 0
        || m_focus.m_activate != 0;
}

FocusFrame::Item focus_item(uint64_t id, ImVec2 min, ImVec2 max, float rounding)
{
    return active_frame ? active_frame->add(id, min, max, rounding) : FocusFrame::Item {};
}

void focus_text_field_begin(uint64_t id)
{
    if (active_frame)
        active_frame->text_field_begin(id);
}

void focus_text_field_end(uint64_t id, ImVec2 min, ImVec2 max, float rounding)
{
    if (active_frame)
        active_frame->text_field_end(id, min, max, rounding);
}

bool keyboard_focused(uint64_t id) { return active_frame && id != 0 && active_frame->holds(id); }

void request_keyboard_focus(uint64_t id, bool keep_caret)
{
    // Without a frame the library's own call focuses the next widget, whatever `id` says.
    if (active_frame)
        active_frame->request(id, keep_caret);
    else
        ImGui::SetKeyboardFocusHere();
}

FocusLine::FocusLine()
{
    if (active_frame)
        active_frame->line_begin();
}

FocusLine::~FocusLine()
{
    if (active_frame)
        active_frame->line_end();
}

FocusSection::FocusSection(int rank, bool trap)
{
    if (!active_frame)
        return;
    m_rank = active_frame->rank;
    m_trap = active_frame->trap;
    active_frame->rank = rank;
    // A section inside a trap stays trapped even when it passes false.
    active_frame->trap = trap || m_trap;
}

FocusSection::~FocusSection()
{
    if (!active_frame)
        return;
    active_frame->rank = m_rank;
    active_frame->trap = m_trap;
}

}  // namespace brelvane
