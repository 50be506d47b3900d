/*
 * Draws the main view's three tabs from a read-only Snapshot, afresh for each frame. Host data is
 * first turned into plain row data (texts, tones, colours), then laid out with Row, where
 * right-hand items are placed first so that `left_room` can give the rest to the text. A click
 * changes nothing in the snapshot: it queues a Command on the ViewState, and some clicks also move
 * to another screen or set `confirm_remove`, which remembers a half-finished removal between
 * frames. Times come from `page_clock`, which can be pinned.
 */
#include "window/ui/main_pages.h"

#include "base/host_paths.h"
#include "base/utf8.h"
#include "host/host.h"
#include "window/accessibility.h"
#include "window/keyboard_focus.h"
#include "window/ui/fonts.h"
#include "window/ui/style.h"
#include "window/ui/window_ui.h"

#include <imgui_internal.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brelvane {

namespace {

// While set, this replaces both the current time and the UTC offset, so elapsed times, clock texts
// and usage limits come out the same on each run.
std::optional<PageClock> fixed_clock;

Command command(CommandKind kind)
{
    Command c;
    c.kind = kind;
    return c;
}

// The id is copied into the command, so the command does not depend on the agent row it was made
// from. Callers add the account or model afterwards where the kind needs one.
Command for_agent(CommandKind kind, std::string_view agent_id)
{
    Command c = command(kind);
    c.provider = std::string(agent_id);
    return c;
}

// Closing the settings here keeps the popover from staying open over the new screen. Callers that
// also send a command queue it before they come here.
void go_to(ViewState& view, uint8_t target)
{
    view.screen = target;
    view.settings_open = false;
}

// FontSize times Scale is the size the text is really drawn at. `measure` and `one_line_label` use
// the same product; if one of them dropped the scale, reserved heights and drawn text would part
// ways.
float font_height(float size)
{
    ImFont* font = ui_font(size);
    return font->FontSize * font->Scale;
}

// The text's size in whole points, on one line.
ImVec2 measure(std::string_view text, float size)
{
    ImFont* font = ui_font(size);
    ImVec2 s = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, 0, text.data(), text.data() + text.size());
    // Rounded up so that a box made from this size is not a fraction too narrow for its text: 41.2
    // points become 42. The height is at least one font height.
    return ImVec2(std::ceil(s.x), std::ceil(std::max(s.y, font->FontSize * font->Scale)));
}

// Callers reserve this size in a Row before they draw the badge, so the margins here have to agree
// with what `badge` draws. A label of 40 by 14 points gives 58 by 18.
ImVec2 badge_size(std::string_view text)
{
    ImVec2 label = measure(text, kBadgeSize);
    return ImVec2(label.x + 18.0f, label.y + 4.0f);
}

// The text on one line of at most `width` points: line breaks become spaces,
// and a text too long is cut after a whole character and ends in "…".
std::string one_line(std::string_view text, float size, float width)
{
    // The two replacements work byte by byte, which is harmless in UTF-8 because these values do
    // not occur inside a longer character. A "\r\n" becomes two spaces.
    std::string flat(text);
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    ImFont* font = ui_font(size);
    const float scale = font->Scale;
    if (measure(flat, size).x <= width)
        return flat;
    const char* ellipsis = "…";
    // The ellipsis is paid for first: with a width of 100 and an ellipsis of 10, the characters
    // get 90. When the room is negative the loop stops at the first character and the result is
    // the ellipsis alone.
    float room = width - font->CalcTextSizeA(font->FontSize * scale, FLT_MAX, 0, ellipsis).x;
    float used = 0;
    const char* at = flat.data();
    const char* end = flat.data() + flat.size();
    while (at < end) {
        unsigned int c = 0;
        // The decoder returns the number of bytes of one character, so `at` moves by whole
        // characters and the cut cannot split one. The check on the length below keeps the loop
        // from standing still.
        int length = ImTextCharFromUtf8(&c, at, end);
        if (length <= 0)
            break;
        // ImWchar may be only 16 bits wide, so a character above 0xFFFF is measured as the
        // replacement character U+FFFD instead of being truncated to an unrelated glyph.
        float advance = font->GetCharAdvance(static_cast<ImWchar>(c <= 0xFFFF ? c : 0xFFFD)) * scale;
        if (used + advance > room)
            break;
        used += advance;
        at += length;
    }
    // `flat` is not const, so its data() is a `char*` while `at` is a `const char*`; the string's
    // range constructor needs both ends to have one type.
    return std::string(static_cast<const char*>(flat.data()), at) + ellipsis;
}

// A label kept on one line (cut with an ellipsis), `width` points at most.
void one_line_label(std::string_view text, uint32_t colour_hex, float size, float width)
{
    std::string shown = one_line(text, size, width);
    ImFont* font = ui_font(size);
    float points = font->FontSize * font->Scale;
    ImVec2 label = measure(shown, size);
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + label.x, pos.y + label.y));
    // ItemSize moves the layout on and must run even for a clipped label, or the rows below would
    // shift while scrolling. ItemAdd further down makes the label the last item, which
    // `hover_text` relies on.
    ImGui::ItemSize(label);
    // A reader gets the whole text, not the cut one.
    if (access_recording())
        access_node(AccessNode {0, AccessRole::label, std::string(text), {}, rect.Min.x, rect.Min.y, rect.GetWidth(),
            rect.GetHeight()});
    // False means the label is clipped, and only the drawing is skipped. The node for readers is
    // recorded before this point, so rows scrolled out of view are still announced.
    if (!ImGui::ItemAdd(rect, 0))
        return;
    trace_widget(shown, rect.Min, rect.Max, true, static_cast<int>(colour_hex));
    ImGui::GetWindowDrawList()->AddText(font, points, pos, to_imgui(colour_hex), shown.data(),
        shown.data() + shown.size());
}

// The last item's hover text; for a reader, the item's description.
void hover_text(std::string_view text)
{
    // Done before the hover test, so a reader gets the description wherever the pointer is. Both
    // this and IsItemHovered refer to the last item, so call `hover_text` directly after drawing
    // the item it belongs to.
    access_describe_last(text);
    if (text.empty() || !ImGui::IsItemHovered())
        return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 360.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    trace_widget(text, ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    ImGui::EndTooltip();
}

// Left-hand items of a row narrowed so that they end `gap` points before the
// row's right-hand items.
float left_room(const Row& row, float gap)
{
    // A right part left of the row's edge means that something was placed there, and only then is
    // the gap taken off. With left 10, right 400, right part 320 and gap 12 the room is 298; with
    // nothing on the right it is 390. Ask only after all `next_right` calls. The minimum of 1
    // keeps a crowded row from getting a zero or negative width.
    float right = row.right_part() < row.right() ? row.right_part() - gap : row.right();
    return std::max(1.0f, right - row.left());
}

}  // namespace

PageClock page_clock()
{
    if (fixed_clock)
        return *fixed_clock;
    return PageClock {now_ms(), local_utc_offset()};
}

// An empty optional goes back to the real clock.
void set_page_clock(std::optional<PageClock> clock) { fixed_clock = clock; }

void main_page(const Snapshot& snapshot, ViewState& view)
{
    // Tabs 0 and 1 are matched by number; any other value lands on the activity page, so an
    // unexpected tab still draws something.
    switch (view.main_tab) {
    case 0: chats_page(snapshot.host, view, page_clock().now_ms); break;
    case 1: models_page(snapshot, view); break;
    default: activity_page(snapshot.host.log, page_clock().utc_offset_s); break;
    }
}

// --- Chats and Activity ---

std::string model_label(std::string_view model)
{
    // Shortens an id to its family word: "claude-opus-4-1" leaves "opus-4-1" after the prefix, the
    // letters stop at n = 4, and the label is "Opus". Ids without the prefix are shown unchanged.
    constexpr std::string_view prefix = "claude-";
    if (!model.starts_with(prefix))
        return std::string(model);
    std::string_view rest = model.substr(prefix.size());
    size_t n = 0;
    while (n < rest.size() && rest[n] >= 'a' && rest[n] <= 'z')
        ++n;
    // The word must be non-empty and followed by a dash. "claude-3-5-sonnet" has n = 0 and
    // "claude-opus" has nothing after the word, so both are shown whole.
    if (n == 0 || n >= rest.size() || rest[n] != '-')
        return std::string(model);
    std::string word(rest.substr(0, n));
    // The loop has proved that this is a letter from a to z, so plain arithmetic makes the capital
    // without depending on the locale.
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

// The suffix brings its own " · ", so a chat with nothing to add ends after the elapsed time
// without a dangling separator.
std::string chat_meta_line(const ChatRowData& row)
{
    return fmt::format("Chat {} · {} · {} · {}{}", row.chat_id, site_host(row.site_url), model_label(row.model),
        row.elapsed, row.suffix);
}

// Elapsed time is taken against `now`, so it grows while the turn runs; `recent_chat` measures to
// the turn's end and stays fixed. This is also where the Stop button is switched on.
ChatRowData running_chat(const RunningTurn& turn, uint64_t now)
{
    ChatRowData row;
    row.elapsed = elapsed_text(turn.started_at, now);
    if (!turn.activity.empty())
        row.suffix = fmt::format(" · {}", turn.activity);
    row.status_text = "Running";
    row.tone = BadgeTone::info;
    row.prompt = turn.prompt;
    row.site_url = turn.site_url;
    row.model = turn.model;
    row.chat_id = turn.chat_id;
    row.can_stop = true;
    return row;
}

ChatRowData recent_chat(const RecentTurn& turn)
{
    ChatRowData row;
    row.elapsed = elapsed_text(turn.started_at, turn.ended_at);
    // The error appears twice on purpose: here in the meta line, which may be cut to the row's
    // width, and in `hover`, which shows it in full.
    if (!turn.error.empty())
        row.suffix = fmt::format(" · {}", turn.error);
    if (turn.status == "stopped") {
        row.status_text = "Stopped";
        row.tone = BadgeTone::muted;
    } else if (turn.status == "failed") {
        row.status_text = "Failed";
        row.tone = BadgeTone::bad;
    } else {
        // Any status other than "stopped" and "failed" counts as done, including one this code
        // does not know.
        row.status_text = "Done";
        row.tone = BadgeTone::good;
    }
    row.prompt = turn.prompt;
    row.site_url = turn.site_url;
    row.model = turn.model;
    row.hover = turn.error;
    row.chat_id = turn.chat_id;
    row.can_stop = false;
    return row;
}

// Returns true in the frame in which Stop is pressed. Its label is the same in each row, so the
// caller has to push an ID of its own around the call.
bool chat_row(const ChatRowData& data)
{
    bool stop = false;
    space(12.0f);
    {
        // The inner braces end the group and the row before the closing space and rule are drawn,
        // which keeps those two outside the section.
        AccessGroup group(AccessRole::section, data.prompt, true);
        Row row(38.0f, 12.0f);
        if (data.can_stop) {
            // Items on the right are placed from the edge inward, so Stop stands outermost and the
            // badge to its left. Without Stop the badge takes the edge.
            row.next_right(action_button_size("Stop", ButtonStyle::danger), 12.0f);
            stop = action_button("Stop", ButtonStyle::danger, true);
        }
        row.next_right(badge_size(data.status_text), 12.0f);
        badge(data.status_text, data.tone);
        float width = left_room(row, 12.0f);
        // The height is both text lines plus the 2 points of spacing set below; change the two
        // together, or the text is no longer placed by its true height.
        row.next(ImVec2(width, font_height(14.0f) + 2.0f + font_height(12.0f)));
        ImGui::BeginGroup();
        {
            ItemSpacingY spacing(2.0f);
            one_line_label(data.prompt, colour::title, 14.0f, width);
            one_line_label(chat_meta_line(data), colour::muted, 12.0f, width);
            // Belongs to the meta line, the last item drawn, so the tooltip opens over that line
            // and not over the prompt.
            hover_text(data.hover);
        }
        ImGui::EndGroup();
    }
    space(12.0f);
    hline(colour::light_line);
    return stop;
}

void chats_page(const HostSnapshot& host, ViewState& view, uint64_t now)
{
    if (host.turns.empty() && host.recent.empty()) {
        empty_state("No chats yet. Send a message in a connected Brelvane chat.");
        return;
    }
    ItemSpacingY spacing(0.0f);
    for (const RunningTurn& turn : host.turns) {
        // The turn's key, not its index, is the ID: when an earlier turn ends and the list moves
        // up, a press begun on one chat's Stop cannot pass to its neighbour.
        ImGui::PushID(turn.key.c_str());
        if (chat_row(running_chat(turn, now))) {
            Command stop = command(CommandKind::stopTurn);
            stop.key = turn.key;
            queue_command(view, std::move(stop));
        }
        ImGui::PopID();
    }
    // A separate scope keeps these index IDs apart from the running turns. An index is enough
    // because recent rows have no button, which is also why the result of `chat_row` is dropped.
    ImGui::PushID("recent");
    for (size_t i = 0; i < host.recent.size(); ++i) {
        ImGui::PushID(static_cast<int>(i));
        chat_row(recent_chat(host.recent[i]));
        ImGui::PopID();
    }
    ImGui::PopID();
}

// Two columns placed by hand: the time on the left, and the text wrapped in the remaining width,
// so a long entry grows downward beside its time.
void log_row(const LogEntry& entry, int64_t utc_offset_s)
{
    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    std::string clock = clock_text(entry.time, utc_offset_s);
    float clock_width = measure(clock, kLogSize).x;
    colored_label(clock, colour::muted, kLogSize);
    float bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(start.x + clock_width + 12.0f, start.y));
    ImGui::BeginGroup();
    {
        NarrowColumn column(std::max(1.0f, width - clock_width - 12.0f));
        colored_label(entry.text, colour::body, kLogSize);
    }
    ImGui::EndGroup();
    // The taller column decides. If the row starts at y = 4, the time ends at 20 and wrapped text
    // ends at 36, the Dummy below is 32 high.
    bottom = std::max(bottom, ImGui::GetItemRectMax().y);
    // The cursor goes back to the start so that one Dummy can cover both columns; without it the
    // next row would be laid out after the text column alone.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
}

void activity_page(const std::vector<LogEntry>& log, int64_t utc_offset_s)
{
    if (log.empty()) {
        empty_state("No activity yet.");
        return;
    }
    ItemSpacingY spacing(0.0f);
    for (const LogEntry& entry : log) {
        space(7.0f);
        log_row(entry, utc_offset_s);
        space(7.0f);
        hline(colour::light_line);
    }
}

// --- Models and accounts ---

std::string agent_detail(const AgentRow& agent)
{
    if (!agent.ready)
        return fmt::format("Uses your {} plan", agent.account);
    // With one part empty, joining them yields the other without a separator; with both empty the
    // result is empty, and `agent_header` then leaves the detail out.
    if (agent.version.empty() || agent.plan.empty())
        return agent.version + agent.plan;
    return fmt::format("{} · {}", agent.version, agent.plan);
}

// The two accounts must belong to one agent; two agents with one account each do not count.
// Accounts that bill the API are left out here just as they get no "Use" button.
bool offers_switch_at_limit(const std::vector<AgentRow>& agents)
{
    return std::any_of(agents.begin(), agents.end(), [](const AgentRow& agent) {
        auto plans = std::count_if(agent.accounts.begin(), agent.accounts.end(),
            [](const AccountRow& a) { return a.signed_in && !a.api_billing; });
        return plans >= 2;
    });
}

AccountText account_text(const AccountRow& account, uint64_t now, int64_t utc_offset_s)
{
    AccountText text;
    if (!account.email.empty())
        text.title = account.email;
    else if (account.signed_in)
        text.title = account.plan.empty() ? "Signed in" : account.plan;
    else
        text.title = "Not signed in";
    text.title_colour = account.signed_in ? colour::title : colour::muted;
    std::vector<std::string> parts;
    // The plan is listed only beside an e-mail, because for a signed-in account without one it
    // already serves as the title.
    if (!account.email.empty() && !account.plan.empty())
        parts.push_back(account.plan);
    if (account.api_billing)
        parts.emplace_back("bills the API: not used");
    // Strictly later than now: a limit that ends at this very moment is over, and a value of 0
    // never counts as a limit.
    const bool limited = account.limited_until > now;
    if (limited)
        parts.push_back(fmt::format("usage limit until {}", clock_text(account.limited_until, utc_offset_s)));
    for (const std::string& part : parts) {
        if (!text.detail.empty())
            text.detail += " · ";
        text.detail += part;
    }
    text.detail_colour = limited ? colour::warning : colour::muted;
    return text;
}

std::string update_log_tail(std::string_view log) { return str_tail_bytes(log, 1500); }

namespace {

// The remove button, "Use", "Sign in" or "In use", from the right edge.
void account_actions(Row& row, const AccountRow& account, bool confirming, ViewState& view, const AgentRow& agent)
{
    constexpr float kGap = 8.0f;
    // An empty id marks the account that was not added through the program. It is signed out
    // rather than removed, and it is the only one that can be offered "Sign in" here.
    const bool added = !account.id.empty();
    // While the removal runs the row has a text and no buttons, so no second command can be queued
    // for the same account from here.
    if (account.removing) {
        const char* text = added ? "Removing…" : "Signing out…";
        row.next_right(measure(text, 12.0f), kGap);
        colored_label(text, colour::muted, 12.0f);
        return;
    }
    if (added || account.signed_in) {
        std::string_view word = added ? "Remove" : "Sign out";
        std::string text = confirming ? fmt::format("Confirm {}", word) : std::string(word);
        row.next_right(action_button_size(text, ButtonStyle::danger), kGap);
        if (action_button(text, ButtonStyle::danger, true)) {
            // Removal takes two clicks. The first stores the agent and account, so the next frame
            // arrives with `confirming` true and the button reads "Confirm Remove"; the second
            // clears the pair and queues the command. Only one pair is held, so starting on
            // another account drops the earlier request.
            if (confirming) {
                view.confirm_remove.reset();
                Command remove = for_agent(CommandKind::removeAccount, agent.id);
                remove.account = account.id;
                queue_command(view, std::move(remove));
            } else {
                view.confirm_remove = std::make_pair(agent.id, account.id);
            }
        }
    }
    // An active account that is signed out does not stop here: if it was not added it goes on to
    // "Sign in", otherwise it keeps only its remove button.
    if (account.active && account.signed_in) {
        row.next_right(badge_size("In use"), kGap);
        badge("In use", BadgeTone::good);
        return;
    }
    // A signed-in account that bills the API fails this test. If it was added it shows no further
    // button; if not, it falls through to "Sign in".
    if (!account.active && account.signed_in && !account.api_billing) {
        row.next_right(action_button_size("Use", ButtonStyle::small), kGap);
        if (action_button("Use", ButtonStyle::small, true)) {
            view.confirm_remove.reset();
            Command use = for_agent(CommandKind::useAccount, agent.id);
            use.account = account.id;
            queue_command(view, std::move(use));
        }
        return;
    }
    if (!added) {
        row.next_right(action_button_size("Sign in", ButtonStyle::small), kGap);
        if (action_button("Sign in", ButtonStyle::small, true)) {
            view.confirm_remove.reset();
            // The agent is selected before the screen changes, as the sign-in step is shared by
            // all agents and go_to itself carries no agent.
            queue_command(view, for_agent(CommandKind::selectAgent, agent.id));
            go_to(view, screen::sign_in_step);
        }
    }
}

}  // namespace

void account_row(const AccountRow& account, uint64_t now, int64_t utc_offset_s, bool confirming, ViewState& view,
    const AgentRow& agent)
{
    AccountText text = account_text(account, now, utc_offset_s);
    // Its buttons ("Use", "Remove") are told apart by the account's name.
    AccessGroup group(AccessRole::section, text.title, true);
    Row row(34.0f, 10.0f);
    // The actions come first because their widths decide how much `left_room` leaves for the
    // title.
    account_actions(row, account, confirming, view, agent);
    row.skip(2.0f);
    row.next(ImVec2(8.0f, 8.0f));
    status_dot(account.active && account.signed_in ? "ok" : "");
    float width = left_room(row, 10.0f);
    float height = font_height(14.0f);
    // The extra point matches the spacing set for the group below. Without a detail the row
    // reserves the title's height alone, so the title is placed as a single line.
    if (!text.detail.empty())
        height += 1.0f + font_height(12.0f);
    row.next(ImVec2(width, height));
    ImGui::BeginGroup();
    {
        NarrowColumn column(width);
        ItemSpacingY spacing(1.0f);
        strong_label(text.title, text.title_colour, 14.0f);
        if (!text.detail.empty())
            colored_label(text.detail, text.detail_colour, 12.0f);
    }
    ImGui::EndGroup();
}

namespace {

// The message is the last item when `hover_text` runs, so the end of the update's log opens as its
// tooltip.
void update_message(const AgentUpdate& update, uint32_t colour_hex)
{
    colored_label(update.message, colour_hex, 12.0f);
    if (!update.log.empty())
        hover_text(update_log_tail(update.log));
}

void try_again(const AgentRow& agent, ViewState& view)
{
    // The order of the conditions matters: `action_button` also draws the button, so it must be
    // reached only when an update exists and the program can carry it out.
    if (agent.update.available && agent.update.can_update && action_button("Try again", ButtonStyle::small, true))
        queue_command(view, for_agent(CommandKind::updateAgent, agent.id));
}

// "{} available" and, when the program can update itself, "Update" beside
// it, or under it when both do not fit.
void update_available_row(const AgentRow& agent, ViewState& view)
{
    const AgentUpdate& update = agent.update;
    std::string title = fmt::format("{} available", update.latest);
    ImVec2 label = measure(title, 12.0f);
    if (!update.can_update) {
        strong_label(title, colour::title, 12.0f);
        return;
    }
    ImVec2 button = action_button_size("Update", ButtonStyle::small);
    float available = ImGui::GetContentRegionAvail().x;
    bool clicked = false;
    // With a label of 90 and a button of 60 the row needs 158 points: at 160 they stand side by
    // side, at 150 the button goes underneath.
    if (label.x + 8.0f + button.x <= available) {
        Row row(std::max(label.y, button.y), 8.0f);
        row.next(label);
        strong_label(title, colour::title, 12.0f);
        row.next(button);
        clicked = action_button("Update", ButtonStyle::small, true);
    } else {
        strong_label(title, colour::title, 12.0f);
        clicked = action_button("Update", ButtonStyle::small, true);
    }
    if (clicked)
        queue_command(view, for_agent(CommandKind::updateAgent, agent.id));
}

}  // namespace

// The status is looked at before `available`, so the outcome of an update stays visible even while
// a newer version is on offer. An empty or unknown status falls through to the offer, and without
// one nothing is drawn.
void agent_update_block(const AgentRow& agent, ViewState& view)
{
    const AgentUpdate& update = agent.update;
    const std::string& status = update.status;
    // Labels such as "Update" and "Cancel" repeat from agent to agent; this scope keeps them apart
    // even if the caller has pushed no ID.
    ImGui::PushID(agent.id.c_str());
    ItemSpacingY spacing(4.0f);
    if (status == "done") {
        update_message(update, colour::good);
    } else if (status == "failed") {
        update_message(update, colour::danger);
        try_again(agent, view);
    } else if (status == "unchanged") {
        update_message(update, colour::warning);
        try_again(agent, view);
    } else if (status == "waiting" || status == "running") {
        space(2.0f);
        std::string what = update.latest.empty() ? std::string("Updating") : fmt::format("Updating to {}", update.latest);
        strong_label(fmt::format("{}…", what), colour::title, 12.0f);
        if (!update.message.empty())
            update_message(update, colour::muted);
        // Only a waiting update can be cancelled. Once it is running the link is not drawn at all.
        if (status == "waiting" && text_link("Cancel", 12.0f))
            queue_command(view, for_agent(CommandKind::cancelAgentUpdate, agent.id));
    } else if (update.available) {
        space(2.0f);
        update_available_row(agent, view);
        std::string how = update.can_update ? fmt::format("{} (after running chats finish)", update.command)
                                            : fmt::format("Update {} the way you installed it.", agent.label);
        colored_label(how, colour::muted, 12.0f);
    }
    ImGui::PopID();
}

namespace {

void agent_header(const AgentRow& agent, ViewState& view)
{
    Row row(28.0f, 10.0f);
    if (agent.ready) {
        row.next_right(badge_size("Ready"), 10.0f);
        badge("Ready", BadgeTone::good);
    } else {
        // An agent that is not ready either lacks its program or only a sign-in; the same test
        // picks the button's text here and the screen it opens below.
        const char* text = agent.installed ? "Sign in" : "Set up";
        row.next_right(action_button_size(text, ButtonStyle::small), 10.0f);
        if (action_button(text, ButtonStyle::small, true)) {
            queue_command(view, for_agent(CommandKind::selectAgent, agent.id));
            go_to(view, agent.installed ? screen::sign_in_step : screen::install_step);
        }
    }
    ImVec2 name = measure(agent.label, 14.0f);
    // A long name is narrowed to the space left by the badge or button instead of running under
    // it.
    name.x = std::min(name.x, left_room(row, 10.0f));
    row.next(name);
    {
        NarrowColumn column(name.x);
        strong_label(agent.label, colour::title, 14.0f);
    }
    std::string detail = agent_detail(agent);
    if (detail.empty())
        return;
    ImVec2 size = measure(detail, 12.0f);
    // Asked again now that the name is placed, so the detail gets only what the name has left.
    size.x = std::min(size.x, left_room(row, 10.0f));
    row.next(size);
    NarrowColumn column(size.x);
    colored_label(detail, colour::muted, 12.0f);
}

// The default model's star: filled for the default, an outline otherwise.
bool default_star(const ModelRow& model)
{
    ImVec2 pos = ImGui::GetCursorScreenPos();
    ImRect rect(pos, ImVec2(pos.x + 26.0f, pos.y + 26.0f));
    ImGui::ItemSize(rect.GetSize());
    // The ID string is the same for each star and becomes unique through the model id that
    // `model_row` pushes.
    ImGuiID id = ImGui::GetID("default-star");
    bool pressed_by_key = focus_item(id, rect.Min, rect.Max, 6.0f).activated;
    if (access_recording()) {
        AccessNode node {id, AccessRole::button, model.is_default ? "Default model" : "Make this the default model",
            {}, rect.Min.x, rect.Min.y, rect.GetWidth(), rect.GetHeight()};
        // Every row has one: the model tells them apart.
        node.description = model.label;
        access_node(std::move(node));
    }
    // A star scrolled out of view is not drawn, but it still answers the keyboard and a reader's
    // click.
    if (!ImGui::ItemAdd(rect, id))
        return access_clicked(id) || pressed_by_key;
    trace_widget(fmt::format("star:{}", model.id), rect.Min, rect.Max);
    bool hovered = false, held = false;
    bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
    clicked = access_clicked(id) || pressed_by_key || clicked;
    ImU32 col = to_imgui(model.is_default || hovered ? colour::star : colour::muted);
    ImVec2 centre = rect.GetCenter();
    ImVec2 points[10];
    for (int i = 0; i < 10; ++i) {
        // Ten points, 36 degrees apart, alternate between radius 9 for tips and 4 for notches.
        // Taking off 90 degrees starts at the top, as y grows downward: point 0 is (0, -9) from
        // the centre, and point 1, at -54 degrees, about (2.4, -3.2).
        float angle = static_cast<float>(i) * std::numbers::pi_v<float> / 5.0f - std::numbers::pi_v<float> / 2.0f;
        float distance = i % 2 == 0 ? 9.0f : 4.0f;
        points[i] = ImVec2(centre.x + std::cos(angle) * distance, centre.y + std::sin(angle) * distance);
    }
    ImDrawList* draw = ImGui::GetWindowDrawList();
    if (model.is_default) {
        // A fan without edge fringes, so its triangles meet without seams;
        // the outline smooths the edge.
        ImDrawListFlags flags = draw->Flags;
        // The flags belong to the window's whole draw list, so they are put back after the fan;
        // otherwise whatever is drawn next would lose its smooth edges too.
        draw->Flags &= ~ImDrawListFlags_AntiAliasedFill;
        for (int i = 0; i < 10; ++i)
            draw->AddTriangleFilled(centre, points[i], points[(i + 1) % 10], col);
        draw->Flags = flags;
    }
    draw->AddPolyline(points, 10, col, ImDrawFlags_Closed, 1.4f);
    if (hovered) {
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
        hover_text(model.is_default ? "Default model" : "Make this the default model");
    }
    return clicked;
}

void model_row(const AgentRow& agent, const ModelRow& model, ViewState& view)
{
    ImGui::PushID(model.id.c_str());
    Row row(30.0f, 8.0f);
    row.next_right(ImVec2(26.0f, 26.0f), 8.0f);
    if (default_star(model)) {
        Command star = for_agent(CommandKind::setDefaultModel, agent.id);
        star.model = model.id;
        queue_command(view, std::move(star));
    }
    row.skip(2.0f);
    ImVec2 label = measure(model.label, 14.0f);
    // The 24 points beyond the label make room for the box beside it, and the height does not fall
    // below 18 even when the label is lower.
    row.next(ImVec2(label.x + 24.0f, std::max(label.y, 18.0f)));
    bool enabled = model.enabled;
    // The box works on a copy, and the new value travels in the command; the next frame again
    // draws what the snapshot says. The default model's box is disabled, so the default cannot be
    // unticked.
    if (check_box(enabled, model.label, !model.is_default)) {
        Command tick = for_agent(CommandKind::setModelEnabled, agent.id);
        tick.model = model.id;
        tick.enabled = enabled;
        queue_command(view, std::move(tick));
    }
    ImGui::PopID();
}

void agent_section(const AgentRow& agent, ViewState& view)
{
    space(12.0f);
    AccessGroup group(AccessRole::section, agent.label, true);
    agent_header(agent, view);
    if (agent.installed && (agent.update.available || !agent.update.status.empty())) {
        space(4.0f);
        agent_update_block(agent, view);
    }
    // An agent that is not ready still lists its accounts when it has two or more, so that the
    // user can change to one that works or remove one.
    if (agent.ready || agent.accounts.size() >= 2) {
        space(8.0f);
        const PageClock clock = page_clock();
        for (size_t i = 0; i < agent.accounts.size(); ++i) {
            const AccountRow& account = agent.accounts[i];
            // A lambda and not a stored value, because `account_row` may set or clear the pending
            // removal in between. The second call sees that change, so the warning appears or goes
            // in the same frame as the click.
            auto waiting = [&] {
                return view.confirm_remove && view.confirm_remove->first == agent.id
                    && view.confirm_remove->second == account.id;
            };
            ImGui::PushID(static_cast<int>(i));
            account_row(account, clock.now_ms, clock.utc_offset_s, waiting(), view, agent);
            // Only the account with the empty id can share its sign-in with the rest of the
            // computer; when the agent's sign-in is private, the warning would be untrue and is
            // left out.
            if (waiting() && account.id.empty() && !agent.private_sign_in)
                colored_label(
                    fmt::format("This signs {} out on this computer too, not only in Brelvane Desktop.", agent.label),
                    colour::warning, 12.0f);
            ImGui::PopID();
        }
        space(4.0f);
        if (action_button("Add account", ButtonStyle::small, true)) {
            // Leaving for another screen drops a half-confirmed removal, so it is not still
            // waiting for its second click when the user returns.
            view.confirm_remove.reset();
            queue_command(view, for_agent(CommandKind::addAccount, agent.id));
            go_to(view, screen::sign_in_step);
        }
    }
    if (agent.ready) {
        space(8.0f);
        for (const ModelRow& model : agent.models)
            model_row(agent, model, view);
    }
    // Closed by hand, because the destructor would run only after the space and the rule, which do
    // not belong to the section.
    group.close();
    space(12.0f);
    hline(colour::light_line);
}

}  // namespace

void models_page(const Snapshot& snapshot, ViewState& view)
{
    space(4.0f);
    colored_label("Tick the models Brelvane offers in its model menu. The star marks the default.", colour::muted,
        14.0f);
    if (!snapshot.account_error.empty())
        notice(NoticeTone::error, snapshot.account_error);
    // The choice is shown only while some agent has a second account to switch to. Hiding it sends
    // no command, so the stored setting stays as it was.
    if (offers_switch_at_limit(snapshot.host.agents)) {
        space(4.0f);
        bool on = snapshot.app.switch_at_limit;
        if (check_box(on, "When an account reaches its usage limit, switch new chats to the next account", true)) {
            Command change = command(CommandKind::setSwitchAtLimit);
            change.on = on;
            queue_command(view, std::move(change));
        }
    }
    ItemSpacingY spacing(0.0f);
    for (const AgentRow& agent : snapshot.host.agents) {
        // Account rows use their index as ID and the buttons repeat their labels, so the agent's
        // id has to enclose the whole section.
        ImGui::PushID(agent.id.c_str());
        agent_section(agent, view);
        ImGui::PopID();
    }
}

}  // namespace brelvane
