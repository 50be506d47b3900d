/*
 * Builds a PDF's text from a callback that gives one page at a time, and cuts the result with a
 * note once the character limit is passed.
 */
#include "bridge/pdf_pages.h"

#include "base/utf8.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <vector>

namespace brelvane {

namespace {

// Skips UTF-8 continuation bytes (10xxxxxx), so "é", stored as 0xC3 0xA9, counts once.
size_t count_chars(std::string_view text)
{
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

}  // namespace

std::string pdf_text_from_pages(size_t page_count, const std::function<std::string(size_t)>& page_text)
{
    static const RE2 blanks_before_break("[ \t]+\n");
    std::vector<std::string> parts;
    size_t counted = 0;
    bool incomplete = false;
    for (size_t i = 0; i < page_count; ++i) {
        std::string text = lossy_utf8(page_text(i));
        RE2::GlobalReplace(&text, blanks_before_break, "\n");
        std::string_view trimmed = trim_white_space(text);
        if (!trimmed.empty())
            parts.push_back(page_count == 1 ? std::string(trimmed) : fmt::format("[Page {}]\n{}", i + 1, trimmed));
        // The last page leaves before the count, because nothing is missing after it. Page labels
        // and separators are not in `counted`, so the joined text is measured again below.
        if (i + 1 == page_count)
            break;
        counted += count_chars(trimmed);
        if (counted >= kPdfTextLimit) {
            incomplete = true;
            break;
        }
    }
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            joined += "\n\n";
        joined += parts[i];
    }
    if (incomplete || count_chars(joined) > kPdfTextLimit) {
        joined = std::string(truncate_chars(joined, kPdfTextLimit));
        joined += kPdfCutNote;
    }
    return joined;
}

}  // namespace brelvane
