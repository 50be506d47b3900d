// The headless app's part of the program.
#include "app/app_part.h"
#include "app/headless.h"

using namespace brelvane;

int main(int argc, char** argv)
{
    return app_part_main(argc, argv, true, [](AppRuntime runtime, AppStart start, AppOptions options) {
        return run_headless(runtime, std::move(start.data_dir), start.staging, std::move(options));
    });
}
