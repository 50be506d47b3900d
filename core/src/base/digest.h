// Short SHA-256 digests in hex: stable, short names derived from text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brelvane {

// The first `n` lower-case hex digits of the SHA-256 of `text` (all 64 when n >= 64).
std::string short_sha256_hex(std::string_view text, size_t n);

}  // namespace brelvane
