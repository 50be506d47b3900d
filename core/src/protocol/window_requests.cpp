/*
 * Turns window commands into JSON request lines and reads such lines back, with both directions
 * driven by one table. A row gives a command's tag and its fields; `request_json` writes the
 * fields in row order, and `Command::deserialize` looks the same ones up by key, so their order on
 * the line is free. `parse_request` takes the "id" out first and hands the remaining members on.
 * `RequestWriter` holds the running number and the last pair id on the window's side.
 */
#include "protocol/window_requests.h"

#include "protocol/window_messages.h"

#include <fmt/format.h>

#include <utility>

namespace brelvane {

namespace {

// A new value needs a name in `field_key` and a case in exactly one of the three accessors below.
// The writer and the reader dereference the last accessor they try without a null check.
enum class FieldId : uint8_t { provider, model, account, code, text, key, url, enabled, on, staging, onboarded, autostart };

struct CommandForm {
    std::string_view tag;
    std::vector<FieldId> fields;
};

// Rows are found by the numeric value of `CommandKind`, so their order must match the enum's. A
// swapped pair would still compile, yet would send one command under the other's tag. Too few rows
// compile as well and leave empty ones at the end.
const std::array<CommandForm, kCommandKinds>& forms()
{
    using F = FieldId;
    static const std::array<CommandForm, kCommandKinds> table { {
        { "selectAgent", { F::provider } },
        { "refreshAgent", {} },
        { "setModelEnabled", { F::provider, F::model, F::enabled } },
        { "setDefaultModel", { F::provider, F::model } },
        { "installAgent", {} },
        { "cancelInstall", {} },
        { "signIn", {} },
        { "addAccount", { F::provider } },
        { "useAccount", { F::provider, F::account } },
        { "removeAccount", { F::provider, F::account } },
        { "setSwitchAtLimit", { F::on } },
        { "sendSignInCode", { F::code } },
        { "cancelSignIn", {} },
        { "pair", { F::text } },
        { "connectWithBrowser", { F::staging } },
        { "cancelConnect", {} },
        { "unpair", {} },
        { "reconnect", {} },
        { "updateSettings", { F::onboarded, F::autostart } },
        { "stopTurn", { F::key } },
        { "openExternal", { F::url } },
        { "checkForUpdates", {} },
        { "restartToUpdate", {} },
        { "updateAgent", { F::provider } },
        { "updateAllAgents", {} },
        { "cancelAgentUpdate", { F::provider } },
    } };
    return table;
}

std::string_view field_key(FieldId id)
{
    switch (id) {
    case FieldId::provider: return "provider";
    case FieldId::model: return "model";
    case FieldId::account: return "account";
    case FieldId::code: return "code";
    case FieldId::text: return "text";
    case FieldId::key: return "key";
    case FieldId::url: return "url";
    case FieldId::enabled: return "enabled";
    case FieldId::on: return "on";
    case FieldId::staging: return "staging";
    case FieldId::onboarded: return "onboarded";
    case FieldId::autostart: return "autostart";
    }
    return "";
}

// Gives the member a text field is stored in, or null when `id` is of another type; callers use
// that null to find the type. With a const `Command` the result is a pointer to const, so one
// template serves both writer and reader.
template <class C>
auto text_field(C& c, FieldId id) -> decltype(&c.provider)
{
    switch (id) {
    case FieldId::provider: return &c.provider;
    case FieldId::model: return &c.model;
    case FieldId::account: return &c.account;
    case FieldId::code: return &c.code;
    case FieldId::text: return &c.text;
    case FieldId::key: return &c.key;
    case FieldId::url: return &c.url;
    default: return nullptr;
    }
}

template <class C>
auto bool_field(C& c, FieldId id) -> decltype(&c.enabled)
{
    switch (id) {
    case FieldId::enabled: return &c.enabled;
    case FieldId::on: return &c.on;
    case FieldId::staging: return &c.staging;
    default: return nullptr;
    }
}

// These two settings have a third state, unset, which lets `updateSettings` carry one of them and
// leave the other open.
template <class C>
auto opt_bool_field(C& c, FieldId id) -> decltype(&c.onboarded)
{
    switch (id) {
    case FieldId::onboarded: return &c.onboarded;
    case FieldId::autostart: return &c.autostart;
    default: return nullptr;
    }
}

// Accepts the tag or the position: "pair" and 13 both give `CommandKind::pair`, while 26 is one
// past the last row and is refused. The range check must come before the cast, since the result is
// used as an index into the table.
Result<CommandKind> read_tag(const JsonNode& node)
{
    if (node.is_string()) {
        for (size_t i = 0; i < kCommandKinds; ++i) {
            if (forms()[i].tag == node.text)
                return static_cast<CommandKind>(i);
        }
        return Error("unknown command");
    }
    if (node.kind == JsonNode::Kind::Unsigned && node.unsigned_integer < kCommandKinds)
        return static_cast<CommandKind>(node.unsigned_integer);
    return Error("unknown command");
}

}  // namespace

std::string_view command_tag(CommandKind kind) { return forms()[static_cast<size_t>(kind)].tag; }

// For id 7 and a `stopTurn` command with key "a" the text is {"id":7,"cmd":"stopTurn","key":"a"}.
// Fields outside the command's row are left out even if they are set.
std::string request_json(uint64_t id, const Command& command)
{
    std::string out;
    out.reserve(128);
    out += '{';
    JsonObjectWriter w { out };
    write_u64_field(w, "id", id);
    const CommandForm& form = forms()[static_cast<size_t>(command.kind)];
    write_cmd_tag(w, form.tag);
    for (FieldId field : form.fields) {
        if (const std::string* t = text_field(command, field))
            write_str_field(w, field_key(field), *t);
        else if (const bool* b = bool_field(command, field))
            write_bool_field(w, field_key(field), *b);
        else
            write_opt_bool_field(w, field_key(field), *opt_bool_field(command, field));
    }
    out += '}';
    return out;
}

// `keys` and `values` run in parallel. Members that the command's row does not name are passed
// over without an error. After a failure some texts may already have been moved out of `values`,
// so it can't be read a second time.
Result<Command> Command::deserialize(const std::vector<std::string>& keys, std::vector<JsonNode>& values)
{
    JsonNode* tag = nullptr;
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i] != "cmd")
            continue;
        if (tag)
            return Error("duplicate field `cmd`");
        tag = &values[i];
    }
    if (!tag)
        return Error("missing field `cmd`");
    auto kind = read_tag(*tag);
    if (!kind)
        return std::move(kind).error();

    Command command;
    command.kind = *kind;
    const CommandForm& form = forms()[static_cast<size_t>(*kind)];
    for (FieldId field : form.fields) {
        const std::string_view key = field_key(field);
        JsonNode* value = nullptr;
        // The scan goes on after a match so that a second member with the same key is an error and
        // neither value silently wins.
        for (size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] != key)
                continue;
            if (value)
                return Error(fmt::format("duplicate field `{}`", key));
            value = &values[i];
        }
        // Optional fields come first because for them a missing member and null both mean unset;
        // for the other fields a missing member ends the read.
        if (std::optional<bool>* opt = opt_bool_field(command, field)) {
            if (!value || value->is_null())
                opt->reset();
            else if (value->kind == JsonNode::Kind::Bool)
                *opt = value->boolean;
            else
                return Error(fmt::format("field `{}`: expected true, false or null", key));
            continue;
        }
        if (!value)
            return Error(fmt::format("missing field `{}`", key));
        if (std::string* t = text_field(command, field)) {
            if (!value->is_string())
                return Error(fmt::format("field `{}`: expected a string", key));
            *t = std::move(value->text);
        } else {
            if (value->kind != JsonNode::Kind::Bool)
                return Error(fmt::format("field `{}`: expected true or false", key));
            *bool_field(command, field) = value->boolean;
        }
    }
    return command;
}

// "id" may stand anywhere in the object. It is kept apart from the command's members and must be
// an unsigned integer, so -1 or "1" is refused.
Result<Request> parse_request(std::string_view line)
{
    auto parsed = parse_strict_json(line);
    if (!parsed)
        return std::move(parsed).error();
    JsonNode& node = *parsed;
    if (!node.is_object())
        return Error("a request is an object");

    std::optional<uint64_t> id;
    std::vector<std::string> keys;
    std::vector<JsonNode> values;
    for (size_t i = 0; i < node.keys.size(); ++i) {
        if (node.keys[i] == "id") {
            if (id)
                return Error("duplicate field `id`");
            if (node.children[i].kind != JsonNode::Kind::Unsigned)
                return Error("field `id`: expected an unsigned integer");
            id = node.children[i].unsigned_integer;
            continue;
        }
        keys.push_back(std::move(node.keys[i]));
        values.push_back(std::move(node.children[i]));
    }
    if (!id)
        return Error("missing field `id`");
    auto command = Command::deserialize(keys, values);
    if (!command)
        return std::move(command).error();
    return Request { *id, std::move(*command) };
}

// The list is emptied before the first write, so a command that `write_line` adds to `outgoing`
// stays there for the next call.
bool RequestWriter::write_pending(std::vector<Command>& outgoing, const std::function<bool(std::string_view)>& write_line)
{
    std::vector<Command> commands = std::exchange(outgoing, {});
    bool all_written = true;
    for (const Command& command : commands) {
        if (m_smoke)
            continue;
        // The number is used up even if the write fails: starting at 5, two commands get 5 and 6
        // whether or not the first one went out. With two pair commands in one call, the later id
        // is the one kept.
        const uint64_t id = m_next_id++;
        if (command.kind == CommandKind::pair)
            m_pair_id = id;
        std::string line = request_json(id, command);
        line += '\n';
        if (!write_line(line))
            all_written = false;
    }
    return all_written;
}

}  // namespace brelvane
