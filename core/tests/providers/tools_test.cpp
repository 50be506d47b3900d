/*
 * Fixes the exact wording of the system prompt given to an agent and the command that starts its
 * tool bridge. The prompt tests rebuild the expected text from a shared head, a line about the
 * chat and the standing lines, then vary the site and the tool catalog. The bridge tests check the
 * order of the environment entries and which executable is started. The last test changes state
 * that lasts for the whole process, so its steps depend on their order.
 */
#include "base/executable_path.h"
#include "providers/tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace brelvane;

namespace {

// Ends with an empty line, which separates the introduction from the instructions.
const std::string kHead =
    "You are Brelvane, an AI agent that builds and edits WordPress sites. You run in Brelvane Desktop on the user's "
    "computer, driven from a Brelvane chat open in their browser.\n"
    "\n";

// Takes the chat number as text and inserts it twice. The result has no line break at its end, so
// the catalog variant has to begin its additional lines with one.
std::string standing_lines(const std::string& chat)
{
    return "- Start every turn by calling chat_turn_start with \"chat_id\": " + chat
        + " and the user's message as \"prompt\". When you do not have the chat's system instruction yet (site "
          "context, block guides, rules for the chat's mode), it returns it: follow it.\n"
          "- Pass \"chat_id\": "
        + chat
        + " to every Brelvane tool call.\n"
          "- What you write appears in the user's browser chat as you write it. Answer there in plain text with "
          "markdown; no tool sends your reply. Stop when your answer is complete.\n"
          "- The user may send messages while you work: a tool result then ends with them. Take them into account "
          "from there on.\n"
          "- Destructive tools wait for the user to confirm in the browser, and ask_user waits for answers. If a "
          "result has status \"awaiting_confirmation\" (or another status asking you to call again), call the same "
          "tool again with the same arguments.\n"
          "- Brelvane's tools are your tools. When a result says it was saved to a file (an attached PDF, or a long "
          "result), read that file if you can.";
}

}  // namespace

TEST(AgentSystemPrompt, GoldenTexts)
{
    // A given site adds " on " and the address before the full stop.
    EXPECT_EQ(agent_system_prompt(42, "https://shop.example.com", false),
        kHead + "Each message from the user was typed in Brelvane chat 42 on https://shop.example.com.\n"
            + standing_lines("42"));

    // An empty site removes the word "on" together with the address, so no dangling "on ."
    // remains.
    EXPECT_EQ(agent_system_prompt(7, "", false),
        kHead + "Each message from the user was typed in Brelvane chat 7.\n" + standing_lines("7"));

    // The catalog adds two lines after the standing ones, and the chat number appears once more,
    // as an unquoted number inside the sample arguments.
    EXPECT_EQ(agent_system_prompt(42, "", true),
        kHead + "Each message from the user was typed in Brelvane chat 42.\n" + standing_lines("42")
            + "\n- Only the chat tools (chat_turn_start, brelvane_status) are declared directly. Find every other "
              "Brelvane tool and its arguments with brelvane_list_tools (several names or keywords at once), and run "
              "it with brelvane_call_tool: {\"name\": <tool>, \"arguments\": {...its arguments, \"chat_id\": 42}}. "
              "That includes every tool the chat's instructions or results name.\n"
              "- Commands on this computer (a shell, python, scripts) are refused, and a refused step can end your "
              "turn. Read a saved result with your file viewer instead, and end every turn with your reply to the "
              "user.");

    // The largest chat number in decimal; a site with braces and quotes goes
    // in unchanged.
    EXPECT_EQ(agent_system_prompt(18446744073709551615ull, "{a} \"b\" {}", false),
        kHead + "Each message from the user was typed in Brelvane chat 18446744073709551615 on {a} \"b\" {}.\n"
            + standing_lines("18446744073709551615"));
}

TEST(AgentSystemPrompt, NineLinesOrElevenWithTheCatalog)
{
    for (bool catalog : { false, true }) {
        std::string prompt = agent_system_prompt(1, "site", catalog);
        // The text has one line break fewer than lines. The head gives two, the chat line one and
        // the six standing lines five, which makes 8; the two catalog lines bring it to 10.
        EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), catalog ? 10 : 8);
        EXPECT_NE(prompt.back(), '\n');
    }
}

TEST(McpBridgeCommand, UrlFirstThenTokenThenExtras)
{
    // The names are not in alphabetical order by accident of sorting alone: the scenario using
    // them also has the URL entry in front, so the expected list shows insertion order.
    const EnvOverrides extras = { { "BRELVANE_TOOL_CATALOG", "1" }, { "BRELVANE_TOKEN_FILE", "/t/chat-9" } };
    struct Case {
        std::string name;
        std::optional<std::string> token;
        EnvOverrides extra;
        EnvOverrides expected;
    };
    // An empty token counts as no token, so no blank entry is passed on. A repeated name is
    // neither merged nor replaced: both BRELVANE_MCP_URL entries stay, with the extra one last.
    const Case cases[] = {
        { "no token", std::nullopt, {}, { { "BRELVANE_MCP_URL", "https://relay.example.com/mcp" } } },
        { "empty token", "", {}, { { "BRELVANE_MCP_URL", "https://relay.example.com/mcp" } } },
        { "token",
            "tok-1",
            { { "BRELVANE_PDF_TEXT", "1" } },
            { { "BRELVANE_MCP_URL", "https://relay.example.com/mcp" }, { "BRELVANE_AGENT_TOKEN", "tok-1" },
                { "BRELVANE_PDF_TEXT", "1" } } },
        { "no token, two extras in order", std::nullopt, extras,
            { { "BRELVANE_MCP_URL", "https://relay.example.com/mcp" }, { "BRELVANE_TOOL_CATALOG", "1" },
                { "BRELVANE_TOKEN_FILE", "/t/chat-9" } } },
        { "an extra may repeat a name", "tok", { { "BRELVANE_MCP_URL", "other" } },
            { { "BRELVANE_MCP_URL", "https://relay.example.com/mcp" }, { "BRELVANE_AGENT_TOKEN", "tok" },
                { "BRELVANE_MCP_URL", "other" } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The view points into the string owned by the scenario, which lives longer than the call.
        auto command = mcp_bridge_command("https://relay.example.com/mcp",
            c.token ? std::optional<std::string_view>(*c.token) : std::nullopt, c.extra);
        EXPECT_EQ(command.env, c.expected);
        // The single argument stays the same in each scenario; the URL and the token travel in the
        // environment and not on the command line.
        EXPECT_EQ(command.args, std::vector<std::string> { "--mcp-bridge" });
    }
}

// One test: the record is made once per process.
TEST(McpBridgeCommand, ProgramIsTheRecordedExecutableElseTheRunningOne)
{
    // Holds only while nothing else in this process has recorded a path, so another test in the
    // same program that records one could break this one.
    ASSERT_FALSE(recorded_executable_path().has_value());
    // On Linux this link names the program that is running, which is the expected fallback.
    auto running = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(mcp_bridge_command("u", std::nullopt, {}).program, running.string());
    EXPECT_FALSE(running.string().empty());

    // The first record succeeds even though the path holds a byte that is not UTF-8.
    EXPECT_TRUE(record_executable_path("/opt/Brelvane \xff/brelvane-desktop"));
    // The command carries text, so the byte 0xFF turns into U+FFFD here.
    EXPECT_EQ(mcp_bridge_command("u", std::nullopt, {}).program, "/opt/Brelvane \xEF\xBF\xBD/brelvane-desktop");

    // A second record is refused and leaves the first in place.
    EXPECT_FALSE(record_executable_path("/elsewhere"));
    // The record itself keeps the original byte; the replacement happens just in the text made for
    // the command.
    EXPECT_EQ(recorded_executable_path(), std::filesystem::path("/opt/Brelvane \xff/brelvane-desktop"));
}
