#include "window/accessibility.h"

#include "window/access_text.h"
#include "window/keyboard_focus.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace brelvane {

namespace {

AccessRecorder* active_recorder = nullptr;

uint64_t mix(uint64_t id)
{
    // splitmix64: a label's repeated text still gets a stable id per
    // occurrence.
    id += 0x9E3779B97F4A7C15ull;
    id = (id ^ (id >> 30)) * 0xBF58476D1CE4E5B9ull;
    id = (id ^ (id >> 27)) * 0x94D049BB133111EBull;
    return id ^ (id >> 31);
}

}  // namespace

AccessRecorder::AccessRecorder(std::vector<AccessibilityActionRequest> actions)
    : m_actions(std::move(actions))
    , m_previous(active_recorder)
{
    active_recorder = this;
}

AccessRecorder::~AccessRecorder() { active_recorder = m_previous; }

void AccessRecorder::add(AccessNode node)
{
    if (node.id == 0)
        node.id = 1;
    auto taken = [&](uint64_t id) {
        return std::any_of(m_tree.nodes.begin(), m_tree.nodes.end(), [id](const AccessNode& n) { return n.id == id; });
    };
    while (taken(node.id))
        node.id = mix(node.id);
    m_tree.nodes.push_back(std::move(node));
}

std::optional<AccessibilityActionRequest> AccessRecorder::take_action(uint64_t id, std::string_view action)
{
    auto it = std::find_if(m_actions.begin(), m_actions.end(),
        [&](const AccessibilityActionRequest& r) { return r.target == id && r.action == action; });
    if (it == m_actions.end())
        return std::nullopt;
    AccessibilityActionRequest request = std::move(*it);
    m_actions.erase(it);
    return request;
}

std::optional<AccessRecorder::TextOrigin> AccessRecorder::take_text_origin(uint64_t id)
{
    std::optional<TextOrigin> origin;
    origin.swap(m_text_origin);
    if (origin && origin->id != id)
        return std::nullopt;
    return origin;
}

bool access_recording() { return active_recorder != nullptr; }

void access_node(AccessNode node)
{
    if (!active_recorder)
        return;
    node.focused = node.focused || keyboard_focused(node.id);
    active_recorder->add(std::move(node));
}

bool access_clicked(uint64_t id) { return access_action(id, kAccessClick).has_value(); }

std::optional<AccessibilityActionRequest> access_action(uint64_t id, std::string_view action)
{
    if (!active_recorder)
        return std::nullopt;
    return active_recorder->take_action(id, action);
}

void access_focus_text_field(uint64_t id)
{
    if (access_action(id, kAccessFocus))
        request_keyboard_focus(id);
}

void access_text_origin(uint64_t id, float x, float y, ImFont* font, float size)
{
    if (active_recorder && font)
        active_recorder->set_text_origin({id, x, y, font, size});
}

namespace {

// The boxes the font gives each character from `x`, `y` on, as the field
// lays its text out: no wrapping, a line feed starts the next line.
std::vector<AccessGlyph> text_glyphs(std::string_view text, const AccessRecorder::TextOrigin& at)
{
    auto offsets = char_offsets(text);
    std::vector<AccessGlyph> glyphs;
    glyphs.reserve(offsets.size());
    const float scale = at.size / at.font->FontSize;
    float x = at.x, y = at.y;
    for (size_t i = 0; i + 1 < offsets.size(); ++i) {
        unsigned int c = 0;
        ImTextCharFromUtf8(&c, text.data() + offsets[i], text.data() + offsets[i + 1]);
        if (c == '\n') {
            glyphs.push_back({x, y, 0, at.size});
            x = at.x;
            y += at.size;
            continue;
        }
        float advance = c == '\r' ? 0.0f : at.font->GetCharAdvance(static_cast<ImWchar>(c)) * scale;
        glyphs.push_back({x, y, advance, at.size});
        x += advance;
    }
    glyphs.push_back({x, y, 0, at.size});
    return glyphs;
}

}  // namespace

bool access_text_field(uint64_t id, std::string_view name, std::string& value, bool multi_line)
{
    if (!active_recorder)
        return false;
    bool changed = false;
    if (auto request = access_action(id, kAccessSetValue)) {
        // While the field is edited ImGui keeps its own copy of the text and
        // would write it back: it lets go now and takes the keyboard again
        // (reading the new text) before it is drawn next.
        if (ImGui::GetActiveID() == static_cast<ImGuiID>(id)) {
            ImGui::ClearActiveID();
            request_keyboard_focus(id, true);
        }
        value = request->data.value_or(std::string());
        changed = true;
    }
    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    AccessNode node;
    node.id = id;
    node.role = AccessRole::text_field;
    node.name = std::string(name);
    node.value = value;
    node.x = min.x;
    node.y = min.y;
    node.width = max.x - min.x;
    node.height = max.y - min.y;
    // It may hold the focus without being edited (Escape let go of the
    // keyboard, Enter takes it back): a caret only while edited.
    const bool edited = ImGui::GetActiveID() == static_cast<ImGuiID>(id);
    node.focused = edited || keyboard_focused(id);
    node.multi_line = multi_line;
    // The library counts its caret in characters as we do (its 16-bit
    // characters hold one code point each).
    const ImGuiInputTextState& state = GImGui->InputTextState;
    if (edited && state.ID == static_cast<ImGuiID>(id) && !changed) {
        auto count = static_cast<int32_t>(char_offsets(value).size() - 1);
        node.caret = std::clamp(state.GetCursorPos(), 0, count);
        node.selection_start = std::clamp(std::min(state.GetSelectionStart(), state.GetSelectionEnd()), 0, count);
        node.selection_end = std::clamp(std::max(state.GetSelectionStart(), state.GetSelectionEnd()), 0, count);
    }
    if (auto origin = active_recorder->take_text_origin(id))
        node.glyphs = text_glyphs(value, *origin);
    active_recorder->add(std::move(node));
    return changed;
}

}  // namespace brelvane
