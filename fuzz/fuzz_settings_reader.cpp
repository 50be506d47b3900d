// Arbitrary bytes as settings.json. Whatever the reader accepts must be
// written to a document that reads back to the same settings, and writing
// that again must give the same bytes.
#include "fuzz_support.h"
#include "settings/settings_files.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto first = parse_settings(input);
    if (!first)
        return 0;

    const std::string written = serialize_settings(*first);
    auto second = parse_settings(written);
    check(second.has_value());
    check(*second == *first);
    check(serialize_settings(*second) == written);
    return 0;
}
