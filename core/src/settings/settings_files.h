// The two documents of the data directory, settings.json and sessions.json:
// their typed form, their strict readers, their byte-exact writers, and the
// private atomic write both are saved with.
#pragma once

#include "base/result.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <vector>

namespace brelvane {

// One agent's accounts: the one new chats run on (empty: the agent's default
// account) and the added account ids in the order they were added.
struct AgentAccounts {
    std::string active;
    std::vector<std::string> added;

    bool operator==(const AgentAccounts&) const = default;
};

// settings.json. The fields are written in this order, then `other_keys`:
// top-level members this program does not define, kept as they were read.
struct SettingsData {
    std::string relay_url;
    std::string token_cipher;
    std::string token_plain;
    bool onboarded = false;
    bool autostart = false;
    std::string provider;
    std::vector<std::string> disabled_models;
    std::string default_model;
    std::map<std::string, AgentAccounts> accounts;  // by agent id
    bool switch_at_limit = false;
    std::map<std::string, nlohmann::json> other_keys;

    bool operator==(const SettingsData&) const = default;
};

// The agent session of one chat; `used_at` is in Unix milliseconds.
struct SessionEntry {
    std::string session_id;
    uint64_t used_at = 0;

    bool operator==(const SessionEntry&) const = default;
};

// sessions.json: chat key → entry.
using SessionMap = std::unordered_map<std::string, SessionEntry>;

// The readers take the whole text and refuse it as a whole when any rule is
// broken. The error says which rule, never what the document holds.
Result<SettingsData> parse_settings(std::string_view text);
Result<SessionMap> parse_sessions(std::string_view text);

// The exact bytes of each file: two-space indented JSON without a final
// newline. Text that is not valid UTF-8 is written with U+FFFD in place of
// each invalid sequence, so the file always reads back. Sessions come out
// ordered by chat key.
std::string serialize_settings(const SettingsData& data);
std::string serialize_sessions(const SessionMap& sessions);

// Creates or truncates `path` for writing only, close-on-exec, and leaves it
// with mode 0600 whatever mode it had; refuses to follow a symbolic link at
// `path`. Errors read "<reason> (os error N)".
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Where the atomic write of `target` puts its bytes first: the target's
// extension replaced by "<pid>.tmp" ("settings.json" → "settings.4242.tmp",
// "sessions" → "sessions.4242.tmp").
std::filesystem::path temporary_path(const std::filesystem::path& target, pid_t pid);

// Removes from `dir` the temporary files of atomic writes of the targets
// named `stems` (file names without their extension, "settings") whose
// process no longer runs: "<stem>.<pid>.tmp". Such a file is left by a
// process killed in the middle of a save, and may hold the agent token. The
// file of a running process (this one included) is kept. Gives the names
// removed.
std::vector<std::string> remove_stale_temporaries(
    const std::filesystem::path& dir, const std::vector<std::string_view>& stems);

// Replaces `target` with a file of mode 0600 holding `bytes`, so that a reader
// sees either the old file or the new one. Missing parent folders are created
// with mode 0700. The bytes are flushed to disk before the rename; on any
// failure the temporary file is removed and the target is left as it was.
// Two writes of the same target must not overlap (the settings store's one
// writer per file sees to that).
Result<void> write_private_atomic(const std::filesystem::path& target, std::string_view bytes);

Result<void> save_settings(const std::filesystem::path& path, const SettingsData& data);
Result<void> save_sessions(const std::filesystem::path& path, const SessionMap& sessions);

// How reading a document from disk went. Only `Missing` and `Loaded` are safe
// to overwrite without further thought: a refused file still holds the user's
// data (keep a copy with `preserve_refused_file` first), and a file that exists
// but cannot be read must not be overwritten at all.
enum class FileStatus {
    Loaded,
    Missing,
    Unreadable,
    Refused,
};

struct SettingsFile {
    FileStatus status = FileStatus::Missing;
    SettingsData data;    // the defaults unless Loaded
    std::string problem;  // the OS error or the broken rule, for a diagnostic
};

struct SessionsFile {
    FileStatus status = FileStatus::Missing;
    SessionMap sessions;  // empty unless Loaded
    std::string problem;
};

SettingsFile load_settings_file(const std::filesystem::path& path);
SessionsFile load_sessions_file(const std::filesystem::path& path);

// Copies the file at `path` to "<path>.invalid-<unix ms>" with mode 0600 and
// writes one line to stderr saying where the copy is (or why there is none),
// with `reason` (a `problem` from a load). Gives the copy's path.
// `context` starts the diagnostic line ("settings", "sessions").
Result<std::filesystem::path> preserve_refused_file(
    const std::filesystem::path& path, std::string_view reason, std::string_view context);

}  // namespace brelvane
