// Arbitrary pastes and relay addresses through the pairing reader. Input is
// the paste, optionally followed by a NUL and the settings' relay address.
#include "fuzz_support.h"
#include "settings/pairing.h"

#include <boost/url/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

bool ends_with(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool starts_with_origin(std::string_view url, std::string_view origin)
{
    return url.substr(0, origin.size()) == origin
        && (url.size() == origin.size() || url[origin.size()] == ':' || url[origin.size()] == '/');
}

// What every base URL this module gives must satisfy.
void check_base_url(const std::string& url)
{
    check(!url.empty());
    for (char c : url)
        check(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F);
    check(url.find_first_of("?#") == std::string::npos);
    check(url.rfind("https://", 0) == 0 || starts_with_origin(url, "http://localhost")
        || starts_with_origin(url, "http://127.0.0.1") || starts_with_origin(url, "http://[::1]"));

    const auto parsed = boost::urls::parse_uri(url);
    check(parsed.has_value());
    check(!parsed->has_userinfo() && is_secure_or_loopback_url(*parsed));
    check(is_secure_or_loopback_url(std::string_view(url)));

    // The tool endpoint is the base URL followed by "/mcp"; it leads back to
    // the same base. The base itself is kept as it is unless its own path
    // ends in "/mcp" or "/", which a second pass would strip again.
    check(normalize_mcp_url(url + "/mcp") == url);
    if (!ends_with(url, "/mcp") && !ends_with(url, "/"))
        check(normalize_mcp_url(url) == url);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string_view paste = input.substr(0, nul);
    const std::string_view relay = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    const auto result = parse_pairing_input(paste, relay);
    if (result) {
        check(!result->token.empty());
        check(result->token.find("YOUR_AGENT_TOKEN") == std::string::npos);
        for (char c : result->token)
            check(std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/=-").find(c)
                != std::string_view::npos);
        check_base_url(result->url);
    } else {
        const std::string& message = result.error().message;
        check(message == "Paste the command or agent token from Brelvane."
            || message.rfind("No agent token found.", 0) == 0 || message.rfind("That command has no token yet.", 0) == 0
            || message == "The relay address must be an https:// URL.");
    }

    for (std::string_view text : {paste, relay}) {
        const std::string base = normalize_mcp_url(text);
        check(is_secure_or_loopback_url(text) == !base.empty());
        if (!base.empty())
            check_base_url(base);
        const auto parsed = boost::urls::parse_uri(text);
        if (parsed && !base.empty())
            check(is_secure_or_loopback_url(*parsed));
    }
    return 0;
}
