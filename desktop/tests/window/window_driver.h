// The views in a real window on SDL's offscreen driver, for the view tests:
// the app's state lines go through the window protocol's reader, pointer and
// text input through the real event handler, every frame through the real
// pipeline and renderer, and the command lines come out of the root's
// writer. Screenshots of the views are compared with committed references.
#pragma once

#include "protocol/window_inbox.h"
#include "sdl_input.h"
#include "window/ui/widgets.h"
#include "window/ui/window_ui.h"
#include "window/window.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelvane {

class WindowDriverTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto error = start_video(std::string("offscreen"));
        ASSERT_FALSE(error) << *error;
    }
    static void TearDownTestSuite() { SDL_Quit(); }

    void SetUp() override
    {
        SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
        lines.clear();
        app = std::make_unique<WindowApp>(window_ui_root());
        app->root = [this](WindowApp& a, UiFrame& frame) {
            trace.items.clear();
            set_widget_trace(&trace);
            if (scene) {
                ImGui::SetNextWindowPos(ImVec2(0, 0));
                ImGui::SetNextWindowSize(ImGui::GetMainViewport()->Size);
                ImGui::Begin("##scene", nullptr, ImGuiWindowFlags_NoDecoration);
                scene();
                ImGui::End();
            } else {
                window_ui(a, frame);
            }
            set_widget_trace(nullptr);
            for (const auto& event : frame.events())
                if (auto* s = std::get_if<ui_event::Screenshot>(&event))
                    shot = s->image;
            if (want_shot) {
                frame.send(viewport_command::Screenshot {1});
                want_shot = false;
            }
        };
        app->write_line = [this](std::string_view line) {
            lines.emplace_back(line);
            return true;
        };
        ASSERT_FALSE(prepare_window_app(*app));
    }

    void TearDown() override
    {
        app->window_record.reset();
        app->proxy->close();
        app.reset();
    }

    void create(float scale = 1.0f)
    {
        app->scale_override = scale;
        auto error = create_window_surface(*app);
        ASSERT_FALSE(error) << *error;
        drain();
    }

    void drain()
    {
        SDL_Event event;
        while (SDL_PollEvent(&event))
            handle_window_event(*app, event);
    }

    void frames(int n = 1)
    {
        for (int i = 0; i < n; ++i) {
            drain();
            auto error = redraw_frame(*app);
            ASSERT_FALSE(error) << *error;
        }
    }

    // The app's state as its line, through the window's reader.
    void state(const Snapshot& snapshot)
    {
        ToWindow message {ToWindow::State {std::make_unique<Snapshot>(snapshot)}};
        feed(to_window_json(message));
    }
    void reply(uint64_t id, bool ok, std::string error)
    {
        ToWindow message {ToWindow::Reply {id, PairResult {ok, std::move(error)}}};
        feed(to_window_json(message));
    }
    void feed(const std::string& line)
    {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::string text = line + "\n";
        ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fds[1]);
        // A reader of its own for this line; it closes its own inbox at the end.
        auto inbox = std::make_shared<WindowInbox>();
        read_window_input(fds[0], inbox, [] {});
        ::close(fds[0]);
        for (auto& message : inbox->take().messages)
            app->inbox->push(std::move(message));
        frames(2);
    }

    const WidgetTrace::Item* item(std::string_view label) { return trace.find(label); }

    void push_motion(float x, float y)
    {
        SDL_Event event {};
        event.type = SDL_MOUSEMOTION;
        event.motion.x = static_cast<int>(x);
        event.motion.y = static_cast<int>(y);
        SDL_PushEvent(&event);
    }
    void push_button(bool pressed)
    {
        SDL_Event event {};
        event.type = pressed ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
        event.button.button = SDL_BUTTON_LEFT;
        event.button.state = pressed ? SDL_PRESSED : SDL_RELEASED;
        SDL_PushEvent(&event);
    }

    // A click at the middle of the widget drawn with `label`.
    void click(std::string_view label)
    {
        const auto* found = item(label);
        ASSERT_TRUE(found) << "no widget \"" << label << "\" on the screen";
        click_at((found->min.x + found->max.x) * 0.5f, (found->min.y + found->max.y) * 0.5f);
    }
    void click_at(float x_points, float y_points)
    {
        float scale = app->scale_override.value_or(1.0f);
        float x = x_points * scale;
        float y = y_points * scale;
        push_motion(x, y);
        frames(1);
        push_button(true);
        push_button(false);
        frames(4);
    }

    // The pointer resting on the middle of the widget drawn with `label`.
    void hover(std::string_view label)
    {
        const auto* found = item(label);
        ASSERT_TRUE(found) << "no widget \"" << label << "\" on the screen";
        float scale = app->scale_override.value_or(1.0f);
        push_motion((found->min.x + found->max.x) * 0.5f * scale, (found->min.y + found->max.y) * 0.5f * scale);
        frames(3);
    }

    // Wheel lines at the pointer (negative: down the page).
    void wheel(float lines)
    {
        SDL_Event event {};
        event.type = SDL_MOUSEWHEEL;
        event.wheel.y = static_cast<Sint32>(lines);
        event.wheel.preciseY = lines;
        event.wheel.direction = SDL_MOUSEWHEEL_NORMAL;
        SDL_PushEvent(&event);
        frames(3);
    }

    // Every widget drawn with `label`, in drawing order.
    std::vector<const WidgetTrace::Item*> items(std::string_view label) const
    {
        std::vector<const WidgetTrace::Item*> found;
        for (const auto& i : trace.items)
            if (i.label == label)
                found.push_back(&i);
        return found;
    }

    // One key going down or up in the window.
    void push_key(SDL_Keycode sym, SDL_Scancode code, bool pressed, Uint16 mod = KMOD_NONE)
    {
        push_key_event(app->window_record->window.get(), sym, code, pressed, mod);
    }

    // A key pressed and let go; `text` is what the window system types
    // with it.
    void key(SDL_Keycode sym, SDL_Scancode code, Uint16 mod = KMOD_NONE, const char* text = nullptr)
    {
        push_key(sym, code, true, mod);
        if (text) {
            SDL_Event typed {};
            typed.type = SDL_TEXTINPUT;
            SDL_strlcpy(typed.text.text, text, sizeof(typed.text.text));
            SDL_PushEvent(&typed);
        }
        push_key(sym, code, false, mod);
        frames(3);
    }

    // Typed text: a key goes down, its text arrives, the key goes up.
    void type(const char* text) { key(SDLK_a, SDL_SCANCODE_A, KMOD_NONE, text); }

    std::shared_ptr<const ScreenshotImage> screenshot()
    {
        shot.reset();
        want_shot = true;
        frames(3);
        return shot;
    }

    std::unique_ptr<WindowApp> app;
    // Drawn instead of the views when set.
    std::function<void()> scene;
    WidgetTrace trace;
    std::vector<std::string> lines;
    bool want_shot = false;
    std::shared_ptr<const ScreenshotImage> shot;
};

inline std::string reference_path(const std::string& name)
{
    return std::string(BRELVANE_WINDOW_GOLDEN_DIR) + "/" + name;
}

// Compares with the committed reference; BRELVANE_UPDATE_GOLDEN=1 writes it.
// The tolerance covers rounding that differs between compilers: a channel
// may differ by a few steps, and a few pixels by more.
inline void compare_with_reference(const ScreenshotImage& image, const std::string& name)
{
    const std::string path = reference_path(name);
    const uint8_t* ours = reinterpret_cast<const uint8_t*>(image.pixels.data());
    if (const char* update = std::getenv("BRELVANE_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        ASSERT_TRUE(stbi_write_png(path.c_str(), static_cast<int>(image.width), static_cast<int>(image.height), 4, ours,
            static_cast<int>(image.width * 4)));
        return;
    }
    int w = 0, h = 0, n = 0;
    stbi_uc* reference = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(reference, nullptr) << path << " (BRELVANE_UPDATE_GOLDEN=1 writes it)";
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> owned(reference, stbi_image_free);
    ASSERT_EQ(static_cast<uint32_t>(w), image.width) << name;
    ASSERT_EQ(static_cast<uint32_t>(h), image.height) << name;
    size_t far = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i) {
        int worst = 0;
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(ours[4 * i + c]) - int(reference[4 * i + c])));
        far += worst > 24;
    }
    EXPECT_LE(far, image.pixels.size() / 500) << name << ": " << far << " pixels differ from the reference";
}

}  // namespace brelvane
