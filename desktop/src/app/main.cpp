/*
 * Passes the command line to `desktop_main` and returns its status.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return brelvane::desktop_main(argc, argv); }
