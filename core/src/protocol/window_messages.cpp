#include "protocol/window_messages.h"

#include "base/json_record.h"
#include "host/snapshot_json.h"

#include <fmt/format.h>

#include <utility>

namespace brelvane {

UpdateInfo update_info_default() { return UpdateInfo {}; }

bool operator==(const Snapshot& a, const Snapshot& b)
{
    return a.app == b.app && a.pairing == b.pairing && a.install == b.install && a.login == b.login
        && a.update == b.update && a.account_error == b.account_error && a.host == b.host;
}

// ---------------------------------------------------------------------------
// Object writer helpers

void write_cmd_tag(JsonObjectWriter& writer, std::string_view tag) { write_str_field(writer, "cmd", tag); }

// ---------------------------------------------------------------------------
// Writing

namespace {

void write_snapshot(std::string& out, const Snapshot& s)
{
    out += '{';
    JsonObjectWriter top { out };

    json_member_key(top, "app");
    {
        JsonObjectWriter w { out };
        out += '{';
        write_str_field(w, "version", s.app.version);
        write_str_field(w, "platform", s.app.platform);
        write_bool_field(w, "onboarded", s.app.onboarded);
        write_bool_field(w, "autostart", s.app.autostart);
        write_bool_field(w, "keyStore", s.app.key_store);
        write_bool_field(w, "switchAtLimit", s.app.switch_at_limit);
        out += '}';
    }
    json_member_key(top, "pairing");
    {
        JsonObjectWriter w { out };
        out += '{';
        write_bool_field(w, "paired", s.pairing.paired);
        write_str_field(w, "relayUrl", s.pairing.relay_url);
        write_bool_field(w, "staging", s.pairing.staging);
        json_member_key(w, "browser");
        JsonObjectWriter b { out };
        out += '{';
        write_bool_field(b, "running", s.pairing.browser.running);
        write_str_field(b, "url", s.pairing.browser.url);
        write_str_field(b, "error", s.pairing.browser.error);
        out += "}}";
    }
    json_member_key(top, "install");
    {
        JsonObjectWriter w { out };
        out += '{';
        write_bool_field(w, "running", s.install.running);
        write_str_field(w, "log", s.install.log);
        std::string& code = json_member_key(w, "code");
        if (s.install.code)
            code += std::to_string(*s.install.code);
        else
            code += "null";
        out += '}';
    }
    json_member_key(top, "login");
    {
        JsonObjectWriter w { out };
        out += '{';
        write_bool_field(w, "running", s.login.running);
        write_str_field(w, "url", s.login.url);
        write_str_field(w, "log", s.login.log);
        write_str_field(w, "error", s.login.error);
        write_bool_field(w, "adding", s.login.adding);
        write_str_field(w, "added", s.login.added);
        out += '}';
    }
    json_member_key(top, "update");
    {
        JsonObjectWriter w { out };
        out += '{';
        write_str_field(w, "status", s.update.status);
        write_str_field(w, "version", s.update.version);
        write_u64_field(w, "percent", s.update.percent);
        out += '}';
    }
    write_str_field(top, "accountError", s.account_error);
    write_host_snapshot_members(out, s.host);
    out += '}';
}

}  // namespace

void ToWindow::serialize(std::string& out) const
{
    if (const auto* state = std::get_if<State>(&form)) {
        out += "{\"state\":";
        if (state->snapshot)
            write_snapshot(out, *state->snapshot);
        else
            write_snapshot(out, Snapshot {});
        out += '}';
    } else if (const auto* reply = std::get_if<Reply>(&form)) {
        out += '{';
        JsonObjectWriter w { out };
        write_u64_field(w, "reply", reply->reply);
        json_member_key(w, "result");
        JsonObjectWriter r { out };
        out += '{';
        write_bool_field(r, "ok", reply->result.ok);
        write_str_field(r, "error", reply->result.error);
        out += "}}";
    } else {
        out += '{';
        JsonObjectWriter w { out };
        write_bool_field(w, "focus", std::get<Focus>(form).focus);
        out += '}';
    }
}

std::string to_window_json(const ToWindow& message)
{
    std::string out;
    out.reserve(128);
    message.serialize(out);
    return out;
}

std::vector<std::string> batch_window_texts(std::vector<std::string> batch)
{
    auto is_state = [](const std::string& text) { return text.starts_with("{\"state\""); };
    size_t last_state = batch.size();
    for (size_t i = 0; i < batch.size(); ++i) {
        if (is_state(batch[i]))
            last_state = i;
    }
    std::vector<std::string> kept;
    kept.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
        if (i == last_state || !is_state(batch[i]))
            kept.push_back(std::move(batch[i]));
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

using namespace record_fields;

Result<AppInfo> read_app_info(const JsonNode& node)
{
    AppInfo v;
    Field fields[] = { { "version", text(v.version), false }, { "platform", text(v.platform), false },
        { "onboarded", boolean(v.onboarded), false }, { "autostart", boolean(v.autostart), false },
        { "keyStore", boolean(v.key_store), false }, { "switchAtLimit", boolean(v.switch_at_limit), false } };
    return finish(read_fields(node, fields), v);
}

Result<BrowserConnect> read_browser_connect(const JsonNode& node)
{
    BrowserConnect v;
    Field fields[] = { { "running", boolean(v.running), false }, { "url", text(v.url), false },
        { "error", text(v.error), false } };
    return finish(read_fields(node, fields), v);
}

Result<PairingInfo> read_pairing_info(const JsonNode& node)
{
    PairingInfo v;
    Field fields[] = { { "paired", boolean(v.paired), false }, { "relayUrl", text(v.relay_url), false },
        { "staging", boolean(v.staging), false }, { "browser", record(v.browser, read_browser_connect), false } };
    return finish(read_fields(node, fields), v);
}

Result<InstallInfo> read_install_info(const JsonNode& node)
{
    InstallInfo v;
    Field fields[] = { { "running", boolean(v.running), false }, { "log", text(v.log), false },
        { "code", optional_i32(v.code), false } };
    return finish(read_fields(node, fields), v);
}

Result<LoginInfo> read_login_info(const JsonNode& node)
{
    LoginInfo v;
    Field fields[] = { { "running", boolean(v.running), false }, { "url", text(v.url), false },
        { "log", text(v.log), false }, { "error", text(v.error), false }, { "adding", boolean(v.adding), false },
        { "added", text(v.added), false } };
    return finish(read_fields(node, fields), v);
}

Result<UpdateInfo> read_update_info(const JsonNode& node)
{
    UpdateInfo v = update_info_default();
    Field fields[] = { { "status", text(v.status), false }, { "version", text(v.version), false },
        { "percent", u32(v.percent), false } };
    return finish(read_fields(node, fields), v);
}

Result<PairResult> read_pair_result(const JsonNode& node)
{
    PairResult v;
    Field fields[] = { { "ok", boolean(v.ok), false }, { "error", text(v.error), false } };
    return finish(read_fields(node, fields), v);
}

Result<ToWindow> read_state(const JsonNode& node)
{
    Snapshot snapshot;
    Field fields[] = { { "state", record(snapshot, Snapshot::deserialize) } };
    if (auto read = read_fields(node, fields); !read)
        return std::move(read).error();
    return ToWindow { ToWindow::State { std::make_unique<Snapshot>(std::move(snapshot)) } };
}

Result<ToWindow> read_reply(const JsonNode& node)
{
    ToWindow::Reply reply;
    Field fields[] = { { "reply", u64(reply.reply) }, { "result", record(reply.result, read_pair_result) } };
    if (auto read = read_fields(node, fields); !read)
        return std::move(read).error();
    return ToWindow { std::move(reply) };
}

Result<ToWindow> read_focus(const JsonNode& node)
{
    ToWindow::Focus focus;
    Field fields[] = { { "focus", boolean(focus.focus) } };
    if (auto read = read_fields(node, fields); !read)
        return std::move(read).error();
    return ToWindow { focus };
}

}  // namespace

Result<Snapshot> Snapshot::deserialize(const JsonNode& node)
{
    if (!node.is_object())
        return Error("expected a record");
    Snapshot v;
    Field fields[] = { { "app", record(v.app, read_app_info), false },
        { "pairing", record(v.pairing, read_pairing_info), false },
        { "install", record(v.install, read_install_info), false },
        { "login", record(v.login, read_login_info), false }, { "update", record(v.update, read_update_info), false },
        { "accountError", text(v.account_error), false } };
    if (auto read = read_fields(node, fields); !read)
        return std::move(read).error();
    // The host reader skips the app's own keys.
    auto host = read_host_snapshot(node);
    if (!host)
        return std::move(host).error();
    v.host = std::move(*host);
    return v;
}

Result<ToWindow> parse_to_window(std::string_view line)
{
    auto parsed = parse_strict_json(line);
    if (!parsed)
        return std::move(parsed).error();
    const JsonNode& node = *parsed;
    Error first_failure;
    for (auto reader : { read_state, read_reply, read_focus }) {
        auto message = reader(node);
        if (message)
            return message;
        if (first_failure.message.empty())
            first_failure = std::move(message).error();
    }
    return first_failure;
}

}  // namespace brelvane
