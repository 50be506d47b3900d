// The agent side of the JSON-RPC benchmark: answers every request line with
// {"id":N,"result":"pong"} as fast as it can, so the client is what is
// measured. Lines without a numeric "id" get no answer.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool write_all(const std::string& out)
{
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(1, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

void answer(std::string_view line, std::string& out)
{
    size_t at = line.find("\"id\":");
    if (at == std::string_view::npos)
        return;
    size_t start = at + 5;
    size_t end = start;
    while (end < line.size() && line[end] >= '0' && line[end] <= '9')
        ++end;
    if (end == start)
        return;
    out.append("{\"id\":");
    out.append(line.substr(start, end - start));
    out.append(",\"result\":\"pong\"}\n");
}

}  // namespace

int main()
{
    static char buffer[1 << 16];
    std::string pending;
    std::string out;
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        pending.append(buffer, size_t(n));
        size_t start = 0;
        for (;;) {
            size_t newline = pending.find('\n', start);
            if (newline == std::string::npos)
                break;
            answer(std::string_view(pending).substr(start, newline - start), out);
            start = newline + 1;
        }
        pending.erase(0, start);
        if (!out.empty()) {
            if (!write_all(out))
                return 1;
            out.clear();
        }
    }
}
