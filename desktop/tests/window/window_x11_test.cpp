// The real window under a private X server: the process's start and end,
// its visibility, what reaches the screen, and input from the X tools.
#include "test_support.h"
#include "window/ui/widgets.h"
#include "window/ui/window_ui.h"
#include "window/window.h"
#include "x_server.h"

#include <imgui.h>
#include <stb_image.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

// Last: the X headers define short macro names.
#include <SDL_syswm.h>
#include <X11/Xatom.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

// The same for this test program, which opens SDL's video itself.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace brelvane {
namespace {

using testing::Child;
using testing::run_command;
using testing::ScopedEnv;
using testing::XServer;

XServer* x_server = nullptr;

class WindowX11Test : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        x_server = new XServer();
        if (!x_server->display().empty())
            ::setenv("DISPLAY", x_server->display().c_str(), 1);
    }
    static void TearDownTestSuite()
    {
        SDL_Quit();
        delete x_server;
        x_server = nullptr;
    }

    void SetUp() override
    {
        if (x_server->display().empty())
            GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb): the window tests under X need it";
    }

    // The in-process window: SDL on the private display.
    void start_in_process()
    {
        static bool started = false;
        if (!started) {
            auto error = start_video(std::nullopt);
            ASSERT_FALSE(error) << *error;
            started = true;
        }
    }

    std::vector<std::string> child_env(bool with_display = true)
    {
        std::vector<std::string> env {"PATH=/usr/bin:/bin", "HOME=" + std::string(std::getenv("HOME") ?: "/tmp")};
        if (with_display)
            env.push_back("DISPLAY=" + x_server->display());
        // The processes keep their baked fonts here, not in the user's cache.
        static testing::TempDir cache;
        env.push_back("XDG_CACHE_HOME=" + cache.path().string());
        // Under the sanitizers: libdbus's own leak is not the program's.
        auto options = testing::sanitizer_options();
        std::string leaks = "print_suppressions=0:suppressions=" BRELVANE_WINDOW_TESTS_DIR "/lsan.supp";
        if (auto given = options.find("LSAN_OPTIONS"); given != options.end())
            leaks += ":" + given->second;
        options["LSAN_OPTIONS"] = leaks;
        for (const auto& [name, value] : options)
            env.push_back(name + "=" + value);
        return env;
    }
};

std::string x_window_id(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return {};
    return std::to_string(static_cast<unsigned long>(info.info.x11.window));
}

std::string map_state(const std::string& id)
{
    auto result = run_command("xwininfo -id " + id + " 2>/dev/null");
    auto at = result.out.find("Map State: ");
    if (at == std::string::npos)
        return "none";
    auto end = result.out.find('\n', at);
    return result.out.substr(at + 11, end - at - 11);
}

// --- the process ---

std::string viewable_window()
{
    std::string id;
    bool viewable = testing::eventually(
        [&] {
            auto found = run_command("xdotool search --name '^Brelvane Desktop$' 2>/dev/null");
            if (found.status != 0 || found.out.empty())
                return false;
            id = found.out.substr(0, found.out.find('\n'));
            return map_state(id) == "IsViewable";
        },
        60s);
    return viewable ? id : std::string();
}


TEST_F(WindowX11Test, StandardInputAtItsEndDrawsAFrameAndExitsZero)
{
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env());
    child.close_input();
    std::string out;
    std::string err;
    EXPECT_EQ(child.wait(&out, &err), 0) << err;
    EXPECT_EQ(out, "");
}

TEST_F(WindowX11Test, WithoutADisplayOneLineAndStatusOne)
{
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env(false));
    std::string err;
    EXPECT_EQ(child.wait(nullptr, &err), 1);
    EXPECT_TRUE(err.starts_with("brelvane-desktop window: ")) << err;
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
}

// Destroys the window from a connection of this test's own, as another
// client would.
void destroy_from_another_client(const std::string& id)
{
    Display* other = XOpenDisplay(x_server->display().c_str());
    ASSERT_TRUE(other);
    XDestroyWindow(other, std::stoul(id));
    XSync(other, False);
    XCloseDisplay(other);
}

TEST_F(WindowX11Test, AWindowDestroyedByAnotherClientEndsTheProcessQuietly)
{
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env());
    std::string id = viewable_window();
    ASSERT_FALSE(id.empty());
    destroy_from_another_client(id);
    // Standard input stays open: only the destroyed window ends the loop.
    std::string out, err;
    EXPECT_EQ(child.wait(&out, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "");
}

TEST_F(WindowX11Test, AFocusLineShowsAWindowThatWasTakenOffTheScreen)
{
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env());
    std::string id = viewable_window();
    ASSERT_FALSE(id.empty());
    // Without a window manager nothing iconifies; unmapping is what a
    // minimised window looks like to the X server.
    ASSERT_EQ(run_command("xdotool windowunmap --sync " + id).status, 0);
    ASSERT_EQ(map_state(id), "IsUnMapped");
    child.write_input("{\"focus\":true}\n");
    EXPECT_TRUE(testing::eventually([&] { return map_state(id) == "IsViewable"; }, 60s));
    child.close_input();
    std::string err;
    EXPECT_EQ(child.wait(nullptr, &err), 0) << err;
}

// Docks match the window to the program's desktop entry by its class, also
// when the environment names a class for SDL's programs in general.
TEST_F(WindowX11Test, TheWindowsClassIsTheProgramsName)
{
    for (const char* stray : {"", "SDL_VIDEO_X11_WMCLASS=another-program"}) {
        SCOPED_TRACE(stray);
        auto env = child_env();
        if (*stray)
            env.push_back(stray);
        Child child({BRELVANE_DESKTOP_EXE, "--window"}, env);
        std::string id = viewable_window();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(run_command("xprop -id " + id + " WM_CLASS").out,
            "WM_CLASS(STRING) = \"brelvane-desktop\", \"brelvane-desktop\"\n");
        child.close_input();
        std::string err;
        EXPECT_EQ(child.wait(nullptr, &err), 0) << err;
    }
}

// --- in process ---

struct Loop {
    WindowApp app {window_ui_root()};
    int frames = 0;

    std::optional<std::string> run()
    {
        if (auto error = prepare_window_app(app))
            return error;
        auto result = run_event_loop(app);
        app.proxy->close();
        if (result)
            return result;
        return app.error;
    }
};

TEST_F(WindowX11Test, TheWindowIsUnmappedUntilItsFirstFrameIsDrawn)
{
    start_in_process();
    Loop loop;
    std::string during_first;
    std::string after_first;
    loop.app.root = [&](WindowApp& app, UiFrame& frame) {
        std::string id = x_window_id(app.window_record->window.get());
        if (loop.frames++ == 0) {
            during_first = map_state(id);
            frame.request_repaint();
        } else {
            after_first = map_state(id);
            frame.send(viewport_command::Close {});
        }
    };
    auto error = loop.run();
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(during_first, "IsUnMapped");
    EXPECT_EQ(after_first, "IsViewable");
}

void draw_scene()
{
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size);
    ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::Text("Brelvane: the frame on the screen");
    ImGui::Button("A button", ImVec2(160, 40));
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(ImVec2(300, 100), ImVec2(500, 220), IM_COL32(31, 134, 220, 255), 12.0f);
    draw->AddCircleFilled(ImVec2(600, 300), 60, IM_COL32(240, 80, 40, 160));
    draw->AddLine(ImVec2(10, 500), ImVec2(880, 420), IM_COL32(255, 255, 255, 255), 3.0f);
    ImGui::End();
}

TEST_F(WindowX11Test, WhatTheScreenShowsIsTheFrameBuffer)
{
    start_in_process();
    Loop loop;
    std::shared_ptr<const ScreenshotImage> shot;
    std::string png = (std::filesystem::temp_directory_path() / ("brelvane-shot-" + std::to_string(::getpid()) + ".png")).string();
    int import_status = -1;
    loop.app.root = [&](WindowApp& app, UiFrame& frame) {
        draw_scene();
        ++loop.frames;
        for (const auto& event : frame.events())
            if (auto* s = std::get_if<ui_event::Screenshot>(&event))
                shot = s->image;
        if (shot) {
            // The screen still shows the frame the screenshot was taken of.
            import_status = run_command("import -window " + x_window_id(app.window_record->window.get()) + " " + png)
                                .status;
            frame.send(viewport_command::Close {});
        } else if (loop.frames == 3) {
            frame.send(viewport_command::Screenshot {1});
        } else {
            frame.request_repaint();
        }
    };
    auto error = loop.run();
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(shot);
    ASSERT_EQ(import_status, 0);
    int w = 0, h = 0, n = 0;
    unsigned char* pixels = stbi_load(png.c_str(), &w, &h, &n, 4);
    std::filesystem::remove(png);
    ASSERT_TRUE(pixels);
    EXPECT_EQ(static_cast<uint32_t>(w), shot->width);
    EXPECT_EQ(static_cast<uint32_t>(h), shot->height);
    size_t differing = 0;
    bool same_size = static_cast<uint32_t>(w) == shot->width && static_cast<uint32_t>(h) == shot->height;
    for (size_t i = 0; same_size && i < shot->pixels.size(); ++i) {
        auto* ours = reinterpret_cast<const uint8_t*>(&shot->pixels[i]);
        if (ours[0] != pixels[4 * i] || ours[1] != pixels[4 * i + 1] || ours[2] != pixels[4 * i + 2])
            ++differing;
    }
    stbi_image_free(pixels);
    EXPECT_EQ(differing, 0u);
}

TEST_F(WindowX11Test, ASetScaleOfTwoDoublesThePixelsButNotThePoints)
{
    start_in_process();
    Loop loop;
    loop.app.scale_override = 2.0f;
    ImVec2 display;
    std::shared_ptr<const ScreenshotImage> shot;
    loop.app.root = [&](WindowApp&, UiFrame& frame) {
        draw_scene();
        display = ImGui::GetIO().DisplaySize;
        for (const auto& event : frame.events())
            if (auto* s = std::get_if<ui_event::Screenshot>(&event))
                shot = s->image;
        if (shot)
            frame.send(viewport_command::Close {});
        else if (loop.frames++ == 0)
            frame.send(viewport_command::Screenshot {1});
    };
    auto error = loop.run();
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(display.x, 900.0f);
    EXPECT_EQ(display.y, 600.0f);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->width, 1800u);
    EXPECT_EQ(shot->height, 1200u);
}

// What the X tools do, one step after the scene has shown the last step took.
class Steps {
public:
    void set(int step)
    {
        {
            std::lock_guard lock(m_mutex);
            m_step = std::max(m_step, step);
        }
        m_changed.notify_all();
    }
    bool wait_for(int step)
    {
        std::unique_lock lock(m_mutex);
        // A safety net only: the scene normally gets there at once.
        return m_changed.wait_for(lock, 60s, [&] { return m_step >= step; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_step = 0;
};

TEST_F(WindowX11Test, KeysClicksAndPasteFromTheXToolsReachTheScene)
{
    start_in_process();
    Loop loop;
    Steps steps;
    std::atomic<bool> clicked {false};
    char text[256] = {};
    std::string final_text;
    std::string id;
    loop.app.root = [&](WindowApp& app, UiFrame&) {
        if (id.empty()) {
            id = x_window_id(app.window_record->window.get());
        }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size);
        ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::SetCursorPos(ImVec2(20, 20));
        if (ImGui::Button("Press", ImVec2(100, 30)))
            clicked = true;
        ImGui::SetCursorPos(ImVec2(20, 80));
        ImGui::InputTextMultiline("##edit", text, sizeof text, ImVec2(300, 100));
        bool editing = ImGui::IsItemActive();
        ImGui::End();
        final_text = text;
        steps.set(1);
        if (clicked)
            steps.set(2);
        if (editing)
            steps.set(3);
        if (final_text == "hello")
            steps.set(4);
        if (final_text == "helloa\nb")
            steps.set(5);
    };
    std::unique_ptr<Child> xclip;
    std::thread tools([&] {
        auto quit = [] {
            SDL_Event event {};
            event.type = SDL_QUIT;
            SDL_PushEvent(&event);
        };
        if (!steps.wait_for(1))
            return quit();
        // The window is mapped only once its first frame is shown; focusing
        // it before then is an X error.
        if (!testing::eventually([&] { return map_state(id) == "IsViewable"; }, 60s))
            return quit();
        run_command("xdotool windowfocus --sync " + id);
        run_command("xdotool mousemove --window " + id + " 70 35 click 1");
        if (!steps.wait_for(2))
            return quit();
        run_command("xdotool mousemove --window " + id + " 100 120 click 1");
        if (!steps.wait_for(3))
            return quit();
        run_command("xdotool type hello");
        if (!steps.wait_for(4))
            return quit();
        xclip = std::make_unique<Child>(std::vector<std::string> {"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"},
            std::vector<std::string> {"DISPLAY=" + x_server->display()});
        xclip->write_input("a\r\nb");
        xclip->close_input();
        testing::eventually(
            [] { return run_command("xclip -o -selection clipboard 2>/dev/null").out == "a\r\nb"; }, 60s);
        run_command("xdotool key ctrl+v");
        steps.wait_for(5);
        quit();
    });
    auto error = loop.run();
    tools.join();
    ASSERT_FALSE(error) << *error;
    EXPECT_TRUE(clicked);
    EXPECT_EQ(final_text, "helloa\nb");
}

// Loads resources into the private server as xrdb does for a desktop;
// none removes them all.
void load_resources(std::optional<std::string> text)
{
    if (text)
        run_command("printf '%s\\n' '" + *text + "' | xrdb -nocpp -merge");
    else
        run_command("xrdb -remove");
}

TEST_F(WindowX11Test, NewResourcesWhileTheWindowRunsDrawTheNextFrameAtTheirScale)
{
    if (!testing::have_program("/usr/bin/xrdb"))
        GTEST_SKIP() << "xrdb is not installed (x11-xserver-utils)";
    start_in_process();
    ScopedEnv gdk("GDK_SCALE", std::nullopt);
    ScopedEnv sdl("SDL_VIDEO_HIGHDPI_DISABLED", std::nullopt);
    load_resources(std::nullopt);
    struct Step {
        const char* resources;
        float scale;
        uint32_t width, height;
    };
    // The first step is the scale the window starts with.
    const std::vector<Step> steps {{nullptr, 1.0f, 900, 600}, {"Xft.dpi: 192", 2.0f, 1800, 1200},
        {"Xft.dpi:\t120", 1.25f, 1125, 750}, {"Xft.dpi: 96", 1.0f, 900, 600}};
    size_t step = 0;
    bool shot_asked = false;
    Steps done;
    struct Seen {
        float scale;
        ImVec2 points;
        uint32_t width, height;
    };
    std::vector<Seen> seen;
    Loop loop;
    loop.app.root = [&](WindowApp&, UiFrame& frame) {
        draw_scene();
        const ImGuiIO& io = ImGui::GetIO();
        for (const auto& event : frame.events()) {
            auto* shot = std::get_if<ui_event::Screenshot>(&event);
            if (!shot)
                continue;
            seen.push_back(Seen {io.DisplayFramebufferScale.x, io.DisplaySize, shot->image->width, shot->image->height});
            shot_asked = false;
            if (++step == steps.size()) {
                frame.send(viewport_command::Close {});
                done.set(1);
                return;
            }
            // No repaint asked for: the loop sleeps until the server tells
            // of the new resources.
            load_resources(steps[step].resources);
            return;
        }
        if (!shot_asked && io.DisplayFramebufferScale.x == steps[step].scale) {
            frame.send(viewport_command::Screenshot {step});
            shot_asked = true;
        }
    };
    std::thread watchdog([&] {
        if (!done.wait_for(1)) {
            SDL_Event event {};
            event.type = SDL_QUIT;
            SDL_PushEvent(&event);
        }
    });
    auto error = loop.run();
    done.set(1);
    watchdog.join();
    load_resources(std::nullopt);
    ASSERT_FALSE(error) << *error;
    ASSERT_EQ(seen.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].scale, steps[i].scale);
        EXPECT_EQ(seen[i].width, steps[i].width);
        EXPECT_EQ(seen[i].height, steps[i].height);
        // The same window in points at every scale.
        EXPECT_EQ(seen[i].points.x, 900.0f);
        EXPECT_EQ(seen[i].points.y, 600.0f);
    }
}

// Changes a root-window property other than the resources, `count` times,
// from a connection of the test's own, as a window manager does all the
// time (the active window, the desktops, the client list).
void change_unrelated_root_property(int count)
{
    Display* other = XOpenDisplay(x_server->display().c_str());
    ASSERT_TRUE(other);
    Atom atom = XInternAtom(other, "_BRELVANE_TEST_ACTIVE", False);
    for (int i = 0; i < count; ++i) {
        long value = i;
        XChangeProperty(other, DefaultRootWindow(other), atom, XA_CARDINAL, 32, PropModeReplace,
            reinterpret_cast<unsigned char*>(&value), 1);
        // One at a time, as they come from a window manager.
        XSync(other, False);
    }
    XCloseDisplay(other);
}

// Counts the root-window property changes other than the resources that
// reach the loop's event queue.
struct RootChangeCount {
    std::atomic<bool> counting {false};
    std::atomic<int> seen {0};

    static int watch(void* self, SDL_Event* event)
    {
        auto* count = static_cast<RootChangeCount*>(self);
        if (!count->counting || event->type != SDL_SYSWMEVENT || !event->syswm.msg
            || event->syswm.msg->subsystem != SDL_SYSWM_X11)
            return 0;
        const XEvent& x = event->syswm.msg->msg.x11.event;
        if (x.type == PropertyNotify && x.xproperty.window == DefaultRootWindow(x.xany.display)
            && x.xproperty.atom != XA_RESOURCE_MANAGER)
            ++count->seen;
        return 0;
    }
};

TEST_F(WindowX11Test, OnlyTheResourcesAmongTheRootWindowsPropertiesWakeTheLoop)
{
    if (!testing::have_program("/usr/bin/xrdb"))
        GTEST_SKIP() << "xrdb is not installed (x11-xserver-utils)";
    start_in_process();
    ScopedEnv gdk("GDK_SCALE", std::nullopt);
    ScopedEnv sdl("SDL_VIDEO_HIGHDPI_DISABLED", std::nullopt);
    load_resources(std::nullopt);
    Loop loop;
    Steps steps;
    RootChangeCount root_changes;
    SDL_AddEventWatch(RootChangeCount::watch, &root_changes);
    std::atomic<uint64_t> wakeups_before {0};
    std::optional<uint64_t> wakeups;
    std::string id;
    loop.app.root = [&](WindowApp& app, UiFrame& frame) {
        draw_scene();
        if (id.empty())
            id = x_window_id(app.window_record->window.get());
        // No repaint asked for: only an event brings the next frame.
        if (ImGui::GetIO().DisplayFramebufferScale.x == 2.0f) {
            wakeups = app.wakeups - wakeups_before;
            frame.send(viewport_command::Close {});
            steps.set(2);
        }
        steps.set(1);
    };
    std::thread tools([&] {
        auto quit = [] {
            SDL_Event event {};
            event.type = SDL_QUIT;
            SDL_PushEvent(&event);
        };
        if (!steps.wait_for(1) || !testing::eventually([&] { return map_state(id) == "IsViewable"; }, 60s))
            return quit();
        // A frame asked for now comes after the events of the window's
        // showing: from there on the loop is idle.
        uint64_t frames = loop.app.frames;
        loop.app.proxy->post(user_event::RepaintAt {Clock::now()});
        if (!testing::eventually([&] { return loop.app.frames > frames; }, 60s))
            return quit();
        wakeups_before = loop.app.wakeups.load();
        root_changes.counting = true;
        change_unrelated_root_property(50);
        // The resources change last: once the loop has drawn at their
        // scale, it has seen all the changes before.
        load_resources("Xft.dpi: 192");
        if (!steps.wait_for(2))
            quit();
    });
    auto error = loop.run();
    steps.set(2);
    tools.join();
    SDL_DelEventWatch(RootChangeCount::watch, &root_changes);
    load_resources(std::nullopt);
    ASSERT_FALSE(error) << *error;
    ASSERT_TRUE(wakeups) << "the new resources never showed";
    EXPECT_EQ(root_changes.seen, 0);
    // One wake-up for the resources; on a busy machine a late event of the
    // window's own showing (seen once in some hundred runs) may add one more.
    // The fifty changes, when they reach the loop, wake it dozens of times.
    EXPECT_LE(*wakeups, 2u) << "one wake-up, for the resources";
    EXPECT_GE(*wakeups, 1u);
}

TEST_F(WindowX11Test, AWindowDestroyedWhileItDrawsEndsTheLoopWithoutAnError)
{
    start_in_process();
    Loop loop;
    Steps steps;
    std::string id;
    loop.app.root = [&](WindowApp& app, UiFrame& frame) {
        draw_scene();
        if (id.empty())
            id = x_window_id(app.window_record->window.get());
        // Frames follow each other: the destruction meets a frame being
        // presented.
        frame.request_repaint();
        steps.set(1);
    };
    std::thread other([&] {
        if (steps.wait_for(1))
            destroy_from_another_client(id);
    });
    auto error = loop.run();
    other.join();
    EXPECT_FALSE(error) << *error;
    EXPECT_FALSE(loop.app.window_record);
}

TEST(DesktopScale, XftDpiInQuarterStepsAndTheEnvironmentsOverride)
{
    const struct {
        const char* resources;
        std::optional<float> scale;
    } resources[] = {
        {"Xft.dpi: 192\n", 2.0f},
        {"Xft.antialias:\t1\nXft.dpi:\t144\nXft.hinting:\t1\n", 1.5f},
        {"Xft.dpi: 120", 1.25f},
        {"Xft.dpi: 100", 1.0f},
        {"Xft.dpi: 110", 1.25f},
        {"Xft.dpi: 96.0", 1.0f},
        // What the toolkits' lookup finds: a wildcard, the last entry.
        {"*dpi: 192", 2.0f},
        {"Xft.dpi: 96\nXft.dpi: 288", 3.0f},
        {"", std::nullopt},
        {"Xft.dpix: 192", std::nullopt},
        {"Xft.dpi: 0", std::nullopt},
        {"Xft.dpi: -96", std::nullopt},
        {"Xft.dpi: 10", std::nullopt},
        {"Xft.dpi: big", std::nullopt},
        {"Xft.dpi: 192x", std::nullopt},
    };
    for (const auto& r : resources) {
        SCOPED_TRACE(r.resources);
        EXPECT_EQ(scale_from_resources(r.resources), r.scale);
    }

    const struct {
        std::optional<std::string> gdk;
        std::optional<std::string> sdl_off;
        std::optional<float> scale;
    } environments[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"2", std::nullopt, 2.0f},
        {"1", std::nullopt, 1.0f},
        {"0", std::nullopt, std::nullopt},
        {"1.5", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"2", "1", 1.0f},
        {std::nullopt, "1", 1.0f},
        {"2", "0", 2.0f},
    };
    for (const auto& e : environments) {
        SCOPED_TRACE(e.gdk.value_or("(unset)") + " / " + e.sdl_off.value_or("(unset)"));
        ScopedEnv gdk("GDK_SCALE", e.gdk);
        ScopedEnv sdl("SDL_VIDEO_HIGHDPI_DISABLED", e.sdl_off);
        EXPECT_EQ(scale_from_environment(), e.scale);
    }
}

// --- the views in the real window process ---

std::string agent_choice_line()
{
    Snapshot s;
    s.host.agent.id = "claude";
    s.host.agent.label = "Claude Code";
    for (const char* id : {"claude", "codex"}) {
        AgentRow row;
        row.id = id;
        row.label = id;
        row.vendor = "Vendor";
        row.account = "Plan";
        s.host.agents.push_back(row);
    }
    return to_window_json(ToWindow {ToWindow::State {std::make_unique<Snapshot>(s)}});
}

// Where the views draw the codex card of `agent_choice_line`, found by
// drawing them in a window of the same size in this process.
std::optional<ImVec2> codex_card_centre()
{
    Loop loop;
    auto parsed = parse_to_window(agent_choice_line());
    if (!parsed)
        return std::nullopt;
    loop.app.inbox->push(std::move(parsed.value()));
    WidgetTrace trace;
    std::optional<ImVec2> centre;
    loop.app.root = [&](WindowApp& app, UiFrame& frame) {
        trace.items.clear();
        set_widget_trace(&trace);
        window_ui(app, frame);
        set_widget_trace(nullptr);
        if (const auto* card = trace.find("codex")) {
            centre = ImVec2((card->min.x + card->max.x) / 2, (card->min.y + card->max.y) / 2);
            frame.send(viewport_command::Close {});
        } else if (loop.frames++ < 5) {
            frame.request_repaint();
        } else {
            frame.send(viewport_command::Close {});
        }
    };
    if (loop.run())
        return std::nullopt;
    return centre;
}

TEST_F(WindowX11Test, AClickOnAnAgentCardComesOutAsACommandLine)
{
    start_in_process();
    auto centre = codex_card_centre();
    ASSERT_TRUE(centre);
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env());
    std::string id = viewable_window();
    ASSERT_FALSE(id.empty());
    // Before any state nothing is drawn to click on.
    run_command(fmt::format("xdotool mousemove --window {} {} {} click 1", id, centre->x, centre->y));
    child.write_input(agent_choice_line() + "\n");
    // Clicks until the page has appeared and taken one (the bound is a
    // safety net only).
    std::atomic<bool> got_line {false};
    std::thread clicker([&] {
        for (int i = 0; i < 600 && !got_line; ++i) {
            run_command(fmt::format("xdotool mousemove --window {} {} {} click 1", id, centre->x, centre->y));
            std::this_thread::sleep_for(100ms);
        }
    });
    std::optional<std::string> line = child.read_line();
    got_line = true;
    clicker.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"id\":1,\"cmd\":\"selectAgent\",\"provider\":\"codex\"}");
    child.close_input();
    std::string out, err;
    EXPECT_EQ(child.wait(&out, &err), 0) << err;
    // Later clicks may have sent the same command again, never another.
    size_t at = 0;
    uint64_t next = 2;
    while (at < out.size()) {
        auto end = out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(out.substr(at, end - at),
            fmt::format("{{\"id\":{},\"cmd\":\"selectAgent\",\"provider\":\"codex\"}}", next++));
        at = end + 1;
    }
}

TEST_F(WindowX11Test, WithItsOutputClosedTheFirstCommandClosesTheWindow)
{
    start_in_process();
    auto centre = codex_card_centre();
    ASSERT_TRUE(centre);
    Child child({BRELVANE_DESKTOP_EXE, "--window"}, child_env());
    std::string id = viewable_window();
    ASSERT_FALSE(id.empty());
    child.close_output();
    child.write_input(agent_choice_line() + "\n");
    std::atomic<bool> done {false};
    std::thread clicker([&] {
        for (int i = 0; i < 600 && !done; ++i) {
            run_command(fmt::format("xdotool mousemove --window {} {} {} click 1 2>/dev/null", id, centre->x, centre->y));
            std::this_thread::sleep_for(100ms);
        }
    });
    // Standard input stays open: only the failed write ends the window, and
    // it ends as a window closed normally.
    std::string err;
    int status = child.wait(nullptr, &err);
    done = true;
    clicker.join();
    EXPECT_EQ(status, 0) << err;
}

}  // namespace
}  // namespace brelvane
