// A loopback HTTP/1.1 server for the updater's tests and benchmark: serves
// bodies set per path, one request per connection, and can hold a reply
// until the test releases it, pause between pieces, or stall after them.
// It counts requests per path and keeps the last request's headers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace brelvane::testing {

// Each connection runs on its own thread: the acceptor registers the socket in m_open and starts
// answer(), which reads the request, records it, copies the configured reply and sends it. The
// test's thread meets those threads only through the maps and flags behind m_mutex, and m_changed
// wakes the ones that wait. A reply can be set or replaced while the server runs, and counts and
// headers can be read at any time. Destruction ends held, pausing and stalled replies early, then
// joins every thread.
class FileServer {
public:
    struct Reply {
        int status = 200;
        // Sent one after another, `repeat` times over.
        std::vector<std::string> pieces;
        // Large bodies need little memory this way: one piece of 1024 bytes with a repeat of 1000
        // sends 1024000 bytes. Zero sends no body.
        size_t repeat = 1;
        // Between two pieces (the server waits; the test never does).
        std::chrono::milliseconds pause { 0 };
        // The head waits until release().
        bool hold = false;
        // After the last piece the connection stays open and silent.
        bool stall = false;
        // The Content-Length announced; the pieces' length when unset.
        std::optional<size_t> length;
    };

    FileServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays zero, so the kernel picks a free one and several servers can run side by
        // side; getsockname then tells which it was.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 16);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        // Started last, because the loop needs the listening socket. The members declared below
        // m_acceptor are already initialised when the constructor body runs.
        m_acceptor = std::thread([this] { accept_loop(); });
    }

    ~FileServer()
    {
        {
            // The flag and the shutdowns share one lock with accept_loop, so a new connection is
            // either in m_open already and gets shut down here, or sees m_stopping and is closed
            // there. Shutting down wakes workers blocked in recv or send.
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            for (int fd : m_open)
                ::shutdown(fd, SHUT_RDWR);
        }
        m_changed.notify_all();
        ::shutdown(m_listener, SHUT_RDWR);
        // The acceptor must end before the workers are joined, since it is the only thread that
        // adds to m_workers. The mutex is not held here because workers need it to finish.
        m_acceptor.join();
        for (auto& worker : m_workers)
            worker.join();
        ::close(m_listener);
    }

    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;

    // "http://127.0.0.1:PORT/"
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

    // The path must begin with a slash, as in the request line: "/a.bin" is what a client asks for
    // with base_url() + "a.bin". A second call replaces the reply for later requests, while one
    // already under way keeps its own copy.
    void serve(const std::string& path, Reply reply)
    {
        std::lock_guard lock(m_mutex);
        m_replies[path] = std::move(reply);
    }
    void serve(const std::string& path, std::string body)
    {
        Reply reply;
        reply.pieces.push_back(std::move(body));
        serve(path, std::move(reply));
    }

    // Lets every held reply go, now and from now on.
    void release()
    {
        {
            // Set under the mutex so that a worker between testing the flag and going to sleep
            // cannot miss the wake-up.
            std::lock_guard lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    int requests(const std::string& path) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_counts.find(path);
        return it == m_counts.end() ? 0 : it->second;
    }

    // A header of the last request for `path`, name in lower case; "" when absent.
    std::string last_header(const std::string& path, const std::string& name) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_headers.find(path + "\n" + name);
        return it == m_headers.end() ? "" : it->second;
    }

private:
    void accept_loop()
    {
        for (;;) {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::lock_guard lock(m_mutex);
            if (fd < 0 || m_stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            m_open.insert(fd);
            m_workers.emplace_back([this, fd] { answer(fd); });
        }
    }

    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the client into a false result instead of a SIGPIPE that would end the test process.
    bool send_all(int fd, const char* data, size_t size)
    {
        while (size > 0) {
            ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    void answer(int fd)
    {
        std::string request;
        char buffer[4096];
        // Reads up to the blank line that ends the headers; a request body is not interpreted. The
        // size limit, a closed connection or an error also ends the loop.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        std::string path;
        size_t first_space = request.find(' ');
        size_t second_space = request.find(' ', first_space + 1);
        if (first_space != std::string::npos && second_space != std::string::npos)
            path = request.substr(first_space + 1, second_space - first_space - 1);

        Reply reply;
        reply.status = 404;
        {
            std::unique_lock lock(m_mutex);
            // Counted before any hold, so a test can wait for requests() to rise and know that the
            // request has arrived while its reply is still held back.
            m_counts[path] += 1;
            size_t line = request.find("\r\n");
            while (line != std::string::npos) {
                // `line` stands on the line break before a header and `next` on the one after it.
                // With "GET /a HTTP/1.1", then "Range: bytes=5-", the stored key is "/a", a
                // newline and "range", with the value "bytes=5-". Two breaks in a row mark the end
                // of the headers.
                size_t next = request.find("\r\n", line + 2);
                if (next == std::string::npos || next == line + 2)
                    break;
                std::string header = request.substr(line + 2, next - line - 2);
                size_t colon = header.find(':');
                if (colon != std::string::npos) {
                    std::string name = header.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
                    size_t value = header.find_first_not_of(' ', colon + 1);
                    m_headers[path + "\n" + name] = value == std::string::npos ? "" : header.substr(value);
                }
                line = next;
            }
            if (auto it = m_replies.find(path); it != m_replies.end())
                reply = it->second;
            // Waiting gives up the mutex, so other connections are still answered. The reply was
            // copied beforehand and needs no lock afterwards.
            if (reply.hold)
                m_changed.wait(lock, [&] { return m_released || m_stopping; });
        }

        size_t length = 0;
        for (const auto& piece : reply.pieces)
            length += piece.size();
        // Pieces of 2 and 3 bytes repeated 3 times announce 15. An explicit length changes only
        // the header, not the bytes sent, which lets a test announce more than arrives.
        length *= reply.repeat;
        if (reply.length)
            length = *reply.length;
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Length: "
            + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
        bool ok = send_all(fd, head.data(), head.size());
        // Kept across rounds, so the pause also falls between the last piece of one round and the
        // first of the next: 2 pieces repeated 3 times give 5 pauses.
        bool first = true;
        for (size_t round = 0; ok && round < reply.repeat; ++round) {
            for (const auto& piece : reply.pieces) {
                if (!first && reply.pause.count() > 0 && !pause(reply.pause))
                    ok = false;
                first = false;
                if (!ok || !send_all(fd, piece.data(), piece.size())) {
                    ok = false;
                    break;
                }
            }
        }
        if (ok && reply.stall) {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [&] { return m_stopping; });
        }
        // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
        // number that has since been reused.
        std::lock_guard lock(m_mutex);
        m_open.erase(fd);
        ::close(fd);
    }

    // False when the server stops meanwhile.
    bool pause(std::chrono::milliseconds duration)
    {
        std::unique_lock lock(m_mutex);
        // wait_for returns the predicate's value, so a full pause gives true and a stop gives
        // false at once. A release() in between wakes the wait without ending it.
        return !m_changed.wait_for(lock, duration, [&] { return m_stopping; });
    }

    int m_listener = -1;
    int m_port = 0;
    std::thread m_acceptor;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stopping = false;
    bool m_released = false;
    std::set<int> m_open;
    // Finished threads stay here until the destructor joins them.
    std::vector<std::thread> m_workers;
    std::map<std::string, Reply> m_replies;
    std::map<std::string, int> m_counts;
    std::map<std::string, std::string> m_headers;
};

}  // namespace brelvane::testing
