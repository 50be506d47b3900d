#include "settings/pairing.h"

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace brelvane;

namespace {

constexpr std::string_view kPasteSentence = "Paste the command or agent token from Brelvane.";
constexpr std::string_view kNoTokenSentence =
    "No agent token found. Paste the Claude Code command, the JSON for other MCP clients, or the token (brl_…) from "
    "the relay dashboard.";
constexpr std::string_view kPlaceholderSentence =
    "That command has no token yet. Create an agent token in Brelvane first, then copy the command again.";
constexpr std::string_view kHttpsSentence = "The relay address must be an https:// URL.";

constexpr std::string_view kClaudeCommand =
    "claude mcp add --transport http brelvane https://relay.example.com/mcp "
    "--header \"Authorization: Bearer brl_Q2xhdWRlQ29tbWFuZA\"";

constexpr std::string_view kClientJson = R"({
  "mcpServers": {
    "brelvane": {
      "type": "http",
      "url": "https://relay.example.com/team/mcp",
      "headers": { "Authorization": "Bearer brl_json.Tok~en+/=-_09" }
    }
  }
})";

}  // namespace

TEST(Pairing, ParsesPastedInput)
{
    struct Case {
        std::string_view name;
        std::string_view paste;
        std::string_view relay_url;  // the settings' current relayUrl
        std::string_view token;      // expected on success
        std::string_view url;        // expected on success
        std::string_view error;      // expected sentence; empty for success
        std::string_view built_in = kDefaultToolServerUrl;
    };
    const Case cases[] = {
        {"coding agent command", kClaudeCommand, "https://settings.example.com", "brl_Q2xhdWRlQ29tbWFuZA",
         "https://relay.example.com", ""},
        {"JSON for other clients stops at the quotes", kClientJson, "", "brl_json.Tok~en+/=-_09",
         "https://relay.example.com/team", ""},
        {"bare token takes the settings' relay", "brl_0123456789ab", "https://settings.example.com/mcp/",
         "brl_0123456789ab", "https://settings.example.com", ""},
        {"bare token without settings takes the built-in address", "brl_0123456789ab", "", "brl_0123456789ab",
         "https://relay.brelvane.com", ""},
        {"built-in address is a parameter", "brl_0123456789ab", "", "brl_0123456789ab", "http://localhost:9000", "",
         "http://localhost:9000/mcp"},
        {"a relay in the settings is held to the same rule", "brl_0123456789ab", "http://settings.example.com", "",
         "", kHttpsSentence},
        {"15 token characters", "brl_0123456789a", "", "", "", kNoTokenSentence},
        {"trailing spaces and a line break are trimmed", "\tbrl_0123456789abcdef   \r\n", "", "brl_0123456789abcdef",
         "https://relay.brelvane.com", ""},
        {"the whole text must be token characters", "brl_01234567 89abcdef", "", "", "", kNoTokenSentence},
        {"bearer in any case, then any ASCII white space", "authorization: bEARER\v\fbrl_0123456789abcdef", "",
         "brl_0123456789abcdef", "https://relay.brelvane.com", ""},
        {"first bearer and first URL win",
         "Bearer brl_first_0123456 https://one.example.com/mcp Bearer brl_second_012345 https://two.example.com/mcp",
         "", "brl_first_0123456", "https://one.example.com", ""},
        {"placeholder", "claude mcp add --transport http brelvane https://relay.example.com/mcp "
                        "--header \"Authorization: Bearer YOUR_AGENT_TOKEN\"",
         "", "", "", kPlaceholderSentence},
        {"placeholder whatever the URL", "Bearer YOUR_AGENT_TOKEN http://evil.example.com/mcp", "", "", "",
         kPlaceholderSentence},
        {"placeholder inside a longer token", "Bearer brl_YOUR_AGENT_TOKEN_2", "", "", "", kPlaceholderSentence},
        {"plain http to another host", "Bearer brl_0123456789abcdef http://relay.example.com/mcp", "", "", "",
         kHttpsSentence},
        {"http to this computer", "Bearer brl_0123456789abcdef http://localhost:8080/mcp/", "",
         "brl_0123456789abcdef", "http://localhost:8080", ""},
        {"default port, query and /mcp dropped", "Bearer brl_0123456789abcdef https://relay.example.com:443/x/mcp?team=7",
         "", "brl_0123456789abcdef", "https://relay.example.com/x", ""},
        {"only the last /mcp goes", "Bearer brl_0123456789abcdef https://relay.example.com/mcp/mcp", "",
         "brl_0123456789abcdef", "https://relay.example.com/mcp", ""},
        {"no path, no slash", "Bearer brl_0123456789abcdef https://relay.example.com", "", "brl_0123456789abcdef",
         "https://relay.example.com", ""},
        {"upper-case scheme and host", "Bearer brl_0123456789abcdef HTTPS://Relay.EXAMPLE.com/mcp", "",
         "brl_0123456789abcdef", "https://relay.example.com", ""},
        {"URL ends at an angle bracket", "Bearer brl_0123456789abcdef <https://a.example.com/mcp>", "",
         "brl_0123456789abcdef", "https://a.example.com", ""},
        {"URL ends at a vertical tab", "Bearer brl_0123456789abcdef https://b.example.com/mcp\vx", "",
         "brl_0123456789abcdef", "https://b.example.com", ""},
        // Letters outside ASCII never count: U+017F folds to "s" and U+212A to
        // "k" under Unicode case folding.
        {"token stops at a non-ASCII letter", "Bearer brl_0123456789abcde\u017Fxyz", "", "brl_0123456789abcde",
         "https://relay.brelvane.com", ""},
        {"no URL with a non-ASCII s", "Bearer brl_0123456789abcdef http\u017F://evil.example.com/mcp",
         "http://127.0.0.1:7000", "brl_0123456789abcdef", "http://127.0.0.1:7000", ""},
        {"invalid UTF-8 around the parts", "\xFF\xFE Bearer brl_0123456789abcdef\xC3 https://relay.example.com/mcp \x80",
         "", "brl_0123456789abcdef", "https://relay.example.com", ""},
        {"invalid UTF-8 inside the URL", "Bearer brl_0123456789abcdef https://relay.example.com/\xFF", "", "", "",
         kHttpsSentence},
        {"only invalid UTF-8", "\xFF\xFE", "", "", "", kNoTokenSentence},
        {"empty", "", "", "", "", kPasteSentence},
        {"ASCII white space only", " \t\r\n\v\f ", "", "", "", kPasteSentence},
        {"Unicode white space only", "\u3000\u00A0\u2028 \u0085", "", "", "", kPasteSentence},
        {"a bad token is told before a bad URL", "curl -H 'X-Key: brl_0123' http://evil.example.com/mcp", "", "", "",
         kNoTokenSentence},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = parse_pairing_input(c.paste, c.relay_url, c.built_in);
        if (c.error.empty()) {
            if (result.has_error()) {
                ADD_FAILURE() << "failed with: " << result.error().message;
                continue;
            }
            EXPECT_EQ(result->token, c.token);
            EXPECT_EQ(result->url, c.url);
        } else {
            if (result.has_value()) {
                ADD_FAILURE() << "gave " << result->token << " and " << result->url;
                continue;
            }
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(Pairing, NormalizesRelayAddresses)
{
    struct Case {
        std::string_view input;
        std::string_view expected;  // empty: refused
    };
    const Case cases[] = {
        {"https://relay.example.com", "https://relay.example.com"},
        {" \u3000https://relay.example.com/mcp\u00A0\n", "https://relay.example.com"},
        {"HTTPS://RELAY.Example.com:443/", "https://relay.example.com"},
        {"https://relay.example.com:80/mcp", "https://relay.example.com:80"},
        {"https://relay.example.com:08443/a/", "https://relay.example.com:8443/a"},
        {"https://relay.example.com:/", "https://relay.example.com"},
        {"https://relay.example.com:65536/", ""},
        {"http://localhost:80/mcp", "http://localhost"},
        {"https://user:secret@relay.example.com/x/mcp/?q=<1>#frag ment", "https://relay.example.com/x"},
        {"https://relay.example.com/mcp///", "https://relay.example.com"},
        {"https://relay.example.com/MCP", "https://relay.example.com/MCP"},
        {"https://relay.example.com/xmcp", "https://relay.example.com/xmcp"},
        {"https://relay.example.com//mcp", "https://relay.example.com/"},
        {"https://relay.example.com/a/../mcp", "https://relay.example.com"},
        {"https://relay.example.com/a/%2E%2e/b/./%2e/mcp", "https://relay.example.com/b"},
        {"https://relay.exa\tmple.com/m\r\ncp", "https://relay.example.com"},
        {"https://ex%41mple.com/", "https://example.com"},
        {"https://[2001:DB8:0:0:1:0:0:1]:8443/", "https://[2001:db8::1:0:0:1]:8443"},
        {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]"},
        {"https://203.0.113.9/mcp", "https://203.0.113.9"},
        // Plain http only to this computer, judged on the host as a browser
        // would write it.
        {"http://127.0.0.1:3000", "http://127.0.0.1:3000"},
        {"http://[0:0:0:0:0:0:0:1]/mcp", "http://[::1]"},
        {"http://LocalHost:5173/", "http://localhost:5173"},
        {"http://%6Cocalhost/", "http://localhost"},
        {"http://relay.example.com", ""},
        {"http://localhost.", ""},
        {"http://localhost.evil.example.com", ""},
        {"http://127.0.0.1.evil.example.com", ""},
        {"http://127.0.0.1:80.evil.example.com/", ""},
        {"http://[::1].evil.example.com/mcp", ""},
        {"http://localhost@evil.example.com/", ""},
        {"http://evil.example.com#@localhost", ""},
        {"http://evil.example.com?@localhost", ""},
        {"http://[::2]", ""},
        // Refused rather than read differently from a browser.
        {"http://127.1/", ""},
        {"https://0x7f.0.0.1/", ""},
        {"https://relay.123/", ""},
        {"https://exämple.com/", ""},
        {"https://ex%2Fample.com/", ""},
        {"https://ex%22ample.com/", ""},
        {"https://[v1.x]/", ""},
        // The URL reader in use cannot take a name that starts like an IPv4
        // address, in either spelling.
        {"https://10.0.0.5.nip.io/mcp", ""},
        {"https://10.0.0.5%2Enip.io/mcp", ""},
        {"https:relay.example.com", ""},
        {"https://relay.example.com\\mcp", ""},
        {"https://relay.example.com/a b", ""},
        {"https://relay.example.com/\xFF", ""},
        // Not a web URL at all.
        {"", ""},
        {"relay.example.com", ""},
        {"https://", ""},
        {"https:///mcp", ""},
        {"ftp://relay.example.com/", ""},
        {"javascript:alert(1)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_mcp_url(c.input), c.expected);
    }
}

TEST(Pairing, SecureOrLoopbackOnParsedAndTextUrls)
{
    struct Case {
        std::string_view url;
        bool accepted;
    };
    const Case cases[] = {
        {"https://relay.example.com/x", true},
        {"HTTPS://relay.example.com", true},
        {"http://localhost:8080/mcp", true},
        {"http://LOCALHOST", true},
        {"http://user@localhost/", true},
        {"http://127.0.0.1", true},
        {"http://[::1]:1", true},
        {"http://[0::1]", true},
        {"http://relay.example.com", false},
        {"http://localhost.localdomain", false},
        {"http://127.0.0.2", false},
        {"http://127.1", false},
        {"http://[::ffff:127.0.0.1]", false},
        {"http://localhost@evil.example.com", false},
        {"http://127.0.0.1.evil.example.com", false},
        {"http://[::1]evil.example.com/", false},
        {"ws://localhost", false},
        {"file:///etc/passwd", false},
        {"https:relay.example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto parsed = boost::urls::parse_uri(c.url);
        if (!parsed) {
            ADD_FAILURE() << "does not parse";
            continue;
        }
        EXPECT_EQ(is_secure_or_loopback_url(*parsed), c.accepted);
        EXPECT_EQ(is_secure_or_loopback_url(c.url), c.accepted);
    }
    EXPECT_FALSE(is_secure_or_loopback_url(std::string_view("not a url")));
}
