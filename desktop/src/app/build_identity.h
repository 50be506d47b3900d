// The identity of the build the running program comes from: a digest of
// every file compiled into the program and of the build's configuration
// (compiler, flags, options), written at build time into one small generated
// object that the entry and its parts link. Two builds of one version from
// different code differ; two builds of the same code with the same
// configuration agree, wherever they were made.
#pragma once

#include <string_view>

namespace brelvane {

// Sixteen lower-case hexadecimal digits.
std::string_view build_identity();

}  // namespace brelvane
