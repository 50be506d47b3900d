/*
 * Appends members to one buffer: the field writers go through json_member_key, which adds the
 * comma, key and colon and returns that buffer for the value. A value must follow each key at
 * once, or the output is not valid JSON.
 */
#include "base/json_writer.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <utility>

namespace brelvane {

void write_json_string(std::string& out, std::string_view text)
{
    // A byte that is not UTF-8 would make the whole line unreadable.
    std::string repaired;
    if (!is_valid_utf8(text)) {
        // `text` now views `repaired`, which is declared outside this block so that it lives
        // through the loop below.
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
    // The exchange clears `first` and gives its old value, so only later members get a comma.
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
