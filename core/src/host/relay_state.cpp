// The "state" message: which agents this desktop offers, whether each is
// ready, its enabled models and the default model, built afresh each time and
// sent over the current relay session. Members of every object come out in
// ascending key order (nlohmann's json sorts them).

#include "host/host.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

using nlohmann::json;

std::string model_key(std::string_view agent_id, std::string_view model_id)
{
    return fmt::format("{}:{}", agent_id, model_id);
}

json model_entry(const ModelInfo& model)
{
    json entry = json::object();
    entry["id"] = model.id;
    entry["label"] = model.label;
    entry["efforts"] = model.efforts;
    if (model.default_effort)
        entry["defaultEffort"] = *model.default_effort;
    return entry;
}

// Why the agent is not ready; empty when it is.
std::string not_ready_reason(const Provider& agent, const AgentStatus* status)
{
    if (!status || status->path.empty())
        return fmt::format("{} is not installed.", agent.display_name());
    if (!status->auth || !status->auth->signed_in)
        return fmt::format("{} is not signed in.", agent.display_name());
    if (status->auth->api_billing)
        return fmt::format("{} is signed in for API billing, not a {} plan.", agent.display_name(), agent.plan_name());
    return {};
}

}  // namespace

std::vector<ModelInfo> Host::enabled_models(const Provider& agent) const
{
    const SettingsData data = settings->settings_snapshot();
    std::vector<ModelInfo> models = agent.model_rows();
    std::erase_if(models, [&](const ModelInfo& model) {
        const std::string key = model_key(agent.provider_id(), model.id);
        return std::find(data.disabled_models.begin(), data.disabled_models.end(), key) != data.disabled_models.end();
    });
    return models;
}

std::vector<std::shared_ptr<Provider>> Host::ready_agents()
{
    std::vector<std::shared_ptr<Provider>> ready;
    for (const auto& agent : providers) {
        if (is_agent_ready(agent->provider_id()))
            ready.push_back(agent);
    }
    return ready;
}

std::optional<std::pair<std::string, std::string>> Host::default_model_choice()
{
    const auto ready = ready_agents();
    const std::string wanted = settings->settings_snapshot().default_model;
    std::vector<std::vector<ModelInfo>> enabled;
    enabled.reserve(ready.size());
    for (const auto& agent : ready)
        enabled.push_back(enabled_models(*agent));

    for (size_t i = 0; i < ready.size(); ++i) {
        for (const auto& model : enabled[i]) {
            if (model_key(ready[i]->provider_id(), model.id) == wanted)
                return std::make_pair(std::string(ready[i]->provider_id()), model.id);
        }
    }
    for (size_t i = 0; i < ready.size(); ++i) {
        if (enabled[i].empty())
            continue;
        const std::string fallback = ready[i]->default_model();
        auto it = std::find_if(enabled[i].begin(), enabled[i].end(), [&](const ModelInfo& m) { return m.id == fallback; });
        const ModelInfo& model = it != enabled[i].end() ? *it : enabled[i].front();
        return std::make_pair(std::string(ready[i]->provider_id()), model.id);
    }
    return std::nullopt;
}

json Host::relay_state_message()
{
    const auto choice = default_model_choice();
    const auto selected = selected_agent();
    std::map<std::string, AgentStatus> statuses;
    {
        auto locked = state.lock();
        statuses = locked->statuses;
    }

    json rows = json::array();
    for (const auto& agent : providers) {
        const std::string id(agent->provider_id());
        auto it = statuses.find(id);
        const AgentStatus* status = it == statuses.end() ? nullptr : &it->second;
        const bool installed = status && !status->path.empty();
        if (!installed && agent != selected)
            continue;
        json row = json::object();
        row["id"] = id;
        row["label"] = agent->display_name();
        // From the same copy as the row's reason, so the two always agree.
        row["ready"] = status && status_is_ready(*status);
        if (status && status->auth && status->auth->signed_in && !status->auth->plan.empty())
            row["account"] = status->auth->plan;
        if (std::string reason = not_ready_reason(*agent, status); !reason.empty())
            row["error"] = std::move(reason);
        json models = json::array();
        for (const auto& model : enabled_models(*agent))
            models.push_back(model_entry(model));
        row["models"] = std::move(models);
        rows.push_back(std::move(row));
    }

    json info = json::object();
    info["name"] = "Brelvane Desktop";
    info["version"] = version;
    info["platform"] = "linux";
    info["providers"] = std::move(rows);
    if (choice) {
        // "model" before "provider" either way: the members are sorted.
        info["defaultModel"] = json { { "model", choice->second }, { "provider", choice->first } };
    } else {
        info["defaultModel"] = nullptr;
    }
    info["features"] = json::array({ "text", "agent_tools" });
    return json { { "info", std::move(info) }, { "type", "state" } };
}

void Host::send_relay_state()
{
    // Built and sent under one lock, so two states leave in the order they
    // were built and the relay always ends with the newest.
    std::lock_guard order(m_relay_state_mutex);
    std::shared_ptr<RelaySession> session = *relay.lock();
    if (!session)
        return;
    relay_send(*session->outbox, relay_state_message());
}

}  // namespace brelvane
