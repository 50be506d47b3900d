#include "app/app_part.h"

#include "app/run_modes.h"
#include "app/single_instance.h"
#include "base/executable_path.h"
#include "base/runtime.h"
#include "updater/updater.h"
#include "xdg/autostart.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>

namespace brelvane {

namespace {

// A variable as a path: any bytes; unset and empty count as absent.
std::optional<std::filesystem::path> env_path(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace

std::filesystem::path default_data_dir()
{
    if (auto configured = env_path("BRELVANE_DATA_DIR"))
        return *configured;
    return config_dir() / "Brelvane Desktop";
}

int app_part_main(int argc, char** argv, bool headless, AppMain main)
{
    if (started_by_other_build())
        return 1;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    AppStart start;
    start.hidden = choice.hidden || env_text("APPIMAGE_SILENT_INSTALL") == std::optional<std::string>("true");
    // No program this app starts may see it.
    ::unsetenv("APPIMAGE_SILENT_INSTALL");
    start.staging = env_text("BRELVANE_STAGING") == std::optional<std::string>("1");

    // What agents, the window link, the login item and a restart start is
    // the entry beside this part, not the part.
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error)
        record_executable_path(exe.parent_path() / kEntryProgram);

    start.data_dir = default_data_dir();
    (void)make_private_dirs(start.data_dir);
    if (!headless) {
        // Only one tray app per data directory: a second start shows the
        // first one's window and ends.
        InstanceClaim claim = claim_single_instance(start.data_dir);
        if (claim.outcome == InstanceClaim::Outcome::Answered)
            return 0;
        if (claim.outcome == InstanceClaim::Outcome::Failed) {
            std::fputs((claim.failure_line() + "\n").c_str(), stderr);
            return 1;
        }
        start.listener = std::move(claim.listener);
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
    auto ran = block_on(*runtime, main(app_runtime, std::move(start), std::move(options)), headless ? "headless" : "gui");
    runtime->shutdown();
    // Only a start that could not set up its streams ends here.
    if (!ran) {
        std::fputs(fmt::format("brelvane-desktop: {}\n", ran.error().message).c_str(), stderr);
        return 1;
    }
    return 0;
}

}  // namespace brelvane
