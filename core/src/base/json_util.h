// Readers of JSON that came from outside (agent output, files, replies of
// servers). Parsing goes through one entry that refuses nesting deeper than
// a fixed limit before any value is built: the JSON library's serializer and
// copies recurse, and a line nested 20,000 levels deep would overflow the
// stack. A member that may be missing or of another type is simply not there.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// Arrays and objects nested this deep are refused: far more than any agent or
// server sends, and far less than the stack allows a recursion.
inline constexpr size_t kMaxJsonDepth = 512;

// Whether no array or object in `text` is nested `limit` or more levels deep
// (the outermost is level 1), counted outside strings. Says nothing of
// whether `text` is valid JSON.
bool json_depth_within(std::string_view text, size_t limit = kMaxJsonDepth);

// The one parse of outside JSON: a discarded value (`is_discarded()`) when
// `text` is not exactly one JSON value with only whitespace around it, or
// nests `max_depth` or more levels deep.
nlohmann::json parse_outside_json(std::string_view text, size_t max_depth = kMaxJsonDepth);
// The same, keeping the members in the order of the text.
nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, size_t max_depth = kMaxJsonDepth);

// The JSON value in the file at `path`; none when the file cannot be read, is
// not valid UTF-8, or is refused by `parse_outside_json`.
std::optional<nlohmann::json> read_json_file(const std::filesystem::path& path);

// The member `name` of an object; null for a non-object or a missing member.
inline const nlohmann::json* json_member(const nlohmann::json& value, std::string_view name)
{
    if (!value.is_object())
        return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

// The member `name` when it is a string.
inline const std::string* json_text_member(const nlohmann::json& value, std::string_view name)
{
    const nlohmann::json* found = json_member(value, name);
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace brelvane
