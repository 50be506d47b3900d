// The host's part of the window state: one owned value built from one moment
// of the host's state, which the app copies into every state it publishes.
// Its wire form is snapshot_json.h's.
#pragma once

#include "host/host.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brelvane {

struct AuthStatus {
    bool logged_in = false;
    std::string email;
    std::string plan;
    bool api_billing = false;
    bool operator==(const AuthStatus&) const = default;
};

// The selected agent.
struct ActiveAgent {
    std::string id;
    std::string label;
    std::string vendor;
    // The subscription the agent signs in with.
    std::string account;
    std::string docs_url;
    std::string install_command;
    bool checked = false;
    std::string path;
    std::string version;
    std::optional<AuthStatus> auth;
    std::string error;
    bool ready = false;
    bool operator==(const ActiveAgent&) const = default;
};

struct AccountRow {
    std::string id;
    std::string email;
    std::string plan;
    bool signed_in = false;
    bool api_billing = false;
    bool active = false;
    // Unix milliseconds until which the account is at its usage limit; 0 when
    // it is not.
    uint64_t limited_until = 0;
    bool removing = false;
    bool operator==(const AccountRow&) const = default;
};

struct ModelRow {
    std::string id;
    std::string label;
    bool enabled = false;
    bool is_default = false;
    bool operator==(const ModelRow&) const = default;
};

struct AgentUpdate {
    std::string latest;
    bool available = false;
    bool can_update = false;
    std::string command;
    std::string status;
    std::string message;
    std::string log;
    bool operator==(const AgentUpdate&) const = default;
};

struct AgentRow {
    std::string id;
    std::string label;
    std::string vendor;
    std::string account;
    bool ready = false;
    bool installed = false;
    std::string version;
    std::string plan;
    std::string email;
    bool private_sign_in = false;
    std::vector<AccountRow> accounts;
    std::vector<ModelRow> models;
    AgentUpdate update;
    bool operator==(const AgentRow&) const = default;
};

// An admitted chat turn.
struct RunningTurn {
    std::string key;
    uint64_t chat_id = 0;
    std::string site_url;
    std::string prompt;
    std::string provider;
    std::string model;
    uint64_t started_at = 0;
    std::string activity;
    bool operator==(const RunningTurn&) const = default;
};

struct RecentTurn {
    uint64_t chat_id = 0;
    std::string site_url;
    std::string prompt;
    std::string provider;
    std::string model;
    uint64_t started_at = 0;
    uint64_t ended_at = 0;
    std::string status;
    std::string error;
    bool operator==(const RecentTurn&) const = default;
};

struct HostSnapshot {
    ActiveAgent agent;
    std::vector<AgentRow> agents;
    RelayInfo relay;
    std::vector<RunningTurn> turns;
    std::vector<RecentTurn> recent;
    // Newest first, at most 50.
    std::vector<LogEntry> log;
};

bool operator==(const RelayInfo& a, const RelayInfo& b);
bool operator==(const LogEntry& a, const LogEntry& b);
bool operator==(const HostSnapshot& a, const HostSnapshot& b);

inline constexpr size_t kSnapshotLogEntries = 50;
inline constexpr size_t kSnapshotUpdateLogBytes = 6000;

// Built under the host state's lock in one pass; never waits.
HostSnapshot host_snapshot(Host& host);

}  // namespace brelvane
