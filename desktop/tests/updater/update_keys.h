// An Ed25519 key pair made for one test run, and signed feeds built with it:
// the tests never see the release key's private half, so they bring their own.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace brelvane::testing {

inline std::string base64_of(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

inline std::string sha512_of(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

class SigningKey {
public:
    SigningKey() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free) {}

    // The public half as the updater takes it: 44 characters of Base64.
    std::string public_base64() const
    {
        unsigned char raw[32];
        size_t size = sizeof raw;
        EVP_PKEY_get_raw_public_key(m_key.get(), raw, &size);
        return base64_of(std::string_view(reinterpret_cast<const char*>(raw), size));
    }

    std::string sign(std::string_view message) const
    {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        unsigned char signature[64];
        size_t size = sizeof signature;
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(message.data()),
            message.size());
        return std::string(reinterpret_cast<const char*>(signature), size);
    }

    // The feed as the release process writes it: the signed part, then the
    // signature line over exactly those bytes.
    std::string signed_feed(std::string_view signed_part) const
    {
        return std::string(signed_part) + "signature: " + base64_of(sign(signed_part)) + "\n";
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
};

// A feed's signed part offering one file of `version`.
inline std::string feed_text(std::string_view version, std::string_view url, std::string_view body)
{
    return "version: " + std::string(version) + "\nfiles:\n  - url: " + std::string(url) + "\n    sha512: "
        + base64_of(sha512_of(body)) + "\n    size: " + std::to_string(body.size()) + "\n";
}

}  // namespace brelvane::testing
