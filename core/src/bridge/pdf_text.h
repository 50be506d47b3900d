// PDF attachments of tool results as text. The PDF itself is read by a child
// process (the brelvane-pdf-reader program installed beside this executable)
// under a time and memory limit, so a malformed file that crashes or stalls
// the reader costs one item's text, never the bridge; and only that program
// loads the PDF library.
#pragma once

#include "base/base64.h"
#include "base/readiness_wait.h"
#include "base/result.h"
#include "bridge/pdf_pages.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// The reader child's file name, in the directory of this executable.
inline constexpr std::string_view kPdfReaderProgram = "brelvane-pdf-reader";

inline constexpr std::string_view kPdfReaderFailed = "the PDF reader failed";

struct PdfReaderSettings {
    // Empty: kPdfReaderProgram in the directory of this program's executable
    // (current_executable_text), without arguments. A reader missing there
    // fails the conversion; it is never looked for on PATH.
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

}  // namespace brelvane
