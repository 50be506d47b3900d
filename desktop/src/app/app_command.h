// What the tray, the single-instance listener, the signal watcher and the
// app's quit callback ask of the GUI app's main loop: its command channel
// carries these, one at a time.
#pragma once

#include <cstdint>
#include <string>

namespace brelvane {

struct AppCommand {
    enum class Kind : uint8_t {
        // Focus the open window or start one.
        OpenWindow,
        // Stop every chat turn that runs.
        StopRunningChats,
        // Run the agent's new chats on this account.
        UseAccount,
        // Install the ready update and restart, else look for one.
        Update,
        // Leave the loop and stop the app.
        Quit,
    };
    Kind kind = Kind::OpenWindow;
    // UseAccount only: the agent's id and the account's (empty for the
    // agent's default account).
    std::string agent;
    std::string account;
    bool operator==(const AppCommand&) const = default;
};

}  // namespace brelvane
