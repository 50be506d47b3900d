// Installing the verified download that the updater holds as ready, and
// starting the new version once this process has ended. An AppImage is
// replaced in its own folder through a temporary file that is synced and
// renamed into place; a Debian package goes to dpkg through pkexec. The
// download's size and SHA-512 are checked once more against what the feed
// said, on the very bytes that are installed. One install runs per process;
// a caller that comes while it runs shares its outcome.
#pragma once

#include "base/result.h"
#include "updater/updater.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brelvane {

enum class RestartMode {
    // Install only (on quit).
    NoRestart,
    // Start the new version with "--hidden" (no window was open).
    RestartHidden,
    // Start it without (a window was open).
    RestartShown,
};

// The temporary file of an AppImage install, in the AppImage's folder.
inline constexpr std::string_view kUpdateTempName = ".brelvane-desktop-update";

// Installs the ready download and, unless `mode` is NoRestart, starts the
// program once this process has ended. `autostart`: the user has asked to
// start with the computer, so a renamed AppImage gets its login entry
// rewritten. Blocking: call it on the blocking pool, never on a runtime
// worker. Never throws; a failure leaves the update state "ready" and lets a
// later call try again.
Result<void> apply_update(Updater& updater, RestartMode mode, bool autostart);

}  // namespace brelvane
