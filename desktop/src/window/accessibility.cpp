#include "window/accessibility.h"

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
    node.focused = ImGui::GetActiveID() == static_cast<ImGuiID>(id) || keyboard_focused(id);
    node.multi_line = multi_line;
    active_recorder->add(std::move(node));
    return changed;
}

}  // namespace brelvane
