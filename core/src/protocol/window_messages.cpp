/*
 * Turns the app's messages to the window into single JSON objects and back. The outer key,
 * "state", "reply" or "focus", tells the forms apart: serialize picks it from the variant, and
 * parse_to_window finds it by trying one reader after another. Each nested record has a write
 * function and a read function that must agree on key names, so a renamed key has to change in
 * both. Between the two directions, batch_window_texts thins out serialized messages by looking at
 * their first bytes, which ties it to the exact text serialize produces.
 */
#include "protocol/window_messages.h"

#include "base/json_record.h"
#include "host/snapshot_json.h"

#include <fmt/format.h>

#include <utility>

namespace brelvane {

// The starting value read_update_info fills in, so fields the reader leaves untouched keep these
// defaults.
UpdateInfo update_info_default() { return UpdateInfo {}; }

// Compares member by member, with the host part last so that a difference in the app's own fields
// settles the result first. A member added to Snapshot must be added here too, or a change in it
// alone would compare as equal.
bool operator==(const Snapshot& a, const Snapshot& b)
{
    return a.app == b.app && a.pairing == b.pairing && a.install == b.install && a.login == b.login
        && a.update == b.update && a.account_error == b.account_error && a.host == b.host;
}

// ---------------------------------------------------------------------------
// Writing

void write_cmd_tag(JsonObjectWriter& writer, std::string_view tag) { write_str_field(writer, "cmd", tag); }

namespace {

using namespace json_members;

void write_app_info(std::string& out, const AppInfo& app)
{
    write_json_object(out, text("version", app.version), text("platform", app.platform),
        boolean("onboarded", app.onboarded), boolean("autostart", app.autostart), boolean("keyStore", app.key_store),
        boolean("switchAtLimit", app.switch_at_limit));
}

void write_browser_connect(std::string& out, const BrowserConnect& browser)
{
    write_json_object(out, boolean("running", browser.running), text("url", browser.url), text("error", browser.error));
}

void write_pairing_info(std::string& out, const PairingInfo& pairing)
{
    write_json_object(out, boolean("paired", pairing.paired), text("relayUrl", pairing.relay_url),
        boolean("staging", pairing.staging), record("browser", pairing.browser, write_browser_connect));
}

void write_install_info(std::string& out, const InstallInfo& install)
{
    // The code is optional, so it goes through nullable, whose lambda writes the decimal digits
    // when there is a value; it is read back with optional_i32.
    write_json_object(out, boolean("running", install.running), text("log", install.log),
        nullable("code", install.code, [](std::string& value, int32_t code) { value += std::to_string(code); }));
}

void write_login_info(std::string& out, const LoginInfo& login)
{
    write_json_object(out, boolean("running", login.running), text("url", login.url), text("log", login.log),
        text("error", login.error), boolean("adding", login.adding), text("added", login.added));
}

void write_update_info(std::string& out, const UpdateInfo& update)
{
    write_json_object(
        out, text("status", update.status), text("version", update.version), u64("percent", update.percent));
}

void write_snapshot(std::string& out, const Snapshot& s)
{
    // The braces are written by hand because the host's members go into this same object, beside
    // "app" and "pairing", not under a key of their own. Both calls share one writer so that the
    // second continues the object the first began. Host keys must therefore not clash with the
    // app's.
    out += '{';
    JsonObjectWriter writer { out };
    write_json_members(writer, record("app", s.app, write_app_info), record("pairing", s.pairing, write_pairing_info),
        record("install", s.install, write_install_info), record("login", s.login, write_login_info),
        record("update", s.update, write_update_info), text("accountError", s.account_error));
    write_host_snapshot_members(writer, s.host);
    out += '}';
}

void write_pair_result(std::string& out, const PairResult& result)
{
    write_json_object(out, boolean("ok", result.ok), text("error", result.error));
}

}  // namespace

void ToWindow::serialize(std::string& out) const
{
    // A State without a snapshot is written as a default Snapshot, so the pointer may be null here
    // and the line still carries a full record. "state" must stay the first key, with no space
    // before it, for batch_window_texts to recognise the text.
    if (const auto* state = std::get_if<State>(&form)) {
        if (state->snapshot)
            write_json_object(out, record("state", *state->snapshot, write_snapshot));
        else
            write_json_object(out, record("state", Snapshot {}, write_snapshot));
    } else if (const auto* reply = std::get_if<Reply>(&form)) {
        write_json_object(out, u64("reply", reply->reply), record("result", reply->result, write_pair_result));
    } else {
        write_json_object(out, boolean("focus", std::get<Focus>(form).focus));
    }
}

std::string to_window_json(const ToWindow& message)
{
    std::string out;
    out.reserve(128);
    message.serialize(out);
    return out;
}

// Keeps the newest state and every other message, in their order: [state 1, reply, state 2, focus]
// gives last_state 2 and leaves [reply, state 2, focus]. Older states can go because each one
// carries the whole snapshot. Works on the text alone, without parsing it again.
std::vector<std::string> batch_window_texts(std::vector<std::string> batch)
{
    auto is_state = [](const std::string& text) { return text.starts_with("{\"state\""); };
    // One past the last index stands for no state at all; the second loop never reaches it, so
    // such a batch passes through unchanged.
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
    // Each field entry writes straight into a member of v, so v is declared before the table and
    // starts from its defaults. The other record readers below follow the same pattern.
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
    // The percent is read as a 32-bit number although the writer passes it through u64, so the
    // reader sets the narrower range.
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
    // This key carries no trailing false, unlike the fields of the nested records: a line without
    // "state" has to fail here, or parse_to_window would never get to the reply and focus readers.
    Field fields[] = { { "state", record(snapshot, Snapshot::deserialize) } };
    if (auto read = read_fields(node, fields); !read)
        return std::move(read).error();
    // The snapshot moves to the heap only after a successful read, so a State made from a line
    // never holds a null pointer.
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

// Reads the same node twice, first for the app's keys and then for the host's, because
// write_snapshot puts both in one flat object. An error in either pass rejects the whole snapshot,
// so a half-filled one is never returned.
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

// Text that is not valid JSON fails at once; otherwise the readers run in turn and the first
// success wins. For {"focus":true} the state and reply readers fail before read_focus accepts it.
// The readers take the node by const reference, so a failed attempt leaves it unchanged for the
// next.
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
        // Keeps the earliest error and drops later ones, so a line that no reader accepts is
        // normally reported with read_state's text, even if it was meant as a reply.
        if (first_failure.message.empty())
            first_failure = std::move(message).error();
    }
    return first_failure;
}

}  // namespace brelvane
