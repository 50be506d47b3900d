// Writing compact JSON records, as the window's lines and the host's part of
// them are written: strings escaped so that writing never fails, objects with
// their members in a fixed order, lists. Everything is appended to the one
// buffer of the line; nothing is built on the way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// Appends `text` as a JSON string: quote, backslash and control characters
// escaped (named escapes where JSON has them, else \u00xx), everything else
// raw; bytes that are not UTF-8 become U+FFFD, so a writer never fails.
void write_json_string(std::string& out, std::string_view text);

// An object being written compact: members after the first are led by ",".
// The caller writes the braces.
struct JsonObjectWriter {
    std::string& out;
    bool first = true;
};

// Writes the member's key and ":" and gives the buffer for its value.
std::string& json_member_key(JsonObjectWriter& writer, std::string_view key);
void write_u64_field(JsonObjectWriter& writer, std::string_view key, uint64_t value);
void write_bool_field(JsonObjectWriter& writer, std::string_view key, bool value);
void write_str_field(JsonObjectWriter& writer, std::string_view key, std::string_view value);
// true, false or null.
void write_opt_bool_field(JsonObjectWriter& writer, std::string_view key, std::optional<bool> value);

// The items as a list, each written by `write(out, item)`.
template <class T, class Write>
void write_json_list(std::string& out, const std::vector<T>& items, Write write)
{
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += ',';
        write(out, items[i]);
    }
    out += ']';
}

// The members `write_json_object` takes: a key and its value.
namespace json_members {

struct Text {
    std::string_view key;
    std::string_view value;
};

struct Boolean {
    std::string_view key;
    bool value;
};

struct U64 {
    std::string_view key;
    uint64_t value;
};

// A value its own writer appends: `write(out)`.
template <class Write>
struct Member {
    std::string_view key;
    Write write;
};

inline Text text(std::string_view key, std::string_view value) { return { key, value }; }
inline Boolean boolean(std::string_view key, bool value) { return { key, value }; }
inline U64 u64(std::string_view key, uint64_t value) { return { key, value }; }

template <class Write>
Member<Write> member(std::string_view key, Write write)
{
    return { key, std::move(write) };
}

// The value written by `write(out, value)`.
template <class T, class Write>
auto record(std::string_view key, const T& value, Write write)
{
    return member(key, [&value, write](std::string& out) { write(out, value); });
}

// The value written by `write(out, *value)`, or null.
template <class T, class Write>
auto nullable(std::string_view key, const std::optional<T>& value, Write write)
{
    return member(key, [&value, write](std::string& out) {
        if (value)
            write(out, *value);
        else
            out += "null";
    });
}

// The items as a list, each written by `write(out, item)`.
template <class T, class Write>
auto list(std::string_view key, const std::vector<T>& items, Write write)
{
    return member(key, [&items, write](std::string& out) { write_json_list(out, items, write); });
}

inline void write_member(JsonObjectWriter& writer, const Text& m) { write_str_field(writer, m.key, m.value); }
inline void write_member(JsonObjectWriter& writer, const Boolean& m) { write_bool_field(writer, m.key, m.value); }
inline void write_member(JsonObjectWriter& writer, const U64& m) { write_u64_field(writer, m.key, m.value); }

template <class Write>
void write_member(JsonObjectWriter& writer, const Member<Write>& m)
{
    m.write(json_member_key(writer, m.key));
}

}  // namespace json_members

// Appends the members in the order given.
template <class... Members>
void write_json_members(JsonObjectWriter& writer, const Members&... members)
{
    (json_members::write_member(writer, members), ...);
}

// The members as one object.
template <class... Members>
void write_json_object(std::string& out, const Members&... members)
{
    out += '{';
    JsonObjectWriter writer { out };
    write_json_members(writer, members...);
    out += '}';
}

}  // namespace brelvane
