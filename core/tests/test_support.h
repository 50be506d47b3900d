// Shared by the tests: one runtime per test program and a way to run a
// coroutine to its end from the test's thread.
#pragma once

#include "base/files.h"
#include "base/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brelvane::testing {

inline Runtime& test_runtime()
{
    static Runtime runtime(2, 2);
    return runtime;
}

inline asio::any_io_executor test_executor() { return test_runtime().executor(); }

// Runs `work` on the test runtime and gives its value; a failure of the task
// fails the test.
template <class T>
T run(asio::awaitable<T> work)
{
    auto result = block_on(test_runtime(), std::move(work));
    if (!result.has_value()) {
        ADD_FAILURE() << "task failed: " << result.error().message;
        if constexpr (!std::is_void_v<T>)
            return T {};
        else
            return;
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Polls `condition` for up to `limit`; for processes and files that change on
// their own schedule. Never used to assert how fast something is.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// A file of /proc; empty when it cannot be read whole, as happens while its
// process ends (a stream read would throw there).
inline std::string read_proc(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            if (n < 0)
                text.clear();
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

// Gone from the process table: exited and reaped (a zombie still has an entry).
inline bool process_gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

// Whether the process has a handler of its own for `signal`.
inline bool catches_signal(pid_t pid, int signal)
{
    std::istringstream status(read_proc("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("SigCgt:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
    return false;
}

inline std::string fixture(const std::string& name) { return std::string(BRELVANE_FIXTURES_DIR) + "/" + name; }

// Exited; an orphan may linger as a zombie until the system's init reaps it.
inline bool process_dead(int pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

struct GroupPids {
    int child = 0;
    int grandchild = 0;
};

// The pids hang_group.py writes to DIR/pids once its group is ready for SIGTERM.
inline GroupPids wait_for_group(const std::filesystem::path& dir)
{
    GroupPids pids;
    bool ready = eventually([&] { return std::filesystem::exists(dir / "pids"); });
    EXPECT_TRUE(ready) << "hang_group.py did not start";
    std::ifstream(dir / "pids") >> pids.child >> pids.grandchild;
    return pids;
}

// A loopback server run from a script in fixtures/ (python3 unless another
// interpreter is named; a bare name is looked up on PATH) that prints its
// port as its first line of output. It is killed and reaped when this goes;
// a script that also leaves when its standard input closes cannot outlive a
// test program that dies.
class LoopbackPeer {
public:
    LoopbackPeer(const std::string& script, std::vector<std::string> args, std::string program = "/usr/bin/python3")
    {
        int output[2];
        int input[2];
        if (::pipe2(output, O_CLOEXEC) != 0)
            return;
        if (::pipe2(input, O_CLOEXEC) != 0) {
            ::close(output[0]);
            ::close(output[1]);
            return;
        }
        std::vector<std::string> words { program, fixture(script) };
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        if (::posix_spawnp(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(output[1]);
        ::close(input[0]);
        m_input = input[1];
        std::string line;
        char c;
        while (m_pid > 0 && ::read(output[0], &c, 1) == 1 && c != '\n')
            line.push_back(c);
        ::close(output[0]);
        m_port = line.empty() ? 0 : std::stoi(line);
    }
    ~LoopbackPeer()
    {
        if (m_input >= 0)
            ::close(m_input);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    int port() const { return m_port; }
    std::string base(std::string_view scheme = "http") const
    {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(m_port);
    }
    std::string url(std::string_view path, std::string_view scheme = "http") const
    {
        return base(scheme) + std::string(path);
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
};

// A fresh private folder for one test, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// A loopback port on which nothing listens.
inline int closed_port()
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The whole file; empty when it cannot be read.
inline std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the file, creating its folders.
inline void write_text(const std::filesystem::path& path, std::string_view text)
{
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The permission bits of a path, not following a final link; -1 when missing.
inline int mode_of(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Sets or unsets one environment variable of the test program for the scope.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name))
    {
        if (const char* old = std::getenv(m_name.c_str()))
            m_old = old;
        if (value)
            ::setenv(m_name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name.c_str(), m_old->c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_name;
    std::optional<std::string> m_old;
};

// The sanitizers' options this test program runs with, for a child whose
// environment a test builds from scratch: a sanitizer build's child then
// reports where the run collects reports, with the run's suppressions.
inline std::map<std::string, std::string> sanitizer_options()
{
    std::map<std::string, std::string> options;
    for (const char* name : { "ASAN_OPTIONS", "LSAN_OPTIONS", "MSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS" })
        if (const char* value = std::getenv(name))
            options.emplace(name, value);
    return options;
}

// The disk as the tests want it: every flush of a file in `dir` (a file's
// `sync_file`, the folder's `sync_dir`) goes through this while it lives. It
// records the bytes each flush of a file wrote (read from the write's
// temporary file, "<stem>.<pid>.tmp"), can hold file flushes open until
// released, and can fail every flush with an errno value. Flushes elsewhere
// pass untouched.
class DiskHook {
public:
    explicit DiskHook(std::filesystem::path dir) : m_state(std::make_shared<State>())
    {
        m_state->dir = std::move(dir);
        set_flush_hook([state = m_state](const std::filesystem::path& path) { return state->flush(path); });
    }
    ~DiskHook()
    {
        release();
        set_flush_hook({});
    }
    DiskHook(const DiskHook&) = delete;
    DiskHook& operator=(const DiskHook&) = delete;

    // From now on file flushes wait until `release`.
    void hold()
    {
        std::lock_guard lock(m_state->mutex);
        m_state->holding = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->holding = false;
        }
        m_state->cv.notify_all();
    }
    // 0 lets flushes through again.
    void fail_with(int error)
    {
        std::lock_guard lock(m_state->mutex);
        m_state->error = error;
    }
    // File flushes waiting in `hold` now.
    size_t held() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->waiting;
    }
    // What each flush of the file named `name` wrote, in the order of the flushes.
    std::vector<std::string> flushed(const std::string& name) const
    {
        std::lock_guard lock(m_state->mutex);
        auto found = m_state->bytes.find(name);
        return found == m_state->bytes.end() ? std::vector<std::string> {} : found->second;
    }

private:
    struct State {
        std::filesystem::path dir;
        std::mutex mutex;
        std::condition_variable cv;
        bool holding = false;
        size_t waiting = 0;
        int error = 0;
        std::map<std::string, std::vector<std::string>> bytes;

        int flush(const std::filesystem::path& path)
        {
            if (path == dir)
                return error_now();
            if (path.parent_path() != dir)
                return 0;
            std::filesystem::path temp = path;
            temp.replace_extension(std::to_string(::getpid()) + ".tmp");
            std::string written = read_text(temp);
            std::unique_lock lock(mutex);
            bytes[path.filename().string()].push_back(std::move(written));
            ++waiting;
            cv.wait(lock, [&] { return !holding; });
            --waiting;
            return error;
        }
        int error_now()
        {
            std::lock_guard lock(mutex);
            return error;
        }
    };
    std::shared_ptr<State> m_state;
};

}  // namespace brelvane::testing
