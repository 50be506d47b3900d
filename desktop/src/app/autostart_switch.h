// The app's side of the autostart switch: which program the login entry
// starts (the AppImage file when the program runs from one).
#pragma once

#include "base/result.h"

namespace brelvane {

// Writes (enabled) or removes the login entry that starts this program
// hidden; the AppImage named by APPIMAGE wins over the running executable.
Result<void> set_autostart(bool enabled);

}  // namespace brelvane
