#include "settings/settings.h"

#include "base/files.h"
#include "base/runtime.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/random.h>
#include <sys/stat.h>

namespace brelvane {

namespace {

// How many settings store locks the current thread holds (0 or 1: no
// operation takes a second lock while holding one).
thread_local int t_store_locks_held = 0;

// Whether something exists at `path` (or might: a failure other than "no
// such entry" is taken as yes, so that nothing is overwritten by mistake).
bool something_at(const std::filesystem::path& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    return errno != ENOENT && errno != ENOTDIR;
}

// Draws for a fresh account folder before giving up: a clash with an existing
// folder is already one in 2^48, so more than a few in a row means the random
// source is not random.
constexpr int kAccountIdDraws = 8;

}  // namespace

class SettingsStore::Lock {
public:
    explicit Lock(std::mutex& mutex) : m_lock(mutex) { ++t_store_locks_held; }
    ~Lock() { --t_store_locks_held; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    std::lock_guard<std::mutex> m_lock;
};

bool SettingsStore::lock_held_by_this_thread() { return t_store_locks_held > 0; }

SettingsStore::SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock)
    : m_settings_path(data_dir / "settings.json")
    , m_sessions_path(data_dir / "sessions.json")
    , m_keyring(keyring ? std::move(keyring) : std::make_shared<PlainKeyring>())
    , m_clock(clock ? std::move(clock) : WallClock(now_ms))
{
    m_settings_file.path = m_settings_path;
    m_settings_file.context = "settings";
    m_sessions_file.path = m_sessions_path;
    m_sessions_file.context = "sessions";
}

Result<void> SettingsStore::clear_for_overwrite(TrackedFile& file)
{
    switch (file.guard) {
    case FileGuard::Free:
        return {};
    case FileGuard::PreserveFirst: {
        auto copy = preserve_refused_file(file.path, file.problem, file.context);
        if (!copy)
            return Error(fmt::format("{} was not accepted and could not be copied aside, so it is left as it is: {}",
                file.path.string(), copy.error().message));
        file.guard = FileGuard::Free;
        return {};
    }
    case FileGuard::Untouchable: {
        std::string text = fmt::format("{} could not be read at start ({}) and is left as it is", file.path.string(),
            file.problem);
        if (!std::exchange(file.skip_reported, true))
            log_line(file.context, fmt::format("{}; changes are kept in memory only", text));
        return Error(std::move(text));
    }
    }
    return {};
}

Result<void> SettingsStore::save_settings_locked()
{
    auto cleared = clear_for_overwrite(m_settings_file);
    if (!cleared)
        return cleared;
    return save_settings(m_settings_path, m_state.data);
}

Result<void> SettingsStore::save_sessions_locked()
{
    // Tried once per change: a write that failed is not retried until the
    // next change, as with the writes made at once.
    m_sessions_unsaved = false;
    auto cleared = clear_for_overwrite(m_sessions_file);
    if (!cleared)
        return cleared;
    return save_sessions(m_sessions_path, m_state.sessions);
}

std::shared_ptr<SettingsStore> SettingsStore::open(
    const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock)
{
    std::shared_ptr<SettingsStore> store(new SettingsStore(data_dir, std::move(keyring), std::move(clock)));
    SettingsFile settings = load_settings_file(store->m_settings_path);
    SessionsFile sessions = load_sessions_file(store->m_sessions_path);
    auto guard_for = [](FileStatus status, const std::filesystem::path& path) {
        switch (status) {
        case FileStatus::Loaded:
        case FileStatus::Missing:
            return FileGuard::Free;
        case FileStatus::Refused:
            return FileGuard::PreserveFirst;
        case FileStatus::Unreadable:
            return something_at(path) ? FileGuard::Untouchable : FileGuard::Free;
        }
        return FileGuard::Free;
    };
    // Nothing else can reach the store yet; the lock is taken all the same so
    // that the state is only ever touched under it.
    Lock lock(store->m_mutex);
    store->m_state.data = std::move(settings.data);
    store->m_state.sessions = std::move(sessions.sessions);
    store->m_settings_file.guard = guard_for(settings.status, store->m_settings_path);
    store->m_settings_file.problem = std::move(settings.problem);
    store->m_sessions_file.guard = guard_for(sessions.status, store->m_sessions_path);
    store->m_sessions_file.problem = std::move(sessions.problem);
    return store;
}

asio::awaitable<std::shared_ptr<SettingsStore>> load_store(
    std::filesystem::path data_dir, std::shared_ptr<Keyring> keyring, WallClock clock)
{
    // The file reads and the save below are disk work: never on a worker.
    auto opening = [&] { return SettingsStore::open(data_dir, std::move(keyring), std::move(clock)); };
    auto opened = run_blocking(std::move(opening));
    std::shared_ptr<SettingsStore> store = co_await std::move(opened);

    // Move the token; the keyring is only ever awaited outside the lock.
    Keyring& ring = *store->m_keyring;
    const bool usable = co_await ring.check();
    std::string plain;
    std::string cipher;
    {
        SettingsStore::Lock lock(store->m_mutex);
        plain = store->m_state.data.token_plain;
        cipher = store->m_state.data.token_cipher;
    }
    std::string token = plain;
    if (usable && !cipher.empty()) {
        auto kept = co_await ring.read(cipher);
        token = kept ? std::move(*kept) : std::string();
    }
    std::optional<Result<std::string>> moved;
    if (usable && !plain.empty())
        moved = co_await ring.store(plain);
    auto settle = [&] {
        SettingsStore::Lock lock(store->m_mutex);
        store->m_state.keyring_usable = usable;
        if (moved && moved->has_value()) {
            store->m_state.data.token_cipher = std::move(**moved);
            store->m_state.data.token_plain.clear();
            (void)store->save_settings_locked();
            token = plain;
        }
        store->m_state.agent_token = std::move(token);
    };
    auto settled = run_blocking(std::move(settle));
    co_await std::move(settled);
    co_return store;
}

SettingsData SettingsStore::settings_snapshot() const
{
    Lock lock(m_mutex);
    return m_state.data;
}

bool SettingsStore::keyring_usable() const
{
    Lock lock(m_mutex);
    return m_state.keyring_usable;
}

std::string SettingsStore::agent_token() const
{
    Lock lock(m_mutex);
    return m_state.agent_token;
}

void SettingsStore::update_settings(const SettingsPatch& patch)
{
    update_settings_with([&](const SettingsData&) { return patch; });
}

void SettingsStore::update_settings_with(const std::function<SettingsPatch(const SettingsData&)>& make_patch)
{
    Lock lock(m_mutex);
    SettingsData& data = m_state.data;
    const SettingsPatch patch = make_patch(data);
    if (patch.onboarded)
        data.onboarded = *patch.onboarded;
    if (patch.autostart)
        data.autostart = *patch.autostart;
    if (patch.provider)
        data.provider = *patch.provider;
    if (patch.disabled_models)
        data.disabled_models = *patch.disabled_models;
    if (patch.default_model)
        data.default_model = *patch.default_model;
    if (patch.switch_at_limit)
        data.switch_at_limit = *patch.switch_at_limit;
    (void)save_settings_locked();
}

asio::awaitable<Result<void>> SettingsStore::save_pairing(std::string token, std::string relay_url)
{
    return pairing(shared_from_this(), std::move(token), std::move(relay_url));
}

asio::awaitable<std::optional<std::string>> SettingsStore::forget_token() { return unpairing(shared_from_this()); }

asio::awaitable<Result<void>> SettingsStore::pairing(
    std::shared_ptr<SettingsStore> self, std::string token, std::string relay_url)
{
    GateGuard serial = co_await self->m_pairing_gate.write();
    const bool usable = self->keyring_usable();
    std::string marker;
    if (usable) {
        auto stored = co_await self->m_keyring->store(token);
        if (!stored)
            co_return std::move(stored).error();
        marker = std::move(*stored);
    }

    struct Previous {
        std::string relay_url;
        std::string token_cipher;
        std::string token_plain;
        std::string agent_token;
    } previous;
    auto change = [&]() -> Result<void> {
        Lock lock(self->m_mutex);
        SettingsData& data = self->m_state.data;
        previous = { data.relay_url, data.token_cipher, data.token_plain, self->m_state.agent_token };
        data.relay_url = relay_url;
        if (usable) {
            data.token_cipher = std::move(marker);
            data.token_plain.clear();
        } else {
            data.token_cipher.clear();
            data.token_plain = token;
        }
        self->m_state.agent_token = token;
        Result<void> saved = self->save_settings_locked();
        if (!saved) {
            // The file still holds the previous pairing; so must memory, or
            // the next unrelated save would write the new one after all.
            data.relay_url = std::move(previous.relay_url);
            data.token_cipher = std::move(previous.token_cipher);
            data.token_plain = std::move(previous.token_plain);
            self->m_state.agent_token = previous.agent_token;
        }
        return saved;
    };
    auto changing = run_blocking(std::move(change));
    Result<void> saved = co_await std::move(changing);
    // Only a real secret store falling through is worth a word; the plain
    // keyring keeps the token in the file by design.
    if (saved && !usable && !token.empty() && !dynamic_cast<const PlainKeyring*>(self->m_keyring.get()))
        log_line("keyring", "the agent token is kept in settings.json");
    if (!saved && usable && !previous.agent_token.empty()) {
        // The keyring now holds the new token under the marker the file
        // still names; put the previous one back.
        auto restored = co_await self->m_keyring->store(previous.agent_token);
        if (!restored)
            log_line("settings",
                fmt::format("the keyring could not take back the previous token: {}", restored.error().message));
    }
    co_return saved;
}

asio::awaitable<std::optional<std::string>> SettingsStore::unpairing(std::shared_ptr<SettingsStore> self)
{
    GateGuard serial = co_await self->m_pairing_gate.write();
    std::optional<std::string> problem;
    bool had_cipher = false;
    auto change = [&] {
        Lock lock(self->m_mutex);
        SettingsData& data = self->m_state.data;
        had_cipher = !data.token_cipher.empty();
        data.token_cipher.clear();
        data.token_plain.clear();
        self->m_state.agent_token.clear();
        auto saved = self->save_settings_locked();
        if (!saved)
            problem = fmt::format("settings: {}", saved.error().message);
    };
    auto changing = run_blocking(std::move(change));
    co_await std::move(changing);
    if (had_cipher) {
        auto deleted = co_await self->m_keyring->delete_token();
        if (!deleted)
            problem = fmt::format("keyring: {}", deleted.error().message);
    }
    co_return problem;
}

template <class Edit>
void SettingsStore::edit_accounts(const std::string& agent_id, Edit edit)
{
    Lock lock(m_mutex);
    auto& accounts = m_state.data.accounts;
    auto entry = accounts.try_emplace(agent_id).first;
    edit(entry->second);
    if (entry->second.active.empty() && entry->second.added.empty())
        accounts.erase(entry);
    (void)save_settings_locked();
}

void SettingsStore::set_active_account(const std::string& agent_id, const std::string& account)
{
    edit_accounts(agent_id, [&](AgentAccounts& entry) { entry.active = account; });
}

void SettingsStore::add_account(const std::string& agent_id, const std::string& account_id)
{
    edit_accounts(agent_id, [&](AgentAccounts& entry) {
        if (std::find(entry.added.begin(), entry.added.end(), account_id) == entry.added.end())
            entry.added.push_back(account_id);
    });
}

void SettingsStore::remove_account(const std::string& agent_id, const std::string& account_id)
{
    edit_accounts(agent_id, [&](AgentAccounts& entry) {
        std::erase(entry.added, account_id);
        if (entry.active == account_id)
            entry.active.clear();
    });
}

void SettingsStore::record_chat_session(const std::string& chat_key, const std::string& session_id)
{
    Lock lock(m_mutex);
    change_session_locked(chat_key, session_id);
    (void)save_sessions_locked();
}

void SettingsStore::record_chat_session_unsaved(const std::string& chat_key, const std::string& session_id)
{
    Lock lock(m_mutex);
    change_session_locked(chat_key, session_id);
    m_sessions_unsaved = true;
}

void SettingsStore::save_pending_sessions()
{
    Lock lock(m_mutex);
    if (m_sessions_unsaved)
        (void)save_sessions_locked();
}

void SettingsStore::change_session_locked(const std::string& chat_key, const std::string& session_id)
{
    SessionMap& sessions = m_state.sessions;
    if (!session_id.empty())
        sessions.insert_or_assign(chat_key, SessionEntry { session_id, m_clock() });
    else
        sessions.erase(chat_key);

    if (sessions.size() > kMaxChatSessions) {
        std::vector<std::pair<std::string, SessionEntry>> entries;
        entries.reserve(sessions.size());
        while (!sessions.empty()) {
            auto node = sessions.extract(sessions.begin());
            entries.emplace_back(std::move(node.key()), std::move(node.mapped()));
        }
        std::stable_sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.second.used_at > b.second.used_at; });
        entries.resize(kMaxChatSessions);
        SessionMap kept;
        kept.reserve(kMaxChatSessions);
        for (auto& [key, entry] : entries)
            kept.emplace(std::move(key), std::move(entry));
        sessions = std::move(kept);
    }
}

std::string SettingsStore::chat_session_id(const std::string& chat_key) const
{
    Lock lock(m_mutex);
    auto found = m_state.sessions.find(chat_key);
    return found == m_state.sessions.end() ? std::string() : found->second.session_id;
}

asio::awaitable<void> save_sessions_on(asio::thread_pool& pool, std::shared_ptr<SettingsStore> store)
{
    auto save = [store = std::move(store)] { store->save_pending_sessions(); };
    auto saved = run_blocking(pool, std::move(save));
    co_await std::move(saved);
}

bool system_random(std::span<unsigned char> out)
{
    for (;;) {
        const ssize_t n = ::getrandom(out.data(), out.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        return n == static_cast<ssize_t>(out.size());
    }
}

std::optional<std::pair<std::string, std::filesystem::path>> new_account_dir(
    const std::filesystem::path& data_dir, std::string_view agent_id, const RandomSource& random)
{
    if (!is_agent_id(agent_id) || !random)
        return std::nullopt;
    for (int draw = 0; draw < kAccountIdDraws; ++draw) {
        std::array<unsigned char, 6> bytes {};
        if (!random(bytes))
            return std::nullopt;
        std::string id;
        for (unsigned char byte : bytes)
            fmt::format_to(std::back_inserter(id), "{:02x}", byte);
        auto dir = account_dir(data_dir, agent_id, id);
        if (!dir || !make_private_dirs(dir->parent_path()))
            return std::nullopt;
        // mkdir, not "create if missing": a folder that exists belongs to an
        // account already, whether or not the settings list it.
        if (::mkdir(dir->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        if (::chmod(dir->c_str(), 0700) != 0) {
            ::rmdir(dir->c_str());
            return std::nullopt;
        }
        return std::make_pair(std::move(id), std::move(*dir));
    }
    return std::nullopt;
}

}  // namespace brelvane
