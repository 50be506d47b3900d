/*
 * Settles once, at construction, how this copy can be updated, then keeps the progress of checks
 * and downloads for other threads to read. The environment's facts pass through free functions
 * that pick the install kind, the feed address and the key. After that a check runs from
 * begin_check through set_downloading and set_percent to set_ready, or ends early in set_current
 * or set_failed. begin_check alone tests the status before changing it; the other steps trust
 * their caller to keep this order.
 */
#include "updater/updater.h"

#include "base/base64.h"
#include "base/files.h"
#include "base/utf8.h"

#include <cstdlib>
#include <system_error>

namespace brelvane {

namespace {

std::optional<std::string> env_bytes(const char* name)
{
    if (const char* value = std::getenv(name))
        return std::string(value);
    return std::nullopt;
}

// Whether `path` lies in `folder`, compared by whole components: "/tmp/app2"
// is not under "/tmp/app". A trailing "/" on either changes nothing.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& folder)
{
    // A path with a trailing "/" iterates with an empty last component: "/tmp/app/" gives "/",
    // "tmp", "app" and "". Compared as it stands, that empty part would match nothing in the
    // longer path.
    auto skip_empty = [](std::filesystem::path::const_iterator it, std::filesystem::path::const_iterator end) {
        while (it != end && it->empty())
            ++it;
        return it;
    };
    auto p = skip_empty(path.begin(), path.end());
    auto f = skip_empty(folder.begin(), folder.end());
    while (f != folder.end()) {
        if (p == path.end() || *p != *f)
            return false;
        p = skip_empty(++p, path.end());
        f = skip_empty(++f, folder.end());
    }
    return true;
}

std::string choose_feed_base_url(const std::optional<std::string>& configured)
{
    // A configured address without the final "/" is not repaired but dropped for the default,
    // which keeps the promise made by feed_base_url().
    if (configured && !configured->empty() && configured->back() == '/' && is_valid_utf8(*configured))
        return *configured;
    return std::string(kDefaultFeedBaseUrl);
}

}  // namespace

UpdaterEnvironment UpdaterEnvironment::from_environment()
{
    UpdaterEnvironment environment;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        // This must come before the move below, which empties `exe`. If the link can't be read,
        // both fields stay absent and detect_install_kind finds no kind.
        environment.package_type = read_package_type(exe);
        environment.exe_path = std::move(exe);
    }
    environment.appdir = env_bytes("APPDIR");
    environment.appimage = env_bytes("APPIMAGE");
    environment.update_url = env_bytes("BRELVANE_UPDATE_URL");
    return environment;
}

std::optional<std::string> read_package_type(const std::filesystem::path& exe)
{
    auto bytes = read_file(exe.parent_path() / "package-type");
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

std::string decode_release_key(std::string_view base64)
{
    auto key = decode_base64_strict(base64);
    // A failed decode and a wrong length end alike in the empty string, so callers have one value
    // to test for.
    if (!key || key->size() != 32)
        return {};
    return std::move(*key);
}

std::optional<InstallKind> detect_install_kind(const UpdaterEnvironment& environment)
{
    if (!environment.exe_path)
        return std::nullopt;
    const std::filesystem::path& exe = *environment.exe_path;
    if (exe.empty() || exe == exe.root_path())
        return std::nullopt;

    // Child processes inherit APPDIR and APPIMAGE, so a program started from some other AppImage
    // sees that one's values. Requiring the executable to lie inside APPDIR rules this out. An
    // empty APPDIR has no components and would contain every path, hence the separate test.
    if (environment.appdir && !environment.appdir->empty() && starts_with_components(exe, *environment.appdir)
        && environment.appimage) {
        std::error_code ec;
        std::filesystem::path appimage(*environment.appimage);
        if (std::filesystem::is_regular_file(appimage, ec))
            return AppImage { std::move(appimage) };
    }

    const auto& package_type = environment.package_type;
    // Trimming lets a file that ends in a line break, "deb\n", still match.
    if (package_type && is_valid_utf8(*package_type) && trim_white_space(*package_type) == "deb")
        return DebianPackage {};
    return std::nullopt;
}

Updater::Updater(const std::filesystem::path& data_dir, std::string version, std::function<void()> on_change,
    const UpdaterEnvironment& environment)
    : m_install_kind(detect_install_kind(environment))
    , m_feed_base_url(choose_feed_base_url(environment.update_url))
    , m_release_key(decode_release_key(environment.release_key))
    , m_version(std::move(version))
    , m_updates_dir(data_dir / "updates")
    , m_on_change(std::move(on_change))
    , m_timings(environment.timings)
{
    // begin_check refuses "off", so a copy with no install kind never starts a check.
    m_state.status = m_install_kind ? "idle" : "off";
}

std::shared_ptr<Updater> Updater::create(const std::filesystem::path& data_dir, std::string version,
    std::function<void()> on_change, const UpdaterEnvironment& environment)
{
    return std::make_shared<Updater>(data_dir, std::move(version), std::move(on_change), environment);
}

UpdateStatus Updater::update_status() const
{
    std::lock_guard lock(m_state_mutex);
    return UpdateStatus { m_state.status, m_state.version, m_state.percent };
}

UpdateState Updater::state() const
{
    std::lock_guard lock(m_state_mutex);
    return m_state;
}

bool Updater::update_ready(bool unattended) const
{
    bool has_file;
    {
        std::lock_guard lock(m_state_mutex);
        has_file = m_state.file.has_value();
    }
    // A waiting Debian package gives true for an attended install and false for an unattended one,
    // since pkexec may have to ask for a password.
    if (unattended && !(m_install_kind && std::holds_alternative<AppImage>(*m_install_kind)))
        return false;
    return has_file;
}

void Updater::set_ready(std::filesystem::path file, std::string version, uint64_t size, std::string sha512)
{
    {
        // File, size and hash change under one lock, so state() can't return one download's file
        // with another's hash.
        std::lock_guard lock(m_state_mutex);
        m_state.status = "ready";
        m_state.version = std::move(version);
        m_state.percent = 100;
        m_state.file = std::move(file);
        m_state.file_size = size;
        m_state.file_sha512 = std::move(sha512);
    }
    // The mutex is not recursive: a callback that reads update_status() would deadlock if the lock
    // were still held. Calling an empty std::function would throw.
    if (m_on_change)
        m_on_change();
}

bool Updater::begin_check()
{
    {
        std::lock_guard lock(m_state_mutex);
        const std::string& status = m_state.status;
        // Test and change share one lock, so of two callers arriving together just one gets true.
        if (status != "idle" && status != "current" && status != "error")
            return false;
        m_state.status = "checking";
    }
    if (m_on_change)
        m_on_change();
    return true;
}

void Updater::set_downloading(std::string version)
{
    {
        std::lock_guard lock(m_state_mutex);
        m_state.status = "downloading";
        m_state.version = std::move(version);
        m_state.percent = 0;
    }
    if (m_on_change)
        m_on_change();
}

// Stores the number as given and notifies even when it has not changed.
void Updater::set_percent(uint32_t percent)
{
    {
        std::lock_guard lock(m_state_mutex);
        m_state.percent = percent;
    }
    if (m_on_change)
        m_on_change();
}

void Updater::set_current()
{
    {
        std::lock_guard lock(m_state_mutex);
        m_state.status = "current";
    }
    if (m_on_change)
        m_on_change();
}

// Like set_current, this returns to a status that begin_check accepts. A check that ended without
// either, or set_ready, would stay at "checking" and block later ones.
void Updater::set_failed()
{
    {
        std::lock_guard lock(m_state_mutex);
        m_state.status = "error";
    }
    if (m_on_change)
        m_on_change();
}

}  // namespace brelvane
