/*
 * Looks up a published version in three layers: npm_latest_version builds the registry address,
 * fetch_release_json turns the body into JSON, and http_get does the request and rejects bad
 * statuses. A failure in a lower layer is handed up with its text unchanged. The version text
 * found is finally normalized by parse_release_version. The coroutines take their arguments by
 * value, so they own them across each suspension.
 */
#include "providers/versions.h"

#include "base/json_util.h"
#include "base/utf8.h"
#include "base/version.h"

#include <fmt/format.h>

#include <exception>

namespace brelvane {

namespace {

// Accepts every event and keeps the parser's description of the first
// error; run only on a body the plain parse refused.
class ParseErrorText : public nlohmann::json::json_sax_t {
public:
    std::string text;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    // Returning false ends the parse, so the text kept is that of the first error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error) override
    {
        text = error.what();
        return false;
    }
};

// Parses a refused body a second time just to learn the reason; if this parse finds no error, the
// text stays empty and "not JSON" is reported.
std::string decoding_error(const std::string& body)
{
    ParseErrorText sax;
    try {
        nlohmann::json::sax_parse(body, &sax);
    } catch (const std::exception& e) {
        sax.text = e.what();
    }
    // A view into sax.text, which must not change from here on.
    std::string_view detail = sax.text;
    // nlohmann's messages begin with an identifier in brackets
    // ("[json.exception.parse_error.101] "), of no use to a reader.
    if (detail.starts_with("[")) {
        // "[json.exception.parse_error.101] parse error" becomes "parse error": the 2 skips the
        // bracket and the blank after it.
        auto end = detail.find("] ");
        if (end != std::string_view::npos)
            detail.remove_prefix(end + 2);
    }
    if (detail.empty())
        detail = "not JSON";
    // The parser's message can quote bytes of the body, which need not be valid UTF-8.
    return lossy_utf8(fmt::format("error decoding response body: {}", detail));
}

}  // namespace

asio::awaitable<Result<HttpResponse>> http_get(HttpClient client, std::string url, VersionSources sources)
{
    HttpRequest request;
    // Copied, not moved, because the status error below still names the address.
    request.url = url;
    request.time_limit = sources.request_limit;
    auto response = co_await client.send(std::move(request));
    // A request that failed outright skips this test and is returned as it is.
    if (response && (response->status < 200 || response->status > 299))
        co_return Error(fmt::format("HTTP {} from {}", response->status, url));
    co_return std::move(response);
}

asio::awaitable<Result<nlohmann::json>> fetch_release_json(HttpClient client, std::string url, VersionSources sources)
{
    auto response = co_await http_get(std::move(client), std::move(url), std::move(sources));
    if (!response)
        co_return response.error();
    auto value = parse_outside_json(response->body);
    if (value.is_discarded())
        co_return Error(decoding_error(response->body));
    co_return value;
}

asio::awaitable<Result<std::string>> npm_latest_version(HttpClient client, std::string package, VersionSources sources)
{
    // Must be built before sources is moved into the call below.
    std::string url = fmt::format("{}/{}/latest", sources.npm_registry, package);
    auto document = co_await fetch_release_json(std::move(client), std::move(url), std::move(sources));
    if (!document)
        co_return document.error();
    // Stays empty when the document is no object or has no string "version"; parse_release_version
    // then judges the empty text.
    std::string version;
    if (document->is_object()) {
        auto member = document->find("version");
        if (member != document->end() && member->is_string())
            version = member->get<std::string>();
    }
    co_return parse_release_version(version);
}

Result<std::string> parse_release_version(std::string_view text)
{
    std::string_view trimmed = trim_white_space(text);
    // Rebuilt from the three numbers, so nothing else in the text reaches the result.
    if (auto version = parse_version(trimmed))
        return fmt::format("{}.{}.{}", version->major, version->minor, version->patch);
    return Error(fmt::format("The release feed gave no version ({}).", lossy_utf8(truncate_chars(trimmed, 60))));
}

}  // namespace brelvane
