#include "base/log.h"

#include <fmt/format.h>

#include <cstdio>

namespace brelvane {

void log_line(std::string_view context, std::string_view message)
{
    // One write per line, so lines of several threads never interleave.
    std::string line = fmt::format("{}: {}\n", context, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

std::string exception_text(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace brelvane
