/*
 * Locates the executable of a command line program, works out how that program was installed, and
 * builds the command that updates it. The search lists candidate paths in order of preference and
 * takes the first that can be run. The update plan compares the given path and its link-free form
 * with the vendor's markers, then looks for an npm package folder, and settles on undetermined
 * when neither fits. The npm branch uses the same search to find npm itself. Apart from that, the
 * code reads the choices out of a JSON select option.
 */
#include "providers/discovery.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

namespace brelvane {

// Lists the given folders before those of PATH, and within a folder follows the order of the
// names. PATH "/a/::/b" with the name "x" gives "/a/x" and "/b/x". Nothing is checked on disk
// here.
std::vector<std::string> executable_candidates(const ExecutableSearch& search)
{
    std::vector<std::string_view> folders(search.dirs.begin(), search.dirs.end());
    const char* path = std::getenv("PATH");
    // The second spelling is tried only when PATH is unset, not when it is set but empty.
    if (!path)
        path = std::getenv("Path");
    std::string_view entries = path ? path : "";
    while (!entries.empty()) {
        size_t colon = entries.find(':');
        folders.push_back(entries.substr(0, colon));
        if (colon == std::string_view::npos)
            break;
        entries.remove_prefix(colon + 1);
    }

    std::vector<std::string> candidates;
    std::unordered_set<std::string> seen;
    for (std::string_view folder : folders) {
        // Tested before the slashes are trimmed: an empty PATH entry is skipped, while the root
        // folder "/" is trimmed to nothing and still gives "/x".
        if (folder.empty())
            continue;
        while (!folder.empty() && folder.back() == '/')
            folder.remove_suffix(1);
        for (const auto& name : search.names) {
            std::string candidate = fmt::format("{}/{}", folder, name);
            // Trimmed folders make "/a" and "/a/" the same candidate; the first place in the order
            // is kept.
            if (seen.insert(candidate).second)
                candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

// Returns the candidate as listed, with links left unresolved, or an empty string when none fits.
// A link to a regular file is accepted, because stat follows it.
std::string search_executable(const ExecutableSearch& search)
{
    for (auto& candidate : executable_candidates(search)) {
        struct stat info {};
        if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
            continue;
        // A data file that happens to carry the name must not hide a working
        // program further down the list.
        if (::access(candidate.c_str(), X_OK) != 0)
            continue;
        return std::move(candidate);
    }
    return {};
}

// The slashes are turned first, since the prefix is looked for in its forward form: `\\?\C:\x`
// becomes "//?/C:/x" and then "C:/x".
std::string normalize_path_text(std::string_view text)
{
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    constexpr std::string_view kVerbatim = "//?/";
    if (std::string_view(out).starts_with(kVerbatim))
        out.erase(0, kVerbatim.size());
    return out;
}

std::string resolved_path_text(const std::filesystem::path& path)
{
    // With an error code, a path that cannot be resolved does not throw; its original text is
    // returned instead.
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    return lossy_utf8(ec ? path.native() : resolved.native());
}

std::optional<std::string> npm_prefix_of(std::string_view path_text, std::string_view package)
{
    // The closing slash keeps a package from matching another whose name merely begins with it.
    // For package "p", "/usr/local/lib/node_modules/p/cli.js" gives the prefix "/usr/local".
    std::string marker = fmt::format("/lib/node_modules/{}/", package);
    size_t at = path_text.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    return std::string(path_text.substr(0, at));
}

// Looks for npm in the prefix's own bin folder first, but the search goes on through PATH, so an
// npm from elsewhere may be used. "--prefix" therefore names the place where the package is to be
// updated. None when no npm is found.
std::optional<AgentCommand> npm_update_command(std::string_view prefix, std::string_view package)
{
    ExecutableSearch search {
        .dirs = { fmt::format("{}/bin", prefix) },
        .windows_names = { "npm.cmd" },
        .names = { "npm" },
    };
    std::string npm = search_executable(search);
    if (npm.empty())
        return std::nullopt;
    std::string latest = fmt::format("{}@latest", package);
    return AgentCommand {
        .label = fmt::format("npm install -g {}", latest),
        .program = std::move(npm),
        .args = { "install", "-g", "--prefix", std::string(prefix), latest },
        .built_in = false,
    };
}

AgentCommand vendor_update_command(std::string_view executable, std::string_view label)
{
    return AgentCommand {
        .label = std::string(label),
        .program = std::string(executable),
        .args = { "update" },
        .built_in = false,
    };
}

namespace {

// Changes only A to Z, independent of the locale, and leaves the bytes of other UTF-8 characters
// as they are.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Contained markers are compared with exact case in both paths. Suffixes are compared with the
// lowercased plain path only, so a suffix has to be written in lower case to match.
bool shows_vendor_marker(const VendorMarkers& markers, std::string_view plain, std::string_view resolved)
{
    for (const auto& marker : markers.contained) {
        if (plain.find(marker) != std::string_view::npos || resolved.find(marker) != std::string_view::npos)
            return true;
    }
    std::string lower = ascii_lower(plain);
    for (const auto& suffix : markers.plain_lowercase_suffixes) {
        if (std::string_view(lower).ends_with(suffix))
            return true;
    }
    return false;
}

}  // namespace

UpdatePlan vendor_or_npm_update_plan(
    std::string_view executable, const VendorMarkers& markers, std::string_view label, std::string_view package)
{
    std::string resolved = resolved_path_text(std::filesystem::path(executable));
    if (shows_vendor_marker(markers, normalize_path_text(executable), normalize_path_text(resolved)))
        return UpdatePlan { vendor_update_command(executable, label), VendorInstaller {} };
    // Uses the resolved path, because npm's bin entries are usually links into "lib/node_modules".
    // When no npm can be found, the plan still names the npm installation but carries no command.
    if (auto prefix = npm_prefix_of(resolved, package))
        return UpdatePlan { npm_update_command(*prefix, package), Npm { *prefix, std::string(package) } };
    return UpdatePlan { std::nullopt, Undetermined {} };
}

std::shared_ptr<IdleTimer> new_idle_stopper(
    asio::any_io_executor ex, IdleTimer::Callback stop, std::chrono::steady_clock::duration idle)
{
    return IdleTimer::create(std::move(ex), std::move(stop), idle);
}

// Gives pairs of value and display name, in the order of the JSON and with repeats kept. Anything
// but an object with an "options" array gives an empty list.
std::vector<std::pair<std::string, std::string>> select_option_choices(const nlohmann::json& option)
{
    std::vector<std::pair<std::string, std::string>> choices;
    auto take = [&choices](const nlohmann::json& element) {
        auto value = element.find("value");
        if (value == element.end() || !value->is_string() || value->get_ref<const std::string&>().empty())
            return;
        const auto& value_text = value->get_ref<const std::string&>();
        auto name = element.find("name");
        // A missing, empty or non-text name falls back to the value, so {"value": "a"} becomes the
        // pair "a", "a".
        bool named = name != element.end() && name->is_string() && !name->get_ref<const std::string&>().empty();
        choices.emplace_back(value_text, named ? name->get_ref<const std::string&>() : value_text);
    };

    if (!option.is_object())
        return choices;
    auto list = option.find("options");
    if (list == option.end() || !list->is_array())
        return choices;
    for (const auto& element : *list) {
        if (!element.is_object())
            continue;
        // An element with a "value" key is a choice, even if that value turns out unusable and is
        // dropped; one without it is read as a group. Groups are followed one level deep, and
        // their own names are not kept.
        if (element.contains("value")) {
            take(element);
            continue;
        }
        auto group = element.find("options");
        if (group == element.end() || !group->is_array())
            continue;
        for (const auto& inner : *group) {
            if (inner.is_object())
                take(inner);
        }
    }
    return choices;
}

}  // namespace brelvane
