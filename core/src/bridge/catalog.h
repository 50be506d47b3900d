// The tool catalog: instead of the tool server's WordPress tools one by one,
// the agent sees the few declared tools and two of the bridge's own, with
// which it finds the others (brelvane_list_tools) and runs one of them
// (brelvane_call_tool, rewritten into an ordinary tools/call).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

struct BridgeState;

inline constexpr std::string_view kListToolsName = "brelvane_list_tools";
inline constexpr std::string_view kCallToolName = "brelvane_call_tool";
inline constexpr std::string_view kCatalogInstructions =
    "Brelvane's WordPress tools are not declared one by one: find them and their arguments with "
    "brelvane_list_tools, and run them with brelvane_call_tool.";

// At most this many pages of the tool server's list are fetched for one
// brelvane_list_tools call.
inline constexpr int kMaxToolListPages = 50;

// None: the message was a catalog call and its reply is written. Otherwise
// the message to post, unchanged or rewritten.
boost::asio::awaitable<std::optional<nlohmann::json>> serve_tool_catalog(
    std::shared_ptr<BridgeState> state, nlohmann::json message);

// The entries that are objects named by a declared tool name, in order.
nlohmann::json filter_tool_list(const nlohmann::json& tools);

// The two catalog tools as they are appended to a tool list.
nlohmann::json catalog_tool_entries();

// The changes to a server message answering a request of `method`.
void apply_catalog_changes(std::string_view method, nlohmann::json& message);

// The payload of a brelvane_list_tools result over the server's whole list:
// every visible name without words, else the matching entries by score.
nlohmann::json catalog_search(const nlohmann::json& tools, const std::optional<std::string>& query);

}  // namespace brelvane
