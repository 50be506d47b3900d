#include "app/run_modes.h"

int main(int argc, char** argv) { return brelvane::desktop_main(argc, argv); }
