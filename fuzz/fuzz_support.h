// Shared by the fuzz targets: an invariant check that stops the run, and the
// split of an input into the lines a line reader would hand over.
#pragma once

#include <cstdlib>
#include <string_view>

namespace brelvane::fuzzing {

inline void check(bool condition)
{
    if (!condition)
        std::abort();
}

// Calls `on_line` with every line of `bytes`, each with its "\n" (the last one
// without, when the input does not end in one).
template <class F>
void for_each_line(std::string_view bytes, F on_line)
{
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        on_line(bytes.substr(start, end - start));
        start = end;
    }
}

}  // namespace brelvane::fuzzing
