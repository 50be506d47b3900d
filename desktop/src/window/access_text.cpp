/*
 * Answers a screen reader's questions about a text by scanning it afresh on each call; nothing is
 * kept between calls. A query turns the UTF-8 into a table of character offsets, then into code
 * points, collects where units start and end, and picks the span around the offset by binary
 * search. The queries for the unit before or after find the current one first and ask again from
 * just beyond its edge. Changes between two texts are found by trimming what they share at both
 * ends.
 */
#include "window/access_text.h"

#include <utf8proc.h>

#include <algorithm>

namespace brelvane {

namespace {

std::vector<char32_t> code_points(std::string_view text, const std::vector<size_t>& offsets)
{
    std::vector<char32_t> points;
    // The table must hold at least its closing entry, as char_offsets ensures; on an empty one the
    // subtraction would wrap around.
    points.reserve(offsets.size() - 1);
    for (size_t i = 0; i + 1 < offsets.size(); ++i)
        points.push_back(code_point_at(text, offsets, i));
    return points;
}

bool is_space(char32_t c)
{
    // Unicode files these under control characters, not separators, so the category test below
    // would miss them.
    if (c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')
        return true;
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

// Letters, marks, numbers and connectors ("brl_token" is one word).
bool is_word(char32_t c)
{
    auto category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    // Relies on utf8proc numbering its categories in a row from upper-case letters to connector
    // punctuation. Dashes come right after, so a hyphen splits a word.
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_PC;
}

bool is_sentence_end(char32_t c)
{
    return c == '.' || c == '!' || c == '?' || c == U'\u2026' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Both lists are strictly ascending, which the binary searches below need. They may lack the
// text's own start and end; the around_ functions fill those in.
struct Boundaries {
    std::vector<int32_t> starts;
    std::vector<int32_t> ends;
};

Boundaries words(const std::vector<char32_t>& c)
{
    const size_t n = c.size();
    // An apostrophe between two letters stays inside the word ("don't").
    std::vector<bool> in(n);
    for (size_t i = 0; i < n; ++i)
        in[i] = is_word(c[i])
            || ((c[i] == '\'' || c[i] == U'\u2019') && i > 0 && i + 1 < n && is_word(c[i - 1]) && is_word(c[i + 1]));
    Boundaries b;
    // Runs one step past the last character so that a word touching the text's end is closed too.
    // "don't go" gives starts 0 and 6, ends 5 and 8.
    for (size_t i = 0; i <= n; ++i) {
        bool here = i < n && in[i];
        bool before = i > 0 && in[i - 1];
        if (here && !before)
            b.starts.push_back(static_cast<int32_t>(i));
        if (before && !here)
            b.ends.push_back(static_cast<int32_t>(i));
    }
    return b;
}

// A sentence ends after its closing punctuation when space or the end
// follows, or at a line break; the next one starts at its first visible
// character.
Boundaries sentences(const std::vector<char32_t>& c)
{
    Boundaries b;
    bool inside = false;
    for (size_t i = 0; i < c.size(); ++i) {
        // Must come before the is_space test, which also accepts a line break and would leave the
        // sentence open.
        if (c[i] == '\n') {
            if (inside)
                b.ends.push_back(static_cast<int32_t>(i));
            inside = false;
            continue;
        }
        if (is_space(c[i]))
            continue;
        if (!inside)
            b.starts.push_back(static_cast<int32_t>(i));
        inside = true;
        // The look ahead keeps "3.14" whole and lets only the last dot of "Wait..." end the
        // sentence. Text that stops without punctuation records no end.
        if (is_sentence_end(c[i]) && (i + 1 == c.size() || is_space(c[i + 1]))) {
            b.ends.push_back(static_cast<int32_t>(i + 1));
            inside = false;
        }
    }
    return b;
}

Boundaries lines(const std::vector<char32_t>& c)
{
    Boundaries b;
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i] == '\n') {
            b.ends.push_back(static_cast<int32_t>(i));
            // After a final line break this start equals the text's length, so the offset there
            // gets an empty last line.
            b.starts.push_back(static_cast<int32_t>(i + 1));
        }
    return b;
}

bool ends_at_boundary(TextBoundary boundary)
{
    return boundary == TextBoundary::word_end || boundary == TextBoundary::sentence_end
        || boundary == TextBoundary::line_end;
}

// From the last start at or before the offset (or the text's start) to the
// next start after it (or the text's end).
TextSpan around_start(const std::vector<int32_t>& starts, int32_t offset, int32_t count)
{
    // With starts 0 and 6 in "don't go", offset 5 gives [0, 6), the space included, and offset 6
    // gives [6, 8).
    auto next = std::upper_bound(starts.begin(), starts.end(), offset);
    int32_t start = next == starts.begin() ? 0 : *(next - 1);
    int32_t end = next == starts.end() ? count : *next;
    return {start, end};
}

// From the last end before the offset (or the text's start) to the first
// end at or after it (or the text's end), never empty inside the text.
TextSpan around_end(const std::vector<int32_t>& ends, int32_t offset, int32_t count)
{
    auto at = std::lower_bound(ends.begin(), ends.end(), offset);
    int32_t start = at == ends.begin() ? 0 : *(at - 1);
    // Matters when the text opens with a line break: "\nab" has a line end at 0, and offset 0
    // would give [0, 0). Skipping that end gives [0, 3).
    while (at != ends.end() && *at <= start)
        ++at;
    int32_t end = at == ends.end() ? count : *at;
    return {start, end};
}

}  // namespace

std::vector<size_t> char_offsets(std::string_view text)
{
    std::vector<size_t> offsets;
    // Bytes of the form 10xxxxxx continue a character and get no entry: "aé" is three bytes and
    // gives 0, 1, 3. An empty text gives the single entry 0.
    for (size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            offsets.push_back(i);
    offsets.push_back(text.size());
    return offsets;
}

char32_t code_point_at(std::string_view text, const std::vector<size_t>& offsets, size_t index)
{
    if (index + 1 >= offsets.size())
        return 0xFFFD;
    utf8proc_int32_t c = -1;
    auto bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offsets[index]);
    // The length stops at the next character's first byte, so a cut-off sequence can't read into
    // its neighbour. A failed decode leaves `c` negative.
    utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(offsets[index + 1] - offsets[index]), &c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

std::string_view char_slice(std::string_view text, const std::vector<size_t>& offsets, TextSpan span)
{
    auto count = static_cast<int32_t>(offsets.size() - 1);
    int32_t end = std::clamp(span.end, 0, count);
    // Clamped to the end already found, so a reversed span such as {5, 2} gives an empty slice
    // instead of a wrapped length.
    int32_t start = std::clamp(span.start, 0, end);
    size_t from = offsets[static_cast<size_t>(start)];
    return text.substr(from, offsets[static_cast<size_t>(end)] - from);
}

TextSpan text_at_offset(std::string_view text, int32_t offset, TextBoundary boundary)
{
    auto offsets = char_offsets(text);
    auto count = static_cast<int32_t>(offsets.size() - 1);
    // An offset equal to the count is valid: it is the caret behind the last character.
    if (offset < 0 || offset > count)
        return {};
    if (boundary == TextBoundary::character)
        return {offset, std::min(offset + 1, count)};
    auto points = code_points(text, offsets);
    Boundaries b;
    switch (boundary) {
    case TextBoundary::word_start:
    case TextBoundary::word_end: b = words(points); break;
    case TextBoundary::sentence_start:
    case TextBoundary::sentence_end: b = sentences(points); break;
    case TextBoundary::line_start:
    case TextBoundary::line_end: b = lines(points); break;
    default: return {};
    }
    return ends_at_boundary(boundary) ? around_end(b.ends, offset, count) : around_start(b.starts, offset, count);
}

// An "end" unit (previous end, this end] meets the one before at its start
// and the one after just past its end; a "start" unit [start, next start)
// meets them just before its start and at its end.
TextSpan text_before_offset(std::string_view text, int32_t offset, TextBoundary boundary)
{
    TextSpan here = text_at_offset(text, offset, boundary);
    // Also catches offsets outside the text, whose span is empty at 0.
    if (here.start <= 0)
        return {};
    return text_at_offset(text, ends_at_boundary(boundary) ? here.start : here.start - 1, boundary);
}

TextSpan text_after_offset(std::string_view text, int32_t offset, TextBoundary boundary)
{
    auto count = static_cast<int32_t>(char_offsets(text).size() - 1);
    TextSpan here = text_at_offset(text, offset, boundary);
    // The offset is tested again because its empty span at 0 would otherwise pass for a first unit
    // and lead to real text.
    if (offset < 0 || offset > count || here.end >= count)
        return {count, count};
    // Asking at the end itself would find the same "end" unit again: in "don't go", 5 still gives
    // [0, 5), while 6 gives [5, 8).
    return text_at_offset(text, ends_at_boundary(boundary) ? here.end + 1 : here.end, boundary);
}

TextSpan string_at_offset(std::string_view text, int32_t offset, TextGranularity granularity)
{
    switch (granularity) {
    case TextGranularity::character: return text_at_offset(text, offset, TextBoundary::character);
    // Start boundaries make neighbouring units meet without gaps, so the space after a word
    // belongs to it.
    case TextGranularity::word: return text_at_offset(text, offset, TextBoundary::word_start);
    case TextGranularity::sentence: return text_at_offset(text, offset, TextBoundary::sentence_start);
    // Nothing wraps inside a text: its lines are its paragraphs.
    case TextGranularity::line:
    case TextGranularity::paragraph: return text_at_offset(text, offset, TextBoundary::line_start);
    }
    return {};
}

std::vector<TextChange> text_changes(std::string_view before, std::string_view after)
{
    auto old_at = char_offsets(before);
    auto new_at = char_offsets(after);
    auto old_count = static_cast<int32_t>(old_at.size() - 1);
    auto new_count = static_cast<int32_t>(new_at.size() - 1);
    auto same = [&](int32_t i, int32_t j) {
        // Compares bytes, not code points, so two different broken sequences don't count as equal.
        return char_slice(before, old_at, {i, i + 1}) == char_slice(after, new_at, {j, j + 1});
    };
    int32_t prefix = 0;
    while (prefix < old_count && prefix < new_count && same(prefix, prefix))
        ++prefix;
    int32_t suffix = 0;
    // Counts only what the prefix left over. From "aa" to "aaa" the prefix takes 2; an unlimited
    // suffix would take 2 more and make the added length -1.
    while (suffix < old_count - prefix && suffix < new_count - prefix
        && same(old_count - 1 - suffix, new_count - 1 - suffix))
        ++suffix;
    std::vector<TextChange> changes;
    // The delete goes first and both use the same offset, so the insert fits the text after the
    // delete. "cat" to "cut" deletes "a" at 1, then inserts "u" at 1.
    if (int32_t removed = old_count - prefix - suffix; removed > 0)
        changes.push_back(TextChange {
            false, prefix, removed, std::string(char_slice(before, old_at, {prefix, prefix + removed}))});
    if (int32_t added = new_count - prefix - suffix; added > 0)
        changes.push_back(
            TextChange {true, prefix, added, std::string(char_slice(after, new_at, {prefix, prefix + added}))});
    return changes;
}

}  // namespace brelvane
