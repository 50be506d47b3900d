// Arbitrary documents through the Antigravity release-manifest reader, for
// both kinds of C library, with the invariants of every manifest it accepts.
#include "fuzz_support.h"
#include "providers/antigravity/antigravity_install.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

bool is_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "N.N.N" in ASCII digits.
bool is_version(std::string_view text)
{
    for (int part = 0; part < 2; ++part) {
        size_t dot = text.find('.');
        if (dot == std::string_view::npos || !is_digits(text.substr(0, dot)))
            return false;
        text.remove_prefix(dot + 1);
    }
    return is_digits(text);
}

void check_manifest(const AntigravityManifest& manifest, bool musl, const AntigravityReleases& releases)
{
    check(is_version(manifest.version));
    check(manifest.sha512.size() == 128);
    for (char c : manifest.sha512)
        check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));

    // "{prefix}{version}-{build}/{folder}/{file}" and nothing more.
    std::string_view url(manifest.url);
    std::string head = releases.download_prefix + manifest.version + "-";
    std::string tail = musl ? "/linux-x64-musl/cli_linux_x64_musl.tar.gz" : "/linux-x64/cli_linux_x64.tar.gz";
    check(url.starts_with(head));
    url.remove_prefix(head.size());
    check(url.ends_with(tail));
    url.remove_suffix(tail.size());
    check(is_digits(url));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view body(reinterpret_cast<const char*>(data), size);
    AntigravityReleases releases;
    bool accepted[2] = { false, false };
    for (bool musl : { false, true }) {
        auto manifest = parse_antigravity_manifest(body, musl, releases);
        accepted[musl] = manifest.has_value();
        if (manifest)
            check_manifest(*manifest, musl, releases);
    }
    // An address names one build: never both kinds at once.
    check(!(accepted[0] && accepted[1]));
    return 0;
}
