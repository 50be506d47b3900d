// An app in GUI form whose windows are a stand-in (fixtures/fake_window.py)
// that records what it reads and writes scripted requests, and small helpers
// to see the processes a test started.
#pragma once

#include "app/app_fixture.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

namespace brelvane::testing {

inline std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The children of `parent` whose command line holds `marker`.
inline std::vector<pid_t> children_with(pid_t parent, std::string_view marker)
{
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_proc(entry.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid != parent || state == "Z")
            continue;
        std::string cmdline = read_proc(entry.path() / "cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        if (cmdline.find(marker) != std::string::npos)
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

inline bool process_alive(pid_t pid)
{
    std::string stat = read_proc("/proc/" + std::to_string(pid) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// Bytes waiting in the pipe that is a process's standard input.
inline int bytes_waiting_on_stdin(pid_t pid)
{
    int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0)
        waiting = -1;
    ::close(fd);
    return waiting;
}

struct WindowSetup {
    // Request lines the window writes as it starts.
    std::string requests;
    // The window reads nothing until `release_input`.
    bool hold_input = false;
};

// An app in GUI form whose windows are the stand-in.
class WindowedApp {
public:
    // `adjust` changes the app's options further.
    explicit WindowedApp(WindowSetup setup = WindowSetup {}, std::function<void(AppOptions&)> adjust = {})
    {
        write_text(m_files.path() / "requests", setup.requests);
        std::vector<std::string> command { "/usr/bin/python3", std::string(BRELVANE_DESKTOP_FIXTURES_DIR) + "/fake_window.py",
            "--record", record_path().string(), "--send", (m_files.path() / "requests").string() };
        if (setup.hold_input) {
            command.push_back("--wait-go");
            command.push_back((m_files.path() / "go").string());
        }
        AppTimings timings = fast_app_timings();
        timings.window_exit_wait = std::chrono::milliseconds(100);
        fixture.emplace(timings, false, [&](AppHooks& hooks, AppOptions& options) {
            hooks.output_sink = nullptr;
            // Shared, not borrowed: a pass of this app may still run after
            // the test has ended.
            hooks.tray_refresh = [models = m_models](TrayModel model) {
                std::lock_guard lock(models->mutex);
                models->list.push_back(std::move(model));
            };
            options.window_command = command;
            if (adjust)
                adjust(options);
        });
    }

    App& app() { return *fixture->app; }
    std::filesystem::path record_path() const { return m_files.path() / "record"; }
    std::vector<std::string> recorded() const { return split_lines(read_text(record_path())); }
    // Waits until the window recorded at least `n` lines.
    std::vector<std::string> wait_recorded(size_t n)
    {
        EXPECT_TRUE(eventually([&] { return recorded().size() >= n; }));
        return recorded();
    }
    void release_input() { write_text(m_files.path() / "go", ""); }
    std::vector<pid_t> windows() const { return children_with(::getpid(), "fake_window.py"); }
    std::vector<TrayModel> models()
    {
        std::lock_guard lock(m_models->mutex);
        return m_models->list;
    }
    uint64_t link_generation()
    {
        auto window = app().window.lock();
        return *window ? (*window)->generation : 0;
    }

private:
    struct Models {
        std::mutex mutex;
        std::vector<TrayModel> list;
    };
    TempDir m_files;
    std::shared_ptr<Models> m_models = std::make_shared<Models>();

public:
    std::optional<AppFixture> fixture;
};

}  // namespace brelvane::testing
