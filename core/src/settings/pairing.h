// Pairing by paste: turns what the relay dashboard hands out (the command that
// adds the tool server to Claude Code, the JSON for other MCP clients, or a
// bare agent token) into an agent token and the relay's base URL. Also the one
// URL rule both pairing paths apply: https, or plain http to this computer.
#pragma once

#include "base/result.h"

#include <boost/url/url_view.hpp>

#include <string>
#include <string_view>

namespace brelvane {

// Used only when neither the paste nor the settings name a relay.
inline constexpr std::string_view kDefaultToolServerUrl = "https://relay.brelvane.com";

struct PairingInput {
    std::string token;
    // The relay's base URL as normalize_mcp_url gives it: no trailing "/mcp".
    std::string url;

    bool operator==(const PairingInput&) const = default;
};

// The token and base URL held by `paste`, or the sentence to show the user.
// The URL comes from the paste, else `current_relay_url` when not empty, else
// `built_in_url`. Any bytes are accepted; invalid UTF-8 is read lossily.
Result<PairingInput> parse_pairing_input(std::string_view paste, std::string_view current_relay_url,
    std::string_view built_in_url = kDefaultToolServerUrl);

// The base URL of a relay address: origin (scheme and host lower-cased, port
// only when not the scheme's default) plus the path without trailing slashes
// and without one final "/mcp". User info, query and fragment are dropped.
// Empty when the text is not an absolute http(s) URL or fails
// is_secure_or_loopback_url.
std::string normalize_mcp_url(std::string_view text);

// True for https, and for http whose host serializes as "localhost",
// "127.0.0.1" or "[::1]". False for a URL without a host this module can
// serialize (an IPvFuture literal, a name that is not plain ASCII, ...).
bool is_secure_or_loopback_url(const boost::urls::url_view& url);
// The same for a URL still in text form; false when it does not parse.
bool is_secure_or_loopback_url(std::string_view text);

}  // namespace brelvane
