// A plain blocking TCP client on the test's thread, for speaking raw HTTP to
// the sign-in's callback server as a browser would, and a reader of the raw
// answers it gets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane::testing {

class RawClient {
public:
    explicit RawClient(int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~RawClient()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return m_fd >= 0; }

    void send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    void shutdown_write() { ::shutdown(m_fd, SHUT_WR); }

    // Whether something (bytes or the end) can be read within `wait`.
    bool readable_within(std::chrono::milliseconds wait)
    {
        pollfd p { m_fd, POLLIN, 0 };
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
    }

    // Everything up to the end of the stream (or a reset); gives up after
    // `limit` so that a broken server fails the test instead of hanging it.
    std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(20))
    {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ADD_FAILURE() << "the server kept the connection open";
                return out;
            }
            pollfd p { m_fd, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int m_fd = -1;
};

// One raw request on a fresh connection, and the whole answer.
inline std::string raw_exchange(int port, std::string_view request)
{
    RawClient client(port);
    EXPECT_TRUE(client.connected());
    client.send(request);
    return client.read_all();
}

struct RawAnswer {
    std::string status_line;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::string header(std::string_view name) const
    {
        for (const auto& [key, value] : headers)
            if (key == name)
                return value;
        return {};
    }
};

// Splits an answer; fails the test unless it carries a Content-Length equal
// to the body's size and "Connection: close".
inline RawAnswer parse_answer(const std::string& raw)
{
    RawAnswer answer;
    auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no complete head in: " << raw;
        return answer;
    }
    std::string head = raw.substr(0, end);
    answer.body = raw.substr(end + 4);
    size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        size_t stop = head.find("\r\n", start);
        std::string line = head.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
        if (first) {
            answer.status_line = line;
            first = false;
        } else if (auto colon = line.find(": "); colon != std::string::npos) {
            answer.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
        }
        if (stop == std::string::npos)
            break;
        start = stop + 2;
    }
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_EQ(answer.header("Connection"), "close");
    return answer;
}

inline constexpr std::string_view kNotFoundAnswer
    = "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot found";

}  // namespace brelvane::testing
