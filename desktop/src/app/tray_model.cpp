/*
 * Derives what the tray shows in two stages: a Snapshot becomes a TrayModel, then the model
 * becomes tool tip text and a menu. The menu and the tool tip read the model alone, so whatever
 * they show has to be put there first. Labels stay raw in the model and underscores are doubled
 * while the menu is built, which leaves the tool tip with the plain text.
 */
#include "app/tray_model.h"

#include "base/utf8.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

constexpr size_t kToolTipChars = 120;

// The first condition that holds decides the text, so the order ranks them: no ready agent, no
// pairing, the relay's state, and only then running chats and tabs. A chat that runs while the
// relay is connecting therefore shows as connecting, not as running.
std::string tray_status(const Snapshot& snapshot)
{
    const HostSnapshot& host = snapshot.host;
    bool any_ready = false;
    for (const AgentRow& row : host.agents)
        any_ready = any_ready || row.ready;
    // An empty agent list also ends here, so the label comes from `host.agent` and not from a row.
    if (!any_ready)
        return "Setup needed: " + host.agent.label;
    if (!snapshot.pairing.paired)
        return "Setup needed: connect to Brelvane";
    switch (host.relay.state) {
    case RelayStatus::connecting:
    case RelayStatus::error:
        return "Connecting to Brelvane…";
    case RelayStatus::replaced:
        return "Standby: another Brelvane Desktop is connected";
    case RelayStatus::idle:
    case RelayStatus::refused:
        return "Not connected";
    case RelayStatus::connected:
        break;
    }
    if (!host.turns.empty()) {
        size_t n = host.turns.size();
        return fmt::format("Running {} chat{}", n, n == 1 ? "" : "s");
    }
    const std::vector<Tab>& tabs = host.relay.tabs;
    if (tabs.empty())
        return "Ready (no Brelvane tab connected)";
    if (tabs.size() == 1)
        return "Ready: " + tabs.front().site_url;
    return fmt::format("Ready: {} WordPress tabs", tabs.size());
}

}  // namespace

TrayModel tray_starting_model()
{
    TrayModel model;
    model.status = "Starting…";
    return model;
}

std::vector<TrayAccountItem> tray_account_items(const Snapshot& snapshot)
{
    std::vector<TrayAccountItem> items;
    for (const AgentRow& row : snapshot.host.agents) {
        // Counted before any item is added, because the threshold concerns the whole row: one plan
        // account beside one with API billing counts as 1 and gives no items, while two plan
        // accounts give two.
        size_t plan_accounts = 0;
        for (const AccountRow& account : row.accounts)
            plan_accounts += account.signed_in && !account.api_billing ? 1 : 0;
        if (plan_accounts < 2)
            continue;
        for (const AccountRow& account : row.accounts) {
            if (!account.signed_in || account.api_billing)
                continue;
            std::string name = account.email;
            if (name.empty())
                name = account.id.empty() ? "usual account" : "added account";
            items.push_back(TrayAccountItem {
                .agent = row.id,
                .account = account.id,
                .label = row.label + ": " + name,
                .in_use = account.active,
            });
        }
    }
    return items;
}

TrayModel tray_model_from_snapshot(const Snapshot& snapshot)
{
    TrayModel model;
    model.status = tray_status(snapshot);
    model.account_items = tray_account_items(snapshot);
    model.chats_running = !snapshot.host.turns.empty();
    // "off" leaves the label empty, which keeps the item out of the menu. A status not named below
    // still shows "Check for updates", but disabled.
    const std::string& update = snapshot.update.status;
    if (update == "ready") {
        model.update_label = "Restart to update (" + snapshot.update.version + ")";
        model.update_enabled = true;
    } else if (update != "off") {
        model.update_label = "Check for updates";
        model.update_enabled = update == "idle" || update == "current" || update == "error";
    }
    return model;
}

std::string tray_tool_tip(const TrayModel& model)
{
    std::string title = "Brelvane Desktop: " + model.status;
    // Measured in characters, not bytes, so the cut never splits a UTF-8 sequence. The prefix
    // takes 18 characters: a status of 110 makes 128, which is cut to 120 and ends up as 121 with
    // the ellipsis.
    if (char_count(title) <= kToolTipChars)
        return title;
    std::string cut(truncate_chars(title, kToolTipChars));
    cut += "…";
    return cut;
}

std::string escape_menu_label(std::string_view label)
{
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        out += c;
        if (c == '_')
            out += '_';
    }
    return out;
}

std::vector<TrayMenuItem> tray_menu(const TrayModel& model)
{
    using Kind = AppCommand::Kind;
    auto separator = [] { return TrayMenuItem { .type = TrayMenuItem::Type::Separator }; };
    auto action = [](std::string label, AppCommand command) {
        return TrayMenuItem { .label = std::move(label), .command = std::move(command) };
    };

    std::vector<TrayMenuItem> menu;
    menu.push_back(TrayMenuItem { .label = escape_menu_label(model.status), .enabled = false });
    menu.push_back(separator());
    menu.push_back(action("Open Brelvane Desktop", AppCommand { .kind = Kind::OpenWindow }));
    if (model.chats_running)
        menu.push_back(action("Stop running chats", AppCommand { .kind = Kind::StopRunningChats }));
    if (!model.account_items.empty()) {
        menu.push_back(separator());
        for (const TrayAccountItem& item : model.account_items) {
            TrayMenuItem entry = action(escape_menu_label(item.label),
                AppCommand { .kind = Kind::UseAccount, .agent = item.agent, .account = item.account });
            entry.checkable = true;
            entry.checked = item.in_use;
            // The account in use cannot be chosen again.
            entry.enabled = !item.in_use;
            menu.push_back(std::move(entry));
        }
    }
    // Added with or without an update item, so the closing group always stands apart from the
    // entries above.
    menu.push_back(separator());
    if (!model.update_label.empty()) {
        TrayMenuItem entry = action(model.update_label, AppCommand { .kind = Kind::Update });
        entry.enabled = model.update_enabled;
        menu.push_back(std::move(entry));
    }
    menu.push_back(action("Quit", AppCommand { .kind = Kind::Quit }));
    return menu;
}

}  // namespace brelvane
