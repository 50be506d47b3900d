#include "app/autostart_switch.h"

#include "base/executable_path.h"
#include "xdg/autostart.h"

#include <cstdlib>
#include <filesystem>

namespace brelvane {

Result<void> set_autostart(bool enabled)
{
    std::filesystem::path program;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        // The AppImage file itself, not the executable mounted inside it.
        program = appimage;
    } else {
        auto exe = current_executable_path();
        if (!exe)
            return Error("The program's own path is unknown.");
        program = std::move(*exe);
    }
    return write_autostart(enabled, program);
}

}  // namespace brelvane
