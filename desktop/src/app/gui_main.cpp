// The tray app's part of the program: the only one with the tray, the
// keyring and the session bus.
#include "app/app_part.h"
#include "app/gui.h"

using namespace brelvane;

int main(int argc, char** argv)
{
    return app_part_main(argc, argv, false, [](AppRuntime runtime, AppStart start, AppOptions options) {
        return run_gui(
            runtime, std::move(start.data_dir), std::move(start.listener), start.staging, start.hidden, std::move(options));
    });
}
