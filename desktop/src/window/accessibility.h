// The accessibility tree of one frame: the widgets record a node for each
// item they draw while an assistive technology reads the window, and the
// actions it asks for reach the widget whose node they name in the next
// frame. Main thread only; nothing is recorded while the output is off.
#pragma once

#include "window/ui_context.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImFont;

namespace brelvane {

enum class AccessRole : uint8_t { label, button, link, check_box, radio_card, text_field, tab, badge };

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
    // A text field's contents.
    std::string value;
    float x = 0, y = 0, width = 0, height = 0;
    bool enabled = true;
    bool checked = false;
    bool selected = false;
    bool focused = false;
    bool multi_line = false;
    // A text field's caret and selection in characters; the caret is -1
    // while the field does not hold the keyboard.
    int32_t caret = -1;
    int32_t selection_start = 0;
    int32_t selection_end = 0;
    // Each character's box as drawn, then an empty box where the text ends
    // (where a caret after it would be); empty when the layout is unknown.
    std::vector<AccessGlyph> glyphs;
    bool operator==(const AccessNode&) const = default;
};

struct AccessTree {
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

// The action names the adapter sends: press an item, give a text field the
// keyboard, replace a text field's contents (`data`).
inline constexpr std::string_view kAccessClick = "click";
inline constexpr std::string_view kAccessFocus = "focus";
inline constexpr std::string_view kAccessSetValue = "set_value";

// Collects the tree of one frame while it lives; the widgets' recording
// functions below go to the recorder in scope.
class AccessRecorder {
public:
    explicit AccessRecorder(std::vector<AccessibilityActionRequest> actions);
    ~AccessRecorder();
    AccessRecorder(const AccessRecorder&) = delete;
    AccessRecorder& operator=(const AccessRecorder&) = delete;

    AccessTree take() { return std::move(m_tree); }

    void add(AccessNode node);
    std::optional<AccessibilityActionRequest> take_action(uint64_t id, std::string_view action);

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
    AccessTree m_tree;
    std::optional<TextOrigin> m_text_origin;
    std::vector<AccessibilityActionRequest> m_actions;
    AccessRecorder* m_previous = nullptr;
};

// Whether a recorder is collecting this frame.
bool access_recording();
// Records a node when a recorder is collecting; ids of 0 or ids already used
// in this frame are made unique (only labels share them).
void access_node(AccessNode node);
// True once when an assistive technology pressed the item `id` this frame.
bool access_clicked(uint64_t id);
// The action `action` asked of item `id` this frame, taken once.
std::optional<AccessibilityActionRequest> access_action(uint64_t id, std::string_view action);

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
