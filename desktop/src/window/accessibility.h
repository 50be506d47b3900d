// The accessibility tree of one frame: the widgets record a node for each
// item they draw while an assistive technology reads the window, inside the
// groups the layout opens (panels, cards, rows), and the actions it asks for
// reach the widget whose node they name in the next frame. Items a scrolled
// region clips are recorded too, marked not showing. Main thread only;
// nothing is recorded while the output is off.
#pragma once

#include "window/ui_context.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct ImFont;

namespace brelvane {

enum class AccessRole : uint8_t {
    label,
    button,
    link,
    check_box,
    radio_card,
    text_field,
    tab,
    badge,
    // Containers: a region of the window, a card or row, the tab strip, the
    // app bar, the bottom bar, a popup that covers what lies beneath it.
    panel,
    section,
    tab_list,
    header,
    footer,
    popup_menu,
    // Read-only text of several lines (a command, a log): `value` holds it.
    text_block,
};

// Items a reader can press.
bool access_pressable(AccessRole role);
// Containers of other items.
bool access_container(AccessRole role);

// Where one character of a text was drawn, in points from the window's top
// left.
struct AccessGlyph {
    float x = 0, y = 0, width = 0, height = 0;
    bool operator==(const AccessGlyph&) const = default;
};

// One item on the screen. Bounds are in points from the window's top left.
struct AccessNode {
    uint64_t id = 0;
    AccessRole role = AccessRole::label;
    std::string name;
    // A text field's or text block's contents.
    std::string value {};
    float x = 0, y = 0, width = 0, height = 0;
    bool enabled = true;
    bool checked = false;
    bool selected = false;
    bool focused = false;
    bool multi_line = false;
    // The node that contains it; 0 for the window itself.
    uint64_t parent = 0;
    // What tells it apart from items of the same name (the model or account
    // a button acts on), a status the item shows only as a colour, its
    // hover text.
    std::string description {};
    // Inside the visible part of its region and not covered by a popup.
    bool showing = true;
    // A text field's caret and selection in characters; the caret is -1
    // while the field does not hold the keyboard.
    int32_t caret = -1;
    int32_t selection_start = 0;
    int32_t selection_end = 0;
    // Each character's box as drawn, then an empty box where the text ends
    // (where a caret after it would be); empty when the layout is unknown.
    std::vector<AccessGlyph> glyphs {};
    bool operator==(const AccessNode&) const = default;
};

struct AccessTree {
    // Parents before their children, siblings in reading order.
    std::vector<AccessNode> nodes;
    // What turns the nodes' points into pixels, and where the window's
    // inner top left is on the screen, in pixels.
    float pixels_per_point = 1;
    int origin_x = 0;
    int origin_y = 0;
    // The window's inner size in pixels.
    int width = 0;
    int height = 0;
    bool operator==(const AccessTree&) const = default;
};

// Puts siblings in reading order: line by line from the top (items whose
// middle lies within the first item of a line share it), left to right in a
// line; a popup stays after its siblings. Items under an open popup are
// marked not showing and not enabled.
void order_access_tree(AccessTree& tree);

// The action names the adapter sends: press an item, give an item the
// keyboard, replace a text field's contents (`data`), scroll an item into
// view.
inline constexpr std::string_view kAccessClick = "click";
inline constexpr std::string_view kAccessFocus = "focus";
inline constexpr std::string_view kAccessSetValue = "set_value";
inline constexpr std::string_view kAccessScrollTo = "scroll_to";

// Collects the tree of one frame while it lives; the widgets' recording
// functions below go to the recorder in scope.
class AccessRecorder {
public:
    explicit AccessRecorder(std::vector<AccessibilityActionRequest> actions);
    ~AccessRecorder();
    AccessRecorder(const AccessRecorder&) = delete;
    AccessRecorder& operator=(const AccessRecorder&) = delete;

    // The tree in reading order.
    AccessTree take();

    // Records the node under the open group; `seed` tells apart items placed
    // in different scopes of the UI's id stack. Its index, or none when it
    // was left out (a label that repeats its group's name).
    std::optional<size_t> add(AccessNode node, uint64_t seed);
    std::optional<AccessibilityActionRequest> take_action(uint64_t id, std::string_view action);
    bool has_action(uint64_t id, std::string_view action) const;

    size_t open(size_t index, bool names_children);
    void close(size_t handle);
    AccessNode* at(size_t index) { return index < m_tree.nodes.size() ? &m_tree.nodes[index] : nullptr; }
    AccessNode* innermost();
    AccessNode* last() { return m_tree.nodes.empty() ? nullptr : &m_tree.nodes.back(); }
    bool wants_scroll(uint64_t id);
    bool scroll_on_bounds(uint64_t id) { return m_scroll_on_bounds.erase(id) > 0; }

    // Where the text field drawn last put its text.
    struct TextOrigin {
        uint64_t id = 0;
        float x = 0, y = 0;
        ImFont* font = nullptr;
        float size = 0;
    };
    void set_text_origin(TextOrigin origin) { m_text_origin = origin; }
    std::optional<TextOrigin> take_text_origin(uint64_t id);

private:
    struct Open {
        size_t index;
        bool names_children;
    };
    AccessTree m_tree;
    std::optional<TextOrigin> m_text_origin;
    std::vector<AccessibilityActionRequest> m_actions;
    std::vector<Open> m_open;
    std::unordered_set<uint64_t> m_ids;
    // Items recorded so far per group and id scope: an item's id is its
    // place there, not its text.
    std::unordered_map<uint64_t, uint32_t> m_places;
    // Items to scroll into view when they are drawn.
    std::unordered_set<uint64_t> m_scroll;
    std::unordered_set<uint64_t> m_scroll_on_bounds;
    AccessRecorder* m_previous = nullptr;
};

// Whether a recorder is collecting this frame.
bool access_recording();
// Records a node when a recorder is collecting. A node without an id gets
// one from its place (its group, the id scope and how many came before it),
// so that a changed text is a new name of the same node; ids already used
// in this frame are made unique. Whether it shows follows the clipping of
// the region it is drawn in. An item asked to scroll into view is scrolled
// there for the next frame.
void access_node(AccessNode node);
// True once when an assistive technology pressed the item `id` this frame.
bool access_clicked(uint64_t id);
// The action `action` asked of item `id` this frame, taken once.
std::optional<AccessibilityActionRequest> access_action(uint64_t id, std::string_view action);
// Gives the last recorded node the description `text` (a hover text), and
// the innermost open group its description (a status dot's tone).
void access_describe_last(std::string_view text);
void access_describe_group(std::string_view text);

// A node whose scope's nodes are its children. Without bounds of its own it
// spans its children. `names_children`: pressable items inside it that have
// no description take its name as their description (the account or model
// a "Remove" or a star acts on).
class AccessGroup {
public:
    AccessGroup(AccessRole role, std::string_view name = {}, bool names_children = false, uint64_t id = 0);
    explicit AccessGroup(AccessNode node, bool names_children = false);
    ~AccessGroup() { close(); }
    AccessGroup(const AccessGroup&) = delete;
    AccessGroup& operator=(const AccessGroup&) = delete;

    void set_bounds(float min_x, float min_y, float max_x, float max_y);
    void set_name(std::string name);
    // Ends the scope early.
    void close();

private:
    void start(AccessNode node, bool names_children);
    size_t m_handle = 0;
    bool m_bounds = false;
};

// Called just before a text field with the id `id` is drawn: when it was
// asked to take the focus, the keyboard goes to it.
void access_focus_text_field(uint64_t id);
// Called by a text field as it is drawn: where its first character went
// (points) and the font it was drawn with, for the field's node.
void access_text_origin(uint64_t id, float x, float y, ImFont* font, float size);
// A text field drawn just before with the id `id` and its text `value`:
// records it with its caret and characters' places, and applies a new value
// asked for it. True when the text changed.
bool access_text_field(uint64_t id, std::string_view name, std::string& value, bool multi_line);

}  // namespace brelvane
