// Arbitrary lines from the window through the app's request reader: what it
// takes must write back as a line that reads as the same request.
#include "fuzz_support.h"
#include "protocol/window_requests.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

void handle(std::string_view line)
{
    auto request = parse_request(line);
    if (!request)
        return;
    auto again = parse_request(request_json(request->id, request->command));
    check(again.has_value());
    check(*again == *request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    handle(bytes);
    for_each_line(bytes, [](std::string_view line) {
        if (line.ends_with('\n'))
            line.remove_suffix(1);
        handle(line);
    });
    return 0;
}
