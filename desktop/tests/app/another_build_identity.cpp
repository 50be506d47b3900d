// The identity of a test copy of the entry: the real entry's code, as if it
// came from another build.
#include "app/build_identity.h"

std::string_view brelvane::build_identity() { return "feedfacefeedface"; }
