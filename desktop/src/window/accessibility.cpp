/*
 * Records what the UI draws in one frame as a tree of nodes for assistive technologies, and hands
 * the actions they asked for to the items they name. Widgets call free functions and AccessGroup,
 * which go to the recorder registered in active_recorder and do nothing while there is none. Nodes
 * are appended in drawing order under the innermost open group, so an index stays valid until
 * take() sorts the tree into reading order. Actions come in at construction and are removed as
 * items take them, so a widget has to ask for its own while the recorder lives.
 */
#include "window/accessibility.h"

#include "window/access_text.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cctype>

namespace brelvane {

namespace {

// The recorder built last. Each one keeps its predecessor and puts it back on destruction, so
// nested recorders must end in reverse order.
AccessRecorder* active_recorder = nullptr;

uint64_t mix(uint64_t id)
{
    // splitmix64: ids from places and repeated ids spread over the range.
    id += 0x9E3779B97F4A7C15ull;
    id = (id ^ (id >> 30)) * 0xBF58476D1CE4E5B9ull;
    id = (id ^ (id >> 27)) * 0x94D049BB133111EBull;
    return id ^ (id >> 31);
}

bool same_words(std::string_view a, std::string_view b)
{
    // std::tolower is defined only for values of unsigned char, so the casts keep UTF-8 bytes
    // above 127 from arriving as negative numbers.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// The id scope the UI is drawing in, which tells apart rows of a list.
uint64_t current_seed()
{
    ImGuiContext* g = ImGui::GetCurrentContext();
    // Outside an ImGui window the seed is 0, and items are told apart by their group and count
    // alone.
    if (!g || !g->CurrentWindow || g->CurrentWindow->IDStack.empty())
        return 0;
    return g->CurrentWindow->IDStack.back();
}

bool visible_in_region(const AccessNode& node)
{
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g || !g->CurrentWindow)
        return true;
    const ImRect& clip = g->CurrentWindow->ClipRect;
    // An empty item counts where it stands.
    float right = std::max(node.x + node.width, node.x + 0.5f);
    float bottom = std::max(node.y + node.height, node.y + 0.5f);
    // Edges that only touch do not count. With a region from 0 to 100, an empty item at x = 0 gets
    // a right edge of 0.5 and shows, while one at x = 100 does not.
    return node.x < clip.Max.x && right > clip.Min.x && node.y < clip.Max.y && bottom > clip.Min.y;
}

void scroll_into_view(const AccessNode& node)
{
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g || !g->CurrentWindow)
        return;
    // With this flag ImGui scrolls only as far as needed, and not at all for an item already in
    // view.
    ImGui::ScrollToRect(g->CurrentWindow,
        ImRect(node.x, node.y, node.x + node.width, node.y + node.height), ImGuiScrollFlags_KeepVisibleEdgeY);
}

// Orders one node's children for reading.
void reading_order(std::vector<size_t>& list, const std::vector<AccessNode>& nodes)
{
    // Sorts by top edge, cuts the result into lines, then sorts each line by left edge. A single
    // comparison mixing both would not be a consistent order, because sharing a line does not
    // carry over from one pair of items to the next.
    std::vector<size_t> rest;
    std::vector<size_t> popups;
    for (size_t i : list)
        (nodes[i].role == AccessRole::popup_menu ? popups : rest).push_back(i);
    std::stable_sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return nodes[a].y < nodes[b].y; });
    size_t start = 0;
    while (start < rest.size()) {
        const AccessNode& first = nodes[rest[start]];
        size_t end = start + 1;
        while (end < rest.size()) {
            const AccessNode& n = nodes[rest[end]];
            // With a first item at y = 10 and height 20, an item at y = 14 and height 10 has its
            // middle at 19 and joins the line; one at y = 28 has it at 33 and starts the next.
            float middle = n.y + n.height * 0.5f;
            if (middle < first.y || middle > first.y + first.height)
                break;
            ++end;
        }
        std::stable_sort(rest.begin() + static_cast<std::ptrdiff_t>(start),
            rest.begin() + static_cast<std::ptrdiff_t>(end), [&](size_t a, size_t b) { return nodes[a].x < nodes[b].x; });
        start = end;
    }
    rest.insert(rest.end(), popups.begin(), popups.end());
    list = std::move(rest);
}

}  // namespace

// Decides which items offer a click to readers, take a group's name as their description and end
// the search for the item under a point.
bool access_pressable(AccessRole role)
{
    switch (role) {
    case AccessRole::button:
    case AccessRole::link:
    case AccessRole::check_box:
    case AccessRole::radio_card:
    case AccessRole::tab: return true;
    default: return false;
    }
}

bool access_container(AccessRole role)
{
    switch (role) {
    case AccessRole::panel:
    case AccessRole::section:
    case AccessRole::tab_list:
    case AccessRole::header:
    case AccessRole::footer:
    case AccessRole::popup_menu: return true;
    default: return false;
    }
}

void order_access_tree(AccessTree& tree)
{
    std::vector<AccessNode>& nodes = tree.nodes;
    const size_t n = nodes.size();
    std::unordered_map<uint64_t, size_t> index;
    // For an id that occurs twice emplace keeps the first node, and children go to that one.
    for (size_t i = 0; i < n; ++i)
        index.emplace(nodes[i].id, i);
    auto parent_of = [&](size_t i) {
        auto it = nodes[i].parent ? index.find(nodes[i].parent) : index.end();
        // The value n stands for the window: the node names no parent, or one that is not in the
        // tree.
        return it == index.end() ? n : it->second;
    };
    auto inside = [&](size_t i, size_t ancestor) {
        for (size_t p = parent_of(i); p != n; p = parent_of(p))
            if (p == ancestor)
                return true;
        return false;
    };

    // What an open popup covers can be neither seen nor pressed.
    for (size_t popup = 0; popup < n; ++popup) {
        const AccessNode& p = nodes[popup];
        // A popup that an earlier round marked as covered no longer covers anything itself.
        if (p.role != AccessRole::popup_menu || !p.showing)
            continue;
        for (size_t i = 0; i < n; ++i) {
            if (i == popup || inside(i, popup))
                continue;
            AccessNode& node = nodes[i];
            float cx = node.x + node.width * 0.5f;
            float cy = node.y + node.height * 0.5f;
            // The item's middle decides: one from x = 100 to 200 is covered by a popup that starts
            // at 140 but not by one that starts at 160. Only the popup's contents are exempt; the
            // groups around it are tested like other items.
            if (cx >= p.x && cx <= p.x + p.width && cy >= p.y && cy <= p.y + p.height) {
                node.showing = false;
                node.enabled = false;
            }
        }
    }

    // One list for each node and, at index n, one for the window.
    std::vector<std::vector<size_t>> children(n + 1);
    for (size_t i = 0; i < n; ++i) {
        size_t p = parent_of(i);
        // A parent recorded after its child would make a cycle possible;
        // such a child is put under the window.
        if (p != n && p > i) {
            nodes[i].parent = 0;
            p = n;
        }
        children[p].push_back(i);
    }
    for (auto& list : children)
        reading_order(list, nodes);
    std::vector<AccessNode> ordered;
    ordered.reserve(n);
    // Pushed in reverse so that the first sibling is popped first. A node's children land on top
    // of its later siblings, which puts a whole branch before the next sibling.
    std::vector<size_t> stack(children[n].rbegin(), children[n].rend());
    while (!stack.empty()) {
        size_t i = stack.back();
        stack.pop_back();
        // The lists go on using the old indexes, so `nodes` must keep its size and order until the
        // walk ends.
        ordered.push_back(std::move(nodes[i]));
        stack.insert(stack.end(), children[i].rbegin(), children[i].rend());
    }
    nodes = std::move(ordered);
}

AccessRecorder::AccessRecorder(std::vector<AccessibilityActionRequest> actions)
    : m_actions(std::move(actions))
    , m_previous(active_recorder)
{
    active_recorder = this;
}

AccessRecorder::~AccessRecorder() { active_recorder = m_previous; }

AccessTree AccessRecorder::take()
{
    // This ends only the recorder's own list of open groups. AccessGroup::close computes a group's
    // span from indexes in drawing order, so the groups' scopes must end before this call.
    while (!m_open.empty())
        close(m_open.back().index + 1);
    order_access_tree(m_tree);
    return std::move(m_tree);
}

// The pointer goes into the node vector and holds only until the next node is recorded.
AccessNode* AccessRecorder::innermost() { return m_open.empty() ? nullptr : &m_tree.nodes[m_open.back().index]; }

std::optional<size_t> AccessRecorder::add(AccessNode node, uint64_t seed)
{
    const AccessNode* group = innermost();
    node.parent = group ? group->id : 0;
    if (group) {
        // A card's title is the card's name already; the card spans it.
        if (node.role == AccessRole::label && !node.name.empty() && same_words(node.name, group->name)) {
            AccessNode& card = m_tree.nodes[m_open.back().index];
            // A card without bounds borrows its title's; AccessGroup::close later widens them by
            // the other children.
            if (card.width == 0 && card.height == 0) {
                card.x = node.x;
                card.y = node.y;
                card.width = node.width;
                card.height = node.height;
                card.showing = visible_in_region(node);
            }
            // A title left out takes no place number, so the ids of the items after it stay the
            // same with or without it.
            return std::nullopt;
        }
        // The group's name is read now, so a later set_name does not reach descriptions already
        // given.
        if (m_open.back().names_children && node.description.empty() && access_pressable(node.role)
            && node.name != group->name)
            node.description = group->name;
    }
    if (node.id == 0) {
        // Drawing the same items in the same order gives the same ids in the next frame; without
        // that an action could not find the item it was asked of.
        uint64_t place = mix(node.parent ^ mix(seed));
        node.id = mix(place + m_places[place]++);
    }
    // Zero is reserved: it means the window as a parent, and no id yet on a new node.
    if (node.id == 0)
        node.id = 1;
    // The first node to use an id keeps it; a later one is mixed again until its id is free.
    while (!m_ids.insert(node.id).second)
        node.id = mix(node.id);
    if (node.showing)
        node.showing = visible_in_region(node);
    if (wants_scroll(node.id))
        scroll_into_view(node);
    m_tree.nodes.push_back(std::move(node));
    return m_tree.nodes.size() - 1;
}

bool AccessRecorder::wants_scroll(uint64_t id)
{
    bool asked = m_scroll.erase(id) > 0;
    // take_action stands first so that it runs even if `asked` is already true; otherwise the
    // request would stay in the list.
    asked = take_action(id, kAccessScrollTo).has_value() || asked;
    // A focus request leaves the action to the item; it only scrolls here.
    return asked || has_action(id, kAccessFocus);
}

size_t AccessRecorder::open(size_t index, bool names_children)
{
    m_open.push_back(Open {index, names_children});
    // Shifted by one so that 0 can mean no group: the node at index 4 gets handle 5.
    return index + 1;
}

void AccessRecorder::close(size_t handle)
{
    if (handle == 0)
        return;
    size_t index = handle - 1;
    // With groups 2, 5 and 7 open, handle 3 ends 7, then 5, then 2. Groups ended this way are no
    // longer found, so closing them again does nothing.
    auto it = std::find_if(m_open.begin(), m_open.end(), [&](const Open& o) { return o.index == index; });
    if (it == m_open.end())
        return;
    // Groups left open inside it end with it.
    while (m_open.size() > static_cast<size_t>(it - m_open.begin()) + 1)
        close(m_open.back().index + 1);
    m_open.pop_back();
}

std::optional<AccessibilityActionRequest> AccessRecorder::take_action(uint64_t id, std::string_view action)
{
    auto it = std::find_if(m_actions.begin(), m_actions.end(),
        [&](const AccessibilityActionRequest& r) { return r.target == id && r.action == action; });
    if (it == m_actions.end())
        return std::nullopt;
    // Removed so that one press acts once; a second equal request stays for the next call.
    AccessibilityActionRequest request = std::move(*it);
    m_actions.erase(it);
    // Whoever takes the keyboard for an item, it comes into view when drawn.
    if (action == kAccessFocus)
        m_scroll.insert(id);
    return request;
}

bool AccessRecorder::has_action(uint64_t id, std::string_view action) const
{
    return std::any_of(m_actions.begin(), m_actions.end(),
        [&](const AccessibilityActionRequest& r) { return r.target == id && r.action == action; });
}

std::optional<AccessRecorder::TextOrigin> AccessRecorder::take_text_origin(uint64_t id)
{
    std::optional<TextOrigin> origin;
    // Emptied before the id is compared, so that a place left by one field is not given to a later
    // one.
    origin.swap(m_text_origin);
    if (origin && origin->id != id)
        return std::nullopt;
    return origin;
}

bool access_recording() { return active_recorder != nullptr; }

void access_node(AccessNode node)
{
    if (active_recorder)
        active_recorder->add(std::move(node), current_seed());
}

bool access_clicked(uint64_t id) { return access_action(id, kAccessClick).has_value(); }

std::optional<AccessibilityActionRequest> access_action(uint64_t id, std::string_view action)
{
    if (!active_recorder)
        return std::nullopt;
    return active_recorder->take_action(id, action);
}

void access_describe_last(std::string_view text)
{
    if (!active_recorder || text.empty())
        return;
    if (AccessNode* node = active_recorder->last(); node && node->name != text)
        node->description = std::string(text);
}

void access_describe_group(std::string_view text)
{
    if (!active_recorder || text.empty())
        return;
    if (AccessNode* node = active_recorder->innermost())
        node->description = std::string(text);
}

AccessGroup::AccessGroup(AccessRole role, std::string_view name, bool names_children, uint64_t id)
{
    // Without a recorder the handle stays 0, and the group's other methods do nothing.
    if (!active_recorder)
        return;
    AccessNode node;
    node.id = id;
    node.role = role;
    node.name = std::string(name);
    start(std::move(node), names_children);
}

AccessGroup::AccessGroup(AccessNode node, bool names_children)
{
    if (active_recorder)
        start(std::move(node), names_children);
}

void AccessGroup::start(AccessNode node, bool names_children)
{
    // Until its bounds are known it stands where the next item goes.
    if (node.width == 0 && node.height == 0 && ImGui::GetCurrentContext() && ImGui::GetCurrentContext()->CurrentWindow) {
        // add() tests the position against the clipping region, so it needs a real one even while
        // the size is unknown.
        ImVec2 at = ImGui::GetCursorScreenPos();
        node.x = at.x;
        node.y = at.y;
    }
    if (auto index = active_recorder->add(std::move(node), current_seed()))
        m_handle = active_recorder->open(*index, names_children);
}

void AccessGroup::set_bounds(float min_x, float min_y, float max_x, float max_y)
{
    AccessNode* node = active_recorder && m_handle ? active_recorder->at(m_handle - 1) : nullptr;
    if (!node)
        return;
    node->x = min_x;
    node->y = min_y;
    node->width = max_x - min_x;
    node->height = max_y - min_y;
    // add() judged visibility by the provisional position, so it is judged anew.
    node->showing = visible_in_region(*node);
    // Keeps close() from replacing these bounds with the children's span.
    m_bounds = true;
}

void AccessGroup::set_name(std::string name)
{
    if (AccessNode* node = active_recorder && m_handle ? active_recorder->at(m_handle - 1) : nullptr)
        node->name = std::move(name);
}

void AccessGroup::close()
{
    if (!active_recorder || !m_handle)
        return;
    size_t index = m_handle - 1;
    active_recorder->close(m_handle);
    // Cleared so that the destructor does nothing after an early close.
    m_handle = 0;
    if (m_bounds)
        return;
    // It spans its children, and shows while any of them does.
    AccessNode* group = active_recorder->at(index);
    // A title it took over already counts.
    bool any = group->width != 0 || group->height != 0;
    bool showing = any && group->showing;
    float x0 = group->x, y0 = group->y, x1 = group->x + group->width, y1 = group->y + group->height;
    // What was recorded after the group until now lies inside it, so no parent has to be checked.
    for (size_t i = index + 1; AccessNode* child = active_recorder->at(i); ++i) {
        if (child->width == 0 && child->height == 0)
            continue;
        // The first child with a size replaces the provisional position, which would otherwise
        // stretch the span to where the cursor stood.
        if (!any) {
            x0 = child->x;
            y0 = child->y;
            x1 = child->x + child->width;
            y1 = child->y + child->height;
        }
        // Children at (10, 5) sized 40 by 20 and at (60, 0) sized 30 by 15 give a span from (10,
        // 0) to (90, 25).
        x0 = std::min(x0, child->x);
        y0 = std::min(y0, child->y);
        x1 = std::max(x1, child->x + child->width);
        y1 = std::max(y1, child->y + child->height);
        showing |= child->showing;
        any = true;
    }
    if (!any)
        return;
    group->x = x0;
    group->y = y0;
    group->width = x1 - x0;
    group->height = y1 - y0;
    group->showing = showing;
}

void access_focus_text_field(uint64_t id)
{
    // SetKeyboardFocusHere applies to the next widget, so nothing may be drawn in between. Taking
    // the action also notes the id in m_scroll, and add() then scrolls to the field's node.
    if (access_action(id, kAccessFocus))
        ImGui::SetKeyboardFocusHere();
}

void access_text_origin(uint64_t id, float x, float y, ImFont* font, float size)
{
    // text_glyphs uses the font without a check, so a null one is dropped here.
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
            // The line feed gets an empty box at its line's end, so boxes and characters keep the
            // same numbering. With 8-point advances, "a\nb" gives widths 8, 0, 8 and the final 0.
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
    // Applied before the node is filled, so that readers get the new text in the same frame.
    if (auto request = access_action(id, kAccessSetValue)) {
        // While the field is edited ImGui keeps its own copy of the text and
        // would write it back.
        if (ImGui::GetActiveID() == static_cast<ImGuiID>(id))
            ImGui::ClearActiveID();
        value = request->data.value_or(std::string());
        changed = true;
    }
    // ImGui reports the item drawn last, so this call must directly follow the field.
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
    node.focused = ImGui::GetActiveID() == static_cast<ImGuiID>(id);
    node.multi_line = multi_line;
    // The library counts its caret in characters as we do (its 16-bit
    // characters hold one code point each).
    const ImGuiInputTextState& state = GImGui->InputTextState;
    // After a new value ImGui's caret still belongs to the old text, so it is left out for this
    // frame.
    if (node.focused && state.ID == static_cast<ImGuiID>(id) && !changed) {
        auto count = static_cast<int32_t>(char_offsets(value).size() - 1);
        node.caret = std::clamp(state.GetCursorPos(), 0, count);
        // A selection made backwards has its start after its end, hence the min and max.
        node.selection_start = std::clamp(std::min(state.GetSelectionStart(), state.GetSelectionEnd()), 0, count);
        node.selection_end = std::clamp(std::max(state.GetSelectionStart(), state.GetSelectionEnd()), 0, count);
    }
    if (auto origin = active_recorder->take_text_origin(id))
        node.glyphs = text_glyphs(value, *origin);
    access_node(std::move(node));
    return changed;
}

}  // namespace brelvane
