#include "app/run_modes.h"

#include "base/runtime.h"
#include "bridge/bridge.h"
#include "bridge/pdf_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

namespace brelvane {

namespace {

constexpr std::string_view kSmokePrefix = "--smoke=";

// The window's failure as its one line on standard error, and status 1.
int window_exit_code(std::string_view failure)
{
    std::fputs(fmt::format("brelvane-desktop window: {}\n", failure).c_str(), stderr);
    return 1;
}

int run_bridge_mode()
{
    std::optional<Runtime> runtime;
    try {
        // One thread runs every message task; reading input and writing the
        // protocol have threads of their own.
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

RunChoice choose_run_mode(const std::vector<std::string>& args)
{
    RunChoice choice;
    auto has = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
    if (args.size() == 1 && args[0] == kPdfReaderArgument) {
        choice.mode = RunMode::PdfReader;
        return choice;
    }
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

int desktop_main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    switch (choice.mode) {
    case RunMode::PdfReader:
        return pdf_reader_child_main();
    case RunMode::Bridge:
        return run_bridge_mode();
    case RunMode::Window:
    case RunMode::Smoke:
        return window_exit_code("the window is not part of this build yet");
    case RunMode::App:
        break;
    }
    const char* exit_after_install = std::getenv("APPIMAGE_EXIT_AFTER_INSTALL");
    if (exit_after_install && std::string_view(exit_after_install) == "true")
        return 0;
    std::fputs("brelvane-desktop: the desktop app is not part of this build yet; only --mcp-bridge runs.\n", stderr);
    return 1;
}

}  // namespace brelvane
