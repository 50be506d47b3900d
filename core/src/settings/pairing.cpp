#include "settings/pairing.h"

#include "base/utf8.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace brelvane {

namespace {

constexpr std::string_view kPlaceholderToken = "YOUR_AGENT_TOKEN";

// Latin-1 keeps (?i) to ASCII: in UTF-8 mode RE2 folds U+017F into "s" and
// U+212A into "k", so "httpſ://" would count as a URL and both characters as
// token characters. UTF-8 text passes through byte by byte unharmed, since
// every character the patterns stop at is ASCII. RE2's \s leaves out the
// vertical tab, hence the spelled-out class of ASCII white space.
RE2::Options ascii_options()
{
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return options;
}

const RE2& bearer_pattern()
{
    static const RE2 pattern(R"re((?i)Bearer[\t\n\v\f\r ]+([A-Za-z0-9._~+/=-]+))re", ascii_options());
    return pattern;
}

const RE2& whole_token_pattern()
{
    static const RE2 pattern(R"re(^[A-Za-z0-9._~+/=-]{16,}$)re", ascii_options());
    return pattern;
}

const RE2& url_pattern()
{
    static const RE2 pattern(R"re((?i)(https?://[^\t\n\v\f\r "'<>]+))re", ascii_options());
    return pattern;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = ascii_lower(c);
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_of(std::string_view text, bool (*pred)(char))
{
    for (char c : text) {
        if (!pred(c))
            return false;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Bracketed, lower-case hex, the first longest run of two or more zero pieces
// compressed: the one form the http-to-loopback check can compare against.
std::string serialize_ipv6(const boost::urls::ipv6_address& address)
{
    const auto bytes = address.to_bytes();
    std::array<unsigned, 8> pieces {};
    for (size_t i = 0; i < 8; ++i)
        pieces[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];

    int compress = -1;
    size_t longest = 1;
    for (size_t i = 0; i < 8;) {
        size_t end = i;
        while (end < 8 && pieces[end] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = static_cast<int>(i);
        }
        i = end == i ? i + 1 : end;
    }

    std::string out = "[";
    for (size_t i = 0; i < 8; ++i) {
        if (compress >= 0 && i == size_t(compress)) {
            out += i == 0 ? "::" : ":";
            i += longest - 1;
            continue;
        }
        out += fmt::format("{:x}", pieces[i]);
        if (i != 7)
            out += ':';
    }
    out += ']';
    return out;
}

// What a host name may hold once percent-decoded: the characters a browser
// keeps as they are and that also stand unencoded in any URL reader's host.
// Non-ASCII is refused too: there is no IDNA mapping here, and a name it would
// map is better refused than passed on unmapped.
bool is_host_name_char(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

// "127.0.0.1" but not "127.1", "127.000.0.1" or "0x7f.0.0.1".
bool is_dotted_decimal(std::string_view host)
{
    const auto parts = split(host, '.');
    if (parts.size() != 4)
        return false;
    for (std::string_view part : parts) {
        if (part.empty() || part.size() > 3 || !all_of(part, is_digit) || (part.size() > 1 && part[0] == '0'))
            return false;
        unsigned value = 0;
        for (char c : part)
            value = value * 10 + unsigned(c - '0');
        if (value > 255)
            return false;
    }
    return true;
}

// A name whose last label is a number is read as an IPv4 address in one of
// the shorthand forms ("127.1", "0x7f.1", "2130706433"). Such names are
// refused rather than read differently from a browser.
bool ends_in_number(std::string_view host)
{
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    if (!last.empty() && all_of(last, is_digit))
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && all_of(last.substr(2), is_hex_digit);
}

// The host as a browser would serialize it, or nothing when this module
// cannot say what that would be.
std::optional<std::string> serialized_host(const boost::urls::url_view_base& url)
{
    // Boost.URL 1.81 lets an IP literal end the authority early and takes the
    // rest as a path without its "/": "http://127.0.0.1.evil.example.com" comes
    // out as host 127.0.0.1 and path ".evil.example.com". A path after an
    // authority always starts with "/", so anything else is a misread host.
    if (!url.has_authority())
        return std::nullopt;
    const std::string_view path = url.encoded_path();
    if (!path.empty() && path.front() != '/')
        return std::nullopt;

    switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
        return std::string(url.encoded_host());
    case boost::urls::host_type::ipv6:
        return serialize_ipv6(url.host_ipv6_address());
    case boost::urls::host_type::name: {
        std::string name = url.host();
        if (name.empty())
            return std::nullopt;
        for (char& c : name) {
            if (!is_host_name_char(c))
                return std::nullopt;
            c = ascii_lower(c);
        }
        if (is_dotted_decimal(name))
            return name;
        if (ends_in_number(name))
            return std::nullopt;
        // Nor is a name given out that the same reader would misread when it
        // comes back ("10.0.0.5%2Enip.io" decodes to one).
        const auto reread = boost::urls::parse_authority(name);
        if (!reread || reread->host_type() != boost::urls::host_type::name)
            return std::nullopt;
        return name;
    }
    default:
        return std::nullopt;
    }
}

bool secure_or_loopback(std::string_view lower_scheme, std::string_view host)
{
    if (lower_scheme == "https")
        return true;
    return lower_scheme == "http" && (host == "localhost" || host == "127.0.0.1" || host == "[::1]");
}

// The path as a browser keeps it: "." and ".." segments (also written with
// %2e) resolved, and "/" for an empty path.
std::string resolve_path(std::string_view encoded_path)
{
    const auto is_single_dot = [](std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); };
    const auto is_double_dot = [](std::string_view s) {
        return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
    };

    if (!encoded_path.empty() && encoded_path.front() == '/')
        encoded_path.remove_prefix(1);
    const auto segments = split(encoded_path, '/');
    std::vector<std::string_view> kept;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string_view segment = segments[i];
        const bool last = i + 1 == segments.size();
        if (is_double_dot(segment)) {
            if (!kept.empty())
                kept.pop_back();
            if (last)
                kept.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                kept.emplace_back();
        } else {
            kept.push_back(segment);
        }
    }
    std::string path;
    for (std::string_view segment : kept) {
        path += '/';
        path += segment;
    }
    return path;
}

struct WebUrl {
    std::string scheme;  // "http" or "https"
    std::string host;
    std::optional<uint32_t> port;  // only when not the scheme's default
    std::string path;
};

// An absolute http or https URL, read the way a browser reads it as far as
// the result is concerned here; nothing when it does not parse, or when a
// browser might read it differently.
std::optional<WebUrl> parse_web_url(std::string_view text)
{
    text = trim_white_space(text);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20)
        text.remove_suffix(1);

    // Tabs and line breaks inside a URL are skipped, not refused.
    std::string cleaned;
    cleaned.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r')
            cleaned += c;
    }
    // Query and fragment are dropped anyway, and anything goes in them.
    cleaned.resize(std::min(cleaned.find_first_of("?#"), cleaned.size()));

    const auto parsed = boost::urls::parse_absolute_uri(cleaned);
    if (!parsed)
        return std::nullopt;
    const boost::urls::url_view& url = *parsed;

    WebUrl out;
    out.scheme = ascii_lower(url.scheme());
    if (out.scheme != "http" && out.scheme != "https")
        return std::nullopt;
    auto host = serialized_host(url);
    if (!host)
        return std::nullopt;
    out.host = std::move(*host);

    const std::string_view port = url.port();
    if (!port.empty()) {
        uint32_t number = 0;
        for (char c : port) {
            number = number * 10 + uint32_t(c - '0');
            if (number > 65535)
                return std::nullopt;
        }
        if (number != (out.scheme == "https" ? 443u : 80u))
            out.port = number;
    }
    out.path = resolve_path(url.encoded_path());
    return out;
}

}  // namespace

Result<PairingInput> parse_pairing_input(std::string_view paste, std::string_view current_relay_url,
    std::string_view built_in_url)
{
    const std::string decoded = lossy_utf8(paste);
    const std::string_view text = trim_white_space(decoded);
    if (text.empty())
        return Error("Paste the command or agent token from Brelvane.");

    std::string token;
    if (!RE2::PartialMatch(text, bearer_pattern(), &token)) {
        if (!RE2::FullMatch(text, whole_token_pattern()))
            return Error("No agent token found. Paste the Claude Code command, the JSON for other MCP clients, or the "
                         "token (brl_…) from the relay dashboard.");
        token = text;
    }
    if (token.find(kPlaceholderToken) != std::string::npos)
        return Error("That command has no token yet. Create an agent token in Brelvane first, then copy the command "
                     "again.");

    std::string url;
    if (!RE2::PartialMatch(text, url_pattern(), &url))
        url = current_relay_url.empty() ? built_in_url : current_relay_url;
    std::string base = normalize_mcp_url(url);
    if (base.empty())
        return Error("The relay address must be an https:// URL.");
    return PairingInput {std::move(token), std::move(base)};
}

std::string normalize_mcp_url(std::string_view text)
{
    const auto url = parse_web_url(text);
    if (!url || !secure_or_loopback(url->scheme, url->host))
        return {};

    std::string_view path = url->path;
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.size() >= 4 && path.substr(path.size() - 4) == "/mcp")
        path.remove_suffix(4);

    if (url->port)
        return fmt::format("{}://{}:{}{}", url->scheme, url->host, *url->port, path);
    return fmt::format("{}://{}{}", url->scheme, url->host, path);
}

bool is_secure_or_loopback_url(const boost::urls::url_view& url)
{
    const auto host = serialized_host(url);
    return host && secure_or_loopback(ascii_lower(url.scheme()), *host);
}

bool is_secure_or_loopback_url(std::string_view text)
{
    const auto url = parse_web_url(text);
    return url && secure_or_loopback(url->scheme, url->host);
}

}  // namespace brelvane
