#include "updater/feed.h"

#include "base/base64.h"
#include "base/decimal.h"
#include "base/utf8.h"
#include "base/version.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>

namespace brelvane {

namespace {

constexpr std::string_view kSignatureSeparator = "\nsignature: ";

// The rest of a line after its key: trimmed, then stripped of quotes at
// both ends, so quoted and bare values mean the same.
std::string feed_value(std::string_view rest)
{
    rest = trim_white_space(rest);
    while (!rest.empty() && (rest.front() == '\'' || rest.front() == '"'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\'' || rest.back() == '"'))
        rest.remove_suffix(1);
    return std::string(rest);
}

// A file name the updates folder can hold as it is: no folder part, nothing
// hidden, no "." or "..".
bool plain_file_name(std::string_view name)
{
    if (name.empty() || name.front() == '.')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
            || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

std::optional<uint64_t> parse_feed_size(std::string_view value) { return parse_decimal_u64(value); }

bool verify_ed25519(std::string_view message, std::string_view signature, std::string_view key)
{
    if (key.size() != 32 || signature.size() != 64)
        return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
            key.size()),
        &EVP_PKEY_free);
    if (!pkey)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size())
        == 1;
}

Result<UpdateFeed> parse_feed_text(std::string_view text)
{
    UpdateFeed feed;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        if (line.starts_with("version:")) {
            feed.version = feed_value(line.substr(8));
            continue;
        }
        std::string_view body = trim_white_space(line);
        if (body.starts_with("- url:")) {
            feed.files.push_back(FeedFile { feed_value(body.substr(6)), {}, 0 });
            continue;
        }
        // An entry's own fields are indented with spaces; anything else,
        // and fields before the first entry, mean nothing.
        if (line.empty() || line.front() != ' ' || feed.files.empty())
            continue;
        if (body.starts_with("sha512:")) {
            feed.files.back().sha512 = feed_value(body.substr(7));
        } else if (body.starts_with("size:")) {
            auto size = parse_feed_size(feed_value(body.substr(5)));
            if (!size)
                return Error(std::string(kFeedSizeNotANumber));
            feed.files.back().size = *size;
        }
    }

    if (!parse_version(feed.version))
        return Error(std::string(kFeedIncomplete));
    for (const auto& file : feed.files) {
        if (!plain_file_name(file.url) || file.sha512.empty() || file.size == 0)
            return Error(std::string(kFeedIncomplete));
    }
    return feed;
}

Result<UpdateFeed> read_update_feed(std::string_view body, std::string_view release_key)
{
    if (body.size() > kMaxFeedBytes)
        return Error(std::string(kFeedTooLarge));
    // The signed part is exactly the bytes the release process signed: the
    // signature is checked over them as received. Only after that is the text
    // decoded (invalid sequences replaced) for reading; checking the decoded
    // text would refuse a signed feed with a stray byte and accept bytes that
    // nobody signed.
    size_t separator = body.rfind(kSignatureSeparator);
    if (separator == std::string_view::npos)
        return Error(std::string(kFeedNotSigned));
    std::string_view signed_part = body.substr(0, separator + 1);
    std::string_view signature_text = trim_white_space(body.substr(separator + kSignatureSeparator.size()));

    auto signature = decode_base64_strict(signature_text);
    if (!signature)
        return Error(std::string(kFeedSignatureNotBase64));
    if (!verify_ed25519(signed_part, *signature, release_key))
        return Error(std::string(kFeedSignatureMismatch));
    return parse_feed_text(lossy_utf8(signed_part));
}

const FeedFile* choose_feed_file(const UpdateFeed& feed, const InstallKind& kind)
{
    std::string_view suffix = std::holds_alternative<AppImage>(kind) ? ".AppImage" : ".deb";
    for (const auto& file : feed.files)
        if (std::string_view(file.url).ends_with(suffix))
            return &file;
    return nullptr;
}

}  // namespace brelvane
