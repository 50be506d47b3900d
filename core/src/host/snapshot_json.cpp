#include "host/snapshot_json.h"

#include "base/json_record.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <functional>
#include <span>

namespace brelvane {

// ---------------------------------------------------------------------------
// Writing

namespace {

// One object, its braces written by the writer's life.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : m_writer { out } { out += '{'; }
    ~ObjectWriter() { m_writer.out += '}'; }
    ObjectWriter(const ObjectWriter&) = delete;
    ObjectWriter& operator=(const ObjectWriter&) = delete;

    std::string& key(std::string_view name) { return json_member_key(m_writer, name); }
    void text(std::string_view name, std::string_view value) { write_str_field(m_writer, name, value); }
    void boolean(std::string_view name, bool value) { write_bool_field(m_writer, name, value); }
    void u64(std::string_view name, uint64_t value) { write_u64_field(m_writer, name, value); }

private:
    JsonObjectWriter m_writer;
};

template <class T, class Write>
void write_list(std::string& out, const std::vector<T>& items, Write write)
{
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        write(out, items[i]);
    }
    out += ']';
}

void write_auth(std::string& out, const AuthStatus& auth)
{
    ObjectWriter w(out);
    w.boolean("loggedIn", auth.logged_in);
    w.text("email", auth.email);
    w.text("plan", auth.plan);
    w.boolean("apiBilling", auth.api_billing);
}

void write_active_agent(std::string& out, const ActiveAgent& agent)
{
    ObjectWriter w(out);
    w.text("id", agent.id);
    w.text("label", agent.label);
    w.text("vendor", agent.vendor);
    w.text("account", agent.account);
    w.text("docsUrl", agent.docs_url);
    w.text("installCommand", agent.install_command);
    w.boolean("checked", agent.checked);
    w.text("path", agent.path);
    w.text("version", agent.version);
    std::string& auth = w.key("auth");
    if (agent.auth)
        write_auth(auth, *agent.auth);
    else
        auth += "null";
    w.text("error", agent.error);
    w.boolean("ready", agent.ready);
}

void write_account_row(std::string& out, const AccountRow& row)
{
    ObjectWriter w(out);
    w.text("id", row.id);
    w.text("email", row.email);
    w.text("plan", row.plan);
    w.boolean("signedIn", row.signed_in);
    w.boolean("apiBilling", row.api_billing);
    w.boolean("active", row.active);
    w.u64("limitedUntil", row.limited_until);
    w.boolean("removing", row.removing);
}

void write_model_row(std::string& out, const ModelRow& row)
{
    ObjectWriter w(out);
    w.text("id", row.id);
    w.text("label", row.label);
    w.boolean("enabled", row.enabled);
    w.boolean("default", row.is_default);
}

void write_agent_update(std::string& out, const AgentUpdate& update)
{
    ObjectWriter w(out);
    w.text("latest", update.latest);
    w.boolean("available", update.available);
    w.boolean("canUpdate", update.can_update);
    w.text("command", update.command);
    w.text("status", update.status);
    w.text("message", update.message);
    w.text("log", update.log);
}

void write_agent_row(std::string& out, const AgentRow& row)
{
    ObjectWriter w(out);
    w.text("id", row.id);
    w.text("label", row.label);
    w.text("vendor", row.vendor);
    w.text("account", row.account);
    w.boolean("ready", row.ready);
    w.boolean("installed", row.installed);
    w.text("version", row.version);
    w.text("plan", row.plan);
    w.text("email", row.email);
    w.boolean("privateSignIn", row.private_sign_in);
    write_list(w.key("accounts"), row.accounts, write_account_row);
    write_list(w.key("models"), row.models, write_model_row);
    write_agent_update(w.key("update"), row.update);
}

void write_tab(std::string& out, const Tab& tab)
{
    ObjectWriter w(out);
    w.text("id", tab.id);
    w.text("siteId", tab.site_id);
    w.text("siteUrl", tab.site_url);
    w.text("wpUser", tab.wp_user);
}

void write_relay_info(std::string& out, const RelayInfo& relay)
{
    ObjectWriter w(out);
    w.text("state", relay_status_name(relay.state));
    w.text("error", relay.error);
    std::string& agent = w.key("agent");
    if (relay.agent) {
        ObjectWriter a(agent);
        a.text("id", relay.agent->id);
        a.text("name", relay.agent->name);
    } else {
        agent += "null";
    }
    write_list(w.key("tabs"), relay.tabs, write_tab);
}

void write_running_turn(std::string& out, const RunningTurn& turn)
{
    ObjectWriter w(out);
    w.text("key", turn.key);
    w.u64("chatId", turn.chat_id);
    w.text("siteUrl", turn.site_url);
    w.text("prompt", turn.prompt);
    w.text("provider", turn.provider);
    w.text("model", turn.model);
    w.u64("startedAt", turn.started_at);
    w.text("activity", turn.activity);
}

void write_recent_turn(std::string& out, const RecentTurn& turn)
{
    ObjectWriter w(out);
    w.u64("chatId", turn.chat_id);
    w.text("siteUrl", turn.site_url);
    w.text("prompt", turn.prompt);
    w.text("provider", turn.provider);
    w.text("model", turn.model);
    w.u64("startedAt", turn.started_at);
    w.u64("endedAt", turn.ended_at);
    w.text("status", turn.status);
    w.text("error", turn.error);
}

void write_log_entry(std::string& out, const LogEntry& entry)
{
    ObjectWriter w(out);
    w.u64("time", entry.time);
    w.text("text", entry.text);
}

}  // namespace

void write_host_snapshot_members(std::string& out, const HostSnapshot& snapshot)
{
    out += ",\"agent\":";
    write_active_agent(out, snapshot.agent);
    out += ",\"agents\":";
    write_list(out, snapshot.agents, write_agent_row);
    out += ",\"relay\":";
    write_relay_info(out, snapshot.relay);
    out += ",\"turns\":";
    write_list(out, snapshot.turns, write_running_turn);
    out += ",\"recent\":";
    write_list(out, snapshot.recent, write_recent_turn);
    out += ",\"log\":";
    write_list(out, snapshot.log, write_log_entry);
}

std::string host_snapshot_json(const HostSnapshot& snapshot)
{
    std::string members;
    write_host_snapshot_members(members, snapshot);
    // The members without the comma in front of the first.
    return "{" + members.substr(1) + "}";
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using namespace record_fields;

FieldReader relay_state(RelayStatus& out) { return record(out, read_relay_state); }

}  // namespace

using namespace record_fields;

Result<RelayStatus> read_relay_state(const JsonNode& node)
{
    const std::string* tag = nullptr;
    if (node.is_string()) {
        tag = &node.text;
    } else if (node.is_object() && node.keys.size() == 1) {
        // The externally tagged form: {"connected": null} or {"connected": {}}.
        const JsonNode& value = node.children[0];
        if (!value.is_null() && !(value.is_object() && value.keys.empty()))
            return Error("unknown relay state");
        tag = &node.keys[0];
    } else {
        return Error("unknown relay state");
    }
    for (auto status : { RelayStatus::idle, RelayStatus::connecting, RelayStatus::connected, RelayStatus::replaced,
             RelayStatus::refused, RelayStatus::error }) {
        if (relay_status_name(status) == *tag)
            return status;
    }
    return Error("unknown relay state");
}

Result<AuthStatus> read_auth_status(const JsonNode& node)
{
    AuthStatus v;
    Field fields[] = { { "loggedIn", boolean(v.logged_in) }, { "email", text(v.email) }, { "plan", text(v.plan) },
        { "apiBilling", boolean(v.api_billing) } };
    return finish(read_fields(node, fields), v);
}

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

Result<AgentUpdate> read_agent_update(const JsonNode& node)
{
    AgentUpdate v;
    Field fields[] = { { "latest", text(v.latest), false }, { "available", boolean(v.available), false },
        { "canUpdate", boolean(v.can_update), false }, { "command", text(v.command), false },
        { "status", text(v.status), false }, { "message", text(v.message), false }, { "log", text(v.log), false } };
    return finish(read_fields(node, fields), v);
}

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

Result<RelayInfo> read_relay_info(const JsonNode& node)
{
    RelayInfo v;
    Field fields[] = { { "state", relay_state(v.state) }, { "error", text(v.error) },
        { "agent", optional_record(v.agent, read_agent_info), false }, { "tabs", list(v.tabs, read_tab) } };
    return finish(read_fields(node, fields), v);
}

Result<RunningTurn> read_running_turn(const JsonNode& node)
{
    RunningTurn v;
    Field fields[] = { { "key", text(v.key) }, { "chatId", u64(v.chat_id) }, { "siteUrl", text(v.site_url) },
        { "prompt", text(v.prompt) }, { "provider", text(v.provider) }, { "model", text(v.model) },
        { "startedAt", u64(v.started_at) }, { "activity", text(v.activity) } };
    return finish(read_fields(node, fields), v);
}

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
    if (!state_object.is_object())
        return Error("expected a record");
    HostSnapshot v;
    // Only the object form: the six keys stand among the state's own.
    Field fields[] = { { "agent", record(v.agent, read_active_agent) }, { "agents", list(v.agents, read_agent_row) },
        { "relay", record(v.relay, read_relay_info) }, { "turns", list(v.turns, read_running_turn) },
        { "recent", list(v.recent, read_recent_turn) }, { "log", list(v.log, read_log_entry) } };
    return finish(read_fields(state_object, fields), v);
}

}  // namespace brelvane
