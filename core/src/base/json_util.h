// Small readers of JSON values that came from outside: a member that may be
// missing or of another type is simply not there.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace brelvane {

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
