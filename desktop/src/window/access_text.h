// The text of an accessibility node as a screen reader walks it: offsets
// in characters (Unicode scalar values, never bytes), the character, word,
// sentence and line around an offset as AT-SPI's boundary types and
// granularities define them, and the change between two texts as the
// delete and insert a reader follows. Pure functions over UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// AT-SPI's numbers: boundaries for GetTextAtOffset...
enum class TextBoundary : uint32_t {
    character = 0,
    word_start = 1,
    word_end = 2,
    sentence_start = 3,
    sentence_end = 4,
    line_start = 5,
    line_end = 6,
};
// ...and granularities for GetStringAtOffset.
enum class TextGranularity : uint32_t { character = 0, word = 1, sentence = 2, line = 3, paragraph = 4 };

// A run of characters [start, end).
struct TextSpan {
    int32_t start = 0;
    int32_t end = 0;
    bool operator==(const TextSpan&) const = default;
};

// Byte offsets of the text's characters, with the text's size at the end:
// character i is [offsets[i], offsets[i + 1]).
std::vector<size_t> char_offsets(std::string_view text);
// Character `index` as a code point (U+FFFD where the UTF-8 is broken).
char32_t code_point_at(std::string_view text, const std::vector<size_t>& offsets, size_t index);
// The characters [span.start, span.end) of `text` (clamped to the text).
std::string_view char_slice(std::string_view text, const std::vector<size_t>& offsets, TextSpan span);

// The span around `offset` for a boundary type. A "start" boundary gives
// the unit that starts at or before the offset up to the next start; an
// "end" boundary the text after the previous end up to the end at or after
// the offset. Offsets outside the text give an empty span at 0.
TextSpan text_at_offset(std::string_view text, int32_t offset, TextBoundary boundary);
TextSpan string_at_offset(std::string_view text, int32_t offset, TextGranularity granularity);
// The unit before or after the one around `offset`; empty at the text's
// start or end.
TextSpan text_before_offset(std::string_view text, int32_t offset, TextBoundary boundary);
TextSpan text_after_offset(std::string_view text, int32_t offset, TextBoundary boundary);

// What turned `before` into `after`: one delete, one insert, both or none,
// at the first character that differs.
struct TextChange {
    bool insert = false;
    int32_t offset = 0;
    int32_t length = 0;
    std::string text;
    bool operator==(const TextChange&) const = default;
};
std::vector<TextChange> text_changes(std::string_view before, std::string_view after);

}  // namespace brelvane
