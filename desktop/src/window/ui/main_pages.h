// The main view's pages: Chats (running and recent chats), Models (every
// agent with its state, program update, accounts and models) and Activity
// (the host's log). They keep nothing between frames: everything comes from
// the newest snapshot and the view state, and every effect outside the
// window is a queued command.
#pragma once

#include "protocol/window_messages.h"
#include "window/ui/widgets.h"
#include "window/window.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// The wall clock the pages show times against: taken once per page.
struct PageClock {
    uint64_t now_ms = 0;
    int64_t utc_offset_s = 0;
};
// The current time and local UTC offset, or the fixed clock when one is set.
PageClock page_clock();
// Fixes the pages' clock (sample screens and tests); none restores the
// system's.
void set_page_clock(std::optional<PageClock> clock);

// The page of `view.main_tab`: 0 Chats, 1 Models, any other Activity.
void main_page(const Snapshot& snapshot, ViewState& view);

// --- Chats and Activity ---

// One chat row, built per frame.
struct ChatRowData {
    std::string elapsed;
    std::string suffix;
    std::string status_text;
    BadgeTone tone = BadgeTone::info;
    std::string prompt;
    std::string site_url;
    std::string model;
    std::string hover;
    uint64_t chat_id = 0;
    bool can_stop = false;
};
ChatRowData running_chat(const RunningTurn& turn, uint64_t now_ms);
ChatRowData recent_chat(const RecentTurn& turn);
// "Sonnet" for claude-sonnet-4-5; any other id whole.
std::string model_label(std::string_view model);
// "Chat {} · {site} · {model} · {elapsed}{suffix}".
std::string chat_meta_line(const ChatRowData& row);

// Draws the row; whether its Stop was clicked.
bool chat_row(const ChatRowData& row);
void log_row(const LogEntry& entry, int64_t utc_offset_s);
void chats_page(const HostSnapshot& host, ViewState& view, uint64_t now_ms);
void activity_page(const std::vector<LogEntry>& log, int64_t utc_offset_s);

// --- Models and accounts ---

// The grey line beside an agent's name.
std::string agent_detail(const AgentRow& agent);
// Whether some agent has two accounts that could take over at a usage limit.
bool offers_switch_at_limit(const std::vector<AgentRow>& agents);

// What an account row says about its account.
struct AccountText {
    std::string title;
    uint32_t title_colour = 0;
    // Empty when there is nothing to add.
    std::string detail;
    uint32_t detail_colour = 0;
    bool operator==(const AccountText&) const = default;
};
AccountText account_text(const AccountRow& account, uint64_t now_ms, int64_t utc_offset_s);

// The hover text of an update message: the log's last 1500 bytes, starting on
// a character.
std::string update_log_tail(std::string_view log);

void account_row(const AccountRow& account, uint64_t now_ms, int64_t utc_offset_s, bool confirming, ViewState& view,
    const AgentRow& agent);
// The agent program's update state and its controls; nothing when no update
// applies. Also drawn on the status sidebar's agent cards.
void agent_update_block(const AgentRow& agent, ViewState& view);
void models_page(const Snapshot& snapshot, ViewState& view);

}  // namespace brelvane
