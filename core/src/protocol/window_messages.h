// The app-to-window direction of the window protocol: the three message
// forms, the records the app fills in the state, the line writer and the
// window's reader of those lines. Every line is one compact JSON object; the
// forms carry no tag and are told apart by their keys.
#pragma once

#include "base/json_writer.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "host/host_snapshot.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brelvane {

struct AppInfo {
    std::string version;
    std::string platform;
    bool onboarded = false;
    bool autostart = false;
    bool key_store = false;
    bool switch_at_limit = false;
    bool operator==(const AppInfo&) const = default;
};

struct BrowserConnect {
    bool running = false;
    std::string url;
    std::string error;
    bool operator==(const BrowserConnect&) const = default;
};

struct PairingInfo {
    bool paired = false;
    std::string relay_url;
    bool staging = false;
    BrowserConnect browser;
    bool operator==(const PairingInfo&) const = default;
};

struct InstallInfo {
    bool running = false;
    // The last at most 6000 bytes of the install output.
    std::string log;
    std::optional<int32_t> code;
    bool operator==(const InstallInfo&) const = default;
};

struct LoginInfo {
    bool running = false;
    std::string url;
    // The last at most 2000 bytes of the run's output.
    std::string log;
    std::string error;
    bool adding = false;
    std::string added;
    bool operator==(const LoginInfo&) const = default;
};

struct UpdateInfo {
    // "off", "idle", "checking", "downloading", "ready", "current" or "error".
    std::string status = "off";
    std::string version;
    uint32_t percent = 0;
    bool operator==(const UpdateInfo&) const = default;
};

UpdateInfo update_info_default();

// The whole user-interface state: the app's own records, then the host's.
struct Snapshot {
    AppInfo app;
    PairingInfo pairing;
    InstallInfo install;
    LoginInfo login;
    UpdateInfo update;
    std::string account_error;
    HostSnapshot host;

    // Reads the value of "state"; only an object.
    static Result<Snapshot> deserialize(const JsonNode& node);
};

bool operator==(const Snapshot& a, const Snapshot& b);

struct PairResult {
    bool ok = false;
    std::string error;
    bool operator==(const PairResult&) const = default;
};

struct ToWindow {
    struct State {
        std::unique_ptr<Snapshot> snapshot;
    };
    struct Reply {
        uint64_t reply = 0;
        PairResult result;
    };
    struct Focus {
        bool focus = true;
    };

    std::variant<State, Reply, Focus> form;

    bool is_state() const { return std::holds_alternative<State>(form); }

    // Appends the message as one compact JSON object, without a line end.
    void serialize(std::string& out) const;
};

// The message in a new text.
std::string to_window_json(const ToWindow& message);

// One line the window received, line end and surrounding white space
// already removed: the first form that reads, tried as State, Reply, Focus.
Result<ToWindow> parse_to_window(std::string_view line);

// The texts of one batch the window writer takes from its channel, as it
// writes them: every state but the batch's last is left out, everything else
// keeps its order.
std::vector<std::string> batch_window_texts(std::vector<std::string> batch);

// The command's "cmd" member (the object writers are base/json_writer's).
void write_cmd_tag(JsonObjectWriter& writer, std::string_view tag);

}  // namespace brelvane
