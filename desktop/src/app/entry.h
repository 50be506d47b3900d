// The program's entry, which other programs start (see run_modes.h): the tool
// bridge runs in it; every other mode is handed over to its part.
#pragma once

namespace brelvane {

// Gives the exit status.
int desktop_main(int argc, char** argv);

}  // namespace brelvane
