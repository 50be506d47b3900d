// The login entry that starts the program hidden when the user logs in to the
// desktop: an XDG autostart desktop entry in the user's configuration folder.
// The program path is written as one quoted Exec argument under the desktop
// entry rules, so no character of it can change what the session runs.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace brelvane {

// XDG_CONFIG_HOME when set and not empty, else HOME's ".config" (the
// relative ".config" without a usable HOME).
std::filesystem::path config_dir();

// config_dir()/autostart/brelvane-desktop.desktop.
std::filesystem::path autostart_entry_path();

// The entry's bytes for `program` (taken as text, invalid UTF-8 replaced);
// refused when the path holds a control character.
Result<std::string> autostart_entry(std::string_view program);

// Enabled: writes the entry (replacing the file whole); disabled: removes it,
// a missing entry counting as removed. The failure is the system's text.
Result<void> write_autostart(bool enabled, const std::filesystem::path& program);

}  // namespace brelvane
