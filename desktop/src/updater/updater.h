// The self-updater's record: how this copy of the program was installed,
// where its signed feed lives and which key signs it, and the update state
// the window and the tray show. The state is read and changed under one short
// lock; `on_change` is always called after that lock is released.
#pragma once

#include "base/result.h"
#include "updater/release_key.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace brelvane {

// The running AppImage file, as APPIMAGE names it.
struct AppImage {
    std::filesystem::path path;
    bool operator==(const AppImage&) const = default;
};

// Installed from a Debian package (a "package-type" file with "deb" lies
// beside the executable).
struct DebianPackage {
    bool operator==(const DebianPackage&) const = default;
};

using InstallKind = std::variant<AppImage, DebianPackage>;

// What the window and the tray show of the state.
struct UpdateStatus {
    // "off", "idle", "checking", "downloading", "ready", "current" or "error".
    std::string status;
    // The version being fetched or ready; empty until a download starts.
    std::string version;
    uint32_t percent = 0;
    bool operator==(const UpdateStatus&) const = default;
};

struct UpdateState {
    // "off", "idle", "checking", "downloading", "ready", "current" or "error".
    std::string status;
    // The version being fetched or ready; empty until a download starts.
    std::string version;
    uint32_t percent = 0;
    // The verified download waiting to be installed; set only with "ready".
    std::optional<std::filesystem::path> file;
    // What the feed said of that file, so the install can check it once more
    // right before it uses it: its size and its SHA-512 (64 raw bytes).
    uint64_t file_size = 0;
    std::string file_sha512;
};

// How long the updater waits for the network and between checks.
struct UpdaterTimings {
    std::chrono::milliseconds connect_limit { std::chrono::seconds(30) };
    // The whole feed request, from its start until its body has been read.
    std::chrono::milliseconds feed_limit { std::chrono::seconds(60) };
    // A file download ends when nothing arrived for this long, or when it
    // has run for download_limit in all. A release file is far larger than
    // the feed, so the feed's limit would fail any slow connection.
    std::chrono::milliseconds download_idle_limit { std::chrono::seconds(60) };
    std::chrono::milliseconds download_limit { std::chrono::hours(1) };
    // The periodic check: its first run after the start, then its period.
    std::chrono::milliseconds first_check_delay { std::chrono::seconds(60) };
    std::chrono::milliseconds check_period { std::chrono::seconds(21600) };
};

// What the updater reads of its surroundings at construction. Values are
// the variables' bytes; an unset variable is absent.
struct UpdaterEnvironment {
    // The running executable (/proc/self/exe); absent when unreadable.
    std::optional<std::filesystem::path> exe_path;
    // The bytes of the "package-type" file beside it; absent when unreadable.
    std::optional<std::string> package_type;
    std::optional<std::string> appdir;
    std::optional<std::string> appimage;
    std::optional<std::string> update_url;
    // The key that must have signed the feed, standard Base64: the one the
    // build was configured with. Tests bring their own; nothing in the
    // environment can replace it.
    std::string release_key { kReleasePublicKey };
    UpdaterTimings timings;

    // Reads a file, so it is taken before the runtime starts (or on the
    // blocking pool), never on a runtime worker.
    static UpdaterEnvironment from_environment();
};

// The bytes of the "package-type" file in the folder of `exe`; none when it
// cannot be read. Blocking.
std::optional<std::string> read_package_type(const std::filesystem::path& exe);

// The feed used when BRELVANE_UPDATE_URL gives none.
inline constexpr std::string_view kDefaultFeedBaseUrl = "https://updates.brelvane.com/brelvane-desktop/";

// The 32 bytes of an Ed25519 public key written in strict standard Base64;
// empty when the text does not decode to exactly 32 bytes.
std::string decode_release_key(std::string_view base64);

// How this copy was installed, from the environment alone; absent when it
// cannot update itself.
std::optional<InstallKind> detect_install_kind(const UpdaterEnvironment& environment);

class Updater;
enum class RestartMode;
// Installs the ready download (install.h).
Result<void> apply_update(Updater& updater, RestartMode mode, bool autostart);

class Updater {
public:
    // Reads nothing but `environment`; creates nothing.
    Updater(const std::filesystem::path& data_dir, std::string version, std::function<void()> on_change,
        const UpdaterEnvironment& environment);

    static std::shared_ptr<Updater> create(const std::filesystem::path& data_dir, std::string version,
        std::function<void()> on_change, const UpdaterEnvironment& environment = UpdaterEnvironment::from_environment());

    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    const std::optional<InstallKind>& install_kind() const { return m_install_kind; }
    // Always ends with "/".
    const std::string& feed_base_url() const { return m_feed_base_url; }
    // 32 bytes, or empty when the configured key does not decode.
    const std::string& release_key() const { return m_release_key; }
    const UpdaterTimings& timings() const { return m_timings; }
    const std::string& version() const { return m_version; }
    const std::filesystem::path& updates_dir() const { return m_updates_dir; }
    // Whether an install runs or has succeeded in this process.
    bool installing() const { return m_installing.load(); }

    // The status, version and percent the window and the tray show.
    UpdateStatus update_status() const;

    // Whether a verified download waits. `unattended`: for an install nobody
    // asked for (on quit, when idle), which only an AppImage allows.
    bool update_ready(bool unattended) const;

    // A verified download of `version` at `file` waits to be installed; `size`
    // and `sha512` (64 raw bytes) are what the feed said of it.
    void set_ready(std::filesystem::path file, std::string version, uint64_t size, std::string sha512);

    // A copy of the whole state, the ready file's facts included.
    UpdateState state() const;

    // Steps of a check. Each changes the state under its lock and then calls
    // `on_change`.
    //
    // Starts a check: "checking", unless a check runs already or an update is
    // ready (or updates are off); false then, and nothing changes.
    bool begin_check();
    // A newer version's file is being fetched: "downloading" at 0 percent.
    void set_downloading(std::string version);
    // The download's progress, in place.
    void set_percent(uint32_t percent);
    // The check ended without an update ("current") or with a failure
    // ("error"); the version and percent stay as they were.
    void set_current();
    void set_failed();

private:
    std::optional<InstallKind> m_install_kind;
    std::string m_feed_base_url;
    std::string m_release_key;
    std::string m_version;
    std::filesystem::path m_updates_dir;
    std::function<void()> m_on_change;
    UpdaterTimings m_timings;
    mutable std::mutex m_state_mutex;
    UpdateState m_state;
    std::atomic<bool> m_installing { false };

    // The one install of the ready file per process: callers that come while
    // it runs wait for it and share its outcome; after a success every later
    // call succeeds at once, after a failure the next call tries again.
    friend Result<void> apply_update(Updater& updater, RestartMode mode, bool autostart);
    std::mutex m_install_mutex;
    bool m_installed = false;
    // The outcome of the install that runs; valid only while one runs.
    std::shared_future<Result<void>> m_install_running;
};

}  // namespace brelvane
