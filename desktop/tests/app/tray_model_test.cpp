// The tray's model as the app derives it from its state, the menu and tool
// tip built from it, and the icon pixmap made from a PNG.
#include "app/tray_icon.h"
#include "app/tray_model.h"

#include "app/png_fixture.h"
#include "base/utf8.h"
#include "test_support.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;
using Kind = AppCommand::Kind;

namespace {

// A set-up app: one ready agent, paired, connected, no tabs, no turns,
// updates checked.
Snapshot ready_snapshot()
{
    Snapshot snapshot;
    snapshot.pairing.paired = true;
    snapshot.update.status = "current";
    // The status line takes the agent's name from host.agent but its readiness from the rows in
    // agents, so the two are set separately here.
    snapshot.host.agent.id = "claude";
    snapshot.host.agent.label = "Claude Code";
    AgentRow row;
    row.id = "claude";
    row.label = "Claude Code";
    row.ready = true;
    snapshot.host.agents.push_back(row);
    snapshot.host.relay.state = RelayStatus::connected;
    return snapshot;
}

void add_turns(Snapshot& snapshot, size_t n)
{
    // Numbering starts again at zero on each call, so a second call on the same snapshot would
    // repeat the keys t0, t1 and so on.
    for (size_t i = 0; i < n; ++i)
        snapshot.host.turns.push_back(RunningTurn { .key = "t" + std::to_string(i), .chat_id = i });
}

void add_tabs(Snapshot& snapshot, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        snapshot.host.relay.tabs.push_back(Tab { .id = std::to_string(i), .site_url = "https://site" + std::to_string(i) + ".example" });
}

// The three flags stand side by side at the call sites as signed in, API billing, active. Swapping
// two of them still compiles and changes which accounts count.
AccountRow account(std::string id, std::string email, bool signed_in, bool api_billing, bool active)
{
    AccountRow row;
    row.id = std::move(id);
    row.email = std::move(email);
    row.signed_in = signed_in;
    row.api_billing = api_billing;
    row.active = active;
    return row;
}

// The span borrows the string's bytes and copies nothing. A temporary argument lives until the end
// of the full expression, which covers a tray_icon_pixmap call around it, but a span stored from a
// temporary would dangle.
std::span<const uint8_t> bytes_of(const std::string& text)
{
    return { reinterpret_cast<const uint8_t*>(text.data()), text.size() };
}

}  // namespace

// Cases in which two rules apply at once fix their order: a missing ready agent beats running
// turns, a relay error beats a running turn, and turns beat tabs. Each case changes its own fresh
// snapshot, so none depends on the one before.
TEST(TrayModel, StatusLineFollowsTheFirstRuleThatApplies)
{
    struct Case {
        const char* name;
        std::function<void(Snapshot&)> change;
        std::string status;
    };
    const std::vector<Case> cases = {
        { "no agent ready, whatever the relay",
            [](Snapshot& s) {
                s.host.agents[0].ready = false;
                // The row keeps the label "Claude Code", so the expected "Setup needed: Codex"
                // shows that the name comes from host.agent and not from the row.
                s.host.agent.label = "Codex";
                add_turns(s, 2);
            },
            "Setup needed: Codex" },
        { "not paired", [](Snapshot& s) { s.pairing.paired = false; }, "Setup needed: connect to Brelvane" },
        { "connecting", [](Snapshot& s) { s.host.relay.state = RelayStatus::connecting; }, "Connecting to Brelvane…" },
        { "error, even while a turn runs",
            [](Snapshot& s) {
                s.host.relay.state = RelayStatus::error;
                add_turns(s, 1);
            },
            "Connecting to Brelvane…" },
        { "replaced", [](Snapshot& s) { s.host.relay.state = RelayStatus::replaced; },
            "Standby: another Brelvane Desktop is connected" },
        { "idle", [](Snapshot& s) { s.host.relay.state = RelayStatus::idle; }, "Not connected" },
        { "refused", [](Snapshot& s) { s.host.relay.state = RelayStatus::refused; }, "Not connected" },
        { "one turn", [](Snapshot& s) { add_turns(s, 1); }, "Running 1 chat" },
        { "three turns beside two tabs",
            [](Snapshot& s) {
                // With both present the turns win: the line reads "Running 3 chats" and not
                // "Ready: 2 WordPress tabs".
                add_turns(s, 3);
                add_tabs(s, 2);
            },
            "Running 3 chats" },
        { "no tab", [](Snapshot&) {}, "Ready (no Brelvane tab connected)" },
        { "one tab", [](Snapshot& s) { add_tabs(s, 1); }, "Ready: https://site0.example" },
        { "two tabs", [](Snapshot& s) { add_tabs(s, 2); }, "Ready: 2 WordPress tabs" },
        { "a later agent ready is enough",
            [](Snapshot& s) {
                // host.agent still names the first agent, which is no longer ready. One ready row
                // anywhere in the list is enough to get past the setup line.
                s.host.agents[0].ready = false;
                AgentRow other;
                other.id = "codex";
                other.ready = true;
                s.host.agents.push_back(other);
            },
            "Ready (no Brelvane tab connected)" },
    };
    for (const Case& c : cases) {
        Snapshot snapshot = ready_snapshot();
        c.change(snapshot);
        TrayModel model = tray_model_from_snapshot(snapshot);
        EXPECT_EQ(model.status, c.status) << c.name;
        // The flag follows the turns even where the status line hides them: the error case has one
        // turn, reads "Connecting to Brelvane…" and still has chats_running set.
        EXPECT_EQ(model.chats_running, !snapshot.host.turns.empty()) << c.name;
    }
}

TEST(TrayModel, UpdateItemByUpdateStatus)
{
    struct Case {
        std::string status;
        std::string label;
        bool enabled;
    };
    const std::vector<Case> cases = {
        { "ready", "Restart to update (2.4.0)", true },
        { "off", "", false },
        { "idle", "Check for updates", true },
        { "current", "Check for updates", true },
        { "error", "Check for updates", true },
        { "checking", "Check for updates", false },
        { "downloading", "Check for updates", false },
    };
    for (const Case& c : cases) {
        Snapshot snapshot = ready_snapshot();
        snapshot.update.status = c.status;
        // The version is set for every status, so the table also shows that only "ready" puts it
        // in the label.
        snapshot.update.version = "2.4.0";
        TrayModel model = tray_model_from_snapshot(snapshot);
        EXPECT_EQ(model.update_label, c.label) << c.status;
        EXPECT_EQ(model.update_enabled, c.enabled) << c.status;

        std::vector<TrayMenuItem> menu = tray_menu(model);
        // The item is found by its command, since its label changes with the status. This also
        // shows that a disabled item, as in "checking", keeps its command.
        auto update = std::find_if(menu.begin(), menu.end(),
            [](const TrayMenuItem& item) { return item.command && item.command->kind == Kind::Update; });
        // The separator before "Quit" stays with or without the item.
        ASSERT_GE(menu.size(), 2u);
        // The size must be asserted first: back() on an empty vector is undefined, and size() - 2
        // would wrap around to a huge index.
        EXPECT_EQ(menu.back().label, "Quit");
        // Without the item the menu ends in separator, "Quit", so the separator is at size() - 2.
        // With it the end is separator, update, "Quit", and the separator moves to size() - 3.
        if (c.label.empty()) {
            EXPECT_EQ(update, menu.end()) << c.status;
            EXPECT_EQ(menu[menu.size() - 2].type, TrayMenuItem::Type::Separator);
        } else {
            ASSERT_NE(update, menu.end()) << c.status;
            EXPECT_EQ(update->label, c.label);
            EXPECT_EQ(update->enabled, c.enabled);
            EXPECT_EQ(menu[menu.size() - 3].type, TrayMenuItem::Type::Separator);
        }
    }
}

TEST(TrayModel, AccountItemsOnlyForAgentsWithTwoSignedInPlanAccounts)
{
    Snapshot snapshot = ready_snapshot();
    // This reference points into the agents vector, and the push_back of the next row may move the
    // elements. Finish with it before then.
    AgentRow& claude = snapshot.host.agents[0];
    // Only two of the four count: "old" is signed out and "api" is billed by API. Two is just
    // enough for the agent to get its items.
    claude.accounts = {
        account("", "me@example.com", true, false, false),
        account("work", "", true, false, true),
        account("old", "old@example.com", false, false, false),
        account("api", "api@example.com", true, true, false),
    };
    AgentRow codex;
    codex.id = "codex";
    codex.label = "Codex";
    // Both accounts are signed in, but one is billed by API. That leaves a single plan account,
    // nothing to switch between, and so no items for Codex.
    codex.accounts = {
        account("", "", true, false, true),
        account("billing", "b@example.com", true, true, false),
    };
    snapshot.host.agents.push_back(codex);
    AgentRow antigravity;
    antigravity.id = "antigravity";
    antigravity.label = "Antigravity";
    antigravity.accounts = {
        account("", "", true, false, false),
        account("second", "", true, false, true),
    };
    snapshot.host.agents.push_back(antigravity);

    // The label shows the email if there is one. Without it, the account with the empty id is the
    // "usual account" and one with an id, such as "work", an "added account". The last field
    // follows the row's active flag.
    std::vector<TrayAccountItem> expected = {
        { "claude", "", "Claude Code: me@example.com", false },
        { "claude", "work", "Claude Code: added account", true },
        { "antigravity", "", "Antigravity: usual account", false },
        { "antigravity", "second", "Antigravity: added account", true },
    };
    EXPECT_EQ(tray_account_items(snapshot), expected);
    TrayModel model = tray_model_from_snapshot(snapshot);
    EXPECT_EQ(model.account_items, expected);

    std::vector<TrayMenuItem> menu = tray_menu(model);
    std::vector<TrayMenuItem> checks;
    for (const TrayMenuItem& item : menu)
        if (item.checkable)
            checks.push_back(item);
    ASSERT_EQ(checks.size(), 4u);
    EXPECT_TRUE(checks[0].enabled);
    EXPECT_FALSE(checks[0].checked);
    EXPECT_FALSE(checks[1].enabled) << "the account in use cannot be chosen again";
    EXPECT_TRUE(checks[1].checked);
    EXPECT_EQ(checks[1].command, (AppCommand { Kind::UseAccount, "claude", "work" }));
    // The empty account id is a real choice, the agent's usual account, and has to reach the
    // command unchanged.
    EXPECT_EQ(checks[2].command, (AppCommand { Kind::UseAccount, "antigravity", "" }));
}

TEST(TrayModel, MenuInOrderWithEveryPart)
{
    // The model is filled by hand so that every optional part of the menu is present at once.
    TrayModel model;
    model.status = "Ready: https://my_site.example";
    model.chats_running = true;
    model.account_items = { { "codex", "", "Codex: a_b@example.com", true }, { "codex", "x", "Codex: added account", false } };
    model.update_label = "Restart to update (1.2_3)";
    model.update_enabled = true;

    using Type = TrayMenuItem::Type;
    // The three flags are enabled, checkable and checked, so the account in use reads false, true,
    // true. A single underscore in a menu label marks an access key, which is why the status and
    // account labels double theirs: "my_site" becomes "my__site".
    std::vector<TrayMenuItem> expected = {
        { Type::Standard, "Ready: https://my__site.example", false, false, false, std::nullopt },
        { Type::Separator, "", true, false, false, std::nullopt },
        { Type::Standard, "Open Brelvane Desktop", true, false, false, AppCommand { Kind::OpenWindow, "", "" } },
        { Type::Standard, "Stop running chats", true, false, false, AppCommand { Kind::StopRunningChats, "", "" } },
        { Type::Separator, "", true, false, false, std::nullopt },
        { Type::Standard, "Codex: a__b@example.com", false, true, true, AppCommand { Kind::UseAccount, "codex", "" } },
        { Type::Standard, "Codex: added account", true, true, false, AppCommand { Kind::UseAccount, "codex", "x" } },
        { Type::Separator, "", true, false, false, std::nullopt },
        // The update label is used unchanged.
        { Type::Standard, "Restart to update (1.2_3)", true, false, false, AppCommand { Kind::Update, "", "" } },
        { Type::Standard, "Quit", true, false, false, AppCommand { Kind::Quit, "", "" } },
    };
    EXPECT_EQ(tray_menu(model), expected);

    // The starting model: the status line, open, and quit.
    std::vector<TrayMenuItem> start = tray_menu(tray_starting_model());
    // With no chats, accounts or update label, only the status line, a separator, "Open Brelvane
    // Desktop", a separator and "Quit" are left.
    ASSERT_EQ(start.size(), 5u);
    EXPECT_EQ(start[0].label, "Starting…");
    EXPECT_EQ(start[2].label, "Open Brelvane Desktop");
    EXPECT_EQ(start[3].type, Type::Separator);
    EXPECT_EQ(start[4].label, "Quit");
}

TEST(TrayModel, ToolTipCutAfter120Characters)
{
    // The prefix is 18 characters long and counts towards the limit of 120, which leaves 102 for
    // the status.
    const std::string prefix = "Brelvane Desktop: ";
    TrayModel model;
    model.status = std::string(130, 'a');
    std::string tip = tray_tool_tip(model);
    EXPECT_EQ(tip, prefix + std::string(120 - prefix.size(), 'a') + "…");
    // The ellipsis comes on top of the 120 characters kept, hence 121. It takes three bytes in
    // UTF-8, so size() would give 123.
    EXPECT_EQ(char_count(tip), 121u);

    // This is the edge of the rule: 18 + 102 is exactly 120, so nothing is cut and no ellipsis is
    // added.
    model.status = std::string(120 - prefix.size(), 'b');
    EXPECT_EQ(tray_tool_tip(model), prefix + model.status) << "120 characters are used whole";

    // Characters, not bytes: 130 two-byte characters are cut between two.
    model.status.clear();
    for (int i = 0; i < 130; ++i)
        model.status += "é";
    // All 102 characters that fit are kept, which is 204 bytes. A limit counted in bytes would
    // stop after 51 of them.
    tip = tray_tool_tip(model);
    std::string kept;
    for (size_t i = 0; i < 120 - prefix.size(); ++i)
        kept += "é";
    EXPECT_EQ(tip, prefix + kept + "…");
}

TEST(TrayModel, EqualityComparesEveryField)
{
    TrayModel base = tray_model_from_snapshot(ready_snapshot());
    // The changes below index account_items[0], so the base needs an item. It is in use and no
    // chats run, so that setting in_use to false and chats_running to true really alters the
    // model.
    base.account_items = { { "claude", "", "Claude Code: usual account", true } };
    // Each entry alters one thing, and the last one alters the number of items. A field added to
    // the model is covered only once it has an entry of its own here.
    std::vector<std::function<void(TrayModel&)>> changes = {
        [](TrayModel& m) { m.status += "!"; },
        [](TrayModel& m) { m.update_label = "Restart to update (9)"; },
        [](TrayModel& m) { m.update_enabled = !m.update_enabled; },
        [](TrayModel& m) { m.chats_running = true; },
        [](TrayModel& m) { m.account_items[0].agent = "codex"; },
        [](TrayModel& m) { m.account_items[0].account = "x"; },
        [](TrayModel& m) { m.account_items[0].label += "."; },
        [](TrayModel& m) { m.account_items[0].in_use = false; },
        [](TrayModel& m) { m.account_items.push_back(m.account_items[0]); },
    };
    EXPECT_EQ(base, base);
    for (size_t i = 0; i < changes.size(); ++i) {
        // A fresh copy for each change keeps the changes from adding up, so a failure names the
        // one field that the comparison passes over.
        TrayModel changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
    }
}

TEST(TrayIcon, TransparentImageGivesTransparentPixels)
{
    std::string png = png_of(256, 256, 4, std::vector<uint8_t>(256 * 256 * 4, 0));
    std::vector<TrayPixmap> pixmaps = tray_icon_pixmap(bytes_of(png));
    ASSERT_EQ(pixmaps.size(), 1u);
    EXPECT_EQ(pixmaps[0].width, 22);
    EXPECT_EQ(pixmaps[0].height, 22);
    // The alpha in each box adds up to 0, so an average weighted by alpha has nothing to divide
    // by. The expected result is zero in all four bytes.
    EXPECT_EQ(pixmaps[0].argb, std::vector<uint8_t>(22 * 22 * 4, 0));

    // Bytes that are no PNG, and no bytes at all, give an empty list of pixmaps.
    EXPECT_TRUE(tray_icon_pixmap(bytes_of("not a png")).empty());
    EXPECT_TRUE(tray_icon_pixmap({}).empty());
}

TEST(TrayIcon, AveragesColourByAlphaAndCoveragePlainly)
{
    // 44 by 44: every output pixel is a 2 by 2 box. The top left box holds one
    // opaque red pixel, one half-covered blue one and two empty ones: its
    // colour leans to red by alpha, its coverage is the plain mean.
    std::vector<uint8_t> rgba(44 * 44 * 4, 0);
    auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
        // The source is in rows of 44 pixels with four bytes each, so pixel (2, 1) starts at (44 +
        // 2) · 4 = 184. It is written as RGBA, while the pixmap is read back as ARGB.
        uint8_t* p = &rgba[static_cast<size_t>((y * 44 + x) * 4)];
        p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    };
    put(0, 0, 255, 0, 0, 255);
    put(1, 0, 0, 0, 255, 128);
    // The box at output (1, 0): four opaque grey pixels of 10, 20, 30, 40.
    put(2, 0, 10, 10, 10, 255);
    put(3, 0, 20, 20, 20, 255);
    put(2, 1, 30, 30, 30, 255);
    put(3, 1, 40, 40, 40, 255);
    std::vector<TrayPixmap> pixmaps = tray_icon_pixmap(bytes_of(png_of(44, 44, 4, rgba)));
    ASSERT_EQ(pixmaps.size(), 1u);
    const std::vector<uint8_t>& argb = pixmaps[0].argb;
    ASSERT_EQ(argb.size(), 1936u);
    // alpha (255 + 128) / 4 = 95; red 255·255 / 383 = 169; blue 128·255 / 383 = 85.
    EXPECT_EQ(std::vector<uint8_t>(argb.begin(), argb.begin() + 4), (std::vector<uint8_t> { 95, 169, 0, 85 }));
    // The second output pixel is bytes 4 to 7. Its box is fully opaque, so the colour is the plain
    // mean, (10 + 20 + 30 + 40) / 4 = 25.
    EXPECT_EQ(std::vector<uint8_t>(argb.begin() + 4, argb.begin() + 8), (std::vector<uint8_t> { 255, 25, 25, 25 }));
    EXPECT_EQ(std::vector<uint8_t>(argb.begin() + 8, argb.end()), std::vector<uint8_t>(argb.size() - 8, 0));

    // Grey, grey with alpha and RGB images read as the same colours.
    std::vector<TrayPixmap> grey = tray_icon_pixmap(bytes_of(png_of(22, 22, 1, std::vector<uint8_t>(22 * 22, 200))));
    ASSERT_EQ(grey.size(), 1u);
    // At 22 by 22 each box holds one source pixel, so the value comes through unchanged: grey 200
    // fills all three colours, and without an alpha channel the pixel is opaque.
    EXPECT_EQ(std::vector<uint8_t>(grey[0].argb.begin(), grey[0].argb.begin() + 4),
        (std::vector<uint8_t> { 255, 200, 200, 200 }));
    std::vector<uint8_t> grey_alpha;
    for (int i = 0; i < 22 * 22; ++i)
        grey_alpha.insert(grey_alpha.end(), { 60, 51 });
    std::vector<TrayPixmap> ga = tray_icon_pixmap(bytes_of(png_of(22, 22, 2, grey_alpha)));
    ASSERT_EQ(ga.size(), 1u);
    // The colour stays 60 and is not scaled by alpha, which would give 60 · 51 / 255 = 12.
    EXPECT_EQ(std::vector<uint8_t>(ga[0].argb.begin(), ga[0].argb.begin() + 4), (std::vector<uint8_t> { 51, 60, 60, 60 }));
    std::vector<uint8_t> rgb;
    for (int i = 0; i < 11 * 11; ++i)
        rgb.insert(rgb.end(), { 1, 2, 3 });
    // Here an output pixel spans only half a source pixel each way, so a box rounded down to whole
    // pixels could be empty. It still has to take at least one.
    std::vector<TrayPixmap> small = tray_icon_pixmap(bytes_of(png_of(11, 11, 3, rgb)));
    ASSERT_EQ(small.size(), 1u);
    EXPECT_EQ(std::vector<uint8_t>(small[0].argb.end() - 4, small[0].argb.end()), (std::vector<uint8_t> { 255, 1, 2, 3 }))
        << "a source smaller than the pixmap repeats its pixels";
}

TEST(TrayIcon, LargeBoxesDoNotOverflowTheColourSums)
{
    // 22 columns and 70000 rows per output row: every box holds 70000 opaque
    // white pixels, whose weighted colour sum passes 2^32.
    constexpr int kRows = 22 * 70000;
    // One grey channel keeps the image at 33,880,000 bytes, a quarter of what RGBA would need.
    std::string png = png_of(22, kRows, 1, std::vector<uint8_t>(static_cast<size_t>(22) * kRows, 255));
    std::vector<TrayPixmap> pixmaps = tray_icon_pixmap(bytes_of(png));
    ASSERT_EQ(pixmaps.size(), 1u);
    std::vector<uint8_t> white;
    for (int i = 0; i < 22 * 22; ++i)
        white.insert(white.end(), { 255, 255, 255, 255 });
    // The colour sum of a box is 70000 · 255 · 255 = 4,551,750,000. In 32 bits it would wrap to
    // 256,782,704, and divided by the alpha sum of 17,850,000 it would give 14 in place of 255.
    EXPECT_EQ(pixmaps[0].argb, white);
}
