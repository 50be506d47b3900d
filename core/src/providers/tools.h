// How agents reach the site's tools: the command with which an agent starts
// this program's own executable as its stdio tool bridge, and the standing
// instructions every agent is given.
#pragma once

#include "process/process.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

struct BridgeCommand {
    // This program's executable.
    std::string program;
    // Always exactly "--mcp-bridge".
    std::vector<std::string> args;
    // Set by the agent for the bridge process, in order.
    EnvOverrides env;

    bool operator==(const BridgeCommand&) const = default;
};

// BRELVANE_MCP_URL first, then BRELVANE_AGENT_TOKEN when a token is given and
// not empty, then `extra` in order. The program is the recorded executable,
// else the one the system reports now, else empty; as lossy UTF-8.
BridgeCommand mcp_bridge_command(
    std::string_view mcp_url, std::optional<std::string_view> agent_token, const EnvOverrides& extra);

// The agent's system prompt for one chat. The site goes in unchanged; the
// catalog lines are for an agent whose bridge offers the catalog tools.
std::string agent_system_prompt(uint64_t chat_id, std::string_view site, bool with_catalog);

}  // namespace brelvane
