// Focus and text as a screen reader follows them: the units around an
// offset and the changes between two texts; a text field's caret and the
// places of its characters checked against the pixels it draws; and, through
// a real AT-SPI reader, the window's activation with the X server's keyboard
// focus, the caret and text of a field typed into, and the item under a
// point.
#include "atspi_session.h"
#include "view_fixtures.h"
#include "window/access_text.h"
#include "window_driver.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brelvane {
namespace {

// --- the units around an offset ---

TEST(AccessTextTest, UnitsAroundAnOffsetCountCharactersNotBytes)
{
    // "é" and "ö" are two bytes each; every offset below is in characters.
    const std::string_view text = "Héllo wörld. Foo bar\nsecond line";
    using B = TextBoundary;
    struct Case {
        int32_t offset;
        B boundary;
        std::string_view expected;
        TextSpan span;
    };
    const Case cases[] = {
        {1, B::character, "é", {1, 2}},
        {32, B::character, "", {32, 32}},
        {7, B::word_start, "wörld. ", {6, 13}},
        // Between words: the word before and the space after it.
        {5, B::word_start, "Héllo ", {0, 6}},
        {7, B::word_end, " wörld", {5, 11}},
        {0, B::word_end, "Héllo", {0, 5}},
        {5, B::word_end, "Héllo", {0, 5}},
        {32, B::word_start, "line", {28, 32}},
        {14, B::sentence_start, "Foo bar\n", {13, 21}},
        {14, B::sentence_end, " Foo bar", {12, 20}},
        {14, B::line_start, "Héllo wörld. Foo bar\n", {0, 21}},
        {25, B::line_start, "second line", {21, 32}},
        {25, B::line_end, "\nsecond line", {20, 32}},
        {3, B::line_end, "Héllo wörld. Foo bar", {0, 20}},
        {40, B::word_start, "", {0, 0}},
        {-1, B::character, "", {0, 0}},
    };
    auto offsets = char_offsets(text);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " boundary " << static_cast<int>(c.boundary));
        TextSpan span = text_at_offset(text, c.offset, c.boundary);
        EXPECT_EQ(span, c.span);
        EXPECT_EQ(char_slice(text, offsets, span), c.expected);
    }

    // Words keep their inner apostrophes and connectors.
    EXPECT_EQ(text_at_offset("don't stop", 2, B::word_start), (TextSpan {0, 6}));
    EXPECT_EQ(text_at_offset("brl_token x", 5, B::word_end), (TextSpan {0, 9}));

    // Granularities are the "start" boundaries; a line ends at its feed.
    EXPECT_EQ(string_at_offset(text, 7, TextGranularity::word), (TextSpan {6, 13}));
    EXPECT_EQ(string_at_offset(text, 25, TextGranularity::line), (TextSpan {21, 32}));
    EXPECT_EQ(string_at_offset("ab\n", 3, TextGranularity::line), (TextSpan {3, 3}));

    // The unit before and after, and none past either end.
    EXPECT_EQ(text_before_offset(text, 7, B::word_start), (TextSpan {0, 6}));
    EXPECT_EQ(text_after_offset(text, 7, B::word_start), (TextSpan {13, 17}));
    EXPECT_EQ(text_after_offset(text, 7, B::word_end), (TextSpan {11, 16}));
    EXPECT_EQ(text_before_offset(text, 7, B::word_end), (TextSpan {0, 5}));
    EXPECT_EQ(text_before_offset(text, 2, B::word_start), (TextSpan {0, 0}));
    EXPECT_EQ(text_after_offset(text, 30, B::word_start), (TextSpan {32, 32}));
}

TEST(AccessTextTest, AChangeIsTheDeleteAndInsertBetweenTheCommonEnds)
{
    struct Case {
        std::string_view before, after;
        std::vector<TextChange> changes;
    };
    const Case cases[] = {
        {"hello", "hello world", {{true, 5, 6, " world"}}},
        {"", "ab", {{true, 0, 2, "ab"}}},
        {"héllo", "hllo", {{false, 1, 1, "é"}}},
        {"aéc", "aXc", {{false, 1, 1, "é"}, {true, 1, 1, "X"}}},
        // A repeated letter: the new one counts as added at the end.
        {"aaa", "aaaa", {{true, 3, 1, "a"}}},
        {"wörld", "wörld", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.before) + " -> " + std::string(c.after));
        EXPECT_EQ(text_changes(c.before, c.after), c.changes);
    }
}

// --- a text field in a window on the offscreen driver ---

struct FieldCase {
    const char* name;
    bool multi_line;
};

class AccessTextFieldTest : public WindowDriverTest, public ::testing::WithParamInterface<FieldCase> {
protected:
    void show_field()
    {
        create();
        Snapshot s;
        s.host.agent.id = "claude";
        s.host.agent.label = "Claude Code";
        s.login.running = GetParam().multi_line ? false : true;
        state(s);
        app->view_state.screen = GetParam().multi_line ? screen::connect_step : screen::sign_in_step;
        app->view_state.manual_connect = true;
        ASSERT_TRUE(app->proxy->post(user_event::AccessibilityTreeRequested {}));
        frames(2);
    }
    const AccessNode* field()
    {
        if (!app->window_record->access_tree)
            return nullptr;
        for (const AccessNode& n : app->window_record->access_tree->nodes)
            if (n.role == AccessRole::text_field && n.name == GetParam().name)
                return &n;
        return nullptr;
    }

    // Every pixel of the field's inside that differs from its fill (text,
    // caret) lies in a character's box, or beside the box where the text
    // ends (the caret); and every character's box holds some of them.
    void expect_glyphs_where_drawn(bool with_caret)
    {
        auto shot = screenshot();
        ASSERT_TRUE(shot);
        ASSERT_TRUE(field());
        const AccessNode n = *field();
        auto at = [&](int x, int y) {
            uint32_t p = shot->pixels[static_cast<size_t>(y) * shot->width + static_cast<size_t>(x)];
            return std::array<int, 3> {int(p & 0xFF), int((p >> 8) & 0xFF), int((p >> 16) & 0xFF)};
        };
        int left = int(n.x) + 3, top = int(n.y) + 3, right = int(n.x + n.width) - 3, bottom = int(n.y + n.height) - 3;
        auto fill = at(right - 1, (top + bottom) / 2);
        // The rounded corners hold some of the border.
        auto corner = [&](int x, int y) { return (x < left + 6 || x >= right - 6) && (y < top + 6 || y >= bottom - 6); };
        auto ink = [&](int x, int y) {
            auto p = at(x, y);
            int worst = 0;
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(p[c] - fill[c]));
            return worst > 60;
        };
        // A box is a line's height; a descender may reach a pixel below.
        auto in_box = [](const AccessGlyph& g, int x, int y, float slack) {
            return x + 0.5f >= g.x - slack && x + 0.5f <= g.x + g.width + slack && y + 0.5f >= g.y - 1.0f
                && y + 0.5f <= g.y + g.height + 1.0f;
        };
        std::vector<bool> inked(n.glyphs.size(), false);
        int stray = 0;
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) {
                if (corner(x, y) || !ink(x, y))
                    continue;
                bool placed = false;
                for (size_t i = 0; i + 1 < n.glyphs.size(); ++i)
                    if (in_box(n.glyphs[i], x, y, 0.5f)) {
                        inked[i] = true;
                        placed = true;
                    }
                if (!placed && with_caret && in_box(n.glyphs.back(), x, y, 3.0f))
                    placed = true;
                stray += !placed;
            }
        EXPECT_EQ(stray, 0) << "pixels drawn outside every character's box";
        // Characters scrolled out of the field are not drawn.
        for (size_t i = 0; i + 1 < n.glyphs.size(); ++i) {
            bool shown = n.glyphs[i].x >= left && n.glyphs[i].x + n.glyphs[i].width <= right;
            EXPECT_TRUE(inked[i] || !shown) << "nothing drawn in the box of character " << i;
        }
    }
};

TEST_P(AccessTextFieldTest, TheCaretAndTheCharactersAreWhereTheFieldDrawsThem)
{
    show_field();
    ASSERT_TRUE(field());
    EXPECT_EQ(field()->caret, -1) << "no caret before the field has the keyboard";
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {{std::string(kAccessFocus), field()->id, {}}}));
    frames(3);
    for (const char* text : {"W", "é", "b", "Q"})
        type(text);
    if (GetParam().multi_line) {
        key(SDLK_RETURN, SDL_SCANCODE_RETURN);
        type("y");
    }
    ASSERT_TRUE(field());
    const std::string expected = GetParam().multi_line ? "WébQ\ny" : "WébQ";
    EXPECT_EQ(field()->value, expected);
    // Characters, not bytes: "é" is two bytes.
    const auto count = static_cast<int32_t>(char_offsets(expected).size() - 1);
    EXPECT_EQ(field()->caret, count);
    ASSERT_EQ(field()->glyphs.size(), static_cast<size_t>(count) + 1);
    expect_glyphs_where_drawn(true);

    // A selection, and the caret moved by the arrow keys.
    key(SDLK_a, SDL_SCANCODE_A, KMOD_LCTRL);
    ASSERT_TRUE(field());
    EXPECT_EQ(std::make_pair(field()->selection_start, field()->selection_end), std::make_pair(0, count));
    key(SDLK_LEFT, SDL_SCANCODE_LEFT);
    key(SDLK_RIGHT, SDL_SCANCODE_RIGHT);
    ASSERT_TRUE(field());
    EXPECT_EQ(field()->caret, 1);
    EXPECT_EQ(field()->selection_start, field()->selection_end);

    // The keyboard leaves the field: the text is drawn unscrolled where it
    // was, and the characters' places stay.
    std::vector<AccessGlyph> edited = field()->glyphs;
    click_at(field()->x + field()->width + 4, field()->y + field()->height + 30);
    ASSERT_TRUE(field());
    EXPECT_EQ(field()->caret, -1);
    EXPECT_EQ(field()->glyphs, edited);
    expect_glyphs_where_drawn(false);
}

TEST_P(AccessTextFieldTest, ATextScrolledInTheFieldKeepsItsCharactersInPlace)
{
    show_field();
    ASSERT_TRUE(field());
    ASSERT_TRUE(app->proxy->post(user_event::AccessibilityActionRequested {{std::string(kAccessFocus), field()->id, {}}}));
    frames(3);
    for (int i = 0; i < 5; ++i)
        type("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
    ASSERT_TRUE(field());
    ASSERT_EQ(field()->glyphs.size(), 131u);
    EXPECT_LT(field()->glyphs[0].x, field()->x) << "the text's start is scrolled out to the left";
    expect_glyphs_where_drawn(true);
}

INSTANTIATE_TEST_SUITE_P(Fields, AccessTextFieldTest,
    ::testing::Values(FieldCase {"Sign-in code", false}, FieldCase {"Setup text", true}),
    [](const auto& info) { return info.param.multi_line ? std::string("box") : std::string("line"); });

// --- a real reader on the accessibility bus ---

testing::ReaderRun read_window(const Snapshot& snapshot, const char* scenario)
{
    std::string state = to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(snapshot)}});
    return testing::run_atspi_reader("atspi_text_reader.py", {BRELVANE_DESKTOP_EXE, state, scenario});
}

TEST(AtspiTextReaderTest, AReaderFollowsTheWindowsFocusAndAFieldsCaretAndText)
{
    if (auto missing = testing::atspi_reader_missing())
        GTEST_SKIP() << *missing;
    Snapshot s = agents_to_choose();
    s.pairing.paired = true;
    auto run = read_window(s, "text");
    ASSERT_EQ(run.status, 0) << run.err;
    auto& report = run.report;
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(report.value("application", false), true);
    // The keyboard's arrival and departure.
    EXPECT_EQ(report.value("activated", false), true);
    EXPECT_EQ(report.value("active", false), true);
    EXPECT_EQ(report.value("deactivated", false), true);
    EXPECT_EQ(report.value("inactive", false), true);
    // Typing moves the caret the reader sees, and each insert names its
    // place, length and text.
    EXPECT_EQ(report.value("manual_pressed", false), true);
    EXPECT_EQ(report.value("entry_focused", false), true);
    EXPECT_EQ(report["caret"], 28);
    EXPECT_EQ(report.value("caret_event", false), true);
    EXPECT_EQ(report["text"], "Hello world. Foo\nsecond line");
    EXPECT_EQ(report["inserted"], "Hello world. Foo\nsecond line");
    EXPECT_EQ(report["at"], nlohmann::json::parse(R"({
        "char": ["e", 1, 2],
        "word": ["world. ", 6, 13],
        "word_end": [" world", 5, 11],
        "line": ["second line", 17, 28],
        "line_end": ["\nsecond line", 16, 28],
        "word_before": ["Hello ", 0, 6],
        "string_word": ["world. ", 6, 13],
        "string_line": ["second line", 17, 28],
        "string_char": ["e", 27, 28]
    })"));
    EXPECT_EQ(report.value("chars_inside", false), true);
    EXPECT_EQ(report.value("chars_sized", false), true);
    EXPECT_EQ(report.value("second_line_lower", false), true);
    EXPECT_EQ(report.value("word_to_the_right", false), true);
    EXPECT_EQ(report["offset_at_point"], 6);
    EXPECT_EQ(report.value("deleted", false), true);
    EXPECT_EQ(report["caret_after_delete"], 27);
    EXPECT_EQ(report["status"], 0);
}

TEST(AtspiTextReaderTest, PointingAtACardNamesIt)
{
    if (auto missing = testing::atspi_reader_missing())
        GTEST_SKIP() << *missing;
    auto run = read_window(agents_to_choose(), "point");
    ASSERT_EQ(run.status, 0) << run.err;
    auto& report = run.report;
    ASSERT_FALSE(report.is_discarded()) << run.out << run.err;
    SCOPED_TRACE(run.out + run.err);
    EXPECT_EQ(report["hit"], nlohmann::json::parse(R"(["radio button", "Codex"])"));
    EXPECT_EQ(report["hit_in_window"], nlohmann::json::parse(R"(["radio button", "Codex"])"));
    // A card's text is part of the card, wherever the question starts.
    EXPECT_EQ(report["hit_on_text"],
        nlohmann::json::parse(R"(["Vendor · uses your Plan plan", ["radio button", "Codex"]])"));
    EXPECT_EQ(report["hit_from_page"], nlohmann::json::parse(R"(["panel", ["radio button", "Codex"]])"));
    EXPECT_EQ(report["contains"], nlohmann::json::parse("[true, false]"));
    EXPECT_EQ(report["corner"], nlohmann::json::parse(R"(["footer", ""])"));
    EXPECT_TRUE(report.contains("nothing") && report["nothing"].is_null()) << "something outside the window";
    // The screen point the reader was given is where the card is: a click
    // there chooses it.
    EXPECT_EQ(report["click_line"], "{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}");
    EXPECT_EQ(report["status"], 0);
}

}  // namespace
}  // namespace brelvane
