/*
 * Draws the setup views in immediate mode: each frame setup_page picks a page by view value and
 * rebuilds it from the snapshot. Clicks change the view state or the pasted pairing text's state
 * at once, or queue a command whose result shows when a later snapshot carries it. Pages test
 * their states in a fixed order and return early, so the first state that holds decides what is
 * drawn. Where a block has to be centred or right-aligned, its size is measured first, its parts
 * are placed by hand, and the layout cursor is then settled over the whole area. The inner braces
 * matter, since frames, columns and spacing end with their scope and must close before the
 * matching ImGui End or Pop call.
 */
#include "window/ui/setup_pages.h"

#include "window/accessibility.h"
#include "window/ui/fonts.h"
#include "window/ui/style.h"
#include "window/ui/widgets.h"

#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace brelvane {

namespace {

// Sets nothing but the kind; the caller fills in the fields that kind needs before queueing it.
Command command(CommandKind kind)
{
    Command c;
    c.kind = kind;
    return c;
}

// Clears settings_open together with the switch, so every way through the bottom bar leaves the
// settings closed.
void go_to(ViewState& view, uint8_t target)
{
    view.screen = target;
    view.settings_open = false;
}

void paragraph(std::string_view text)
{
    colored_label(text, colour::body, 14.0f);
    space(6.0f);
}

// A box of monospace text at most 180 points high that scrolls; the text
// loses one final line feed. `stick_to_bottom` keeps the newest lines in view
// while the text grows. A reader gets the whole text under `spoken`.
void code_box(const char* name, std::string_view spoken, std::string_view text, bool stick_to_bottom)
{
    if (text.ends_with('\n'))
        text.remove_suffix(1);
    {
        BoxFrame frame({12, 12, 10, 10}, 0xF3F4F6, std::nullopt, 8.0f);
        ImFont* font = ui_font(kMonoSize, true);
        // The font is not pushed yet, so its drawn size is worked out from the font itself. When
        // the text is over 180 points high, the scrollbar narrows the wrap width and the real text
        // can be taller than measured; that does not alter the box, which is already at its cap.
        float points = font->FontSize * font->Scale;
        float width = std::max(1.0f, ImGui::GetContentRegionAvail().x);
        float height = font->CalcTextSizeA(points, FLT_MAX, width, text.data(), text.data() + text.size()).y;
        // Keeps the box at least one line high. BeginChild reads a zero height as all the room
        // that is left, so a zero must not reach it.
        height = std::max(height, points);
        float shown = std::min(height, 180.0f);
        if (access_recording()) {
            // Read before BeginChild, while the cursor is still at the box's top left corner. The
            // node's bounds cover the visible part, though its value is the whole text.
            ImVec2 at = ImGui::GetCursorScreenPos();
            AccessNode node {0, AccessRole::text_block, std::string(spoken), std::string(text), at.x, at.y, width, shown};
            node.multi_line = true;
            access_node(std::move(node));
        }
        // A text of 120 points gets a 120-point box with no scrollbar; one of 300 points gets 180
        // and may show one.
        ImGui::BeginChild(name, ImVec2(width, shown), false,
            height > 180.0f ? ImGuiWindowFlags_None : ImGuiWindowFlags_NoScrollbar);
        // Must be read before the text is submitted: the scroll maximum still comes from the
        // previous frame's content. A reader at the end is therefore moved along when lines
        // arrive, while one who scrolled up stays put. On the first frame both values are zero,
        // which counts as the bottom.
        bool at_bottom = ImGui::GetScrollY() >= ImGui::GetScrollMaxY();
        ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, rgb(colour::body));
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::PopFont();
        if (stick_to_bottom && at_bottom)
            ImGui::SetScrollHereY(1.0f);
        ImVec2 min = ImGui::GetWindowPos();
        trace_widget(name, min, ImVec2(min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight()));
        ImGui::EndChild();
    }
    space(6.0f);
}

}  // namespace

// Prefers the first account listed for the active agent, and falls back to the agent's own state
// when no row matches or the row lists no accounts.
SignInFacts sign_in_facts(const Snapshot& snapshot)
{
    const ActiveAgent& agent = snapshot.host.agent;
    SignInFacts facts;
    for (const AgentRow& row : snapshot.host.agents) {
        if (row.id != agent.id)
            continue;
        // Leaves the loop for the fallback below, because front() on an empty list is undefined.
        if (row.accounts.empty())
            break;
        const AccountRow& account = row.accounts.front();
        // Here the two flags exclude each other: a signed-in account with api_billing gives false
        // and true, and a signed-out one gives false for both. Email and plan are copied either
        // way.
        facts.signed_with_plan = account.signed_in && !account.api_billing;
        facts.api_billing = account.signed_in && account.api_billing;
        facts.email = account.email;
        facts.plan = account.plan;
        return facts;
    }
    // Readiness stands in for a plan sign-in here. Both flags can then be true at once, and
    // sign_in_page settles it by testing signed_with_plan first.
    facts.signed_with_plan = agent.ready;
    if (agent.auth) {
        facts.api_billing = agent.auth->logged_in && agent.auth->api_billing;
        facts.email = agent.auth->email;
        facts.plan = agent.auth->plan;
    }
    return facts;
}

// `nav.argument` has two meanings: for Forward::go it is the view to open, otherwise 1 means the
// end of setup and any other value just returns to the main view. The label and the action below
// test it in the same order and have to stay in step.
void bottom_bar(ViewState& view, const PageNav& nav)
{
    Row row;
    // Tests whether a target is present, not its value, so view 0 is a valid place to go back to.
    if (nav.back) {
        if (row_button(row, "Back", ButtonStyle::secondary))
            go_to(view, *nav.back);
    }
    if (nav.forward == PageNav::Forward::none)
        return;
    const char* label = nav.forward == PageNav::Forward::go ? "Continue" : nav.argument == 1 ? "Finish" : "Done";
    // The button is measured first so that its right edge meets the row's.
    ImVec2 size = action_button_size(label, ButtonStyle::primary);
    row.at(row.right() - size.x, size);
    if (!action_button(label, ButtonStyle::primary, nav.enabled))
        return;
    if (nav.forward == PageNav::Forward::go) {
        go_to(view, nav.argument);
    } else if (nav.argument == 1) {
        // One command stores both the end of setup and the autostart choice made in connect_page's
        // check box. The view changes right away, without waiting for the command to be carried
        // out.
        Command finish = command(CommandKind::updateSettings);
        finish.onboarded = true;
        finish.autostart = view.start_with_computer;
        queue_command(view, std::move(finish));
        go_to(view, screen::main_view);
    } else {
        go_to(view, screen::main_view);
    }
}

void setup_page(uint8_t view_value, const PageNav& nav, std::string_view title, SetupInputs inputs)
{
    // ImGui keeps scroll positions by window id, so a name such as "scroll-setup2" gives each view
    // its own and a new page does not open scrolled to where the last one was.
    std::string scroll_id = fmt::format("scroll-setup{}", view_value);
    ImGui::BeginChild(scroll_id.c_str(), ImVec2(0, 0), false);
    {
        BoxFrame frame({40, 40, 32, 32}, std::nullopt, std::nullopt, 0.0f);
        // The column takes the available width up to 560 points: 900 gives 560, and 400 stays 400.
        NarrowColumn column(std::min(ImGui::GetContentRegionAvail().x, 560.0f));
        ItemSpacingY spacing(6.0f);
        // View 2 reads "Step 3 of 4". The line is left out when Back leads to the main view, as
        // the page is then not a step in a sequence. An absent `back` compares unequal to
        // main_view, so a view without a Back button keeps its step line.
        if (view_value <= screen::connect_step && nav.back != screen::main_view)
            colored_label(fmt::format("Step {} of {}", view_value + 1, 4), colour::muted, 12.0f);
        strong_label(title, colour::title, kHeadingSize);
        space(8.0f);
        switch (view_value) {
        case screen::agent_choice: agent_choice_page(inputs); break;
        case screen::install_step: install_page(inputs); break;
        case screen::sign_in_step:
            // One view value serves two pages; `login.adding` chooses between them, so the switch
            // can happen without a change of view.
            if (inputs.snapshot.login.adding)
                add_account_page(inputs);
            else
                sign_in_page(inputs, sign_in_facts(inputs.snapshot));
            break;
        case screen::connect_step: connect_page(inputs, true); break;
        case screen::connect_again: connect_page(inputs, false); break;
        default: break;
        }
    }
    ImGui::EndChild();
}

// --- agent choice ---

namespace {

// Draws one agent as a radio card that is clickable over its whole area. The contents are laid out
// first, and before_paint then receives the bounds, does the hit test and can still change the
// border before it is painted.
void agent_card(SetupInputs inputs, const AgentRow& row, bool selected)
{
    // Scopes the "card" id by agent so the cards do not collide. The pop comes after the inner
    // block has closed the frame, so the id computed in before_paint matches the one given to the
    // access node.
    ImGui::PushID(row.id.c_str());
    {
    // The card is one item for a reader, its texts and badge inside it.
    AccessNode card_node;
    if (access_recording()) {
        card_node = AccessNode {ImGui::GetID("card"), AccessRole::radio_card, row.label};
        card_node.checked = selected;
    }
    AccessGroup access(std::move(card_node));
    // Declared after `access`, so it is destroyed first: before_paint holds references to `access`
    // and needs it alive.
    BoxFrame card({14, 14, 12, 12}, selected ? colour::accent_fill : colour::white,
        selected ? colour::accent : colour::border, 10.0f);
    card.before_paint = [&](ImVec2 min, ImVec2 max, BoxFrame& frame) {
        ImRect rect(min, max);
        ImGuiID id = ImGui::GetID("card");
        access.set_bounds(min.x, min.y, max.x, max.y);
        // ItemAdd returns false for a card that is clipped out of view, and the hit test is then
        // skipped.
        if (!ImGui::ItemAdd(rect, id))
            return;
        trace_widget(row.id, min, max);
        bool hovered = false, held = false;
        bool clicked = ImGui::ButtonBehavior(rect, id, &hovered, &held);
        // access_clicked stands on the left so that it runs even when the mouse has already
        // clicked the card; the other way round, || would skip it.
        clicked = access_clicked(id) || clicked;
        if (hovered) {
            ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
            if (!selected)
                frame.border = colour::accent_edge;
        }
        // A click on the selected card queues nothing. On another card the highlight does not move
        // here, as `selected` is derived from the host's active agent and follows once a snapshot
        // names the new one.
        if (clicked && !selected) {
            Command select = command(CommandKind::selectAgent);
            select.provider = row.id;
            queue_command(inputs.view, std::move(select));
        }
    };

    ImVec2 start = ImGui::GetCursorScreenPos();
    float width = ImGui::GetContentRegionAvail().x;
    float badge_width = 0;
    if (row.ready) {
        ImFont* font = ui_font(kBadgeSize);
        badge_width = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, 0, "Ready").x + 18.0f;
    }
    // The two lines beside the mark.
    float column_x = start.x + 16.0f + 12.0f;
    // Reserves 16 points for the mark and 12 for its gap, and with a badge its width plus another
    // 12. For a width of 400 and a 50-point badge the text gets 400 - 28 - 62 = 310 points;
    // without the badge, 372.
    float column_width = width - 28.0f - (row.ready ? badge_width + 12.0f : 0.0f);
    ImGui::SetCursorScreenPos(ImVec2(column_x, start.y));
    ImGui::BeginGroup();
    {
        NarrowColumn column(std::max(1.0f, column_width));
        ItemSpacingY spacing(2.0f);
        strong_label(row.label, colour::title, 14.0f);
        colored_label(fmt::format("{} · uses your {} plan", row.vendor, row.account), colour::muted, 12.0f);
    }
    ImGui::EndGroup();
    // The text group sets the height of the row, so the mark and badge can be centred on it only
    // after it has been laid out. A height of 36 puts the mark's centre 18 points down.
    float height = ImGui::GetItemRectMax().y - start.y;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 centre(start.x + 8.0f, start.y + height * 0.5f);
    if (selected) {
        draw->AddCircleFilled(centre, 8.0f, to_imgui(colour::accent), 24);
        draw->AddCircleFilled(centre, 3.0f, to_imgui(colour::white), 12);
    } else {
        draw->AddCircleFilled(centre, 7.0f, to_imgui(colour::white), 24);
        // A 2-point line at radius 6 covers radii 5 to 7, so the ring ends at the edge of the
        // white disc beneath it.
        draw->AddCircle(centre, 6.0f, to_imgui(colour::dot_idle), 24, 2.0f);
    }
    if (row.ready) {
        ImFont* font = ui_font(kBadgeSize);
        float badge_height = font->FontSize * font->Scale + 4.0f;
        ImGui::SetCursorScreenPos(
            ImVec2(start.x + width - badge_width, std::round(start.y + (height - badge_height) * 0.5f)));
        badge("Ready", BadgeTone::good);
    }
    // The badge left the cursor somewhere beside the text. Going back and placing one dummy of the
    // full size makes the card measure the row as a single block.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, height));
    }
    ImGui::PopID();
}

}  // namespace

void agent_choice_page(SetupInputs inputs)
{
    paragraph("Brelvane Desktop runs your chats on an agent on this computer, with your own plan.");
    ItemSpacingY spacing(8.0f);
    // If the active agent's id matches no row, every card is drawn unselected.
    for (const AgentRow& row : inputs.snapshot.host.agents)
        agent_card(inputs, row, row.id == inputs.snapshot.host.agent.id);
}

// --- install ---

void install_page(SetupInputs inputs)
{
    const ActiveAgent& agent = inputs.snapshot.host.agent;
    const InstallInfo& install = inputs.snapshot.install;
    // Comes first because an empty path means nothing until the agent has been checked; without
    // this test an installed agent could briefly be offered for installation.
    if (!agent.checked) {
        colored_label("Checking…", colour::muted, 14.0f);
        return;
    }
    if (!agent.path.empty()) {
        notice(NoticeTone::success, fmt::format("{} {} is installed.", agent.label, agent.version));
        // An agent can be installed and still report an error, so both notices may appear
        // together.
        if (!agent.error.empty())
            notice(NoticeTone::error, agent.error);
        return;
    }
    paragraph(fmt::format("Install {} with {}'s installer:", agent.label, agent.vendor));
    // With no install command the page links to the agent's documentation instead, and the Install
    // button further down is left out by the same test.
    if (!agent.install_command.empty()) {
        code_box("install-command", "Install command", agent.install_command, false);
    } else if (text_link("Setup guide", 14.0f)) {
        Command open = command(CommandKind::openExternal);
        open.url = agent.docs_url;
        queue_command(inputs.view, std::move(open));
    }
    if (!install.log.empty())
        code_box("install-log", "Install log", install.log, true);
    // The exit code is optional: no code yet and code 0 both show nothing, while code 1 after the
    // run has ended shows the failure. The log above stays visible in either case.
    if (!install.running && install.code && *install.code != 0)
        notice(NoticeTone::error, "The install failed.");
    space(8.0f);
    Row row;
    // During a run Cancel is the sole button, so a second install cannot be started from this
    // page.
    if (install.running) {
        if (row_button(row, "Cancel", ButtonStyle::secondary))
            queue_command(inputs.view, command(CommandKind::cancelInstall));
        return;
    }
    // The command test short-circuits before row_button is called, so without an Install button
    // "Check again" takes the first place in the row.
    if (!agent.install_command.empty() && row_button(row, "Install", ButtonStyle::primary))
        queue_command(inputs.view, command(CommandKind::installAgent));
    if (row_button(row, "Check again", ButtonStyle::secondary))
        queue_command(inputs.view, command(CommandKind::refreshAgent));
}

// --- sign-in ---

namespace {

// The waiting state shared by sign_in_page and add_account_page, which differ in the lead text. It
// offers to reopen the sign-in page when its address is known, and takes a code for sign-ins that
// show one.
void running_sign_in(SetupInputs inputs, std::string_view lead)
{
    const LoginInfo& login = inputs.snapshot.login;
    {
        FlowRow flow(14.0f);
        flow.text(lead, colour::body, 14.0f);
        if (!login.url.empty() && flow.link("Open it again", 14.0f)) {
            Command open = command(CommandKind::openExternal);
            open.url = login.url;
            queue_command(inputs.view, std::move(open));
        }
    }
    space(8.0f);
    Row row;
    ImVec2 cancel = action_button_size("Cancel", ButtonStyle::secondary);
    ImVec2 send = action_button_size("Send", ButtonStyle::secondary);
    // Positions are worked out from the right edge and the field gets the rest. With the row from
    // 0 to 560, Cancel 80 wide and Send 60 wide, Cancel starts at 480, Send at 412, and the field
    // is 404 wide.
    float cancel_x = row.right() - cancel.x;
    float send_x = cancel_x - 8.0f - send.x;
    row.at(cancel_x, cancel);
    if (action_button("Cancel", ButtonStyle::secondary, true))
        queue_command(inputs.view, command(CommandKind::cancelSignIn));
    row.at(send_x, send);
    if (action_button("Send", ButtonStyle::secondary, true)) {
        Command code = command(CommandKind::sendSignInCode);
        // Moves the code into the command and empties the field in one step, so the same code is
        // not sent again by a second click.
        code.code = std::exchange(inputs.view.login_code, std::string());
        queue_command(inputs.view, std::move(code));
    }
    // Keeps the width positive when the window is too narrow for both buttons and a field.
    float field_width = std::max(1.0f, send_x - 8.0f - row.left());
    ImFont* font = ui_font(kBodySize);
    float field_height = font->FontSize * font->Scale + 18.0f;
    row.at(row.left(), ImVec2(field_width, field_height));
    ImGui::PushFont(font);
    // Uses the same label and id stack as the field below, so the id computed here is the one the
    // field will have. If the label changes, both have to change.
    access_focus_text_field(ImGui::GetID("##login-code"));
    text_field("##login-code", "Paste a code here if the page shows one", inputs.view.login_code, field_width);
    // GetItemID and the item rectangle refer to the last item submitted, so nothing may be drawn
    // between the field and these calls.
    access_text_field(ImGui::GetItemID(), "Sign-in code", inputs.view.login_code, false);
    ImGui::PopFont();
    trace_widget("login-code", ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

}  // namespace

void sign_in_page(SetupInputs inputs, const SignInFacts& facts)
{
    const LoginInfo& login = inputs.snapshot.login;
    const ActiveAgent& agent = inputs.snapshot.host.agent;
    // A plan sign-in outranks everything else, including a login still marked as running or an old
    // error. Missing parts drop out of the sentence: with no email and the plan "Pro" it reads
    // "Signed in (Pro).", and with neither, "Signed in.".
    if (facts.signed_with_plan) {
        std::string as = facts.email.empty() ? std::string() : fmt::format(" as {}", facts.email);
        std::string plan = facts.plan.empty() ? std::string() : fmt::format(" ({})", facts.plan);
        notice(NoticeTone::success, fmt::format("Signed in{}{}.", as, plan));
        return;
    }
    if (login.running) {
        running_sign_in(inputs, "Sign in in the browser window that opened. ");
        return;
    }
    // Does not return: the explanation and the Sign in button follow, so the user can change to a
    // plan account from here.
    if (facts.api_billing)
        notice(NoticeTone::error,
            fmt::format("This sign-in bills the API. Sign in with your {} plan instead.", agent.account));
    paragraph(fmt::format("Use your {} account. Chats count toward its usage limits.", agent.account));
    // At most one of the two errors is shown, and the one from the sign-in attempt takes
    // precedence over the agent's.
    if (!login.error.empty())
        notice(NoticeTone::error, login.error);
    else if (!agent.error.empty())
        notice(NoticeTone::error, agent.error);
    space(8.0f);
    Row row;
    if (row_button(row, "Sign in", ButtonStyle::primary))
        queue_command(inputs.view, command(CommandKind::signIn));
    if (row_button(row, "Check again", ButtonStyle::secondary))
        queue_command(inputs.view, command(CommandKind::refreshAgent));
}

void add_account_page(SetupInputs inputs)
{
    const LoginInfo& login = inputs.snapshot.login;
    const ActiveAgent& agent = inputs.snapshot.host.agent;
    // Tested before `running`, so a finished addition shows its result instead of the waiting
    // state.
    if (!login.added.empty()) {
        notice(NoticeTone::success, fmt::format("Added {}.", login.added));
        paragraph("Pick the account new chats run on under Models, or from the tray.");
        return;
    }
    if (login.running) {
        running_sign_in(inputs, "Sign in with the other account in the browser window that opened. ");
        colored_label("If the browser signs you in to an account you added already, sign out of it there first.",
            colour::muted, 12.0f);
        return;
    }
    paragraph(fmt::format("Sign in with another {} account. Chats run on one account at a time; you pick which.",
        agent.account));
    if (!login.error.empty())
        notice(NoticeTone::error, login.error);
    space(8.0f);
    Row row;
    if (row_button(row, "Sign in", ButtonStyle::primary)) {
        // Unlike the plain signIn command, this one names the agent the account is to be added to.
        Command add = command(CommandKind::addAccount);
        add.provider = agent.id;
        queue_command(inputs.view, std::move(add));
    }
}

// --- connect ---

namespace {

void open_url(ViewState& view, std::string_view url)
{
    Command open = command(CommandKind::openExternal);
    // The command gets its own copy, since it is queued while `url` is just a view of text held
    // elsewhere.
    open.url = std::string(url);
    queue_command(view, std::move(open));
}

void connect_with_browser(ViewState& view, bool staging)
{
    Command connect = command(CommandKind::connectWithBrowser);
    connect.staging = staging;
    queue_command(view, std::move(connect));
}

// A numbered step: the number on a disc, and beside it a wrapped row.
template <typename Body>
void numbered_step(int number, Body body)
{
    // `start` anchors the whole step: the disc fills a 26-point square from it, and the text
    // begins 36 points to the right, which leaves a 10-point gap.
    ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    ImVec2 centre(start.x + 13.0f, start.y + 13.0f);
    draw->AddCircleFilled(centre, 13.0f, to_imgui(colour::accent), 32);
    ImFont* font = ui_font(kBadgeSize);
    float points = font->FontSize * font->Scale;
    std::string text = std::to_string(number);
    ImVec2 size = font->CalcTextSizeA(points, FLT_MAX, 0, text.c_str());
    draw->AddText(font, points, ImVec2(std::round(centre.x - size.x * 0.5f), std::round(centre.y - size.y * 0.5f)),
        to_imgui(colour::white), text.c_str());
    // The number is painted straight onto the draw list and is no ImGui item, so a reader learns
    // of it through this node alone.
    if (access_recording())
        access_node(AccessNode {0, AccessRole::label, text, {}, start.x, start.y, 26.0f, 26.0f});
    float width = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos(ImVec2(start.x + 36.0f, start.y + 3.0f));
    ImGui::BeginGroup();
    {
        NarrowColumn column(std::max(1.0f, width - 36.0f));
        FlowRow flow(14.0f);
        body(flow);
    }
    ImGui::EndGroup();
    // The step is at least as high as its disc: text ending 20 points down still takes 26, while
    // text ending at 60 takes 60. The dummy then claims that area so the next step starts below
    // it.
    float bottom = std::max(ImGui::GetItemRectMax().y, start.y + 26.0f);
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
}

// The route by pasted token, drawn once the user has opened manual setup. `staging` adds a second
// dashboard link and a staging browser connection.
void manual_part(SetupInputs inputs, bool staging)
{
    ViewState& view = inputs.view;
    const BrowserConnect& browser = inputs.snapshot.pairing.browser;
    hline(colour::light_line);
    space(8.0f);
    numbered_step(1, [&](FlowRow& flow) {
        flow.text("Create an agent token in your ", colour::body, 14.0f);
        if (flow.link("relay dashboard", 14.0f))
            open_url(view, kDashboardUrl);
        if (staging) {
            flow.text(" (or ", colour::body, 14.0f);
            if (flow.link("staging", 14.0f))
                open_url(view, kStagingDashboardUrl);
            flow.text(")", colour::body, 14.0f);
        }
        flow.text(".", colour::body, 14.0f);
    });
    numbered_step(2, [&](FlowRow& flow) {
        flow.text("Paste its ", colour::body, 14.0f);
        flow.text("Claude Code", colour::body, 14.0f, true);
        flow.text(" command, the JSON for other MCP clients, or just the token:", colour::body, 14.0f);
    });
    space(4.0f);
    {
        ImFont* font = ui_font(kMonoSize, true);
        float line = font->FontSize * font->Scale;
        float width = ImGui::GetContentRegionAvail().x;
        ImGui::PushFont(font);
        access_focus_text_field(ImGui::GetID("##pair-text"));
        // The box holds four lines plus 18 points of padding: a 14-point line gives 14 * 4 + 18 =
        // 74. The mono font must already be pushed so that the box draws its text at the size
        // measured here.
        text_box("##pair-text", inputs.protocol.pairing_text, ImVec2(width, line * 4 + 18.0f));
        access_text_field(ImGui::GetItemID(), "Setup text", inputs.protocol.pairing_text, true);
        ImVec2 min = ImGui::GetItemRectMin();
        trace_widget("pair-text", min, ImGui::GetItemRectMax());
        // Painted over the box after it has been drawn, and gone as soon as the text is not empty.
        // It is paint only and never becomes part of the pairing text.
        if (inputs.protocol.pairing_text.empty()) {
            static const char* kHint = "claude mcp add … or {\"mcpServers\": …} or brl_…";
            ImGui::GetWindowDrawList()->AddText(font, line, ImVec2(min.x + 12.0f, min.y + 9.0f), to_imgui(colour::hint),
                kHint);
        }
        ImGui::PopFont();
    }
    space(4.0f);
    if (!inputs.protocol.pairing_error.empty())
        notice(NoticeTone::error, inputs.protocol.pairing_error);
    space(8.0f);
    Row row;
    if (row_button(row, "Connect with token", ButtonStyle::secondary)) {
        // Drops the previous attempt's error, which was already drawn above and so disappears on
        // the next frame. The pasted text is copied into the command, not moved, and stays in the
        // box for correction and another try.
        inputs.protocol.pairing_error.clear();
        Command pair = command(CommandKind::pair);
        pair.text = inputs.protocol.pairing_text;
        queue_command(view, std::move(pair));
    }
    // Hidden while a browser connection is running, so a second one cannot be started beside it;
    // connect_page shows the Cancel button for the running one.
    if (staging && !browser.running) {
        ImFont* font = ui_font(kBodySize);
        const char* label = "Connect to staging in the browser";
        ImVec2 size = font->CalcTextSizeA(font->FontSize * font->Scale, FLT_MAX, 0, label);
        row.at(row.right() - size.x, size);
        if (text_link(label, 14.0f))
            connect_with_browser(view, true);
    }
}

}  // namespace

// Used both as the last setup step and for connecting again later. `setup` affects nothing but the
// autostart check box at the end.
void connect_page(SetupInputs inputs, bool setup)
{
    const Snapshot& snapshot = inputs.snapshot;
    ViewState& view = inputs.view;
    const BrowserConnect& browser = snapshot.pairing.browser;
    const RelayInfo& relay = snapshot.host.relay;
    const bool connected = relay.state == RelayStatus::connected;
    paragraph("Sign in to Brelvane in your browser and approve this computer. The connection comes back here by itself.");
    if (browser.running) {
        {
            BoxFrame box({14, 14, 10, 10}, colour::accent_fill, 0xCFE4F8, 8.0f);
            FlowRow flow(14.0f);
            flow.text("Waiting for you to approve in the browser. ", colour::info_text, 14.0f);
            if (!browser.url.empty() && flow.link("Open it again", 14.0f))
                open_url(view, browser.url);
        }
        space(6.0f);
        space(8.0f);
        Row row;
        if (row_button(row, "Cancel", ButtonStyle::secondary))
            queue_command(view, command(CommandKind::cancelConnect));
    } else {
        space(8.0f);
        Row row;
        // The label follows pairing and the style follows the connection: a computer that is
        // paired but not connected gets "Connect again" as the primary button, and once connected
        // the same label turns secondary.
        const char* label = snapshot.pairing.paired ? "Connect again with Brelvane" : "Connect with Brelvane";
        if (row_button(row, label, connected ? ButtonStyle::secondary : ButtonStyle::primary))
            connect_with_browser(view, false);
    }
    space(6.0f);
    if (!browser.error.empty())
        notice(NoticeTone::error, browser.error);
    // Relay status is shown for a paired computer only. A refusal appears as an error if it has a
    // text and is otherwise silent; any other unconnected state is informational, showing the
    // relay's error or "Connecting…" when there is none.
    if (snapshot.pairing.paired) {
        if (connected)
            notice(NoticeTone::success, "Connected.");
        else if (relay.state == RelayStatus::refused) {
            if (!relay.error.empty())
                notice(NoticeTone::error, relay.error);
        } else {
            notice(NoticeTone::info, relay.error.empty() ? std::string("Connecting…") : relay.error);
        }
    }
    space(16.0f);
    // The flag lives in the view state and nothing on this page clears it, so the manual part
    // stays open from the frame after the click.
    if (!view.manual_connect) {
        if (text_link("Manual setup", 14.0f))
            view.manual_connect = true;
    } else {
        manual_part(inputs, snapshot.pairing.staging);
    }
    // The choice appears once the connection works and is just kept in the view state; bottom_bar
    // sends it when Finish is clicked.
    if (setup && connected) {
        space(14.0f);
        check_box(view.start_with_computer, "Start with this computer", true);
    }
}

}  // namespace brelvane
