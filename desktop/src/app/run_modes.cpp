#include "app/run_modes.h"

#include "base/utf8.h"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    ::execv(program.c_str(), argv);
    int error = errno;
    std::fputs(fmt::format("brelvane-desktop: cannot start {}: {}\n", program.string(), std::strerror(error)).c_str(),
        stderr);
    return 1;
}

}  // namespace brelvane
