/*
 * Checks the snapshot a host gives of its state, and the JSON that snapshot is written to and read
 * back from. One fixture class scripts three agents, lets the host check them, and then fills in
 * by hand the state that would otherwise need live chats, updates and a relay. Each test builds a
 * host of its own this way and takes a snapshot with `host_snapshot`. The golden test compares the
 * written text byte for byte, and the wire tests change that text and see whether
 * `read_host_snapshot` still takes it. Since the tests share this starting state, a change to the
 * fixture also changes the golden text and the counts they expect.
 */
#include "host_fixture.h"

#include "host/host_snapshot.h"
#include "host/snapshot_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::ordered_json;

namespace {

// Milliseconds since 1970, far enough ahead that a usage mark with this value still counts as a
// limit when the test runs.
constexpr uint64_t kFuture = 4102444800000;  // 2100-01-01
// Serves as settings account, script key and part of the usage and sign-out keys, and stands in
// the golden text, so all of these must change together.
const std::string kAdded = "0123456789ab";

// The caller files the handle under its own `chat_key` in `running` or `starting`. The golden text
// has no field for the token, so a snapshot that began to write it would fail there.
std::shared_ptr<TurnHandle> turn(std::string key, uint64_t chat, std::string agent)
{
    auto handle = std::make_shared<TurnHandle>();
    handle->chat_key = std::move(key);
    handle->chat = chat;
    handle->site_url = "https://shop.example.test/";
    handle->prompt = "Make the header blue.";
    handle->provider = std::move(agent);
    handle->model_label = "Sonnet";
    handle->started_at = 1700000000000;
    handle->token = "chat-token";
    return handle;
}

// A host with something in every corner of its snapshot.
class Snapshots : public HostFixture {
public:
    // Order matters here: the scripts come first because the checks read them, and the hand-made
    // state comes last so that the checks cannot change it.
    Snapshots()
    {
        claude->script([](AgentScript& s) {
            s.accounts[""] = plan_account("me@example.com", "Max");
            s.accounts[kAdded] = signed_out();
            // A signed-out account can still have an email. Its row must show it with `signedIn`
            // false.
            s.accounts[kAdded]->email = "old@example.com";
            s.models = { ModelInfo { "sonnet", "Sonnet", {}, std::nullopt }, ModelInfo { "opus", "Opus", {}, std::nullopt } };
            s.default_model = "opus";
        });
        // Signed out, but with a known email: the account row keeps the address while the agent's
        // own `email` is empty. No default model is scripted, so its one model is written with
        // `default` false.
        codex->script([](AgentScript& s) {
            s.version = "0.9.0";
            AccountStatus out = signed_out();
            out.email = "out@example.com";
            s.accounts[""] = out;
            s.models = { ModelInfo { "gpt-5", "GPT-5", {}, std::nullopt } };
        });
        // An empty path means not installed. The golden text then has no version, accounts or
        // models for this agent, although the script still holds a version.
        antigravity->script([](AgentScript& s) { s.executable.clear(); });
        // The scripted agent finds an account's state by the last part of its folder name, so this
        // id must equal the key used in the script above.
        store->add_account("claude", kAdded);
        // Puts codex in the snapshot's top-level `agent` record, while `agents` keeps the order
        // the providers were configured in.
        run(host->select_agent("codex"));
        // The agent's own default is disabled: the default moves on.
        run(host->set_model_enabled("claude", "opus", false));
        // The outcome is dropped because two of the three agents are deliberately not ready; what
        // counts is what each check leaves in the host.
        for (const char* id : { "claude", "codex", "antigravity" })
            (void)run(host->check_agent(std::string(id)));

        // Held until the constructor returns, so calls that run host tasks belong above this line,
        // where they cannot wait on this lock.
        auto locked = host->state.lock();
        // Keys are agent, bar, account id, with nothing after the bar for the default account.
        // This mark is written as `limitedUntil` 4102444800000, while the mark of 1000 below is
        // long past and is written as 0.
        locked->usage_marks["claude|"] = kFuture;
        locked->usage_marks["claude|" + kAdded] = 1000;
        // Turns into `removing` true on that account's row.
        locked->signing_out.insert("claude|" + kAdded);
        // The message stays empty, so the snapshot has to word one itself from the status and the
        // running chats. Version 1.0.0 against 1.1.0 gives `available` true.
        AgentUpdateState update;
        update.executable = "/usr/bin/agent";
        update.latest = "1.1.0";
        update.command = "claude update";
        update.status = "waiting";
        update.can_update = true;
        update.log = "> claude update\n";
        locked->updates["claude"] = update;
        locked->relay.state = RelayStatus::connected;
        locked->relay.error = "Connected.";
        // The quotes in the name make the writer escape text inside a nested record.
        locked->relay.agent = AgentInfo { "agent-1", "Desk \"one\"" };
        locked->relay.tabs = { Tab { "tab-1", "7", "https://shop.example.test/", "ann" } };
        auto running = turn("7|1", 1, "claude");
        // The activity sits behind the turn's own lock, which this statement takes and releases at
        // its end.
        running->live.lock()->activity = "Read";
        locked->running.emplace(running->chat_key, running);
        // A turn that is still starting is neither listed in `turns` nor counted by the waiting
        // update, so the golden text has one turn and says "1 chat".
        auto starting = turn("7|2", 2, "claude");
        locked->starting.emplace(starting->chat_key, starting);
        locked->recent.push_front(RecentTurnRecord { "https://shop.example.test/", "Fix it.", "codex", "GPT-5",
            "failed", "Codex is not signed in.", 3, 1700000000000, 1700000005000 });
        // The host calls above may have logged lines of their own, which would make the expected
        // lines uncertain.
        locked->log.clear();
        for (uint64_t i = 0; i < 70; ++i)
            locked->log.push_front(LogEntry { "line " + std::to_string(i), 1000 + i });
    }
};

// Pins key order, spacing and escaping as well as values, so a renamed, moved or added field fails
// here.
TEST(HostSnapshot, GoldenJson)
{
    Snapshots f;
    HostSnapshot snapshot = host_snapshot(*f.host);
    // Of 70 lines the newest 50 are kept, 69 down to 20. A wrong size stops the test before the
    // reads of front and back.
    ASSERT_EQ(snapshot.log.size(), 50u);
    EXPECT_EQ(snapshot.log.front().text, "line 69");
    EXPECT_EQ(snapshot.log.back().text, "line 20");
    snapshot.log.resize(2);
    // The adjacent literals join into one string without line breaks, so a comma between two
    // records must stand inside one of them.
    const std::string golden =
        R"({"agent":{"id":"codex","label":"Codex","vendor":"Vendor","account":"ChatGPT","docsUrl":"https://example.invalid/docs","installCommand":"","checked":true,"path":"/usr/bin/agent","version":"0.9.0","auth":{"loggedIn":false,"email":"out@example.com","plan":"","apiBilling":false},"error":"","ready":false},"agents":[{"id":"claude","label":"Claude Code","vendor":"Vendor","account":"Claude","ready":true,"installed":true,"version":"1.0.0","plan":"Max","email":"me@example.com","privateSignIn":false,"accounts":[{"id":"","email":"me@example.com","plan":"Max","signedIn":true,"apiBilling":false,"active":true,"limitedUntil":4102444800000,"removing":false},)"
        R"({"id":"0123456789ab","email":"old@example.com","plan":"","signedIn":false,"apiBilling":false,"active":false,"limitedUntil":0,"removing":true}],)"
        R"("models":[{"id":"sonnet","label":"Sonnet","enabled":true,"default":true},)"
        R"({"id":"opus","label":"Opus","enabled":false,"default":false}],)"
        R"("update":{"latest":"1.1.0","available":true,"canUpdate":true,"command":"claude update","status":"waiting","message":"Waits for 1 chat to finish.","log":"> claude update\n"}},)"
        R"({"id":"codex","label":"Codex","vendor":"Vendor","account":"ChatGPT","ready":false,"installed":true,"version":"0.9.0","plan":"","email":"","privateSignIn":false,"accounts":[{"id":"","email":"out@example.com","plan":"","signedIn":false,"apiBilling":false,"active":true,"limitedUntil":0,"removing":false}],)"
        R"("models":[{"id":"gpt-5","label":"GPT-5","enabled":true,"default":false}],)"
        R"("update":{"latest":"","available":false,"canUpdate":false,"command":"","status":"","message":"","log":""}},)"
        R"({"id":"antigravity","label":"Antigravity","vendor":"Vendor","account":"Google AI","ready":false,"installed":false,"version":"","plan":"","email":"","privateSignIn":false,"accounts":[],)"
        R"("models":[],)"
        R"("update":{"latest":"","available":false,"canUpdate":false,"command":"","status":"","message":"","log":""}}],)"
        R"("relay":{"state":"connected","error":"Connected.","agent":{"id":"agent-1","name":"Desk \"one\""},"tabs":[{"id":"tab-1","siteId":"7","siteUrl":"https://shop.example.test/","wpUser":"ann"}]},"turns":[{"key":"7|1","chatId":1,"siteUrl":"https://shop.example.test/","prompt":"Make the header blue.","provider":"claude","model":"Sonnet","startedAt":1700000000000,"activity":"Read"}],)"
        R"("recent":[{"chatId":3,"siteUrl":"https://shop.example.test/","prompt":"Fix it.","provider":"codex","model":"GPT-5","startedAt":1700000000000,"endedAt":1700000005000,"status":"failed","error":"Codex is not signed in."}],)"
        R"("log":[{"time":1069,"text":"line 69"},)"
        R"({"time":1068,"text":"line 68"}]})";
    EXPECT_EQ(host_snapshot_json(snapshot), golden);
}

}  // namespace

namespace {

// Follows the derived message as chats come and go: one chat, two, none, and then a message set by
// the host state itself.
TEST(HostSnapshot, AWaitingUpdateCountsTheAgentsRunningChats)
{
    Snapshots f;
    // Takes a new snapshot at each call, so it sees the state as it is then. Index 0 is claude,
    // the first provider configured.
    auto message = [&] { return host_snapshot(*f.host).agents[0].update.message; };
    EXPECT_EQ(message(), "Waits for 1 chat to finish.");
    {
        // The block ends this lock before the next snapshot is taken.
        auto locked = f.host->state.lock();
        // Raises claude's count from 1 to 2 and the wording to the plural; the codex chat added
        // next must leave it at 2.
        auto second = turn("7|4", 4, "claude");
        locked->running.emplace(second->chat_key, second);
        auto other = turn("7|5", 5, "codex");
        locked->running.emplace(other->chat_key, other);
    }
    EXPECT_EQ(message(), "Waits for 2 chats to finish.");
    // The turn in `starting` is still there, yet the update no longer waits.
    f.host->state.lock()->running.clear();
    EXPECT_EQ(message(), "Starting\u2026");
    // A message already set wins over the derived one, even with the status still "waiting".
    f.host->state.lock()->updates["claude"].message = "Waits for the other updates.";
    EXPECT_EQ(message(), "Waits for the other updates.");
}

// The snapshot's wire form after `edit`, read back.
Result<HostSnapshot> read_edited(const HostSnapshot& snapshot, const std::function<void(ordered_json&)>& edit)
{
    // Works on a fresh parse, so one edit cannot leak into the next, and the ordered type keeps
    // the untouched keys in their written order.
    ordered_json value = ordered_json::parse(host_snapshot_json(snapshot));
    edit(value);
    // Goes back through text, so the edited value meets the same strict parser as real input. A
    // parse error and a reader error both come back as the result's error.
    auto node = parse_strict_json(value.dump());
    if (!node)
        return node.error();
    return read_host_snapshot(*node);
}

// Takes the text as it is, which repeated keys need: a JSON object in memory holds a key once.
Result<HostSnapshot> read_text_form(const std::string& text)
{
    auto node = parse_strict_json(text);
    if (!node)
        return node.error();
    return read_host_snapshot(*node);
}

// Each case makes one change to a good snapshot, so a refusal can be traced to that change.
TEST(HostSnapshotWire, WhatTheReaderTakesAndRefuses)
{
    Snapshots f;
    const HostSnapshot snapshot = host_snapshot(*f.host);
    using Edit = std::function<void(ordered_json&)>;
    struct Case {
        const char* name;
        Edit edit;
        bool accepted;
    };
    // The explicit reference return types matter: without them the lambdas would return copies and
    // the edits would be lost.
    auto account = [](ordered_json& v) -> ordered_json& { return v["agents"][0]["accounts"][0]; };
    auto update = [](ordered_json& v) -> ordered_json& { return v["agents"][0]["update"]; };
    // Top-level parts are required, while `auth` and the relay's agent may be missing. Account
    // rows and updates fill gaps with defaults, even as short arrays, but an update has seven
    // fields, so eight values are refused. A state is its exact lower-case name, or an object with
    // that one name as key and null or an empty object as value.
    const std::vector<Case> cases = {
        { "as written", [](ordered_json&) {}, true },
        { "without agent", [](ordered_json& v) { v.erase("agent"); }, false },
        { "without agents", [](ordered_json& v) { v.erase("agents"); }, false },
        { "without relay", [](ordered_json& v) { v.erase("relay"); }, false },
        { "without turns", [](ordered_json& v) { v.erase("turns"); }, false },
        { "without recent", [](ordered_json& v) { v.erase("recent"); }, false },
        { "without log", [](ordered_json& v) { v.erase("log"); }, false },
        { "unknown keys anywhere",
            [](ordered_json& v) {
                // Unknown keys are skipped at each depth tried here, whatever their value: object,
                // array, null or fraction.
                v["app"] = { { "version", 1 } };
                v["agent"]["extra"] = ordered_json::array({ nullptr });
                v["relay"]["tabs"][0]["more"] = nullptr;
                v["log"][0]["x"] = { { "y", 1.5 } };
            },
            true },
        { "auth missing", [](ordered_json& v) { v["agent"].erase("auth"); }, true },
        { "auth null", [](ordered_json& v) { v["agent"]["auth"] = nullptr; }, true },
        { "auth empty", [](ordered_json& v) { v["agent"]["auth"] = ordered_json::object(); }, false },
        { "relay agent missing", [](ordered_json& v) { v["relay"].erase("agent"); }, true },
        { "relay tabs missing", [](ordered_json& v) { v["relay"].erase("tabs"); }, false },
        { "account row empty", [&](ordered_json& v) { account(v) = ordered_json::object(); }, true },
        { "account row short array", [&](ordered_json& v) { account(v) = ordered_json::array({ "x", "e" }); }, true },
        { "update empty array", [&](ordered_json& v) { update(v) = ordered_json::array(); }, true },
        { "update of eight values",
            [&](ordered_json& v) { update(v) = ordered_json::array({ "", false, false, "", "", "", "", "" }); }, false },
        { "model row without enabled", [](ordered_json& v) { v["agents"][0]["models"][0].erase("enabled"); }, false },
        { "tab as array",
            [](ordered_json& v) {
                // Values stand in the order the fields are written: id, site id, site URL, user. A
                // tab has no defaults, so three values are refused in the next case.
                v["relay"]["tabs"][0] = ordered_json::array({ "tab-1", "7", "https://shop.example.test/", "ann" });
            },
            true },
        { "tab as short array", [](ordered_json& v) { v["relay"]["tabs"][0] = ordered_json::array({ "a", "b", "c" }); },
            false },
        { "state with a capital", [](ordered_json& v) { v["relay"]["state"] = "Connected"; }, false },
        { "state as number", [](ordered_json& v) { v["relay"]["state"] = 2; }, false },
        { "state tagged with 1", [](ordered_json& v) { v["relay"]["state"] = { { "connected", 1 } }; }, false },
        { "state tagged with null", [](ordered_json& v) { v["relay"]["state"] = { { "connected", nullptr } }; }, true },
        { "state tagged with {}",
            [](ordered_json& v) { v["relay"]["state"] = { { "connected", ordered_json::object() } }; }, true },
        { "state as empty object", [](ordered_json& v) { v["relay"]["state"] = ordered_json::object(); }, false },
        { "state with two tags",
            [](ordered_json& v) { v["relay"]["state"] = { { "connected", nullptr }, { "idle", nullptr } }; }, false },
        { "chatId -1", [](ordered_json& v) { v["turns"][0]["chatId"] = -1; }, false },
        { "chatId 1.0", [](ordered_json& v) { v["turns"][0]["chatId"] = 1.0; }, false },
        { "chatId text", [](ordered_json& v) { v["turns"][0]["chatId"] = "1"; }, false },
        { "list null", [](ordered_json& v) { v["turns"] = nullptr; }, false },
        { "list as object", [](ordered_json& v) { v["recent"] = ordered_json::object(); }, false },
        { "empty list", [](ordered_json& v) { v["recent"] = ordered_json::array(); }, true },
        { "record as text", [](ordered_json& v) { v["agent"] = "codex"; }, false },
        { "bool as number", [](ordered_json& v) { v["agent"]["ready"] = 0; }, false },
        { "text as null", [](ordered_json& v) { v["agent"]["path"] = nullptr; }, false },
    };
    // Failures do not stop the loop, and the name and reader error tell which case went wrong.
    for (const auto& c : cases) {
        auto read = read_edited(snapshot, c.edit);
        EXPECT_EQ(read.has_value(), c.accepted) << c.name << (read ? "" : ": " + read.error().message);
    }

    // Being accepted says nothing about the values read, so this checks that the omitted parts
    // come back as defaults or as absent.
    auto defaults = read_edited(snapshot, [&](ordered_json& v) {
        account(v) = ordered_json::object();
        update(v) = ordered_json::array();
        v["agent"].erase("auth");
        v["relay"].erase("agent");
    });
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(defaults->agents[0].accounts[0], AccountRow {});
    EXPECT_EQ(defaults->agents[0].update, AgentUpdate {});
    EXPECT_FALSE(defaults->agent.auth.has_value());
    EXPECT_FALSE(defaults->relay.agent.has_value());

    // 18446744073709551615 fits neither a signed 64-bit integer nor a double exactly, so a reader
    // going through either would lose it.
    auto largest = read_edited(snapshot, [](ordered_json& v) { v["turns"][0]["chatId"] = UINT64_MAX; });
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->turns[0].chat_id, UINT64_MAX);

    // The array form must give the same tab as the object form, which a mixed-up field order would
    // break.
    auto tab = read_edited(snapshot, [](ordered_json& v) {
        v["relay"]["tabs"][0] = ordered_json::array({ "tab-1", "7", "https://shop.example.test/", "ann" });
    });
    ASSERT_TRUE(tab.has_value());
    EXPECT_EQ(tab->relay.tabs, snapshot.relay.tabs);
}

TEST(HostSnapshotWire, AKeyGivenTwiceFails)
{
    Snapshots f;
    // Starts with a brace, so dropping the first character lets a second `log` be put in front of
    // the existing members.
    const std::string written = host_snapshot_json(host_snapshot(*f.host));
    // Shows the unchanged text is accepted, so the refusals below come from the repeated key.
    ASSERT_TRUE(read_text_form(written).has_value());
    // At the top, and inside a record.
    EXPECT_FALSE(read_text_form(R"({"log":[],)" + written.substr(1)).has_value());
    std::string inner = written;
    // The searched text is 13 characters long, and its first match lies in the top-level `agent`
    // record. The two values differ, so neither could be picked silently.
    inner.replace(inner.find(R"("ready":false)"), 13, R"("ready":false,"ready":true)");
    EXPECT_FALSE(read_text_form(inner).has_value());
    // A repeated key the record does not have is skipped like any unknown one.
    inner = written;
    // Starts again from the good text. Its acceptance shows that repeats are refused for keys the
    // record knows, not by the parser in general.
    inner.replace(inner.find(R"("ready":false)"), 13, R"("ready":false,"x":1,"x":2)");
    EXPECT_TRUE(read_text_form(inner).has_value());
}

// A field left out by the writer or the reader would come back as its default and break the
// equality where the fixture gives it another value.
TEST(HostSnapshotWire, WrittenThenReadGivesTheSnapshotBack)
{
    Snapshots f;
    const HostSnapshot snapshot = host_snapshot(*f.host);
    auto read = read_text_form(host_snapshot_json(snapshot));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_TRUE(*read == snapshot);

    // Keys in another order read alike.
    ordered_json value = ordered_json::parse(host_snapshot_json(snapshot));
    // The ordered type writes keys in the order they were added, so adding them backwards really
    // reverses the text; the plain type would sort them.
    ordered_json reversed = ordered_json::object();
    for (auto it = value.rbegin(); it != value.rend(); ++it)
        reversed[it.key()] = *it;
    // Reversing the outer object leaves nested records as they were, so this one is turned round
    // separately.
    ordered_json agent = ordered_json::object();
    for (auto it = value["agent"].rbegin(); it != value["agent"].rend(); ++it)
        agent[it.key()] = *it;
    // Replaces the value in place: `agent` was written first and so stays last here.
    reversed["agent"] = agent;
    auto reordered = read_text_form(reversed.dump());
    ASSERT_TRUE(reordered.has_value());
    EXPECT_TRUE(*reordered == snapshot);

    // Texts that need escaping, and an empty host.
    HostSnapshot odd;
    // Covers a tab, quotes, a backslash, a control character and a two-byte UTF-8 letter. All else
    // in this snapshot keeps its defaults, except the one log entry.
    odd.agent.error = "tab\there \"quoted\" back\\slash \x01 \xC3\xA9";
    odd.log = { LogEntry { "line\nbreak", UINT64_MAX } };
    auto back = read_text_form(host_snapshot_json(odd));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == odd);
}

}  // namespace
