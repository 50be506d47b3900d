/*
 * Draws the window's own widgets on top of the UI library's layout and hit testing. A widget
 * typically measures its text, reserves room with ItemSize, reports itself to the accessibility
 * layer, asks ItemAdd whether it is clipped, and then handles the pointer and paints. BoxFrame,
 * Row and FlowRow work by scope: they note the cursor when made and submit their whole area as one
 * item when closed, so they must be closed in reverse order. Text fields leave editing to the
 * library and get their border and caret painted afterwards. Painted widgets are also listed in
 * active_trace while one is set.
 */
#include "window/ui/widgets.h"

#include "window/accessibility.h"
#include "window/ui/fonts.h"
#include "window/ui/style.h"
#include "window/window.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace brelvane {

namespace {

// Not owned: whoever sets it keeps the trace alive until it is replaced or set to null. Null turns
// tracing off.
WidgetTrace* active_trace = nullptr;

ImFont* font_at(float size) { return ui_font(size); }

// The size of the font as the UI lays it out (the baked size, in points).
float font_points(ImFont* font) { return font->FontSize * font->Scale; }

// A wrap width of zero or less means no wrapping, so the default measures the text as written,
// broken just at its line feeds.
ImVec2 text_size(std::string_view text, float size, float wrap_width = -1.0f)
{
    ImFont* font = font_at(size);
    float points = font_points(font);
    return font->CalcTextSizeA(points, FLT_MAX, wrap_width, text.data(), text.data() + text.size());
}

// A new id for a hit area in the current window.
ImGuiID hit_id(std::string_view text)
{
    // The id is a hash of the text and the current id stack. Two areas with the same text in one
    // window therefore need a PushID between them, or they share their clicks.
    return ImGui::GetID(text.data(), text.data() + text.size());
}

// Whole points, so that edges land on pixel boundaries.
ImVec2 whole(ImVec2 size) { return ImVec2(std::ceil(size.x), std::ceil(size.y)); }

// The item's node for an assistive technology, also while its region clips
// it; labels take the id of their place.
void record_item(AccessRole role, std::string_view text, ImVec2 min, ImVec2 max, uint64_t id = 0, bool enabled = true)
{
    // Leaving here saves the copy of the text in frames that nobody records.
    if (!access_recording())
        return;
    access_node(AccessNode {id, role, std::string(text), {}, min.x, min.y, max.x - min.x, max.y - min.y, enabled});
}

// How a status dot's colour reads.
std::string_view tone_words(std::string_view state)
{
    if (state == "ok")
        return "OK";
    if (state == "warn")
        return "Warning";
    if (state == "error")
        return "Error";
    // Other states have no words, so the idle dot adds nothing to what is read out.
    return {};
}

}  // namespace

// Paints in one of two ways. An opaque fill can cover the middle of a border-coloured rectangle; a
// translucent or missing fill would let that colour show through, so there the border is a stroke
// drawn over the fill.
void paint_frame(ImDrawList* draw, ImVec2 min, ImVec2 max, Rgba8 fill, std::optional<Rgba8> border, float rounding)
{
    if (border && fill.a == 255) {
        // A crisp border: the frame in the border's colour, the fill one
        // point inside it.
        draw->AddRectFilled(min, max, to_imgui(*border), rounding);
        // The inner radius is one point smaller, to keep the border's width even around the
        // corners; a radius below one becomes square.
        draw->AddRectFilled(ImVec2(min.x + 1, min.y + 1), ImVec2(max.x - 1, max.y - 1), to_imgui(fill),
            std::max(0.0f, rounding - 1.0f));
        return;
    }
    if (fill.a != 0)
        draw->AddRectFilled(min, max, to_imgui(fill), rounding);
    if (border)
        draw->AddRect(ImVec2(min.x + 0.5f, min.y + 0.5f), ImVec2(max.x - 0.5f, max.y - 0.5f), to_imgui(*border),
            rounding, 0, 1.0f);
}

// Halves a premultiplied colour, which is why the colour channels shrink along with the alpha.
Rgba8 half_opacity(Rgba8 c, bool fill)
{
    // The sum is computed as an int, so 255 does not wrap: (255 + 1) / 2 = 128, the same alpha a
    // fill gets below.
    auto half = [](uint8_t v) { return static_cast<uint8_t>((v + 1) / 2); };
    return Rgba8 {half(c.r), half(c.g), half(c.b), fill ? uint8_t {128} : half(c.a)};
}

// Rgba8 holds premultiplied channels while the UI library blends straight ones, so the channels
// are divided by the alpha here.
ImU32 to_imgui(Rgba8 c)
{
    // A zero alpha must leave before the division by it below.
    if (c.a == 0)
        return IM_COL32(0, 0, 0, 0);
    // The straight value whose premultiplied byte is the wanted one.
    auto straight = [a = c.a](uint8_t v) {
        // Rounded division gives the first guess: a channel of 64 at alpha 128 becomes (64 * 255 +
        // 64) / 128 = 128. The two loops then correct what rounding left over, and their limits of
        // 0 and 255 make them end.
        uint32_t s = std::min<uint32_t>(255, (static_cast<uint32_t>(v) * 255 + a / 2) / a);
        while (s > 0 && mul255(s, a) > v)
            --s;
        while (s < 255 && mul255(s, a) < v)
            ++s;
        return s;
    };
    return IM_COL32(straight(c.r), straight(c.g), straight(c.b), c.a);
}

// Picks the colours in two steps: first by style and hover, then faded as a whole when the button
// is disabled. A new style needs a case in the switch, otherwise it keeps the empty colours.
ButtonColors button_colors(ButtonStyle style, bool hovered, bool enabled)
{
    // A disabled button under the pointer keeps its idle colours before they are faded.
    if (!enabled)
        hovered = false;
    ButtonColors colors {};
    switch (style) {
    case ButtonStyle::primary:
        colors = {opaque(colour::white), std::nullopt, opaque(hovered ? colour::accent_hover : colour::accent)};
        break;
    // The small style shares these colours and differs in its size, which action_button_size
    // decides.
    case ButtonStyle::secondary:
    case ButtonStyle::small:
        colors = {opaque(colour::body), opaque(colour::border), opaque(hovered ? colour::light_fill : colour::white)};
        break;
    case ButtonStyle::danger:
        // Hovering swaps the roles: the danger colour moves from the text to the fill.
        if (hovered)
            colors = {opaque(colour::white), opaque(colour::danger), opaque(colour::danger)};
        else
            colors = {opaque(colour::danger), opaque(colour::danger_border), opaque(colour::white)};
        break;
    }
    if (!enabled) {
        colors.text = half_opacity(colors.text, false);
        if (colors.border)
            colors.border = half_opacity(*colors.border, false);
        // The fill's alpha is now 128, so paint_frame takes its second way and strokes the border
        // over the fill.
        colors.fill = half_opacity(colors.fill, true);
    }
    return colors;
}

// The third value stays 0 because badge paints no border. Muted, and a value outside the
// enumeration, end at the grey after the switch.
ToneColors badge_colors(BadgeTone tone)
{
    switch (tone) {
    case BadgeTone::good: return {0x2F7A4A, 0xEDF7F1, 0};
    case BadgeTone::warn: return {0x9A6200, 0xFDF5E6, 0};
    case BadgeTone::info: return {0x1C5D93, 0xEAF4FE, 0};
    case BadgeTone::bad: return {0xC04545, 0xFDF0F0, 0};
    case BadgeTone::muted: break;
    }
    return {0x6B7280, 0xF3F4F6, 0};
}

ToneColors notice_colors(NoticeTone tone)
{
    switch (tone) {
    case NoticeTone::success: return {0x2F7A4A, 0xEDF7F1, 0xCFE8D8};
    case NoticeTone::error: return {0x8F2F2F, 0xFDF0F0, 0xF1D0D0};
    case NoticeTone::info: break;
    }
    return {0x1C5D93, 0xEAF4FE, 0xCFE4F8};
}

// Knows the same three states as tone_words; a state added to one belongs in the other too, or its
// colour has no spoken form.
uint32_t status_dot_colour(std::string_view state)
{
    if (state == "ok")
        return 0x2F7A4A;
    if (state == "warn")
        return 0xE0A030;
    if (state == "error")
        return 0xC04545;
    return colour::dot_idle;
}

// --- layout helpers ---

void space(float points)
{
    // The cursor is moved directly instead of submitting an item, because an item would bring its
    // own spacing along.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // The previous item already added the item spacing; a space replaces it.
    window->DC.CursorPos.y += points;
    // The window and an open group take their content size from this maximum. Without it, a space
    // at the very end would not count towards the height.
    window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

// Changes the vertical spacing for the lifetime of the object and keeps the horizontal one. The
// style stack is last in, first out, so the object must not outlive a later push.
ItemSpacingY::ItemSpacingY(float spacing)
{
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, spacing));
}
ItemSpacingY::~ItemSpacingY() { ImGui::PopStyleVar(); }

// Pulls in the right edge that widgets measure against, until the object goes. It must end in the
// same window it began in, since the destructor writes to whichever window is current.
NarrowColumn::NarrowColumn(float width)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    m_saved_content_max = window->ContentRegionRect.Max.x;
    m_saved_work_max = window->WorkRect.Max.x;
    // The column can narrow the region but not widen it: from x = 100 a width of 300 asks for 400,
    // and a content edge at 350 wins.
    float right = std::min(window->DC.CursorPos.x + width, m_saved_content_max);
    // Both edges are moved because the library reads the available width from the work rectangle
    // inside tables and columns, and from the content region elsewhere.
    window->ContentRegionRect.Max.x = right;
    window->WorkRect.Max.x = right;
}

NarrowColumn::~NarrowColumn()
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->ContentRegionRect.Max.x = m_saved_content_max;
    window->WorkRect.Max.x = m_saved_work_max;
}

// The frame belongs beneath the content, but its height is known only after the content is laid
// out. So the content goes into the upper of two draw channels, and the destructor paints the
// frame into the lower one before merging them.
BoxFrame::BoxFrame(Margins margins, std::optional<uint32_t> fill, std::optional<uint32_t> border, float rounding,
    float width)
    : fill(fill)
    , border(border)
    , m_draw(ImGui::GetWindowDrawList())
    , m_margins(margins)
    , m_rounding(rounding)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    m_min = ImGui::GetCursorScreenPos();
    // A negative width takes all that is available; zero is taken as given.
    m_width = width >= 0 ? width : ImGui::GetContentRegionAvail().x;
    m_splitter.Split(m_draw, 2);
    m_splitter.SetCurrentChannel(m_draw, 1);
    ImGui::SetCursorScreenPos(ImVec2(m_min.x + margins.left, m_min.y + margins.top));
    // The group collects whatever the caller submits, and its rectangle later tells the destructor
    // how tall the content became.
    ImGui::BeginGroup();
    m_saved_content_max = window->ContentRegionRect.Max.x;
    m_saved_work_max = window->WorkRect.Max.x;
    // Content wraps at this edge: a box at x = 20, 300 wide, with a right margin of 14 gives 306.
    float right = m_min.x + m_width - margins.right;
    window->ContentRegionRect.Max.x = right;
    window->WorkRect.Max.x = right;
}

BoxFrame::~BoxFrame()
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGui::EndGroup();
    window->ContentRegionRect.Max.x = m_saved_content_max;
    window->WorkRect.Max.x = m_saved_work_max;
    // An empty box still keeps both margins. With its top at 100, margins of 10 and content 20
    // high, the content ends at 130 and the box at 140.
    float content_bottom = std::max(ImGui::GetItemRectMax().y, m_min.y + m_margins.top);
    ImVec2 max(m_min.x + m_width, content_bottom + m_margins.bottom);
    // The hook gets the final rectangle and runs before fill and border are read, so what it sets
    // there is painted in this same frame.
    if (before_paint)
        before_paint(m_min, max, *this);
    m_splitter.SetCurrentChannel(m_draw, 0);
    if (fill || border)
        paint_frame(m_draw, m_min, max, fill ? opaque(*fill) : Rgba8 {},
            border ? std::optional<Rgba8>(opaque(*border)) : std::nullopt, m_rounding);
    m_splitter.Merge(m_draw);
    // The group moved the layout on by the content alone. Going back and submitting the full size
    // counts the margins too, and makes the whole box the last item for the caller.
    ImGui::SetCursorScreenPos(m_min);
    ImGui::Dummy(ImVec2(m_width, max.y - m_min.y));
}

// --- rows ---

Row::Row(float height, float spacing)
    : m_start(ImGui::GetCursorScreenPos())
    , m_width(ImGui::GetContentRegionAvail().x)
    , m_height(height)
    , m_spacing(spacing)
    , m_x(m_start.x)
    , m_right(m_start.x + m_width)
{
}

// The widgets inside left the cursor wherever they ended, so it is put back and the row's full
// area is reserved, whatever was placed in it.
Row::~Row()
{
    ImGui::SetCursorScreenPos(m_start);
    ImGui::Dummy(ImVec2(m_width, m_height));
}

// Moves the cursor for a widget of this size, which the caller submits right after. Left and right
// placement do not check each other, so the caller sees to it that both fit.
void Row::next(ImVec2 size)
{
    at(m_x, size);
    m_x += size.x + m_spacing;
}

void Row::next_right(ImVec2 size, float spacing)
{
    // The first item from the right touches the edge, and later ones keep the gap: in a row ending
    // at 500, widths of 80 and 60 with a spacing of 8 start at 420 and 352.
    if (m_right < right())
        m_right -= spacing;
    m_right -= size.x;
    at(m_right, size);
}

void Row::at(float x, ImVec2 size)
{
    // Centred in the row's height and rounded to a whole point: an item 32 high in a row of 40
    // starts 4 below the top.
    ImGui::SetCursorScreenPos(ImVec2(x, std::round(m_start.y + (m_height - size.y) * 0.5f)));
}

// --- flow ---

FlowRow::FlowRow(float line_size)
{
    // The runs are one sentence for a reader; its links are inside it.
    m_access.emplace(AccessRole::label);
    m_origin = ImGui::GetCursorScreenPos();
    // At least one point wide, so that a region without room still gives a valid line.
    m_right = m_origin.x + std::max(1.0f, ImGui::GetContentRegionAvail().x);
    m_x = m_origin.x;
    m_y = m_origin.y;
    // Set before any text arrives, so a flow that stays empty still takes up one line.
    m_line_height = std::ceil(font_points(font_at(line_size)));
    m_max_y = m_y;
}

// end may have been called already by an owner that needed the item's rectangle; a second call
// would reserve the area twice.
FlowRow::~FlowRow()
{
    if (!m_ended)
        end();
}

// Splits the text into words and places them, carrying m_x and m_y on from the previous run, so
// that text and links continue on one line. The pieces are views into the caller's text and are
// valid as long as it is.
std::vector<FlowRow::Piece> FlowRow::layout(std::string_view text, float size)
{
    std::vector<Piece> pieces;
    ImFont* font = font_at(size);
    float points = font_points(font);
    // A larger run raises the height of its own line and the ones after it; lines already placed
    // stay where they are.
    m_line_height = std::max(m_line_height, std::ceil(points));
    size_t at = 0;
    while (at < text.size()) {
        if (text[at] == '\n') {
            m_x = m_origin.x;
            m_y += m_line_height;
            ++at;
            continue;
        }
        // A word with the spaces that follow it.
        size_t word_end = at;
        while (word_end < text.size() && text[word_end] != ' ' && text[word_end] != '\n')
            ++word_end;
        size_t end = word_end;
        // Either the word or the run of spaces has at least one character here, so the loop moves
        // on each time.
        while (end < text.size() && text[end] == ' ')
            ++end;
        std::string_view word = text.substr(at, word_end - at);
        std::string_view with_space = text.substr(at, end - at);
        float word_width = font->CalcTextSizeA(points, FLT_MAX, 0, word.data(), word.data() + word.size()).x;
        float full_width = font->CalcTextSizeA(points, FLT_MAX, 0, with_space.data(), with_space.data() + with_space.size()).x;
        // The trailing spaces are not counted: with the edge at 100, a word of 30 at x = 70 still
        // fits, even if its space then moves m_x to 104. A word at the line's start is not moved,
        // so one wider than the row overflows instead of leaving an empty line.
        if (m_x > m_origin.x && m_x + word_width > m_right) {
            m_x = m_origin.x;
            m_y += m_line_height;
        }
        // The size leaves out trailing spaces, which keeps underlines and hit areas to the word. A
        // piece made of spaces alone has no word and keeps its full width.
        pieces.push_back(Piece {ImVec2(m_x, m_y), ImVec2(word.empty() ? full_width : word_width, points), with_space});
        m_text_right = std::max(m_text_right, m_x + pieces.back().size.x);
        m_x += full_width;
        m_max_y = std::max(m_max_y, m_y + m_line_height);
        at = end;
    }
    return pieces;
}

void FlowRow::text(std::string_view text, uint32_t colour_hex, float size, bool strong)
{
    ImFont* font = font_at(size);
    float points = font_points(font);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    auto pieces = layout(text, size);
    // The runs gather here and become the name of the flow's single accessible label in end.
    if (access_recording())
        m_spoken += text;
    if (!pieces.empty()) {
        // The whole run is one trace entry, from its first piece to its last, with the colour in
        // the style value.
        trace_widget(text, pieces.front().pos,
            ImVec2(pieces.back().pos.x + pieces.back().size.x, pieces.back().pos.y + pieces.back().size.y), true,
            static_cast<int>(colour_hex));
    }
    for (const Piece& piece : pieces) {
        if (strong)
            bold_text(draw, font, points, piece.pos, to_imgui(colour_hex), piece.text);
        else
            draw->AddText(font, points, piece.pos, to_imgui(colour_hex), piece.text.data(),
                piece.text.data() + piece.text.size());
    }
}

// A link may wrap over several lines, so its words get a hit area each, while the screen reader
// and the trace know them by the link's text. A press on one of the words clicks the link.
bool FlowRow::link(std::string_view text, float size)
{
    ImFont* font = font_at(size);
    float points = font_points(font);
    auto pieces = layout(text, size);
    if (access_recording())
        m_spoken += text;
    // Taken before PushID, because the accessible node and its click request both use this id.
    ImGuiID link_id = hit_id(text);
    bool clicked = access_clicked(link_id);
    // The pieces are numbered from zero in each link; the text on the id stack keeps two links'
    // pieces apart.
    ImGui::PushID(text.data(), text.data() + text.size());
    bool hovered = false;
    std::vector<ImRect> rects;
    for (size_t i = 0; i < pieces.size(); ++i) {
        ImRect rect(pieces[i].pos, ImVec2(pieces[i].pos.x + pieces[i].size.x, pieces[i].pos.y + pieces[i].size.y));
        ImGuiID id = ImGui::GetCurrentWindow()->GetID(static_cast<int>(i));
        // A clipped word takes no pointer input. No room is reserved here, since end does that for
        // the whole flow.
        if (!ImGui::ItemAdd(rect, id))
            continue;
        bool piece_hovered = false, held = false;
        if (ImGui::ButtonBehavior(rect, id, &piece_hovered, &held))
            clicked = true;
        hovered |= piece_hovered;
        rects.push_back(rect);
        trace_widget(text, rect.Min, rect.Max);
    }
    ImGui::PopID();
    if (!pieces.empty()) {
        // The accessible bounds cover all pieces, clipped ones included, so a link that is
        // scrolled away can still be found.
        ImRect all(pieces.front().pos, pieces.front().pos);
        for (const Piece& piece : pieces)
            all.Add(ImRect(piece.pos, ImVec2(piece.pos.x + piece.size.x, piece.pos.y + piece.size.y)));
        record_item(AccessRole::link, text, all.Min, all.Max, link_id);
    }
    // Painting waits for a second loop because one hovered word recolours the entire link.
    ImU32 col = to_imgui(hovered ? colour::accent_hover : colour::accent);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        draw->AddText(font, points, piece.pos, col, piece.text.data(), piece.text.data() + piece.text.size());
        // One line under the whole link: across the spaces between its
        // words on a line, not past its last word.
        float right = piece.pos.x + piece.size.x;
        // Pieces of one line carry the same copied m_y, so comparing the floats exactly is enough
        // to tell lines apart.
        if (i + 1 < pieces.size() && pieces[i + 1].pos.y == piece.pos.y)
            right = pieces[i + 1].pos.x;
        float y = std::floor(piece.pos.y + piece.size.y - 1.0f);
        draw->AddRectFilled(ImVec2(piece.pos.x, y), ImVec2(right, y + 1.0f), col);
    }
    if (hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

// Closes the accessible label and reserves the area. Text added after this would lie outside both.
void FlowRow::end()
{
    m_ended = true;
    if (m_access) {
        while (!m_spoken.empty() && (m_spoken.back() == ' ' || m_spoken.back() == '\n'))
            m_spoken.pop_back();
        // Name and bounds have to be set before the reset, which lets go of the label.
        m_access->set_name(std::move(m_spoken));
        m_access->set_bounds(m_origin.x, m_origin.y, std::max(m_origin.x, m_text_right), m_max_y);
        m_access.reset();
    }
    ImGui::SetCursorScreenPos(m_origin);
    // A line feed at the end counts as a line: with a line height of 14, one word followed by a
    // line feed takes 28 points.
    ImGui::Dummy(ImVec2(m_right - m_origin.x, std::max(m_max_y, m_y + m_line_height) - m_origin.y));
}

// --- widgets ---

void bold_text(ImDrawList* draw, ImFont* font, float size, ImVec2 pos, ImU32 col, std::string_view text, float shift,
    float wrap_width)
{
    // Imitates a bold weight by drawing the text twice, the second time shifted sideways. Both
    // calls take the same wrap width, so their lines break alike.
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    draw->AddText(font, size, pos, col, begin, end, wrap_width);
    // The library floors text positions to whole points, which would put the
    // copy on the first one's pixels: its vertices are moved after the fact
    // (the rasterizer samples the glyphs bilinearly, so half a pixel shows).
    const int first = draw->VtxBuffer.Size;
    draw->AddText(font, size, pos, col, begin, end, wrap_width);
    // Just the second copy's vertices are moved. Draw channels share the vertex buffer, so the
    // index also holds inside a BoxFrame; text that added no vertices leaves nothing to do.
    for (int i = first; i < draw->VtxBuffer.Size; ++i)
        draw->VtxBuffer[i].pos.x += shift;
}

// The one source of a button's size, so callers can place a button before drawing it. A primary
// label measuring 50.3 by 14 gives 51 + 33 = 84 by 14 + 18 = 32 points.
ImVec2 action_button_size(std::string_view text, ButtonStyle style)
{
    bool large = style == ButtonStyle::primary || style == ButtonStyle::secondary;
    ImVec2 size = whole(text_size(text, large ? 14.0f : 12.0f));
    return large ? ImVec2(size.x + 33.0f, size.y + 18.0f) : ImVec2(size.x + 21.0f, size.y + 12.0f);
}

bool action_button(std::string_view text, ButtonStyle style, bool enabled)
{
    bool large = style == ButtonStyle::primary || style == ButtonStyle::secondary;
    float points_wanted = large ? 14.0f : 12.0f;
    ImFont* font = font_at(points_wanted);
    float points = font_points(font);
    ImVec2 size = action_button_size(text, style);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // The layout moves on before the clip test, so the content height does not depend on what is
    // scrolled into view.
    ImGui::ItemSize(size);
    ImGuiID id = hit_id(text);
    // An id of 0 keeps a disabled button out of keyboard navigation.
    bool shown = ImGui::ItemAdd(rect, enabled ? id : 0);
    // Reported ahead of the clip test, with the real id, so a button that is scrolled away can
    // still be pressed through the accessibility layer.
    record_item(AccessRole::button, text, rect.Min, rect.Max, id, enabled);
    if (!shown)
        return enabled && access_clicked(id);
    trace_widget(text, rect.Min, rect.Max, enabled, static_cast<int>(style));
    bool hovered = false, held = false, clicked = false;
    if (enabled) {
        clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
        // Asked first on purpose: the other way round, a pointer click would skip the call.
        clicked = access_clicked(id) || clicked;
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    ButtonColors colors = button_colors(style, hovered, enabled);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    paint_frame(draw, rect.Min, rect.Max, colors.fill, colors.border, 8.0f);
    ImVec2 label = font->CalcTextSizeA(points, FLT_MAX, 0, text.data(), text.data() + text.size());
    // The measured text is centred in the rounded-up button, then aligned to whole points to stay
    // sharp.
    ImVec2 at(std::round(rect.Min.x + (size.x - label.x) * 0.5f), std::round(rect.Min.y + (size.y - label.y) * 0.5f));
    bold_text(draw, font, points, at, to_imgui(colors.text), text);
    return clicked;
}

// Placement and drawing both go through action_button_size, so the spot the row sets aside is the
// one the button fills.
bool row_button(Row& row, std::string_view text, ButtonStyle style, bool enabled)
{
    row.next(action_button_size(text, style));
    return action_button(text, style, enabled);
}

// Draws on a single line with one hit area and does not wrap; FlowRow::link is the one for links
// inside running text.
bool text_link(std::string_view text, float size)
{
    ImFont* font = font_at(size);
    float points = font_points(font);
    ImVec2 label = font->CalcTextSizeA(points, FLT_MAX, 0, text.data(), text.data() + text.size());
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + label.x, pos.y + label.y));
    ImGui::ItemSize(label);
    ImGuiID id = hit_id(text);
    bool shown = ImGui::ItemAdd(rect, id);
    record_item(AccessRole::link, text, rect.Min, rect.Max, id);
    // Out of view there is no pointer input, but a click from the accessibility layer still
    // counts.
    if (!shown)
        return access_clicked(id);
    trace_widget(text, rect.Min, rect.Max);
    bool hovered = false, held = false;
    bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    clicked = access_clicked(id) || clicked;
    if (hovered)
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    ImU32 col = to_imgui(hovered ? colour::accent_hover : colour::accent);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddText(font, points, pos, col, text.data(), text.data() + text.size());
    // The underline is the lowest whole point row of the text's rectangle, so it adds no height.
    float y = std::floor(rect.Max.y - 1.0f);
    draw->AddRectFilled(ImVec2(rect.Min.x, y), ImVec2(rect.Max.x, y + 1.0f), col);
    return clicked;
}

bool check_box(bool& value, std::string_view text, bool enabled)
{
    ImFont* font = font_at(14.0f);
    float points = font_points(font);
    ImVec2 label = font->CalcTextSizeA(points, FLT_MAX, 0, text.data(), text.data() + text.size());
    // The text starts 24 points in, after the 16-point box and a gap of 8, and the item is at
    // least 18 high even with a smaller font.
    ImVec2 size(label.x + 24.0f, std::max(label.y, 18.0f));
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size);
    ImGuiID id = hit_id(text);
    bool shown = ImGui::ItemAdd(rect, enabled ? id : 0);
    bool hovered = false, held = false, changed = false;
    if (enabled) {
        // A clipped box skips the pointer test but goes on to the check below, where the
        // accessibility layer can still toggle it.
        bool pressed = shown && ImGui::ButtonBehavior(rect, id, &hovered, &held);
        // Both kinds of press in one frame toggle the value once, not back again.
        if (access_clicked(id) || pressed) {
            value = !value;
            changed = true;
        }
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // Recorded after the toggle, so the node already carries the new state in the frame of the
    // click.
    if (access_recording()) {
        AccessNode node {id, AccessRole::check_box, std::string(text), {}, rect.Min.x, rect.Min.y, size.x, size.y,
            enabled};
        node.checked = value;
        access_node(std::move(node));
    }
    if (!shown)
        return changed;
    trace_widget(text, rect.Min, rect.Max, enabled);
    auto maybe_half = [enabled](Rgba8 c, bool fill) { return enabled ? c : half_opacity(c, fill); };
    ImDrawList* draw = ImGui::GetWindowDrawList();
    float mid = pos.y + size.y * 0.5f;
    ImVec2 box_min(pos.x, mid - 8.0f);
    ImVec2 box_max(pos.x + 16.0f, mid + 8.0f);
    if (value) {
        draw->AddRectFilled(box_min, box_max, to_imgui(maybe_half(opaque(colour::accent), true)), 3.0f);
        // Measured from the box's top left corner, the tick runs from (3.5, 8.5) through (6.5, 12)
        // to (12.5, 4.5).
        ImVec2 points_of_tick[3] = {ImVec2(box_min.x + 3.5f, mid + 0.5f), ImVec2(box_min.x + 6.5f, box_max.y - 4.0f),
            ImVec2(box_max.x - 3.5f, box_min.y + 4.5f)};
        draw->AddPolyline(points_of_tick, 3, to_imgui(maybe_half(opaque(colour::white), false)), 0, 2.0f);
    } else {
        // The empty box stays fully white when disabled; its outline and label are what fade.
        draw->AddRectFilled(box_min, box_max, to_imgui(colour::white), 3.0f);
        uint32_t edge = hovered ? colour::accent : colour::unticked;
        // The inset is half the 1.5-point stroke, which keeps the line within the box.
        draw->AddRect(ImVec2(box_min.x + 0.75f, box_min.y + 0.75f), ImVec2(box_max.x - 0.75f, box_max.y - 0.75f),
            to_imgui(maybe_half(opaque(edge), false)), 3.0f, 0, 1.5f);
    }
    draw->AddText(font, points, ImVec2(pos.x + 24.0f, mid - label.y * 0.5f),
        to_imgui(maybe_half(opaque(colour::body), false)), text.data(), text.data() + text.size());
    return changed;
}

void badge(std::string_view text, BadgeTone tone)
{
    ImFont* font = font_at(kBadgeSize);
    float points = font_points(font);
    ImVec2 label = whole(font->CalcTextSizeA(points, FLT_MAX, 0, text.data(), text.data() + text.size()));
    // The padding is split evenly when the text is drawn: 9 points on either side and 2 above and
    // below.
    ImVec2 size(label.x + 18.0f, label.y + 4.0f);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    ImGui::ItemSize(size);
    record_item(AccessRole::badge, text, rect.Min, rect.Max);
    if (!ImGui::ItemAdd(rect, 0))
        return;
    trace_widget(text, rect.Min, rect.Max);
    ToneColors colors = badge_colors(tone);
    ImDrawList* draw = ImGui::GetWindowDrawList();
    // The library limits the radius to half the shorter side, so this large value gives fully
    // round ends.
    draw->AddRectFilled(rect.Min, rect.Max, to_imgui(colors.fill), 127.0f);
    bold_text(draw, font, points, ImVec2(std::round(pos.x + 9.0f), std::round(pos.y + 2.0f)), to_imgui(colors.text),
        text, 0.4f);
}

void status_dot(std::string_view state)
{
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + 8.0f, pos.y + 8.0f));
    ImGui::ItemSize(ImVec2(8.0f, 8.0f));
    // The colour is the only place the state shows: a reader hears it with
    // the card or row the dot belongs to.
    access_describe_group(tone_words(state));
    // The description above is given even when the dot is clipped, so the spoken state does not
    // depend on scrolling.
    if (!ImGui::ItemAdd(rect, 0))
        return;
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 4.0f, pos.y + 4.0f), 4.0f,
        to_imgui(status_dot_colour(state)), 16);
}

void notice(NoticeTone tone, std::string_view text)
{
    ToneColors colors = notice_colors(tone);
    {
        // The row is declared after the frame and so is destroyed first; the frame's destructor
        // then measures the finished text and paints behind it.
        BoxFrame frame({14, 14, 10, 10}, colors.fill, colors.border, 8.0f);
        FlowRow row(14.0f);
        row.text(text, colors.text, 14.0f);
        // Ended by hand so that the last item is the text's area when the trace reads its
        // rectangle on the next line.
        row.end();
        trace_widget(text, frame.min(), ImGui::GetItemRectMax(), true, static_cast<int>(colors.text));
    }
    // Added after the inner block, where the frame has closed, so the gap falls below the box and
    // not inside it.
    space(6.0f);
}

void hline(uint32_t colour_hex)
{
    ImVec2 pos = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    ImRect rect(pos, ImVec2(pos.x + width, pos.y + 1.0f));
    ImGui::ItemSize(ImVec2(width, 1.0f));
    if (!ImGui::ItemAdd(rect, 0))
        return;
    // Uses the rectangle measured before ItemSize moved the cursor on.
    ImGui::GetWindowDrawList()->AddRectFilled(pos, ImVec2(pos.x + width, pos.y + 1.0f), to_imgui(colour_hex));
}

void divider()
{
    space(6.0f);
    hline(colour::light_line);
    space(6.0f);
}

namespace {

// A label as one item: measured, placed, traced for the tests, then drawn by
// `draw` at its position.
template <class Draw>
void label_item(std::string_view text, uint32_t colour_hex, float size, Draw draw)
{
    ImFont* font = font_at(size);
    float points = font_points(font);
    // A wrap width of 0 would switch wrapping off, so a region without room still passes one
    // point.
    float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
    ImVec2 label = whole(font->CalcTextSizeA(points, FLT_MAX, width, text.data(), text.data() + text.size()));
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + label.x, pos.y + label.y));
    ImGui::ItemSize(label);
    record_item(AccessRole::label, text, rect.Min, rect.Max);
    if (!ImGui::ItemAdd(rect, 0))
        return;
    trace_widget(text, rect.Min, rect.Max, true, static_cast<int>(colour_hex));
    // The callback gets the width used for measuring; with another one the lines would break
    // differently from the reserved size.
    draw(font, points, pos, width);
}

}  // namespace

void colored_label(std::string_view text, uint32_t colour_hex, float size)
{
    label_item(text, colour_hex, size, [&](ImFont* font, float points, ImVec2 pos, float width) {
        ImGui::GetWindowDrawList()->AddText(
            font, points, pos, to_imgui(colour_hex), text.data(), text.data() + text.size(), width);
    });
}

// The item is measured with the plain font, since the bold effect is a copy shifted by half a
// point and does not change where lines break.
void strong_label(std::string_view text, uint32_t colour_hex, float size)
{
    label_item(text, colour_hex, size, [&](ImFont* font, float points, ImVec2 pos, float width) {
        bold_text(ImGui::GetWindowDrawList(), font, points, pos, to_imgui(colour_hex), text, 0.5f, width);
    });
}

void empty_state(std::string_view text)
{
    space(40.0f);
    ImFont* font = font_at(14.0f);
    float points = font_points(font);
    ImVec2 label = font->CalcTextSizeA(points, FLT_MAX, 0, text.data(), text.data() + text.size());
    float width = ImGui::GetContentRegionAvail().x;
    ImVec2 pos = ImGui::GetCursorScreenPos();
    // Centred in the region: a text 100 wide in 400 points starts 150 in. A text wider than the
    // region starts at its left edge instead of to the left of it.
    pos.x += std::max(0.0f, (width - label.x) * 0.5f);
    ImRect rect(pos, ImVec2(pos.x + label.x, pos.y + label.y));
    // The cursor has not moved with pos, so the full width is reserved from the region's left
    // edge.
    ImGui::ItemSize(ImVec2(width, label.y));
    record_item(AccessRole::label, text, rect.Min, rect.Max);
    if (!ImGui::ItemAdd(rect, 0))
        return;
    trace_widget(text, rect.Min, rect.Max);
    ImGui::GetWindowDrawList()->AddText(font, points, pos, to_imgui(colour::muted), text.data(),
        text.data() + text.size());
}

// --- text fields ---

namespace {

// A blink phase at which the library's own caret is off (it shows while the
// phase modulo 1.2 s is at most 0.8 s): the window draws its own.
constexpr float kLibraryCaretOff = 100.6f;

// The field's child window, where a box draws its frame and its text.
ImGuiWindow* box_window(ImGuiWindow* parent, ImGuiID id)
{
    // Matched by parent and child id, so the call must come after the library has made the box's
    // child window.
    for (ImGuiWindow* window : GImGui->Windows)
        if (window->ParentWindow == parent && window->ChildId == id && (window->Flags & ImGuiWindowFlags_ChildWindow))
            return window;
    return nullptr;
}

// Where a field drew its first character: at the padding from where its
// content starts (a box's content scrolls with its child window), less the
// library's own horizontal scrolling while the field is edited, on the
// whole point the font's renderer aligns text to.
ImVec2 text_origin(ImGuiWindow* box, ImVec2 frame_min, ImVec2 padding, float scroll_x)
{
    // In a box that stands at y = 200 without window padding and is scrolled by 30, a padding of 9
    // puts the first line at 179.
    ImVec2 content = box ? ImVec2(box->Pos.x + box->WindowPadding.x - box->Scroll.x,
                               box->Pos.y + box->WindowPadding.y - box->Scroll.y)
                         : frame_min;
    return ImVec2(std::floor(content.x + padding.x - scroll_x), std::floor(content.y + padding.y));
}

// Wraps one library text field: hides the library's caret and border, lets the field run, then
// restores the blink phase and paints both itself. The label must be the one the field uses,
// because the id computed from it tells whether the shared edit state belongs to this field.
template <class Field>
bool styled_field(const char* label, bool box, Field field)
{
    ImGuiContext& g = *GImGui;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImGuiID id = window->GetID(label);
    // The library keeps the edited field's blink time; here it holds the
    // window's caret phase between frames, and the library sees a phase
    // that keeps its caret off. An edit restarts the library's phase below
    // zero; entering a field makes a new one.
    ImGuiInputTextState& state = g.InputTextState;
    // All fields share one edit state, so its phase belongs to this field only if the id matched
    // before the field ran.
    bool had_state = state.ID == id;
    float phase = state.CursorAnim;
    // The library adds the frame time while the field runs, so it is taken off first and the phase
    // lands on 100.6. That is 83 blinks of 1.2 seconds and 1.0 more, past the 0.8 where the caret
    // goes off.
    if (had_state)
        state.CursorAnim = kLibraryCaretOff - g.IO.DeltaTime;
    ImVec2 ime_before = g.PlatformImePos;
    // An impossible position serves as a marker: if it is still there after the call, the field
    // placed no caret in this frame.
    g.PlatformImePos = ImVec2(FLT_MAX, FLT_MAX);

    const ImVec2 padding(12.0f, 9.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, padding);
    // The border is drawn afterwards, in the colour of the field's state.
    ImGui::PushStyleColor(ImGuiCol_Border, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, rgb(colour::hint));
    bool changed = field();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();

    ImVec2 caret = g.PlatformImePos;
    // Puts back the position another field may have set earlier in the frame.
    if (caret.x == FLT_MAX)
        g.PlatformImePos = ime_before;
    if (state.ID == id) {
        bool entered = g.ActiveId == id && g.ActiveIdIsJustActivated;
        // An untouched phase is still near 100.6 while an edit leaves it near zero, so half the
        // value separates the two clearly.
        bool edited = state.CursorAnim < kLibraryCaretOff / 2;
        // Zero starts the blink with the caret on; otherwise the window's own phase, saved before
        // the call, moves on by the frame time.
        phase = (!had_state || entered || edited) ? 0.0f : phase + g.IO.DeltaTime;
        state.CursorAnim = phase;
    }

    ImVec2 min = ImGui::GetItemRectMin();
    ImVec2 max = ImGui::GetItemRectMax();
    ImGuiWindow* draw_window = box ? box_window(window, id) : window;
    if (access_recording()) {
        // The horizontal scroll in the edit state describes the field being edited, so an inactive
        // field counts as unscrolled.
        ImVec2 origin = text_origin(box ? draw_window : nullptr, min, padding,
            state.ID == id && g.ActiveId == id ? state.ScrollX : 0.0f);
        access_text_origin(id, origin.x, origin.y, g.Font, g.FontSize);
    }
    if (!draw_window)
        return changed;
    // A child window is drawn after its parent, so a box's border in the parent's list would end
    // up beneath the box.
    ImDrawList* draw = draw_window->DrawList;
    // Being edited outranks being hovered, so the active border stays while the pointer rests on
    // the field.
    const ImGuiStyle& style = ImGui::GetStyle();
    uint32_t border = g.ActiveId == id ? kVisuals.active.border
        : g.HoveredId == id            ? kVisuals.hovered.border
                                       : kVisuals.inactive.border;
    // Where the library draws the frame: a box's child clips it to the
    // parent's clip rectangle, a line to the window's.
    draw->PushClipRect(window->ClipRect.Min, window->ClipRect.Max, false);
    draw->AddRect(min, max, ImGui::GetColorU32(rgb_vec(border)), style.FrameRounding, 0, style.FrameBorderSize);
    draw->PopClipRect();

    // The caret where the library places the input method's box: its left
    // edge one point left of the caret's line, its top at the line's top.
    bool shown = !g.IO.ConfigInputTextCursorBlink || caret_shown(phase);
    // Needs a field being edited, a caret position reported in this frame, and the on half of the
    // blink.
    if (g.ActiveId == id && caret.x != FLT_MAX && shown) {
        ImVec2 top(caret.x + 1.0f, caret.y + 1.0f);
        // For a caret at (40, 20) and a font size of 14, the bar spans from (41, 21) to (43, 33).
        ImVec2 bottom(top.x + kCaret.width, caret.y + g.FontSize - 1.0f);
        ImRect clip = box ? draw_window->InnerClipRect : ImRect(min, max);
        // The clip rectangle pushed below replaces the current one instead of narrowing it, so the
        // parent's limits have to be worked in here. Otherwise a caret scrolled out of view would
        // be painted over its surroundings.
        clip.ClipWithFull(window->ClipRect);
        draw->PushClipRect(clip.Min, clip.Max, false);
        draw->AddRectFilled(top, bottom, to_imgui(kCaret.colour));
        draw->PopClipRect();
    }
    return changed;
}

}  // namespace

bool text_field(const char* label, const char* hint, std::string& text, float width)
{
    return styled_field(label, false, [&] {
        // The width applies to the next item, so it is set right before the input inside the
        // callback.
        ImGui::SetNextItemWidth(width);
        return ImGui::InputTextWithHint(label, hint, &text);
    });
}

bool text_box(const char* label, std::string& text, ImVec2 size)
{
    // The size goes to the library's box, whose child window styled_field then looks up for
    // painting.
    return styled_field(label, true, [&] { return ImGui::InputTextMultiline(label, &text, size); });
}

// --- time texts ---

std::string elapsed_text(uint64_t start_ms, uint64_t end_ms)
{
    uint64_t seconds = 0;
    // An end before the start counts as zero and reads "0s", where the unsigned subtraction would
    // wrap to a huge number.
    if (end_ms >= start_ms) {
        uint64_t ms = end_ms - start_ms;
        // Halves away from zero, without an addition that could overflow.
        seconds = ms / 1000 + (ms % 1000 >= 500 ? 1 : 0);
    }
    // Tested after rounding, so 59,499 ms reads "59s" and 59,500 ms reads "1m 0s".
    if (seconds < 60)
        return fmt::format("{}s", seconds);
    // Minutes are not folded into hours: one hour reads "60m 0s".
    return fmt::format("{}m {}s", seconds / 60, seconds % 60);
}

std::string clock_text(uint64_t time_ms, int64_t utc_offset_s)
{
    // Each part reduced to a day first: neither the time nor the offset can
    // overflow the sum.
    int64_t day_seconds = static_cast<int64_t>((time_ms / 1000) % 86400);
    int64_t offset = utc_offset_s % 86400;
    // The remainder of a negative number is negative, hence the added day: 3600 with an offset of
    // -7200 gives -3600, then 82800, which reads "11:00:00 pm".
    int64_t s = ((day_seconds + offset) % 86400 + 86400) % 86400;
    int64_t hours = s / 3600;
    int64_t minutes = (s % 3600) / 60;
    int64_t seconds = s % 60;
    // Hours 0 and 12 both read 12, so midnight is "12:00:00 am" and noon "12:00:00 pm".
    int64_t hour12 = hours % 12 == 0 ? 12 : hours % 12;
    return fmt::format("{}:{:02}:{:02} {}", hour12, minutes, seconds, s < 43200 ? "am" : "pm");
}

// Returns the seconds east of UTC in force at the moment of the call, daylight saving included. A
// time from another part of the year may have had a different offset.
int64_t local_utc_offset()
{
    std::time_t now = std::time(nullptr);
    std::tm local {};
    if (!localtime_r(&now, &local))
        return 0;
    return static_cast<int64_t>(local.tm_gmtoff);
}

// Commands are kept in the order they were queued.
void queue_command(ViewState& state, Command command) { state.commands.push_back(std::move(command)); }

// --- tracing ---

const WidgetTrace::Item* WidgetTrace::find(std::string_view label) const
{
    // With repeated labels the first one drawn wins. The result points into the list, so it should
    // not be held while more widgets are traced.
    for (const Item& item : items)
        if (item.label == label)
            return &item;
    return nullptr;
}

// The caller keeps ownership and has to pass null before the trace is destroyed, since later
// widgets write through the pointer.
void set_widget_trace(WidgetTrace* trace) { active_trace = trace; }

void trace_widget(std::string_view label, ImVec2 min, ImVec2 max, bool enabled, int style)
{
    // The label is copied, so the entry stays readable after the caller's text is gone.
    if (active_trace)
        active_trace->items.push_back(WidgetTrace::Item {std::string(label), min, max, enabled, style});
}

}  // namespace brelvane
