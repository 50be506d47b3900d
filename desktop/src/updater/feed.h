// The signed update feed: one small text file on the feed host that names
// the newest version and its files, followed by an Ed25519 signature over
// every byte before the signature line. Nothing of a feed is believed before
// that signature is proven with the release key.
#pragma once

#include "base/result.h"
#include "updater/updater.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// Both Linux install kinds read the same feed.
inline constexpr std::string_view kFeedFileName = "latest-linux.yml";
inline constexpr size_t kMaxFeedBytes = 65536;

inline constexpr std::string_view kFeedTooLarge = "The feed is too large.";
inline constexpr std::string_view kFeedNotSigned = "The feed is not signed.";
inline constexpr std::string_view kFeedSignatureNotBase64 = "The feed's signature is not base64.";
inline constexpr std::string_view kFeedSignatureMismatch = "The feed's signature does not match the release key.";
inline constexpr std::string_view kFeedSizeNotANumber = "The feed has a file size that is not a number.";
inline constexpr std::string_view kFeedIncomplete = "The feed is incomplete.";
inline constexpr std::string_view kFeedNoFileForInstall = "The feed lists no file for this install.";

// One downloadable file of the feed.
struct FeedFile {
    // A plain file name, relative to the feed base URL.
    std::string url;
    // Standard Base64 of the file's SHA-512, as the feed writes it.
    std::string sha512;
    uint64_t size = 0;

    bool operator==(const FeedFile&) const = default;
};

struct UpdateFeed {
    std::string version;
    std::vector<FeedFile> files;
};

// Proves and reads a feed body as received: the signature is checked over
// the raw bytes of the signed part, and only then is the text read. The
// result passed every check of its version and entries.
Result<UpdateFeed> read_update_feed(std::string_view body, std::string_view release_key);

// Reads the lines of a feed's signed part and checks what they say.
Result<UpdateFeed> parse_feed_text(std::string_view text);

// Whether `signature` is a valid Ed25519 signature of `message` under the
// 32-byte public key `key`. Any other key or signature size is refused.
bool verify_ed25519(std::string_view message, std::string_view signature, std::string_view key);

// A "size:" value: an optional "+" and at least one digit, within 64 bits.
std::optional<uint64_t> parse_feed_size(std::string_view value);

// The first entry this install can use (".AppImage" or ".deb"); none when
// the feed lists nothing for it.
const FeedFile* choose_feed_file(const UpdateFeed& feed, const InstallKind& kind);

}  // namespace brelvane
