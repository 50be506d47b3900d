// The core's one diagnostic channel: one stderr line per event, "context:
// message", never interleaved between threads.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace brelvane {

// One stderr line, "context: message". The only diagnostic channel of the core.
void log_line(std::string_view context, std::string_view message);

// What a caught exception says, for such a line.
std::string exception_text(std::exception_ptr error);

}  // namespace brelvane
