// The window's part of the program: the only one with the window system and
// the UI libraries.
#include "app/window_part.h"

int main(int argc, char** argv) { return brelvane::window_part_main(argc, argv); }
