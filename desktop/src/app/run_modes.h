// The run modes of the one executable, picked from the command line: each
// option must equal a whole argument, and the tool bridge wins over every
// other mode wherever it stands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelvane {

enum class RunMode {
    // The stdio MCP server an agent starts (--mcp-bridge).
    Bridge,
    // The window process (--window).
    Window,
    // Screenshots of the screens (--smoke, --smoke=DIR).
    Smoke,
    // The app itself: tray (--hidden) or headless (--headless).
    App,
};

struct RunChoice {
    RunMode mode = RunMode::App;
    // Smoke mode: the directory after "--smoke=", none when empty or absent.
    std::optional<std::string> smoke_dir;
    bool headless = false;
    bool hidden = false;
};

// The arguments after the program name.
RunChoice choose_run_mode(const std::vector<std::string>& args);

// BRELVANE_DATA_DIR, else "Brelvane Desktop" in the user's configuration
// folder (XDG_CONFIG_HOME, else HOME's ".config").
std::filesystem::path default_data_dir();

// The process entry; gives the exit status.
int desktop_main(int argc, char** argv);

}  // namespace brelvane
