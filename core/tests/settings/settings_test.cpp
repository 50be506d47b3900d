/*
 * Drives a settings store in temporary directories and compares what it keeps in memory with what
 * settings.json and sessions.json hold and with the keyring calls it made. A typical test writes a
 * starting file, opens the store on it, changes it through one operation, then reads the file
 * again without going through the store. Failures are forced from outside: a directory where the
 * temporary file belongs, a keyring told to refuse, or a disk hook that holds or fails flushes.
 * Order matters in most of these set-ups, because loading already talks to the keyring and can
 * already rewrite settings.json. The later tests use threads, executor tasks and a killed child
 * process to check that readers and restarts find a complete state.
 */
#include "settings/settings.h"

#include "base/cancel_token.h"
#include "process/process.h"
#include "test_support.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <charconv>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// What `ScriptedKeyring::store` returns and `read` accepts. It lands in `token_cipher` in place of
// the token, so its presence in settings.json says that the token has to be fetched from the
// keyring.
constexpr std::string_view kMarker = "secret-service:v1";

// Writes the bytes as they are, without the store's own serializer, so tests can plant malformed
// documents and embedded NULs. The stream is a temporary that is closed when the statement ends,
// so a load that follows sees the whole content.
void put_file(const fs::path& path, std::string_view bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Directory iteration has no defined order, so the names are sorted to make whole-directory
// comparisons stable. Folders and sockets are listed too, which lets a test notice any leftover.
std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Filters the list from `names_in`, so the result is sorted as well. It finds copies whose full
// name a test can't know in advance.
std::vector<std::string> names_starting(const fs::path& dir, std::string_view prefix)
{
    std::vector<std::string> out;
    for (auto& name : names_in(dir))
        if (name.starts_with(prefix))
            out.push_back(name);
    return out;
}


// Where the atomic write of settings.json puts its bytes first. A directory
// there makes every save of settings.json fail with EISDIR.
fs::path settings_temp(const fs::path& dir) { return dir / fmt::format("settings.{}.tmp", ::getpid()); }

// The text for EISDIR, which is error 21 on Linux. Tests compare it with the whole error message,
// so the wording and the number in brackets both have to match.
constexpr std::string_view kIsADirectory = "Is a directory (os error 21)";

// A keyring that answers as the desktop keyring does, logs every call with
// whether a settings store lock was held by the calling thread, and fails or
// waits on request.
class ScriptedKeyring final : public Keyring {
public:
    // The lock flag is stored with each call and not checked on the spot, so a test can run a
    // whole operation and then ask `any_call_under_lock` once.
    struct Call {
        std::string op;
        std::string arg;
        bool under_lock = false;
        bool operator==(const Call&) const = default;
    };

    // This and the optional fields below are read without the mutex. Set them while no keyring
    // call is running: before the store is opened if loading should see them, after it if only a
    // later operation should.
    bool usable = true;
    // A set message makes the matching call fail with that text and leaves the held token as it
    // was. The call is still logged, so tests can tell a refused call from one that was not made.
    std::optional<std::string> store_error;
    std::optional<std::string> read_error;
    std::optional<std::string> delete_error;
    // When set, `store` waits until the token is cancelled.
    std::optional<CancelToken> hold_stores;

    explicit ScriptedKeyring(std::string held = {}) : m_held(std::move(held)) {}

    // Answers only from `usable`. A keyring that reports itself unusable would still carry out the
    // other calls, so the tests rely on the log to show that the store doesn't make them.
    asio::awaitable<bool> check() override
    {
        log("check", "");
        co_return usable;
    }

    asio::awaitable<Result<std::string>> store(std::string token) override
    {
        log("store", token);
        // `fetch_add` returns the count before the addition. A lone call gets 0; a second call
        // that enters before the first has left gets 1 and marks the overlap, which then stays
        // marked.
        if (m_in_store.fetch_add(1) > 0)
            m_overlap = true;
        // The wait sits between the two counter changes on purpose. A held call therefore counts
        // as being inside `store` for as long as the test likes, and any call that isn't
        // serialized behind it is caught.
        if (hold_stores)
            co_await hold_stores->wait();
        m_in_store.fetch_sub(1);
        if (store_error)
            co_return Error(*store_error);
        // Taken after the last suspension point, so the mutex is never held across a `co_await`.
        // Holding it there would block `calls()` on the test thread while a store is being held
        // open.
        std::lock_guard lock(m_mutex);
        m_held = token;
        co_return std::string(kMarker);
    }

    asio::awaitable<Result<std::string>> read(std::string cipher) override
    {
        log("read", cipher);
        if (read_error)
            co_return Error(*read_error);
        // Anything but the exact marker is refused, which shows that the store hands back the
        // saved cipher text unchanged.
        if (cipher != kMarker)
            co_return Error("Not a keyring marker.");
        std::lock_guard lock(m_mutex);
        // An empty string stands for "no token held", so a keyring built without an argument fails
        // its reads just as one whose token was deleted.
        if (m_held.empty())
            co_return Error("No token in the keyring.");
        co_return m_held;
    }

    asio::awaitable<Result<void>> delete_token() override
    {
        log("delete", "");
        // Leaves before the clear below, so after a failed delete the token is still held.
        if (delete_error)
            co_return Error(*delete_error);
        std::lock_guard lock(m_mutex);
        m_held.clear();
        co_return Result<void> {};
    }

    std::vector<Call> calls() const
    {
        // Returns a copy made under the mutex. Callers can walk it, or poll its size as the
        // concurrency test does, while another thread is still logging.
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // Flattens the log into strings that compare easily: a store of "clear" becomes "store clear",
    // and a call without an argument is just its name, such as "check".
    std::vector<std::string> ops() const
    {
        std::vector<std::string> out;
        for (auto& call : calls())
            out.push_back(call.arg.empty() ? call.op : call.op + " " + call.arg);
        return out;
    }
    bool any_call_under_lock() const
    {
        for (auto& call : calls())
            if (call.under_lock)
                return true;
        return false;
    }
    std::string held() const
    {
        std::lock_guard lock(m_mutex);
        return m_held;
    }
    bool overlapped() const { return m_overlap; }
    // Loading logs calls of its own. Tests clear them afterwards so that the expected list holds
    // just the calls of the operation being tested.
    void clear_calls()
    {
        std::lock_guard lock(m_mutex);
        m_calls.clear();
    }

private:
    void log(std::string op, std::string arg)
    {
        // The question is about the calling thread, so it has to be asked here, while the keyring
        // call runs on it. Asking later from the test thread would give the test thread's answer.
        const bool under_lock = SettingsStore::lock_held_by_this_thread();
        std::lock_guard lock(m_mutex);
        m_calls.push_back({ std::move(op), std::move(arg), under_lock });
    }

    // Guards `m_calls` and `m_held`. The two members below it are atomics because `store` changes
    // them outside the mutex, around its wait.
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::string m_held;
    std::atomic<int> m_in_store { 0 };
    std::atomic<bool> m_overlap { false };
};

// Blocks until the load has finished, so any keyring calls and rewriting of settings.json done by
// the load are over when it returns. Tests that depend on `usedAt` pass their own clock.
std::shared_ptr<SettingsStore> open_store(const fs::path& dir, std::shared_ptr<Keyring> keyring, WallClock clock = {})
{
    return run(load_store(dir, std::move(keyring), std::move(clock)));
}

// Reads the file itself and not the store's memory, so it shows what a next start would find. A
// failed load is reported with its problem text, but the test goes on with whatever data came
// back.
SettingsData settings_on_disk(const fs::path& dir)
{
    auto file = load_settings_file(dir / "settings.json");
    EXPECT_EQ(file.status, FileStatus::Loaded) << file.problem;
    return file.data;
}

SessionMap sessions_on_disk(const fs::path& dir)
{
    auto file = load_sessions_file(dir / "sessions.json");
    EXPECT_EQ(file.status, FileStatus::Loaded) << file.problem;
    return file.sessions;
}

// The relay address is fixed so that tests can tell whether an operation kept it or replaced it.
// Passing both tokens is allowed and gives the mixed state that one load case needs.
SettingsData with_tokens(std::string cipher, std::string plain)
{
    SettingsData data;
    data.relay_url = "https://relay.example";
    data.token_cipher = std::move(cipher);
    data.token_plain = std::move(plain);
    return data;
}

// The assertion needs a function returning void, and a failure leaves just this helper: the test
// is marked failed but carries on after the call.
void put_settings(const fs::path& dir, const SettingsData& data) { ASSERT_TRUE(save_settings(dir / "settings.json", data)); }

}  // namespace

// ---------------------------------------------------------------------------
// Loading and the move of the token into the keyring

TEST(LoadStore, MovesTheTokenAsTheKeyringAnswers)
{
    // The first group of fields describes the file and the keyring before the load, the second
    // what must be true after it. `calls` is compared in order.
    struct Case {
        const char* name;
        std::string cipher, plain;  // in settings.json
        std::string held;           // what the keyring holds
        bool usable;
        std::optional<std::string> store_error, read_error;
        std::vector<std::string> calls;
        std::string token;                         // agent_token after load
        std::optional<std::string> cipher_after;   // none: file unchanged
        std::string held_after;
    };
    const std::string m(kMarker);
    // Take "both set: the clear token wins": the load checks, reads "kept", then stores "clear",
    // so the keyring ends with "clear" and the file with the marker alone. If a store fails, the
    // outcome depends on the marker. Without one the clear token is still used; in the last
    // failing row, with a marker whose read fails too, the loaded token is empty although the file
    // still holds both.
    const std::vector<Case> cases = {
        { "clear token into a usable keyring", "", "clear", "", true, {}, {}, { "check", "store clear" }, "clear", m, "clear" },
        { "marker read back", m, "", "kept", true, {}, {}, { "check", "read " + m }, "kept", std::nullopt, "kept" },
        { "failing read", m, "", "kept", true, {}, "The keyring is locked.", { "check", "read " + m }, "", std::nullopt, "kept" },
        { "unusable keyring is not asked", m, "", "kept", false, {}, {}, { "check" }, "", std::nullopt, "kept" },
        { "unusable keyring keeps a clear token", "", "clear", "", false, {}, {}, { "check" }, "clear", std::nullopt, "" },
        { "both set: the clear token wins", m, "clear", "kept", true, {}, {}, { "check", "read " + m, "store clear" }, "clear", m, "clear" },
        { "store fails: the clear token stays in the file", "", "clear", "", true, "The keyring is locked.", {},
            { "check", "store clear" }, "clear", std::nullopt, "" },
        { "store fails, read fails: nothing", m, "clear", "kept", true, "No.", "No.",
            { "check", "read " + m, "store clear" }, "", std::nullopt, "kept" },
        { "no token at all", "", "", "", true, {}, {}, { "check" }, "", std::nullopt, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        put_settings(dir.path(), with_tokens(c.cipher, c.plain));
        // Taken after the file is written and before the store opens it, so that any rewriting
        // done by the load shows up as a difference.
        const std::string before = read_text(dir.path() / "settings.json");
        // Everything the keyring should do must be set before the store is opened, because the
        // calls under test are made during the load.
        auto keyring = std::make_shared<ScriptedKeyring>(c.held);
        keyring->usable = c.usable;
        keyring->store_error = c.store_error;
        keyring->read_error = c.read_error;

        auto store = open_store(dir.path(), keyring);
        EXPECT_EQ(keyring->ops(), c.calls);
        // A keyring call can take arbitrarily long, and any thread that wants the store's lock
        // would wait for it. Results alone would not reveal this, hence the separate check.
        EXPECT_FALSE(keyring->any_call_under_lock());
        EXPECT_EQ(store->agent_token(), c.token);
        EXPECT_EQ(store->keyring_usable(), c.usable);
        EXPECT_EQ(keyring->held(), c.held_after);
        // A case that expects a move checks the fields: the clear copy must be gone and the relay
        // address untouched. In the other cases the file must be the same byte for byte, so even a
        // harmless rewrite fails.
        if (c.cipher_after) {
            auto on_disk = settings_on_disk(dir.path());
            EXPECT_EQ(on_disk.token_cipher, *c.cipher_after);
            EXPECT_EQ(on_disk.token_plain, "");
            EXPECT_EQ(on_disk.relay_url, "https://relay.example");
            EXPECT_EQ(store->settings_snapshot(), on_disk);
        } else {
            EXPECT_EQ(read_text(dir.path() / "settings.json"), before);
        }
    }
}

TEST(LoadStore, HeadlessKeepsTheTokenInTheClear)
{
    TempDir dir;
    put_settings(dir.path(), with_tokens("", "clear"));
    const std::string before = read_text(dir.path() / "settings.json");
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    // `PlainKeyring` reports itself unusable, so the load leaves the clear token in the file.
    EXPECT_FALSE(store->keyring_usable());
    EXPECT_EQ(store->agent_token(), "clear");
    EXPECT_EQ(read_text(dir.path() / "settings.json"), before);

    // With no usable keyring, pairing writes the new token to `token_plain`. The other relay
    // address shows that both values are replaced by the same save.
    ASSERT_TRUE(run(store->save_pairing("fresh", "https://other.example")));
    auto on_disk = settings_on_disk(dir.path());
    EXPECT_EQ(on_disk.token_plain, "fresh");
    EXPECT_EQ(on_disk.token_cipher, "");
    EXPECT_EQ(on_disk.relay_url, "https://other.example");
    EXPECT_EQ(store->agent_token(), "fresh");
}

TEST(LoadStore, FileFromAUsableKeyringLoadedHeadlessIsNotPaired)
{
    TempDir dir;
    // The marker alone means that the token is in a keyring this process can't use, so the store
    // has to come up without a token and must not take the marker text for one.
    put_settings(dir.path(), with_tokens(std::string(kMarker), ""));
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    EXPECT_EQ(store->agent_token(), "");

    ASSERT_TRUE(run(store->save_pairing("fresh", "https://relay.example")));
    auto on_disk = settings_on_disk(dir.path());
    // The old marker must go when the new token is written in the clear. Otherwise the file would
    // name two places for the token, and a later load would have to choose between them.
    EXPECT_EQ(on_disk.token_cipher, "");
    EXPECT_EQ(on_disk.token_plain, "fresh");
}

TEST(LoadStore, RemovesTemporaryFilesOfProcessesThatAreGone)
{
    TempDir dir;
    // A pid that certainly ran and is gone: a child that has been reaped.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // `_exit` skips exit handlers and the flushing of stdio buffers inherited from the parent, so
    // the child can't print the test's pending output a second time or run its cleanup.
    if (gone == 0)
        ::_exit(0);
    // Until it is waited for, the finished child still occupies its pid as a zombie. Reaping it is
    // what makes the pid belong to no process.
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    // The parent process gives a pid that is certainly running and is not this process's own.
    const pid_t live = ::getppid();
    // The clean-up has to cover all three name patterns, the last being that of a copy being made
    // of a refused file. The content holds a token, which is a reason not to leave such files
    // lying around.
    const std::vector<std::string> stale = {
        fmt::format("settings.{}.tmp", gone),
        fmt::format("sessions.{}.tmp", gone),
        fmt::format("settings.json.{}.tmp", gone),  // of a refused file's copy
    };
    // In order: a running process, this process, an unrelated prefix, a number with a leading
    // zero, a non-number, no number at all, and 99999999999, which is above 2147483647 and so
    // doesn't fit a 32-bit pid. None of these names may be taken for a leftover of the dead child.
    const std::vector<std::string> kept = {
        fmt::format("settings.{}.tmp", live),
        fmt::format("sessions.{}.tmp", ::getpid()),
        fmt::format("other.{}.tmp", gone),
        fmt::format("settings.0{}.tmp", gone),
        "settings.x1.tmp",
        "sessions..tmp",
        "settings.99999999999.tmp",
    };
    for (const auto& name : stale)
        put_file(dir.path() / name, R"({"tokenPlain": "tok"})");
    for (const auto& name : kept)
        put_file(dir.path() / name, "{}");
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    // The whole directory is compared, which also shows that the load did not create settings.json
    // or sessions.json.
    EXPECT_EQ(names_in(dir.path()), expected);
}

// An absent file is a normal first start, not an error: the settings equal a default-constructed
// value, unknown chats have an empty session id, and nothing is written until something changes.
TEST(LoadStore, MissingFilesGiveDefaultsAndWriteNothing)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    EXPECT_EQ(store->settings_snapshot(), SettingsData {});
    EXPECT_EQ(store->chat_session_id("any"), "");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// ---------------------------------------------------------------------------
// Settings updates and the first save

TEST(UpdateSettings, FreshStoreFirstSaveIsTheDefaultDocument)
{
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";  // not there yet
    // A hostile umask: a file created with 0600 would come out as 0400 and a folder created with
    // 0700 as 0500. The exact modes checked below are therefore reached only if they are set
    // regardless of the umask. It applies to the whole process, so it is put back before the test
    // goes on.
    const mode_t old_umask = ::umask(0277);
    // The fixed clock makes `usedAt` predictable, so sessions.json can be compared as text.
    auto store = open_store(dir, std::make_shared<PlainKeyring>(), [] { return uint64_t { 42 }; });
    // An empty patch changes no field but still saves, which is how tests force a write of the
    // current state.
    store->update_settings({});
    store->record_chat_session("chat-1", "sess-A");
    ::umask(old_umask);

    // Compared as raw text on purpose: the key order, the two-space indent and the missing newline
    // at the end are part of what is being fixed here.
    EXPECT_EQ(read_text(dir / "settings.json"),
        "{\n"
        "  \"relayUrl\": \"\",\n"
        "  \"tokenCipher\": \"\",\n"
        "  \"tokenPlain\": \"\",\n"
        "  \"onboarded\": false,\n"
        "  \"autostart\": false,\n"
        "  \"provider\": \"\",\n"
        "  \"disabledModels\": [],\n"
        "  \"defaultModel\": \"\",\n"
        "  \"accounts\": {},\n"
        "  \"switchAtLimit\": false\n"
        "}");
    EXPECT_EQ(read_text(dir / "sessions.json"),
        "{\n"
        "  \"chat-1\": {\n"
        "    \"sessionId\": \"sess-A\",\n"
        "    \"usedAt\": 42\n"
        "  }\n"
        "}");
    EXPECT_EQ(mode_of(dir), 0700);
    EXPECT_EQ(mode_of(dir / "settings.json"), 0600);
    EXPECT_EQ(mode_of(dir / "sessions.json"), 0600);
    // No temporary file may remain once both saves are done.
    EXPECT_EQ(names_in(dir), (std::vector<std::string> { "sessions.json", "settings.json" }));

    // The bytes go through settings.<pid>.tmp: with a directory in its way
    // the save fails and the file stays as it was.
    ASSERT_EQ(::link((dir / "settings.json").c_str(), (tmp.path() / "before").c_str()), 0);
    const std::string before = read_text(dir / "settings.json");
    fs::create_directory(settings_temp(dir));
    SettingsPatch onboarded;
    onboarded.onboarded = true;
    store->update_settings(onboarded);
    EXPECT_EQ(read_text(dir / "settings.json"), before);
    EXPECT_TRUE(store->settings_snapshot().onboarded);  // kept in memory

    // Out of the way, the next save writes a new file and renames it over
    // the old one: the old inode keeps its bytes.
    fs::remove(settings_temp(dir));
    // The patch is empty, yet this save brings `onboarded` to disk: a save writes the whole state
    // in memory, including a change whose own save had failed.
    store->update_settings({});
    EXPECT_TRUE(settings_on_disk(dir).onboarded);
    // Writing into the existing file would have changed the linked bytes too. They stay the same
    // only because a new inode took over the name.
    EXPECT_EQ(read_text(tmp.path() / "before"), before);
    EXPECT_FALSE(fs::exists(settings_temp(dir)));
}

TEST(UpdateSettings, AppliesOnlyPresentFieldsAndKeepsOtherKeys)
{
    TempDir dir;
    // Two of the keys, "zeta" and "alpha", aren't known settings. They have nested and fractional
    // values so that keeping them means more than copying a string.
    put_file(dir.path() / "settings.json",
        R"({"relayUrl":"https://r","onboarded":true,"provider":"codex","disabledModels":["a:b"],)"
        R"("accounts":{"claude":{"active":"x","added":["x"]}},"zeta":{"b":1,"a":[true,null]},"alpha":2.5})");
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    // Starts from what was loaded and is then changed by hand alongside each patch, so a field
    // that was lost or altered by accident shows as a difference.
    SettingsData expected = store->settings_snapshot();
    ASSERT_EQ(expected.other_keys.size(), 2u);

    SettingsPatch only_switch;
    only_switch.switch_at_limit = true;
    store->update_settings(only_switch);
    expected.switch_at_limit = true;
    // The full text is compared, so the unknown keys must be written back along with the known
    // ones.
    EXPECT_EQ(read_text(dir.path() / "settings.json"), serialize_settings(expected));

    // Several values here are empty or false although the fields are present. An empty
    // `disabled_models` list must clear the old "a:b" entry, and `onboarded = false` must undo the
    // true; treating them as absent would keep the old values.
    SettingsPatch all;
    all.provider = "antigravity";
    all.disabled_models = std::vector<std::string> {};
    all.default_model = "claude:opus";
    all.onboarded = false;
    all.autostart = true;
    all.switch_at_limit = false;
    store->update_settings(all);
    expected.provider = "antigravity";
    expected.disabled_models.clear();
    expected.default_model = "claude:opus";
    expected.onboarded = false;
    expected.autostart = true;
    expected.switch_at_limit = false;
    EXPECT_EQ(store->settings_snapshot(), expected);
    // `relay_url` and `accounts` appear in neither patch and still have to match their loaded
    // values.
    EXPECT_EQ(settings_on_disk(dir.path()), expected);
}

// ---------------------------------------------------------------------------
// Pairing and unpairing

TEST(SavePairing, UsableKeyringKeepsOnlyTheMarkerInTheFile)
{
    TempDir dir;
    auto keyring = std::make_shared<ScriptedKeyring>();
    auto store = open_store(dir.path(), keyring);
    ASSERT_TRUE(run(store->save_pairing("tok-1", "https://relay.example")));
    // The second pairing replaces the first without a delete in between, as the call list below
    // confirms: the keyring holds one token, and storing overwrites it.
    ASSERT_TRUE(run(store->save_pairing("tok-2", "https://relay2.example")));

    auto on_disk = settings_on_disk(dir.path());
    EXPECT_EQ(on_disk.token_cipher, kMarker);
    EXPECT_EQ(on_disk.token_plain, "");
    EXPECT_EQ(on_disk.relay_url, "https://relay2.example");
    EXPECT_EQ(store->agent_token(), "tok-2");
    EXPECT_EQ(keyring->held(), "tok-2");
    EXPECT_EQ(keyring->ops(), (std::vector<std::string> { "check", "store tok-1", "store tok-2" }));
    EXPECT_FALSE(keyring->any_call_under_lock());
}

TEST(SavePairing, KeyringFailureChangesNothing)
{
    TempDir dir;
    put_settings(dir.path(), with_tokens(std::string(kMarker), ""));
    const std::string before = read_text(dir.path() / "settings.json");
    auto keyring = std::make_shared<ScriptedKeyring>("old");
    auto store = open_store(dir.path(), keyring);
    // Set after the store is open, so the load still reads "old" and the failure hits the pairing
    // alone.
    keyring->store_error = "The keyring is locked.";

    // The keyring is asked first. Because its refusal arrives before memory or the file is
    // changed, there is nothing to undo, and its message reaches the caller as it is.
    auto result = run(store->save_pairing("new", "https://elsewhere"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The keyring is locked.");
    EXPECT_EQ(store->agent_token(), "old");
    EXPECT_EQ(store->settings_snapshot().relay_url, "https://relay.example");
    EXPECT_EQ(read_text(dir.path() / "settings.json"), before);
}

// Here the keyring accepts the new token and the file save fails afterwards. The two must not end
// up describing different pairings, so a token already stored has to be replaced by the old one.
TEST(SavePairing, FailedSaveRestoresThePreviousPairing)
{
    for (bool usable : { true, false }) {
        SCOPED_TRACE(usable ? "usable keyring" : "headless");
        TempDir dir;
        // The same old pairing in its two forms: as a marker with "old" in the keyring, or as
        // "old" in the file itself.
        put_settings(dir.path(), with_tokens(usable ? std::string(kMarker) : "", usable ? "" : "old"));
        const std::string before = read_text(dir.path() / "settings.json");
        auto keyring = std::make_shared<ScriptedKeyring>("old");
        keyring->usable = usable;
        auto store = open_store(dir.path(), keyring);
        const SettingsData snapshot = store->settings_snapshot();
        keyring->clear_calls();

        // Placed after the load, so the store starts normally and the first save that fails is the
        // one made by the pairing.
        fs::create_directory(settings_temp(dir.path()));
        auto result = run(store->save_pairing("new", "https://elsewhere"));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, kIsADirectory);
        EXPECT_EQ(store->agent_token(), "old");
        EXPECT_EQ(store->settings_snapshot(), snapshot);
        EXPECT_EQ(read_text(dir.path() / "settings.json"), before);
        EXPECT_EQ(keyring->held(), "old");
        // With a usable keyring the sequence is store the new token, fail to save, store the old
        // one again. Without one the keyring isn't touched, so undoing the change in memory is
        // enough.
        const std::vector<std::string> expected_calls = usable ? std::vector<std::string> { "store new", "store old" }
                                                              : std::vector<std::string> {};
        EXPECT_EQ(keyring->ops(), expected_calls);
        EXPECT_FALSE(keyring->any_call_under_lock());

        // The next unrelated save must not write the abandoned pairing.
        fs::remove(settings_temp(dir.path()));
        store->update_settings({});
        auto on_disk = settings_on_disk(dir.path());
        EXPECT_EQ(on_disk.relay_url, "https://relay.example");
        EXPECT_EQ(on_disk.token_plain, usable ? "" : "old");
    }
}

TEST(SavePairing, ConcurrentCallsDoNotInterleave)
{
    TempDir dir;
    auto keyring = std::make_shared<ScriptedKeyring>();
    // The keyring gets a copy of this token, and cancelling it further down is what lets the held
    // store call go on.
    CancelToken release;
    keyring->hold_stores = release;
    auto store = open_store(dir.path(), keyring);

    auto first = spawn(test_executor(), store->save_pairing("a", "https://a"), "pair a");
    // Waits until the first pairing is inside the keyring before the second is started. This fixes
    // which of them comes first; without it "a" and "b" could swap places and the expected call
    // list would be a matter of luck.
    ASSERT_TRUE(eventually([&] { return keyring->calls().size() == 2; }));  // check, store a
    auto second = spawn(test_executor(), store->save_pairing("b", "https://b"), "pair b");
    // The first holds its keyring call open; give the second every chance to
    // start its own before letting the first go on.
    std::this_thread::sleep_for(50ms);
    // Still just "check" and "store a": the second pairing is waiting for the first to finish as a
    // whole, not merely for its keyring call.
    EXPECT_EQ(keyring->calls().size(), 2u);
    // Meanwhile the store itself is free.
    store->update_settings({});
    release.cancel();
    ASSERT_TRUE(first.wait_blocking());
    ASSERT_TRUE(second.wait_blocking());

    EXPECT_FALSE(keyring->overlapped());
    // Token, keyring and relay address must all come from "b". A mixture, such as the token of one
    // call with the address of the other, would mean that the two pairings had run into each
    // other.
    EXPECT_EQ(keyring->ops(), (std::vector<std::string> { "check", "store a", "store b" }));
    EXPECT_EQ(store->agent_token(), "b");
    EXPECT_EQ(keyring->held(), "b");
    EXPECT_EQ(settings_on_disk(dir.path()).relay_url, "https://b");
}

TEST(ForgetToken, ReportsWhereTheTokenMayRemain)
{
    struct Case {
        const char* name;
        bool cipher_set;
        bool save_fails;
        bool delete_fails;
        // Empty when nothing is left behind. Otherwise the prefix names the place that may still
        // hold the token.
        std::optional<std::string> problem;
    };
    const std::string settings_problem = fmt::format("settings: {}", kIsADirectory);
    // A failed save matters by itself, whether the file held the token or the marker. When the
    // delete fails too, just the keyring is reported, since the token itself is in there and the
    // file has no more than the marker.
    const std::vector<Case> cases = {
        { "all well", true, false, false, std::nullopt },
        { "token in the clear: no delete", false, false, false, std::nullopt },
        { "save fails", true, true, false, settings_problem },
        { "save fails, token in the clear", false, true, false, settings_problem },
        { "delete fails", true, false, true, "keyring: The keyring is locked." },
        { "both fail: only the keyring", true, true, true, "keyring: The keyring is locked." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SettingsData data = with_tokens(c.cipher_set ? std::string(kMarker) : "", c.cipher_set ? "" : "clear");
        data.onboarded = true;
        put_settings(dir.path(), data);
        auto keyring = std::make_shared<ScriptedKeyring>("kept");
        // The keyring is made unusable when the token is in the clear. With a usable one the load
        // would move the token into the keyring, and the case would no longer test a clear token.
        keyring->usable = c.cipher_set;
        if (c.delete_fails)
            keyring->delete_error = "The keyring is locked.";
        auto store = open_store(dir.path(), keyring);
        // A guard for the set-up: with no token loaded, the checks for an empty token below would
        // pass without proving anything.
        ASSERT_NE(store->agent_token(), "");
        keyring->clear_calls();
        if (c.save_fails)
            fs::create_directory(settings_temp(dir.path()));

        // The token is dropped from memory in all cases, including those that return a problem.
        // The relay address and the onboarding flag are not part of the token and stay.
        EXPECT_EQ(run(store->forget_token()), c.problem);
        EXPECT_EQ(store->agent_token(), "");
        SettingsData snapshot = store->settings_snapshot();
        EXPECT_EQ(snapshot.token_cipher, "");
        EXPECT_EQ(snapshot.token_plain, "");
        EXPECT_EQ(snapshot.relay_url, "https://relay.example");
        EXPECT_TRUE(snapshot.onboarded);
        const std::vector<std::string> expected_calls = c.cipher_set ? std::vector<std::string> { "delete" }
                                                                    : std::vector<std::string> {};
        EXPECT_EQ(keyring->ops(), expected_calls);
        EXPECT_FALSE(keyring->any_call_under_lock());
        // After a failed save the file still has its old content, so it can be compared with
        // memory only in the other cases.
        if (!c.save_fails) {
            EXPECT_EQ(settings_on_disk(dir.path()), snapshot);
        }
    }
}

// ---------------------------------------------------------------------------
// Accounts

TEST(Accounts, EditsAsTheListSays)
{
    using Accounts = std::map<std::string, AgentAccounts>;
    using Edit = std::function<void(SettingsStore&)>;
    struct Case {
        const char* name;
        Accounts before;
        Edit edit;
        Accounts after;
    };
    // The inner braces give the active id first, then the list of added ids. An agent whose active
    // id and list are both empty loses its entry: `{ "a", {} }` with the active id set to ""
    // leaves an empty map. Ids are stored as given, so an active id may be one that was never
    // added, or even "../x".
    const std::vector<Case> cases = {
        { "add to an agent without entry", {}, [](auto& s) { s.add_account("claude", "a"); }, { { "claude", { "", { "a" } } } } },
        { "add appends", { { "claude", { "", { "a" } } } }, [](auto& s) { s.add_account("claude", "b"); },
            { { "claude", { "", { "a", "b" } } } } },
        { "add of a present id", { { "claude", { "", { "a", "b" } } } }, [](auto& s) { s.add_account("claude", "a"); },
            { { "claude", { "", { "a", "b" } } } } },
        { "remove without entry creates none", {}, [](auto& s) { s.remove_account("codex", "a"); }, {} },
        { "remove drops every occurrence", { { "codex", { "", { "a", "b", "a", "c" } } } },
            [](auto& s) { s.remove_account("codex", "a"); }, { { "codex", { "", { "b", "c" } } } } },
        { "remove of the active account", { { "codex", { "a", { "a", "b" } } } }, [](auto& s) { s.remove_account("codex", "a"); },
            { { "codex", { "", { "b" } } } } },
        { "remove of the last account", { { "codex", { "a", { "a" } } }, { "claude", { "", { "z" } } } },
            [](auto& s) { s.remove_account("codex", "a"); }, { { "claude", { "", { "z" } } } } },
        { "set active empty with nothing added", { { "claude", { "a", {} } } }, [](auto& s) { s.set_active_account("claude", ""); },
            {} },
        { "set active to an id not added", { { "claude", { "", { "a" } } } },
            [](auto& s) { s.set_active_account("claude", "zzz"); }, { { "claude", { "zzz", { "a" } } } } },
        { "no validation", {}, [](auto& s) { s.set_active_account("someone", "../x"); }, { { "someone", { "../x", {} } } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        SettingsData data;
        data.accounts = c.before;
        put_settings(dir.path(), data);
        auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
        // With the file gone, finding it again proves that the edit saved. This includes edits
        // that change nothing, such as adding an id that is already listed.
        fs::remove(dir.path() / "settings.json");  // every edit writes it again

        c.edit(*store);
        EXPECT_EQ(store->settings_snapshot().accounts, c.after);
        EXPECT_EQ(settings_on_disk(dir.path()).accounts, c.after);
    }
}

namespace {

// Hands out the given 6-byte draws in order, then fails.
RandomSource scripted_random(std::vector<std::array<unsigned char, 6>> draws)
{
    // The queue is shared, so copies of the returned lambda draw from the same sequence and don't
    // each start again at the first entry.
    auto queue = std::make_shared<std::deque<std::array<unsigned char, 6>>>(draws.begin(), draws.end());
    return [queue](std::span<unsigned char> out) {
        // Returning false stands for a random source that failed. It happens when the draws run
        // out and also when a different number of bytes is asked for.
        if (queue->empty() || out.size() != 6)
            return false;
        std::copy(queue->front().begin(), queue->front().end(), out.begin());
        queue->pop_front();
        return true;
    };
}

}  // namespace

TEST(NewAccountDir, MakesDistinctPrivateFolders)
{
    TempDir dir;
    // As in the first-save test, this mask would turn 0700 into 0500, so the modes below hold only
    // if they are set explicitly.
    const mode_t old_umask = ::umask(0277);
    auto one = new_account_dir(dir.path(), "codex");
    auto two = new_account_dir(dir.path(), "codex");
    ::umask(old_umask);
    ASSERT_TRUE(one && two);
    // Uses the default random source, so just the form of the ids and their being different can be
    // checked, not their values.
    EXPECT_NE(one->first, two->first);
    for (const auto& [id, folder] : { *one, *two }) {
        EXPECT_TRUE(is_account_id(id)) << id;
        EXPECT_EQ(folder, dir.path() / "providers" / "codex" / "accounts" / id);
        EXPECT_EQ(mode_of(folder), 0700);
    }
    // The folders on the way to the account are checked as well, since they are created by the
    // same call and must be closed to others too.
    EXPECT_EQ(mode_of(dir.path() / "providers"), 0700);
    EXPECT_EQ(mode_of(dir.path() / "providers" / "codex" / "accounts"), 0700);
}

TEST(NewAccountDir, RefusesWithoutTouchingAnything)
{
    TempDir dir;
    // The name becomes part of a path, so it must match a known agent exactly. "codex/.." and
    // "Claude" show that neither a valid beginning nor a different case is enough.
    for (std::string_view agent : { "gemini", "", "../codex", "codex/..", "Claude" })
        EXPECT_FALSE(new_account_dir(dir.path(), agent)) << agent;
    // A valid agent this time, but a source that fails at the first draw. The empty directory
    // afterwards shows that no parent folders are created before an id has been drawn.
    EXPECT_FALSE(new_account_dir(dir.path(), "claude", scripted_random({})));
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(NewAccountDir, NeverHandsOutAnExistingFolder)
{
    TempDir dir;
    const fs::path accounts = dir.path() / "providers" / "claude" / "accounts";
    // This is the id that the first draw gives: bytes 1, 2, 3, 4, 5 and 0xff written as two hex
    // digits each.
    fs::create_directories(accounts / "0102030405ff");
    put_file(accounts / "0102030405ff" / "auth.json", "{}");

    // The first draw is taken, so the second is used: ab, cd, ef, 00, 01, 02 become
    // "abcdef000102". The zero padding keeps the id at twelve characters.
    auto made = new_account_dir(dir.path(), "claude",
        scripted_random({ { 1, 2, 3, 4, 5, 0xff }, { 0xab, 0xcd, 0xef, 0, 1, 2 } }));
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first, "abcdef000102");
    EXPECT_EQ(read_text(accounts / "0102030405ff" / "auth.json"), "{}");

    // A source that keeps drawing taken ids gives up.
    std::vector<std::array<unsigned char, 6>> same(100, { 1, 2, 3, 4, 5, 0xff });
    EXPECT_FALSE(new_account_dir(dir.path(), "claude", scripted_random(same)));
    EXPECT_EQ(names_in(accounts), (std::vector<std::string> { "0102030405ff", "abcdef000102" }));
}

// ---------------------------------------------------------------------------
// Chat sessions

TEST(ChatSessions, RecordReplaceAndForget)
{
    TempDir dir;
    // Declared before the store, because the clock lambda refers to it and must not outlive it.
    // Being atomic, it may be read from whichever thread asks for the time.
    std::atomic<uint64_t> now { 10 };
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>(), [&] { return now.load(); });
    EXPECT_EQ(store->chat_session_id("never"), "");

    store->record_chat_session("chat", "s1");
    now = 20;
    store->record_chat_session("chat", "s2");
    EXPECT_EQ(store->chat_session_id("chat"), "s2");
    // A second record for the same chat replaces both parts of the entry, so the time goes from 10
    // to 20 along with the session id.
    EXPECT_EQ(sessions_on_disk(dir.path()), (SessionMap { { "chat", { "s2", 20 } } }));

    // Forgetting an unknown chat still rewrites the file.
    fs::remove(dir.path() / "sessions.json");
    // An empty session id means "forget this chat". With the file removed first, its return shows
    // that a save took place although nothing had changed.
    store->record_chat_session("unknown", "");
    EXPECT_EQ(sessions_on_disk(dir.path()), (SessionMap { { "chat", { "s2", 20 } } }));

    store->record_chat_session("chat", "");
    EXPECT_EQ(store->chat_session_id("chat"), "");
    EXPECT_EQ(read_text(dir.path() / "sessions.json"), "{}");
}

TEST(ChatSessions, CapDropsTheOldest)
{
    TempDir dir;
    std::atomic<uint64_t> now { 0 };
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>(), [&] { return now.load(); });
    // Fills the store to its limit of 500 entries with times 1000 to 1499, so that k0 starts out
    // as the oldest.
    for (int i = 0; i < 500; ++i) {
        now = 1000 + i;
        store->record_chat_session(fmt::format("k{}", i), fmt::format("s{}", i));
    }
    // k0 is the first recorded, but refreshing it makes k1 the oldest.
    now = 5000;
    store->record_chat_session("k0", "s0-again");
    // Refreshing an existing chat replaces its entry, so nothing has to be dropped: the count is
    // 500 before and after.
    EXPECT_EQ(sessions_on_disk(dir.path()).size(), 500u);

    now = 5001;
    // This would be entry 501, so the smallest time goes. k0 now has 5000, which leaves k1 with
    // 1001 as the oldest. Dropping by order of insertion or by key would have removed a different
    // one.
    store->record_chat_session("new", "s-new");
    auto on_disk = sessions_on_disk(dir.path());
    EXPECT_EQ(on_disk.size(), 500u);
    EXPECT_FALSE(on_disk.contains("k1"));
    // The entry has to leave memory as well as the file; otherwise the store would give an answer
    // that a restart would not.
    EXPECT_EQ(store->chat_session_id("k1"), "");
    EXPECT_EQ(store->chat_session_id("k0"), "s0-again");
    EXPECT_EQ(store->chat_session_id("k2"), "s2");
    EXPECT_EQ(store->chat_session_id("new"), "s-new");
}

TEST(ChatSessions, LongerLoadedFileShrinksAtTheFirstRecord)
{
    TempDir dir;
    SessionMap loaded;
    // The times run from 1000 to 1699, so a higher number in the key means a newer entry.
    for (uint64_t i = 0; i < 700; ++i)
        loaded.emplace(fmt::format("k{}", i), SessionEntry { fmt::format("s{}", i), 1000 + i });
    ASSERT_TRUE(save_sessions(dir.path() / "sessions.json", loaded));
    const std::string before = read_text(dir.path() / "sessions.json");

    // A clock well past the loaded times makes the new entry the newest, so it can't be the one
    // that is dropped.
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>(), [] { return uint64_t { 9999 }; });
    // Loading alone applies no limit: all 700 entries can be looked up, and the file stays as it
    // was until something is recorded.
    for (uint64_t i = 0; i < 700; ++i)
        ASSERT_EQ(store->chat_session_id(fmt::format("k{}", i)), fmt::format("s{}", i));
    EXPECT_EQ(read_text(dir.path() / "sessions.json"), before);

    store->record_chat_session("fresh", "s-fresh");
    auto on_disk = sessions_on_disk(dir.path());
    // Of the 701 entries 201 have to go at once, not just one as in the ordinary case. The new
    // entry takes one place and 499 loaded ones fill the rest: 700 - 499 = 201 is the first index
    // kept.
    ASSERT_EQ(on_disk.size(), 500u);
    EXPECT_TRUE(on_disk.contains("fresh"));
    // The 499 newest of the loaded ones stay: k201 … k699.
    EXPECT_FALSE(on_disk.contains("k200"));
    EXPECT_TRUE(on_disk.contains("k201"));
    EXPECT_EQ(store->chat_session_id("k200"), "");
}

// ---------------------------------------------------------------------------
// Files this process must not lose

TEST(LostData, RefusedFileIsCopiedAsideOnceThenReplaced)
{
    struct Case {
        const char* file;
        std::string bytes;
        std::function<void(SettingsStore&)> change;
    };
    // The documents are refused for different reasons: a string where a boolean belongs, a
    // negative time, and bytes after the end. The NUL is appended as a character because a literal
    // turned into a string would stop at it.
    const std::vector<Case> cases = {
        { "settings.json", R"({"onboarded": "yes", "mine": 1})",
            [](SettingsStore& s) {
                SettingsPatch patch;
                patch.autostart = true;
                s.update_settings(patch);
            } },
        { "sessions.json", R"({"chat": {"sessionId": "x", "usedAt": -1}})",
            [](SettingsStore& s) { s.record_chat_session("chat", "fresh"); } },
        // A paired document with bytes after a NUL is refused whole: the
        // store starts unpaired.
        { "settings.json",
            std::string(R"({"relayUrl": "https://relay.example", "tokenPlain": "tok", "onboarded": true})") + '\0'
                + "garbage",
            [](SettingsStore& s) {
                // The relay address and the token in front of the NUL are well formed, yet none of
                // it may be used. Taking over part of a refused file would leave the store half
                // paired.
                EXPECT_EQ(s.agent_token(), "");
                SettingsPatch patch;
                patch.autostart = true;
                s.update_settings(patch);
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        TempDir dir;
        put_file(dir.path() / c.file, c.bytes);
        auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
        EXPECT_TRUE(names_starting(dir.path(), std::string(c.file) + ".invalid-").empty());  // nothing at load

        ::testing::internal::CaptureStderr();
        // The first change sets the refused bytes aside and replaces the file. The other two find
        // a file the store wrote itself and must neither copy it nor print again.
        c.change(*store);
        c.change(*store);
        c.change(*store);
        const std::string err = ::testing::internal::GetCapturedStderr();

        auto copies = names_starting(dir.path(), std::string(c.file) + ".invalid-");
        ASSERT_EQ(copies.size(), 1u);
        // The copy must hold the original bytes, including the NUL and what follows it. It may
        // contain a token, so it has to be readable by the owner alone.
        EXPECT_EQ(read_text(dir.path() / copies[0]), c.bytes);
        EXPECT_EQ(mode_of(dir.path() / copies[0]), 0600);
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(c.file), std::string::npos) << err;
        // One side is made a `std::string` so that the text is compared; two plain character
        // pointers would be compared by address.
        EXPECT_TRUE(err.starts_with(c.file == std::string("settings.json") ? "settings: " : "sessions: ")) << err;
        // The file itself now holds the store's state.
        if (std::string_view(c.file) == "settings.json") {
            // Starts from defaults, not from the refused document, so even its well-formed "mine"
            // key isn't carried over.
            SettingsData expected;
            expected.autostart = true;
            EXPECT_EQ(settings_on_disk(dir.path()), expected);
        } else {
            EXPECT_EQ(sessions_on_disk(dir.path()).at("chat").session_id, "fresh");
        }
    }
}

namespace {

// A Unix socket at `path`: it exists, but opening it for reading fails
// (ENXIO), even for root.
void put_socket(const fs::path& path)
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    // A socket address has a small fixed buffer for the path. The length must be strictly smaller
    // to leave room for the terminating NUL that `strcpy` writes.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the entry in the file system. It stays there after the descriptor is closed,
    // since just an unlink or a rename over it would remove it.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

bool is_unix_socket(const fs::path& path)
{
    struct stat st {};
    // `lstat` looks at the entry without opening it, which would fail for a socket.
    return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// Contrast this with a refused file: there the bytes could be read and copied aside first. Here
// the store can't know what it would destroy, so it must leave the path alone for as long as it
// runs.
TEST(LostData, UnreadableFileIsNeverReplaced)
{
    for (bool as_socket : { true, false }) {
        SCOPED_TRACE(as_socket ? "socket" : "directory");
        TempDir dir;
        const fs::path settings = dir.path() / "settings.json";
        const fs::path sessions = dir.path() / "sessions.json";
        if (as_socket) {
            put_socket(settings);
            put_socket(sessions);
        } else {
            fs::create_directory(settings);
            fs::create_directory(sessions);
            // Gives the folder content, so the check at the end can show that it is the same
            // folder and was not removed and made again.
            put_file(settings / "inside", "x");
        }
        auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
        EXPECT_EQ(store->settings_snapshot(), SettingsData {});

        ::testing::internal::CaptureStderr();
        SettingsPatch patch;
        patch.onboarded = true;
        store->update_settings(patch);
        store->add_account("claude", "a");
        store->record_chat_session("chat", "s");
        store->record_chat_session("chat", "t");
        // Pairing has to report the failure, and the token must not stay in memory: a caller that
        // believed it was paired would lose the pairing at the next start.
        auto paired = run(store->save_pairing("tok", "https://relay.example"));
        auto problem = run(store->forget_token());
        const std::string err = ::testing::internal::GetCapturedStderr();

        ASSERT_FALSE(paired);
        EXPECT_NE(paired.error().message.find("could not be read at start"), std::string::npos) << paired.error().message;
        EXPECT_EQ(store->agent_token(), "");
        // There is no token in memory at this point, but the file that can't be read might hold
        // one, so forgetting still names the settings as a place where it may remain.
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->starts_with("settings: ")) << *problem;
        // Changes stay in memory.
        EXPECT_TRUE(store->settings_snapshot().onboarded);
        EXPECT_EQ(store->chat_session_id("chat"), "t");
        // One line per file, however often it was skipped.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;

        if (as_socket) {
            EXPECT_TRUE(is_unix_socket(settings));
            EXPECT_TRUE(is_unix_socket(sessions));
        } else {
            EXPECT_EQ(read_text(settings / "inside"), "x");
            EXPECT_TRUE(fs::is_directory(sessions));
        }
        // Neither a temporary file nor a copy set aside may have been left next to the two paths.
        EXPECT_EQ(names_in(dir.path()), (std::vector<std::string> { "sessions.json", "settings.json" }));
    }
}

// ---------------------------------------------------------------------------
// Threads and crashes

TEST(Concurrency, ReadersNeverSeeATornFile)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    // Both files must exist before the reader starts, or its first look would find one missing and
    // record that as a problem.
    store->update_settings({});
    store->record_chat_session("seed", "s");

    std::atomic<bool> done { false };
    std::atomic<int> reads { 0 };
    // Written by the reader thread alone and read after that thread has been joined, so it needs
    // no lock.
    std::string first_problem;
    std::thread reader([&] {
        while (!done.load()) {
            // These loads take a path and not the store, so none of its locks shields them. They
            // see just what any other process would see at that moment.
            auto settings = load_settings_file(dir.path() / "settings.json");
            auto sessions = load_sessions_file(dir.path() / "sessions.json");
            if ((settings.status != FileStatus::Loaded || sessions.status != FileStatus::Loaded) && first_problem.empty())
                first_problem = settings.problem + " / " + sessions.problem;
            reads += 1;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 60; ++i) {
                SettingsPatch patch;
                patch.default_model = fmt::format("model-{}-{}", t, i);
                // The list length changes between 0 and 6, so the document keeps growing and
                // shrinking. Overwriting in place would now and then leave the tail of a longer
                // version behind, which the reader would notice.
                patch.disabled_models = std::vector<std::string>(static_cast<size_t>(i % 7), "x:y");
                store->update_settings(patch);
                store->record_chat_session(fmt::format("chat-{}-{}", t, i % 9), fmt::format("s{}", i));
                if (i % 2 == 0)
                    store->add_account("codex", fmt::format("acct-{}", t));
                else
                    store->remove_account("codex", fmt::format("acct-{}", t));
                (void)store->settings_snapshot();
                (void)store->chat_session_id("seed");
            }
        });
    }
    for (auto& w : writers)
        w.join();
    // Set after all writers are joined, so the reader is running for the whole time in which they
    // save.
    done = true;
    reader.join();

    EXPECT_EQ(first_problem, "");
    EXPECT_GT(reads.load(), 0);
    // The files hold the last state.
    EXPECT_EQ(settings_on_disk(dir.path()), store->settings_snapshot());
    auto sessions = sessions_on_disk(dir.path());
    // Each of the 4 writers uses 9 chat keys, because `i % 9` repeats; with the "seed" entry that
    // makes 37. This is far below the limit of 500, so none may have been dropped.
    EXPECT_EQ(sessions.size(), 1u + 4u * 9u);
    for (const auto& [key, entry] : sessions)
        EXPECT_EQ(store->chat_session_id(key), entry.session_id);
}

namespace {

struct SeenByWorker {
    SettingsData settings;
    std::string session;
    std::string token;
};

// What a runtime worker does with the store on every publish and turn event.
asio::awaitable<SeenByWorker> read_and_change_on_worker(std::shared_ptr<SettingsStore> store)
{
    // There is no `co_await` in the body, so a store call that waited for the disk would block the
    // worker thread itself and not merely suspend this coroutine.
    SeenByWorker seen { store->settings_snapshot(), store->chat_session_id("chat"), store->agent_token() };
    // The unsaved variants change memory and leave the writing to somebody else, so this function
    // never waits for a save.
    store->record_chat_session_unsaved("chat", "s2");
    store->edit_settings_unsaved([](SettingsData& data) { data.provider = "codex"; });
    co_return seen;
}

}  // namespace

TEST(Concurrency, WorkersNeverWaitForAFlush)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    store->record_chat_session("chat", "s1");
    DiskHook disk(dir.path());
    // Set after the first session has been saved and before the saver starts, so exactly the flush
    // of the saver is caught.
    disk.hold();
    std::thread saver([&] {
        SettingsPatch patch;
        patch.onboarded = true;
        store->update_settings(patch);
    });
    // Waits until the saver's write has reached the disk. Starting the worker earlier might let it
    // run before there is a flush to wait for, and the test would pass without testing anything.
    ASSERT_TRUE(eventually([&] { return disk.held() == 1; }));

    // The flush stays held open by this test until the worker is done.
    auto worker = spawn(test_executor(), read_and_change_on_worker(store), "worker");
    const bool finished = eventually([&] { return worker.is_finished(); });
    // Read before the release. A count of 1 shows that the worker finished while the flush was
    // still held, and not because it had ended.
    const size_t still_held = disk.held();
    // Released and joined before the first assertion that can leave the test, because destroying a
    // thread that hasn't been joined ends the program.
    disk.release();
    saver.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(still_held, 1u);
    auto seen = worker.wait_blocking();
    ASSERT_TRUE(seen);
    // A change shows once it is on disk, not while it is on its way there.
    EXPECT_FALSE(seen->settings.onboarded);
    EXPECT_EQ(seen->session, "s1");

    // The writer took the worker's change along before it let the saver go.
    EXPECT_TRUE(store->settings_snapshot().onboarded);
    // The provider was changed without a save of its own while the saver's flush was held. Finding
    // it in the file as well shows that the saver kept writing until memory and disk agreed.
    EXPECT_EQ(store->settings_snapshot().provider, "codex");
    EXPECT_EQ(settings_on_disk(dir.path()), store->settings_snapshot());
    EXPECT_EQ(store->chat_session_id("chat"), "s2");
    // The worker recorded "s2" without saving it, and the settings save doesn't cover
    // sessions.json, so it takes a separate save to bring it to disk.
    run(save_sessions_on(test_runtime().blocking(), store));
    EXPECT_EQ(sessions_on_disk(dir.path()).at("chat").session_id, "s2");
}

TEST(Concurrency, ABurstWhileAFlushIsHeldCostsOneMoreWrite)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    DiskHook disk(dir.path());
    disk.hold();
    // Returns a function that ignores the current settings and produces a patch with the given
    // number as the model, so each written document can be traced to a change.
    auto set_model = [](int n) {
        return [n](const SettingsData&) { return SettingsPatch { .default_model = std::to_string(n) }; };
    };
    std::thread first([&] { store->update_settings_with(set_model(0)); });
    ASSERT_TRUE(eventually([&] { return disk.held() == 1; }));

    // Blocking saves from threads and waited saves from workers, all made
    // while the first write is on the disk.
    std::atomic<int> changed { 0 };
    std::vector<std::thread> savers;
    for (int i = 1; i <= 8; ++i) {
        savers.emplace_back([&, i] {
            store->update_settings_with([&, i](const SettingsData& data) {
                // Counted inside the callback, so reaching 8 shows that all eight changes were
                // applied while the first write was held, not just that the threads were started.
                changed += 1;
                return set_model(i)(data);
            });
        });
    }
    // On failure the disk is released and all threads are joined before leaving, since `FAIL`
    // returns from the test and unjoined threads would end the program.
    if (!eventually([&] { return changed.load() == 8; })) {
        disk.release();
        first.join();
        for (auto& saver : savers)
            saver.join();
        FAIL() << "the changes waited for the flush of an earlier one";
    }
    std::vector<Task<void>> waited;
    for (int i = 9; i <= 40; ++i) {
        // These 32 edits are made in order on this thread, so the last one decides: 40 is even,
        // which leaves the switch on.
        store->edit_settings_unsaved([i](SettingsData& data) { data.switch_at_limit = i % 2 == 0; });
        waited.push_back(spawn(test_executor(), save_settings_on(test_runtime().blocking(), store), "save"));
    }
    disk.release();
    first.join();
    for (auto& saver : savers)
        saver.join();
    for (auto& task : waited)
        ASSERT_TRUE(task.wait_blocking());

    // The held write, then one write with everything after it.
    const auto writes = disk.flushed("settings.json");
    // There were 41 requests: one held, 8 from threads and 32 from tasks. The first write contains
    // "0" alone; the second must contain all the rest. A task that gets its turn after that has to
    // notice that its change is already on disk and write nothing.
    ASSERT_EQ(writes.size(), 2u);
    auto first_written = parse_settings(writes[0]);
    auto last_written = parse_settings(writes[1]);
    ASSERT_TRUE(first_written && last_written);
    EXPECT_EQ(first_written->default_model, "0");
    // Which of the eight threads came last is open, so the model is compared with memory and not
    // with a fixed number.
    EXPECT_EQ(*last_written, store->settings_snapshot());
    EXPECT_TRUE(last_written->switch_at_limit);
    EXPECT_EQ(settings_on_disk(dir.path()), store->settings_snapshot());
}

TEST(Concurrency, RacingSavesLandInTheOrderOfTheChanges)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    DiskHook disk(dir.path());
    // Each change counts up: a write of an older count after a newer one
    // would be a file going back in time.
    auto count_up = [&] {
        // The count is read and raised inside one callback. Reading a snapshot first and updating
        // afterwards would let two threads start from the same number, and the total would fall
        // short.
        store->update_settings_with([](const SettingsData& data) {
            const int next = data.default_model.empty() ? 1 : std::stoi(data.default_model) + 1;
            return SettingsPatch { .default_model = std::to_string(next) };
        });
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i)
                count_up();
        });
    std::vector<Task<void>> waited;
    for (int i = 0; i < 50; ++i) {
        // The same increment through the unsaved path, so both kinds of save compete for the order
        // of the writes.
        store->edit_settings_unsaved([](SettingsData& data) {
            data.default_model = std::to_string(data.default_model.empty() ? 1 : std::stoi(data.default_model) + 1);
        });
        waited.push_back(spawn(test_executor(), save_settings_on(test_runtime().blocking(), store), "save"));
    }
    for (auto& thread : threads)
        thread.join();
    for (auto& task : waited)
        ASSERT_TRUE(task.wait_blocking());

    int previous = 0;
    for (const auto& bytes : disk.flushed("settings.json")) {
        auto written = parse_settings(bytes);
        ASSERT_TRUE(written);
        const int count = std::stoi(written->default_model);
        // Several changes may share one write, so gaps are fine: 1, 7, 12 would pass. An equal or
        // smaller number would mean that a state was written twice or that an older one replaced a
        // newer one.
        EXPECT_GT(count, previous);
        previous = count;
    }
    // 4 threads with 25 increments each and 50 more from this thread make 150. The last write has
    // to contain them all.
    EXPECT_EQ(previous, 150);
    EXPECT_EQ(settings_on_disk(dir.path()).default_model, "150");
}

// ---------------------------------------------------------------------------
// Failed saves

TEST(FailedSave, IsToldOnceUntilASaveSucceedsAndTheChangeStaysInMemory)
{
    struct Case {
        const char* name;
        const char* file;
        // Makes change number `n` through the operation under test.
        std::function<void(SettingsStore&, int n)> change;
        // Whether memory holds change `n`.
        std::function<bool(SettingsStore&, int n)> kept;
    };
    auto model_is = [](SettingsStore& s, int n) { return s.settings_snapshot().default_model == std::to_string(n); };
    auto session_is = [](SettingsStore& s, int n) { return s.chat_session_id("chat") == std::to_string(n); };
    auto active_is = [](SettingsStore& s, int n) {
        return s.settings_snapshot().accounts["codex"].active == std::to_string(n);
    };
    // The loop below calls each operation with numbers 1 to 5. `remove_account` takes the listed
    // account for odd numbers and an unknown one for even numbers, which shows that a removal
    // without effect also saves and so also fails.
    const std::vector<Case> cases = {
        { "update_settings", "settings.json",
            [](SettingsStore& s, int n) { s.update_settings(SettingsPatch { .default_model = std::to_string(n) }); },
            model_is },
        { "waited settings save", "settings.json",
            [](SettingsStore& s, int n) {
                s.edit_settings_unsaved([n](SettingsData& data) { data.default_model = std::to_string(n); });
                run(save_settings_on(test_runtime().blocking(), s.shared_from_this()));
            },
            model_is },
        { "set_active_account", "settings.json",
            [](SettingsStore& s, int n) { s.set_active_account("codex", std::to_string(n)); }, active_is },
        { "add_account", "settings.json", [](SettingsStore& s, int n) { s.add_account("codex", std::to_string(n)); },
            [](SettingsStore& s, int n) {
                const auto added = s.settings_snapshot().accounts["codex"].added;
                return std::find(added.begin(), added.end(), std::to_string(n)) != added.end();
            } },
        { "remove_account", "settings.json",
            [](SettingsStore& s, int n) { s.remove_account("codex", n % 2 ? "listed" : "unknown"); },
            [](SettingsStore& s, int) { return s.settings_snapshot().accounts["codex"].added.empty(); } },
        { "record_chat_session", "sessions.json",
            [](SettingsStore& s, int n) { s.record_chat_session("chat", std::to_string(n)); }, session_is },
        { "save_pending_sessions", "sessions.json",
            [](SettingsStore& s, int n) {
                s.record_chat_session_unsaved("chat", std::to_string(n));
                s.save_pending_sessions();
            },
            session_is },
        { "waited sessions save", "sessions.json",
            [](SettingsStore& s, int n) {
                s.record_chat_session_unsaved("chat", std::to_string(n));
                run(save_sessions_on(test_runtime().blocking(), s.shared_from_this()));
            },
            session_is },
        // Pairing passes its failure on and keeps the previous pairing; it is
        // told all the same.
        { "save_pairing", "settings.json",
            [](SettingsStore& s, int n) {
                auto paired = run(s.save_pairing("tok-SECRET", fmt::format("https://relay{}.example", n)));
                // Number 3 is the one call made while the disk works, so it is the one pairing
                // that may succeed.
                EXPECT_EQ(paired.has_value(), n == 3) << (paired ? "" : paired.error().message);
            },
            [](SettingsStore& s, int) { return s.agent_token() == "tok-OLD"; } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
        // The old pairing and the "listed" account are saved before the disk hook is in place, so
        // each case starts from a good state on disk.
        ASSERT_TRUE(run(store->save_pairing("tok-OLD", "https://relay.example")));
        store->add_account("codex", "listed");
        std::vector<std::string> sunk;
        store->set_problem_sink([&](const std::string& line) { sunk.push_back(line); });
        // "settings" and "sessions" both have eight letters, so the first eight characters of the
        // file name are the prefix expected in the output.
        const std::string context = std::string(c.file).substr(0, 8);
        const fs::path path = dir.path() / c.file;
        DiskHook disk(dir.path());

        disk.fail_with(ENOSPC);
        ::testing::internal::CaptureStderr();
        c.change(*store, 1);
        // A second failure in a row must print nothing, and still the change has to be in memory.
        c.change(*store, 2);
        std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_TRUE(c.kept(*store, 2));
        ASSERT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_TRUE(err.starts_with(context + ": " + path.string())) << err;
        EXPECT_NE(err.find("No space left on device (os error 28)"), std::string::npos) << err;
        // The failed pairing carried this token, and the printed line must not give it away.
        EXPECT_EQ(err.find("SECRET"), std::string::npos) << err;
        ASSERT_EQ(sunk.size(), 1u);
        // The sink gets the bare line, while the error output has the prefix in front and a
        // newline behind it.
        EXPECT_EQ(context + ": " + sunk[0] + "\n", err);

        // A save that succeeds in between lets the next failure be told.
        disk.fail_with(0);
        ::testing::internal::CaptureStderr();
        c.change(*store, 3);
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "");
        // Pairing is left out here because its check expects the old token, and number 3 has just
        // replaced it successfully.
        EXPECT_TRUE(c.name == std::string("save_pairing") || c.kept(*store, 3));
        disk.fail_with(ENOSPC);
        ::testing::internal::CaptureStderr();
        c.change(*store, 4);
        c.change(*store, 5);
        err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        // Five changes, four of them failed, but just two lines: one for each run of failures.
        EXPECT_EQ(sunk.size(), 2u);
    }
}

TEST(FailedSave, LinesToldBeforeASinkIsSetReachIt)
{
    TempDir dir;
    auto store = open_store(dir.path(), std::make_shared<PlainKeyring>());
    DiskHook disk(dir.path());
    disk.fail_with(EIO);
    ::testing::internal::CaptureStderr();
    store->update_settings({});
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::vector<std::string> sunk;
    // No sink was set when the save failed. The line must have been kept and handed over at this
    // call, without waiting for another failure.
    store->set_problem_sink([&](const std::string& line) { sunk.push_back(line); });
    ASSERT_EQ(sunk.size(), 1u);
    EXPECT_EQ("settings: " + sunk[0] + "\n", err);
}

namespace {

// Reads digits up to the first other character and gives 0 if there are none: "12" is 12, and an
// empty model is 0. The crash test relies on this for numbers kept as strings.
uint64_t number_in(const std::string& text)
{
    uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

struct CrashRound {
    std::string output;
    ExitStatus status;
};

// Reads acknowledgements until `wanted` lines have come, kills the child,
// then takes what was still in the pipe.
asio::awaitable<CrashRound> run_until_killed(ChildProcess child, size_t wanted)
{
    CrashRound round;
    Pipe out = std::move(*child.take_stdout());
    std::array<char, 256> chunk {};
    error_code ec;
    // Lines are counted over the whole output because one read may bring half a line or several.
    // The loop also ends when the pipe does, so a child that dies early can't hang the test.
    while (!ec && static_cast<size_t>(std::count(round.output.begin(), round.output.end(), '\n')) < wanted) {
        const size_t n = co_await out.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
        round.output.append(chunk.data(), n);
    }
    if (auto pid = child.pid())
        ::kill(static_cast<pid_t>(*pid), SIGKILL);
    // Acknowledgements that were written before the kill may still be in the pipe. Missing them
    // would make the last known number too small, and the files would seem to be too far ahead.
    // The bytes are added to what was read already.
    co_await asio::async_read(out, asio::dynamic_buffer(round.output), asio::redirect_error(asio::use_awaitable, ec));
    round.status = co_await child.wait();
    co_return round;
}

std::vector<uint64_t> acks_in(const std::string& output)
{
    std::vector<uint64_t> acks;
    size_t start = 0;
    // Just lines ended by a newline count, since the kill can cut the last one short: "7\n8\n9"
    // gives 7 and 8.
    for (size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1)
        acks.push_back(number_in(output.substr(start, end - start)));
    return acks;
}

}  // namespace

TEST(Crash, KilledWhileSavingLeavesAnAcknowledgedState)
{
    TempDir dir;
    uint64_t on_disk = 0;  // what the files held after the previous round
    for (size_t round = 0; round < 30; ++round) {
        SCOPED_TRACE(fmt::format("round {}", round));
        auto child = spawn_piped(test_executor(), BRELVANE_SETTINGS_CRASH_CHILD, { dir.path().string() }, agent_child_env());
        ASSERT_TRUE(child) << child.error().message;
        // Waits for 1 to 5 lines depending on the round, which moves the kill to different points
        // of the child's work.
        auto result = run(run_until_killed(std::move(*child), 1 + round % 5));
        // Makes sure that the child was still working and was ended by the kill. A child that had
        // exited by itself would make the round meaningless.
        ASSERT_EQ(result.status.signal, SIGKILL);
        const std::vector<uint64_t> acks = acks_in(result.output);
        ASSERT_FALSE(acks.empty());

        // The child went on from what the files held, one number at a time.
        for (size_t i = 0; i < acks.size(); ++i)
            ASSERT_EQ(acks[i], on_disk + 1 + i);
        const uint64_t acked = acks.back();

        auto settings = load_settings_file(dir.path() / "settings.json");
        auto sessions = load_sessions_file(dir.path() / "sessions.json");
        ASSERT_EQ(settings.status, FileStatus::Loaded) << settings.problem;
        ASSERT_EQ(sessions.status, FileStatus::Loaded) << sessions.problem;
        const uint64_t saved_settings = number_in(settings.data.default_model);
        ASSERT_EQ(sessions.sessions.size(), 1u);
        const uint64_t saved_session = number_in(sessions.sessions.at("chat").session_id);
        // With 15 as the last acknowledgement the file may hold 15, or 16 if the kill came after
        // the save and before the line was written. Anything lower would be an acknowledged change
        // that was lost.
        EXPECT_TRUE(saved_settings == acked || saved_settings == acked + 1) << saved_settings << " after " << acked;
        EXPECT_TRUE(saved_session == acked || saved_session == acked + 1) << saved_session << " after " << acked;
        // For each number the session may lag one behind the settings but must not lead, so the
        // settings have to be saved first.
        EXPECT_LE(saved_session, saved_settings);
        // The settings are the further of the two, and the next child must continue from them:
        // with 16 saved here, its first acknowledgement has to be 17.
        on_disk = saved_settings;
    }
}
