/*
 * Draws one whole frame from the latest snapshot and turns what the user did into request lines.
 * `window_ui` drives each pass: messages are applied first, the panels are then drawn from that
 * one snapshot, and the queued commands are written last. The views share `ViewState`, which holds
 * the current screen, the tab, the popover's open flag and the command list. `page_navigation` and
 * `page_title` derive a setup page's buttons and heading from the screen number and the snapshot
 * alone, so they keep no state of their own.
 */
#include "window/ui/window_ui.h"

#include "window/keyboard_focus.h"
#include "window/ui/fonts.h"
#include "window/ui/main_frame.h"
#include "window/ui/main_pages.h"
#include "window/ui/setup_pages.h"
#include "window/ui/smoke.h"
#include "window/ui/style.h"
#include "window/ui/widgets.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brelvane {

// The order of the tests is the priority: work still running wins over everything else. An
// onboarded user with an install under way therefore opens on the install step, not on the main
// view.
uint8_t first_view(const Snapshot& snapshot)
{
    if (snapshot.install.running)
        return screen::install_step;
    if (snapshot.login.running)
        return screen::sign_in_step;
    if (snapshot.app.onboarded)
        return snapshot.pairing.browser.running ? screen::connect_again : screen::main_view;
    // Paired but not yet onboarded still opens on the connect step, because that is where the
    // "Finish" button is offered.
    if (snapshot.pairing.browser.running || snapshot.pairing.paired)
        return screen::connect_step;
    return screen::agent_choice;
}

// The braces fill `PageNav` in order: back, forward, argument, enabled. The argument is a view
// number for `go`, but the choice between "Finish" and "Done" for `finish_or_done`.
PageNav page_navigation(uint8_t view, const Snapshot& snapshot)
{
    using Forward = PageNav::Forward;
    const bool connected = snapshot.host.relay.state == RelayStatus::connected;
    switch (view) {
    case screen::agent_choice:
        return {std::nullopt, Forward::go, screen::install_step, true};
    case screen::install_step:
        return {screen::agent_choice, Forward::go, screen::sign_in_step, !snapshot.host.agent.path.empty()};
    case screen::sign_in_step:
        // Adding an account borrows the sign-in view from the main view, so Back returns there
        // instead of to the install step. "Done" is enabled as soon as no login is running,
        // whatever its outcome was.
        if (snapshot.login.adding)
            return {screen::main_view, Forward::finish_or_done, 0, !snapshot.login.running};
        return {screen::install_step, Forward::go, screen::connect_step, snapshot.host.agent.ready};
    case screen::connect_step:
        // Being paired is not enough here: "Finish" stays disabled until the relay reports
        // `connected`.
        return {screen::sign_in_step, Forward::finish_or_done, 1, connected};
    case screen::connect_again:
        if (connected)
            return {screen::main_view, Forward::finish_or_done, 0, true};
        // Without a connection there is no forward button at all, but Back still leads to the main
        // view.
        return {screen::main_view, Forward::none, 0, false};
    default:
        return {};
    }
}

// `login.adding` picks the title just as it picks the buttons in `page_navigation`, so both
// describe the same task. Views that are not setup pages get an empty string.
std::string page_title(uint8_t view, const Snapshot& snapshot)
{
    const std::string& label = snapshot.host.agent.label;
    switch (view) {
    case screen::agent_choice: return "Choose your agent";
    case screen::install_step: return fmt::format("Install {}", label);
    case screen::sign_in_step:
        if (snapshot.login.adding)
            return fmt::format("Add a {} account", label);
        return fmt::format("Sign in to {}", label);
    case screen::connect_step:
    case screen::connect_again: return "Connect to Brelvane";
    default: return {};
    }
}

namespace {

// Where each panel's controls come in the Tab order: top to bottom, the
// side panel before the page, a page's own controls before its foot.
enum FocusRank : int { app_bar_rank, side_rank, page_rank, foot_rank, popover_rank };

// The panels are placed anew each frame, so nothing is saved or movable. Clicking one must not
// raise it over the settings popover, hence `NoBringToFrontOnFocus`.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove
    | ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse
    | ImGuiWindowFlags_NoFocusOnAppearing;

// Names the side the line lies on, within the panel: `below` is its bottom point row, not a line
// outside it.
enum class Edge { none, below, above, right };

// One fixed panel: a window of the UI library at `min`..`max`, filled, its
// content inset by the margins, a separator line along one inner edge; for a
// reader a region of the role `role` holding what is drawn in it.
class Panel {
public:
    Panel(const char* id, ImVec2 min, ImVec2 max, uint32_t fill, Margins margins, Edge edge,
        std::optional<AccessRole> role = std::nullopt, std::string_view name = {})
        : m_margins(margins)
    {
        ImGui::SetNextWindowPos(min);
        // A very small window would give a negative size: at a height of 80 with a foot of 60, the
        // central panel would run from 55 to 20, so its height is held at 0.
        ImGui::SetNextWindowSize(ImVec2(std::max(0.0f, max.x - min.x), std::max(0.0f, max.y - min.y)));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, rgb(fill));
        ImGui::Begin(id, nullptr, kPanelFlags);
        // Popped straight after `Begin`, which has already read them, so that windows opened
        // inside the panel do not inherit them. The count must match the three pushes above.
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(3);
        ImDrawList* draw = ImGui::GetWindowDrawList();
        ImU32 line = to_imgui(kVisuals.noninteractive.border);
        switch (edge) {
        case Edge::below: draw->AddRectFilled(ImVec2(min.x, max.y - 1.0f), max, line); break;
        case Edge::above: draw->AddRectFilled(min, ImVec2(max.x, min.y + 1.0f), line); break;
        case Edge::right: draw->AddRectFilled(ImVec2(max.x - 1.0f, min.y), max, line); break;
        case Edge::none: break;
        }
        if (role) {
            m_access.emplace(*role, name);
            m_access->set_bounds(min.x, min.y, max.x, max.y);
        }
        // No fill or border: the frame is used only to inset the content, since the window has its
        // own background and line.
        m_frame.emplace(margins, std::nullopt, std::nullopt, 0.0f);
    }
    ~Panel()
    {
        // Closed by hand, innermost first, because members are destroyed only after the
        // destructor's body, which would be after `End`.
        m_frame.reset();
        m_access.reset();
        ImGui::End();
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

private:
    Margins m_margins;
    std::optional<AccessGroup> m_access;
    std::optional<BoxFrame> m_frame;
};

// The foot panel grows with its content: the height its content took in the
// last frame, at least 20.
float foot_height()
{
    float content = 36.0f;
    if (ImGuiWindow* window = ImGui::FindWindowByName("foot"))
        content = window->StateStorage.GetFloat(ImGui::GetID("foot-content"), content);
    // The 24 is the foot panel's top and bottom margin of 12 each, so a content height of 36 gives
    // a panel of 60.
    return std::max(20.0f, std::ceil(content) + 24.0f);
}

void remember_foot_content(float height)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->StateStorage.SetFloat(ImGui::GetID("foot-content"), height);
}

// Stands in for all the panels while there is no snapshot to draw from.
void empty_central_panel()
{
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->Pos);
    ImGui::SetNextWindowSize(viewport->Size);
    ImGui::Begin("##central", nullptr, kPanelFlags);
    ImGui::End();
}

// Needs a snapshot, which `window_ui` has checked. The tab strip stays in place while the page
// scrolls in a child window beneath it.
void main_view_body(WindowApp& app)
{
    ViewState& view = app.view_state;
    // Keeps the strip, the line and the scroll area touching; the page sets its own spacing of 8
    // further down.
    ItemSpacingY spacing(0.0f);
    {
        // The tab strip's place.
        BoxFrame strip({16, 16, 10, 10}, std::nullopt, std::nullopt, 0.0f);
        AccessGroup tabs(AccessRole::tab_list);
        tab_strip(view, *app.protocol.snapshot);
    }
    hline(colour::border);
    // The tab is part of the child window's identity, so each tab keeps its own scroll position.
    // Values above 2 share that of the last tab.
    ImGui::PushID(view.main_tab > 2 ? 2 : view.main_tab);
    ImGui::BeginChild("main-scroll", ImVec2(0, 0), false);
    {
        // The selected tab's page, named as its tab.
        std::string name;
        // The name is built only when accessibility output is being recorded, which spares the
        // string work in other frames.
        if (access_recording()) {
            const uint8_t tab = view.main_tab > 2 ? 2 : view.main_tab;
            name = tab == 0 ? chats_tab_label(app.protocol.snapshot->host.turns.size()) : tab == 1 ? "Models" : "Activity";
        }
        AccessGroup panel(AccessRole::panel, name);
        // Inside the child this is the child's own rectangle, so a reader gets the visible area
        // and not the full scrolled height.
        ImVec2 min = ImGui::GetWindowPos();
        panel.set_bounds(min.x, min.y, min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight());
        BoxFrame page({16, 16, 8, 16}, std::nullopt, std::nullopt, 0.0f);
        ItemSpacingY items(8.0f);
        main_page(*app.protocol.snapshot, view);
    }
    ImGui::EndChild();
    ImGui::PopID();
}

void settings_popover(WindowApp& app, const ImVec2& display)
{
    ViewState& view = app.view_state;
    ImVec2 top_right(display.x - 12.0f, 59.0f);
    // The pivot (1, 0) pins the top right corner, so a change of size moves the left and bottom
    // edges. With a display 800 wide the right edge stays at 788.
    ImGui::SetNextWindowPos(top_right, ImGuiCond_Always, ImVec2(1.0f, 0.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 16));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::Begin("settings-popover", nullptr,
        ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings
            | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoBackground);
    ImGui::PopStyleVar(2);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // While open, Tab goes round the popover's own controls.
    FocusSection trap(popover_rank, true);
    // A popup for a reader: what it covers is neither shown nor pressable.
    AccessGroup popup(AccessRole::popup_menu, "Settings");
    ImVec2 min = ImGui::GetWindowPos();
    ImVec2 max(min.x + ImGui::GetWindowSize().x, min.y + ImGui::GetWindowSize().y);
    // The shadow reaches past the popover: drawn beneath its frame, before
    // its content, without the window's clipping.
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRect(ImVec2(0, 0), display, false);
    draw_shadow(draw, min, max, 10.0f);
    paint_frame(draw, min, max, opaque(colour::white), opaque(colour::border), 10.0f);
    draw->PopClipRect();
    settings_popover_body(view, *app.protocol.snapshot);
    {
        // Where it stands in this frame: its size follows its content only
        // from the next one.
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        // Measured from what was just laid out: content of 300 by 200 with a padding of 16 gives
        // bounds of 332 by 232, reaching left and down from the pinned corner.
        ImVec2 content(window->DC.CursorMaxPos.x - window->DC.CursorStartPos.x,
            window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y);
        ImVec2 padding = window->WindowPadding;
        popup.set_bounds(top_right.x - content.x - 2 * padding.x, top_right.y, top_right.x,
            top_right.y + content.y + 2 * padding.y);
    }
    // Closed explicitly, as its destructor would run only after `End`.
    popup.close();
    ImGui::End();

    ImGuiIO& io = ImGui::GetIO();
    bool clicked_outside = false;
    // A release on the settings button does not count as outside; otherwise this would override
    // what the same click set earlier in the frame, when the app bar was drawn.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left)) {
        ImVec2 p = io.MousePos;
        auto inside = [&](ImVec2 a, ImVec2 b) { return p.x >= a.x && p.x <= b.x && p.y >= a.y && p.y <= b.y; };
        const auto& button = view.settings_button_rect;
        clicked_outside = !inside(min, max)
            && !inside(ImVec2(button.min_x, button.min_y), ImVec2(button.max_x, button.max_y));
    }
    // The `false` ignores key repeat, so holding Escape counts once. The popover is already drawn
    // by now and disappears with the next frame.
    if (clicked_outside || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
        view.settings_open = false;
}

}  // namespace

void write_commands(WindowApp& app, UiFrame& frame)
{
    std::vector<Command>& commands = app.view_state.commands;
    if (commands.empty())
        return;
    // The list is emptied, not just skipped, or it would grow from frame to frame.
    if (app.smoke_dir) {
        commands.clear();
        return;
    }
    // Compared before and after, so the protocol's pair id is replaced only when this batch
    // changed it; other batches leave it untouched.
    std::optional<uint64_t> pair_before = app.requests.pair_id();
    bool written = app.requests.write_pending(commands, [&](std::string_view line) { return app.write_line(line); });
    if (app.requests.pair_id() != pair_before)
        app.protocol.pair_id = app.requests.pair_id();
    // Copied before the result is checked, so the counter is kept in step even when the write
    // failed.
    app.next_request_id = app.requests.next_id();
    if (!written)
        frame.send(viewport_command::Close {});
}

void window_ui(WindowApp& app, UiFrame& frame)
{
    // Both calls come before the snapshot reference is taken below, so the entire pass draws from
    // one state.
    apply_inbox(app, frame);
    smoke_step(app, frame);
    // This leaves before `write_commands`, so anything already queued stays in the list for a
    // later pass.
    if (!app.protocol.snapshot) {
        empty_central_panel();
        return;
    }
    const Snapshot& snapshot = *app.protocol.snapshot;
    ViewState& view = app.view_state;
    // `unset` makes this run once. Later snapshots neither move the user to another view here nor
    // overwrite the autostart tick.
    if (view.screen == screen::unset) {
        view.screen = first_view(snapshot);
        view.start_with_computer = snapshot.app.autostart;
    }
    // A copy, because a button may change `view.screen` while the frame is being drawn.
    // Navigation, title and page then still agree, and the new view shows in the next pass.
    const uint8_t current = view.screen;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    const float top = 3.0f + 52.0f;

    { Panel accent("accent", ImVec2(0, 0), ImVec2(display.x, 3.0f), colour::accent_edge, {}, Edge::none); }
    {
        Panel appbar("appbar", ImVec2(0, 3.0f), ImVec2(display.x, top), colour::white, {16, 12, 0, 0}, Edge::below,
            AccessRole::header);
        FocusSection order(app_bar_rank);
        app_bar(app.logo, current, view, snapshot);
    }

    // Relies on the numbering: the setup views are 0 to 4, and anything higher gets the main
    // layout.
    if (current <= screen::connect_again) {
        PageNav nav = page_navigation(current, snapshot);
        float foot = foot_height();
        {
            Panel panel("foot", ImVec2(0, display.y - foot), display, colour::light_fill, {16, 16, 12, 12}, Edge::above,
                AccessRole::footer);
            // The foot is drawn before the page, so it is this rank that puts its controls after
            // the page's in the Tab order.
            FocusSection order(foot_rank);
            float start = ImGui::GetCursorScreenPos().y;
            bottom_bar(view, nav);
            remember_foot_content(ImGui::GetItemRectMax().y - start);
        }
        {
            Panel panel("central", ImVec2(0, top), ImVec2(display.x, display.y - foot), colour::white, {}, Edge::none,
                AccessRole::panel);
            FocusSection order(page_rank);
            setup_page(current, nav, page_title(current, snapshot), SetupInputs {snapshot, view, app.protocol});
        }
    } else {
        {
            Panel panel("status", ImVec2(0, top), ImVec2(270.0f, display.y), colour::light_fill, {16, 16, 16, 16},
                Edge::right, AccessRole::panel, "Status");
            FocusSection order(side_rank);
            status_sidebar(snapshot, view, agent_update_block);
        }
        {
            // No margins here, since the line under the tab strip runs from edge to edge and
            // `main_view_body` insets its parts itself.
            Panel panel("central", ImVec2(270.0f, top), display, colour::white, {}, Edge::none, AccessRole::panel);
            FocusSection order(page_rank);
            main_view_body(app);
        }
        if (view.settings_open)
            settings_popover(app, display);
        // Running turns on the first tab are redrawn about once a second even when no input
        // arrives.
        if (view.main_tab == 0 && !snapshot.host.turns.empty())
            frame.request_repaint_after(std::chrono::seconds(1));
    }

    // Comes after all drawing, so commands queued by any panel go out in the same pass.
    write_commands(app, frame);
}

namespace {

// Holds no state, so one const instance can be shared; what changes lives in the `WindowApp`
// passed in.
class WindowUiRoot final : public UiRoot {
public:
    void draw(WindowApp& app, UiFrame& frame) const override { window_ui(app, frame); }
    void bake_fonts(ImFontAtlas& atlas, float pixels_per_point, const std::filesystem::path& cache_dir) const override
    {
        prepare_fonts(atlas, pixels_per_point, cache_dir);
    }
    void install_style() const override { install_window_style(); }
    // The namespace must be spelled out: the bare name would find this member and call itself
    // without end.
    float caret_next_change(float phase) const override { return brelvane::caret_next_change(phase); }
};

}  // namespace

std::shared_ptr<const UiRoot> window_ui_root()
{
    return std::make_shared<WindowUiRoot>();
}

}  // namespace brelvane
