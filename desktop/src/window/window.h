// The window process: its whole state, the event loop that drives it and the
// process entry. The main thread runs the loop and every frame; one detached
// thread reads standard input; other threads reach the loop only through
// user events.
#pragma once

#include "protocol/window_inbox.h"
#include "protocol/window_requests.h"
#include "window/accessibility.h"
#include "window/events.h"
#include "window/imgui_meshes.h"
#include "window/keyboard_focus.h"
#include "window/raster.h"
#include "window/surface.h"
#include "window/textures.h"
#include "window/ui_context.h"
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

// What the UI asks of its viewport at the end of a frame.
namespace viewport_command {
struct Screenshot {
    uint64_t tag = 0;
};
struct Close {};
struct Visible {
    bool visible = true;
};
struct Minimized {
    bool minimized = false;
};
struct Focus {};
}  // namespace viewport_command
using ViewportCommandItem = std::variant<viewport_command::Screenshot, viewport_command::Close,
    viewport_command::Visible, viewport_command::Minimized, viewport_command::Focus>;

// One run of the UI: the input it sees besides ImGui's own state, and what it
// asks for: viewport commands and when the next frame is due.
class UiFrame {
public:
    // This frame's events (among them screenshot answers) in order.
    const std::vector<UiEvent>& events() const { return m_events; }

    void send(ViewportCommandItem command) { m_commands.push_back(std::move(command)); }
    // The next frame after `delay` at the latest (the earliest request wins).
    void request_repaint_after(Clock::duration delay) { m_repaint_delay = std::min(m_repaint_delay, delay); }
    void request_repaint() { request_repaint_after(Clock::duration::zero()); }

    const std::vector<ViewportCommandItem>& commands() const { return m_commands; }
    Clock::duration repaint_delay() const { return m_repaint_delay; }

    std::vector<UiEvent> m_events;
    std::vector<ViewportCommandItem> m_commands;
    Clock::duration m_repaint_delay = Clock::duration::max();
};

// The root function of the UI: draws one frame with ImGui.
using WindowRoot = std::function<void(WindowApp&, UiFrame&)>;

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

// What the frame keeps between frames to feed ImGui's input state, which
// holds states rather than events.
struct UiBridge {
    // Keys pressed for one frame on the UI's behalf (copy, cut, paste).
    std::vector<int> release_keys;
    // The text a paste event hands to the UI in this frame.
    std::string paste_text;
    // Text the UI copied in this frame.
    std::optional<std::string> copied_text;
    std::optional<Instant> last_frame;
    bool text_input_on = false;
    int cursor = -2;
    std::vector<SDL_Cursor*> cursors;

    UiBridge() = default;
    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;
    UiBridge(UiBridge&& other) noexcept;
    UiBridge& operator=(UiBridge&&) = delete;
    ~UiBridge();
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
    WindowApp();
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

    // The UI's root function for the loop's frames (the empty panel that
    // applies the app's messages until a UI is given).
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

// One frame with `root` as the UI's root function; an error as text.
std::optional<std::string> redraw_frame(WindowApp& app, const WindowRoot& root);
// One frame with the app's root function.
std::optional<std::string> redraw_frame(WindowApp& app);

// The process entry of --window (no smoke directory) and --smoke. A smoke
// directory in the shared temporary folder (`shared_smoke_dir`) must be a
// real directory of this user.
std::optional<std::string> run_window(std::optional<std::filesystem::path> smoke_dir, bool shared_smoke_dir = false);

}  // namespace brelvane
