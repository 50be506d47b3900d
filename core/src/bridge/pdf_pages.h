// The text of a PDF from its pages' texts: the joining and cutting rules the
// PDF reader program applies. Kept apart from the bridge's side so that
// program links no more than this.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace brelvane {

inline constexpr size_t kPdfTextLimit = 200000;
inline constexpr std::string_view kPdfCutNote = "\n\n[The rest of the PDF's text is cut here.]";

// The text of a PDF from its pages, cut at kPdfTextLimit characters. Pages
// are asked for one by one and no more are asked for once the count is
// reached; `page_text` gives none when the page cannot be read.
std::string pdf_text_from_pages(size_t page_count, const std::function<std::string(size_t)>& page_text);

}  // namespace brelvane
