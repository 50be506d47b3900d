// The window-to-app direction of the window protocol: one request line per
// user action that needs the app, carrying the window's own number for it and
// one of the commands below, whose fields stand beside "id" and "cmd".
#pragma once

#include "base/result.h"
#include "base/strict_json.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// In the fixed order of the protocol: a command may be sent as its position.
enum class CommandKind : uint8_t {
    selectAgent,
    refreshAgent,
    setModelEnabled,
    setDefaultModel,
    installAgent,
    cancelInstall,
    signIn,
    addAccount,
    useAccount,
    removeAccount,
    setSwitchAtLimit,
    sendSignInCode,
    cancelSignIn,
    pair,
    connectWithBrowser,
    cancelConnect,
    unpair,
    reconnect,
    updateSettings,
    stopTurn,
    openExternal,
    checkForUpdates,
    restartToUpdate,
    updateAgent,
    updateAllAgents,
    cancelAgentUpdate,
};

inline constexpr size_t kCommandKinds = 26;

std::string_view command_tag(CommandKind kind);

// One command; only the fields of its kind are written and read, the others
// stay at their defaults.
struct Command {
    CommandKind kind = CommandKind::refreshAgent;
    std::string provider;
    std::string model;
    std::string account;
    std::string code;
    std::string text;
    std::string key;
    std::string url;
    bool enabled = false;
    bool on = false;
    bool staging = false;
    std::optional<bool> onboarded;
    std::optional<bool> autostart;

    bool operator==(const Command&) const = default;

    // Reads the members of a request other than "id". Texts are moved out of
    // `values`: a request line may carry megabytes.
    static Result<Command> deserialize(const std::vector<std::string>& keys, std::vector<JsonNode>& values);
};

struct Request {
    uint64_t id = 0;
    Command command;
    bool operator==(const Request&) const = default;
};

// The request as one compact JSON object, without a line end.
std::string request_json(uint64_t id, const Command& command);

// One line from the window (or from standard input in headless mode).
Result<Request> parse_request(std::string_view line);

// The window's side: numbers its commands from 1 and writes them once per
// frame.
class RequestWriter {
public:
    // `smoke`: the window draws sample screens and serves no app; commands
    // are dropped unnumbered.
    explicit RequestWriter(bool smoke = false) : m_smoke(smoke) {}

    // Writes every command of `outgoing`, leaving it empty. `write_line` gets
    // each line with its "\n" and says whether writing and flushing worked.
    // Returns false when any write failed (the window then closes); the
    // remaining commands are handled all the same.
    bool write_pending(std::vector<Command>& outgoing, const std::function<bool(std::string_view)>& write_line);

    // The id of the last pair request written, until its reply arrives.
    std::optional<uint64_t>& pair_id() { return m_pair_id; }
    uint64_t next_id() const { return m_next_id; }

private:
    bool m_smoke;
    uint64_t m_next_id = 1;
    std::optional<uint64_t> m_pair_id;
};

}  // namespace brelvane
