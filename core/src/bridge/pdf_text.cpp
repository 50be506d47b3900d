/*
 * Replaces the PDF items in a tool result with text items. For each one the blob is decoded on the
 * thread pool, its bytes go to a freshly started reader child, and the child's tagged answer comes
 * back as text or as a reason for failure. Either way the item becomes a text item, so a PDF that
 * cannot be read does not fail the whole result. Items are handled one after another, so one call
 * runs at most one reader at a time.
 */
#include "bridge/pdf_text.h"

#include "base/executable_path.h"
#include "base/json_util.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "process/process.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <filesystem>

namespace brelvane {

using Json = nlohmann::json;

namespace {

// The child's answer is the text of at most 200000 characters and a note.
constexpr size_t kMaxReaderOutput = 4 * kPdfTextLimit + 4096;

// Gives -1 for a character that is no hex digit, which pdf_display_name uses to tell a real escape
// from a stray percent sign.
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

// Takes the pipe by value so that it lives no longer than this write. The reader can then see the
// end of its input.
asio::awaitable<void> write_input(Pipe input, std::string bytes)
{
    error_code ec;
    co_await asio::async_write(input, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
    // A reader that stopped early closed its end; what it said still counts.
}

// Too much output gives an empty string, which read_pdf treats as a failure, since a proper answer
// has at least its tag byte.
asio::awaitable<std::string> read_output(Pipe output)
{
    std::string out;
    std::array<char, 16384> buffer {};
    for (;;) {
        error_code ec;
        size_t n = co_await output.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // The end of the stream arrives as an error too. What was read so far is returned, and the
        // exit status decides whether it counts.
        if (ec)
            break;
        // The bound is 804096 bytes: four for each of 200000 characters, the longest UTF-8 form,
        // and 4096 to spare.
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

// The four parts must run together. Writing the whole input first could block for good if the
// child filled its output or error pipe meanwhile and waited for someone to read it.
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
        // Only the reader beside this executable, never one found on PATH.
        std::filesystem::path executable = current_executable_text();
        if (!executable.is_absolute())
            co_return Error(std::string(kPdfReaderFailed));
        program = (executable.parent_path() / kPdfReaderProgram).string();
        args.clear();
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
    // Whichever side ends first cancels the other. Index 0 is the finished talk with the reader,
    // index 1 the expired time limit.
    auto outcome = co_await (std::move(talking) || std::move(timing));
    if (outcome.index() == 1) {
        // Stalled: stop it at once; the runtime reaps it.
        terminate_process_group(child, std::chrono::milliseconds(0));
        co_return Error(std::string(kPdfReaderFailed));
    }
    auto& run = std::get<0>(outcome);
    // The first byte tells what follows: "Tabc" gives the text "abc" and "Ebad file" the error
    // "bad file". A lone "T" is a success with empty text, while a lone "E" has no reason to show
    // and gets the general message.
    if (run.status.code != 0 || run.output.empty())
        co_return Error(std::string(kPdfReaderFailed));
    if (run.output[0] == 'T')
        co_return run.output.substr(1);
    if (run.output[0] == 'E' && run.output.size() > 1)
        co_return Error(run.output.substr(1));
    co_return Error(std::string(kPdfReaderFailed));
}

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
    // The blob must be present as a string, so extract_pdf_attachments can fetch it without a type
    // error.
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
        // An escape needs two hex digits after the sign. In "50%" or "a%zz" the percent sign is
        // copied as it stands.
        if (part[i] == '%' && i + 2 < part.size() && hex_value(part[i + 1]) >= 0 && hex_value(part[i + 2]) >= 0) {
            decoded.push_back(static_cast<char>(hex_value(part[i + 1]) * 16 + hex_value(part[i + 2])));
            i += 2;
        } else {
            decoded.push_back(part[i]);
        }
    }
    // Escapes can decode to bytes that are not UTF-8, such as "%FF". The name ends up in JSON
    // text, which must be UTF-8, so the undecoded part is used then.
    return is_valid_utf8(decoded) ? decoded : std::string(part);
}

asio::awaitable<Json> extract_pdf_attachments(Json result, PdfReaderSettings reader, asio::thread_pool& pool)
{
    // A result without a content array is handed back unchanged.
    if (!result.is_object() || !result.contains("content") || !result["content"].is_array())
        co_return result;
    for (auto& item : result["content"]) {
        if (!is_pdf_resource(item))
            continue;
        const Json& resource = item["resource"];
        std::string name = pdf_display_name(resource);
        std::string blob = resource["blob"].get<std::string>();
        // The closure owns the blob, so the pool thread does not depend on the JSON item. Decoding
        // there keeps a large attachment from holding up the coroutine's executor.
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
        // The assignment comes last because `resource` refers into the item that is overwritten
        // here.
        item = Json { { "type", "text" }, { "text", std::move(text) } };
    }
    co_return result;
}

}  // namespace brelvane
