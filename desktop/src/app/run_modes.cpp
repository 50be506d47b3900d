/*
 * Turns the command line into a run mode, names the executable that serves it and replaces the
 * process with that executable. `choose_run_mode` fills a `RunChoice`, `part_for` maps it to a
 * file name, and `hand_over` execs that file with this build's identity in the environment. On the
 * far side of the exec, `started_by_other_build` takes the identity out again and compares it with
 * its own.
 */
#include "app/run_modes.h"

#include "app/build_identity.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace brelvane {

namespace {

constexpr std::string_view kSmokePrefix = "--smoke=";

}  // namespace

std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

RunChoice choose_run_mode(const std::vector<std::string>& args)
{
    RunChoice choice;
    auto has = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    // The checks stand in order of precedence, and an early return leaves later options unread:
    // "--window --headless" gives Window with `headless` still false.
    if (has("--mcp-bridge")) {
        choice.mode = RunMode::Bridge;
        return choice;
    }
    if (has("--window")) {
        choice.mode = RunMode::Window;
        return choice;
    }
    for (const auto& arg : args) {
        if (arg == "--smoke" || std::string_view(arg).starts_with(kSmokePrefix)) {
            choice.mode = RunMode::Smoke;
            // The prefix has 8 characters, so "--smoke" (7) and "--smoke=" (8) leave the directory
            // unset, while "--smoke=out" gives "out". The first smoke argument decides.
            if (arg.size() > kSmokePrefix.size())
                choice.smoke_dir = arg.substr(kSmokePrefix.size());
            return choice;
        }
    }
    choice.headless = has("--headless");
    choice.hidden = has("--hidden");
    return choice;
}

std::optional<std::string_view> part_for(const RunChoice& choice)
{
    switch (choice.mode) {
    case RunMode::Bridge:
        return std::nullopt;
    case RunMode::Window:
    case RunMode::Smoke:
        return kWindowPart;
    case RunMode::App:
        break;
    }
    // `hidden` plays no part here: with both options given, the headless part is started.
    return choice.headless ? kHeadlessPart : kGuiPart;
}

int hand_over(std::string_view part, char** argv)
{
    // The folder of the running file, never PATH or the working folder: the
    // parts are the ones installed with this entry.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        std::fputs(fmt::format("brelvane-desktop: cannot find the program's folder: {}\n", ec.message()).c_str(), stderr);
        return 1;
    }
    auto program = exe.parent_path() / part;
    // Nothing else runs in this process yet, and it ends either way.
    ::setenv(kEntryBuildVariable, std::string(build_identity()).c_str(), 1);
    ::execv(program.c_str(), argv);
    // Saved at once, since the formatting and output below may change `errno`.
    int error = errno;
    std::fputs(fmt::format("brelvane-desktop: cannot start {}: {}\n", program.string(), std::strerror(error)).c_str(),
        stderr);
    return 1;
}

bool started_by_other_build()
{
    const char* handed = std::getenv(kEntryBuildVariable);
    if (!handed)
        return false;
    // Copied before `unsetenv`, after which the pointer from `getenv` may no longer be valid.
    std::string entry_build(handed);
    ::unsetenv(kEntryBuildVariable);
    // Set empty, the variable counts as unset, as a shell's "NAME=" reads.
    if (entry_build.empty() || entry_build == build_identity())
        return false;
    // The value came through the environment: shown as one short line
    // whatever it holds.
    std::string shown;
    for (char c : entry_build.substr(0, 64))
        shown += c >= 0x20 && c < 0x7f ? c : '?';
    if (entry_build.size() > 64)
        shown += "...";
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    std::fputs(fmt::format("brelvane-desktop: {} is of build {} but was started by a brelvane-desktop of build {}: "
                           "copy the program's whole folder again\n",
                   ec ? std::string("this part") : exe.string(), build_identity(), shown)
                   .c_str(),
        stderr);
    return true;
}

}  // namespace brelvane
