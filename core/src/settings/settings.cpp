/*
 * Keeps the settings, the agent token and the chat sessions in memory behind one mutex and mirrors
 * them to two JSON files. An operation edits the state and takes a change number under the lock; a
 * writer, either the calling thread or a job on a pool, then serialises the newest state, writes
 * it with the lock released and marks that number settled, which wakes whoever waits for it.
 * Keyring calls are awaited outside the lock, and pairing and unpairing take turns through a gate.
 * A store starts in load_store, which reads both files and settles which token is in use. Making
 * folders for new accounts needs no store.
 */
#include "settings/settings.h"

#include "base/files.h"
#include "base/log.h"
#include "base/runtime.h"

#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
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
    // lstat does not follow links, so a symbolic link whose target is gone still counts as
    // something here.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        return true;
    // ENOTDIR means that a parent in the path is not a folder, so nothing can exist below it. Any
    // other failure, such as EACCES, answers yes.
    return errno != ENOENT && errno != ENOTDIR;
}

// Draws for a fresh account folder before giving up: a clash with an existing
// folder is already one in 2^48, so more than a few in a row means the random
// source is not random.
constexpr int kAccountIdDraws = 8;

// Lines told before the store had a problem sink, handed over when it gets one.
constexpr size_t kUntoldKept = 16;

}  // namespace

// Holds the store's mutex for a scope and keeps the per-thread count in step with it, which is
// what lock_held_by_this_thread reads. Code that locked the mutex with a bare std::unique_lock
// would leave the count at 0, and an assertion built on it would miss the lock.
class SettingsStore::Lock {
public:
    // The mutex is taken in the initialiser, so the count rises only once it is held. On the way
    // out the destructor's body lowers the count before the member releases the mutex.
    explicit Lock(std::mutex& mutex) : m_lock(mutex) { ++t_store_locks_held; }
    ~Lock() { --t_store_locks_held; }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Waits on `cv`, which releases the lock meanwhile.
    template <class Ready>
    void wait(std::condition_variable& cv, Ready ready)
    {
        // The count stays lowered for the whole wait, so lock_held_by_this_thread answers false
        // inside `ready` even though the mutex is held there. When this function returns, mutex
        // and count agree again.
        --t_store_locks_held;
        cv.wait(m_lock, ready);
        ++t_store_locks_held;
    }

private:
    std::unique_lock<std::mutex> m_lock;
};

bool SettingsStore::lock_held_by_this_thread() { return t_store_locks_held > 0; }

// Presence decides, not content: a present but empty value is still applied, so an empty
// disabled_models clears the list while an absent one keeps it.
void patch_settings(SettingsData& data, const SettingsPatch& patch)
{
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
}

namespace {

// Changes one agent's accounts; an entry left with nothing goes.
template <class Edit>
void edit_agent_accounts(SettingsData& data, const std::string& agent_id, Edit edit)
{
    // Inserts an empty entry when the agent has none, so `edit` can work on a reference in either
    // case. The check after the edit removes it again if nothing was put in, so clearing the
    // active account of an unknown agent leaves the map as it was.
    auto entry = data.accounts.try_emplace(agent_id).first;
    edit(entry->second);
    if (entry->second.active.empty() && entry->second.added.empty())
        data.accounts.erase(entry);
}

}  // namespace

void choose_active_account(SettingsData& data, const std::string& agent_id, const std::string& account)
{
    edit_agent_accounts(data, agent_id, [&](AgentAccounts& entry) { entry.active = account; });
}

// A null keyring becomes a PlainKeyring and an empty clock becomes now_ms, so the other methods
// use both without checking. Nothing is read from disk here; open does that.
SettingsStore::SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock)
    : m_settings_path(data_dir / "settings.json")
    , m_sessions_path(data_dir / "sessions.json")
    , m_keyring(keyring ? std::move(keyring) : std::make_shared<PlainKeyring>())
    , m_clock(clock ? std::move(clock) : WallClock(now_ms))
{
    m_settings_writer.tracked.path = m_settings_path;
    m_settings_writer.tracked.context = "settings";
    m_sessions_writer.tracked.path = m_sessions_path;
    m_sessions_writer.tracked.context = "sessions";
}

// Called by the writing thread before each write, since `file` belongs to whoever set `writing`. A
// refused file is copied aside at the first write; if the copy fails the guard stays, so the next
// write tries the copy again. An untouchable file gives an error on every write for the life of
// the store.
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
        // Set only after the copy succeeded, so that later writes skip the copy and do not
        // preserve this store's own output.
        file.guard = FileGuard::Free;
        return {};
    }
    case FileGuard::Untouchable:
        return Error(fmt::format("{} could not be read at start ({}) and is left as it is", file.path.string(),
            file.problem));
    }
    return {};
}

// The edit and its number belong under one hold of the lock. If the number came first and the lock
// were released, a writer could settle that number with bytes that lack the edit. The first change
// gets number 1, as the counter starts at 0.
uint64_t SettingsStore::mark_changed_locked(StoreFile file) { return ++writer(file).changed; }

// Either waits for another thread's write or becomes the writer itself. Say change 4 is being
// written when changes 5, 6 and 7 arrive from three threads: all three wait, the writer's next
// round takes number 7, and all three return after that single write. A number already settled,
// including 0 when nothing ever changed, returns without touching the disk.
Result<void> SettingsStore::save_blocking(StoreFile file, uint64_t number)
{
    FileWriter& w = writer(file);
    {
        Lock lock(m_mutex);
        lock.wait(m_saved, [&] { return w.settled >= number || !w.writing; });
        // The result is that of the newest finished write, which may hold later changes than
        // `number`.
        if (w.settled >= number)
            return w.last;
        // Claimed under the same hold of the lock that saw no writer, so two threads cannot both
        // start writing this file.
        w.writing = true;
    }
    write_until_settled(file);
    Lock lock(m_mutex);
    return w.last;
}

// The pool job posted by save_on. By the time it runs, a blocking save may have taken over the
// file or finished it, so it looks again before it claims the writer role.
void SettingsStore::run_queued_writer(StoreFile file)
{
    FileWriter& w = writer(file);
    {
        Lock lock(m_mutex);
        // Cleared before the check below: from here on a new change must be able to queue another
        // job, since this one may return without writing.
        w.queued = false;
        if (w.writing || w.settled >= w.changed)
            return;
        w.writing = true;
    }
    write_until_settled(file);
}

// Each round takes the newest state under the lock, writes it outside and publishes the outcome.
// Changes that arrive during a write are picked up by the next round, so the thread that entered
// may also write changes made by others.
void SettingsStore::write_until_settled(StoreFile file)
{
    FileWriter& w = writer(file);
    TrackedFile& tracked = w.tracked;
    for (;;) {
        uint64_t number = 0;
        std::string bytes;
        std::optional<SettingsData> taken;
        {
            Lock lock(m_mutex);
            // The check and the clearing of `writing` share one hold of the lock. A change made
            // before it is seen here; one made after it finds no writer and starts its own. Split
            // in two, a change could fall between them and stay unwritten.
            if (w.settled >= w.changed) {
                w.writing = false;
                break;
            }
            // The newest state: every change numbered up to here is in it.
            number = w.changed;
            // The copy is kept beside the bytes because m_state.data may change during the write,
            // and m_saved_settings must match what this round serialised.
            if (file == StoreFile::settings) {
                taken = m_state.data;
                bytes = serialize_settings(*taken);
            } else {
                bytes = serialize_sessions(m_state.sessions);
            }
        }

        std::string problem;
        Result<void> written = clear_for_overwrite(tracked);
        if (!written) {
            problem = fmt::format("{}; changes are kept in memory only", written.error().message);
        } else {
            written = write_private_atomic(tracked.path, bytes);
            if (!written)
                problem = fmt::format("{} could not be saved ({}); changes are kept in memory until a save succeeds",
                    tracked.path.string(), written.error().message);
        }

        bool tell = false;
        std::vector<detail::WaitHandler> woken;
        {
            Lock lock(m_mutex);
            // A failed write settles its number too. Waiters then go on with the error instead of
            // blocking for good, and this loop ends instead of retrying a broken disk forever. The
            // change is still in m_state, so the write for the next change carries it along.
            w.settled = number;
            w.last = written;
            if (taken)
                m_saved_settings = std::move(*taken);
            // The exchange gives the old flag, so only the first failure in a row is told. A
            // success clears the flag, and a failure after that is told again.
            if (written)
                w.failing = false;
            else
                tell = !std::exchange(w.failing, true);
            woken = m_save_waiters.waiters.take_all();
        }
        // Told before anyone who waits for this write goes on.
        if (tell)
            tell_problem(tracked.context, problem);
        m_saved.notify_all();
        detail::wake_all(std::move(woken));
    }
    // Blocking waiters also wait for the writer to leave.
    m_saved.notify_all();
}

void SettingsStore::tell_problem(std::string_view context, const std::string& line)
{
    log_line(context, line);
    // The sink is copied under the lock and called after its release, so it may call into the
    // store, and set_problem_sink may replace it meanwhile.
    SaveProblemSink sink;
    {
        Lock lock(m_mutex);
        if (!m_problem_sink) {
            // A store without a sink (a test, a tool) keeps only the latest few.
            if (m_untold.size() == kUntoldKept)
                m_untold.erase(m_untold.begin());
            m_untold.push_back(line);
            return;
        }
        sink = m_problem_sink;
    }
    sink(line);
}

void SettingsStore::set_problem_sink(SaveProblemSink sink)
{
    std::vector<std::string> untold;
    {
        Lock lock(m_mutex);
        // Installing the sink and emptying the backlog happen under one hold of the lock, so a
        // line told at the same moment goes either to the backlog taken here or to the new sink,
        // not to both.
        m_problem_sink = sink;
        untold = std::exchange(m_untold, {});
    }
    if (sink) {
        for (const auto& line : untold)
            sink(line);
    }
}

// Fixes the number to wait for at the start, so changes made later do not prolong the wait. Posts
// at most one job per file: of ten calls made before the job runs, the first queues it and the
// other nine only wait.
asio::awaitable<void> SettingsStore::save_on(asio::thread_pool& pool, StoreFile file)
{
    auto self = shared_from_this();
    FileWriter& w = writer(file);
    uint64_t number = 0;
    bool post = false;
    {
        Lock lock(m_mutex);
        number = w.changed;
        if (w.settled >= number)
            co_return;
        // A writer at work takes this change before it stops; a job already
        // queued finds it when it starts.
        post = !w.writing && !w.queued;
        // Set before the job is posted and under the same lock as the test, so that a second
        // caller sees the queued job and does not post its own.
        w.queued = w.queued || post;
    }
    if (post)
        asio::post(pool, [self, file] { self->run_queued_writer(file); });

    // Points at the member but shares ownership of the whole store, so the store outlives a parked
    // wait.
    std::shared_ptr<SaveWaiters> waiters(self, &m_save_waiters);
    for (;;) {
        error_code ec;
        co_await detail::async_wait_ready(waiters, [&w, number] { return w.settled >= number; },
            asio::redirect_error(asio::use_awaitable, ec));
        // The wait was cancelled or failed. The posted job holds its own reference to the store
        // and goes on.
        if (ec)
            co_return;
        // Waiters are woken after every write, which may have held only changes older than
        // `number`; hence the loop.
        Lock lock(m_mutex);
        if (w.settled >= number)
            co_return;
    }
}

std::shared_ptr<SettingsStore> SettingsStore::open(
    const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock)
{
    std::shared_ptr<SettingsStore> store(new SettingsStore(data_dir, std::move(keyring), std::move(clock)));
    (void)remove_stale_temporaries(data_dir, { "settings", "sessions", "settings.json", "sessions.json" });
    SettingsFile settings = load_settings_file(store->m_settings_path);
    SessionsFile sessions = load_sessions_file(store->m_sessions_path);
    // Turns the load outcome into the overwrite rule. An unreadable path where nothing exists has
    // nothing to lose and is free; otherwise the file may hold settings that simply could not be
    // read, and it is kept.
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
    // Copied after the move above, so that snapshots show the loaded settings before any save has
    // run.
    store->m_saved_settings = store->m_state.data;
    store->m_state.sessions = std::move(sessions.sessions);
    TrackedFile& settings_file = store->m_settings_writer.tracked;
    settings_file.guard = guard_for(settings.status, store->m_settings_path);
    settings_file.problem = std::move(settings.problem);
    TrackedFile& sessions_file = store->m_sessions_writer.tracked;
    sessions_file.guard = guard_for(sessions.status, store->m_sessions_path);
    sessions_file.problem = std::move(sessions.problem);
    return store;
}

// Opens the store, then decides the token. A token in the clear is put into the keyring first and
// cleared from the settings only after that succeeded, so a stop in between leaves it in the file
// for the next start to move.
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
    // A usable keyring's answer replaces the plain token for now, and a failed read gives an empty
    // one. If a plain token is then moved successfully, it wins over what was read; without a
    // usable keyring, only the plain token counts.
    if (usable && !cipher.empty()) {
        auto kept = co_await ring.read(cipher);
        token = kept ? std::move(*kept) : std::string();
    }
    std::optional<Result<std::string>> moved;
    if (usable && !plain.empty())
        moved = co_await ring.store(plain);
    // Runs on the blocking pool because save_blocking may write the file on its own thread. The
    // lock is released before that call, which takes it again.
    auto settle = [&] {
        std::optional<uint64_t> change;
        {
            SettingsStore::Lock lock(store->m_mutex);
            store->m_state.keyring_usable = usable;
            if (moved && moved->has_value()) {
                store->m_state.data.token_cipher = std::move(**moved);
                store->m_state.data.token_plain.clear();
                change = store->mark_changed_locked(StoreFile::settings);
                token = plain;
            }
            store->m_state.agent_token = std::move(token);
        }
        if (change)
            (void)store->save_blocking(StoreFile::settings, *change);
    };
    auto settled = run_blocking(std::move(settle));
    co_await std::move(settled);
    co_return store;
}

// Reads m_saved_settings, not m_state.data, so an edit made by edit_settings_unsaved does not show
// until a write has taken it.
SettingsData SettingsStore::settings_snapshot() const
{
    Lock lock(m_mutex);
    return m_saved_settings;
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

// The common path of the blocking settings edits. `edit` runs under the lock and must not call a
// store method that locks, since the mutex is not recursive. The result is that of the write which
// covered the edit, or of a newer one.
Result<void> SettingsStore::edit_and_save_settings(const std::function<void(SettingsData&)>& edit)
{
    uint64_t change = 0;
    {
        Lock lock(m_mutex);
        edit(m_state.data);
        change = mark_changed_locked(StoreFile::settings);
    }
    return save_blocking(StoreFile::settings, change);
}

void SettingsStore::update_settings(const SettingsPatch& patch)
{
    update_settings_with([&](const SettingsData&) { return patch; });
}

void SettingsStore::update_settings_with(const std::function<SettingsPatch(const SettingsData&)>& make_patch)
{
    (void)edit_and_save_settings([&](SettingsData& data) { patch_settings(data, make_patch(data)); });
}

// Raises the change number without starting a write, so the next save of this file, whoever asks
// for it, finds work to do.
void SettingsStore::edit_settings_unsaved(const std::function<void(SettingsData&)>& edit)
{
    Lock lock(m_mutex);
    edit(m_state.data);
    mark_changed_locked(StoreFile::settings);
}

asio::awaitable<Result<void>> SettingsStore::save_pairing(std::string token, std::string relay_url)
{
    return pairing(shared_from_this(), std::move(token), std::move(relay_url));
}

asio::awaitable<std::optional<std::string>> SettingsStore::forget_token() { return unpairing(shared_from_this()); }

// The order is keyring, file, then the token in memory, with each step undone if a later one
// fails. The gate is held throughout; without it, two overlapping calls could leave one's token in
// the keyring and the other's URL in the file.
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
        Result<void> saved = self->edit_and_save_settings([&](SettingsData& data) {
            // Read inside the edit, and so under the lock, just before the fields are replaced;
            // these are the values that a failed save puts back.
            previous = { data.relay_url, data.token_cipher, data.token_plain, self->m_state.agent_token };
            data.relay_url = relay_url;
            if (usable) {
                data.token_cipher = std::move(marker);
                data.token_plain.clear();
            } else {
                // A marker left here would name an older token, which load_store would read and
                // use if the keyring became usable but refused to take the plain one.
                data.token_cipher.clear();
                data.token_plain = token;
            }
        });
        Lock lock(self->m_mutex);
        if (saved) {
            // Paired only once the file says so.
            self->m_state.agent_token = token;
            return saved;
        }
        // The file still holds the previous pairing; so must memory, or the
        // next unrelated save would write the new one after all.
        for (SettingsData* data : { &self->m_state.data, &self->m_saved_settings }) {
            // m_saved_settings needs this as well, because a finished write copies its settings
            // there even when it failed.
            data->relay_url = previous.relay_url;
            data->token_cipher = previous.token_cipher;
            data->token_plain = previous.token_plain;
        }
        return saved;
    };
    auto changing = run_blocking(std::move(change));
    Result<void> saved = co_await std::move(changing);
    // Only a real secret store falling through is worth a word; the plain
    // keyring keeps the token in the file by design.
    if (saved && !usable && !token.empty() && !dynamic_cast<const PlainKeyring*>(self->m_keyring.get()))
        log_line("keyring", "the agent token is kept in settings.json");
    // Needed only if the keyring was changed above and there was a token before; a first pairing
    // that fails has nothing to put back.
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

// Clears the token in memory and in the file first, then in the keyring, and tries the keyring
// even when the save failed. If both fail, the keyring's text replaces the one for the settings,
// as the caller gets a single problem.
asio::awaitable<std::optional<std::string>> SettingsStore::unpairing(std::shared_ptr<SettingsStore> self)
{
    GateGuard serial = co_await self->m_pairing_gate.write();
    std::optional<std::string> problem;
    bool had_cipher = false;
    auto change = [&] {
        auto saved = self->edit_and_save_settings([&](SettingsData& data) {
            // Noted before the marker is cleared, as it tells whether the keyring has to be asked
            // at all.
            had_cipher = !data.token_cipher.empty();
            data.token_cipher.clear();
            data.token_plain.clear();
            // Not used a moment longer, whatever the save does.
            self->m_state.agent_token.clear();
        });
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

void SettingsStore::set_active_account(const std::string& agent_id, const std::string& account)
{
    (void)edit_and_save_settings([&](SettingsData& data) { choose_active_account(data, agent_id, account); });
}

void SettingsStore::add_account(const std::string& agent_id, const std::string& account_id)
{
    (void)edit_and_save_settings([&](SettingsData& data) {
        edit_agent_accounts(data, agent_id, [&](AgentAccounts& entry) {
            if (std::find(entry.added.begin(), entry.added.end(), account_id) == entry.added.end())
                entry.added.push_back(account_id);
        });
    });
}

// Drops the account from the list and, if it was the active one, leaves the agent with no active
// account. Only the settings change; the account's folder is not touched.
void SettingsStore::remove_account(const std::string& agent_id, const std::string& account_id)
{
    (void)edit_and_save_settings([&](SettingsData& data) {
        edit_agent_accounts(data, agent_id, [&](AgentAccounts& entry) {
            std::erase(entry.added, account_id);
            if (entry.active == account_id)
                entry.active.clear();
        });
    });
}

void SettingsStore::record_chat_session(const std::string& chat_key, const std::string& session_id)
{
    uint64_t change = 0;
    {
        Lock lock(m_mutex);
        change_session_locked(chat_key, session_id);
        change = mark_changed_locked(StoreFile::sessions);
    }
    (void)save_blocking(StoreFile::sessions, change);
}

void SettingsStore::record_chat_session_unsaved(const std::string& chat_key, const std::string& session_id)
{
    Lock lock(m_mutex);
    change_session_locked(chat_key, session_id);
    mark_changed_locked(StoreFile::sessions);
}

// With nothing pending, `latest` is already settled and save_blocking returns at once without a
// write.
void SettingsStore::save_pending_sessions()
{
    uint64_t latest = 0;
    {
        Lock lock(m_mutex);
        latest = m_sessions_writer.changed;
    }
    (void)save_blocking(StoreFile::sessions, latest);
}

// Runs under the lock and marks no change; both callers do that right after it. Recording a known
// chat again renews its time, which is what keeps a chat in use from being dropped at the limit.
void SettingsStore::change_session_locked(const std::string& chat_key, const std::string& session_id)
{
    SessionMap& sessions = m_state.sessions;
    if (!session_id.empty())
        sessions.insert_or_assign(chat_key, SessionEntry { session_id, m_clock() });
    else
        sessions.erase(chat_key);

    // With 501 sessions the one with the oldest used_at goes. The map has no order by time, so the
    // entries are moved into a vector, sorted newest first, cut to 500 and put back into a new
    // map.
    if (sessions.size() > kMaxChatSessions) {
        std::vector<std::pair<std::string, SessionEntry>> entries;
        entries.reserve(sessions.size());
        while (!sessions.empty()) {
            // Keys inside a map are const; extracting the node lets the key be moved out instead
            // of copied.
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

asio::awaitable<void> save_settings_on(asio::thread_pool& pool, std::shared_ptr<SettingsStore> store)
{
    co_await store->save_on(pool, StoreFile::settings);
}

asio::awaitable<void> save_sessions_on(asio::thread_pool& pool, std::shared_ptr<SettingsStore> store)
{
    co_await store->save_on(pool, StoreFile::sessions);
}

// A signal may interrupt the call before any byte is delivered, and then it is repeated. Another
// error or a short count gives false, so a partly filled buffer is not taken for random data.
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
        // Six bytes become twelve hex digits, with a leading zero kept: 0a ff 00 01 02 03 gives
        // "0aff00010203".
        std::array<unsigned char, 6> bytes {};
        if (!random(bytes))
            return std::nullopt;
        std::string id;
        for (unsigned char byte : bytes)
            fmt::format_to(std::back_inserter(id), "{:02x}", byte);
        auto dir = account_dir(data_dir, agent_id, id);
        // Only the ancestors are made here. The last folder is left to mkdir below, whose EEXIST
        // is the sole sign of a clash and leads to another draw.
        if (!dir || !make_private_dirs(dir->parent_path()))
            return std::nullopt;
        // mkdir, not "create if missing": a folder that exists belongs to an
        // account already, whether or not the settings list it.
        if (::mkdir(dir->c_str(), 0700) != 0) {
            if (errno == EEXIST)
                continue;
            return std::nullopt;
        }
        // mkdir's mode is reduced by the process umask: with 0177, 0700 would become 0600, a
        // folder that its owner cannot enter. chmod sets the exact mode, and if it fails the new,
        // still empty folder is removed.
        if (::chmod(dir->c_str(), 0700) != 0) {
            ::rmdir(dir->c_str());
            return std::nullopt;
        }
        return std::make_pair(std::move(id), std::move(*dir));
    }
    return std::nullopt;
}

}  // namespace brelvane
