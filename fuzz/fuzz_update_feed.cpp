// Arbitrary update feeds through the feed reader: the line reader of a
// proven signed part, and the whole reader (separator, signature text,
// verification) with a fixed key no fuzzed input can satisfy.
#include "fuzz_support.h"
#include "updater/feed.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

bool known_failure(const std::string& message)
{
    for (std::string_view text : { kFeedTooLarge, kFeedNotSigned, kFeedSignatureNotBase64, kFeedSignatureMismatch,
             kFeedSizeNotANumber, kFeedIncomplete })
        if (message == text)
            return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto feed = parse_feed_text(input);
    if (feed) {
        for (const auto& file : feed->files) {
            check(!file.url.empty() && file.url.front() != '.');
            check(file.url.find('/') == std::string::npos);
            check(!file.sha512.empty() && file.size != 0);
        }
        check(choose_feed_file(*feed, DebianPackage {}) == nullptr
            || std::string_view(choose_feed_file(*feed, DebianPackage {})->url).ends_with(".deb"));
    } else {
        check(feed.error().message == kFeedSizeNotANumber || feed.error().message == kFeedIncomplete);
    }

    const std::string key(32, '\x01');
    const auto whole = read_update_feed(input, key);
    check(!whole);
    check(known_failure(whole.error().message));
    return 0;
}
