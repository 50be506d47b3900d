// brelvane-unpack: unpacks the Antigravity program from its downloaded
// archive, the one program that links the archive library (see
// providers/antigravity/antigravity_unpack.h for its arguments and answer).
#include "providers/antigravity/antigravity_unpack.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("brelvane-unpack: expects the archive and the destination\n", stderr);
        return 2;
    }
    auto unpacked = brelvane::unpack_antigravity_archive(argv[1], argv[2]);
    if (!unpacked) {
        std::fputs(("antigravity install: " + unpacked.error().message + "\n").c_str(), stderr);
        return 1;
    }
    return 0;
}
