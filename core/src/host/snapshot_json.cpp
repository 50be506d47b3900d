/*
 * Turns a host snapshot into compact JSON text and parsed JSON back into a snapshot, record by
 * record. Each record type has a writer that names its keys beside the values, and a reader that
 * binds the same keys to the fields of a fresh value. Outer records pass the functions of the
 * inner ones along, so both directions descend from the snapshot to its rows in the same way. A
 * writer and its reader must list their keys in the same order, because a record may also arrive
 * as a bare array of values. Nothing is shared between calls.
 */
#include "host/snapshot_json.h"

#include "base/json_record.h"
#include "base/json_writer.h"

namespace brelvane {

// ---------------------------------------------------------------------------
// Writing

namespace {

using namespace json_members;

// Handed to write_active_agent as the writer of its optional "auth" member. The first key is
// "loggedIn" here, while account rows use "signedIn" for their own flag.
void write_auth(std::string& out, const AuthStatus& auth)
{
    write_json_object(out, boolean("loggedIn", auth.logged_in), text("email", auth.email), text("plan", auth.plan),
        boolean("apiBilling", auth.api_billing));
}

// A key added here needs its entry at the same position in read_active_agent, or the array form
// would put values into the wrong fields.
void write_active_agent(std::string& out, const ActiveAgent& agent)
{
    write_json_object(out, text("id", agent.id), text("label", agent.label), text("vendor", agent.vendor),
        text("account", agent.account), text("docsUrl", agent.docs_url), text("installCommand", agent.install_command),
        boolean("checked", agent.checked), text("path", agent.path), text("version", agent.version),
        nullable("auth", agent.auth, write_auth), text("error", agent.error), boolean("ready", agent.ready));
}

void write_account_row(std::string& out, const AccountRow& row)
{
    write_json_object(out, text("id", row.id), text("email", row.email), text("plan", row.plan),
        boolean("signedIn", row.signed_in), boolean("apiBilling", row.api_billing), boolean("active", row.active),
        u64("limitedUntil", row.limited_until), boolean("removing", row.removing));
}

// The key "default" maps to is_default, since the bare word is reserved in C++ and cannot name a
// field.
void write_model_row(std::string& out, const ModelRow& row)
{
    write_json_object(out, text("id", row.id), text("label", row.label), boolean("enabled", row.enabled),
        boolean("default", row.is_default));
}

void write_agent_update(std::string& out, const AgentUpdate& update)
{
    write_json_object(out, text("latest", update.latest), boolean("available", update.available),
        boolean("canUpdate", update.can_update), text("command", update.command), text("status", update.status),
        text("message", update.message), text("log", update.log));
}

// Accounts and models are written through their own row writers. "update" is a plain record and
// not a nullable one, which fits read_agent_row, where the key is required.
void write_agent_row(std::string& out, const AgentRow& row)
{
    write_json_object(out, text("id", row.id), text("label", row.label), text("vendor", row.vendor),
        text("account", row.account), boolean("ready", row.ready), boolean("installed", row.installed),
        text("version", row.version), text("plan", row.plan), text("email", row.email),
        boolean("privateSignIn", row.private_sign_in), list("accounts", row.accounts, write_account_row),
        list("models", row.models, write_model_row),
        record("update", row.update, write_agent_update));
}

void write_agent_info(std::string& out, const AgentInfo& agent)
{
    write_json_object(out, text("id", agent.id), text("name", agent.name));
}

void write_tab(std::string& out, const Tab& tab)
{
    write_json_object(out, text("id", tab.id), text("siteId", tab.site_id), text("siteUrl", tab.site_url),
        text("wpUser", tab.wp_user));
}

// The state goes out as the name that relay_status_name gives. read_relay_state compares against
// the same function, so a renamed status changes on both sides at once.
void write_relay_info(std::string& out, const RelayInfo& relay)
{
    write_json_object(out, text("state", relay_status_name(relay.state)), text("error", relay.error),
        nullable("agent", relay.agent, write_agent_info), list("tabs", relay.tabs, write_tab));
}

void write_running_turn(std::string& out, const RunningTurn& turn)
{
    write_json_object(out, text("key", turn.key), u64("chatId", turn.chat_id), text("siteUrl", turn.site_url),
        text("prompt", turn.prompt), text("provider", turn.provider), text("model", turn.model),
        u64("startedAt", turn.started_at), text("activity", turn.activity));
}

// Unlike a running turn, a finished one has no "key" or "activity" and starts with "chatId". The
// two records are therefore not interchangeable in array form, where the position decides.
void write_recent_turn(std::string& out, const RecentTurn& turn)
{
    write_json_object(out, u64("chatId", turn.chat_id), text("siteUrl", turn.site_url), text("prompt", turn.prompt),
        text("provider", turn.provider), text("model", turn.model), u64("startedAt", turn.started_at),
        u64("endedAt", turn.ended_at), text("status", turn.status), text("error", turn.error));
}

void write_log_entry(std::string& out, const LogEntry& entry)
{
    write_json_object(out, u64("time", entry.time), text("text", entry.text));
}

}  // namespace

// Writes no braces: they belong to the caller, who may already have put members of its own into
// the object.
void write_host_snapshot_members(JsonObjectWriter& writer, const HostSnapshot& snapshot)
{
    write_json_members(writer, record("agent", snapshot.agent, write_active_agent),
        list("agents", snapshot.agents, write_agent_row), record("relay", snapshot.relay, write_relay_info),
        list("turns", snapshot.turns, write_running_turn), list("recent", snapshot.recent, write_recent_turn),
        list("log", snapshot.log, write_log_entry));
}

std::string host_snapshot_json(const HostSnapshot& snapshot)
{
    // The opening brace has to be in the text before the members are appended, and the closing one
    // follows by hand. The writer works on this same string, so out must be declared first.
    std::string out = "{";
    JsonObjectWriter writer { out };
    write_host_snapshot_members(writer, snapshot);
    out += '}';
    return out;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using namespace record_fields;

// Wraps read_relay_state as a field reader so that read_relay_info can list "state" in its table
// like any other key. The helper takes any reader function, even though a state is usually a plain
// string.
FieldReader relay_state(RelayStatus& out) { return record(out, read_relay_state); }

}  // namespace

using namespace record_fields;

Result<RelayStatus> read_relay_state(const JsonNode& node)
{
    // Points at text inside the node instead of copying it, which holds because the node outlives
    // this call.
    const std::string* tag = nullptr;
    if (node.is_string()) {
        tag = &node.text;
    } else if (node.is_object() && node.keys.size() == 1) {
        // The externally tagged form: {"connected": null} or {"connected": {}}.
        const JsonNode& value = node.children[0];
        // Only an empty payload is accepted, so {"connected": 1} and {"connected": []} fail, as
        // does an object with no key or with two.
        if (!value.is_null() && !(value.is_object() && value.keys.empty()))
            return Error("unknown relay state");
        tag = &node.keys[0];
    } else {
        return Error("unknown relay state");
    }
    // Each status that is to be readable must stand in this list. One left out would still be
    // written by write_relay_info, yet fail here when read back.
    for (auto status : { RelayStatus::idle, RelayStatus::connecting, RelayStatus::connected, RelayStatus::replaced,
             RelayStatus::refused, RelayStatus::error }) {
        if (relay_status_name(status) == *tag)
            return status;
    }
    // The comparison is exact, so a name in another letter case, such as "Connected", ends here
    // too.
    return Error("unknown relay state");
}

Result<AuthStatus> read_auth_status(const JsonNode& node)
{
    // The pattern for all record readers below: the value is declared first because the table's
    // entries write straight into its fields, and finish then joins the outcome of read_fields
    // with that value.
    AuthStatus v;
    Field fields[] = { { "loggedIn", boolean(v.logged_in) }, { "email", text(v.email) }, { "plan", text(v.plan) },
        { "apiBilling", boolean(v.api_billing) } };
    return finish(read_fields(node, fields), v);
}

// Only "auth" is marked false, meaning the key may be absent; the other eleven are required.
Result<ActiveAgent> read_active_agent(const JsonNode& node)
{
    ActiveAgent v;
    Field fields[] = { { "id", text(v.id) }, { "label", text(v.label) }, { "vendor", text(v.vendor) },
        { "account", text(v.account) }, { "docsUrl", text(v.docs_url) }, { "installCommand", text(v.install_command) },
        { "checked", boolean(v.checked) }, { "path", text(v.path) }, { "version", text(v.version) },
        { "auth", optional_record(v.auth, read_auth_status), false }, { "error", text(v.error) },
        { "ready", boolean(v.ready) } };
    return finish(read_fields(node, fields), v);
}

// No key is required here, so an empty object reads as a row whose fields keep their initial
// values. One that is present must still have the right type.
Result<AccountRow> read_account_row(const JsonNode& node)
{
    AccountRow v;
    Field fields[] = { { "id", text(v.id), false }, { "email", text(v.email), false }, { "plan", text(v.plan), false },
        { "signedIn", boolean(v.signed_in), false }, { "apiBilling", boolean(v.api_billing), false },
        { "active", boolean(v.active), false }, { "limitedUntil", u64(v.limited_until), false },
        { "removing", boolean(v.removing), false } };
    return finish(read_fields(node, fields), v);
}

Result<ModelRow> read_model_row(const JsonNode& node)
{
    ModelRow v;
    Field fields[] = { { "id", text(v.id) }, { "label", text(v.label) }, { "enabled", boolean(v.enabled) },
        { "default", boolean(v.is_default) } };
    return finish(read_fields(node, fields), v);
}

// As with account rows, each key may be absent, so {} is a valid update. The "update" key itself
// must still be there in the agent row.
Result<AgentUpdate> read_agent_update(const JsonNode& node)
{
    AgentUpdate v;
    Field fields[] = { { "latest", text(v.latest), false }, { "available", boolean(v.available), false },
        { "canUpdate", boolean(v.can_update), false }, { "command", text(v.command), false },
        { "status", text(v.status), false }, { "message", text(v.message), false }, { "log", text(v.log), false } };
    return finish(read_fields(node, fields), v);
}

// All keys are required at this level, even when the lists are empty: "accounts": [] is accepted,
// a missing "accounts" is not.
Result<AgentRow> read_agent_row(const JsonNode& node)
{
    AgentRow v;
    Field fields[] = { { "id", text(v.id) }, { "label", text(v.label) }, { "vendor", text(v.vendor) },
        { "account", text(v.account) }, { "ready", boolean(v.ready) }, { "installed", boolean(v.installed) },
        { "version", text(v.version) }, { "plan", text(v.plan) }, { "email", text(v.email) },
        { "privateSignIn", boolean(v.private_sign_in) }, { "accounts", list(v.accounts, read_account_row) },
        { "models", list(v.models, read_model_row) }, { "update", record(v.update, read_agent_update) } };
    return finish(read_fields(node, fields), v);
}

Result<AgentInfo> read_agent_info(const JsonNode& node)
{
    AgentInfo v;
    Field fields[] = { { "id", text(v.id) }, { "name", text(v.name) } };
    return finish(read_fields(node, fields), v);
}

Result<Tab> read_tab(const JsonNode& node)
{
    Tab v;
    Field fields[] = { { "id", text(v.id) }, { "siteId", text(v.site_id) }, { "siteUrl", text(v.site_url) },
        { "wpUser", text(v.wp_user) } };
    return finish(read_fields(node, fields), v);
}

// "agent" may be left out, matching the optional field that write_relay_info writes as nullable.
// "tabs" must be present even when nothing is connected.
Result<RelayInfo> read_relay_info(const JsonNode& node)
{
    RelayInfo v;
    Field fields[] = { { "state", relay_state(v.state) }, { "error", text(v.error) },
        { "agent", optional_record(v.agent, read_agent_info), false }, { "tabs", list(v.tabs, read_tab) } };
    return finish(read_fields(node, fields), v);
}

// All eight keys are required, and their order follows write_running_turn, with "key" first and
// "activity" last.
Result<RunningTurn> read_running_turn(const JsonNode& node)
{
    RunningTurn v;
    Field fields[] = { { "key", text(v.key) }, { "chatId", u64(v.chat_id) }, { "siteUrl", text(v.site_url) },
        { "prompt", text(v.prompt) }, { "provider", text(v.provider) }, { "model", text(v.model) },
        { "startedAt", u64(v.started_at) }, { "activity", text(v.activity) } };
    return finish(read_fields(node, fields), v);
}

// The order follows write_recent_turn. "error" is required even for a turn that has none, which
// then carries an empty text.
Result<RecentTurn> read_recent_turn(const JsonNode& node)
{
    RecentTurn v;
    Field fields[] = { { "chatId", u64(v.chat_id) }, { "siteUrl", text(v.site_url) }, { "prompt", text(v.prompt) },
        { "provider", text(v.provider) }, { "model", text(v.model) }, { "startedAt", u64(v.started_at) },
        { "endedAt", u64(v.ended_at) }, { "status", text(v.status) }, { "error", text(v.error) } };
    return finish(read_fields(node, fields), v);
}

Result<LogEntry> read_log_entry(const JsonNode& node)
{
    LogEntry v;
    Field fields[] = { { "time", u64(v.time) }, { "text", text(v.text) } };
    return finish(read_fields(node, fields), v);
}

Result<HostSnapshot> read_host_snapshot(const JsonNode& state_object)
{
    // The other readers leave the shape of the node to read_fields, which would also accept an
    // array.
    if (!state_object.is_object())
        return Error("expected a record");
    HostSnapshot v;
    // Only the object form: the six keys stand among the state's own.
    Field fields[] = { { "agent", record(v.agent, read_active_agent) }, { "agents", list(v.agents, read_agent_row) },
        { "relay", record(v.relay, read_relay_info) }, { "turns", list(v.turns, read_running_turn) },
        { "recent", list(v.recent, read_recent_turn) }, { "log", list(v.log, read_log_entry) } };
    // All six members are required, so an empty object fails, and an error in any nested row fails
    // the whole snapshot.
    return finish(read_fields(state_object, fields), v);
}

}  // namespace brelvane
