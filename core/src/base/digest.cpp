#include "base/digest.h"

#include <openssl/evp.h>

namespace brelvane {

std::string short_sha256_hex(std::string_view text, size_t n)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    // Fails only when OpenSSL cannot allocate; there is no digest to give then.
    if (EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size_t {digest_size} * 2);
    for (unsigned int i = 0; i < digest_size; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0x0F]);
    }
    if (n < out.size())
        out.resize(n);
    return out;
}

}  // namespace brelvane
