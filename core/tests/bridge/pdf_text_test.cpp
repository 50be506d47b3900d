/*
 * Checks how PDF attachments in a tool result become plain text, first through the helper
 * functions alone, then with a reader child process, and last through a whole bridge process. Test
 * PDFs come from make_pdf, are encoded to base64 and wrapped as a JSON resource item, and the item
 * that comes back is compared with the expected text. The bridge tests send the same blob as a
 * JSON-RPC call to a scripted peer and read the reply the bridge passes on. Messages are compared
 * as literal strings, so rewording one in the program means changing it here too.
 */
#include "bridge/pdf_text.h"

#include "base/utf8.h"

#include "bridge_process.h"
#include "pdf_writer.h"
#include "test_support.h"

#include <gtest/gtest.h>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;

namespace {

// Packs three bytes at a time into 24 bits and emits them as four 6-bit symbols, padding a short
// tail with '='. The output must be canonical, because the strict decoder under test refuses stray
// bits and missing padding.
std::string encode_base64(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size so that inputs shorter than three bytes skip the loop; size() - 2
    // would wrap around, being unsigned.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts matter where char is signed: a byte such as 0xFF would otherwise
        // extend its sign over the other two.
        uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int shift : { 18, 12, 6, 0 })
            out += kAlphabet[(n >> shift) & 63];
    }
    // One or two bytes are left over. For "hell" the tail is 'l' (0x6C): n is 0x6C0000, which
    // gives index 27 'b', then 0 'A', then "==", so the result ends in "bA==".
    if (size_t rest = bytes.size() - i; rest > 0) {
        uint32_t n = (uint8_t(bytes[i]) << 16) | (rest == 2 ? uint8_t(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Without a uri the key is left out altogether, so the item falls back to the name "PDF".
json pdf_item(std::string blob, std::optional<std::string> uri = std::nullopt)
{
    json resource = { { "mimeType", "application/pdf" }, { "blob", std::move(blob) } };
    if (uri)
        resource["uri"] = *uri;
    return { { "type", "resource" }, { "resource", resource } };
}

PdfReaderSettings real_reader() { return { BRELVANE_PDF_READER_EXE, {} }; }

// The text that replaces one PDF item.
std::string converted(const std::string& pdf, PdfReaderSettings reader = real_reader(), std::string uri = "file:///d/doc.pdf")
{
    json result = { { "content", json::array({ pdf_item(encode_base64(pdf), uri) }) } };
    json out = run(extract_pdf_attachments(result, std::move(reader), test_runtime().blocking()));
    // A failed check here does not stop the helper. An item without a "text" key then yields an
    // empty string, and the caller's comparison fails as well.
    EXPECT_EQ(out["content"][0]["type"], "text");
    return out["content"][0].value("text", std::string());
}

// Takes the name already percent-decoded. The line ends in a newline because the extracted text
// follows it directly.
std::string header(std::string_view name)
{
    return fmt::format("--- {} (PDF): its text, as Brelvane Desktop extracted it (no layout or images) ---\n", name);
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "é", two bytes, counts as
// one.
size_t count_chars(std::string_view text)
{
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

TEST(PdfText, StrictBase64Reasons)
{
    // Each reason gives the byte's decimal value and its zero-based offset. "aGVsbG9=" fails
    // because '9' stands for 61 (binary 111101) and its two lowest bits belong to no byte, while
    // '8' (111100) leaves them zero. In the last two rows a valid symbol after '=' puts the blame
    // on the '=', but a byte outside the alphabet is itself reported.
    std::vector<std::pair<std::string, std::string>> failures = {
        { "aGVs bG8=", "Invalid symbol 32, offset 4." },
        { "aGVsbG8=\n", "Invalid symbol 10, offset 8." },
        { "aG=sbG8=", "Invalid symbol 61, offset 2." },
        { "aGVsbG9=", "Invalid last symbol 57, offset 6." },
        { "aGVsb", "Invalid input length: 5" },
        { "aGVsbG8", "Invalid padding" },
        { "aGVsbG8==", "Invalid padding" },
        { "aGVsbA=x", "Invalid symbol 61, offset 6." },
        { "aGVsbA=\x01", "Invalid symbol 1, offset 7." },
    };
    for (const auto& [text, reason] : failures) {
        auto decoded = decode_base64_strict(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().message, reason) << text;
    }
    EXPECT_EQ(*decode_base64_strict("aGVsbG8="), "hello");
    EXPECT_EQ(*decode_base64_strict("aGVsbA=="), "hell");
    EXPECT_EQ(*decode_base64_strict(""), "");
    // The explicit length 5 keeps the bytes after the embedded zero, which would otherwise end the
    // string at two.
    EXPECT_EQ(*decode_base64_strict(encode_base64(std::string_view("\xff\xfe\x00+/", 5))), std::string("\xff\xfe\x00+/", 5));
}

TEST(PdfText, DisplayNames)
{
    // The name is the last path segment, percent-decoded. A missing, non-string or slash-ended uri
    // gives "PDF", and a segment that does not decode properly is kept as it was written.
    std::vector<std::pair<json, std::string>> cases = {
        { { { "uri", "file:///docs/My%20Report.pdf" } }, "My Report.pdf" },
        { json::object(), "PDF" },
        { { { "uri", "https://x/dir/" } }, "PDF" },
        { { { "uri", 5 } }, "PDF" },
        { { { "uri", "%FF%zz.pdf" } }, "%FF%zz.pdf" },
        { { { "uri", "plain" } }, "plain" },
    };
    for (const auto& [resource, name] : cases)
        EXPECT_EQ(pdf_display_name(resource), name) << resource;
}

TEST(PdfText, PagesAreJoinedAndCutAtTheLimit)
{
    // Feeds pages through the callback and, if asked is given, records which indexes were
    // requested, which shows when reading stops.
    auto build = [](std::vector<std::string> pages, std::vector<size_t>* asked = nullptr) {
        return pdf_text_from_pages(pages.size(), [&, asked](size_t i) {
            if (asked)
                asked->push_back(i);
            return pages[i];
        });
    };
    // Trailing blanks go from each line, but the indent of the second line stays. A one-page
    // document gets no page label.
    EXPECT_EQ(build({ "  only  \t\n page \n" }), "only\n page");
    // A blank page is dropped without renumbering the rest, so the third page is still labelled 3.
    EXPECT_EQ(build({ "one", " \n ", "three" }), "[Page 1]\none\n\n[Page 3]\nthree");
    EXPECT_EQ(build({ "", "" }), "");

    // Exactly the limit on a page that is not the last stops the reading.
    std::vector<size_t> asked;
    std::string full(kPdfTextLimit, 'a');
    std::string cut = build({ full, "never read", "nor this" }, &asked);
    EXPECT_EQ(asked, (std::vector<size_t> { 0 }));
    // The label counts towards the limit: "[Page 1]\n" takes 9 characters, so the last 9 of the
    // page are cut.
    EXPECT_EQ(cut, std::string(truncate_chars("[Page 1]\n" + full, kPdfTextLimit)) + std::string(kPdfCutNote));
    // One page of exactly the limit is whole; one character more is cut,
    // never inside a character.
    EXPECT_EQ(build({ full }), full);
    std::string wide(kPdfTextLimit - 1, 'a');
    // Brings the page to one character over the limit. Only the final "é" goes, which is 2 bytes,
    // and the text kept is one byte longer than the limit because the limit counts characters.
    wide += "\u00e9\u00e9";
    std::string cut_wide = build({ wide });
    EXPECT_EQ(cut_wide, wide.substr(0, wide.size() - 2) + std::string(kPdfCutNote));
}

TEST(PdfText, RealPdfsThroughTheReaderChild)
{
    EXPECT_EQ(converted(make_pdf({ std::vector<std::string> { "Hello PDF world" } })),
        header("doc.pdf") + "Hello PDF world");
    EXPECT_EQ(converted(make_pdf({ std::vector<std::string> { "First page" }, std::vector<std::string> {},
                  std::vector<std::string> { "Third page", "second line" } }),
                  real_reader(), "file:///d/My%20File.pdf"),
        header("My File.pdf") + "[Page 1]\nFirst page\n\n[Page 3]\nThird page\nsecond line");
    // A page given as nullopt has no text, which yields a notice instead of a header with nothing
    // under it.
    EXPECT_EQ(converted(make_pdf({ std::nullopt })),
        "[doc.pdf: a PDF with no text to extract (scanned pages or images only).]");
    std::string broken = converted("%PDF-1.4\nnot really a PDF at all");
    // Only the start is compared, since the rest of the message is the PDF error's own wording.
    EXPECT_EQ(broken.rfind("[doc.pdf: a PDF Brelvane Desktop could not read (PDF error: ", 0), 0u) << broken;

    // 30 pages of 100 lines: reading stops once 200000 characters are in.
    std::vector<std::optional<std::vector<std::string>>> pages;
    // Each line is 97 characters plus a newline, so a page is about 9,800 and the limit falls
    // within page 21, well before page 30.
    for (int p = 1; p <= 30; ++p) {
        std::vector<std::string> lines;
        for (int l = 0; l < 100; ++l)
            lines.push_back(fmt::format("Page {:02} line {:03} {}", p, l, std::string(80, 'x')));
        pages.push_back(lines);
    }
    std::string text = converted(make_pdf(pages));
    ASSERT_EQ(text.rfind(header("doc.pdf") + "[Page 1]\nPage 01 line 000 ", 0), 0u) << text.substr(0, 200);
    ASSERT_TRUE(text.ends_with(kPdfCutNote));
    // The header and the note come on top of the limit. The note is measured in bytes, so the sum
    // holds only while it is plain ASCII.
    EXPECT_EQ(count_chars(text), count_chars(header("doc.pdf")) + kPdfTextLimit + kPdfCutNote.size());
    EXPECT_EQ(text.find("[Page 30]"), std::string::npos);
}

TEST(PdfText, ReaderThatCrashesOrStallsCostsOnlyItsItem)
{
    std::string pdf = make_pdf({ std::vector<std::string> { "fine" } });
    for (std::string script : { "pdf_reader_crash.py", "pdf_reader_stall.py" }) {
        SCOPED_TRACE(script);
        PdfReaderSettings reader { "/usr/bin/python3", { fixture(script) }, std::chrono::milliseconds(500) };
        // The first item fails in decoding, at the space at offset 3, and the last fails in the
        // reader. The text item between them must come through unchanged and in its place.
        json result = { { "content",
            json::array({ pdf_item("not base64!"), { { "type", "text" }, { "text", "kept" } }, pdf_item(encode_base64(pdf)) }) } };
        json out = run(extract_pdf_attachments(result, reader, test_runtime().blocking()));
        EXPECT_EQ(out["content"][0]["text"], "[PDF: a PDF Brelvane Desktop could not read (Invalid symbol 32, offset 3.).]");
        EXPECT_EQ(out["content"][1], json({ { "type", "text" }, { "text", "kept" } }));
        EXPECT_EQ(out["content"][2]["text"], "[PDF: a PDF Brelvane Desktop could not read (the PDF reader failed).]");
    }
}

TEST(PdfText, BridgeConvertsToolResultsOnlyWhenSwitchedOn)
{
    TempDir dir;
    LoopbackPeer peer("mcp_peer.py", { (dir.path() / "log").string() });
    std::string blob = encode_base64(make_pdf({ std::vector<std::string> { "Bridge text" } }));
    json call = { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
        { "params", { { "name", "pdf" }, { "arguments", { { "blob", blob }, { "uri", "a/b/Report%20One.pdf" } } } } } };
    // Only the exact value "1" switches conversion on; with "1 " or "yes" the blob passes through
    // untouched. The setting is in the child's environment, so each value needs a new bridge
    // process.
    for (std::string value : { "1", "1 ", "yes" }) {
        SCOPED_TRACE(value);
        BridgeProcess bridge({ { "BRELVANE_MCP_URL", peer.url("/sse") }, { "BRELVANE_PDF_TEXT", value } });
        bridge.send(call);
        json content = bridge.read_message()["result"]["content"];
        EXPECT_EQ(content[0]["text"], "before");
        if (value == "1") {
            EXPECT_EQ(content[1], json({ { "type", "text" }, { "text", header("Report One.pdf") + "Bridge text" } }));
        } else {
            EXPECT_EQ(content[1]["resource"]["blob"], blob);
        }
        // Only tools/call results are converted.
        bridge.send(json { { "jsonrpc", "2.0" }, { "id", 2 }, { "method", "other" }, { "params", call["params"] } });
        EXPECT_EQ(bridge.read_message()["result"]["content"][1]["type"], "resource");
        // Closing the input lets the bridge finish; the empty read then shows it wrote nothing
        // beyond the two replies.
        bridge.close_input();
        EXPECT_TRUE(bridge.read_all().empty());
        EXPECT_EQ(bridge.wait(), 0);
    }
}

TEST(PdfText, BridgeStartsOnlyTheReaderBesideItsExecutable)
{
    // A copy of the program in a folder of its own: /proc/self/exe names the
    // copy, so the reader it looks for is the one in that folder.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "app");
    std::filesystem::path program = dir.path() / "app" / "brelvane-desktop";
    std::filesystem::path beside = dir.path() / "app" / std::string(kPdfReaderProgram);
    std::filesystem::copy_file(BRELVANE_DESKTOP_EXE, program);
    std::filesystem::permissions(program, std::filesystem::perms(0755));
    // A reader on PATH that would answer if it were ever started.
    std::filesystem::create_directories(dir.path() / "path");
    std::filesystem::path stray = dir.path() / "path" / std::string(kPdfReaderProgram);
    // If this script were started, its output would differ from all the expected texts below, so a
    // fallback to PATH would show up in every case.
    write_text(stray, "#!/bin/sh\ncat >/dev/null\nprintf 'Tstray reader'\n");
    std::filesystem::permissions(stray, std::filesystem::perms(0755));

    LoopbackPeer peer("mcp_peer.py", { (dir.path() / "log").string() });
    std::string blob = encode_base64(make_pdf({ std::vector<std::string> { "Beside text" } }));
    std::string failed = "[doc.pdf: a PDF Brelvane Desktop could not read (the PDF reader failed).]";
    struct Case {
        std::string name;
        // With nullopt no reader is copied at all.
        std::optional<std::filesystem::perms> reader_mode;
        std::string text;
    };
    // The order matters: the folder is shared between cases and nothing is removed from it, so the
    // case without a reader has to run first.
    const std::vector<Case> cases = {
        { "no reader beside it", std::nullopt, failed },
        { "a reader that is not executable", std::filesystem::perms(0644), failed },
        { "the reader beside it", std::filesystem::perms(0755), header("doc.pdf") + "Beside text" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.reader_mode) {
            // The third case replaces the file left by the second, and copy_file would throw
            // without overwrite_existing. The mode is set after the copy so that the source file's
            // own mode has no effect.
            std::filesystem::copy_file(
                BRELVANE_PDF_READER_EXE, beside, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::permissions(beside, *c.reader_mode);
        }
        // The stray reader's folder comes first on PATH, so a search there would find it before
        // the system folders.
        BridgeProcess bridge({ { "BRELVANE_MCP_URL", peer.url("/sse") }, { "BRELVANE_PDF_TEXT", "1" },
                                 { "PATH", (dir.path() / "path").string() + ":/usr/bin:/bin" } },
            { "--mcp-bridge" }, program.string());
        bridge.send(json { { "jsonrpc", "2.0" }, { "id", 1 }, { "method", "tools/call" },
            { "params", { { "name", "pdf" }, { "arguments", { { "blob", blob }, { "uri", "doc.pdf" } } } } } });
        EXPECT_EQ(bridge.read_message()["result"]["content"][1], json({ { "type", "text" }, { "text", c.text } }));
        bridge.close_input();
        EXPECT_TRUE(bridge.read_all().empty());
        EXPECT_EQ(bridge.wait(), 0);
    }
}

}  // namespace
