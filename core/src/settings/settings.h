// The settings store: the one place of a process where the settings, the
// agent token, the chats' agent sessions and the choice of secret store live
// while the program runs.
//
// The store's lock guards memory only. A save takes the file's bytes under
// the lock and writes them outside it, one writer per file at a time, so a
// reader never waits for a disk. Each file only ever moves forward: a write
// holds every change made before its bytes were taken, and a change that a
// newer write covers is not written on its own (a burst of changes costs a
// few writes, not one each). A failed save keeps the change in memory and is
// told once (standard error and the problem sink) until a save succeeds.
//
// The blocking operations wait until their change is on disk: never call
// them on a runtime worker. The `_unsaved` ones change memory only, for a
// worker, which then awaits `save_settings_on` / `save_sessions_on`. The
// asynchronous ones (`load_store`, `save_pairing`, `forget_token`) do their
// disk work on the runtime's blocking pool.
#pragma once

#include "base/async_gate.h"
#include "base/host_paths.h"
#include "settings/keyring.h"
#include "settings/settings_files.h"

#include <boost/asio/thread_pool.hpp>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// A partial change of the settings; an absent field leaves the setting alone.
struct SettingsPatch {
    std::optional<std::string> provider;
    std::optional<std::vector<std::string>> disabled_models;  // replaces the whole list
    std::optional<std::string> default_model;
    std::optional<bool> onboarded;
    std::optional<bool> autostart;
    std::optional<bool> switch_at_limit;
};

// The edits behind the store's operations, for `edit_settings_unsaved`.
void patch_settings(SettingsData& data, const SettingsPatch& patch);
void choose_active_account(SettingsData& data, const std::string& agent_id, const std::string& account);

// The two files of the store.
enum class StoreFile { settings, sessions };

// Where a failed save is told besides standard error (the app's log). Called
// outside the store's lock; the line never holds a secret.
using SaveProblemSink = std::function<void(const std::string& line)>;

// Everything the store's lock guards.
struct SettingsState {
    SettingsData data;
    std::string agent_token;  // empty: not paired
    SessionMap sessions;
    bool keyring_usable = false;  // fixed at load
};

// Unix milliseconds for `usedAt`. Called under the store's lock, so it must
// not call back into the store.
using WallClock = std::function<uint64_t()>;

// At most this many chats keep their agent session.
inline constexpr size_t kMaxChatSessions = 500;

class SettingsStore : public std::enable_shared_from_this<SettingsStore> {
public:
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // A full copy of the settings, kept other keys and accounts included, as
    // the last finished save of settings.json held them: a change shows here
    // once it is on disk (or once its save failed, when it stays in memory).
    SettingsData settings_snapshot() const;
    bool keyring_usable() const;
    std::string agent_token() const;

    // Applies every present field and saves settings.json. A failed save is
    // told, not passed on: the change stays in memory and reaches the file
    // with the next successful save.
    void update_settings(const SettingsPatch& patch);
    // The same, with the patch made from the settings as they stand under the
    // lock, so that a read-modify-write never loses a change made meanwhile.
    // `make_patch` must not call back into the store.
    void update_settings_with(const std::function<SettingsPatch(const SettingsData&)>& make_patch);
    // Changes the settings in memory only, under the lock, from the settings
    // as they stand (changes not saved yet included); settings.json follows
    // with the next save. `edit` must not call back into the store.
    void edit_settings_unsaved(const std::function<void(SettingsData&)>& edit);

    // Pairs with a new token and relay URL. Gives the keyring's or the save's
    // error text; after a failure the previous pairing is still in force, in
    // memory, in the file and (as far as it can be put back) in the keyring.
    asio::awaitable<Result<void>> save_pairing(std::string token, std::string relay_url);

    // Unpairs; the relay URL stays. Gives one problem text ("settings: …" or
    // "keyring: …") naming where the token may remain, or none.
    asio::awaitable<std::optional<std::string>> forget_token();

    // Account edits. They store what they are given; a failed save is told,
    // not passed on.
    void set_active_account(const std::string& agent_id, const std::string& account);
    void add_account(const std::string& agent_id, const std::string& account_id);
    void remove_account(const std::string& agent_id, const std::string& account_id);

    // A non-empty id records the chat's agent session, an empty one forgets
    // the chat. sessions.json is rewritten on every call; a failed write is
    // told, not passed on.
    void record_chat_session(const std::string& chat_key, const std::string& session_id);
    // The same change in memory only, for a caller on a runtime worker, which
    // must not write: sessions.json follows with the next
    // `save_pending_sessions`.
    void record_chat_session_unsaved(const std::string& chat_key, const std::string& session_id);
    // Writes sessions.json when a change has not reached it yet; a failed
    // write is told, not passed on. The file holds the sessions as they are
    // when it is written, so the file never goes back to an older state.
    void save_pending_sessions();
    // The recorded session id, or empty text.
    std::string chat_session_id(const std::string& chat_key) const;

    // Ends once `file` holds every change made to it before the call, or the
    // write that took them failed (which is told). The writing runs on `pool`;
    // the caller's thread never waits for it, so a runtime worker may await
    // this. Cancelling the wait leaves the write to go on.
    asio::awaitable<void> save_on(asio::thread_pool& pool, StoreFile file);

    // Sets where failed saves are told besides standard error; what was told
    // before is handed to it at once.
    void set_problem_sink(SaveProblemSink sink);

    const std::filesystem::path& settings_path() const { return m_settings_path; }
    const std::filesystem::path& sessions_path() const { return m_sessions_path; }

    // Whether the calling thread holds the lock of some settings store right
    // now. For assertions: the keyring must never be called under the lock.
    static bool lock_held_by_this_thread();

private:
    friend asio::awaitable<std::shared_ptr<SettingsStore>> load_store(
        std::filesystem::path data_dir, std::shared_ptr<Keyring> keyring, WallClock clock);

    // How far this process may go with a file it found at load.
    enum class FileGuard {
        Free,           // missing or loaded: overwrite at will
        PreserveFirst,  // refused: copy it aside once before the first overwrite
        Untouchable,    // exists but could not be read: never overwrite
    };

    struct TrackedFile {
        std::filesystem::path path;
        std::string_view context;  // "settings" or "sessions", for diagnostics
        FileGuard guard = FileGuard::Free;
        std::string problem;  // why it was refused or unreadable
    };

    // One file's saves. Guarded by m_mutex, except `tracked`, which only the
    // thread writing the file (the one that set `writing`) touches.
    struct FileWriter {
        TrackedFile tracked;
        uint64_t changed = 0;  // number of the latest change
        uint64_t settled = 0;  // the latest change a finished write held
        Result<void> last;     // how that write went
        bool writing = false;  // a thread writes the file now
        bool queued = false;   // a writing job waits on a pool
        bool failing = false;  // a failure was told; no save succeeded since
    };

    // Parked asynchronous waits for saves, woken after every write.
    struct SaveWaiters {
        std::mutex& mutex;  // the store's
        detail::WaiterList waiters;
    };

    // Outside any lock: whether `file` may be replaced now, copying a refused
    // one aside first. The error is a whole sentence naming the file.
    static Result<void> clear_for_overwrite(TrackedFile& file);

    class Lock;

    FileWriter& writer(StoreFile file) { return file == StoreFile::settings ? m_settings_writer : m_sessions_writer; }
    // Under the lock: records a change of `file` and gives its number.
    uint64_t mark_changed_locked(StoreFile file);
    // Blocks until `file` holds change `number` or its write failed, writing
    // it on this thread when no other thread does. Gives that write's result.
    Result<void> save_blocking(StoreFile file, uint64_t number);
    // Writes `file` until it holds the latest change. Entered with `writing`
    // set by the caller.
    void write_until_settled(StoreFile file);
    void run_queued_writer(StoreFile file);
    // Tells a failed save: standard error and the sink, outside the lock.
    void tell_problem(std::string_view context, const std::string& line);

    SettingsStore(const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock);
    // The store with both files read and nothing asked of the keyring yet.
    static std::shared_ptr<SettingsStore> open(
        const std::filesystem::path& data_dir, std::shared_ptr<Keyring> keyring, WallClock clock);

    static asio::awaitable<Result<void>> pairing(std::shared_ptr<SettingsStore> self, std::string token, std::string relay_url);
    static asio::awaitable<std::optional<std::string>> unpairing(std::shared_ptr<SettingsStore> self);

    template <class Edit>
    void edit_accounts(const std::string& agent_id, Edit edit);

    void change_session_locked(const std::string& chat_key, const std::string& session_id);
    // Applies `edit` under the lock and saves settings.json; gives the save's result.
    Result<void> edit_and_save_settings(const std::function<void(SettingsData&)>& edit);

    const std::filesystem::path m_settings_path;
    const std::filesystem::path m_sessions_path;
    const std::shared_ptr<Keyring> m_keyring;
    const WallClock m_clock;
    mutable std::mutex m_mutex;
    // Guarded by m_mutex.
    SettingsState m_state;
    // The settings as the last finished write of settings.json took them.
    SettingsData m_saved_settings;
    FileWriter m_settings_writer;
    FileWriter m_sessions_writer;
    SaveProblemSink m_problem_sink;
    std::vector<std::string> m_untold;  // told before a sink was set
    // Blocking waits for saves; asynchronous ones park in m_save_waiters.
    std::condition_variable m_saved;
    SaveWaiters m_save_waiters { m_mutex, {} };

    // Serialises whole save_pairing and forget_token calls, so that the
    // keyring and the settings end with the same token.
    AsyncGate m_pairing_gate;
};

// Builds the store from `data_dir` (which exists already) and moves a token
// found in the clear into a usable keyring (no keyring at all counts as a
// PlainKeyring). Never fails: unreadable or refused files give the defaults
// and an empty sessions map. A refused file is copied aside before it is
// first overwritten; a file that exists but cannot be read is never
// overwritten by this store. Temporary files that saves of processes no longer
// running left in `data_dir` are removed.
asio::awaitable<std::shared_ptr<SettingsStore>> load_store(
    std::filesystem::path data_dir, std::shared_ptr<Keyring> keyring, WallClock clock = now_ms);

// End once the file holds every change made before the call (or its write
// failed, which is told); the writes run on `pool`, never on the caller's
// thread.
asio::awaitable<void> save_settings_on(asio::thread_pool& pool, std::shared_ptr<SettingsStore> store);
asio::awaitable<void> save_sessions_on(asio::thread_pool& pool, std::shared_ptr<SettingsStore> store);

// Fills `out` from the operating system's random source; false when it cannot
// deliver every byte.
using RandomSource = std::function<bool(std::span<unsigned char> out)>;
bool system_random(std::span<unsigned char> out);

// Makes the folder of a new account of `agent_id`: a fresh random account id
// and its folder (mode 0700, missing ancestors too). None for an agent this
// program does not drive (nothing is touched then), when the random source
// fails, or when the folder cannot be made. An existing folder is never
// handed out again.
std::optional<std::pair<std::string, std::filesystem::path>> new_account_dir(
    const std::filesystem::path& data_dir, std::string_view agent_id, const RandomSource& random = system_random);

}  // namespace brelvane
