#include "app/single_instance.h"

#include "base/digest.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

namespace brelvane {

namespace {

// The pause after an accept that failed for want of resources.
constexpr std::chrono::milliseconds kAcceptBackoff { 100 };

std::string socket_digest(const std::filesystem::path& data_dir)
{
    return short_sha256_hex(to_lower_full(lossy_utf8(data_dir.native())), 16);
}

// The socket address of `path`; false when the path does not fit in one.
bool make_address(const std::filesystem::path& path, sockaddr_un& address)
{
    const std::string& bytes = path.native();
    if (bytes.size() >= sizeof address.sun_path)
        return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, bytes.data(), bytes.size());
    return true;
}

Fd unix_stream_socket() { return Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

// Whole bytes to a connected peer; stops at the first failure other than an
// interruption. MSG_NOSIGNAL: a peer that already closed gives EPIPE, not a
// signal that would end this process.
void send_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(sent));
    }
}

// Connects to an app listening at `path` and asks it to show its window.
bool ask_running_app(const std::filesystem::path& path)
{
    sockaddr_un address;
    if (!make_address(path, address))
        return false;
    Fd fd = unix_stream_socket();
    if (fd.get() < 0)
        return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return false;
    send_all(fd.get(), "show\n");
    return true;
}

// A listening socket at `path`, or the errno value of the step that failed.
Result<Fd, int> listen_at(const std::filesystem::path& path)
{
    sockaddr_un address;
    if (!make_address(path, address))
        return ENAMETOOLONG;
    Fd fd = unix_stream_socket();
    if (fd.get() < 0)
        return errno;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return errno;
    if (::listen(fd.get(), SOMAXCONN) != 0)
        return errno;
    return fd;
}

// Removes a socket left by an app that ended. Only a socket: a file or a
// link someone put at that path is not ours to delete.
void remove_stale_socket(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
}

}  // namespace

std::string instance_socket_name(const std::filesystem::path& data_dir)
{
    return fmt::format("brelvane-desktop-{}.sock", socket_digest(data_dir));
}

std::string instance_socket_fallback_name(const std::filesystem::path& data_dir, pid_t pid)
{
    return fmt::format("brelvane-desktop-{}-{}.sock", socket_digest(data_dir), pid);
}

std::filesystem::path instance_socket_dir(const std::filesystem::path& data_dir)
{
    const char* runtime_dir = std::getenv("XDG_RUNTIME_DIR");
    if (runtime_dir && *runtime_dir)
        return std::filesystem::path(runtime_dir);
    return data_dir;
}

std::string InstanceClaim::failure_line() const
{
    return fmt::format("brelvane-desktop: cannot listen on {}: {}", lossy_utf8(path.native()), error);
}

InstanceClaim claim_single_instance(const std::filesystem::path& data_dir)
{
    const std::filesystem::path dir = instance_socket_dir(data_dir);
    // A failure shows as a failed bind below.
    make_private_dirs(dir);

    InstanceClaim claim;
    const std::filesystem::path path = dir / instance_socket_name(data_dir);
    if (ask_running_app(path)) {
        claim.outcome = InstanceClaim::Outcome::Answered;
        return claim;
    }
    remove_stale_socket(path);
    auto listener = listen_at(path);
    claim.path = path;
    if (!listener) {
        // The second name gets no cleaning first: the pid makes it ours.
        claim.path = dir / instance_socket_fallback_name(data_dir, ::getpid());
        listener = listen_at(claim.path);
    }
    if (!listener) {
        claim.error = os_error_text(listener.error());
        return claim;
    }
    claim.outcome = InstanceClaim::Outcome::Listening;
    claim.listener = std::move(*listener);
    return claim;
}

void serve_show_requests(Fd listener, std::function<bool()> post_open_window, std::chrono::milliseconds receive_timeout)
{
    for (;;) {
        sockaddr_storage peer {};
        socklen_t peer_size = sizeof peer;
        Fd connection(::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
        if (connection.get() < 0) {
            // Out of descriptors or memory the connection stays queued and
            // the socket readable: an accept at once would fail again, for
            // as long as the shortage lasts.
            int error = errno;
            if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        if (peer.ss_family != AF_UNIX)
            continue;

        // A peer that connects and says nothing holds the next start back
        // only this long.
        timeval timeout {};
        timeout.tv_sec = static_cast<time_t>(receive_timeout.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((receive_timeout.count() % 1000) * 1000);
        ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

        char buffer[16];
        ssize_t received;
        do
            received = ::recv(connection.get(), buffer, sizeof buffer, 0);
        while (received < 0 && errno == EINTR);
        if (received >= 4 && std::string_view(buffer, 4) == "show")
            post_open_window();
    }
}

}  // namespace brelvane
