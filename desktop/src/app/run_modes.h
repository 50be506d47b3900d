// The run modes of the one program, picked from the command line: each
// option must equal a whole argument, and the tool bridge wins over every
// other mode wherever it stands.
//
// The program is an entry executable with parts beside it. The entry runs the
// tool bridge itself; for every other mode it hands the process over to the
// part that serves it (exec: same process, arguments and environment), so
// that a process maps only the libraries of its own mode: the window's for
// the window and smoke modes, the tray's and the bus's for the tray app, and
// neither for the bridge and the headless app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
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

// The entry, which other programs start, and its parts, all in one folder.
inline constexpr std::string_view kEntryProgram = "brelvane-desktop";
inline constexpr std::string_view kWindowPart = "brelvane-window";
inline constexpr std::string_view kHeadlessPart = "brelvane-headless";
inline constexpr std::string_view kGuiPart = "brelvane-gui";

// The arguments after the program name.
RunChoice choose_run_mode(const std::vector<std::string>& args);

// The part that serves a mode; none for the tool bridge.
std::optional<std::string_view> part_for(const RunChoice& choice);

// A variable as text: unset or not valid UTF-8 counts as absent.
std::optional<std::string> env_text(const char* name);

// The variable in which the entry hands its build's identity to the part it
// starts (set for that start only).
inline constexpr const char* kEntryBuildVariable = "BRELVANE_ENTRY_BUILD";

// Replaces this process with `part` from the running executable's folder,
// with the same arguments (`argv` ends with a null pointer) and the entry's
// build identity added to the environment. Returns only when that fails,
// after one line on standard error that names the file: status 1.
int hand_over(std::string_view part, char** argv);

// A part's first step, before any thread starts: takes the entry's build
// identity out of the environment, so that nothing the part starts inherits
// it, and tells whether an entry of another build handed over (a part left
// from an older copy of the program); if so, after one line on standard error
// that names both builds. False when the builds agree or the part was started
// by hand (the variable unset or empty).
bool started_by_other_build();

}  // namespace brelvane
