// The desktop keyring against a real keyring daemon and against scripted
// services, each on a private session bus of its own.
#include "app/secret_service_keyring.h"

#include "settings/settings.h"
#include "test_support.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <spawn.h>

#include <csignal>
#include <cstring>
#include <map>

// Drives SecretServiceKeyring over D-Bus, from storing and reading tokens to what it reports when
// a service refuses, stays silent or is absent. Child spawns processes and captures their output;
// PrivateBus uses it to start a bus daemon and then puts the bus address into the test's
// environment, where later children and the keyring under test find it. RealKeyring and StandIn
// build on that bus, so the base must be running before their own service starts, and their
// service stops before the bus does. A test makes the bus first, then a keyring bound to a
// temporary data directory, and checks results both through the keyring and from the service's
// side.
extern char** environ;

namespace brelvane {
namespace {

using namespace brelvane::testing;
using namespace std::chrono_literals;

constexpr const char* kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";

std::string desktop_fixture(const std::string& name) { return std::string(BRELVANE_DESKTOP_FIXTURES_DIR) + "/" + name; }

// A child in a process group of its own, ended with its group.
class Child {
public:
    // Starts argv[0], looked up on PATH when it has no slash, with standard output on a pipe.
    // Standard input carries `input` and then ends, or is /dev/null when no input is given. The
    // environment is copied at this moment, so variables set earlier by a ScopedEnv reach the
    // child.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides = {},
        std::optional<std::string> input = std::nullopt)
    {
        int out[2];
        int in[2] = { -1, -1 };
        // Close-on-exec keeps the original pipe ends out of the new program; dup2 clears the flag
        // on the copies made as descriptors 0 and 1. A child that inherited the write end of its
        // own input pipe would never see that input end.
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        if (input) {
            EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (input)
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        // Group 0 means a new group whose id is the child's own pid, which is what lets the
        // destructor signal the group as -m_pid.
        posix_spawnattr_setpgroup(&attr, 0);

        // A map makes an override replace the inherited value instead of adding a second entry of
        // the same name. The split is at the first '=', so "A=b=c" gives the name A and the value
        // "b=c".
        std::map<std::string, std::string> env;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view text(*entry);
            auto eq = text.find('=');
            if (eq != std::string_view::npos)
                env[std::string(text.substr(0, eq))] = std::string(text.substr(eq + 1));
        }
        for (const auto& [name, value] : env_overrides)
            env[name] = value;
        std::vector<std::string> env_texts;
        for (const auto& [name, value] : env)
            env_texts.push_back(name + "=" + value);
        // Pointers are taken in a second loop, once env_texts has stopped growing: a reallocation
        // would move the strings and leave earlier pointers dangling.
        std::vector<char*> envp;
        for (auto& text : env_texts)
            envp.push_back(text.data());
        envp.push_back(nullptr);
        // posix_spawnp takes pointers to non-const characters, so the arguments are copied into
        // strings that outlive the call.
        std::vector<std::string> args = argv;
        std::vector<char*> argp;
        for (auto& arg : args)
            argp.push_back(arg.data());
        argp.push_back(nullptr);

        EXPECT_EQ(::posix_spawnp(&m_pid, argp[0], &actions, &attr, argp.data(), envp.data()), 0) << argv[0];
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);
        // With the parent's write end closed, reads from m_out reach end of file once the child
        // side has closed its copies; an end left open here would make finish() wait forever.
        m_out = out[0];
        if (input) {
            ::close(in[0]);
            // The close that follows the write marks the end of the input, which a child reading
            // its standard input to the end waits for.
            EXPECT_EQ(::write(in[1], input->data(), input->size()), static_cast<ssize_t>(input->size()));
            ::close(in[1]);
        }
    }

    ~Child()
    {
        // After finish() the pid has been reaped and may belong to another process, so it must not
        // be signalled again. The test for a positive pid matters too, since kill with 0 would hit
        // the test's own group. Waiting after the signal leaves no zombie and ensures the child is
        // gone before its owner tears down more.
        if (m_pid > 0 && !m_reaped) {
            ::kill(-m_pid, SIGTERM);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }

    // Two copies would close the same descriptor and signal the same group. Owners hold a Child in
    // an optional and build it in place with emplace.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of standard output, without its newline; empty at the end.
    std::string read_line()
    {
        std::string line;
        char c = 0;
        // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
        // call. A blank line and a read error also give an empty string.
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            line.push_back(c);
        return line;
    }

    // Everything the child writes and its exit code.
    std::pair<int, std::string> finish()
    {
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        // The output is drained before waiting: a child blocked on a full pipe would not exit, and
        // waiting first would then hang both sides.
        while ((n = ::read(m_out, buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reaped = true;
        // A child ended by a signal has no exit code and is reported as -1, so it cannot pass for
        // a success.
        return { WIFEXITED(status) ? WEXITSTATUS(status) : -1, text };
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
};

// A session bus of the test's own, named by DBUS_SESSION_BUS_ADDRESS while it
// lives. It has no services to activate: whoever the test starts is all there is.
class PrivateBus {
public:
    // Writes the configuration, starts the daemon and returns once the daemon has printed its
    // address.
    PrivateBus()
    {
        // The policy lets any client own any name, so a scripted service can take the name the
        // keyring looks for.
        write_text(m_dir.path() / "bus.conf",
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:path="
                + (m_dir.path() / "bus").string()
                + "</listen>\n"
                  "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                  "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
        // Without forking, the process started here is the daemon itself, so ending the Child ends
        // the bus.
        m_daemon.emplace(std::vector<std::string> { "dbus-daemon", "--config-file=" + (m_dir.path() / "bus.conf").string(),
            "--nofork", "--nopidfile", "--print-address=1" });
        // Blocks until the daemon prints its address, so clients started later have a bus to
        // connect to. If the daemon exits first, the pipe ends and the address is empty.
        m_address = m_daemon->read_line();
        EXPECT_FALSE(m_address.empty()) << "dbus-daemon did not start";
        m_env.emplace("DBUS_SESSION_BUS_ADDRESS", m_address);
    }

    const std::filesystem::path& dir() const { return m_dir.path(); }

    // Runs the fixture as a client on this bus; its exit code and output.
    std::pair<int, std::string> client(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv { "/usr/bin/python3", desktop_fixture("secret_service.py") };
        argv.insert(argv.end(), args.begin(), args.end());
        // finish() waits for the client to exit, so what it changed on the service is in place
        // when the test goes on.
        Child child(argv);
        return child.finish();
    }

private:
    // Members are destroyed in reverse order: the environment variable goes first, then the
    // daemon, and last the directory holding its socket and configuration.
    TempDir m_dir;
    std::optional<Child> m_daemon;
    std::string m_address;
    std::optional<ScopedEnv> m_env;
};

// The keyring daemon on a private bus, started unlocked with a login
// collection in a home of its own.
class RealKeyring : public PrivateBus {
public:
    // The base constructor has already set the bus address, so the daemon inherits it along with
    // the overrides for its directories. They keep it away from the keyrings of the user running
    // the tests.
    RealKeyring()
    {
        std::filesystem::create_directories(dir() / "home");
        std::filesystem::create_directories(dir() / "data");
        std::filesystem::create_directories(dir() / "run");
        std::filesystem::permissions(dir() / "run", std::filesystem::perms::owner_all);
        m_daemon.emplace(std::vector<std::string> { "gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets" },
            std::map<std::string, std::string> { { "HOME", (dir() / "home").string() },
                { "XDG_DATA_HOME", (dir() / "data").string() }, { "XDG_RUNTIME_DIR", (dir() / "run").string() } },
            std::string("test-password"));
        // Starting the process does not mean it is on the bus yet; this client call holds the test
        // back until the service can be reached.
        EXPECT_EQ(client({ "wait" }).first, 0) << "the keyring daemon did not take its bus name";
    }

    // The stored items as the fixture sees them, independent of the code under test. Output that
    // is not JSON gives a discarded value instead of an exception.
    nlohmann::json items()
    {
        auto [code, out] = client({ "items" });
        EXPECT_EQ(code, 0);
        return nlohmann::json::parse(out, nullptr, false);
    }

private:
    // Separate from the bus daemon of the same name in the base. As a member of the derived class
    // it is destroyed first, so the keyring stops while its bus is still up.
    std::optional<Child> m_daemon;
};

// A scripted service on a private bus; `record` lists the algorithms of the
// sessions it was asked for.
class StandIn : public PrivateBus {
public:
    // `mode` selects the scripted behaviour. The record is created empty beforehand, so record()
    // can be read even if no request ever arrives.
    explicit StandIn(const std::string& mode)
    {
        write_text(record_path(), "");
        m_service.emplace(std::vector<std::string> { "/usr/bin/python3", desktop_fixture("secret_service.py"), "serve",
            mode, record_path().string() });
        // Waits for the script's own signal that it can serve. A script that exits early gives an
        // empty line and fails here.
        EXPECT_EQ(m_service->read_line(), "ready");
    }

    std::filesystem::path record_path() const { return dir() / "record"; }
    std::string record() const { return read_text(record_path()); }

private:
    std::optional<Child> m_service;
};

// The keyring's blocking work goes to the shared test runtime. Tests that expect a timeout pass a
// shorter `limit`.
SecretServiceKeyring keyring_for(const std::filesystem::path& data_dir,
    std::chrono::milliseconds limit = kKeyringTimeLimit)
{
    return SecretServiceKeyring(data_dir, test_runtime().blocking(), limit);
}

// Gives a success a text of its own, so comparing with an expected message fails readably when the
// call unexpectedly worked.
std::string error_of(const Result<std::string>& result) { return result ? std::string("(no error)") : result.error().message; }
std::string error_of(const Result<void>& result) { return result ? std::string("(no error)") : result.error().message; }

std::string hex(std::string_view bytes)
{
    std::string out;
    // Going through unsigned char keeps bytes from 0x80 up from turning negative: 0xff becomes
    // "ff", and "brl" becomes "62726c".
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

TEST(SecretServiceKeyring, KeepsOneItemPerDataDirectory)
{
    RealKeyring bus;
    TempDir first_dir;
    TempDir second_dir;
    auto first = keyring_for(first_dir.path());
    auto second = keyring_for(second_dir.path());

    EXPECT_TRUE(run(first.check()));

    auto stored = run(first.store("brl_first_token"));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "secret-service:v1");
    // Storing again for the same directory must replace the item and not add one, which the count
    // of one and the second token's bytes below confirm.
    stored = run(first.store("brl_second_token"));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "secret-service:v1");

    auto items = bus.items();
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["label"], "Brelvane Desktop agent token");
    // The daemon files an item stored without a schema under its generic
    // one; the keyring itself sends no schema (see ItemIsSentEncrypted).
    auto attributes = items[0]["attributes"];
    if (attributes.contains("xdg:schema")) {
        EXPECT_EQ(attributes["xdg:schema"], "org.freedesktop.Secret.Generic");
        // Removed from this local copy so that the comparison below can be exact whether or not
        // the daemon added it.
        attributes.erase("xdg:schema");
    }
    EXPECT_EQ(attributes,
        nlohmann::json({ { "application", "brelvane-desktop" }, { "data_dir", first_dir.path().string() } }));
    EXPECT_EQ(items[0]["content_type"], "text/plain");
    EXPECT_EQ(items[0]["secret_hex"], hex("brl_second_token"));

    // Two stores of two data directories at once: each keeps its own item.
    auto a = spawn(test_executor(), first.store("brl_third_token"), "store a");
    auto b = spawn(test_executor(), second.store("brl_other_token"), "store b");
    auto stored_a = a.wait_blocking();
    auto stored_b = b.wait_blocking();
    // Two layers are checked: that the task delivered a result, and that the store in it
    // succeeded.
    ASSERT_TRUE(stored_a && *stored_a) << error_of(*stored_a);
    ASSERT_TRUE(stored_b && *stored_b) << error_of(*stored_b);
    items = bus.items();
    ASSERT_EQ(items.size(), 2u) << items.dump();

    auto read = run(first.read("secret-service:v1"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "brl_third_token");
    // Both keyrings use the same marker, which names no directory; the item is found by the
    // data_dir attribute, so each gets its own token.
    read = run(second.read("secret-service:v1"));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, "brl_other_token");

    auto deleted = run(first.delete_token());
    EXPECT_TRUE(deleted) << error_of(deleted);
    items = bus.items();
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["attributes"]["data_dir"], second_dir.path().string());
    EXPECT_EQ(error_of(run(first.read("secret-service:v1"))), "No token in the keyring.");
    // Nothing left to delete is no failure.
    deleted = run(first.delete_token());
    EXPECT_TRUE(deleted) << error_of(deleted);
}

TEST(SecretServiceKeyring, ReadsWhatOthersLeft)
{
    RealKeyring bus;
    TempDir data_dir;
    auto keyring = keyring_for(data_dir.path());

    ASSERT_TRUE(run(keyring.store("brl_token")));
    // The item is removed behind the keyring's back, as another program could do. The marker is
    // still valid, but it now leads to nothing.
    ASSERT_EQ(bus.client({ "delete", data_dir.path().string() }).first, 0);
    EXPECT_EQ(error_of(run(keyring.read("secret-service:v1"))), "No token in the keyring.");

    // Bytes that are not text are refused, never handed on as a token.
    ASSERT_EQ(bus.client({ "put", data_dir.path().string(), "fffe41" }).first, 0);
    auto read = run(keyring.read("secret-service:v1"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "The token in the keyring is not valid UTF-8.");
}

TEST(SecretServiceKeyring, DataDirectoryAttributeIsText)
{
    // The invalid byte 0xff comes out as U+FFFD, which is EF BF BD in UTF-8. The hyphen also ends
    // the hex escape in the literal; a 'd' directly after it would be read as another digit. No
    // bus is needed, as nothing is sent.
    auto keyring = keyring_for(std::filesystem::path("/tmp/data\xff-dir"));
    EXPECT_EQ(keyring.data_dir(), "/tmp/data\xEF\xBF\xBD-dir");
}

TEST(SecretServiceKeyring, LoadMovesAClearTokenIntoTheKeyring)
{
    RealKeyring bus;
    TempDir data_dir;
    write_text(data_dir.path() / "settings.json",
        R"({"relayUrl": "https://relay.example", "tokenPlain": "brl_clear_token", "tokenCipher": ""})");

    auto store = run(load_store(data_dir.path(), std::make_shared<SecretServiceKeyring>(keyring_for(data_dir.path()))));
    ASSERT_TRUE(store);
    EXPECT_TRUE(store->keyring_usable());
    EXPECT_EQ(store->agent_token(), "brl_clear_token");

    auto file = nlohmann::json::parse(read_text(data_dir.path() / "settings.json"), nullptr, false);
    // The "?" default sets a missing key apart from an empty one: tokenPlain must still be there,
    // with an empty value.
    EXPECT_EQ(file.value("tokenCipher", "?"), "secret-service:v1");
    EXPECT_EQ(file.value("tokenPlain", "?"), "");
    // Searches the raw text, so the token would also be found under some other key.
    EXPECT_EQ(read_text(data_dir.path() / "settings.json").find("brl_clear_token"), std::string::npos);
    auto items = bus.items();
    ASSERT_EQ(items.size(), 1u) << items.dump();
    EXPECT_EQ(items[0]["secret_hex"], hex("brl_clear_token"));

    // The next start reads it back from the keyring.
    auto again = run(load_store(data_dir.path(), std::make_shared<SecretServiceKeyring>(keyring_for(data_dir.path()))));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->agent_token(), "brl_clear_token");
}

TEST(SecretServiceKeyring, OnlyTheMarkerIsRead)
{
    StandIn bus("unlocked");
    TempDir data_dir;
    auto keyring = keyring_for(data_dir.path());
    // Near misses around the marker: empty, a clear token, another version, a trailing space and
    // other letter case. The match must be exact.
    for (const char* kept : { "", "brl_token", "secret-service:v2", "secret-service:v1 ", "SECRET-SERVICE:V1" })
        EXPECT_EQ(error_of(run(keyring.read(kept))), "Not a keyring marker.") << kept;
    // None of them reached the service; the marker does.
    EXPECT_EQ(bus.record(), "");
    EXPECT_EQ(error_of(run(keyring.read("secret-service:v1"))), "No token in the keyring.");
    EXPECT_EQ(bus.record(), std::string(kSessionAlgorithm) + "\n");
}

TEST(SecretServiceKeyring, SessionIsAlwaysEncrypted)
{
    {
        // The block ends this bus before the next one starts, so the two settings of the bus
        // address do not overlap.
        StandIn bus("unlocked");
        TempDir data_dir;
        EXPECT_TRUE(run(keyring_for(data_dir.path()).check()));
        EXPECT_EQ(bus.record(), std::string(kSessionAlgorithm) + "\n");
    }
    // A service that only offers a plain session gets no secret at all.
    StandIn bus("refuse-dh");
    TempDir data_dir;
    auto keyring = keyring_for(data_dir.path());
    EXPECT_FALSE(run(keyring.check()));
    auto stored = run(keyring.store("brl_secret_token"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message, "Algorithm not supported here");
    // One line for check() and one for store(): after the refusal neither asked again for a plain
    // session.
    EXPECT_EQ(bus.record(), fmt::format("{0}\n{0}\n", kSessionAlgorithm));
}

TEST(SecretServiceKeyring, ItemIsSentEncrypted)
{
    StandIn bus("unlocked");
    TempDir data_dir;
    auto stored = run(keyring_for(data_dir.path()).store("brl_sent_token"));
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_EQ(*stored, "secret-service:v1");

    const std::string record = bus.record();
    const std::string prefix = std::string(kSessionAlgorithm) + "\nCreateItem ";
    // Stops the test on a record of another shape; the substr below would throw on one shorter
    // than the prefix.
    ASSERT_EQ(record.substr(0, prefix.size()), prefix) << record;
    auto created = nlohmann::json::parse(record.substr(prefix.size()), nullptr, false);
    ASSERT_TRUE(created.is_object()) << record;
    // Exact equality, so an extra property or a schema attribute would fail as well.
    EXPECT_EQ(created["properties"],
        nlohmann::json({ { "org.freedesktop.Secret.Item.Label", "Brelvane Desktop agent token" },
            { "org.freedesktop.Secret.Item.Attributes",
                { { "application", "brelvane-desktop" }, { "data_dir", data_dir.path().string() } } } }));
    EXPECT_EQ(created["content_type"], "text/plain");
    EXPECT_EQ(created["replace"], true);
    EXPECT_EQ(created["session"], "/org/freedesktop/secrets/session/s1");
    // A 16-byte IV and whole AES blocks, the token nowhere in clear.
    EXPECT_EQ(created["parameters_hex"].get<std::string>().size(), 32u);
    // The token has 14 bytes; PKCS#7 pads it to one block of 16, which is 32 hex digits.
    const std::string value = created["value_hex"].get<std::string>();
    EXPECT_EQ(value.size(), 32u);
    EXPECT_EQ(value.find(hex("brl_sent_token")), std::string::npos);
}

TEST(SecretServiceKeyring, LockedCollectionAsksTheUser)
{
    {
        StandIn bus("locked-dismiss");
        TempDir data_dir;
        auto keyring = keyring_for(data_dir.path());
        EXPECT_FALSE(run(keyring.check()));
        // Storing never asks to unlock.
        EXPECT_EQ(error_of(run(keyring.store("brl_token"))), "The keyring's default collection is locked.");
    }
    StandIn bus("locked-accept");
    TempDir data_dir;
    auto keyring = keyring_for(data_dir.path());
    // The order matters: this service would accept a prompt, yet the store fails until check() has
    // had the collection unlocked.
    EXPECT_EQ(error_of(run(keyring.store("brl_token"))), "The keyring's default collection is locked.");
    EXPECT_TRUE(run(keyring.check()));
    EXPECT_TRUE(run(keyring.store("brl_token")));
}

TEST(SecretServiceKeyring, SilentServiceRunsOutOfTime)
{
    StandIn bus("silent");
    TempDir data_dir;
    // Each call below is meant to run into the limit, so a short one keeps the test quick.
    auto keyring = keyring_for(data_dir.path(), 200ms);
    EXPECT_FALSE(run(keyring.check()));
    EXPECT_EQ(error_of(run(keyring.store("brl_token"))), "The keyring did not answer.");
    EXPECT_EQ(error_of(run(keyring.read("secret-service:v1"))), "The keyring did not answer.");
    EXPECT_EQ(error_of(run(keyring.delete_token())), "The keyring did not answer.");
}

TEST(SecretServiceKeyring, NoBusAtAll)
{
    TempDir dir;
    // The path lies in a fresh directory where nothing listens, so connecting fails at once.
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    auto keyring = keyring_for(dir.path());
    EXPECT_FALSE(run(keyring.check()));
    // The wording of these errors is left open. They must be present and must differ from the
    // timeout message, which would mean the keyring had waited for an answer.
    for (const std::string& error :
        { error_of(run(keyring.store("brl_token"))), error_of(run(keyring.read("secret-service:v1"))),
            error_of(run(keyring.delete_token())) }) {
        EXPECT_NE(error, "(no error)");
        EXPECT_NE(error, "The keyring did not answer.");
        EXPECT_FALSE(error.empty());
    }
}

TEST(SecretServiceKeyring, TokenKeptInSettingsIsAnnounced)
{
    TempDir dir;
    ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
    std::filesystem::create_directories(dir.path() / "gui");
    std::filesystem::create_directories(dir.path() / "headless");

    // Loading succeeds although the keyring cannot be reached; the store then reports it as
    // unusable. Separate directories keep the two settings files apart.
    auto gui = run(load_store(dir.path() / "gui", std::make_shared<SecretServiceKeyring>(keyring_for(dir.path() / "gui"))));
    auto headless = run(load_store(dir.path() / "headless", std::make_shared<PlainKeyring>()));
    ASSERT_TRUE(gui && headless);
    EXPECT_FALSE(gui->keyring_usable());

    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(run(gui->save_pairing("brl_first_gui_token", "https://relay.example")));
    EXPECT_TRUE(run(gui->save_pairing("brl_second_gui_token", "https://relay.example")));
    EXPECT_TRUE(run(headless->save_pairing("brl_headless_token", "https://relay.example")));
    const std::string err = ::testing::internal::GetCapturedStderr();
    // The whole captured text is compared, so an extra line fails the test just as a missing one
    // does. Capturing starts after both loads, which keeps their output out of it.
    EXPECT_EQ(err,
        "keyring: the agent token is kept in settings.json\n"
        "keyring: the agent token is kept in settings.json\n");
    // With no usable keyring the token stays in the settings, and the later pairing has replaced
    // the earlier one.
    EXPECT_EQ(gui->settings_snapshot().token_plain, "brl_second_gui_token");
}

}  // namespace
}  // namespace brelvane
