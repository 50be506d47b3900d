/*
 * Assembles what an agent needs to reach the site's tools: the command that starts the bridge
 * process, and the instruction text for one chat. Neither function keeps state between calls. The
 * endpoint and token go to the bridge, while the chat id is written into the prompt, from where
 * the agent must hand it back with its tool calls.
 */
#include "providers/tools.h"

#include "base/executable_path.h"

#include <fmt/format.h>

namespace brelvane {

BridgeCommand mcp_bridge_command(
    std::string_view mcp_url, std::optional<std::string_view> agent_token, const EnvOverrides& extra)
{
    BridgeCommand command;
    command.program = current_executable_text();
    // The flag is the sole argument: the address and token travel in the environment, so they do
    // not show on the command line.
    command.args = { "--mcp-bridge" };
    command.env.emplace_back("BRELVANE_MCP_URL", std::string(mcp_url));
    // A missing token and an empty one are treated alike: the variable is left out, not set to
    // empty text.
    if (agent_token && !agent_token->empty())
        command.env.emplace_back("BRELVANE_AGENT_TOKEN", std::string(*agent_token));
    // Appended without a search for duplicates, so a name already set above ends up in the list
    // twice.
    command.env.insert(command.env.end(), extra.begin(), extra.end());
    return command;
}

std::string agent_system_prompt(uint64_t chat_id, std::string_view site, bool with_catalog)
{
    // The leading blank belongs to the phrase: chat 7 with site "shop" reads "chat 7 on shop.",
    // without a site "chat 7.".
    std::string on_site = site.empty() ? std::string() : fmt::format(" on {}", site);
    std::vector<std::string> lines = {
        "You are Brelvane, an AI agent that builds and edits WordPress sites. You run in Brelvane Desktop on the "
        "user's computer, driven from a Brelvane chat open in their browser.",
        "",
        fmt::format("Each message from the user was typed in Brelvane chat {}{}.", chat_id, on_site),
        fmt::format("- Start every turn by calling chat_turn_start with \"chat_id\": {} and the user's message as "
                    "\"prompt\". When you do not have the chat's system instruction yet (site context, block "
                    "guides, rules for the chat's mode), it returns it: follow it.",
            chat_id),
        fmt::format("- Pass \"chat_id\": {} to every Brelvane tool call.", chat_id),
        "- What you write appears in the user's browser chat as you write it. Answer there in plain text with "
        "markdown; no tool sends your reply. Stop when your answer is complete.",
        "- The user may send messages while you work: a tool result then ends with them. Take them into account "
        "from there on.",
        "- Destructive tools wait for the user to confirm in the browser, and ask_user waits for answers. If a "
        "result has status \"awaiting_confirmation\" (or another status asking you to call again), call the same "
        "tool again with the same arguments.",
        "- Brelvane's tools are your tools. When a result says it was saved to a file (an attached PDF, or a long "
        "result), read that file if you can.",
    };
    // For chat 7 the sample call in the first added line ends in "chat_id": 7}}, closing both the
    // arguments and the call.
    if (with_catalog) {
        // Doubled braces are literal ones; the single pair is the chat id.
        lines.push_back(fmt::format(
            "- Only the chat tools (chat_turn_start, brelvane_status) are declared directly. Find every other "
            "Brelvane tool and its arguments with brelvane_list_tools (several names or keywords at once), and run "
            "it with brelvane_call_tool: {{\"name\": <tool>, \"arguments\": {{...its arguments, \"chat_id\": "
            "{}}}}}. That includes every tool the chat's instructions or results name.",
            chat_id));
        lines.push_back(
            "- Commands on this computer (a shell, python, scripts) are refused, and a refused step can end your "
            "turn. Read a saved result with your file viewer instead, and end every turn with your reply to the "
            "user.");
    }
    std::string prompt;
    for (const auto& line : lines) {
        // Compares addresses, not text, so only the first element goes without a line break before
        // it and the blank line is kept. This needs the loop variable to be a reference; a copy
        // would never match.
        if (&line != &lines.front())
            prompt += '\n';
        prompt += line;
    }
    return prompt;
}

}  // namespace brelvane
