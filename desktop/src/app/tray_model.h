// What the tray shows, derived from the app's state, and the menu built from
// it. Everything here is pure: the tray service (tray.h) serves the result on
// the session bus, publishing hands it a new model only when one changed.
#pragma once

#include "app/app_command.h"
#include "protocol/window_messages.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

struct TrayAccountItem {
    std::string agent;
    // Empty for the agent's default account.
    std::string account;
    std::string label;
    // The account the agent's new chats run on.
    bool in_use = false;
    bool operator==(const TrayAccountItem&) const = default;
};

struct TrayModel {
    std::string status;
    // Empty: no update item.
    std::string update_label;
    std::vector<TrayAccountItem> account_items;
    bool chats_running = false;
    bool update_enabled = false;
    bool operator==(const TrayModel&) const = default;
};

// The model the tray starts with, before the app has published anything.
TrayModel tray_starting_model();

TrayModel tray_model_from_snapshot(const Snapshot& snapshot);

// One check item for each signed-in plan account of every agent that has
// at least two of them.
std::vector<TrayAccountItem> tray_account_items(const Snapshot& snapshot);

// The title of the item's tool tip: at most 120 characters of the text, then
// an ellipsis when it was longer.
std::string tray_tool_tip(const TrayModel& model);

// One entry of the tray menu, in the form the menu protocol shows it.
struct TrayMenuItem {
    enum class Type : uint8_t { Standard, Separator };
    Type type = Type::Standard;
    std::string label;
    bool enabled = true;
    // A check item shows a check mark when `checked`.
    bool checkable = false;
    bool checked = false;
    // What activating the item posts; absent for the status line and
    // separators.
    std::optional<AppCommand> command;
    bool operator==(const TrayMenuItem&) const = default;
};

// The menu's items in order.
std::vector<TrayMenuItem> tray_menu(const TrayModel& model);

// A label for the menu: a single "_" marks a mnemonic there, so each one is
// doubled to show as itself.
std::string escape_menu_label(std::string_view label);

}  // namespace brelvane
