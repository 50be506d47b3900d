#include "base/json_util.h"

#include "base/files.h"
#include "base/utf8.h"

#include <fmt/format.h>

namespace brelvane {

bool json_depth_within(std::string_view text, size_t limit)
{
    size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            in_string = true;
            break;
        case '[':
        case '{':
            if (++depth >= limit)
                return false;
            break;
        case ']':
        case '}':
            // An unbalanced close makes the text invalid; the parser says so.
            if (depth > 0)
                --depth;
            break;
        default:
            break;
        }
    }
    return true;
}

namespace {

// The parser takes a NUL byte for the end of the input, so whatever follows
// one would pass unseen. JSON has no place for a raw NUL.
bool parsable(std::string_view text, size_t max_depth)
{
    return text.find('\0') == std::string_view::npos && json_depth_within(text, max_depth);
}

}  // namespace

nlohmann::json parse_outside_json(std::string_view text, size_t max_depth)
{
    if (!parsable(text, max_depth))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, size_t max_depth)
{
    if (!parsable(text, max_depth))
        return nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    return nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, false);
}

std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path)
{
    auto bytes = read_file(path);
    if (!bytes || !is_valid_utf8(*bytes))
        return std::nullopt;
    nlohmann::json value = parse_outside_json(*bytes);
    if (value.is_discarded())
        return std::nullopt;
    return value;
}

void write_json_string(std::string& out, std::string_view text)
{
    // A byte that is not UTF-8 would make the whole line unreadable.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = lossy_utf8(text);
        text = repaired;
    }
    out += '"';
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            else
                out += c;
        }
    }
    out += '"';
}

std::string& json_member_key(JsonObjectWriter& writer, std::string_view key)
{
    if (!std::exchange(writer.first, false))
        writer.out += ',';
    write_json_string(writer.out, key);
    writer.out += ':';
    return writer.out;
}

void write_u64_field(JsonObjectWriter& writer, std::string_view key, uint64_t value)
{
    json_member_key(writer, key) += std::to_string(value);
}

void write_bool_field(JsonObjectWriter& writer, std::string_view key, bool value)
{
    json_member_key(writer, key) += value ? "true" : "false";
}

void write_str_field(JsonObjectWriter& writer, std::string_view key, std::string_view value)
{
    write_json_string(json_member_key(writer, key), value);
}

void write_opt_bool_field(JsonObjectWriter& writer, std::string_view key, std::optional<bool> value)
{
    json_member_key(writer, key) += !value ? "null" : (*value ? "true" : "false");
}

}  // namespace brelvane
