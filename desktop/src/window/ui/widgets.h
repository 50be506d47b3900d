// The views' own widgets, painted with draw lists over invisible hit areas:
// buttons, links, tick boxes, badges, dots, notices, lines and labels; the
// flow layout that wraps text runs and links word by word; the time texts;
// and `queue_command`, the one way a view asks the app to act.
#pragma once

#include "protocol/window_requests.h"
#include "window/accessibility.h"
#include "window/raster.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

struct ViewState;

namespace colour {
inline constexpr uint32_t title = 0x1F2937;
inline constexpr uint32_t body = 0x333A44;
inline constexpr uint32_t muted = 0x6B7280;
inline constexpr uint32_t accent = 0x1F86DC;
inline constexpr uint32_t accent_hover = 0x1768B0;
inline constexpr uint32_t border = 0xE4E7EB;
inline constexpr uint32_t light_line = 0xEEF0F3;
inline constexpr uint32_t light_fill = 0xF7F8FA;
inline constexpr uint32_t white = 0xFFFFFF;
inline constexpr uint32_t danger = 0xC04545;
inline constexpr uint32_t danger_border = 0xE7B9B9;
inline constexpr uint32_t unticked = 0x9CA3AF;
inline constexpr uint32_t warning = 0x9A6200;
inline constexpr uint32_t good = 0x2F7A4A;
inline constexpr uint32_t star = 0xE6A700;
inline constexpr uint32_t hint = 0x9CA3AF;
inline constexpr uint32_t accent_fill = 0xEAF4FE;
inline constexpr uint32_t accent_edge = 0x389DF2;
inline constexpr uint32_t info_text = 0x1C5D93;
inline constexpr uint32_t dot_idle = 0xC3C8D0;
}  // namespace colour

enum class ButtonStyle : uint8_t { primary, secondary, small, danger };
enum class BadgeTone : uint8_t { good, warn, info, bad, muted };
enum class NoticeTone : uint8_t { success, error, info };

// Colours here are premultiplied, as the renderer draws them.
constexpr Rgba8 opaque(uint32_t hex)
{
    return Rgba8 {static_cast<uint8_t>(hex >> 16), static_cast<uint8_t>(hex >> 8), static_cast<uint8_t>(hex), 255};
}
// Every channel halved, halves rounded up; a fill also gets alpha 128.
Rgba8 half_opacity(Rgba8 colour, bool fill);
// The straight-alpha colour the UI library takes for a premultiplied one
// (the renderer premultiplies it back to the same bytes).
ImU32 to_imgui(Rgba8 colour);
inline ImU32 to_imgui(uint32_t hex) { return to_imgui(opaque(hex)); }

struct ButtonColors {
    Rgba8 text;
    std::optional<Rgba8> border;
    Rgba8 fill;
    bool operator==(const ButtonColors&) const = default;
};
ButtonColors button_colors(ButtonStyle style, bool hovered, bool enabled);

struct ToneColors {
    uint32_t text;
    uint32_t fill;
    uint32_t border;
};
ToneColors badge_colors(BadgeTone tone);
ToneColors notice_colors(NoticeTone tone);
// The dot's colour for a state word, compared exactly.
uint32_t status_dot_colour(std::string_view state);

// A rounded rectangle with its fill and a 1-point border inside its edge.
void paint_frame(ImDrawList* draw, ImVec2 min, ImVec2 max, Rgba8 fill, std::optional<Rgba8> border, float rounding);

// Inner margins of a frame: left, right, top, bottom.
struct Margins {
    float left = 0, right = 0, top = 0, bottom = 0;
};

// A framed block across the available width: fill, border drawn inside,
// rounding and inner margins; the content narrows to the inner width. The
// background is painted beneath the content once its height is known.
class BoxFrame {
public:
    BoxFrame(Margins margins, std::optional<uint32_t> fill, std::optional<uint32_t> border, float rounding,
        float width = -1);
    ~BoxFrame();
    BoxFrame(const BoxFrame&) = delete;
    BoxFrame& operator=(const BoxFrame&) = delete;
    // The frame's top left.
    ImVec2 min() const { return m_min; }

    // Called with the frame's rectangle once the content is done, before the
    // background is painted; may change `fill` and `border`.
    std::function<void(ImVec2 min, ImVec2 max, BoxFrame& frame)> before_paint;
    std::optional<uint32_t> fill;
    std::optional<uint32_t> border;

private:
    ImDrawListSplitter m_splitter;
    ImDrawList* m_draw;
    Margins m_margins;
    float m_rounding;
    ImVec2 m_min;
    float m_width;
    float m_saved_content_max;
    float m_saved_work_max;
};

// Narrows the available width to `width` points from the cursor's x for the
// scope (a column).
class NarrowColumn {
public:
    explicit NarrowColumn(float width);
    ~NarrowColumn();
    NarrowColumn(const NarrowColumn&) = delete;
    NarrowColumn& operator=(const NarrowColumn&) = delete;

private:
    float m_saved_content_max;
    float m_saved_work_max;
};

// Vertical space of exactly `points` (no item spacing added).
void space(float points);
// Runs `body` with the vertical item spacing set to `spacing`.
struct ItemSpacingY {
    explicit ItemSpacingY(float spacing);
    ~ItemSpacingY();
};

// One row of text runs and links that wraps word by word at the available
// width; `spacing_x` between runs (the views use none). Ends with `end`,
// which allocates the lines' size.
class FlowRow {
public:
    explicit FlowRow(float line_size = 14.0f);
    ~FlowRow();
    FlowRow(const FlowRow&) = delete;
    FlowRow& operator=(const FlowRow&) = delete;

    void text(std::string_view text, uint32_t colour, float size, bool strong = false);
    // A link's words; true when any of them was clicked.
    bool link(std::string_view text, float size);
    void end();

private:
    struct Piece {
        ImVec2 pos;
        ImVec2 size;
        std::string_view text;
    };
    std::vector<Piece> layout(std::string_view text, float size);

    ImVec2 m_origin;
    float m_right;
    float m_x;
    float m_y;
    float m_line_height;
    float m_max_y;
    float m_text_right = 0;
    bool m_ended = false;
    // The sentence as a reader hears it.
    std::optional<AccessGroup> m_access;
    std::string m_spoken;
};

// A row of a fixed height whose items are placed left to right (`next`), or
// measured first and placed from the right edge leftwards (`next_right`) or
// at a given x (`at`), each centred vertically; afterwards the row takes its
// whole height.
class Row {
public:
    explicit Row(float height = 36.0f, float spacing = 8.0f);
    ~Row();
    Row(const Row&) = delete;
    Row& operator=(const Row&) = delete;

    // Moves the cursor to where the next item of `size` goes.
    void next(ImVec2 size);
    // Moves the cursor to where the next right-hand item of `size` goes,
    // `spacing` left of the right-hand items placed so far.
    void next_right(ImVec2 size, float spacing);
    // Empty space before the next left-hand item (no spacing added).
    void skip(float points) { m_x += points; }
    // Moves the cursor to x for an item of `size`.
    void at(float x, ImVec2 size);
    float left() const { return m_x; }
    float right() const { return m_start.x + m_width; }
    // The left edge of the right-hand items (the right edge while none).
    float right_part() const { return m_right; }
    float top() const { return m_start.y; }
    float height() const { return m_height; }

private:
    ImVec2 m_start;
    float m_width;
    float m_height;
    float m_spacing;
    float m_x;
    float m_right;
};

bool action_button(std::string_view text, ButtonStyle style, bool enabled);
// The button's size for its text and style.
ImVec2 action_button_size(std::string_view text, ButtonStyle style);
// An action button as the next left-hand item of a row.
bool row_button(Row& row, std::string_view text, ButtonStyle style, bool enabled = true);
bool text_link(std::string_view text, float size);
bool check_box(bool& value, std::string_view text, bool enabled);
void badge(std::string_view text, BadgeTone tone);
void status_dot(std::string_view state);
void notice(NoticeTone tone, std::string_view text);
void divider();
void hline(uint32_t colour);
void colored_label(std::string_view text, uint32_t colour, float size);
void strong_label(std::string_view text, uint32_t colour, float size);
void empty_state(std::string_view text);
// The text fields, in the current font: the border of the field's state
// (#E4E7EB idle, #C3C8D0 hovered, #1F86DC while edited) and the window's
// caret. One line `width` points wide with its hint, or a box of `size`.
bool text_field(const char* label, const char* hint, std::string& text, float width);
bool text_box(const char* label, std::string& text, ImVec2 size);
// Text painted twice, the second copy `shift` points to the right.
void bold_text(ImDrawList* draw, ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text,
    float shift = 0.5f, float wrap_width = 0.0f);

std::string elapsed_text(uint64_t start_ms, uint64_t end_ms);
std::string clock_text(uint64_t time_ms, int64_t utc_offset_s);
int64_t local_utc_offset();

void queue_command(ViewState& state, Command command);

// For tests: the widgets report each hit area they allocate, by its text.
struct WidgetTrace {
    struct Item {
        std::string label;
        ImVec2 min;
        ImVec2 max;
        bool enabled = true;
        // For buttons: the style; for labels and links: their colour.
        int style = -1;
    };
    std::vector<Item> items;
    const Item* find(std::string_view label) const;
};
void set_widget_trace(WidgetTrace* trace);
void trace_widget(std::string_view label, ImVec2 min, ImVec2 max, bool enabled = true, int style = -1);

}  // namespace brelvane
