// The window process: an idle window's frames and wake-ups, its memory with
// a page shown, and a cold start to the first presented frame. Runs under a
// private Xvfb; without one the benchmarks report an error.
//
// The process benchmarks run BRELVANE_BENCH_DESKTOP_EXE when it is set (to
// measure another build side by side), else the build's own program. Their
// argument says whether the user's cache already holds the baked fonts (1)
// or not (0, a first start).
#include "protocol/window_messages.h"
#include "window/ui/smoke.h"
#include "window/ui/window_ui.h"
#include "window/window.h"
#include "x_server.h"

#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

using brelvane::testing::Child;
using brelvane::testing::run_command;
using brelvane::testing::XServer;
using brelvane::ToWindow;

XServer& x_server()
{
    static XServer server;
    return server;
}

std::string desktop_exe()
{
    const char* other = std::getenv("BRELVANE_BENCH_DESKTOP_EXE");
    return other && *other ? other : BRELVANE_DESKTOP_EXE;
}

// A cache folder of the benchmark's own, emptied for each use.
class CacheFolder {
public:
    CacheFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            m_path = pattern;
    }
    ~CacheFolder()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    void empty()
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m_path, ec))
            std::filesystem::remove_all(entry.path(), ec);
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

std::vector<std::string> child_env(const CacheFolder& cache)
{
    return {"PATH=/usr/bin:/bin", "DISPLAY=" + x_server().display(), "XDG_CACHE_HOME=" + cache.path()};
}

// The app's state line that shows the main view with the smoke sample.
std::string state_line()
{
    ToWindow message {ToWindow::State {std::make_unique<brelvane::Snapshot>(brelvane::smoke_fixture())}};
    return to_window_json(message) + "\n";
}

// The window process on one core (the last one this benchmark may use), as
// a start on a small machine would run it.
std::vector<std::string> one_core_window_args()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int core = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &set))
                core = i;
    return {"/usr/bin/taskset", "-c", std::to_string(core), desktop_exe(), "--window"};
}

// Starts the window once so that the cache holds what a start keeps there.
void fill_cache(const CacheFolder& cache)
{
    Child child({desktop_exe(), "--window"}, child_env(cache));
    child.close_input();
    child.wait();
}

// Waits until the program's window is on the screen.
bool window_viewable()
{
    for (int i = 0; i < 5000; ++i) {
        auto found = run_command("xdotool search --onlyvisible --name '^Brelvane Desktop$' 2>/dev/null");
        if (found.status == 0 && !found.out.empty())
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

uint64_t status_field(pid_t pid, const std::string& file, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0)
            return std::stoull(line.substr(name.size() + 1));
    return 0;
}

// SDL's video on the benchmark's X server; false, with the benchmark
// skipped, when it cannot start.
bool start_video_on_x_server(benchmark::State& state)
{
    if (x_server().display().empty()) {
        state.SkipWithError("Xvfb is not installed");
        return false;
    }
    ::setenv("DISPLAY", x_server().display().c_str(), 1);
    if (auto error = brelvane::start_video(std::nullopt)) {
        state.SkipWithError(error->c_str());
        return false;
    }
    return true;
}

// Runs the app's event loop while `watch` runs on a thread of its own, and
// ends the loop when it has returned.
void run_loop_while(brelvane::WindowApp& app, const std::function<void()>& watch)
{
    std::thread watcher([&] {
        watch();
        SDL_Event quit {};
        quit.type = SDL_QUIT;
        SDL_PushEvent(&quit);
    });
    (void)brelvane::run_event_loop(app);
    app.proxy->close();
    watcher.join();
}

// In process: after the first frames, 10 s without input.
void BM_IdleWindow(benchmark::State& state)
{
    if (!start_video_on_x_server(state))
        return;
    for (auto _ : state) {
        brelvane::WindowApp app(brelvane::window_ui_root());
        (void)brelvane::prepare_window_app(app);
        uint64_t frames = 0;
        uint64_t wakeups = 0;
        run_loop_while(app, [&] {
            std::this_thread::sleep_for(1s);
            uint64_t f0 = app.frames;
            uint64_t w0 = app.wakeups;
            std::this_thread::sleep_for(10s);
            frames = app.frames - f0;
            wakeups = app.wakeups - w0;
        });
        state.counters["frames_in_10s"] = static_cast<double>(frames);
        state.counters["wakeups_in_10s"] = static_cast<double>(wakeups);
    }
}
BENCHMARK(BM_IdleWindow)->Iterations(1)->Unit(benchmark::kSecond);

// In process, the main view shown and idle: 50 changes of a root-window
// property other than the resources (as a window manager makes all the
// time, one `xprop -root -set` each), and what they cost the loop: its
// returns from waiting, its frames and the main thread's context switches.
// The argument: 1 with the accessibility tree recorded, as while a screen
// reader is attached.
void BM_IdleWindowUnrelatedRootChanges(benchmark::State& state)
{
    if (!start_video_on_x_server(state))
        return;
    const bool reader = state.range(0) != 0;
    auto main_thread_switches = [] {
        std::string task = "task/" + std::to_string(::getpid()) + "/status";
        return status_field(::getpid(), task, "voluntary_ctxt_switches")
            + status_field(::getpid(), task, "nonvoluntary_ctxt_switches");
    };
    for (auto _ : state) {
        brelvane::WindowApp app(brelvane::window_ui_root());
        (void)brelvane::prepare_window_app(app);
        auto page = brelvane::parse_to_window(state_line());
        if (page)
            app.inbox->push(std::move(page.value()));
        uint64_t frames = 0;
        uint64_t wakeups = 0;
        uint64_t switches = 0;
        run_loop_while(app, [&] {
            std::this_thread::sleep_for(1s);
            if (reader)
                (void)app.proxy->post(brelvane::user_event::AccessibilityTreeRequested {});
            std::this_thread::sleep_for(1s);
            uint64_t f0 = app.frames;
            uint64_t w0 = app.wakeups;
            uint64_t s0 = main_thread_switches();
            for (int i = 0; i < 50; ++i)
                run_command("xprop -root -f _BRELVANE_BENCH_ACTIVE 32c -set _BRELVANE_BENCH_ACTIVE " + std::to_string(i));
            std::this_thread::sleep_for(1s);
            frames = app.frames - f0;
            wakeups = app.wakeups - w0;
            switches = main_thread_switches() - s0;
        });
        if (!page)
            state.SkipWithError("the state line did not parse");
        state.counters["frames"] = static_cast<double>(frames);
        state.counters["wakeups"] = static_cast<double>(wakeups);
        state.counters["main_thread_switches"] = static_cast<double>(switches);
    }
}
BENCHMARK(BM_IdleWindowUnrelatedRootChanges)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// In process, SDL's video already started: a new window, its surface and its
// first presented frame (a fresh UI context each time, so the font atlas is
// built and uploaded as at a start).
void BM_WindowFirstFrameInProcess(benchmark::State& state)
{
    if (!start_video_on_x_server(state))
        return;
    for (auto _ : state) {
        brelvane::WindowApp app(brelvane::window_ui_root());
        (void)brelvane::prepare_window_app(app);
        if (auto error = brelvane::create_window_surface(app))
            state.SkipWithError(error->c_str());
        state.PauseTiming();
        app.window_record.reset();
        app.proxy->close();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WindowFirstFrameInProcess)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program's start without a display: loading the executable and its
// libraries, then the one error line.
void BM_ProcessStartWithoutDisplay(benchmark::State& state)
{
    for (auto _ : state) {
        Child child({desktop_exe(), "--window"}, {"PATH=/usr/bin:/bin"});
        child.close_input();
        if (child.wait() != 1)
            state.SkipWithError("the window process did not fail as expected");
    }
}
BENCHMARK(BM_ProcessStartWithoutDisplay)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole --window process at 900 x 600 showing the main view: resident
// memory once shown, and the main thread's context switches over 10 idle
// seconds.
void BM_WindowProcessIdle(benchmark::State& state)
{
    if (x_server().display().empty()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    // xdotool looks for the window on this display.
    ::setenv("DISPLAY", x_server().display().c_str(), 1);
    CacheFolder cache;
    if (state.range(0) != 0)
        fill_cache(cache);
    for (auto _ : state) {
        Child child({desktop_exe(), "--window"}, child_env(cache));
        child.write_input(state_line());
        if (!window_viewable()) {
            child.close_input();
            std::string err;
            child.wait(nullptr, &err);
            state.SkipWithError(("the window did not appear: " + err).c_str());
            return;
        }
        std::this_thread::sleep_for(1s);
        auto switches = [&] {
            return status_field(child.pid(), "task/" + std::to_string(child.pid()) + "/status", "voluntary_ctxt_switches")
                + status_field(child.pid(), "task/" + std::to_string(child.pid()) + "/status",
                    "nonvoluntary_ctxt_switches");
        };
        uint64_t before = switches();
        std::this_thread::sleep_for(10s);
        uint64_t after = switches();
        state.counters["rss_MB"] = static_cast<double>(status_field(child.pid(), "status", "VmRSS")) / 1024.0;
        state.counters["main_thread_switches_in_10s"] = static_cast<double>(after - before);
        child.close_input();
        child.wait();
    }
}
BENCHMARK(BM_WindowProcessIdle)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// A cold --window start on one core, given the main view's state and then
// the end of its input: it draws and presents its first frame and exits, so
// the time is an upper bound of the start to the first presented frame.
void BM_WindowColdStartOneFrame(benchmark::State& state)
{
    if (x_server().display().empty()) {
        state.SkipWithError("Xvfb is not installed");
        return;
    }
    CacheFolder cache;
    const bool kept = state.range(0) != 0;
    if (kept)
        fill_cache(cache);
    for (auto _ : state) {
        if (!kept) {
            state.PauseTiming();
            cache.empty();
            state.ResumeTiming();
        }
        Child child(one_core_window_args(), child_env(cache));
        child.write_input(state_line());
        child.close_input();
        if (child.wait() != 0)
            state.SkipWithError("the window process failed");
    }
}
BENCHMARK(BM_WindowColdStartOneFrame)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
