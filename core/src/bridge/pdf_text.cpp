#include "bridge/pdf_text.h"

#include "base/json_util.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "base/util.h"
#include "process/process.h"
#include "providers/tools.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>
#include <re2/re2.h>

#include <array>
#include <cerrno>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define BRELVANE_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRELVANE_UNDER_ASAN 1
#endif
#endif

namespace brelvane {

using Json = nlohmann::json;

namespace {

// The reader child's limits: a malformed file may make the reader loop or
// grow without end.
constexpr rlim_t kReaderCpuSeconds = 120;
// The child's answer is the text of at most 200000 characters and a note.
constexpr size_t kMaxReaderOutput = 4 * kPdfTextLimit + 4096;

size_t count_chars(std::string_view text)
{
    size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80)
            ++n;
    return n;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string could_not_read(std::string_view name, std::string_view reason)
{
    return fmt::format("[{}: a PDF Brelvane Desktop could not read ({}).]", name, reason);
}

asio::awaitable<void> write_input(Pipe input, std::string bytes)
{
    error_code ec;
    co_await asio::async_write(input, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    // A reader that stopped early closed its end; what it said still counts.
}

asio::awaitable<std::string> read_output(Pipe output)
{
    std::string out;
    std::array<char, 16384> buffer {};
    for (;;) {
        error_code ec;
        size_t n = co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            break;
        if (out.size() + n > kMaxReaderOutput)
            co_return std::string();
        out.append(buffer.data(), n);
    }
    co_return out;
}

struct ReaderRun {
    std::string output;
    ExitStatus status;
};

asio::awaitable<ReaderRun> talk_to_reader(
    Pipe input, Pipe output, Pipe errors, std::string bytes, asio::awaitable<ExitStatus> exiting)
{
    auto writing = write_input(std::move(input), std::move(bytes));
    auto reading = read_output(std::move(output));
    auto discarding = discard_output(std::move(errors));
    auto [text, status] =
        co_await (std::move(writing) && std::move(reading) && std::move(discarding) && std::move(exiting));
    co_return ReaderRun { std::move(text), status };
}

asio::awaitable<void> wait_timer(std::chrono::milliseconds limit)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    co_await timer.async_wait(asio::use_awaitable);
}

// The PDF's text through the reader child, or the reason it failed.
asio::awaitable<Result<std::string>> read_pdf(std::string bytes, PdfReaderSettings reader)
{
    std::string program = reader.program;
    std::vector<std::string> args = reader.args;
    if (program.empty()) {
        program = current_executable_text();
        args = { std::string(kPdfReaderArgument) };
    }
    auto ex = co_await asio::this_coro::executor;
    auto spawned = spawn_command(ex, program, args, CommandOptions {});
    if (!spawned)
        co_return Error(std::string(kPdfReaderFailed));
    ChildProcess child = std::move(*spawned);
    auto input = child.take_stdin();
    auto output = child.take_stdout();
    auto errors = child.take_stderr();
    if (!input || !output || !errors) {
        terminate_process_group(child, std::chrono::milliseconds(0));
        co_return Error(std::string(kPdfReaderFailed));
    }
    auto talking = talk_to_reader(
        std::move(*input), std::move(*output), std::move(*errors), std::move(bytes), child.wait());
    auto timing = wait_timer(reader.time_limit);
    auto outcome = co_await (std::move(talking) || std::move(timing));
    if (outcome.index() == 1) {
        // Stalled: stop it at once; the runtime reaps it.
        terminate_process_group(child, std::chrono::milliseconds(0));
        co_return Error(std::string(kPdfReaderFailed));
    }
    auto& run = std::get<0>(outcome);
    if (run.status.code != 0 || run.output.empty())
        co_return Error(std::string(kPdfReaderFailed));
    if (run.output[0] == 'T')
        co_return run.output.substr(1);
    if (run.output[0] == 'E' && run.output.size() > 1)
        co_return Error(run.output.substr(1));
    co_return Error(std::string(kPdfReaderFailed));
}

void quiet_poppler(const std::string&, void*) {}

}  // namespace

bool is_pdf_resource(const Json& item)
{
    const std::string* type = json_text_member(item, "type");
    if (!type || *type != "resource")
        return false;
    const Json* resource = json_member(item, "resource");
    if (!resource || !resource->is_object())
        return false;
    const std::string* mime = json_text_member(*resource, "mimeType");
    return mime && *mime == "application/pdf" && json_text_member(*resource, "blob");
}

bool has_pdf_resource(const Json& result)
{
    const Json* content = json_member(result, "content");
    if (!content || !content->is_array())
        return false;
    for (const auto& item : *content)
        if (is_pdf_resource(item))
            return true;
    return false;
}

std::string pdf_display_name(const Json& resource)
{
    const std::string* uri = json_text_member(resource, "uri");
    std::string_view part = uri ? std::string_view(*uri) : std::string_view();
    if (size_t slash = part.rfind('/'); slash != std::string_view::npos)
        part.remove_prefix(slash + 1);
    if (part.empty())
        return "PDF";
    std::string decoded;
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
            i += 2;
        } else {
            decoded.push_back(part[i]);
        }
    }
    return is_valid_utf8(decoded) ? decoded : std::string(part);
}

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

asio::awaitable<Json> extract_pdf_attachments(Json result, PdfReaderSettings reader, asio::thread_pool& pool)
{
    if (!result.is_object() || !result.contains("content") || !result["content"].is_array())
        co_return result;
    for (auto& item : result["content"]) {
        if (!is_pdf_resource(item))
            continue;
        const Json& resource = item["resource"];
        std::string name = pdf_display_name(resource);
        std::string blob = resource["blob"].get<std::string>();
        auto decode = [blob = std::move(blob)] { return decode_base64_strict(blob); };
        auto decoded = co_await run_blocking(pool, std::move(decode));
        std::string text;
        if (!decoded) {
            text = could_not_read(name, decoded.error().message);
        } else {
            auto reading = read_pdf(std::move(*decoded), reader);
            auto extracted = co_await std::move(reading);
            if (!extracted)
                text = could_not_read(name, extracted.error().message);
            else if (!extracted->empty())
                text = fmt::format(
                    "--- {} (PDF): its text, as Brelvane Desktop extracted it (no layout or images) ---\n{}", name,
                    *extracted);
            else
                text = fmt::format("[{}: a PDF with no text to extract (scanned pages or images only).]", name);
        }
        item = Json { { "type", "text" }, { "text", std::move(text) } };
    }
    co_return result;
}

int pdf_reader_child_main()
{
    struct rlimit core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &core);
    struct rlimit cpu { kReaderCpuSeconds, kReaderCpuSeconds };
    ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef BRELVANE_UNDER_ASAN
    // The sanitizers reserve far more address space than this.
    constexpr rlim_t kReaderMemoryBytes = rlim_t(1) << 30;
    struct rlimit memory { kReaderMemoryBytes, kReaderMemoryBytes };
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    poppler::set_debug_error_function(quiet_poppler, nullptr);
    std::string answer;
    std::unique_ptr<poppler::document> document;
    if (bytes.size() <= static_cast<size_t>(INT32_MAX))
        document.reset(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        answer = "EPDF error: the file is not a PDF, or it is damaged";
    } else if (document->is_locked()) {
        answer = "EPDF error: the PDF is protected by a password";
    } else {
        int pages = document->pages();
        auto page_text = [&](size_t index) -> std::string {
            std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
            if (!page)
                return {};
            auto utf8 = page->text().to_utf8();
            return std::string(utf8.begin(), utf8.end());
        };
        answer = "T" + pdf_text_from_pages(pages > 0 ? static_cast<size_t>(pages) : 0, page_text);
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
        ssize_t n = ::write(1, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

}  // namespace brelvane
