#include "app/run_modes.h"

#include "app/gui.h"
#include "app/headless.h"
#include "app/single_instance.h"
#include "base/files.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "bridge/bridge.h"
#include "providers/tools.h"
#include "updater/updater.h"
#include "window/smoke.h"
#include "window/window.h"
#include "xdg/autostart.h"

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

// A variable as text: unset or not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

// A variable as a path: any bytes; unset and empty count as absent.
std::optional<std::filesystem::path> env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::filesystem::path(value);
}

int run_app(const RunChoice& choice, const std::filesystem::path& data_dir, bool staging)
{
    InstanceClaim claim;
    if (!choice.headless) {
        // Only one tray app per data directory: a second start shows the
        // first one's window and ends.
        claim = claim_single_instance(data_dir);
        if (claim.outcome == InstanceClaim::Outcome::Answered)
            return 0;
        if (claim.outcome == InstanceClaim::Outcome::Failed) {
            std::fputs((claim.failure_line() + "\n").c_str(), stderr);
            return 1;
        }
    }
    // Read here, before the runtime starts: it reads a file beside the
    // executable, which no runtime worker may wait for.
    AppOptions options;
    options.make_updater = [environment = UpdaterEnvironment::from_environment()](
                               const std::filesystem::path& dir, std::function<void()> on_change) {
        return Updater::create(dir, std::string(kAppVersion), std::move(on_change), environment);
    };
    std::optional<Runtime> runtime;
    try {
        runtime.emplace(2, 4);
    } catch (const std::exception& e) {
        std::fputs(fmt::format("runtime: {}\n", e.what()).c_str(), stderr);
        std::abort();
    }
    AppRuntime app_runtime { runtime->executor(), &runtime->blocking() };
    auto ran = choice.headless
        ? block_on(*runtime, run_headless(app_runtime, data_dir, staging, std::move(options)), "headless")
        : block_on(*runtime,
            run_gui(app_runtime, data_dir, std::move(claim.listener), staging, choice.hidden, std::move(options)), "gui");
    runtime->shutdown();
    // Only a start that could not set up its streams ends here.
    if (!ran) {
        std::fputs(fmt::format("brelvane-desktop: {}\n", ran.error().message).c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace

std::filesystem::path default_data_dir()
{
    if (auto configured = env_path("BRELVANE_DATA_DIR"))
        return *configured;
    return config_dir() / "Brelvane Desktop";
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

int desktop_main(int argc, char** argv)
{
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    switch (choice.mode) {
    case RunMode::Bridge:
        return run_bridge_mode();
    case RunMode::Window:
        if (auto failure = run_window(std::nullopt))
            return window_exit_code(*failure);
        return 0;
    case RunMode::Smoke: {
        // The default folder lies in the shared temporary folder.
        bool shared = !choice.smoke_dir;
        if (auto failure = run_window(smoke_dir(choice.smoke_dir), shared))
            return window_exit_code(*failure);
        return 0;
    }
    case RunMode::App:
        break;
    }
    if (env_text("APPIMAGE_EXIT_AFTER_INSTALL") == std::optional<std::string>("true"))
        return 0;
    if (!choice.hidden)
        choice.hidden = env_text("APPIMAGE_SILENT_INSTALL") == std::optional<std::string>("true");
    // No program this app starts may see it.
    ::unsetenv("APPIMAGE_SILENT_INSTALL");
    bool staging = env_text("BRELVANE_STAGING") == std::optional<std::string>("1");

    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        record_executable_path(exe);

    std::filesystem::path data_dir = default_data_dir();
    (void)make_private_dirs(data_dir);
    return run_app(choice, data_dir, staging);
}

}  // namespace brelvane
