// Strict standard Base64 decoding, for encoded data that must have exactly
// one spelling: a blob an agent hands over, a built-in key.
#pragma once

#include "base/result.h"

#include <string>
#include <string_view>

namespace brelvane {

// Strict standard base64: the alphabet with "+" and "/", canonical "="
// padding, canonical trailing bits, no white space. The failure's text names
// the first offending symbol.
Result<std::string> decode_base64_strict(std::string_view text);

}  // namespace brelvane
