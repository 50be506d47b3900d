#include "app/window_part.h"

#include "app/run_modes.h"
#include "window/ui/fonts.h"
#include "window/ui/smoke.h"
#include "window/ui/window_ui.h"
#include "window/window.h"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace brelvane {

namespace {

// The window's failure as its one line on standard error, and status 1.
int window_exit_code(std::string_view failure)
{
    std::fputs(fmt::format("brelvane-desktop window: {}\n", failure).c_str(), stderr);
    return 1;
}

// The window process: the window showing the window's UI, fed by the app's
// lines on standard input, or in smoke mode (a smoke directory) by the
// sample state. A smoke directory in the shared temporary folder
// (`shared_smoke_dir`) must be a real directory of this user.
std::optional<std::string> run_window(std::optional<std::filesystem::path> smoke_dir, bool shared_smoke_dir = false)
{
    // A command written after the app has gone must fail, not end the
    // process: the failed write closes the window.
    ::signal(SIGPIPE, SIG_IGN);
    auto logo = decode_logo(builtin_logo_png());
    if (auto error = start_video(std::nullopt))
        return error;
    WindowApp app(window_ui_root());
    if (logo) {
        ScreenshotImage icon;
        icon.width = logo->width;
        icon.height = logo->height;
        icon.pixels.resize(static_cast<size_t>(logo->width) * logo->height);
        std::memcpy(icon.pixels.data(), logo->rgba.data(), std::min(logo->rgba.size(), icon.pixels.size() * 4));
        app.viewport_builder.icon = std::move(icon);
    }
    if (auto error = prepare_window_app(app))
        return error;
    app.font_cache_dir = window_cache_dir();
    if (logo) {
        TextureKey key {TextureKey::Kind::User, 1};
        app.texture_delta.set.emplace_back(key, logo_image_delta(downscale_logo(*logo)));
        app.logo = key;
    }
    if (smoke_dir) {
        if (auto error = prepare_smoke_dir(*smoke_dir, shared_smoke_dir))
            return error;
        app.smoke_dir = std::move(smoke_dir);
        app.protocol.snapshot = std::make_unique<Snapshot>(smoke_fixture());
        app.view_state.start_with_computer = app.protocol.snapshot->app.autostart;
    } else {
        // The reader's repaint request: a frame now, through the proxy (the
        // same path as the UI context's repaint callback).
        EventProxy proxy = *app.proxy;
        start_window_reader(app.inbox, [proxy] { (void)proxy.post(user_event::RepaintAt {Clock::now()}); });
    }
    auto result = run_event_loop(app);
    // No user event can be posted from here on, so SDL can go.
    app.proxy->close();
    SDL_Quit();
    if (result)
        return result;
    return app.error;
}

}  // namespace

int window_part_main(int argc, char** argv)
{
    if (started_by_other_build())
        return 1;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    RunChoice choice = choose_run_mode(args);
    std::optional<std::string> failure;
    if (choice.mode == RunMode::Smoke) {
        // The default folder lies in the shared temporary folder.
        bool shared = !choice.smoke_dir;
        failure = run_window(smoke_dir(choice.smoke_dir), shared);
    } else {
        failure = run_window(std::nullopt);
    }
    return failure ? window_exit_code(*failure) : 0;
}

}  // namespace brelvane
