#include "app/window_part.h"

#include "app/run_modes.h"
#include "window/smoke.h"
#include "window/window.h"

#include <fmt/format.h>

#include <cstdio>

namespace brelvane {

namespace {

// The window's failure as its one line on standard error, and status 1.
int window_exit_code(std::string_view failure)
{
    std::fputs(fmt::format("brelvane-desktop window: {}\n", failure).c_str(), stderr);
    return 1;
}

}  // namespace

int window_part_main(int argc, char** argv)
{
    if (started_by_other_build())
        return 1;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    std::optional<std::string> failure;
    if (choice.mode == RunMode::Smoke) {
        // The default folder lies in the shared temporary folder.
        bool shared = !choice.smoke_dir;
        failure = run_window(smoke_dir(choice.smoke_dir), shared);
    } else {
        failure = run_window(std::nullopt);
    }
    return failure ? window_exit_code(*failure) : 0;
}

}  // namespace brelvane
