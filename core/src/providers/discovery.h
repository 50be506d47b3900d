// Finding an agent program, telling how an installed copy was installed and
// building the command that updates it; plus the idle stop of kept agent
// processes and the choices of an agent's select option.
#pragma once

#include "process/process.h"
#include "providers/provider.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// What to look for: `dirs` first, then the PATH entries, each with `names`.
struct ExecutableSearch {
    std::vector<std::string> dirs;
    // Used only on Windows.
    std::vector<std::string> windows_names;
    std::vector<std::string> names;
};

// The candidate paths of a search, in the order tried: `dirs` then PATH (or
// Path when PATH is unset), empty entries skipped, trailing "/" dropped, each
// candidate once.
std::vector<std::string> executable_candidates(const ExecutableSearch& search);

// The first candidate that is a regular file (following links) and may be
// executed; empty when none is.
std::string search_executable(const ExecutableSearch& search);

// Backslashes become slashes, then a leading "//?/" is removed.
std::string normalize_path_text(std::string_view text);

// The path with every link and relative step resolved, as lossy UTF-8; the
// path unchanged when it cannot be resolved.
std::string resolved_path_text(const std::filesystem::path& path);

// The npm prefix of a copy installed as an npm global package: the text before
// the first "/lib/node_modules/<package>/". None when the marker is missing.
std::optional<std::string> npm_prefix_of(std::string_view path_text, std::string_view package);

// "npm install -g <package>@latest" run with the prefix's own npm, else the
// first npm on PATH; none when there is no npm.
std::optional<AgentCommand> npm_update_command(std::string_view prefix, std::string_view package);

// The agent's own "update" subcommand, run as the executable path was found.
AgentCommand vendor_update_command(std::string_view executable, std::string_view label);

// Signs that a copy came from the vendor's own installer.
struct VendorMarkers {
    // Found anywhere in the plain or the resolved path text.
    std::vector<std::string> contained;
    // The plain path text, ASCII lower-cased, ends with one of these.
    std::vector<std::string> plain_lowercase_suffixes;
};

// How an agent installed by its vendor's installer or by npm is updated: a
// vendor marker in the plain or resolved path gives the vendor's update
// command; else an npm prefix in the resolved path gives the npm command;
// else the kind is undetermined and there is no command.
UpdatePlan vendor_or_npm_update_plan(
    std::string_view executable, const VendorMarkers& markers, std::string_view label, std::string_view package);

inline constexpr std::chrono::seconds kAgentIdleTime { 600 };

// The idle timer of one kept agent process: `stop` runs once the process has
// had no use for `idle`.
std::shared_ptr<IdleTimer> new_idle_stopper(
    asio::any_io_executor ex, IdleTimer::Callback stop, std::chrono::steady_clock::duration idle = kAgentIdleTime);

// The idle stopper of a kept process `record` listed in `table`: `stop` gets
// both weakly, so the timer keeps neither alive.
template <class Record, class Table>
std::shared_ptr<IdleTimer> new_idle_stopper_of(asio::any_io_executor ex, const std::shared_ptr<Record>& record,
    const std::shared_ptr<Table>& table,
    void (*stop)(std::weak_ptr<Record>, std::weak_ptr<Table>, std::chrono::milliseconds grace, uint64_t generation),
    std::chrono::milliseconds kill_grace, std::chrono::steady_clock::duration idle)
{
    return new_idle_stopper(std::move(ex),
        [weak_record = std::weak_ptr<Record>(record), weak_table = std::weak_ptr<Table>(table), stop, kill_grace](
            uint64_t generation) { stop(weak_record, weak_table, kill_grace, generation); },
        idle);
}

// The (value, label) choices of a select option: the elements of its
// "options" list, a group's elements taken one level deep; a choice needs a
// non-empty string "value" and is labelled by a non-empty string "name", else
// by its value.
std::vector<std::pair<std::string, std::string>> select_option_choices(const nlohmann::json& option);

}  // namespace brelvane
