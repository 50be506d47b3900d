// Arbitrary lines from the app through the window's message reader: what it
// takes must write back as a line that reads as the same message.
#include "fuzz_support.h"
#include "protocol/window_messages.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace brelvane;
using namespace brelvane::fuzzing;

namespace {

bool same(const ToWindow& a, const ToWindow& b)
{
    if (a.form.index() != b.form.index())
        return false;
    if (const auto* state = std::get_if<ToWindow::State>(&a.form))
        return *state->snapshot == *std::get<ToWindow::State>(b.form).snapshot;
    if (const auto* reply = std::get_if<ToWindow::Reply>(&a.form)) {
        const auto& other = std::get<ToWindow::Reply>(b.form);
        return reply->reply == other.reply && reply->result == other.result;
    }
    return std::get<ToWindow::Focus>(a.form).focus == std::get<ToWindow::Focus>(b.form).focus;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto message = parse_to_window(bytes);
    if (!message)
        return 0;
    std::string line = to_window_json(*message);
    check(line.find('\n') == std::string::npos);
    auto again = parse_to_window(line);
    check(again.has_value());
    check(same(*message, *again));
    return 0;
}
