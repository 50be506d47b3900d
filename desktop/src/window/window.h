// The window process: its whole state and the event loop that drives it.
// The main thread runs the loop and every frame; one detached thread reads
// standard input; other threads reach the loop only through user events.
#pragma once

#include "protocol/window_inbox.h"
#include "protocol/window_requests.h"
#include "window/accessibility.h"
#include "window/events.h"
#include "window/frame_pipeline.h"
#include "window/imgui_meshes.h"
#include "window/keyboard_focus.h"
#include "window/raster.h"
#include "window/surface.h"
#include "window/textures.h"
#include "window/ui_context.h"
#include "window/ui_root.h"
#include "window/x11.h"

#include <SDL.h>

#include <atomic>
#include <cfloat>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelvane {

struct WindowApp;

// The screens' shared state; the views receive a reference to it. The paste
// text and the pair error live with the protocol state (`WindowApp::protocol`),
// where the app's replies change them.
struct ViewState {
    std::vector<Command> commands;
    std::optional<std::pair<std::string, std::string>> confirm_remove;
    struct Rect {
        float min_x = FLT_MAX, min_y = FLT_MAX, max_x = -FLT_MAX, max_y = -FLT_MAX;
    } settings_button_rect;
    bool settings_open = false;
    bool manual_connect = false;
    bool start_with_computer = false;
    uint8_t main_tab = 0;
    uint8_t screen = 255;
    std::string login_code;
};

// The window and what hangs on it; exists from the first resume until the
// loop ends.
struct WindowRecord {
    InputState input;
    std::shared_ptr<SDL_Window> window;
    Surface surface;
    bool shown = false;
    float scale_factor = 1.0f;
    UiBridge bridge;
    // The inner size in pixels as the frame reads it; set only where the
    // window system cannot produce it (a window of zero size).
    std::optional<std::pair<int, int>> inner_size_override;
    // The window as X11 sees it; none on another window system.
    std::optional<X11Window> x11;
    // The last frame's accessibility tree, while the output is on.
    std::optional<AccessTree> access_tree;
    // Tells the loop of new resources (X11 only). Last, so it stops first.
    std::unique_ptr<ResourceWatch> resource_watch;
};

// The window's class and app id: the name of the program's desktop entry.
inline constexpr const char* kWindowClass = "brelvane-desktop";

// Creation attributes of the window.
struct ViewportBuilder {
    std::string title = "Brelvane Desktop";
    int inner_width = 900;
    int inner_height = 600;
    int min_width = 680;
    int min_height = 440;
    // 8-bit RGBA, rows from the top.
    std::optional<ScreenshotImage> icon;
    bool visible = false;
};

struct WindowApp {
    // The app shows `ui` (never null), whose style it installs on its UI
    // context.
    explicit WindowApp(std::shared_ptr<const UiRoot> ui);
    ~WindowApp();
    WindowApp(const WindowApp&) = delete;
    WindowApp& operator=(const WindowApp&) = delete;

    // Snapshot, the pending pair id, the paste text and the pair error.
    WindowProtocolState protocol;
    ViewState view_state;
    // Which of the views' controls holds the keyboard focus.
    KeyboardFocus keyboard_focus;
    std::optional<std::filesystem::path> smoke_dir;
    uint64_t smoke_index = 0;
    uint32_t smoke_frames = 0;
    bool capture_pending = false;
    std::shared_ptr<WindowInbox> inbox = std::make_shared<WindowInbox>();
    uint64_t next_request_id = 1;
    // Numbers and writes the views' commands.
    RequestWriter requests;
    std::optional<EventProxy> proxy;
    std::optional<WindowRecord> window_record;
    std::vector<UiEvent> pending_events;
    ViewportBuilder viewport_builder;
    std::optional<std::string> error;
    std::optional<Instant> repaint_deadline;
    std::shared_ptr<UiContext> ui;
    TextureStore textures;
    // Texture updates the program queued for the next frame (the logo).
    TextureDelta texture_delta;
    FontAtlasUploader font_atlas;
    // Where the baked font atlas is kept between starts; none when empty.
    std::filesystem::path font_cache_dir;
    // The 64 x 64 logo texture, when the logo decoded.
    std::optional<TextureKey> logo;
    // One frame's meshes, kept to reuse their storage.
    MeshList meshes;

    // The UI the window shows: its fonts, its style, and its root function,
    // which is `root` until replaced.
    std::shared_ptr<const UiRoot> ui_root;
    // The UI's root function for the loop's frames.
    WindowRoot root;
    // Where command lines go (each with its line feed): standard output,
    // flushed after each; false when writing or flushing failed.
    std::function<bool(std::string_view line)> write_line;
    // Scale factor of the window (the window system's, or a set one).
    std::optional<float> scale_override;
    // The UI's time, read once per frame; tests set their own.
    std::function<Instant()> frame_clock = [] { return Clock::now(); };

    // Counters for measuring (readable from any thread): frames run and
    // returns from waiting.
    std::atomic<uint64_t> frames {0};
    std::atomic<uint64_t> wakeups {0};

    // Event-loop control, for the handler.
    bool exit_requested = false;
    bool redraw_requested = false;
};

// Writes the text to standard output under its lock and flushes; false when
// either failed.
bool write_stdout_line(std::string_view line);

// A root that only applies the app's messages and draws an empty panel.
void inbox_root(WindowApp& app, UiFrame& frame);

// Applies what the inbox holds to the app's state and queues the viewport
// commands the messages ask for.
void apply_inbox(WindowApp& app, UiFrame& frame);

// Starts SDL's video on the display the environment names (X11, else
// Wayland), or on the given SDL video driver, with `kWindowClass` as the
// windows' class; the error text when no display can be reached.
std::optional<std::string> start_video(std::optional<std::string> driver);

// Prepares the app for a loop: proxy, UI context with its repaint callback.
// Needs start_video first.
std::optional<std::string> prepare_window_app(WindowApp& app);

// Runs the event loop until it ends; the loop's own failure as text.
std::optional<std::string> run_event_loop(WindowApp& app);

// One event of the loop (window events, user events).
void handle_window_event(WindowApp& app, const SDL_Event& event);
// The loop is about to sleep: sets how long; gives the wait in ms (-1 =
// until an event) or 0 when a redraw is due now.
int about_to_wait(WindowApp& app);
// Keeps the error text and ends the loop.
void fail_window(WindowApp& app, std::string text);

// Creates the window, its input state and its surface, then draws the first
// frame; an error as text.
std::optional<std::string> create_window_surface(WindowApp& app);

}  // namespace brelvane
