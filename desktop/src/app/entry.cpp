#include "app/entry.h"

#include "app/run_modes.h"
#include "base/runtime.h"
#include "bridge/bridge.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

namespace brelvane {

namespace {

int run_bridge_mode()
{
    std::optional<Runtime> runtime;
    try {
        // One thread runs every message task, and reads and writes the
        // agent's pipes too (a terminal or a file gets threads of its own).
        runtime.emplace(1, 2);
    } catch (const std::exception& e) {
        std::fputs(fmt::format("runtime: {}\n", e.what()).c_str(), stderr);
        std::abort();
    }
    auto ran = bridge_main(runtime->executor(), runtime->blocking());
    if (!ran) {
        std::fputs(fmt::format("bridge: {}\n", ran.error().message).c_str(), stderr);
        return 1;
    }
    runtime->shutdown();
    return 0;
}

}  // namespace

int desktop_main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    auto part = part_for(choice);
    if (!part)
        return run_bridge_mode();
    // An install run ends here, before the app's part is even loaded.
    if (choice.mode == RunMode::App && env_text("APPIMAGE_EXIT_AFTER_INSTALL") == std::optional<std::string>("true"))
        return 0;
    return hand_over(*part, argv);
}

}  // namespace brelvane
