/*
 * Copies the host's state into one owned value that a window can show and that can be compared
 * with an earlier one. The selected agent and default model are worked out first; then, under the
 * state lock, a copy of the settings is joined with statuses, usage marks, updates, turns and log.
 * Agent statuses feed both the selected agent's block and the agent rows, and update rows also
 * count running turns. The equality operators compare two results field by field.
 */
#include "host/host_snapshot.h"

#include "base/host_paths.h"
#include "base/utf8.h"
#include "base/version.h"

#include <fmt/format.h>

#include <set>

namespace brelvane {

// Written out by hand, so a field added to RelayInfo must be added here too, or a change in it
// alone leaves two snapshots equal.
bool operator==(const RelayInfo& a, const RelayInfo& b)
{
    return a.state == b.state && a.error == b.error && a.agent == b.agent && a.tabs == b.tabs;
}

bool operator==(const LogEntry& a, const LogEntry& b) { return a.text == b.text && a.time == b.time; }

bool operator==(const HostSnapshot& a, const HostSnapshot& b)
{
    return a.agent == b.agent && a.agents == b.agents && a.relay == b.relay && a.turns == b.turns
        && a.recent == b.recent && a.log == b.log;
}

namespace {

// A failed check (no state) and a signed-out account both give false.
bool signed_in(const std::optional<AccountStatus>& state) { return state && state->signed_in; }

// Reads `state` by reference, so the caller must hold its lock. An agent with no update record
// gets a default row: nothing available and an empty status.
AgentUpdate update_row(const HostState& state, const std::string& id, const AgentStatus& status)
{
    AgentUpdate row;
    auto it = state.updates.find(id);
    if (it == state.updates.end())
        return row;
    const AgentUpdateState& entry = it->second;
    row.latest = entry.latest;
    // Without an installed version there is nothing to compare, so no update is offered.
    row.available = !status.version.empty() && version_is_newer(entry.latest, status.version);
    row.can_update = entry.can_update;
    row.command = entry.command;
    row.status = entry.status;
    row.message = entry.message;
    // The wait text is worked out from the running turns at every snapshot, so it follows them as
    // they end: two turns on this agent give "Waits for 2 chats to finish.", none gives
    // "Starting…". A message already stored by the job wins.
    if (entry.status == "waiting" && entry.message.empty()) {
        size_t chats = 0;
        for (const auto& [key, handle] : state.running) {
            if (handle->provider == id)
                ++chats;
        }
        if (chats == 0)
            row.message = "Starting\u2026";
        else if (chats == 1)
            row.message = "Waits for 1 chat to finish.";
        else
            row.message = fmt::format("Waits for {} chats to finish.", chats);
    }
    row.log = str_tail_bytes(entry.log, kSnapshotUpdateLogBytes);
    return row;
}

}  // namespace

HostSnapshot host_snapshot(Host& host)
{
    HostSnapshot snapshot;
    // Called before the lock is taken: the state's mutex is not recursive, so a host method that
    // locks it again would deadlock below.
    auto selected = host.selected_agent();
    auto choice = host.default_model_choice();

    auto locked = host.state.lock();
    const HostState& state = *locked;
    // Must outlive `status_of`, which returns a reference to it for an agent that has no status.
    const AgentStatus unchecked;
    auto status_of = [&](const std::string& id) -> const AgentStatus& {
        auto it = state.statuses.find(id);
        return it == state.statuses.end() ? unchecked : it->second;
    };
    const SettingsData settings = host.settings->settings_snapshot();
    const std::set<std::string> disabled(settings.disabled_models.begin(), settings.disabled_models.end());
    const uint64_t now = now_ms();

    if (selected) {
        const std::string id(selected->provider_id());
        const AgentStatus& status = status_of(id);
        ActiveAgent& agent = snapshot.agent;
        agent.id = id;
        agent.label = selected->display_name();
        agent.vendor = selected->vendor_name();
        agent.account = selected->plan_name();
        agent.docs_url = selected->docs_url();
        if (auto command = selected->install_command())
            agent.install_command = command->label;
        agent.checked = status.checked;
        agent.path = status.path;
        agent.version = status.version;
        // Absent auth stays absent, which keeps a failed check distinct from a signed-out account.
        if (status.auth)
            agent.auth = AuthStatus { status.auth->signed_in, status.auth->email, status.auth->plan, status.auth->api_billing };
        agent.error = status.error;
        agent.ready = status_is_ready(status);
    }

    for (const auto& provider : host.providers) {
        const std::string id(provider->provider_id());
        const AgentStatus& status = status_of(id);
        AgentRow row;
        row.id = id;
        row.label = provider->display_name();
        row.vendor = provider->vendor_name();
        row.account = provider->plan_name();
        row.ready = status_is_ready(status);
        row.installed = !status.path.empty();
        row.version = status.version;
        if (signed_in(status.auth)) {
            row.plan = status.auth->plan;
            row.email = status.auth->email;
        }
        row.private_sign_in = provider->private_sign_in();
        for (const AccountRecord& record : status.accounts) {
            AccountRow account;
            account.id = record.name;
            if (record.state) {
                account.email = record.state->email;
                // A signed-out account keeps its email but shows no plan.
                if (record.state->signed_in)
                    account.plan = record.state->plan;
                account.signed_in = record.state->signed_in;
                account.api_billing = record.state->api_billing;
            }
            account.active = record.name == status.account;
            const std::string key = account_key(id, record.name);
            // An expired mark counts as no limit: with `now` at 5000, a mark of 5000 leaves 0,
            // while 5001 is shown.
            if (auto mark = state.usage_marks.find(key); mark != state.usage_marks.end() && mark->second > now)
                account.limited_until = mark->second;
            account.removing = state.signing_out.contains(key);
            row.accounts.push_back(std::move(account));
        }
        for (const ModelInfo& model : provider->model_rows()) {
            ModelRow entry;
            entry.id = model.id;
            entry.label = model.label;
            entry.enabled = !disabled.contains(fmt::format("{}:{}", id, model.id));
            // Agent and model must both match, since a model id alone need not be unique across
            // agents.
            entry.is_default = choice && choice->first == id && choice->second == model.id;
            row.models.push_back(std::move(entry));
        }
        row.update = update_row(state, id, status);
        snapshot.agents.push_back(std::move(row));
    }

    snapshot.relay = state.relay;

    snapshot.turns.reserve(state.running.size());
    for (const auto& [key, handle] : state.running) {
        RunningTurn turn;
        turn.key = handle->chat_key;
        turn.chat_id = handle->chat;
        turn.site_url = handle->site_url;
        turn.prompt = handle->prompt;
        turn.provider = handle->provider;
        turn.model = handle->model_label;
        turn.started_at = handle->started_at;
        // Takes the turn's lock inside the state lock, the required order; the temporary holds it
        // until the string is copied.
        turn.activity = handle->live.lock()->activity;
        snapshot.turns.push_back(std::move(turn));
    }

    snapshot.recent.reserve(state.recent.size());
    for (const RecentTurnRecord& record : state.recent) {
        // Filled by position in RecentTurn's order, which differs from the record's; swapped
        // strings would still compile.
        snapshot.recent.push_back(RecentTurn { record.chat, record.site_url, record.prompt, record.provider,
            record.model_label, record.started_at, record.ended_at, record.status, record.error });
    }

    // The log is newest first, so stopping at the limit drops the oldest entries.
    for (size_t i = 0; i < state.log.size() && i < kSnapshotLogEntries; ++i)
        snapshot.log.push_back(state.log[i]);
    return snapshot;
}

}  // namespace brelvane
