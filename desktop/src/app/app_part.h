// The entry of the app's parts (see run_modes.h), headless or with its tray:
// the program's entry hands a process to one of them with its arguments and
// environment unchanged.
#pragma once

#include "app/app.h"
#include "base/files.h"

#include <filesystem>

namespace brelvane {

// BRELVANE_DATA_DIR, else "Brelvane Desktop" in the user's configuration
// folder (XDG_CONFIG_HOME, else HOME's ".config").
std::filesystem::path default_data_dir();

// What an app part's main is handed.
struct AppStart {
    std::filesystem::path data_dir;
    bool staging = false;
    bool hidden = false;
    // The bound single-instance socket (the tray app only).
    Fd listener;
};

using AppMain = asio::awaitable<void> (*)(AppRuntime runtime, AppStart start, AppOptions options);

// The app process from the start's environment on: the hidden and staging
// flags, the data directory, the single-instance socket (unless headless),
// the runtime, then `main` to its end. Gives the exit status.
int app_part_main(int argc, char** argv, bool headless, AppMain main);

}  // namespace brelvane
