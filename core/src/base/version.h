// Version numbers of this program and of the agent programs: "major.minor.patch",
// read leniently from what a feed or a program's --version prints.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brelvane {

struct Version {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

std::optional<Version> parse_version(std::string_view text);

// Whether `a` names a newer version than `b`; false when either does not parse.
bool version_is_newer(std::string_view a, std::string_view b);

}  // namespace brelvane
