#include "settings/settings_files.h"

#include "base/files.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace brelvane;
using namespace brelvane::testing;
using brelvane::testing::TempDir;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

void put_file(const fs::path& path, std::string_view bytes, mode_t mode = 0644)
{
    std::ofstream(path, std::ios::binary) << bytes;
    ::chmod(path.c_str(), mode);
}

// Permission bits of the entry itself (a link is not followed); -1 when absent.
bool is_plain_file(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> names_in(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string nested(std::string_view open, std::string_view close, size_t depth)
{
    std::string out;
    for (size_t i = 0; i < depth; ++i)
        out += open;
    for (size_t i = 0; i < depth; ++i)
        out += close;
    return out;
}

class UmaskGuard {
public:
    explicit UmaskGuard(mode_t mask) : m_old(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_old); }

private:
    mode_t m_old;
};

constexpr std::string_view kFreshSettings = R"({
  "relayUrl": "",
  "tokenCipher": "",
  "tokenPlain": "",
  "onboarded": false,
  "autostart": false,
  "provider": "",
  "disabledModels": [],
  "defaultModel": "",
  "accounts": {},
  "switchAtLimit": false
})";

}  // namespace

// ---------------------------------------------------------------------------
// Writer layout

TEST(SettingsWriter, FreshSettingsHoldTheTenDefaults)
{
    EXPECT_EQ(serialize_settings(SettingsData {}), kFreshSettings);
}

TEST(SettingsWriter, ReadDocumentIsWrittenInItsFixedLayout)
{
    // Keys out of order, an accounts entry with a member of its own, an array
    // entry, kept keys with nested members b before a, and every escape.
    const std::string input = R"({"zeta":-7,"onboarded":true,)"
                              R"("extra":{"b":1,"a":[2.5,0.1,1e-7,1e300,100.0,-0.0,{},[],null,"x"]},)"
                              R"("accounts":{"codex":{"added":["w2","w1"],"active":"w1","note":"dropped"},"claude":["",[]]},)"
                              R"("relayUrl":"q\"b\\s\/\b\f\n\r\t\u0001\u001F\u007f\u00e9\ud83d\ude00",)"
                              R"("disabledModels":["claude:opus"],"Alpha":18446744073709551615})";
    auto data = parse_settings(input);
    ASSERT_TRUE(data) << data.error().message;

    constexpr std::string_view expected = "{\n"
                                          "  \"relayUrl\": \"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\u00e9\U0001F600\",\n"
                                          R"(  "tokenCipher": "",
  "tokenPlain": "",
  "onboarded": true,
  "autostart": false,
  "provider": "",
  "disabledModels": [
    "claude:opus"
  ],
  "defaultModel": "",
  "accounts": {
    "claude": {
      "active": "",
      "added": []
    },
    "codex": {
      "active": "w1",
      "added": [
        "w2",
        "w1"
      ]
    }
  },
  "switchAtLimit": false,
  "Alpha": 18446744073709551615,
  "extra": {
    "a": [
      2.5,
      0.1,
      1e-07,
      1e+300,
      100.0,
      -0.0,
      {},
      [],
      null,
      "x"
    ],
    "b": 1
  },
  "zeta": -7
})";
    EXPECT_EQ(serialize_settings(*data), expected);
}

TEST(SettingsWriter, HandMadeDataStillWritesAFileThatReadsBack)
{
    // Values set by code rather than read from a file: invalid UTF-8, a
    // non-finite number, a kept key that collides with a setting.
    SettingsData data;
    data.provider = "a\xFF" "b";
    data.accounts["\xC3"] = AgentAccounts {"\xE2\x82", {"ok", "\x80"}};
    data.other_keys["k\xFE"] = json::array({"v\xC3", std::nan(""), -std::numeric_limits<double>::infinity()});
    data.other_keys["provider"] = 5;

    const std::string written = serialize_settings(data);
    auto back = parse_settings(written);
    ASSERT_TRUE(back) << back.error().message << "\n" << written;
    EXPECT_EQ(back->provider, "a\uFFFDb");
    ASSERT_EQ(back->accounts.count("\uFFFD"), 1u);
    EXPECT_EQ(back->accounts.at("\uFFFD"), (AgentAccounts {"\uFFFD", {"ok", "\uFFFD"}}));
    EXPECT_EQ(back->other_keys, (std::map<std::string, json> {{"k\uFFFD", json::array({"v\uFFFD", nullptr, nullptr})}}));
}

TEST(SessionsWriter, EntriesComeOutByChatKeyWithIdThenTime)
{
    EXPECT_EQ(serialize_sessions({}), "{}");
    const SessionMap sessions = {
        {"chat-b", {"s2", std::numeric_limits<uint64_t>::max()}},
        {"chat-a", {"s\n1\u00e9", 0}},
    };
    EXPECT_EQ(serialize_sessions(sessions), R"({
  "chat-a": {
    "sessionId": "s\n1)" "\u00e9" R"(",
    "usedAt": 0
  },
  "chat-b": {
    "sessionId": "s2",
    "usedAt": 18446744073709551615
  }
})");
}

// ---------------------------------------------------------------------------
// Reader rules

namespace {

struct ReaderCase {
    std::string name;
    std::string input;
    bool accepted;
    std::function<bool(const SettingsData&)> settings_check;
    std::function<bool(const SessionMap&)> sessions_check;
};

ReaderCase settings_case(std::string name, std::string input, bool accepted,
    std::function<bool(const SettingsData&)> check = [](const SettingsData&) { return true; })
{
    return {std::move(name), std::move(input), accepted, std::move(check), nullptr};
}

ReaderCase sessions_case(std::string name, std::string input, bool accepted,
    std::function<bool(const SessionMap&)> check = [](const SessionMap&) { return true; })
{
    return {std::move(name), std::move(input), accepted, nullptr, std::move(check)};
}

}  // namespace

TEST(Readers, FollowTheDocumentRules)
{
    const auto is_default = [](const SettingsData& d) { return d == SettingsData {}; };
    const auto one_session = [](std::string key, SessionEntry entry) {
        return [key, entry](const SessionMap& m) { return m == SessionMap {{key, entry}}; };
    };
    const ReaderCase cases[] = {
        // Shape of the document.
        settings_case("empty object", "{}", true, is_default),
        settings_case("JSON whitespace around", " \t\r\n{}\n\t ", true, is_default),
        settings_case("array", "[]", false),
        settings_case("null", "null", false),
        settings_case("number", "5", false),
        settings_case("string", R"("{}")", false),
        settings_case("empty text", "", false),
        settings_case("form feed is not JSON whitespace", "\f{}", false),
        settings_case("byte order mark", "\xEF\xBB\xBF{}", false),
        settings_case("trailing value", "{}{}", false),
        settings_case("invalid UTF-8 in a kept string", "{\"x\":\"\xC3\"}", false),
        settings_case("100 levels in a kept value", "{\"x\":" + nested("[", "]", 99) + "}", true),
        settings_case("hostile nesting", "{\"x\":" + nested("[{\"a\":", "}]", 100000) + "}", false),

        // Defined keys: exact types, null refused, at most once.
        settings_case("every setting", R"({"relayUrl":"https://r","tokenCipher":"m","tokenPlain":"t","onboarded":true,)"
            R"("autostart":true,"provider":"codex","disabledModels":["a:b","a:b"],"defaultModel":"c:d",)"
            R"("accounts":{},"switchAtLimit":true})", true,
            [](const SettingsData& d) {
                return d.relay_url == "https://r" && d.token_cipher == "m" && d.token_plain == "t" && d.onboarded
                    && d.autostart && d.provider == "codex"
                    && d.disabled_models == std::vector<std::string> {"a:b", "a:b"} && d.default_model == "c:d"
                    && d.switch_at_limit && d.other_keys.empty();
            }),
        settings_case("text setting as number", R"({"relayUrl":5})", false),
        settings_case("null relayUrl", R"({"relayUrl":null})", false),
        settings_case("flag as text", R"({"onboarded":"true"})", false),
        settings_case("flag as number", R"({"switchAtLimit":1})", false),
        settings_case("null flag", R"({"autostart":null})", false),
        settings_case("model list as text", R"({"disabledModels":"a:b"})", false),
        settings_case("model list with a number", R"({"disabledModels":["a:b",1]})", false),
        settings_case("null model list", R"({"disabledModels":null})", false),
        settings_case("accounts as array", R"({"accounts":[]})", false),
        settings_case("null accounts", R"({"accounts":null})", false),
        settings_case("duplicated setting", R"({"provider":"a","provider":"a"})", false),
        settings_case("duplicated setting of another type", R"({"onboarded":true,"onboarded":false})", false),
        settings_case("names are case-sensitive", R"({"RelayUrl":5})", true,
            [](const SettingsData& d) { return d.relay_url.empty() && d.other_keys.at("RelayUrl") == 5; }),
        settings_case("duplicated unknown key keeps the later", R"({"x":1,"x":{"b":[true]}})", true,
            [](const SettingsData& d) { return d.other_keys == std::map<std::string, json> {{"x", {{"b", {true}}}}}; }),
        settings_case("numbers in kept values", R"({"i":-3,"u":3,"f":3.0,"big":18446744073709551616})", true,
            [](const SettingsData& d) {
                const auto& k = d.other_keys;
                return k.at("i").is_number_integer() && k.at("i") == -3 && k.at("u").is_number_unsigned()
                    && k.at("f").is_number_float() && k.at("big").is_number_float();
            }),
        settings_case("number beyond the range of a double", R"({"x":1e400})", false),

        // Accounts entries.
        settings_case("entry as empty array", R"({"accounts":{"claude":[]}})", true,
            [](const SettingsData& d) { return d.accounts.at("claude") == AgentAccounts {}; }),
        settings_case("entry as one-element array", R"({"accounts":{"claude":["a"]}})", true,
            [](const SettingsData& d) { return d.accounts.at("claude") == AgentAccounts {"a", {}}; }),
        settings_case("entry as two-element array", R"({"accounts":{"claude":["a",["x","y"]]}})", true,
            [](const SettingsData& d) { return d.accounts.at("claude") == AgentAccounts {"a", {"x", "y"}}; }),
        settings_case("entry array too long", R"({"accounts":{"claude":["a",[],[]]}})", false),
        settings_case("entry array with active not a string", R"({"accounts":{"claude":[1]}})", false),
        settings_case("entry array with added not an array", R"({"accounts":{"claude":["a","x"]}})", false),
        settings_case("entry object with an extra member", R"({"accounts":{"codex":{"active":"a","note":{}}}})", true,
            [](const SettingsData& d) { return d.accounts.at("codex") == AgentAccounts {"a", {}}; }),
        settings_case("entry object with only added", R"({"accounts":{"codex":{"added":["x"]}}})", true,
            [](const SettingsData& d) { return d.accounts.at("codex") == AgentAccounts {"", {"x"}}; }),
        settings_case("entry with active twice", R"({"accounts":{"codex":{"active":"a","active":"a"}}})", false),
        settings_case("entry with added twice", R"({"accounts":{"codex":{"added":[],"added":[]}}})", false),
        settings_case("entry with null active", R"({"accounts":{"codex":{"active":null}}})", false),
        settings_case("entry with a number among added", R"({"accounts":{"codex":{"added":["x",2]}}})", false),
        settings_case("entry as text", R"({"accounts":{"codex":"a"}})", false),
        settings_case("repeated agent id keeps the later",
            R"({"accounts":{"codex":{"active":"a","added":["a"]},"codex":["b"]}})", true,
            [](const SettingsData& d) { return d.accounts.at("codex") == AgentAccounts {"b", {}}; }),

        // Sessions.
        sessions_case("empty object", "{}", true, [](const SessionMap& m) { return m.empty(); }),
        sessions_case("array", "[]", false),
        sessions_case("null", "null", false),
        sessions_case("entry", R"( {"c":{"sessionId":"s","usedAt":5,"other":[1]}} )", true, one_session("c", {"s", 5})),
        sessions_case("largest usedAt", R"({"c":{"sessionId":"s","usedAt":18446744073709551615}})", true,
            one_session("c", {"s", std::numeric_limits<uint64_t>::max()})),
        sessions_case("usedAt -0 is zero", R"({"c":{"sessionId":"s","usedAt":-0}})", true, one_session("c", {"s", 0})),
        sessions_case("usedAt -1", R"({"c":{"sessionId":"s","usedAt":-1}})", false),
        sessions_case("usedAt 1.5", R"({"c":{"sessionId":"s","usedAt":1.5}})", false),
        sessions_case("usedAt 5.0", R"({"c":{"sessionId":"s","usedAt":5.0}})", false),
        sessions_case("usedAt 1e3", R"({"c":{"sessionId":"s","usedAt":1e3}})", false),
        sessions_case("usedAt 2^64", R"({"c":{"sessionId":"s","usedAt":18446744073709551616}})", false),
        sessions_case("usedAt as text", R"({"c":{"sessionId":"s","usedAt":"5"}})", false),
        sessions_case("usedAt missing", R"({"c":{"sessionId":"s"}})", false),
        sessions_case("sessionId missing", R"({"c":{"usedAt":5}})", false),
        sessions_case("sessionId null", R"({"c":{"sessionId":null,"usedAt":5}})", false),
        sessions_case("sessionId twice", R"({"c":{"sessionId":"s","sessionId":"s","usedAt":5}})", false),
        sessions_case("usedAt twice", R"({"c":{"sessionId":"s","usedAt":5,"usedAt":5}})", false),
        sessions_case("one bad entry refuses all", R"({"a":{"sessionId":"s","usedAt":5},"b":{"sessionId":"s","usedAt":-1}})", false),
        sessions_case("array entry", R"({"c":["s",7]})", true, one_session("c", {"s", 7})),
        sessions_case("array entry too short", R"({"c":["s"]})", false),
        sessions_case("array entry too long", R"({"c":["s",7,8]})", false),
        sessions_case("array entry in the wrong order", R"({"c":[7,"s"]})", false),
        sessions_case("entry as text", R"({"c":"s"})", false),
        sessions_case("repeated chat key keeps the later",
            R"({"c":{"sessionId":"old","usedAt":1},"d":["x",2],"c":["new",3]})", true,
            [](const SessionMap& m) { return m == SessionMap {{"c", {"new", 3}}, {"d", {"x", 2}}}; }),
    };

    for (const ReaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.settings_check) {
            auto result = parse_settings(c.input);
            ASSERT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().message);
            if (result)
                EXPECT_TRUE(c.settings_check(*result));
            else
                EXPECT_FALSE(result.error().message.empty());
        } else {
            auto result = parse_sessions(c.input);
            ASSERT_EQ(result.has_value(), c.accepted) << (result ? "" : result.error().message);
            if (result)
                EXPECT_TRUE(c.sessions_check(*result));
            else
                EXPECT_FALSE(result.error().message.empty());
        }
    }
}

// The reason a refused file is set aside with names the record and the
// member at fault; the first fault in document order is the one named.
TEST(Readers, RefusalsOfAccountsEntriesAndSessionsSayWhatIsWrong)
{
    struct Case {
        bool settings;
        std::string input;
        std::string message;
    };
    const Case cases[] = {
        { true, R"({"accounts":{"claude":["a",[],[]]}})",
            "an accounts entry given as an array has more than two elements" },
        { true, R"({"accounts":{"claude":[1]}})", "\"active\" must be a string" },
        { true, R"({"accounts":{"claude":["a","x"]}})", "\"added\" must be an array of strings" },
        { true, R"({"accounts":{"codex":"a"}})", "an accounts entry must be an object or an array" },
        { true, R"({"accounts":{"codex":{"active":"a","active":"a"}}})", "\"active\" occurs twice in an accounts entry" },
        { true, R"({"accounts":{"codex":{"added":[],"x":1,"added":[]}}})", "\"added\" occurs twice in an accounts entry" },
        { true, R"({"accounts":{"codex":{"added":[1],"added":[]}}})", "\"added\" must be an array of strings" },
        { false, R"({"c":["s"]})", "a session given as an array must have two elements" },
        { false, R"({"c":["s",7,8]})", "a session given as an array must have two elements" },
        { false, R"({"c":[7,"s"]})", "\"sessionId\" must be a string" },
        { false, R"({"c":["s",-1]})", "\"usedAt\" must be a non-negative whole number below 2^64" },
        { false, R"({"c":"s"})", "a session must be an object or an array" },
        { false, R"({"c":{"sessionId":"s","sessionId":"s","usedAt":5}})", "\"sessionId\" occurs twice in a session" },
        { false, R"({"c":{"usedAt":5,"sessionId":"s","usedAt":5}})", "\"usedAt\" occurs twice in a session" },
        { false, R"({"c":{"usedAt":1.5,"usedAt":5}})", "\"usedAt\" must be a non-negative whole number below 2^64" },
        { false, R"({"c":{"usedAt":5}})", "a session lacks \"sessionId\"" },
        { false, R"({"c":{"sessionId":"s"}})", "a session lacks \"usedAt\"" },
        { false, R"({"c":{}})", "a session lacks \"sessionId\"" },
    };
    const auto refusal = [](const auto& result) { return result ? std::string("(accepted)") : result.error().message; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(c.settings ? refusal(parse_settings(c.input)) : refusal(parse_sessions(c.input)), c.message);
    }
}

TEST(Readers, WrittenDocumentsReadBackUnchanged)
{
    SettingsData data;
    data.relay_url = "https://relay.example/base?x=\"1\"";
    data.token_cipher = "secret-service:v1";
    data.token_plain = "tok\\en\x01\x1f\x7f";
    data.onboarded = true;
    data.autostart = true;
    data.provider = "antigravity";
    data.disabled_models = {"claude:opus", "", "codex:gpt \u00e9"};
    data.default_model = "codex:gpt";
    data.accounts["claude"] = {"", {}};
    data.accounts["codex"] = {"acc2", {"acc1", "acc2"}};
    data.accounts[""] = {"x", {"x"}};
    data.switch_at_limit = true;
    data.other_keys["window"] = json::parse(
        R"({"z":[1,-2,3.25,1e-300,18446744073709551615,-9223372036854775808,true,null,"\u0000"],"a":{"b":{}},"m":[[]]})");
    data.other_keys[""] = "empty key";
    data.other_keys["\u00e9t\u00e9"] = 0.30000000000000004;

    const std::string written = serialize_settings(data);
    auto back = parse_settings(written);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
    EXPECT_EQ(serialize_settings(*back), written);
    EXPECT_TRUE(back->other_keys.at("window")["z"][2].is_number_float());
    EXPECT_TRUE(back->other_keys.at("window")["z"][5].is_number_integer());

    const SessionMap sessions = {
        {"site|1", {"7f1c", 1700000000000}},
        {"", {"", 0}},
        {"chat \"q\"", {"\u00e9\t", std::numeric_limits<uint64_t>::max()}},
    };
    auto sessions_back = parse_sessions(serialize_sessions(sessions));
    ASSERT_TRUE(sessions_back) << sessions_back.error().message;
    EXPECT_EQ(*sessions_back, sessions);
}

// ---------------------------------------------------------------------------
// Private writes

TEST(PrivateWrite, TemporaryNameReplacesTheExtensionWithTheProcessId)
{
    EXPECT_EQ(temporary_path("/d/settings.json", 4242), fs::path("/d/settings.4242.tmp"));
    EXPECT_EQ(temporary_path("/d/sessions", 4242), fs::path("/d/sessions.4242.tmp"));
    EXPECT_EQ(temporary_path("/d/a.b.json", 7), fs::path("/d/a.b.7.tmp"));
    EXPECT_EQ(temporary_path("rel/.hidden", 7), fs::path("rel/.hidden.7.tmp"));
}

TEST(PrivateWrite, CreatesMissingFoldersPrivatelyAndLeavesExistingOnesAlone)
{
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path target = tmp.path() / "data" / "brelvane" / "settings.json";

    ASSERT_TRUE(save_settings(target, SettingsData {}));
    EXPECT_EQ(read_text(target), kFreshSettings);
    EXPECT_EQ(mode_of(tmp.path()), 0755);
    EXPECT_EQ(mode_of(tmp.path() / "data"), 0700);
    EXPECT_EQ(mode_of(tmp.path() / "data" / "brelvane"), 0700);
    EXPECT_EQ(mode_of(target), 0600);

    const SessionMap sessions = {{"c", {"s", 1}}};
    ASSERT_TRUE(save_sessions(target.parent_path() / "sessions.json", sessions));
    EXPECT_EQ(read_text(target.parent_path() / "sessions.json"), serialize_sessions(sessions));
    // No temporary file is left behind.
    EXPECT_EQ(names_in(target.parent_path()), (std::vector<std::string> {"sessions.json", "settings.json"}));
}

TEST(PrivateWrite, ModesAreExactWhateverTheUmask)
{
    TempDir tmp;
    UmaskGuard umask(0277);
    ASSERT_TRUE(write_private_atomic(tmp.path() / "new" / "f.json", "{}"));
    EXPECT_EQ(mode_of(tmp.path() / "new"), 0700);
    EXPECT_EQ(mode_of(tmp.path() / "new" / "f.json"), 0600);
    ASSERT_TRUE(write_private_file(tmp.path() / "token", "t"));
    EXPECT_EQ(mode_of(tmp.path() / "token"), 0600);
}

TEST(PrivateWrite, LeftoversAndLinksAtTheTemporaryNameAreReplacedNotWrittenThrough)
{
    enum class Planted { WideFile, Symlink, HardLink };
    for (Planted planted : {Planted::WideFile, Planted::Symlink, Planted::HardLink}) {
        SCOPED_TRACE(static_cast<int>(planted));
        TempDir tmp;
        const fs::path target = tmp.path() / "settings.json";
        const fs::path temp = temporary_path(target, ::getpid());
        const fs::path victim = tmp.path() / "victim";
        put_file(victim, "someone else's file, longer than the document itself......", 0644);
        switch (planted) {
        case Planted::WideFile:
            put_file(temp, "stale bytes of an earlier write that did not finish, and then some more", 0644);
            break;
        case Planted::Symlink:
            ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0);
            break;
        case Planted::HardLink:
            ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0);
            break;
        }

        ASSERT_TRUE(write_private_atomic(target, "{}"));
        EXPECT_EQ(read_text(target), "{}");
        EXPECT_TRUE(is_plain_file(target));
        EXPECT_EQ(mode_of(target), 0600);
        EXPECT_EQ(mode_of(temp), -1);
        EXPECT_EQ(read_text(victim), "someone else's file, longer than the document itself......");
        EXPECT_EQ(mode_of(victim), 0644);
    }
}

asio::awaitable<Result<void>> save_here(fs::path target)
{
    co_return write_private_atomic(target, "{}");
}

// The rule the whole test suite runs under: a durable save on a runtime
// worker is a fault that ends the process (here and in any program a test
// starts), naming the file; on the blocking pool the same save goes through.
TEST(PrivateWrite, ADurableSaveOnARuntimeWorkerEndsTheProcessNamingTheFile)
{
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    auto on_worker = [&] {
        Runtime runtime(1, 1);
        auto saved = block_on(runtime, save_here(target));
        std::fprintf(stderr, "saved: %d\n", saved && *saved ? 1 : 0);
    };
    const std::string line = "durable write: " + target.string()
        + " was flushed to disk on a runtime worker; it belongs on the blocking pool";
    if (durable_write_check_aborts()) {
        // The test runs again in the child, in a folder of its own.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(on_worker(),
            "durable write: /.*/settings\\.json was flushed to disk on a runtime worker; it belongs on the blocking pool");
    } else {
        ::testing::internal::CaptureStderr();
        on_worker();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(line), std::string::npos) << err;
        EXPECT_NE(err.find("saved: 1"), std::string::npos) << err;
    }

    Runtime runtime(1, 1);
    auto on_pool = [&] { return block_on(runtime, run_blocking(runtime.blocking(), [&] { return write_private_atomic(target, "{}"); })); };
    auto saved = on_pool();
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ(read_text(target), "{}");
}

TEST(PrivateWrite, FailedRenameRemovesTheTemporaryFile)
{
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    fs::create_directory(target);
    put_file(target / "inside", "x");

    auto result = write_private_atomic(target, "{\"tokenPlain\": \"secret\"}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Is a directory (os error 21)");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> {"settings.json"});
    EXPECT_EQ(read_text(target / "inside"), "x");
}

TEST(PrivateWrite, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget)
{
    TempDir tmp;
    const fs::path target = tmp.path() / "settings.json";
    put_file(target, "old", 0600);

    // A file size limit makes the write itself fail part way (EFBIG).
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto result = write_private_atomic(target, std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "File too large (os error 27)");
    EXPECT_EQ(read_text(target), "old");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string> {"settings.json"});
}

TEST(PrivateWrite, FolderThatCannotBeMadeIsReported)
{
    TempDir tmp;
    put_file(tmp.path() / "file", "x");
    auto result = save_settings(tmp.path() / "file" / "data" / "settings.json", SettingsData {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Not a directory (os error 20)");
}

TEST(WritePrivateFile, TruncatesToMode0600AndRefusesASymlink)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "token";
    put_file(path, "a much longer earlier content", 0644);
    ASSERT_TRUE(write_private_file(path, "new"));
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600);

    const fs::path victim = tmp.path() / "victim";
    put_file(victim, "keep", 0644);
    const fs::path link = tmp.path() / "link";
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    auto result = write_private_file(link, "new");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(read_text(victim), "keep");
    EXPECT_EQ(mode_of(victim), 0644);
}

// ---------------------------------------------------------------------------
// Loading from disk

TEST(LoadFiles, MissingUnreadableRefusedAndLoadedAreToldApart)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "settings.json";

    SettingsFile missing = load_settings_file(path);
    EXPECT_EQ(missing.status, FileStatus::Missing);
    EXPECT_EQ(missing.data, SettingsData {});

    fs::create_directory(path);
    SettingsFile unreadable = load_settings_file(path);
    EXPECT_EQ(unreadable.status, FileStatus::Unreadable);
    EXPECT_EQ(unreadable.problem, "Is a directory (os error 21)");
    fs::remove(path);

    put_file(path, R"({"tokenPlain":"t","onboarded":"yes"})");
    SettingsFile refused = load_settings_file(path);
    EXPECT_EQ(refused.status, FileStatus::Refused);
    EXPECT_EQ(refused.data, SettingsData {});
    EXPECT_EQ(refused.problem, "\"onboarded\" must be true or false");

    put_file(path, R"({"tokenPlain":"t","onboarded":true})");
    SettingsFile loaded = load_settings_file(path);
    EXPECT_EQ(loaded.status, FileStatus::Loaded);
    EXPECT_EQ(loaded.data.token_plain, "t");

    const fs::path sessions_path = tmp.path() / "sessions.json";
    EXPECT_EQ(load_sessions_file(sessions_path).status, FileStatus::Missing);
    put_file(sessions_path, R"({"c":{"sessionId":"s","usedAt":1.5}})");
    SessionsFile refused_sessions = load_sessions_file(sessions_path);
    EXPECT_EQ(refused_sessions.status, FileStatus::Refused);
    EXPECT_TRUE(refused_sessions.sessions.empty());
    put_file(sessions_path, R"({"c":["s",2]})");
    SessionsFile loaded_sessions = load_sessions_file(sessions_path);
    EXPECT_EQ(loaded_sessions.status, FileStatus::Loaded);
    EXPECT_EQ(loaded_sessions.sessions, (SessionMap {{"c", {"s", 2}}}));
}

TEST(LoadFiles, RefusedFileIsCopiedAsidePrivatelyWithOneLine)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "settings.json";
    const std::string bytes = R"({"tokenPlain":"secret-token","provider":"a","provider":"b"})";
    put_file(path, bytes, 0644);
    SettingsFile refused = load_settings_file(path);
    ASSERT_EQ(refused.status, FileStatus::Refused);

    const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    ::testing::internal::CaptureStderr();
    auto copy = preserve_refused_file(path, refused.problem, "settings");
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.starts_with("settings: ")) << log;
    ASSERT_TRUE(copy) << copy.error().message;

    const std::string name = copy->filename().string();
    const std::string prefix = "settings.json.invalid-";
    ASSERT_TRUE(name.starts_with(prefix)) << name;
    EXPECT_EQ(copy->parent_path(), tmp.path());
    const long long stamp = std::stoll(name.substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, before + 60000);
    EXPECT_EQ(read_text(*copy), bytes);
    EXPECT_EQ(mode_of(*copy), 0600);
    EXPECT_EQ(read_text(path), bytes);
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string> {"settings.json", name}));

    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    EXPECT_NE(log.find(copy->string()), std::string::npos) << log;
    EXPECT_NE(log.find("\"provider\" occurs twice"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos) << log;

    ::testing::internal::CaptureStderr();
    auto gone = preserve_refused_file(tmp.path() / "absent.json", "whatever", "sessions");
    const std::string failure_log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(failure_log.starts_with("sessions: ")) << failure_log;
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message, "No such file or directory (os error 2)");
    EXPECT_EQ(std::count(failure_log.begin(), failure_log.end(), '\n'), 1);
}

TEST(SettingsFiles, AFifoAtThePathIsUnreadableNotAHang)
{
    TempDir tmp;
    const fs::path path = tmp.path() / "settings.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    SettingsFile file = load_settings_file(path);
    EXPECT_EQ(file.status, FileStatus::Unreadable);
    EXPECT_EQ(file.problem, "not a regular file");
}
