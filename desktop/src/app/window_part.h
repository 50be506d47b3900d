// The entry of the window's part (see run_modes.h), the only one with the
// window system and the UI libraries.
#pragma once

namespace brelvane {

// The window process, in window or smoke mode by the arguments. Gives the
// exit status.
int window_part_main(int argc, char** argv);

}  // namespace brelvane
