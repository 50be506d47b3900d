/*
 * Narrows what the agent sees of the tool server's tools and answers searches over the rest.
 * Server replies pass through apply_catalog_changes, which extends the initialize instructions and
 * cuts a tools/list result to the declared names plus two catalog entries. Agent messages pass
 * through serve_tool_catalog: a search fetches the server's list page by page with requests of the
 * bridge's own, scores it and writes the reply, while a catalog run becomes a plain tools/call for
 * the caller to post. Nothing is cached, so a search reads the list afresh; concurrent tasks share
 * only the bridge state, whose counter numbers those requests.
 */
#include "bridge/catalog.h"

#include "base/json_util.h"
#include "base/utf8.h"
#include "bridge/bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

namespace brelvane {

namespace {

// Compared exactly, case included. These names stay in the list the agent gets and are left out of
// search results, so a name added here moves from one to the other.
constexpr std::array<std::string_view, 3> kDeclaredTools = { "brelvane_status", "chat_turn_start", "chat_reply" };

bool is_declared(std::string_view name)
{
    return std::find(kDeclaredTools.begin(), kDeclaredTools.end(), name) != kDeclaredTools.end();
}

// With the replace handler, invalid UTF-8 inside a string becomes U+FFFD; the default handler
// would throw from dump.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The name of a tool entry as the catalog shows and searches it.
std::string entry_name(const Json& entry)
{
    const Json* name = json_member(entry, "name");
    // A missing name still gives searchable text, and a name that is not a string is searched as
    // its JSON, so 7 becomes "7".
    if (!name)
        return "undefined";
    if (name->is_string())
        return name->get<std::string>();
    return compact(*name);
}

Json tool_result(const Json& id, Json result)
{
    return Json { { "jsonrpc", "2.0" }, { "id", id }, { "result", std::move(result) } };
}

// The failure travels as a successful JSON-RPC result with isError set, the MCP form for a tool's
// own failure, and not as a JSON-RPC error object.
Json error_form(const Json& id, std::string text)
{
    return tool_result(id,
        Json { { "content", Json::array({ Json { { "type", "text" }, { "text", std::move(text) } } }) },
            { "isError", true } });
}

// The payload goes out twice, as JSON text and as structuredContent, so a client that reads only
// text content still gets it.
Json list_form(const Json& id, const Json& payload)
{
    return tool_result(id,
        Json { { "content", Json::array({ Json { { "type", "text" }, { "text", compact(payload) } } }) },
            { "structuredContent", payload } });
}

// The query's words: lower case, split at white space and commas.
std::vector<std::string> query_words(std::string_view query)
{
    std::string lower = to_lower_full(query);
    std::vector<std::string> words;
    std::string word;
    std::string_view rest = lower;
    while (!rest.empty()) {
        // One character at a time: a separator is a comma or White_Space.
        size_t length = 1;
        // The UTF-8 lead byte tells the character's length, so white space of several bytes is
        // tested whole. "Post, page" gives "post" and "page": the comma ends a word and the space
        // after it finds none to add.
        auto lead = static_cast<unsigned char>(rest.front());
        if (lead >= 0xF0)
            length = 4;
        else if (lead >= 0xE0)
            length = 3;
        else if (lead >= 0xC0)
            length = 2;
        // A sequence cut short at the end would otherwise ask for more bytes than remain.
        length = std::min(length, rest.size());
        std::string_view character = rest.substr(0, length);
        rest.remove_prefix(length);
        bool separator = character == "," || trim_white_space(character).empty();
        if (separator) {
            if (!word.empty())
                words.push_back(std::move(word));
            // The word may just have been moved from; clearing it gives it a known empty state
            // again.
            word.clear();
        } else {
            word.append(character);
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

// The cursor of the page after this result; none on the last page. An empty
// cursor, or one that is not a string, names no page.
std::optional<std::string> next_cursor(const Json& result)
{
    const std::string* cursor = json_text_member(result, "nextCursor");
    if (!cursor || cursor->empty())
        return std::nullopt;
    return *cursor;
}

// What the replies to one page request leave behind. The callback fills it and fetch_tool_list
// reads it after the post; both take the mutex. The initial error stands when no reply brings a
// list or an error.
struct Collector {
    std::mutex mutex;
    std::optional<Json> tools;
    std::string error = "no tool list";
    std::optional<std::string> next_cursor;
};

asio::awaitable<bool> collect_reply(std::shared_ptr<Collector> collector, std::string text)
{
    Json reply = parse_outside_json(text);
    if (reply.is_discarded())
        co_return true;
    // Held to the end of the coroutine, which is sound because no co_await follows that could
    // resume it on another thread.
    std::lock_guard lock(collector->mutex);
    const Json* result = json_member(reply, "result");
    const Json* tools = result ? json_member(*result, "tools") : nullptr;
    // A message with neither a tool array nor an error, such as a notification, changes nothing
    // here. If several replies carry tools, the last one counts.
    if (tools && tools->is_array()) {
        collector->tools = *tools;
        collector->next_cursor = next_cursor(*result);
    } else if (const Json* error = json_member(reply, "error"); error && !error->is_null()) {
        const Json* message = json_member(*error, "message");
        if (!message)
            collector->error = "no tool list";
        else if (message->is_string())
            collector->error = message->get<std::string>();
        else
            collector->error = compact(*message);
    }
    co_return false;
}

// The tool server's whole list, following its pages; or the reason it could
// not be had.
asio::awaitable<Result<Json>> fetch_tool_list(std::shared_ptr<BridgeState> state)
{
    Json all = Json::array();
    std::optional<std::string> cursor;
    // Cursors already followed. A server that hands one out again would otherwise have its pages
    // fetched repeatedly up to the page limit.
    std::set<std::string> seen;
    for (int page = 0; page < kMaxToolListPages; ++page) {
        Json params = Json::object();
        if (cursor)
            params["cursor"] = *cursor;
        // The id comes from the shared atomic counter, so searches running at once get different
        // ids, "brelvane-bridge-1", "brelvane-bridge-2" and so on.
        Json own { { "jsonrpc", "2.0" }, { "id", fmt::format("brelvane-bridge-{}", ++state->request_counter) },
            { "method", "tools/list" }, { "params", std::move(params) } };
        auto collector = std::make_shared<Collector>();
        // The lambda only starts the coroutine, which holds its own reference to the collector as
        // a parameter and so does not depend on the lambda's captures staying alive.
        OnText on_text = [collector](std::string text) { return collect_reply(collector, std::move(text)); };
        auto outcome = co_await post_message(state, std::move(own), std::move(on_text));
        std::lock_guard lock(collector->mutex);
        // A post error replaces the text from the replies but matters only without tools: a page
        // that did arrive is still used.
        if (outcome.error)
            collector->error = *outcome.error;
        // One failed page fails the whole fetch, and the entries of earlier pages are dropped.
        if (!collector->tools)
            co_return Error(collector->error);
        for (auto& entry : *collector->tools)
            all.push_back(std::move(entry));
        cursor = collector->next_cursor;
        // A repeated cursor or the page limit ends the loop without an error, so the list returned
        // then holds just the pages read so far.
        if (!cursor || !seen.insert(*cursor).second)
            break;
    }
    co_return all;
}

}  // namespace

Json filter_tool_list(const Json& tools)
{
    Json kept = Json::array();
    // Entries are copied whole, schema and description included; one without a string name is left
    // out.
    for (const auto& entry : tools)
        if (const std::string* name = json_text_member(entry, "name"); name && is_declared(*name))
            kept.push_back(entry);
    return kept;
}

Json catalog_tool_entries()
{
    // In these braces a list made up only of pairs that start with a string becomes a JSON object;
    // a list meant as an array is spelled Json::array.
    Json list_tools {
        { "name", kListToolsName },
        { "description",
            "Find Brelvane's WordPress tools in the connected tab. Omit query to list every tool name, or pass tool "
            "names or keywords (space-separated) to get the argument schemas of the tools matching any of them." },
        { "inputSchema",
            Json { { "type", "object" }, { "properties", Json { { "query", Json { { "type", "string" } } } } } } },
        { "annotations", Json { { "readOnlyHint", true } } },
    };
    // One entry stands for whatever tool it is asked to run, so its hints say that it may change
    // or destroy data, and the inner arguments accept any keys.
    Json call_tool {
        { "name", kCallToolName },
        { "description",
            "Run a Brelvane WordPress tool found with brelvane_list_tools (any Brelvane tool the instructions or "
            "results name). Pass its arguments as listed, chat_id included." },
        { "inputSchema",
            Json { { "type", "object" },
                { "properties",
                    Json { { "name", Json { { "type", "string" } } },
                        { "arguments", Json { { "type", "object" }, { "additionalProperties", true } } } } },
                { "required", Json::array({ "name", "arguments" }) } } },
        { "annotations", Json { { "readOnlyHint", false }, { "destructiveHint", true } } },
    };
    return Json::array({ std::move(list_tools), std::move(call_tool) });
}

void apply_catalog_changes(std::string_view method, Json& message)
{
    if (!message.is_object())
        return;
    // An error reply has no result and passes unchanged. The object check must come first, since
    // indexing another kind of value by key would throw.
    auto result = message.find("result");
    if (result == message.end() || result->is_null() || !result->is_object())
        return;
    if (method == "initialize") {
        // The server's own instructions are kept, with the catalog text after a blank line.
        const std::string* existing = json_text_member(*result, "instructions");
        (*result)["instructions"] = existing && !existing->empty()
            ? fmt::format("{}\n\n{}", *existing, kCatalogInstructions)
            : std::string(kCatalogInstructions);
    } else if (method == "tools/list") {
        auto tools = result->find("tools");
        if (tools == result->end() || !tools->is_array())
            return;
        Json kept = filter_tool_list(*tools);
        // A list in pages gets the catalog tools once, on its last page.
        if (!next_cursor(*result))
            for (auto& entry : catalog_tool_entries())
                kept.push_back(std::move(entry));
        *tools = std::move(kept);
    }
}

Json catalog_search(const Json& tools, const std::optional<std::string>& query)
{
    // Pointers into the caller's list, which must outlive them; entries are copied only once they
    // are chosen.
    std::vector<const Json*> visible;
    for (const auto& entry : tools)
        if (!is_declared(entry_name(entry)))
            visible.push_back(&entry);
    std::vector<std::string> words = query ? query_words(*query) : std::vector<std::string>();
    Json found = Json::array();
    // A query of nothing but spaces or commas has no words and lists names like a missing query.
    // An entry without a name appears as null.
    if (words.empty()) {
        for (const Json* entry : visible) {
            const Json* name = json_member(*entry, "name");
            found.push_back(name ? *name : Json(nullptr));
        }
        return Json { { "tools", std::move(found) } };
    }
    std::vector<std::pair<uint64_t, const Json*>> scored;
    for (const Json* entry : visible) {
        std::string name = to_lower_full(entry_name(*entry));
        const std::string* description = json_text_member(*entry, "description");
        std::string text = description ? to_lower_full(*description) : std::string();
        uint64_t score = 0;
        for (const auto& word : words) {
            // For the query "post_create media", a tool named post_create whose description
            // mentions media scores 1000 + 1 = 1001, while one that merely mentions media scores
            // 1. A word repeated in the query counts again.
            if (word == name)
                score += 1000;
            else if (name.find(word) != std::string::npos || text.find(word) != std::string::npos)
                score += 1;
        }
        if (score > 0)
            scored.emplace_back(score, entry);
    }
    // The sort is stable, so entries with equal scores keep the server's order.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [score, entry] : scored)
        found.push_back(*entry);
    return Json { { "tools", std::move(found) } };
}

asio::awaitable<std::optional<Json>> serve_tool_catalog(std::shared_ptr<BridgeState> state, Json message)
{
    // These pointers reach into message, which the coroutine owns by value, so they stay valid
    // across the co_await below.
    const Json* params = json_member(message, "params");
    const std::string* tool = params ? json_text_member(*params, "name") : nullptr;
    const std::string* method = json_text_member(message, "method");
    if (!method || *method != "tools/call" || !tool || (*tool != kListToolsName && *tool != kCallToolName))
        co_return message;
    const Json* id_member = json_member(message, "id");
    Json id = id_member ? *id_member : Json(nullptr);

    const Json* given = json_member(*params, "arguments");
    // Missing or malformed arguments count as an empty object: a search then lists every name, and
    // a run fails the name check.
    Json arguments = given && given->is_object() ? *given : Json::object();

    if (*tool == kCallToolName) {
        const std::string* name = json_text_member(arguments, "name");
        if (!name || name->empty()) {
            send_to_agent(*state, error_form(id, "Pass the name of a tool from brelvane_list_tools."));
            co_return std::nullopt;
        }
        const Json* inner = json_member(arguments, "arguments");
        if (!inner || !inner->is_object()) {
            send_to_agent(*state, error_form(id, "arguments must be an object."));
            co_return std::nullopt;
        }
        // The copy keeps the agent's id and any other params. Name "brelvane_call_tool" with
        // arguments {"name":"x","arguments":{"a":1}} becomes name "x" with arguments {"a":1}.
        Json rewritten = message;
        rewritten["params"]["name"] = *name;
        rewritten["params"]["arguments"] = *inner;
        co_return rewritten;
    }

    std::optional<std::string> query;
    if (const std::string* text = json_text_member(arguments, "query"); text && given && given->is_object())
        query = *text;
    // The search runs over the server's unfiltered list, since apply_catalog_changes is not
    // applied to these replies.
    auto listed = co_await fetch_tool_list(state);
    if (!listed) {
        send_to_agent(*state, error_form(id, fmt::format("Brelvane's tools could not be listed: {}", listed.error().message)));
        co_return std::nullopt;
    }
    send_to_agent(*state, list_form(id, catalog_search(*listed, query)));
    co_return std::nullopt;
}

}  // namespace brelvane
