# Writes the program's build identity (app/build_identity.h) into OUTPUT: the
# first 16 hexadecimal digits of a digest over CONFIG (the build's
# configuration, written at configure time) and over every file named in
# SOURCES (paths relative to SOURCE_DIR, one a line). Run at build time
# whenever one of those files changes; the output is rewritten only when the
# identity changed, so an unchanged identity compiles nothing again.
file(SHA256 "${CONFIG}" config_digest)
set(listing "config ${config_digest}\n")
file(STRINGS "${SOURCES}" paths)
foreach(path IN LISTS paths)
  file(SHA256 "${SOURCE_DIR}/${path}" digest)
  string(APPEND listing "${digest} ${path}\n")
endforeach()
string(SHA256 identity "${listing}")
string(SUBSTRING "${identity}" 0 16 identity)
file(CONFIGURE OUTPUT "${OUTPUT}" CONTENT [[
// Generated at build time by desktop/build_identity.cmake.
#include "app/build_identity.h"

std::string_view brelvane::build_identity() { return "@identity@"; }
]] @ONLY)
