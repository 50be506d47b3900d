// The window's frame around the pages: the app bar with its status badge and
// settings button, the main view's tab strip, the status sidebar, and the
// settings popover's body with the program's update line.
#pragma once

#include "protocol/window_messages.h"
#include "window/textures.h"
#include "window/ui/widgets.h"
#include "window/window.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// The app bar's badge: what the whole system is doing, in one word or two.
struct StatusBadge {
    std::string text;
    BadgeTone tone = BadgeTone::warn;
    bool operator==(const StatusBadge&) const = default;
};
StatusBadge status_badge(const Snapshot& snapshot);

// "Chats", or "Chats (N running)".
std::string chats_tab_label(size_t running);

// Agents whose update could start now (available, allowed, not already
// waiting or running).
size_t update_all_count(const std::vector<AgentRow>& agents);

// The URL without a leading "https://" or "http://". (A site's host is
// `site_host` of the host's rules.)
std::string_view without_scheme(std::string_view url);

// One row of the status sidebar: a dot of the tone ("ok", "warn", "error" or
// empty for grey), a title, a detail and buttons.
struct StatusRow {
    std::string tone;
    std::string title;
    std::string detail;
    std::vector<std::string> buttons;
    bool operator==(const StatusRow&) const = default;
};

// The agent card's detail line: version and e-mail (else plan), those not
// empty, joined with " · ".
std::string agent_card_detail(const AgentRow& agent);
// The row shown for the active agent when no agent is ready.
StatusRow agent_problem_row(const Snapshot& snapshot);
StatusRow relay_row(const Snapshot& snapshot);
std::vector<StatusRow> wordpress_rows(const Snapshot& snapshot);

// Draws a status row; the index of the button clicked, if any.
std::optional<size_t> status_row(const StatusRow& row);

// The app bar's content (inside the "appbar" panel). `view` is the current
// view; the settings button exists only in the main view.
void app_bar(const std::optional<TextureKey>& logo, uint8_t view, ViewState& state, const Snapshot& snapshot);

// The main view's tabs: Chats, Models, Activity.
void tab_strip(ViewState& state, const Snapshot& snapshot);

// Draws the update controls of an agent card (the Models page's own block).
using AgentUpdateBlock = std::function<void(const AgentRow& agent, ViewState& state)>;

// The status sidebar (inside the "status" panel).
void status_sidebar(const Snapshot& snapshot, ViewState& state, const AgentUpdateBlock& update_block = {});

// The program's version and the self-updater's state, as the popover's last
// line shows it: a label, or a text followed by the "Check for updates" link,
// and under a ready update the restart button.
struct UpdateLine {
    // The text before the link, or the whole label.
    std::string text;
    bool check_link = false;
    bool restart_button = false;
    bool operator==(const UpdateLine&) const = default;
};
UpdateLine update_line(const AppInfo& app, const UpdateInfo& update);

// The settings popover's body (inside the popover's frame).
void settings_popover_body(ViewState& state, const Snapshot& snapshot);

}  // namespace brelvane
