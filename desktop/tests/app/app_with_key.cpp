// The app as the program runs it, headless or (with "--hidden") the tray app
// started hidden, with one difference: its updater trusts the feed key named
// in BRELVANE_TEST_RELEASE_KEY, so a test can sign feeds. The shipped program
// has no such way in; this one is built only for the tests.
#include "app/gui.h"
#include "app/headless.h"
#include "app/single_instance.h"
#include "base/runtime.h"
#include "updater/updater.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace brelvane;

int main(int argc, char** argv)
{
    const char* key = std::getenv("BRELVANE_TEST_RELEASE_KEY");
    const char* data = std::getenv("BRELVANE_DATA_DIR");
    if (!key || !data) {
        std::fputs("BRELVANE_TEST_RELEASE_KEY and BRELVANE_DATA_DIR are needed\n", stderr);
        return 2;
    }
    bool gui = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
    std::filesystem::path data_dir(data);
    std::filesystem::create_directories(data_dir);

    AppOptions options;
    UpdaterEnvironment environment = UpdaterEnvironment::from_environment();
    environment.release_key = key;
    options.make_updater = [environment](const std::filesystem::path& dir, std::function<void()> on_change) {
        return Updater::create(dir, std::string(kAppVersion), std::move(on_change), environment);
    };
    Runtime runtime(2, 4);
    AppRuntime app_runtime { runtime.executor(), &runtime.blocking() };
    Result<void> ran;
    if (gui) {
        InstanceClaim claim = claim_single_instance(data_dir);
        if (claim.outcome != InstanceClaim::Outcome::Listening)
            return 1;
        ran = block_on(runtime,
            run_gui(app_runtime, data_dir, std::move(claim.listener), false, true, std::move(options)), "gui");
    } else {
        ran = block_on(runtime, run_headless(app_runtime, data_dir, false, std::move(options)), "headless");
    }
    runtime.shutdown();
    return ran ? 0 : 1;
}
