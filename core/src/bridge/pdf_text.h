// PDF attachments of tool results as text. The PDF itself is read by a child
// process (this executable with a hidden argument) under a time and memory
// limit, so a malformed file that crashes or stalls the reader costs one
// item's text, never the bridge.
#pragma once

#include "base/async.h"
#include "base/base64.h"
#include "base/result.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// The hidden argument that makes the executable the PDF reader child.
inline constexpr std::string_view kPdfReaderArgument = "--brelvane-pdf-reader";

inline constexpr size_t kPdfTextLimit = 200000;
inline constexpr std::string_view kPdfCutNote = "\n\n[The rest of the PDF's text is cut here.]";
inline constexpr std::string_view kPdfReaderFailed = "the PDF reader failed";

struct PdfReaderSettings {
    // Empty: this program's executable (current_executable_text) with
    // kPdfReaderArgument.
    std::string program;
    std::vector<std::string> args;
    // The reader is stopped after this long.
    std::chrono::milliseconds time_limit { std::chrono::seconds(60) };
};

bool is_pdf_resource(const nlohmann::json& item);

// Whether some element of the result's "content" is a PDF resource item.
bool has_pdf_resource(const nlohmann::json& result);

// The result with every PDF resource item replaced by its text item.
asio::awaitable<nlohmann::json> extract_pdf_attachments(
    nlohmann::json result, PdfReaderSettings reader, asio::thread_pool& pool);

// The name shown for a resource of that "uri": its last part, percent-decoded.
std::string pdf_display_name(const nlohmann::json& resource);

// The text of a PDF from its pages, cut at kPdfTextLimit characters. Pages
// are asked for one by one and no more are asked for once the count is
// reached; `page_text` gives none when the page cannot be read.
std::string pdf_text_from_pages(size_t page_count, const std::function<std::string(size_t)>& page_text);

// The child's whole life: reads a PDF on standard input and writes "T" and
// its text, or "E" and the failure's reason, on standard output. Exit status.
int pdf_reader_child_main();

}  // namespace brelvane
