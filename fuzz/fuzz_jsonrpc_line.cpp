// Arbitrary agent output through the JSON-RPC line classifier, and through
// the pipe line reader, whose lines are checked against a plain splitter.
#include "fuzz_support.h"
#include "process/jsonrpc.h"

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace brelvane;
using namespace brelvane::fuzzing;
using nlohmann::json;

namespace {

std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// What the client does with a message: every value that could be written
// back or handed on is dumped, so deep or odd values show up under ASan.
void classify(std::string_view line)
{
    RpcIncoming message = parse_rpc_line(line);
    if (auto* response = std::get_if<RpcIncomingResponse>(&message)) {
        if (response->result.has_value())
            (void)dump(*response->result);
    } else if (auto* request = std::get_if<RpcIncomingRequest>(&message)) {
        json answer = { { "id", request->id }, { "error", { { "code", kRpcMethodNotFound }, { "message", request->method } } } };
        std::string line_out = dump(answer);
        check(line_out.find('\n') == std::string::npos);
        (void)dump(request->params);
    } else if (auto* notification = std::get_if<RpcIncomingNotification>(&message)) {
        (void)dump(notification->params);
    }
}

constexpr size_t kCap = 100;

// The lines a reader with a cap of kCap must give for `bytes`.
std::vector<std::string> expected_lines(std::string_view bytes)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t newline = bytes.find('\n', start);
        size_t end = newline == std::string_view::npos ? bytes.size() : newline + 1;
        size_t content = (newline == std::string_view::npos ? bytes.size() : newline) - start;
        if (content <= kCap)
            lines.emplace_back(bytes.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The lines, or none on a read error.
asio::awaitable<std::optional<std::vector<std::string>>> read_all(Pipe pipe)
{
    PipeLineReader reader(std::move(pipe), kCap);
    std::vector<std::string> lines;
    for (;;) {
        auto line = co_await reader.read_line();
        if (!line)
            co_return std::nullopt;
        if (line->empty())
            co_return lines;
        lines.push_back(std::move(*line));
    }
}

void read_through_pipe(std::string_view bytes)
{
    static asio::io_context io;
    int fds[2];
    check(::pipe2(fds, O_CLOEXEC) == 0);
    // Stays under the pipe's capacity, so one thread can write it all first.
    size_t n = bytes.size() < 60000 ? bytes.size() : 60000;
    bytes = bytes.substr(0, n);
    size_t written = 0;
    while (written < n) {
        ssize_t w = ::write(fds[1], bytes.data() + written, n - written);
        check(w > 0);
        written += size_t(w);
    }
    ::close(fds[1]);

    std::optional<std::vector<std::string>> lines;
    asio::co_spawn(io, read_all(Pipe(io, fds[0])),
        [&lines](std::exception_ptr error, std::optional<std::vector<std::string>> result) {
            check(!error);
            lines = std::move(result);
        });
    io.restart();
    io.run();
    check(lines && *lines == expected_lines(bytes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    classify(bytes);
    // Every line of the input as the reader would hand it over.
    for_each_line(bytes, classify);
    // Repeated past the reader's buffer, so lines are also cut across reads.
    std::string repeated(bytes);
    while (!bytes.empty() && repeated.size() < 3 * PipeLineReader::kBufferSize)
        repeated.append(bytes);
    read_through_pipe(repeated);
    return 0;
}
