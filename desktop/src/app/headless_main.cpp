// The headless app's part of the program.
#include "app/app_part.h"
#include "app/headless.h"

#include <malloc.h>

using namespace brelvane;

int main(int argc, char** argv)
{
    // Blocks of 1 MiB and more come from the system and go back to it when
    // freed. Left to itself, the allocator raises that bound to the largest
    // block freed so far, and a long request line then leaves the growth
    // steps of its buffers behind in the arenas of the threads it passed
    // through, for the rest of the run.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    return app_part_main(argc, argv, true, [](AppRuntime runtime, AppStart start, AppOptions options) {
        return run_headless(runtime, std::move(start.data_dir), start.staging, std::move(options));
    });
}
