// A private X server for the window tests: Xvfb on a display number it
// picks itself (-displayfd), stopped with the test program. Also small
// helpers to run the X tools and the program under test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace brelvane::testing {

inline bool have_program(const char* path) { return ::access(path, X_OK) == 0; }

class XServer {
public:
    // Starts Xvfb; `display()` is empty when that failed.
    XServer()
    {
        if (!have_program("/usr/bin/Xvfb"))
            return;
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::string fd_text = std::to_string(fds[1]);
        // No reset when the last client leaves: the root window's
        // properties (the resources xrdb loads) stay for the next one.
        std::vector<std::string> args {"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24",
            "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        if (rc != 0) {
            m_pid = -1;
            ::close(fds[0]);
            return;
        }
        std::string number;
        char c;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            number.push_back(c);
        ::close(fds[0]);
        if (!number.empty())
            m_display = ":" + number;
    }
    ~XServer()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// Runs a shell command line; its standard output and exit status.
struct CommandResult {
    std::string out;
    int status = -1;
};
inline CommandResult run_command(const std::string& command)
{
    CommandResult result;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.out.append(buffer, n);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// A child with piped standard streams.
class Child {
public:
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
            return;
        std::vector<std::string> a = args;
        std::vector<char*> argv;
        for (auto& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        std::vector<char*> envp;
        for (auto& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_in = in[1];
        m_out = out[0];
        m_err = err[0];
    }
    ~Child()
    {
        close_input();
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
        if (m_err >= 0)
            ::close(m_err);
    }
    pid_t pid() const { return m_pid; }
    void write_input(const std::string& text) { (void)!::write(m_in, text.data(), text.size()); }
    void close_input()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }
    // Closes our end of the child's standard output: its writes then fail.
    void close_output()
    {
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
    }
    // The next line of standard output without its line feed; none when the
    // output ended (or, as a safety net only, after a minute of silence).
    std::optional<std::string> read_line()
    {
        for (;;) {
            auto end = m_pending.find('\n');
            if (end != std::string::npos) {
                std::string line = m_pending.substr(0, end);
                m_pending.erase(0, end + 1);
                return line;
            }
            pollfd pfd {m_out, POLLIN, 0};
            if (::poll(&pfd, 1, 60'000) <= 0)
                return std::nullopt;
            char buffer[4096];
            ssize_t n = ::read(m_out, buffer, sizeof buffer);
            if (n <= 0)
                return std::nullopt;
            m_pending.append(buffer, static_cast<size_t>(n));
        }
    }
    // Waits for the exit; the status, and both outputs read to their end.
    int wait(std::string* out = nullptr, std::string* err = nullptr)
    {
        std::string o = m_pending + (m_out >= 0 ? read_all(m_out) : std::string());
        std::string e = read_all(m_err);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        if (out)
            *out = o;
        if (err)
            *err = e;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static std::string read_all(int fd)
    {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }
    pid_t m_pid = -1;
    int m_in = -1, m_out = -1, m_err = -1;
    std::string m_pending;
    bool m_reaped = false;
};

}  // namespace brelvane::testing
