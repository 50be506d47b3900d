/*
 * Asks the environment on each call and caches nothing, so a changed HOME shows next time.
 */
#include "base/home_dir.h"

#include "base/utf8.h"

#include <cstdlib>

namespace brelvane {

std::filesystem::path home_dir()
{
    const char* home = std::getenv("HOME");
    if (!home || !is_valid_utf8(home))
        return {};
    return std::filesystem::path(home);
}

}  // namespace brelvane
