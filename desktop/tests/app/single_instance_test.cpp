#include "app/single_instance.h"

#include "base/digest.h"

#include "test_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using Outcome = InstanceClaim::Outcome;

namespace {

Fd connect_to(const std::filesystem::path& path)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return fd;
}

// A plain listening socket at `path`, as a running app would have.
Fd listen_plain(const std::filesystem::path& path)
{
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd.get(), 8), 0);
    return fd;
}

// Everything the peer sends until it closes.
std::string read_to_end(int fd)
{
    std::string out;
    char buffer[256];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return out;
        out.append(buffer, static_cast<size_t>(n));
    }
}

bool is_cloexec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The socket folder is the data directory itself for these tests.
struct NoRuntimeDir {
    ScopedEnv runtime_dir { "XDG_RUNTIME_DIR", std::nullopt };
};

// A listener thread serving a claimed socket; the thread never ends, so it
// is detached and shares only the counter with the test.
struct ServedSocket {
    std::filesystem::path path;
    std::shared_ptr<std::atomic<int>> posts = std::make_shared<std::atomic<int>>(0);

    ServedSocket(const std::filesystem::path& data_dir, std::chrono::milliseconds timeout)
    {
        InstanceClaim claim = claim_single_instance(data_dir);
        EXPECT_EQ(claim.outcome, Outcome::Listening) << claim.failure_line();
        path = claim.path;
        std::thread([listener = std::move(claim.listener), posts = posts, timeout]() mutable {
            serve_show_requests(std::move(listener), [posts] { ++*posts; return true; }, timeout);
        }).detach();
    }
};

}  // namespace

TEST(SingleInstance, SocketNameIsTheLowerCasedPathDigest)
{
    EXPECT_EQ(instance_socket_name("/home/u/ΣÄ"), instance_socket_name("/home/u/σä"));
    EXPECT_EQ(instance_socket_name("/home/u/Data Dir"),
        "brelvane-desktop-" + short_sha256_hex("/home/u/data dir", 16) + ".sock");
    EXPECT_NE(instance_socket_name("/home/u/a"), instance_socket_name("/home/u/b"));
    // Bytes that are not text count as U+FFFD.
    EXPECT_EQ(instance_socket_name("/home/u/\xff"), instance_socket_name("/home/u/\xEF\xBF\xBD"));
    EXPECT_EQ(instance_socket_fallback_name("/home/u/Data Dir", 4242),
        "brelvane-desktop-" + short_sha256_hex("/home/u/data dir", 16) + "-4242.sock");
}

TEST(SingleInstance, SocketFolderIsTheRuntimeDirWhenSet)
{
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/7");
        EXPECT_EQ(instance_socket_dir("/data"), "/run/user/7");
    }
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", "");
        EXPECT_EQ(instance_socket_dir("/data"), "/data");
    }
    {
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(instance_socket_dir("/data"), "/data");
    }
}

TEST(SingleInstance, SecondStartSendsShowToTheRunningApp)
{
    TempDir dir;
    NoRuntimeDir env;
    Fd running = listen_plain(dir.path() / instance_socket_name(dir.path()));

    InstanceClaim claim = claim_single_instance(dir.path());
    EXPECT_EQ(claim.outcome, Outcome::Answered);
    EXPECT_LT(claim.listener.get(), 0);

    Fd connection(::accept4(running.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(connection.get(), 0);
    EXPECT_EQ(read_to_end(connection.get()), "show\n");
}

TEST(SingleInstance, SecondStartSurvivesAnAppThatClosesAtOnce)
{
    // Writing to a peer that is gone must not raise SIGPIPE in the second
    // start; a gtest program dies of the signal, so reaching the end is the test.
    TempDir dir;
    NoRuntimeDir env;
    Fd running = listen_plain(dir.path() / instance_socket_name(dir.path()));
    std::thread closer([&] {
        for (int i = 0; i < 1000; ++i) {
            Fd connection(::accept4(running.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (connection.get() < 0)
                return;
            ::shutdown(connection.get(), SHUT_RDWR);
        }
    });
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(claim_single_instance(dir.path()).outcome, Outcome::Answered);
    ::shutdown(running.get(), SHUT_RDWR);
    closer.join();
}

TEST(SingleInstance, StaleSocketIsRemovedAndBoundAgain)
{
    TempDir dir;
    NoRuntimeDir env;
    const auto path = dir.path() / instance_socket_name(dir.path());
    listen_plain(path);  // closed at once: the file stays, nobody listens

    InstanceClaim claim = claim_single_instance(dir.path());
    ASSERT_EQ(claim.outcome, Outcome::Listening) << claim.failure_line();
    EXPECT_EQ(claim.path, path);
    EXPECT_TRUE(is_cloexec(claim.listener.get()));
    EXPECT_GE(connect_to(path).get(), 0);
}

TEST(SingleInstance, WhatIsNotASocketIsLeftAloneAndTheFallbackNameUsed)
{
    struct Case {
        const char* name;
        bool link;
    };
    for (Case c : { Case { "regular file", false }, Case { "symbolic link", true } }) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        NoRuntimeDir env;
        const auto path = dir.path() / instance_socket_name(dir.path());
        const auto target = dir.path() / "precious";
        write_text(target, "keep me");
        if (c.link)
            std::filesystem::create_symlink(target, path);
        else
            write_text(path, "keep me");

        InstanceClaim claim = claim_single_instance(dir.path());
        ASSERT_EQ(claim.outcome, Outcome::Listening) << claim.failure_line();
        EXPECT_EQ(claim.path, dir.path() / instance_socket_fallback_name(dir.path(), ::getpid()));
        EXPECT_GE(connect_to(claim.path).get(), 0);
        EXPECT_EQ(std::filesystem::is_symlink(path), c.link);
        EXPECT_EQ(read_text(path), "keep me");
        EXPECT_EQ(read_text(target), "keep me");
    }
}

TEST(SingleInstance, SocketFolderIsMadePrivate)
{
    TempDir dir;
    const auto runtime = dir.path() / "run" / "user";
    ScopedEnv env("XDG_RUNTIME_DIR", runtime.string());

    InstanceClaim claim = claim_single_instance(dir.path() / "data");
    ASSERT_EQ(claim.outcome, Outcome::Listening) << claim.failure_line();
    EXPECT_EQ(claim.path, runtime / instance_socket_name(dir.path() / "data"));
    EXPECT_EQ(mode_of(runtime), 0700);
    EXPECT_EQ(mode_of(dir.path() / "run"), 0700);
}

TEST(SingleInstance, BothNamesUnusableIsAFailureWithPathAndReason)
{
    TempDir dir;
    NoRuntimeDir env;
    // Socket paths of 108 bytes or more do not fit in an address.
    const auto data_dir = dir.path() / std::string(100, 'd');
    ASSERT_TRUE(make_private_dirs(data_dir));

    InstanceClaim claim = claim_single_instance(data_dir);
    ASSERT_EQ(claim.outcome, Outcome::Failed);
    EXPECT_LT(claim.listener.get(), 0);
    EXPECT_EQ(claim.path, data_dir / instance_socket_fallback_name(data_dir, ::getpid()));
    EXPECT_EQ(claim.error, os_error_text(ENAMETOOLONG));
    EXPECT_EQ(claim.failure_line(),
        "brelvane-desktop: cannot listen on " + claim.path.string() + ": " + os_error_text(ENAMETOOLONG));
}

TEST(SingleInstance, ListenerPostsOnlyForMessagesBeginningWithShow)
{
    TempDir dir;
    NoRuntimeDir env;
    ServedSocket served(dir.path(), kShowRequestTimeout);

    struct Case {
        std::string message;
        // Close our end right after writing, before the listener reads.
        bool close_at_once;
        int posts;
    };
    const Case cases[] = {
        { "show\n", false, 1 },
        { "show", false, 1 },
        { "showXYZ", false, 1 },
        { "show and a good deal more than sixteen bytes", false, 1 },
        { "show\n", true, 1 },
        { "sh", true, 0 },
        { "", true, 0 },
        { "xshow", false, 0 },
        { "SHOW", false, 0 },
        { "hello", false, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        int before = served.posts->load();
        Fd peer = connect_to(served.path);
        ASSERT_GE(peer.get(), 0);
        ASSERT_EQ(::send(peer.get(), c.message.data(), c.message.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(c.message.size()));
        if (c.close_at_once) {
            peer.reset();
            // Connections are served in turn: once a later one is closed by
            // the listener, this one has been handled.
            peer = connect_to(served.path);
            ASSERT_GE(peer.get(), 0);
            ASSERT_EQ(::send(peer.get(), "nope", 4, MSG_NOSIGNAL), 4);
        }
        // The listener closes the connection once it has acted on it.
        EXPECT_EQ(read_to_end(peer.get()), "");
        EXPECT_EQ(served.posts->load() - before, c.posts);
    }
}

TEST(SingleInstance, SilentPeerHoldsTheListenerOnlyUntilTheReceiveTimeout)
{
    TempDir dir;
    NoRuntimeDir env;
    ServedSocket served(dir.path(), std::chrono::milliseconds(50));

    Fd silent = connect_to(served.path);
    ASSERT_GE(silent.get(), 0);
    Fd asking = connect_to(served.path);
    ASSERT_GE(asking.get(), 0);
    ASSERT_EQ(::send(asking.get(), "show\n", 5, MSG_NOSIGNAL), 5);

    ASSERT_TRUE(eventually([&] { return served.posts->load() == 1; }));
    // The silent connection, still open on our side, was given up.
    EXPECT_EQ(read_to_end(silent.get()), "");
}

TEST(SingleInstance, OutOfDescriptorsTheListenerWaitsAndServesOnceTheyAreBack)
{
    TempDir dir;
    NoRuntimeDir env;
    InstanceClaim claim = claim_single_instance(dir.path());
    ASSERT_EQ(claim.outcome, Outcome::Listening) << claim.failure_line();
    Fd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(peer.get(), 0);
    auto posts = std::make_shared<std::atomic<int>>(0);
    // The listener accepts only once the descriptors are gone: an accept
    // already waiting would hold one of its own. Its thread starts before,
    // as starting a thread may need descriptors (a sanitizer's checks do).
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto go = std::make_shared<std::atomic<bool>>(false);
    std::thread listener([listener = std::move(claim.listener), posts, started, go]() mutable {
        started->store(true);
        go->wait(false);
        serve_show_requests(std::move(listener), [posts] { ++*posts; return true; });
    });
    // Its CPU clock needs no descriptor to read.
    clockid_t clock {};
    ASSERT_EQ(::pthread_getcpuclockid(listener.native_handle(), &clock), 0);
    listener.detach();
    ASSERT_TRUE(eventually([&] { return started->load(); }));
    auto cpu_time = [clock] {
        timespec now {};
        ::clock_gettime(clock, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    };

    // A low limit with every descriptor under it taken.
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::vector<Fd> taken;
    {
        rlimit lowered = saved;
        lowered.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        struct Restore {
            rlimit limit;
            std::vector<Fd>& taken;
            ~Restore()
            {
                taken.clear();
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        } restore { saved, taken };
        for (;;) {
            Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (fd.get() < 0) {
                ASSERT_EQ(errno, EMFILE);
                break;
            }
            taken.push_back(std::move(fd));
        }
        go->store(true);
        go->notify_one();

        // The connection waits in the backlog while every accept fails with
        // EMFILE. For a second of that, an accept retried at once would
        // burn most of it.
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, claim.path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::send(peer.get(), "show\n", 5, MSG_NOSIGNAL), 5);
        auto before = cpu_time();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(200));
        EXPECT_EQ(posts->load(), 0);
    }
    // With descriptors free again the waiting connection is served.
    EXPECT_TRUE(eventually([&] { return posts->load() == 1; }));
    EXPECT_EQ(read_to_end(peer.get()), "");
}
