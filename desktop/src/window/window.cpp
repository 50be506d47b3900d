/*
 * Starts SDL's video, creates the window and runs the loop that feeds it events and frames.
 * run_event_loop prepares the proxy and the window if they are missing, then alternates between
 * redraw_frame and waiting for events. handle_window_event sorts what arrives and mostly just sets
 * flags on WindowApp: redraw_requested, exit_requested and repaint_deadline, which about_to_wait
 * turns into a wait time. Work from other threads comes in as user events through EventProxy, so
 * the flags are changed on the loop's thread. start_video has to succeed before the rest is used.
 */
#include "window/window.h"

#include "window/atspi_adapter.h"

#include <imgui.h>

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace brelvane {

// The default root holds a plain pointer to the UI, so ui_root must keep that object alive for as
// long as this root is in use. It reads ui_root and not ui_shown, which has been moved from by
// then.
WindowApp::WindowApp(std::shared_ptr<const UiRoot> ui_shown)
    : ui(std::make_shared<UiContext>())
    , ui_root(std::move(ui_shown))
    , root([shown = ui_root.get()](WindowApp& app, UiFrame& frame) { shown->draw(app, frame); })
    , write_line(write_stdout_line)
{
    ImGuiContext* previous = ImGui::GetCurrentContext();
    // install_style writes to whichever ImGui context is current, so the app's own is made current
    // for the call and the earlier one put back afterwards.
    ui->make_current();
    ui_root->install_style();
    ImGui::SetCurrentContext(previous);
}

WindowApp::~WindowApp()
{
    // The window goes before the UI context it feeds.
    window_record.reset();
}

bool write_stdout_line(std::string_view line)
{
    ::flockfile(stdout);
    // An empty line writes 0 of 0 bytes and counts as written. The flush runs even after a short
    // write, and both results must be good.
    bool written = std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
    bool flushed = std::fflush(stdout) == 0;
    // The stream's error mark stays set until cleared; without this, a later ferror on stdout
    // would still report this failure.
    if (!written || !flushed)
        std::clearerr(stdout);
    ::funlockfile(stdout);
    return written && flushed;
}

void apply_inbox(WindowApp& app, UiFrame& frame)
{
    // The whole batch is applied to the protocol state before the first viewport command is sent;
    // the commands then go out in the order returned.
    for (ViewportCommand command : apply_window_messages(app.protocol, app.inbox->take())) {
        switch (command) {
        case ViewportCommand::become_visible:
            frame.send(viewport_command::Visible {true});
            break;
        case ViewportCommand::leave_minimized:
            frame.send(viewport_command::Minimized {false});
            break;
        case ViewportCommand::take_focus:
            frame.send(viewport_command::Focus {});
            break;
        case ViewportCommand::close:
            frame.send(viewport_command::Close {});
            break;
        }
    }
}

void inbox_root(WindowApp& app, UiFrame& frame)
{
    // Messages are applied before anything is drawn, so this frame already works on the new state.
    apply_inbox(app, frame);
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##panel", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
            | ImGuiWindowFlags_NoBringToFrontOnFocus);
    // ImGui wants End after every Begin, whatever Begin returned, so the result is not looked at.
    ImGui::End();
}

namespace {

// Docks and task switchers match a window to its desktop entry by the
// window's class (X11's res_name and res_class) or app id (Wayland). SDL 2.26
// takes both only from the environment, once, as its video starts; the
// values in place before are put back afterwards, so no child of this
// process inherits them.
class WindowClassEnvironment {
public:
    WindowClassEnvironment()
    {
        // Each old value is saved before it is overwritten. A variable that was unset leaves its
        // slot empty, which differs from one set to an empty string, so the destructor knows
        // whether to restore or to unset.
        for (size_t i = 0; i < kNames.size(); ++i) {
            if (const char* value = std::getenv(kNames[i]))
                m_saved[i] = value;
            ::setenv(kNames[i], kWindowClass, 1);
        }
    }
    ~WindowClassEnvironment()
    {
        for (size_t i = 0; i < kNames.size(); ++i) {
            if (m_saved[i])
                ::setenv(kNames[i], m_saved[i]->c_str(), 1);
            else
                ::unsetenv(kNames[i]);
        }
    }
    WindowClassEnvironment(const WindowClassEnvironment&) = delete;
    WindowClassEnvironment& operator=(const WindowClassEnvironment&) = delete;

private:
    static constexpr std::array<const char*, 2> kNames {"SDL_VIDEO_X11_WMCLASS", "SDL_VIDEO_WAYLAND_WMCLASS"};
    std::array<std::optional<std::string>, 2> m_saved;
};

}  // namespace

std::optional<std::string> start_video(std::optional<std::string> driver)
{
    // Signals keep their ordinary meaning; touches are not turned into mouse
    // events and back.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_TOUCH_MOUSE_EVENTS, "0");
    SDL_SetHint(SDL_HINT_MOUSE_TOUCH_EVENTS, "0");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The frame is presented straight through the window system's own
    // frame buffer; SDL would otherwise open an OpenGL context to decide.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // The handler serves the whole process, so it can be in place before SDL opens its first X11
    // connection.
    install_x_error_handler();
    // Lives until the function returns, so the class names are in the environment during every
    // SDL_InitSubSystem below and are put back on each way out.
    WindowClassEnvironment window_class;
    // A driver given by the caller is the only one tried; DISPLAY and WAYLAND_DISPLAY are not
    // consulted and there is no fallback.
    if (driver) {
        SDL_SetHint(SDL_HINT_VIDEODRIVER, driver->c_str());
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
            return std::string(SDL_GetError());
        return std::nullopt;
    }
    // Only a display named in the environment is tried: X11 first, then
    // Wayland.
    auto named = [](const char* name) {
        // A variable that is set but empty counts as not set.
        const char* value = std::getenv(name);
        return value && *value;
    };
    std::string failures;
    for (const char* candidate : {"x11", "wayland"}) {
        if (!named(std::string_view(candidate) == "x11" ? "DISPLAY" : "WAYLAND_DISPLAY"))
            continue;
        SDL_SetHint(SDL_HINT_VIDEODRIVER, candidate);
        if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0)
            return std::nullopt;
        if (!failures.empty())
            failures += "; ";
        // Failures pile up into one text: if both drivers fail it reads "x11: ...; wayland: ...".
        // Each failed try adds at least its name, so an empty text after the loop means nothing
        // was tried.
        failures += fmt::format("{}: {}", candidate, SDL_GetError());
    }
    if (failures.empty())
        return std::string("no display: neither DISPLAY nor WAYLAND_DISPLAY is set");
    return fmt::format("no display could be opened ({})", failures);
}

std::optional<std::string> prepare_window_app(WindowApp& app)
{
    // An existing proxy is kept, so a second call only installs the callback again. run_event_loop
    // skips this function when a proxy is set, so whoever sets one by hand must also see to the
    // callback.
    if (!app.proxy) {
        app.proxy = EventProxy::create();
        if (!app.proxy)
            return std::string("no event type is left for the window's own events");
    }
    EventProxy proxy = *app.proxy;
    // Captures a copy of the proxy and nothing of the app, so it can run on any thread. The delay
    // becomes a fixed instant at once, so time spent in the queue does not postpone the frame; a
    // delay too large to represent posts nothing.
    app.ui->set_repaint_callback([proxy](Clock::duration delay) {
        auto due = instant_after(Clock::now(), delay);
        if (!due)
            return;
        (void)proxy.post(user_event::RepaintAt {*due});
    });
    return std::nullopt;
}

void fail_window(WindowApp& app, std::string text)
{
    // The text stays in app.error; run_event_loop still returns none after this, so its caller has
    // to look there too.
    app.error = std::move(text);
    app.exit_requested = true;
}

namespace {

// A new factor keeps the window's size in points: its pixels follow.
void set_scale_factor(WindowApp& app, float factor)
{
    WindowRecord& record = *app.window_record;
    if (factor == record.scale_factor)
        return;
    SDL_Window* window = record.window.get();
    const ViewportBuilder& builder = app.viewport_builder;
    auto pixels = [](float points, float scale) { return static_cast<int>(std::lround(points * scale)); };
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window, &w, &h);
    // The current size follows the ratio because the user may have resized the window, while the
    // minimum is computed afresh from the builder. From 1 to 1.5, a 900 x 600 window becomes 1350
    // x 900 and its 680 x 440 minimum 1020 x 660.
    float ratio = factor / record.scale_factor;
    // The minimum goes first because SDL holds a new size to it: from 2 to 1, a window 1360 wide
    // should become 680, which the old minimum of 1360 would prevent.
    SDL_SetWindowMinimumSize(window, pixels(static_cast<float>(builder.min_width), factor),
        pixels(static_cast<float>(builder.min_height), factor));
    SDL_SetWindowSize(window, pixels(static_cast<float>(w), ratio), pixels(static_cast<float>(h), ratio));
    record.scale_factor = factor;
    if (translate_window_event(record.input, ScaleFactorChanged {factor}))
        app.redraw_requested = true;
}

// X11's own events: a window destroyed by another client ends the loop as a
// closed one does.
void handle_x11_event(WindowApp& app, const SDL_SysWMmsg& message)
{
    if (app.window_record->x11->classify(message) == X11Window::Change::destroyed)
        app.exit_requested = true;
}

void handle_user_event(WindowApp& app, UserEvent event)
{
    // Without a window the event is dropped; its payload is held by value and goes with it.
    if (!app.window_record)
        return;
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, user_event::RepaintAt>) {
                // Only the earliest deadline is kept. With one 500 ms away, a request for 200 ms
                // replaces it and a request for 800 ms is dropped.
                if (e.at <= Clock::now())
                    app.redraw_requested = true;
                else if (!app.repaint_deadline || e.at < *app.repaint_deadline)
                    app.repaint_deadline = e.at;
            } else if constexpr (std::is_same_v<T, user_event::AccessibilityTreeRequested>) {
                // The tree is produced by a frame, so switching it on also asks for one; switching
                // it off below needs none.
                app.ui->set_accessibility_enabled(true);
                app.redraw_requested = true;
            } else if constexpr (std::is_same_v<T, user_event::AccessibilityActionRequested>) {
                app.window_record->input.events.push_back(ui_event::AccessibilityAction {std::move(e.request)});
                app.redraw_requested = true;
            } else if constexpr (std::is_same_v<T, user_event::AccessibilityDeactivated>) {
                app.ui->set_accessibility_enabled(false);
            } else if constexpr (std::is_same_v<T, user_event::ResourcesChanged>) {
                // A factor set for the app stays.
                WindowRecord& record = *app.window_record;
                if (record.x11 && !app.scale_override)
                    set_scale_factor(app, record.x11->desktop_scale());
            }
        },
        event);
}

}  // namespace

void handle_window_event(WindowApp& app, const SDL_Event& event)
{
    if (app.proxy) {
        // data1 is meaningful only for the proxy's own events, but take compares the type before
        // it uses the pointer, so passing it for every event is fine.
        if (auto user = app.proxy->take(event.type, event.user.data1)) {
            handle_user_event(app, std::move(*user));
            return;
        }
    }
    if (event.type == SDL_QUIT) {
        app.exit_requested = true;
        return;
    }
    if (event.type == SDL_SYSWMEVENT) {
        if (app.window_record && app.window_record->x11 && event.syswm.msg)
            handle_x11_event(app, *event.syswm.msg);
        return;
    }
    if (event.type == SDL_WINDOWEVENT) {
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
            app.exit_requested = true;
            return;
        }
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) {
            app.redraw_requested = true;
            return;
        }
    }
    if (!app.window_record) {
        // SDL allocates the dropped text and leaves freeing it to the receiver, even when there is
        // no window to use it.
        if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT)
            SDL_free(event.drop.file);
        return;
    }
    WindowRecord& record = *app.window_record;
    if (event.type == SDL_WINDOWEVENT && event.window.windowID != SDL_GetWindowID(record.window.get()))
        return;
    if (record.input.accessibility)
        record.input.accessibility->process_event(event);
    bool redraw = translate_window_event(record.input, event, record.scale_factor, record.window.get());
    // Freed only after the adapter and the translation have seen the event, which points to this
    // text.
    if (event.type == SDL_DROPFILE || event.type == SDL_DROPTEXT)
        SDL_free(event.drop.file);
    if (redraw)
        app.redraw_requested = true;
}

int about_to_wait(WindowApp& app)
{
    if (app.redraw_requested)
        return 0;
    if (!app.repaint_deadline)
        return -1;
    Instant now = Clock::now();
    if (*app.repaint_deadline <= now) {
        // Cleared before the frame is asked for, so one deadline gives one redraw. With no window
        // it is dropped and the loop waits for an event.
        app.repaint_deadline.reset();
        if (app.window_record) {
            app.redraw_requested = true;
            return 0;
        }
        return -1;
    }
    // Whole milliseconds, rounded up: waking before the deadline would only
    // mean waiting again.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*app.repaint_deadline - now).count();
    // The cap of 86,400,000 ms keeps the value within int. The deadline stays set, so one 30 hours
    // away is reached by waiting 24 hours and then 6. The wait is at least 1 here, so 0 always
    // means a redraw is due.
    return static_cast<int>(std::min<int64_t>(wait, 24 * 3600 * 1000));
}

std::optional<std::string> run_event_loop(WindowApp& app)
{
    if (!app.proxy)
        if (auto error = prepare_window_app(app))
            return error;
    // Resumed: the one window.
    if (!app.window_record)
        if (auto error = create_window_surface(app))
            fail_window(app, std::move(*error));
    // If creating the window failed, exit_requested is already set: the body is skipped and the
    // cleanup below still runs.
    while (!app.exit_requested) {
        if (app.redraw_requested) {
            // Cleared before the frame runs, so a redraw requested during it is kept for the next
            // turn.
            app.redraw_requested = false;
            if (auto error = redraw_frame(app)) {
                fail_window(app, std::move(*error));
                break;
            }
            continue;
        }
        int timeout = about_to_wait(app);
        if (timeout == 0)
            continue;
        SDL_Event event;
        int got = timeout < 0 ? SDL_WaitEvent(&event) : SDL_WaitEventTimeout(&event, timeout);
        ++app.wakeups;
        // Nothing arrived, as when the timeout ran out, so event holds nothing to handle;
        // about_to_wait then finds the deadline due.
        if (!got)
            continue;
        handle_window_event(app, event);
        // Whatever else is already queued, before the next frame.
        while (!app.exit_requested && SDL_PollEvent(&event))
            handle_window_event(app, event);
    }
    // Loop exiting: the window and what hangs on it go.
    app.window_record.reset();
    // Both flags are reset so that they do not carry over into another run on the same app;
    // app.error is kept for the caller.
    app.exit_requested = false;
    app.redraw_requested = false;
    return std::nullopt;
}

std::optional<std::string> create_window_surface(WindowApp& app)
{
    const ViewportBuilder& builder = app.viewport_builder;
    // An override of zero or less does not count as a set scale.
    bool set_scale = app.scale_override && *app.scale_override > 0;
    float scale = set_scale ? *app.scale_override : 1.0f;
    // Captures scale by reference, so the same lambda gives the new sizes once the desktop's scale
    // is read: 900 x 600 at 1.25 becomes 1125 x 750.
    auto scaled = [&scale](int points) { return static_cast<int>(std::lround(static_cast<float>(points) * scale)); };
    // High-DPI aware where the factor is known (X11, where SDL's sizes are
    // pixels); elsewhere SDL would hand out a surface of more pixels than
    // the frame is told about.
    bool on_x11 = std::string_view(SDL_GetCurrentVideoDriver() ? SDL_GetCurrentVideoDriver() : "") == "x11";
    uint32_t flags = SDL_WINDOW_RESIZABLE | (builder.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN)
        | (on_x11 ? SDL_WINDOW_ALLOW_HIGHDPI : 0);
    SDL_Window* raw = SDL_CreateWindow(builder.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
        scaled(builder.inner_width), scaled(builder.inner_height), flags);
    if (!raw)
        return std::string(SDL_GetError());
    // Owned from here on, so each early return below destroys the window.
    std::shared_ptr<SDL_Window> window(raw, SDL_DestroyWindow);
    std::optional<X11Window> x11 = X11Window::attach(raw);
    // Watched before the scale is read, so no change falls in between.
    std::unique_ptr<ResourceWatch> resource_watch;
    if (x11 && app.proxy) {
        EventProxy proxy = *app.proxy;
        // Runs on the watch's own thread, so it only posts; the scale is read again on the main
        // thread when the event is handled.
        resource_watch = x11->watch_resources([proxy] { (void)proxy.post(user_event::ResourcesChanged {}); });
    }
    if (x11 && !set_scale) {
        // Still hidden: the first frame shows it at its size.
        scale = x11->desktop_scale();
        if (scale != 1.0f)
            SDL_SetWindowSize(raw, scaled(builder.inner_width), scaled(builder.inner_height));
    }
    SDL_SetWindowMinimumSize(raw, scaled(builder.min_width), scaled(builder.min_height));
    if (builder.icon && builder.icon->width > 0 && builder.icon->height > 0) {
        auto& icon = *builder.icon;
        // The surface borrows the icon's pixels, with rows of width * 4 bytes (256 for a 64 pixel
        // icon). SDL keeps its own copy as the window's icon, so the surface can be freed right
        // after.
        SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(icon.pixels.data()),
            static_cast<int>(icon.width), static_cast<int>(icon.height), 32, static_cast<int>(icon.width * 4),
            SDL_PIXELFORMAT_ABGR8888);
        if (surface) {
            SDL_SetWindowIcon(raw, surface);
            SDL_FreeSurface(surface);
        }
    }
    Surface surface(raw);
    // Checked before the record is stored, so a failure here leaves window_record empty.
    if (auto error = surface.check())
        return error;

    // The values follow the order in which WindowRecord declares its members; a new member there
    // must be matched here.
    app.window_record.emplace(WindowRecord {InputState {}, window, surface, false, scale, UiBridge {}, std::nullopt,
        std::move(x11), std::nullopt, std::move(resource_watch)});
    WindowRecord& record = *app.window_record;
    record.input.ui_context = app.ui;
    record.input.start_time = Clock::now();
    record.input.viewports[record.input.viewport_id].native_pixels_per_point = scale;
    if (app.proxy) {
        EventProxy proxy = *app.proxy;
        // The callbacks hold a copy of the proxy and only post, so app state is touched later, in
        // handle_user_event.
        record.input.accessibility = AccessibilityAdapter::start(builder.title,
            AccessibilityAdapter::Callbacks {
                [proxy] { (void)proxy.post(user_event::AccessibilityTreeRequested {}); },
                [proxy](AccessibilityActionRequest request) {
                    (void)proxy.post(user_event::AccessibilityActionRequested {std::move(request)});
                },
                [proxy] { (void)proxy.post(user_event::AccessibilityDeactivated {}); },
            });
    }
    // Text input is switched on only while the UI edits text.
    SDL_StopTextInput();
    // The first frame's failure is returned as the creation's own, though window_record is already
    // set by then; run_event_loop resets it on its way out.
    return redraw_frame(app);
}

}  // namespace brelvane
