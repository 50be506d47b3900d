/*
 * Runs one frame of the window from queued input to presented pixels. redraw_frame feeds the
 * events to ImGui, runs the root function, rasterizes the draw data into the window's surface in
 * software, then carries out the commands the UI issued and decides when the next frame is due.
 * UiBridge holds what must survive between frames: keys to release, clipboard text in both
 * directions, cursors and the last frame time. Events that ImGui can't take in one frame go back
 * to the queue, and a new frame is requested for them. The order within a frame matters, as input
 * and fonts must be ready before NewFrame and textures may be freed only after drawing.
 */
#include "window/frame_pipeline.h"

#include "base/log.h"
#include "window/atspi_adapter.h"
#include "window/window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <bitset>
#include <tuple>
#include <cmath>
#include <exception>

namespace brelvane {

UiBridge::UiBridge(UiBridge&& other) noexcept
    : release_keys(std::move(other.release_keys))
    , paste_text(std::move(other.paste_text))
    , copied_text(std::move(other.copied_text))
    , last_frame(other.last_frame)
    , text_input_on(other.text_input_on)
    , cursor(other.cursor)
    , cursors(std::move(other.cursors))
{
    // The cursors belong to this bridge now; the emptied source has none left for its destructor
    // to free a second time.
    other.cursors.clear();
}

UiBridge::~UiBridge()
{
    for (SDL_Cursor* cursor : cursors)
        if (cursor)
            SDL_FreeCursor(cursor);
}

namespace {

// Tab is left out: the window's own focus chain moves on it
// (keyboard_focus.h), and the library's tabbing would move too.
constexpr int kImGuiKeyMap[][2] = {
    {ImGuiKey_LeftArrow, static_cast<int>(Key::ArrowLeft)},
    {ImGuiKey_RightArrow, static_cast<int>(Key::ArrowRight)},
    {ImGuiKey_UpArrow, static_cast<int>(Key::ArrowUp)},
    {ImGuiKey_DownArrow, static_cast<int>(Key::ArrowDown)},
    {ImGuiKey_PageUp, static_cast<int>(Key::PageUp)},
    {ImGuiKey_PageDown, static_cast<int>(Key::PageDown)},
    {ImGuiKey_Home, static_cast<int>(Key::Home)},
    {ImGuiKey_End, static_cast<int>(Key::End)},
    {ImGuiKey_Insert, static_cast<int>(Key::Insert)},
    {ImGuiKey_Delete, static_cast<int>(Key::Delete)},
    {ImGuiKey_Backspace, static_cast<int>(Key::Backspace)},
    {ImGuiKey_Space, static_cast<int>(Key::Space)},
    {ImGuiKey_Enter, static_cast<int>(Key::Enter)},
    {ImGuiKey_Escape, static_cast<int>(Key::Escape)},
    {ImGuiKey_KeyPadEnter, static_cast<int>(Key::Enter)},
    {ImGuiKey_A, static_cast<int>(Key::A)},
    {ImGuiKey_C, static_cast<int>(Key::C)},
    {ImGuiKey_V, static_cast<int>(Key::V)},
    {ImGuiKey_X, static_cast<int>(Key::X)},
    {ImGuiKey_Y, static_cast<int>(Key::Y)},
    {ImGuiKey_Z, static_cast<int>(Key::Z)},
};
// Key values index feed_ui's 512-bit key_changed set, so the enum must not outgrow it.
static_assert(static_cast<int>(Key::Count) <= 512);

// ImGui's paste callback. It prefers the text of a Paste event and otherwise reads the system
// clipboard, keeping the result in the bridge because ImGui gets a bare pointer. That pointer
// holds until paste_text next changes, which feed_ui does at the start of each frame.
const char* clipboard_for_ui(void* user_data)
{
    auto* bridge = static_cast<UiBridge*>(user_data);
    if (bridge->paste_text.empty())
        bridge->paste_text = crlf_to_lf(Clipboard().text().value_or(std::string()));
    return bridge->paste_text.c_str();
}

// Only stores the text; apply_platform_output hands it to the system clipboard after the UI has
// run. The last copy in a frame wins.
void copy_from_ui(void* user_data, const char* text)
{
    static_cast<UiBridge*>(user_data)->copied_text = std::string(text ? text : "");
}

void set_modifier_keys(ImGuiIO& io, const Modifiers& mods)
{
    io.KeyCtrl = mods.ctrl;
    io.KeyShift = mods.shift;
    io.KeyAlt = mods.alt;
    io.KeySuper = false;
}

// Feeds the events to ImGui's input state in order. ImGui keeps states, so a
// button or key that changes twice in one frame would lose a change: the
// events from there on wait for the next frame. Gives how many were taken.
size_t feed_ui(ImGuiIO& io, UiBridge& bridge, const Modifiers& mods, const std::vector<UiEvent>& events)
{
    // Lifts the keys that one_frame_press held down for the previous frame; they have no matching
    // release of their own to rely on.
    for (int key : bridge.release_keys)
        io.KeysDown[key] = false;
    bridge.release_keys.clear();
    // Otherwise an earlier paste would be served again in place of the current clipboard.
    bridge.paste_text.clear();
    set_modifier_keys(io, mods);
    bool mouse_changed[5] = {};
    std::bitset<512> key_changed;
    // Copy, Cut and Paste arrive without a key press, so this plays Ctrl plus the letter for
    // ImGui's own shortcuts. It returns false if the key already changed in this frame, and the
    // event then waits. The real release of the letter waits as well, since key_changed is set.
    auto one_frame_press = [&](Key key) {
        int k = static_cast<int>(key);
        if (key_changed[k])
            return false;
        io.KeysDown[k] = true;
        io.KeyCtrl = true;
        key_changed[k] = true;
        bridge.release_keys.push_back(k);
        return true;
    };
    bool focus_key = false;
    for (size_t i = 0; i < events.size(); ++i) {
        const UiEvent& event = events[i];
        // One focus key is taken per frame; a second one waits with everything behind it.
        if (is_focus_key(event)) {
            if (focus_key)
                return i;
            focus_key = true;
        }
        if (auto* moved = std::get_if<ui_event::PointerMoved>(&event)) {
            io.MousePos = ImVec2(moved->pos.x, moved->pos.y);
        } else if (std::holds_alternative<ui_event::PointerGone>(event)) {
            // ImGui reads this position as no mouse at all.
            io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        } else if (auto* button = std::get_if<ui_event::PointerButtonEvent>(&event)) {
            int b = static_cast<int>(button->button);
            // A click that starts and ends between two frames arrives as press and release: the
            // press is taken, the release differs from it and stops the feed here, and the next
            // frame sees the release. A repeat of the same state passes.
            if (mouse_changed[b] && io.MouseDown[b] != button->pressed)
                return i;
            io.MousePos = ImVec2(button->pos.x, button->pos.y);
            io.MouseDown[b] = button->pressed;
            mouse_changed[b] = true;
        } else if (auto* wheel = std::get_if<ui_event::MouseWheel>(&event)) {
            // ImGui counts the wheel in lines: 20 points make one line and a page makes ten, so 40
            // points scroll 2 lines. Several wheel events in a frame add up.
            float per_line = wheel->unit == WheelUnit::Point ? 1.0f / 20.0f
                : wheel->unit == WheelUnit::Page             ? 10.0f
                                                             : 1.0f;
            io.MouseWheelH += wheel->delta.x * per_line;
            io.MouseWheel += wheel->delta.y * per_line;
        } else if (auto* key = std::get_if<ui_event::KeyPress>(&event)) {
            int k = static_cast<int>(key->key);
            if (key_changed[k] && io.KeysDown[k] != key->pressed)
                return i;
            io.KeysDown[k] = key->pressed;
            key_changed[k] = true;
            // Modifiers follow each key event in turn, so they match the keys taken so far.
            set_modifier_keys(io, key->modifiers);
        } else if (auto* text = std::get_if<ui_event::Text>(&event)) {
            io.AddInputCharactersUTF8(text->text.c_str());
        } else if (auto* commit = std::get_if<ui_event::ImeCommit>(&event)) {
            io.AddInputCharactersUTF8(commit->text.c_str());
        } else if (std::holds_alternative<ui_event::Copy>(event)) {
            if (!one_frame_press(Key::C))
                return i;
        } else if (std::holds_alternative<ui_event::Cut>(event)) {
            if (!one_frame_press(Key::X))
                return i;
        } else if (auto* paste = std::get_if<ui_event::Paste>(&event)) {
            if (!one_frame_press(Key::V))
                return i;
            // Set only once the press is accepted, so a second paste that has to wait can't
            // replace the first one's text.
            bridge.paste_text = paste->text;
        } else if (auto* focus = std::get_if<ui_event::WindowFocused>(&event)) {
            io.AddFocusEvent(focus->focused);
        }
    }
    // Events with no branch above, such as touches, count as taken too; the UI finds them in the
    // frame's event list.
    return events.size();
}

SDL_SystemCursor system_cursor(ImGuiMouseCursor cursor)
{
    switch (cursor) {
    case ImGuiMouseCursor_TextInput: return SDL_SYSTEM_CURSOR_IBEAM;
    case ImGuiMouseCursor_ResizeAll: return SDL_SYSTEM_CURSOR_SIZEALL;
    case ImGuiMouseCursor_ResizeNS: return SDL_SYSTEM_CURSOR_SIZENS;
    case ImGuiMouseCursor_ResizeEW: return SDL_SYSTEM_CURSOR_SIZEWE;
    case ImGuiMouseCursor_ResizeNESW: return SDL_SYSTEM_CURSOR_SIZENESW;
    case ImGuiMouseCursor_ResizeNWSE: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case ImGuiMouseCursor_Hand: return SDL_SYSTEM_CURSOR_HAND;
    case ImGuiMouseCursor_NotAllowed: return SDL_SYSTEM_CURSOR_NO;
    default: return SDL_SYSTEM_CURSOR_ARROW;
    }
}

// Cursor shape, copied text, the input method's area and permission.
void apply_platform_output(WindowRecord& record, float ppp)
{
    UiBridge& bridge = record.bridge;
    ImGuiContext& g = *ImGui::GetCurrentContext();
    ImGuiMouseCursor cursor = ImGui::GetMouseCursor();
    // SDL is called only when the shape changes. ImGuiMouseCursor_None is handled first because
    // its value is -1 and can't index the cursor list.
    if (cursor != bridge.cursor) {
        bridge.cursor = cursor;
        if (cursor == ImGuiMouseCursor_None) {
            SDL_ShowCursor(SDL_DISABLE);
        } else {
            if (bridge.cursors.empty())
                bridge.cursors.resize(ImGuiMouseCursor_COUNT, nullptr);
            SDL_Cursor*& made = bridge.cursors[static_cast<size_t>(cursor)];
            // Made on first use and kept for reuse until the bridge is destroyed. If SDL can't
            // make it, the current shape stays.
            if (!made)
                made = SDL_CreateSystemCursor(system_cursor(cursor));
            if (made)
                SDL_SetCursor(made);
            SDL_ShowCursor(SDL_ENABLE);
        }
    }
    if (bridge.copied_text) {
        record.input.clipboard.set_text(*bridge.copied_text);
        bridge.copied_text.reset();
    }
    bool wants_text = g.WantTextInputNextFrame > 0;
    // SDL's text input is switched only when the wish changes, not on every frame with a focused
    // field.
    if (wants_text != bridge.text_input_on) {
        bridge.text_input_on = wants_text;
        if (wants_text)
            SDL_StartTextInput();
        else
            SDL_StopTextInput();
    }
    // The rectangle tells the input method where the caret is, so its candidate window can open
    // beside it. SDL wants pixels: x = 100 points at 1.5 pixels per point becomes 150. FLT_MAX
    // means no position was set.
    if (wants_text && g.PlatformImePos.x < FLT_MAX) {
        SDL_Rect rect {static_cast<int>(g.PlatformImePos.x * ppp), static_cast<int>(g.PlatformImePos.y * ppp), 1,
            static_cast<int>(g.FontSize * ppp)};
        SDL_SetTextInputRect(&rect);
    }
}

// While a text field is being edited the caret blinks: the next frame is due
// when it turns on or off. The edited field keeps its caret's phase in the
// library's blink time.
std::optional<Clock::duration> caret_blink_delay(const UiRoot& ui)
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    // No wake-up is needed without an edited field or with blinking turned off, so an idle window
    // can sleep.
    if (g.WantTextInputNextFrame <= 0 || !g.IO.ConfigInputTextCursorBlink || g.InputTextState.ID == 0)
        return std::nullopt;
    // A little after the change, so the frame sees it.
    float wait = ui.caret_next_change(g.InputTextState.CursorAnim) + 0.01f;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<float>(wait));
}

uint32_t panel_fill_rgb()
{
    const ImVec4& c = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    // Clamps before scaling, then rounds: 0.5 gives 127.5 and so 128. The bytes pack as 0xRRGGBB,
    // so (0.5, 0, 1) is 0x8000FF; alpha is left out.
    auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return (byte(c.x) << 16) | (byte(c.y) << 8) | byte(c.z);
}

// A window another client destroyed ends the loop, as a closed one does.
bool window_destroyed(WindowApp& app)
{
    const WindowRecord& record = *app.window_record;
    // Needs app.window_record to be set. A window without an X11 side counts as still there.
    if (!record.x11 || !record.x11->destroyed())
        return false;
    app.exit_requested = true;
    return true;
}

void apply_viewport_command(WindowRecord& record, const ViewportCommandItem& command)
{
    SDL_Window* window = record.window.get();
    // The flags keep commands from acting needlessly: restore applies only to a minimized window
    // and raise only to one without focus. Command types with no branch here do nothing.
    uint32_t flags = SDL_GetWindowFlags(window);
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, viewport_command::Visible>) {
                if (c.visible)
                    SDL_ShowWindow(window);
                else
                    SDL_HideWindow(window);
            } else if constexpr (std::is_same_v<T, viewport_command::Minimized>) {
                if (c.minimized)
                    SDL_MinimizeWindow(window);
                else if (flags & SDL_WINDOW_MINIMIZED)
                    SDL_RestoreWindow(window);
            } else if constexpr (std::is_same_v<T, viewport_command::Focus>) {
                if (!(flags & SDL_WINDOW_INPUT_FOCUS))
                    SDL_RaiseWindow(window);
            }
        },
        command);
}

}  // namespace

std::optional<std::string> redraw_frame(WindowApp& app)
{
    // A copy: the root may replace the app's root while it runs.
    WindowRoot root = app.root;
    return redraw_frame(app, root);
}

// Returns an error text when the frame can't be drawn. nullopt means either a finished frame or
// nothing left to draw to; when the window is gone, exit_requested is set as well.
std::optional<std::string> redraw_frame(WindowApp& app, const WindowRoot& root)
{
    if (!app.window_record)
        return std::nullopt;
    WindowRecord& record = *app.window_record;
    if (window_destroyed(app))
        return std::nullopt;
    ++app.frames;
    // ImGui works on a global current context, so this must come before GetIO and the other ImGui
    // calls.
    app.ui->make_current();
    ImGuiIO& io = ImGui::GetIO();
    UiBridge& bridge = record.bridge;

    // Input.
    Instant now = app.frame_clock();
    int inner_w = 0;
    int inner_h = 0;
    SDL_GetWindowSizeInPixels(record.window.get(), &inner_w, &inner_h);
    if (record.inner_size_override)
        std::tie(inner_w, inner_h) = *record.inner_size_override;
    float ppp = record.input.pixels_per_point(record.scale_factor);
    record.input.viewports[record.input.viewport_id].native_pixels_per_point = record.scale_factor;
    // The UI lays out in points: 1600 by 900 pixels at 2 pixels per point is 800 by 450.
    io.DisplaySize = ImVec2(static_cast<float>(inner_w) / ppp, static_cast<float>(inner_h) / ppp);
    io.DisplayFramebufferScale = ImVec2(ppp, ppp);
    // The first frame has no predecessor and assumes 1/60 of a second. ImGui requires a time step
    // above zero, so two frames at the same clock reading still advance by 0.1 ms.
    float delta = bridge.last_frame ? std::chrono::duration<float>(now - *bridge.last_frame).count() : 1.0f / 60.0f;
    io.DeltaTime = std::max(delta, 1e-4f);
    bridge.last_frame = now;
    io.BackendFlags |= ImGuiBackendFlags_HasMouseCursors;
    // Set again each frame, so the callbacks get the bridge's current address even after it was
    // moved.
    io.ClipboardUserData = &bridge;
    io.GetClipboardTextFn = clipboard_for_ui;
    io.SetClipboardTextFn = copy_from_ui;
    for (const auto& [imgui_key, ours] : kImGuiKeyMap)
        io.KeyMap[imgui_key] = ours;

    UiFrame frame;
    std::vector<UiEvent> events = std::move(record.input.events);
    record.input.events.clear();
    // Events the app queued itself, such as finished screenshots, come behind the window's input.
    for (auto& event : app.pending_events)
        events.push_back(std::move(event));
    app.pending_events.clear();
    record.input.hovered_files.clear();
    record.input.dropped_files.clear();
    size_t taken = feed_ui(io, bridge, record.input.modifiers, events);
    bool carried = taken < events.size();
    // The untaken tail goes back into the emptied queue, so it stays ahead of input that arrives
    // later.
    if (carried)
        record.input.events.assign(std::make_move_iterator(events.begin() + static_cast<std::ptrdiff_t>(taken)),
            std::make_move_iterator(events.end()));
    // The tail's events are moved-from by now; cutting them off leaves the UI exactly the events
    // ImGui was fed.
    events.resize(taken);
    bool had_input = !events.empty();
    frame.m_events = std::move(events);

    TextureDelta textures = std::move(app.texture_delta);
    app.texture_delta = TextureDelta {};
    // Fonts are baked for the current pixels per point before NewFrame, which needs a built atlas.
    // The atlas changes join the textures to upload below.
    app.ui_root->bake_fonts(*io.Fonts, ppp, app.font_cache_dir);
    app.font_atlas.collect(*io.Fonts, textures);
    if (!io.Fonts->IsBuilt())
        return std::string("the UI's font atlas could not be built");

    // The UI, recording what it shows while an assistive technology reads
    // the window; the actions it asked for go to the items they name.
    std::optional<AccessRecorder> access;
    if (app.ui->accessibility_enabled()) {
        std::vector<AccessibilityActionRequest> actions;
        // Only actions among this frame's events are used; those in a carried tail wait along with
        // it.
        for (const UiEvent& event : frame.m_events)
            if (auto* action = std::get_if<ui_event::AccessibilityAction>(&event))
                actions.push_back(action->request);
        access.emplace(std::move(actions));
    }
    ImGui::NewFrame();
    bool focus_moved = false;
    {
        // The focus scope spans the whole UI run, and finish() is reached even when the root
        // throws.
        FocusFrame focus(app.keyboard_focus, frame.m_events);
        try {
            if (root)
                root(app, frame);
        } catch (...) {
            // A failing UI doesn't end the loop: the error is logged, and ImGui closes whatever
            // windows and stacks were left open so that Render can still end the frame.
            log_line("window", fmt::format("the UI failed in a frame: {}", exception_text(std::current_exception())));
            ImGui::ErrorCheckEndFrameRecover(nullptr);
        }
        focus_moved = focus.finish();
    }
    ImGui::Render();
    if (access) {
        AccessTree tree = access->take();
        access.reset();
        tree.pixels_per_point = ppp;
        SDL_GetWindowPosition(record.window.get(), &tree.origin_x, &tree.origin_y);
        tree.width = inner_w;
        tree.height = inner_h;
        // The adapter receives a copy, since the record keeps the tree itself. The adapter may be
        // absent while recording is on.
        if (record.input.accessibility)
            record.input.accessibility->update(tree);
        record.access_tree = std::move(tree);
    } else {
        // Without a reader the old tree is dropped rather than left to go stale.
        record.access_tree.reset();
    }
    // Input gets a follow-up frame: carried events are waiting for one, and keys pressed for a
    // single frame are released only when the next frame feeds its input.
    if (had_input || carried || focus_moved)
        frame.request_repaint();
    if (auto blink = caret_blink_delay(*app.ui_root))
        frame.request_repaint_after(*blink);

    apply_platform_output(record, ppp);

    // The root viewport's commands.
    std::vector<uint64_t> screenshots;
    bool close = false;
    std::vector<ViewportCommandItem> others;
    // Commands are sorted by when they can run: screenshots need the drawn pixels, while close and
    // the window commands wait until the frame is presented.
    for (auto& command : frame.m_commands) {
        if (auto* shot = std::get_if<viewport_command::Screenshot>(&command))
            screenshots.push_back(shot->tag);
        else if (std::holds_alternative<viewport_command::Close>(command))
            close = true;
        else
            others.push_back(std::move(command));
    }
    Clock::duration repaint_delay = frame.repaint_delay();

    // New texture data goes in before drawing; freed textures stay until after it, because this
    // frame's meshes may still use them.
    update_textures(app.textures, textures.set);

    // A window without area has nothing to draw, and the rest of the frame still runs.
    if (inner_w > 0 && inner_h > 0) {
        build_meshes(*ImGui::GetDrawData(), app.meshes);
        if (auto error = record.surface.resize(static_cast<uint32_t>(inner_w), static_cast<uint32_t>(inner_h)))
            return error;
        Surface::Buffer buffer;
        if (auto error = record.surface.buffer(buffer))
            return error;
        // A row may be longer than the visible width, so the span covers stride times height; the
        // stride counts pixels, not bytes.
        FrameBuffer frame_buffer {std::span<uint32_t>(buffer.pixels, static_cast<size_t>(buffer.stride) * buffer.height),
            buffer.width, buffer.height, buffer.stride};
        clear_frame(frame_buffer, panel_fill_rgb());
        rasterize_meshes(frame_buffer, app.meshes.meshes, ppp, app.textures);
        if (!screenshots.empty()) {
            auto image = std::make_shared<ScreenshotImage>();
            image->width = buffer.width;
            image->height = buffer.height;
            image->pixels = framebuffer_to_rgba(frame_buffer);
            std::shared_ptr<const ScreenshotImage> shared = std::move(image);
            // All requests in a frame share one image. The answers are queued as events for the
            // next frame, which the check at the end requests at once.
            for (uint64_t tag : screenshots)
                app.pending_events.push_back(ui_event::Screenshot {record.input.viewport_id, tag, shared});
        }
        if (auto error = record.surface.present())
            return error;
        app.meshes.clear();
    }
    // Presenting is where a window destroyed by another client shows.
    if (window_destroyed(app))
        return std::nullopt;

    free_textures(app.textures, textures.free);

    // The window is shown only after its first frame has been through the pipeline, so it doesn't
    // open empty.
    if (!record.shown) {
        record.shown = true;
        SDL_ShowWindow(record.window.get());
    }
    // Close wins over the other window commands of the same frame, which are dropped.
    if (close) {
        app.exit_requested = true;
        return std::nullopt;
    }
    // SDL waits for the server's answer when it shows, hides or restores a
    // window: a window destroyed meanwhile would never answer.
    if (!others.empty() && record.x11 && !record.x11->exists()) {
        app.exit_requested = true;
        return std::nullopt;
    }
    for (const auto& command : others)
        apply_viewport_command(record, command);

    // Waiting events or a zero delay ask for a redraw right away. Otherwise the earlier deadline
    // is kept: with one due in 100 ms, a request for 500 ms changes nothing. If instant_after
    // gives no instant, no deadline is set.
    if (!app.pending_events.empty() || repaint_delay <= Clock::duration::zero()) {
        app.redraw_requested = true;
    } else if (auto due = instant_after(Clock::now(), repaint_delay)) {
        if (!app.repaint_deadline || *due < *app.repaint_deadline)
            app.repaint_deadline = due;
    }
    return std::nullopt;
}

}  // namespace brelvane
