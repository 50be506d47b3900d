// The host's part of the window state on the wire: six members ("agent",
// "agents", "relay", "turns", "recent", "log") of the state object, written
// compact with every key of every record in its fixed order, and read back
// strictly: a key given twice, a value of the wrong JSON type or a missing
// required key fails the whole state. Readers also take a record as the
// array of its values in key order, and skip keys they do not know.
#pragma once

#include "base/json_writer.h"
#include "base/result.h"
#include "base/strict_json.h"
#include "host/host_snapshot.h"

#include <string>
#include <string_view>

namespace brelvane {

// Appends the six members to an object being written, after the members
// already in it (the state object's own).
void write_host_snapshot_members(JsonObjectWriter& writer, const HostSnapshot& snapshot);

// The six members as an object of their own.
std::string host_snapshot_json(const HostSnapshot& snapshot);

// Reads the six members from the state object; every other member is
// skipped, whatever it holds.
Result<HostSnapshot> read_host_snapshot(const JsonNode& state_object);

// Record readers, for the state reader and its tests.
Result<ActiveAgent> read_active_agent(const JsonNode& node);
Result<AuthStatus> read_auth_status(const JsonNode& node);
Result<AgentRow> read_agent_row(const JsonNode& node);
Result<AccountRow> read_account_row(const JsonNode& node);
Result<ModelRow> read_model_row(const JsonNode& node);
Result<AgentUpdate> read_agent_update(const JsonNode& node);
Result<RelayInfo> read_relay_info(const JsonNode& node);
Result<AgentInfo> read_agent_info(const JsonNode& node);
Result<Tab> read_tab(const JsonNode& node);
Result<RunningTurn> read_running_turn(const JsonNode& node);
Result<RecentTurn> read_recent_turn(const JsonNode& node);
Result<LogEntry> read_log_entry(const JsonNode& node);
Result<RelayStatus> read_relay_state(const JsonNode& node);

}  // namespace brelvane
