// The path of this program's own executable: recorded once by the app at its
// start, else the one the system reports. What the tool bridge command, the
// PDF reader, the autostart entry and the updater start or replace.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brelvane {

// Remembers the running executable's path for the bridge command. The app
// calls it once at start; later calls change nothing and give false.
bool record_executable_path(std::filesystem::path path);
std::optional<std::filesystem::path> recorded_executable_path();

// The recorded executable, else the one the system reports now
// (/proc/self/exe); none when neither is known.
std::optional<std::filesystem::path> current_executable_path();

// current_executable_path() as lossy UTF-8, else empty. What the bridge
// command and the bridge's own helper processes start.
std::string current_executable_text();

}  // namespace brelvane
