// The relay's messages to the host: "tabs" (the connected site tabs), "stop"
// (stop a chat's turn), "hello" (the relay asks for the host's state) and
// "prompt" (a user's message for a chat). Anything else is dropped without a
// trace.

#include "host/host.h"

#include "base/decimal.h"
#include "base/host_paths.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace brelvane {

namespace {

using nlohmann::json;

// A JSON string as it is; any other value counts as the empty text.
std::string text_of(const json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        return {};
    return it->get<std::string>();
}

// A tab's field: a string as it is, missing or null as "", anything else as
// its compact JSON text.
std::string tab_field(const json& object, std::string_view key)
{
    auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    // The replace handler is needed because dump otherwise throws on a string that is not valid
    // UTF-8. A number 7 comes out as "7", true as "true".
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Picks what stands for the site in a chat key: a non-empty string id, else a non-zero number as
// its JSON text, else the URL. An id of 7 gives "7"; 0, "", null and true all fall through to the
// URL.
std::string site_key(const json& site, const std::string& url)
{
    auto it = site.find("id");
    if (it != site.end()) {
        if (it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
        if (it->is_number() && *it != 0)
            return it->dump();
    }
    return url;
}

// The prompt's first line, trimmed, at most 120 characters.
std::string prompt_excerpt(std::string_view trimmed)
{
    return std::string(truncate_chars(trimmed.substr(0, trimmed.find('\n')), 120));
}

}  // namespace

std::optional<uint64_t> read_chat_number(const json& value)
{
    // The unsigned test has to come first: is_number_integer is also true for unsigned values, and
    // reading one above the int64_t maximum as signed would turn it negative and lose it.
    if (value.is_number_unsigned())
        return value.get<uint64_t>();
    if (value.is_number_integer()) {
        int64_t n = value.get<int64_t>();
        return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // Whole numbers written as floats pass, so 3.0 gives 3, while 3.5, -1.0 and non-finite
        // values give nothing.
        if (!std::isfinite(d) || d < 0 || std::floor(d) != d)
            return std::nullopt;
        // The constant is 2 to the power 64, the first double beyond uint64_t. Casting it or
        // anything larger would be undefined, so 1e20 is clamped to the largest uint64_t.
        if (d >= 18446744073709551616.0)
            return std::numeric_limits<uint64_t>::max();
        return static_cast<uint64_t>(d);
    }
    if (value.is_string()) {
        return parse_decimal_u64(value.get_ref<const std::string&>());
    }
    return std::nullopt;
}

// Keeps the usable tabs in the order sent and skips an element that is not an object or has no
// non-empty string id. A missing or non-array list yields no tabs, which handle_tabs then takes as
// every tab gone.
std::vector<Tab> read_tabs(const json& message)
{
    std::vector<Tab> tabs;
    auto it = message.find("tabs");
    if (it == message.end() || !it->is_array())
        return tabs;
    for (const auto& element : *it) {
        if (!element.is_object())
            continue;
        auto id = element.find("id");
        if (id == element.end() || !id->is_string() || id->get_ref<const std::string&>().empty())
            continue;
        tabs.push_back(Tab { id->get<std::string>(), tab_field(element, "siteId"), tab_field(element, "siteUrl"),
            tab_field(element, "wpUser") });
    }
    return tabs;
}

void Host::handle_relay_message(json message)
{
    if (!message.is_object())
        return;
    const std::string type = text_of(message, "type");
    if (type == "tabs")
        handle_tabs(message);
    else if (type == "stop")
        handle_stop(message);
    else if (type == "hello")
        send_relay_state();
    else if (type == "prompt")
        handle_prompt(message);
}

// The message holds the full list, not a change to it. With a and b stored and b and c sent, a's
// turns are cancelled, c is logged as connected and a as disconnected, and b is left alone.
void Host::handle_tabs(const json& message)
{
    std::vector<Tab> tabs = read_tabs(message);
    std::set<std::string> ids;
    for (const auto& tab : tabs)
        ids.insert(tab.id);

    std::vector<Tab> old;
    std::vector<std::shared_ptr<TurnHandle>> handles;
    {
        auto locked = state.lock();
        // The list is swapped and the handles gathered under one lock, so both belong to the same
        // moment. Cancelling and logging wait until it is released.
        old = std::exchange(locked->relay.tabs, tabs);
        handles = collect_turn_handles(*locked);
    }
    for (const auto& handle : handles) {
        if (!ids.contains(handle->tab))
            handle->stop.cancel();
    }

    std::set<std::string> old_ids;
    for (const auto& tab : old)
        old_ids.insert(tab.id);
    for (const auto& tab : tabs) {
        if (old_ids.contains(tab.id))
            continue;
        std::string user = tab.wp_user.empty() ? "" : fmt::format(" ({})", tab.wp_user);
        push_log(fmt::format("WordPress tab connected: {}{}", site_host(tab.site_url), user));
    }
    for (const auto& tab : old) {
        if (!ids.contains(tab.id))
            push_log(fmt::format("WordPress tab disconnected: {}", site_host(tab.site_url)));
    }
    notify_change();
}

// Does nothing without a readable chat number. An empty or missing turnId matches any turn of that
// chat in that tab, while a given one must be equal too.
void Host::handle_stop(const json& message)
{
    const std::string tab = text_of(message, "tab");
    const std::string turn_id = text_of(message, "turnId");
    auto it = message.find("chatId");
    const std::optional<uint64_t> chat = it == message.end() ? std::nullopt : read_chat_number(*it);
    if (!chat)
        return;
    std::vector<std::shared_ptr<TurnHandle>> handles;
    {
        auto locked = state.lock();
        handles = collect_turn_handles(*locked);
    }
    for (const auto& handle : handles) {
        if (handle->tab == tab && handle->chat == *chat && (turn_id.empty() || handle->turn_id == turn_id))
            handle->stop.cancel();
    }
}

void Host::handle_prompt(const json& message)
{
    auto chat_it = message.find("chatId");
    const std::optional<uint64_t> chat = chat_it == message.end() ? std::nullopt : read_chat_number(*chat_it);
    if (!chat || *chat == 0)
        return;
    std::string turn_id = text_of(message, "turnId");
    std::string prompt = text_of(message, "prompt");
    std::string tab = text_of(message, "tab");
    std::string site_url;
    std::string site;
    if (auto it = message.find("site"); it != message.end() && it->is_object()) {
        site_url = text_of(*it, "url");
        site = site_key(*it, site_url);
    }
    // This is a view into prompt, so prompt must not be moved or changed until the excerpt has
    // been taken below.
    const std::string_view trimmed = trim_white_space(prompt);
    if (turn_id.empty() || tab.empty() || trimmed.empty())
        return;

    std::string agent_id;
    std::string model_id;
    // Provider and model come as a pair from one source. A model sent without a provider is
    // ignored, so it is not looked up under an agent that the default choice picked.
    if (std::string provider = text_of(message, "provider"); !provider.empty()) {
        agent_id = std::move(provider);
        model_id = text_of(message, "model");
    } else if (auto choice = default_model_choice()) {
        agent_id = choice->first;
        model_id = choice->second;
    }
    // An unknown id falls back to the selected agent while model_id stays as it was. If that agent
    // has no such row, the turn goes on without a model.
    std::shared_ptr<Provider> agent = find_agent(agent_id);
    if (!agent)
        agent = selected_agent();
    if (!agent)
        return;
    std::optional<ModelInfo> model;
    for (auto& row : agent->model_rows()) {
        if (row.id == model_id) {
            model = std::move(row);
            break;
        }
    }

    auto handle = std::make_shared<TurnHandle>();
    // Must be built before site is moved away below. Site "7" and chat 12 give "7|12".
    handle->chat_key = fmt::format("{}|{}", site, *chat);
    handle->tab = std::move(tab);
    handle->turn_id = std::move(turn_id);
    handle->token = text_of(message, "token");
    handle->site_url = std::move(site_url);
    handle->site = std::move(site);
    handle->prompt = prompt_excerpt(trimmed);
    handle->provider = std::string(agent->provider_id());
    handle->model_label = model ? model->label : std::string(agent->display_name());
    handle->model = model ? model->id : std::string();
    const std::string effort = text_of(message, "effort");
    if (model && !effort.empty() && std::find(model->efforts.begin(), model->efforts.end(), effort) != model->efforts.end())
        handle->effort = effort;
    handle->chat = *chat;
    handle->started_at = now_ms();

    // Checked only now because report_unavailable takes the filled handle. Such a turn never
    // enters starting.
    if (handle->token.empty()) {
        report_unavailable(handle, "The Brelvane relay sent no token for this chat. It needs an update.");
        return;
    }
    // Recorded before the coroutine is spawned, so the turn is listed before its first step can
    // run. The coroutine gets the whole prompt; the handle keeps just the excerpt.
    state.lock()->starting.emplace(handle->chat_key, handle);
    (void)spawn(executor(), start_chat_turn(shared_from_this(), std::move(agent), handle, std::move(prompt), std::move(model)),
        "chat turn");
}

}  // namespace brelvane
