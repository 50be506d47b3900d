/*
 * Draws the fixed parts of the main window: the app bar, the tab strip, the status sidebar and the
 * body of the settings popover. Small functions first turn a Snapshot into words, tones and button
 * labels, and the drawing functions then lay these out with the widgets. The snapshot is read and
 * never changed here. A click ends either as a change to ViewState (screen, tab, popover open) or
 * as a Command put on its queue, so its effect on the host shows once a later snapshot carries it.
 */
#include "window/ui/main_frame.h"

#include "window/accessibility.h"
#include "window/imgui_meshes.h"
#include "window/ui/fonts.h"
#include "window/ui/style.h"
#include "window/ui/window_ui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <numbers>

namespace brelvane {

namespace {

constexpr uint32_t kProductNameColour = 0x102B49;

Command command(CommandKind kind)
{
    Command c;
    c.kind = kind;
    return c;
}

// Closes the settings popover along with the change of screen, so it does not stay open over the
// screen it led to.
void go_to(ViewState& state, uint8_t target)
{
    state.screen = target;
    state.settings_open = false;
}

// One line of text as the widgets lay it out, in whole points.
ImVec2 line_size(std::string_view text, float size)
{
    // A baked font's FontSize is in pixels and its Scale is one over the pixels per point, so the
    // product is points: 28 pixels at a scale of 0.5 give 14. Rounding up keeps boxes built from
    // this size from being narrower than their text.
    ImFont* font = ui_font(size);
    float points = font->FontSize * font->Scale;
    ImVec2 measured = font->CalcTextSizeA(points, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
    return ImVec2(std::ceil(measured.x), std::ceil(measured.y));
}

// app_bar places the badge by this size before drawing it, so the 18 and 4 points added around the
// label have to agree with what `badge` draws.
ImVec2 badge_size(std::string_view text)
{
    ImVec2 label = line_size(text, kBadgeSize);
    return ImVec2(label.x + 18.0f, label.y + 4.0f);
}

// A status dot and a strong title on one line, the dot centred on the
// title's first line.
void dot_and_title(std::string_view tone, std::string_view title)
{
    ImVec2 start = ImGui::GetCursorScreenPos();
    float line = line_size("Ag", 14.0f).y;
    // The dot is 8 points high: on a line of 17 points it starts round(4.5) = 5 points down. Both
    // cursor positions are taken from the saved start, so the title's place does not depend on how
    // the dot moves the cursor. The title begins after the dot's 8 points and a gap of 8.
    ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + std::round((line - 8.0f) * 0.5f)));
    status_dot(tone);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 8.0f + 8.0f, start.y));
    strong_label(title, colour::title, 14.0f);
}

// The frame of a card or row in the sidebar; 2 points of space follow it.
class SidebarCard {
public:
    SidebarCard()
    {
        m_frame.emplace(Margins {12, 12, 12, 12}, colour::white, colour::border, 10.0f);
        m_spacing.emplace(4.0f);
    }
    // Ends the two scopes in the reverse order of their start. The resets are explicit because the
    // space has to come after the frame has closed; left to the members' own destruction, it would
    // fall inside the card.
    ~SidebarCard()
    {
        m_spacing.reset();
        m_frame.reset();
        space(2.0f);
    }
    SidebarCard(const SidebarCard&) = delete;
    SidebarCard& operator=(const SidebarCard&) = delete;

private:
    std::optional<BoxFrame> m_frame;
    std::optional<ItemSpacingY> m_spacing;
};

}  // namespace

// Missing setup outranks the relay: with no ready agent or no pairing the badge says so, even
// while the relay is connected. After that the relay's state decides, and running turns matter
// just when it is connected, so two turns give "Running 2".
StatusBadge status_badge(const Snapshot& snapshot)
{
    const auto& agents = snapshot.host.agents;
    bool any_ready = std::any_of(agents.begin(), agents.end(), [](const AgentRow& a) { return a.ready; });
    if (!any_ready || !snapshot.pairing.paired)
        return {"Setup needed", BadgeTone::warn};
    switch (snapshot.host.relay.state) {
    case RelayStatus::connecting:
    // An error reads as connecting here; its text is shown in the sidebar by `relay_row`.
    case RelayStatus::error: return {"Connecting…", BadgeTone::warn};
    case RelayStatus::connected:
        if (!snapshot.host.turns.empty())
            return {fmt::format("Running {}", snapshot.host.turns.size()), BadgeTone::good};
        return {"Ready", BadgeTone::good};
    case RelayStatus::replaced: return {"Standby", BadgeTone::info};
    case RelayStatus::idle:
    case RelayStatus::refused: break;
    }
    return {"Disconnected", BadgeTone::warn};
}

std::string chats_tab_label(size_t running)
{
    if (running == 0)
        return "Chats";
    return fmt::format("Chats ({} running)", running);
}

// Agents already waiting or running are left out, so the number falls as updates start: of three
// that can update, one running leaves 2. The sidebar offers the common button from 2 upwards.
size_t update_all_count(const std::vector<AgentRow>& agents)
{
    return static_cast<size_t>(std::count_if(agents.begin(), agents.end(), [](const AgentRow& a) {
        return a.update.available && a.update.can_update && a.update.status != "waiting"
            && a.update.status != "running";
    }));
}

// The result is a view into `url` and lives no longer than it does; a caller that keeps it makes a
// copy, as `relay_row` does. The match is case-sensitive, and a text without either scheme comes
// back whole.
std::string_view without_scheme(std::string_view url)
{
    for (std::string_view scheme : {std::string_view("https://"), std::string_view("http://")})
        if (url.starts_with(scheme))
            return url.substr(scheme.size());
    return url;
}

// The email stands for the account, with the plan in its place when there is none. The separator
// appears just when both sides have text: version "1.2" with plan "Pro" gives "1.2 · Pro", and two
// empty sides give an empty detail.
std::string agent_card_detail(const AgentRow& agent)
{
    const std::string& who = agent.email.empty() ? agent.plan : agent.email;
    if (agent.version.empty())
        return who;
    if (who.empty())
        return agent.version;
    return fmt::format("{} · {}", agent.version, who);
}

// Either row has exactly one button. The sidebar does not look at which was clicked but repeats
// the test on the empty path to choose between the install and sign-in screens, so the two tests
// have to stay the same.
StatusRow agent_problem_row(const Snapshot& snapshot)
{
    const ActiveAgent& agent = snapshot.host.agent;
    if (agent.path.empty())
        return {"error", agent.label, "Not installed.", {"Install"}};
    std::string detail = agent.error.empty() ? fmt::format("Not signed in to a {} plan.", agent.account) : agent.error;
    return {"error", agent.label, std::move(detail), {"Sign in"}};
}

// The button labels also act as keys: `status_sidebar` compares them to tell "Connect" and
// "Connect again", which open a screen, from the others, which queue a reconnect. A label changed
// here has to change there too.
StatusRow relay_row(const Snapshot& snapshot)
{
    const std::string title = "Brelvane relay";
    if (!snapshot.pairing.paired)
        return {"error", title, "Not connected.", {"Connect"}};
    const RelayInfo& relay = snapshot.host.relay;
    switch (relay.state) {
    case RelayStatus::connected: return {"ok", title, std::string(without_scheme(snapshot.pairing.relay_url)), {}};
    case RelayStatus::replaced: return {"warn", title, relay.error, {"Use this one"}};
    case RelayStatus::refused: return {"error", title, relay.error, {"Reconnect", "Connect again"}};
    case RelayStatus::idle:
    case RelayStatus::connecting:
    case RelayStatus::error: break;
    }
    return {"warn", title, relay.error.empty() ? std::string("Connecting…") : relay.error, {"Retry"}};
}

// Gives at least one row: without tabs, a placeholder with an empty tone. The rows share one
// title, so the caller has to add an ID of its own around each.
std::vector<StatusRow> wordpress_rows(const Snapshot& snapshot)
{
    std::vector<StatusRow> rows;
    for (const Tab& tab : snapshot.host.relay.tabs) {
        std::string detail = site_host(tab.site_url);
        if (!tab.wp_user.empty())
            detail += fmt::format(" · {}", tab.wp_user);
        rows.push_back({"ok", "WordPress", std::move(detail), {}});
    }
    if (rows.empty())
        rows.push_back({"", "WordPress", "No tab connected. Open Brelvane's full-screen agent in WordPress.", {}});
    return rows;
}

// Returns the index in `row.buttons` of the button clicked in this frame, or nothing, as for a row
// without buttons.
std::optional<size_t> status_row(const StatusRow& row)
{
    std::optional<size_t> clicked;
    // Its scope is its title alone: the detail changes with the state, and
    // a reader's card stays the same card.
    ImGui::PushID(row.title.c_str());
    {
        // The inner block closes the card first and the accessibility group after it, both before
        // PopID takes the row's scope away.
        AccessGroup group(AccessRole::section, row.title, true);
        SidebarCard card;
        dot_and_title(row.tone, row.title);
        if (!row.detail.empty())
            colored_label(row.detail, colour::muted, 12.0f);
        if (!row.buttons.empty()) {
            space(6.0f);
            // A row of small buttons that wraps at the card's inner width.
            const float left = ImGui::GetCursorScreenPos().x;
            const float right = left + ImGui::GetContentRegionAvail().x;
            float x = left;
            float y = ImGui::GetCursorScreenPos().y;
            float spacing = ImGui::GetStyle().ItemSpacing.x;
            for (size_t i = 0; i < row.buttons.size(); ++i) {
                ImVec2 size = action_button_size(row.buttons[i], ButtonStyle::small);
                // With 200 points of width and a spacing of 8, a button of 90 leaves x at 98; one
                // of 120 would end at 218 and so moves to the next line. The test on `left` keeps
                // a button wider than the card from wrapping when it is already first on its line.
                if (x > left && x + size.x > right) {
                    x = left;
                    y += size.y + 4.0f;
                }
                ImGui::SetCursorScreenPos(ImVec2(x, y));
                if (action_button(row.buttons[i], ButtonStyle::small, true))
                    clicked = i;
                x += size.x + spacing;
            }
        }
    }
    ImGui::PopID();
    return clicked;
}

// Everything is centred on the window's middle line. The logo and name run from the left; the gear
// and the badge are placed from the right edge, so the badge moves outwards when there is no gear.
void app_bar(const std::optional<TextureKey>& logo, uint8_t view, ViewState& state, const Snapshot& snapshot)
{
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float mid = window->Pos.y + window->Size.y * 0.5f;
    const float right = window->ContentRegionRect.Max.x;
    float x = ImGui::GetCursorScreenPos().x;
    const float spacing = 10.0f;
    if (logo) {
        ImGui::SetCursorScreenPos(ImVec2(x, std::round(mid - 14.0f)));
        ImGui::Image(imgui_texture_id(*logo), ImVec2(28.0f, 28.0f));
        x += 28.0f + spacing;
    }
    const std::string_view name = "Brelvane Desktop";
    ImVec2 name_size = line_size(name, 15.0f);
    ImGui::SetCursorScreenPos(ImVec2(x, std::round(mid - name_size.y * 0.5f)));
    strong_label(name, kProductNameColour, 15.0f);

    // From the right edge leftwards.
    float end = right;
    if (view == screen::main_view) {
        const ImVec2 min(end - 34.0f, std::round(mid - 17.0f));
        const ImVec2 max(min.x + 34.0f, min.y + 34.0f);
        ImGui::SetCursorScreenPos(min);
        bool clicked = ImGui::InvisibleButton("settings", ImVec2(34.0f, 34.0f));
        // A click can also come through the accessibility layer. With `|=` the question is asked
        // even when the mouse has already clicked, and it needs the item ID while the button is
        // still the last item.
        clicked |= access_clicked(ImGui::GetItemID());
        bool hovered = ImGui::IsItemHovered();
        trace_widget("Settings", min, max);
        access_node(AccessNode {ImGui::GetItemID(), AccessRole::button, "Settings", {}, min.x, min.y, 34.0f, 34.0f});
        state.settings_button_rect = {min.x, min.y, max.x, max.y};
        bool highlighted = state.settings_open || hovered;
        ImDrawList* draw = ImGui::GetWindowDrawList();
        uint32_t gear = colour::muted;
        // The gear's hole is a disc painted over it, not a gap, so its colour has to follow the
        // fill behind the button.
        uint32_t hole = colour::white;
        if (highlighted) {
            paint_frame(draw, min, max, opaque(colour::light_fill), opaque(colour::border), 8.0f);
            gear = colour::title;
            hole = colour::light_fill;
        }
        const ImVec2 centre((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f);
        // Eight teeth, 45 degrees apart: the third, at 90 degrees, points straight down since y
        // grows downwards. Each runs from 4 to 8.5 points from the centre, and the disc of 6.2
        // drawn afterwards covers the inner ends.
        for (int i = 0; i < 8; ++i) {
            float angle = static_cast<float>(i) * std::numbers::pi_v<float> / 4.0f;
            ImVec2 direction(std::cos(angle), std::sin(angle));
            draw->AddLine(ImVec2(centre.x + direction.x * 4.0f, centre.y + direction.y * 4.0f),
                ImVec2(centre.x + direction.x * 8.5f, centre.y + direction.y * 8.5f), to_imgui(gear), 3.2f);
        }
        draw->AddCircleFilled(centre, 6.2f, to_imgui(gear), 32);
        draw->AddCircleFilled(centre, 2.6f, to_imgui(hole), 24);
        if (hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            ImGui::SetTooltip("Settings");
        }
        if (clicked)
            state.settings_open = !state.settings_open;
        end = min.x - spacing;
    } else {
        // Cleared on other views, so the state does not keep the place of a gear that is not
        // drawn.
        state.settings_button_rect = ViewState::Rect {};
    }

    StatusBadge status = status_badge(snapshot);
    ImVec2 size = badge_size(status.text);
    ImGui::SetCursorScreenPos(ImVec2(end - size.x, std::round(mid - size.y * 0.5f)));
    badge(status.text, status.tone);
}

void tab_strip(ViewState& state, const Snapshot& snapshot)
{
    const std::string labels[3] = {chats_tab_label(snapshot.host.turns.size()), "Models", "Activity"};
    ImFont* font = ui_font(14.0f);
    const float points = font->FontSize * font->Scale;
    for (uint8_t i = 0; i < 3; ++i) {
        if (i > 0)
            ImGui::SameLine(0.0f, 4.0f);
        const std::string& label = labels[i];
        ImVec2 text = line_size(label, 14.0f);
        ImVec2 size(text.x + 24.0f, text.y + 12.0f);
        ImVec2 min = ImGui::GetCursorScreenPos();
        ImVec2 max(min.x + size.x, min.y + size.y);
        // The ID comes from the tab's index, not its label: the first label changes with the
        // number of running chats, and the button has to stay the same item.
        ImGui::PushID(i);
        bool clicked = ImGui::InvisibleButton("tab", size);
        clicked |= access_clicked(ImGui::GetItemID());
        ImGui::PopID();
        bool hovered = ImGui::IsItemHovered();
        trace_widget(label, min, max);
        if (access_recording()) {
            AccessNode node {ImGui::GetItemID(), AccessRole::tab, label, {}, min.x, min.y, size.x, size.y};
            node.selected = state.main_tab == i;
            access_node(std::move(node));
        }
        // Taken before the painting below, so a clicked tab is drawn as selected in the same
        // frame. The index is the value kept in `main_tab`; the settings popover relies on 1 being
        // "Models".
        if (clicked)
            state.main_tab = i;
        if (hovered)
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        // Skips just the painting. The click and the accessibility node are already dealt with, so
        // a tab that is clipped away still works for a reader.
        if (!ImGui::IsItemVisible())
            continue;
        ImDrawList* draw = ImGui::GetWindowDrawList();
        uint32_t text_colour = colour::muted;
        if (state.main_tab == i) {
            draw->AddRectFilled(min, max, to_imgui(colour::accent_fill), 8.0f);
            text_colour = colour::accent;
        } else if (hovered) {
            draw->AddRectFilled(min, max, to_imgui(colour::light_fill), 8.0f);
            text_colour = colour::title;
        }
        ImVec2 at(std::round(min.x + (size.x - text.x) * 0.5f), std::round(min.y + (size.y - text.y) * 0.5f));
        bold_text(draw, font, points, at, to_imgui(text_colour), label);
    }
}

void status_sidebar(const Snapshot& snapshot, ViewState& state, const AgentUpdateBlock& update_block)
{
    ImGui::BeginChild("scroll-sidebar", ImVec2(0, 0), false);
    std::string caption = "Status";
    for (char& c : caption)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    strong_label(caption, colour::muted, 10.5f);
    space(6.0f);

    const auto& agents = snapshot.host.agents;
    if (size_t count = update_all_count(agents); count >= 2) {
        if (action_button(fmt::format("Update all agents ({})", count), ButtonStyle::small, true))
            queue_command(state, command(CommandKind::updateAllAgents));
        space(4.0f);
    }

    bool any_ready = false;
    for (const AgentRow& agent : agents) {
        if (!agent.ready)
            continue;
        any_ready = true;
        // Scoped by the agent's id, so two agents with the same label do not share widget IDs.
        ImGui::PushID(agent.id.c_str());
        {
            AccessGroup group(AccessRole::section, agent.label, true);
            SidebarCard card;
            dot_and_title("ok", agent.label);
            colored_label(agent_card_detail(agent), colour::muted, 12.0f);
            if (update_block)
                update_block(agent, state);
        }
        ImGui::PopID();
    }
    if (!any_ready) {
        if (status_row(agent_problem_row(snapshot)))
            go_to(state, snapshot.host.agent.path.empty() ? screen::install_step : screen::sign_in_step);
    }

    StatusRow relay = relay_row(snapshot);
    if (auto clicked = status_row(relay)) {
        const std::string& button = relay.buttons[*clicked];
        if (button == "Connect" || button == "Connect again")
            go_to(state, screen::connect_again);
        else
            queue_command(state, command(CommandKind::reconnect));
    }
    // Rows of the same title are told apart by their place.
    std::vector<StatusRow> sites = wordpress_rows(snapshot);
    for (size_t i = 0; i < sites.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        status_row(sites[i]);
        ImGui::PopID();
    }
    // ImGui wants EndChild after each BeginChild, whatever that returned, so no path through the
    // function may leave early.
    ImGui::EndChild();
}

// The texts followed by the "Check for updates" link end in a space, because the link continues
// the same line. An unknown status falls through to the bare version, with neither link nor
// restart button.
UpdateLine update_line(const AppInfo& app, const UpdateInfo& update)
{
    const std::string version = fmt::format("Version {}", app.version);
    const std::string& status = update.status;
    if (status == "idle")
        return {fmt::format("{}. ", version), true, false};
    if (status == "current")
        return {fmt::format("{}. Up to date. ", version), true, false};
    if (status == "error")
        return {fmt::format("{}. Couldn't check for updates. ", version), true, false};
    if (status == "checking")
        return {fmt::format("{}. Checking for updates…", version), false, false};
    if (status == "downloading")
        return {fmt::format("{}. Downloading {} ({}%)…", version, update.version, update.percent), false, false};
    if (status == "ready")
        return {fmt::format("{}. {} is ready.", version, update.version), false, true};
    return {version, false, false};
}

void settings_popover_body(ViewState& state, const Snapshot& snapshot)
{
    constexpr float kWidth = 258.0f;
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Widgets that ask for the available width read it from these two edges of ImGui's internal
    // window. They are narrowed to the popover's width and put back at the end; a return in
    // between would leave the window narrowed for whatever is drawn next.
    const float saved_content = window->ContentRegionRect.Max.x;
    const float saved_work = window->WorkRect.Max.x;
    const float right = ImGui::GetCursorScreenPos().x + kWidth;
    window->ContentRegionRect.Max.x = right;
    window->WorkRect.Max.x = right;
    // An item of no height that claims the full width, so the content measures 258 points even
    // when the widgets are narrower.
    ImGui::Dummy(ImVec2(kWidth, 0.0f));
    {
        ItemSpacingY spacing(4.0f);
        if (action_button("Agents and models", ButtonStyle::small, true)) {
            state.settings_open = false;
            state.main_tab = 1;
        }
        divider();
        // A copy, since the snapshot is const. The new value travels in the command, and the next
        // frame starts again from the snapshot's value.
        bool autostart = snapshot.app.autostart;
        if (check_box(autostart, "Start with this computer", true)) {
            Command c = command(CommandKind::updateSettings);
            // Left without a value so that the command carries the autostart choice alone.
            c.onboarded = std::nullopt;
            c.autostart = autostart;
            queue_command(state, std::move(c));
        }
        divider();
        if (action_button("Change connection", ButtonStyle::small, true))
            go_to(state, screen::connect_again);
        if (snapshot.pairing.paired) {
            ImGui::SameLine();
            if (action_button("Disconnect", ButtonStyle::danger, true)) {
                state.settings_open = false;
                queue_command(state, command(CommandKind::unpair));
            }
        }
        divider();
        UpdateLine line = update_line(snapshot.app, snapshot.update);
        if (line.check_link) {
            FlowRow row(12.0f);
            row.text(line.text, colour::muted, 12.0f);
            if (row.link("Check for updates", 12.0f))
                queue_command(state, command(CommandKind::checkForUpdates));
            row.end();
        } else {
            colored_label(line.text, colour::muted, 12.0f);
        }
        // The order matters: `action_button` draws as well as reports, so the flag has to be
        // tested first to keep the button hidden.
        if (line.restart_button && action_button("Restart to update", ButtonStyle::small, true))
            queue_command(state, command(CommandKind::restartToUpdate));
    }
    window->ContentRegionRect.Max.x = saved_content;
    window->WorkRect.Max.x = saved_work;
}

}  // namespace brelvane
