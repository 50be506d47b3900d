#include "base/json_util.h"

#include "base/files.h"
#include "base/utf8.h"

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
            if (++depth > limit)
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

nlohmann::json parse_outside_json(std::string_view text, size_t max_depth)
{
    if (!json_depth_within(text, max_depth))
        return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

nlohmann::ordered_json parse_outside_ordered_json(std::string_view text, size_t max_depth)
{
    if (!json_depth_within(text, max_depth))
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

}  // namespace brelvane
