/*
 * Exercises the host object that holds the agents' statuses, accounts, model lists and settings,
 * with scripted agents answering in place of real programs. A typical test builds a fixture,
 * scripts an agent's answers, runs a check or a settings call, and then compares the stored
 * status, the messages that reached the relay and the number of change notifications. Model
 * discovery and folder deletion continue in the background, so tests poll for those results with
 * eventually. Reading the sent messages also empties them, so a count covers what came since the
 * previous read, while the change count keeps adding up.
 */
#include "host_fixture.h"

#include "base/host_paths.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The status is copied while the lock is held, so a test can keep it and compare it with a later
// one after more checks have run.
AgentStatus stored_status(Host& host, const std::string& id)
{
    auto locked = host.state.lock();
    return locked->statuses.at(id);
}

// Copies the texts in log order, newest first. The lock is released on return, so polling this
// from eventually leaves the host free to add entries between two looks.
std::vector<std::string> log_texts(Host& host)
{
    auto locked = host.state.lock();
    std::vector<std::string> texts;
    for (const auto& entry : locked->log)
        texts.push_back(entry.text);
    return texts;
}

// Makes an agent installed and signed in on a plan with the given models.
void ready(ScriptedAgent& agent, std::vector<ModelInfo> models, std::string default_model = "")
{
    // The lambda captures the parameters by reference and moves from them, so it relies on
    // script() running it once, before ready returns. Only the default account, named by the empty
    // string, is set; later script calls change single answers on top of this.
    agent.script([&](AgentScript& s) {
        s.accounts[""] = plan_account("me@example.com");
        s.models = std::move(models);
        s.default_model = std::move(default_model);
    });
}

// An empty executable path is how a scripted agent counts as missing. Its other answers stay in
// place, so its models can still appear in the relay state.
void not_installed(ScriptedAgent& agent)
{
    agent.script([](AgentScript& s) { s.executable.clear(); });
}

// Runs the check to its end and drops the returned status, since callers look at the stored one. A
// model discovery started by the check may still be running when this returns.
void check(HostFixture& f, const std::string& id) { (void)run(f.host->check_agent(id)); }

}  // namespace

// ---------------------------------------------------------------------------
// Host state and small services

TEST(Host, StartsWithEveryAgentUncheckedAndKeepsTheNewestHundredLogEntries)
{
    HostFixture f;
    for (const char* id : { "claude", "codex", "antigravity" }) {
        // A default-constructed status has checked unset, so this also tells "never checked" apart
        // from "checked and missing".
        AgentStatus status = stored_status(*f.host, id);
        EXPECT_EQ(status, AgentStatus {}) << id;
        EXPECT_FALSE(f.host->is_agent_ready(id));
    }
    // One entry more than the log keeps: pushing "entry 101" drops "entry 1", which leaves 101 at
    // the front and 2 at the back.
    for (int i = 1; i <= 101; ++i)
        f.host->push_log("entry " + std::to_string(i));
    auto texts = log_texts(*f.host);
    ASSERT_EQ(texts.size(), 100u);
    EXPECT_EQ(texts.front(), "entry 101");
    EXPECT_EQ(texts.back(), "entry 2");
    // Each push notifies, including the one that drops an old entry.
    EXPECT_EQ(f.change_count(), 101);
}

TEST(Host, AccountNamesAndFolders)
{
    HostFixture f;
    // The default account leads the list even when the store holds nothing for the agent; added
    // accounts follow in the order they were added.
    EXPECT_EQ(f.host->account_names("codex"), std::vector<std::string> { "" });
    f.store->add_account("codex", kWork);
    f.store->add_account("codex", kHome);
    EXPECT_EQ(f.host->account_names("codex"), (std::vector<std::string> { "", kWork, kHome }));

    // The result has two layers: the outer one says whether the names are valid, the inner one
    // whether there is a folder. The default account is valid but has no folder of its own, so a
    // caller must test both before using a path.
    auto none = f.host->account_dir("codex", "");
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    auto work = f.host->account_dir("codex", kWork);
    ASSERT_TRUE(work);
    EXPECT_EQ(*work, f.dir.path() / "providers" / "codex" / "accounts" / kWork);
    // Both become folder names: only this program's agents and account ids.
    // Any other name has no folder, and is not the default account either.
    for (auto [agent, account] : std::vector<std::pair<std::string, std::string>> {
             { "codex", "../../x" }, { "codex", "0123456789AB" }, { "codex", "0123456789a" }, { "other", kWork },
             { "..", kWork } }) {
        // The refused names are a climb out of the accounts folder, twelve characters with
        // upper-case letters, eleven characters instead of twelve, an agent that is not known, and
        // a climb in the agent's place.
        auto folder = f.host->account_dir(agent, account);
        ASSERT_FALSE(folder) << agent << " " << account;
        EXPECT_EQ(folder.error().message, kUnknownAccountText);
    }
}

TEST(Host, TurnLabelsNameTheChatAndTheSiteHost)
{
    struct Case {
        std::string site_url;
        std::string label;
    };
    // The label keeps the host with its port and drops scheme and path. A site without a scheme
    // still gives its host, and an empty site leaves out the "on" part altogether.
    for (const auto& c : std::vector<Case> {
             { "https://shop.example.com/blog/", "Chat 42 on shop.example.com" },
             { "http://localhost:8080/wp", "Chat 42 on localhost:8080" },
             { "example.org/path", "Chat 42 on example.org" },
             { "", "Chat 42" },
         }) {
        TurnHandle handle;
        handle.chat = 42;
        handle.site_url = c.site_url;
        EXPECT_EQ(turn_label(handle), c.label) << c.site_url;
    }
}

// ---------------------------------------------------------------------------
// Stopping turns

TEST(Host, StoppingTurnsCancelsTheChosenHandlesOnly)
{
    HostFixture f;
    f.host->stop_all_turns();  // nothing to stop
    f.host->stop_chat_turns("site|1");

    auto make = [](std::string key) {
        auto handle = std::make_shared<TurnHandle>();
        handle->chat_key = std::move(key);
        return handle;
    };
    // The keys are chosen to catch prefix matching: "site|1" is the beginning of "site|12", so a
    // comparison of anything less than the whole key would cancel the wrong turn.
    auto waiting = make("site|1");
    auto running = make("site|2");
    auto other = make("site|12");
    {
        // The inner block releases the state lock before the stop calls, which have to look
        // through these same maps. One handle goes into starting and two into running, so both
        // maps are covered.
        auto locked = f.host->state.lock();
        locked->starting.emplace("site|1", waiting);
        locked->running.emplace("site|2", running);
        locked->running.emplace("site|12", other);
    }
    f.host->stop_chat_turns("site|1");
    EXPECT_TRUE(waiting->stop.is_cancelled());
    EXPECT_FALSE(running->stop.is_cancelled());
    EXPECT_FALSE(other->stop.is_cancelled());
    // This key is a prefix of every stored key and equal to none, so it must cancel nothing.
    f.host->stop_chat_turns("site|");
    EXPECT_FALSE(running->stop.is_cancelled());

    f.host->stop_all_turns();
    EXPECT_TRUE(running->stop.is_cancelled());
    EXPECT_TRUE(other->stop.is_cancelled());
    // Stopping only cancels the tokens. The maps' entries are not reported as a change here.
    EXPECT_EQ(f.change_count(), 0);
}

// ---------------------------------------------------------------------------
// Agent checks

TEST(ChooseActiveAccount, PicksTheConfiguredUsableAccountElseTheFirstUsableElseTheConfiguredElseTheDefault)
{
    // The fields are account id, check error and account state. A failed check has a text and no
    // state; a signed-out or API-billed account has a state but is still not usable.
    AccountRecord fine_default { "", "", plan_account("d@example.com") };
    AccountRecord failed_default { "", "the check failed", std::nullopt };
    AccountRecord work_plan { kWork, "", plan_account("w@example.com") };
    AccountRecord work_out { kWork, "", signed_out() };
    AccountRecord work_api { kWork, "", api_account("w@example.com") };
    AccountRecord home_plan { kHome, "", plan_account("h@example.com") };

    struct Case {
        std::string name;
        std::vector<AccountRecord> accounts;
        std::string configured;
        std::string account;
        std::optional<AccountStatus> auth;
        std::string error;
    };
    // The order of choice is: the configured account if usable, the first usable one in the list,
    // the configured one if listed, then the default. In the third case the configured work
    // account is signed out and the default failed, so home runs. In the fifth home is configured
    // but not listed, so the default is taken and its error shows.
    for (const auto& c : std::vector<Case> {
             { "configured and usable", { fine_default, work_plan }, kWork, kWork, work_plan.state, "" },
             { "configured signed out: the default runs", { fine_default, work_out }, kWork, "", fine_default.state, "" },
             { "first usable in list order", { failed_default, work_out, home_plan }, kWork, kHome, home_plan.state, "" },
             { "configured on API billing, none usable", { failed_default, work_api }, kWork, kWork, work_api.state, "" },
             { "configured no longer listed, none usable", { failed_default, work_out }, kHome, "", std::nullopt,
                 "the check failed" },
             { "no accounts at all", {}, kWork, "", std::nullopt, "" },
         }) {
        AgentStatus status;
        status.accounts = c.accounts;
        // The chosen record's id, state and error are copied to the top of the status. With an
        // empty list there is nothing to copy, so auth and error stay empty.
        choose_active_account(status, c.configured);
        EXPECT_EQ(status.account, c.account) << c.name;
        EXPECT_EQ(status.auth, c.auth) << c.name;
        EXPECT_EQ(status.error, c.error) << c.name;
    }
}

TEST(AgentCheck, AccountChecksAndTheVersionProbeRunAtOnce)
{
    HostFixture f;
    f.store->add_account("claude", kWork);
    f.store->add_account("claude", kHome);
    // Each of the four calls waits until all four have started: run one
    // after another they would never end.
    f.claude->script([](AgentScript& s) {
        s.version = "2.1.0";
        s.accounts[""] = plan_account("d@example.com");
        s.accounts[kWork] = Error("the account check timed out");
        s.accounts[kHome] = api_account("h@example.com");
        // Three account checks (the default, work and home) plus one version probe make the four
        // calls that have to meet.
        s.meet = 4;
    });
    // Spawned instead of run, so that calls stuck waiting for one another fail the assertion below
    // instead of blocking the test thread for good.
    auto task = spawn(test_executor(), f.host->check_agent(std::string("claude")), "check");
    ASSERT_TRUE(eventually([&] { return task.is_finished(); })) << "the calls ran one after another";
    auto status = task.wait_blocking();
    // The outer value says that the task finished, the inner one that the agent is known;
    // check_agent gives an empty inner value for an unknown id.
    ASSERT_TRUE(status.has_value() && status->has_value());
    const AgentStatus& s = **status;
    EXPECT_EQ(s.path, "/usr/bin/agent");
    EXPECT_EQ(s.version, "2.1.0");
    ASSERT_EQ(s.accounts.size(), 3u);
    // The records stand in list order, whichever of the concurrent calls ended first.
    EXPECT_EQ(s.accounts[0], (AccountRecord { "", "", plan_account("d@example.com") }));
    // A failed account check becomes an error in its own record. It fails neither the other
    // accounts nor the whole check.
    EXPECT_EQ(s.accounts[1], (AccountRecord { kWork, "the account check timed out", std::nullopt }));
    EXPECT_EQ(s.accounts[2], (AccountRecord { kHome, "", api_account("h@example.com") }));
    // The default account is on a plan and thus usable, so it is chosen and the agent is ready in
    // spite of the failed and the API-billed account.
    EXPECT_EQ(s.account, "");
    EXPECT_TRUE(s.checked);
    EXPECT_EQ(stored_status(*f.host, "claude"), s);
    EXPECT_TRUE(f.host->is_agent_ready("claude"));
}

TEST(AgentCheck, AMissingProgramIsCheckedAndNotReadyWithoutAskingAnythingElse)
{
    HostFixture f;
    f.open_relay();
    not_installed(*f.antigravity);
    check(f, "antigravity");
    // Everything but checked keeps its default, so the comparison also proves that no path,
    // version, account record or error was stored.
    AgentStatus expected;
    expected.checked = true;
    EXPECT_EQ(stored_status(*f.host, "antigravity"), expected);
    EXPECT_FALSE(f.host->is_agent_ready("antigravity"));
    EXPECT_EQ(f.antigravity->account_calls, 0);
    EXPECT_EQ(f.antigravity->version_calls, 0);
    EXPECT_EQ(f.antigravity->listing_calls, 0);
    // An agent that is not ready claims no listing entry, so a check after it has been installed
    // and signed in can still start discovery.
    EXPECT_TRUE(f.host->model_listing.lock()->empty());
    EXPECT_EQ(f.sent().size(), 1u);  // the first check always counts as a change
    EXPECT_EQ(f.change_count(), 1);
    // Unknown ids: no status, no check of the account.
    EXPECT_EQ(run(f.host->check_agent(std::string("other"))), std::nullopt);
    // A known agent that is missing and an id nobody knows both answer false, and neither leads to
    // a call to the agent.
    EXPECT_FALSE(run(f.host->check_account_status("antigravity", "")));
    EXPECT_FALSE(run(f.host->check_account_status("other", "")));
    EXPECT_EQ(f.antigravity->account_calls, 0);
}

TEST(AgentCheck, AnUnchangedResultIsNotReportedButStillStartsModelDiscovery)
{
    HostFixture f;
    f.open_relay();
    ready(*f.antigravity, {});
    check(f, "antigravity");
    // The check's report and the listing's.
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 1 && f.change_count() == 2; }));
    EXPECT_EQ(f.sent().size(), 2u);

    // As an update does: the listing entry goes, so that a discovery started
    // by the next check shows.
    f.host->model_listing.lock()->clear();
    check(f, "antigravity");
    // Both conditions are needed: listing_calls goes up when a listing starts, the change count
    // when it has reported. Waiting for the first alone could read the sent messages too early.
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 2 && f.change_count() == 3; }));
    // Only the listing reported; the unchanged check did not.
    EXPECT_EQ(f.sent().size(), 1u);
}

TEST(AgentCheck, WhileAnUpdateHoldsTheGateTheStoredStatusIsAnswered)
{
    HostFixture f;
    f.open_relay();
    // Holding the gate for writing stands in for a running update. The check returns while the
    // gate is still held, so it answers from the stored status instead of waiting for its turn.
    auto update = f.host->agent_gate("codex").try_write();
    ASSERT_TRUE(update);
    auto status = run(f.host->check_agent(std::string("codex")));
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->checked);
    // The agent's program is not even looked for, as an update may be replacing it at that moment.
    EXPECT_EQ(f.codex->executable_calls, 0);
    EXPECT_EQ(f.change_count(), 0);
    EXPECT_TRUE(f.sent().empty());
    // The lock object lives to the end of the test, so it has to be released by hand before the
    // next check can get through.
    update->unlock();
    status = run(f.host->check_agent(std::string("codex")));
    EXPECT_TRUE(status->checked);
}

TEST(AgentCheck, ASlowCheckNeverOverwritesANewerOne)
{
    HostFixture f;
    CancelToken release;
    f.codex->script([&](AgentScript& s) {
        s.accounts[""] = plan_account("old@example.com");
        s.hold_checks = release;
    });
    auto slow = spawn(test_executor(), f.host->check_agent(std::string("codex")), "slow check");
    // The slow check must have reached the agent before the script changes below. Otherwise it
    // could pick up the new answer and there would be no old result to drop.
    ASSERT_TRUE(eventually([&] { return f.codex->account_calls == 1; }));

    // Resetting the hold lets the second check pass, while the first goes on waiting for the token
    // it was given.
    f.codex->script([](AgentScript& s) {
        s.accounts[""] = plan_account("new@example.com");
        s.hold_checks.reset();
    });
    check(f, "codex");
    ASSERT_EQ(stored_status(*f.host, "codex").auth->email, "new@example.com");
    // Taken before the slow check is let go, so that a notification for its outdated result would
    // show as a difference.
    int changes = f.change_count();

    release.cancel();
    // The slow check has to end before the comparison; until then its result could not have
    // overwritten anything.
    ASSERT_TRUE(slow.wait_blocking().has_value());
    EXPECT_EQ(stored_status(*f.host, "codex").auth->email, "new@example.com");
    EXPECT_EQ(f.change_count(), changes);
}

TEST(AgentCheck, AccountStatusPollingReadsTheAccountWithoutStoringIt)
{
    HostFixture f;
    f.store->add_account("codex", kWork);
    f.codex->script([](AgentScript& s) {
        s.accounts[""] = plan_account("d@example.com");
        s.accounts[kWork] = api_account("w@example.com");
    });
    // Never found installed: the provider is not asked.
    EXPECT_FALSE(run(f.host->check_account_status("codex", "")));
    EXPECT_EQ(f.codex->account_calls, 0);
    check(f, "codex");
    AgentStatus before = stored_status(*f.host, "codex");
    // True means a usable plan account. The work account does answer, but with API billing, and so
    // gives false.
    EXPECT_TRUE(run(f.host->check_account_status("codex", "")));
    EXPECT_FALSE(run(f.host->check_account_status("codex", kWork)));
    // The next poll sees the new sign-in at once although the stored status still holds the
    // API-billed record: polling asks the agent and leaves the stored status as it was.
    f.codex->script([](AgentScript& s) { s.accounts[kWork] = plan_account("w@example.com"); });
    EXPECT_TRUE(run(f.host->check_account_status("codex", kWork)));
    EXPECT_EQ(stored_status(*f.host, "codex"), before);
}

TEST(AgentCheck, AnAccountIdThisProgramDoesNotMakeFailsItsCheckWithoutAskingTheAgent)
{
    // settings.json is outside input: a hand-edited id names no folder, and
    // the agent program would answer for its default account.
    const std::string kEdited = "NOT-AN-ID";
    HostFixture f;
    // The store takes the id as it is, so the edited account is listed and gets a record. The
    // refusal comes later, when its folder is looked up.
    f.store->add_account("claude", kEdited);
    f.store->add_account("claude", kWork);
    f.store->set_active_account("claude", kEdited);
    f.claude->script([](AgentScript& s) {
        s.accounts[""] = plan_account("me@example.com");
        s.accounts[kWork] = signed_out();
    });
    check(f, "claude");
    AgentStatus status = stored_status(*f.host, "claude");
    ASSERT_EQ(status.accounts.size(), 3u);
    EXPECT_EQ(status.accounts[1], (AccountRecord { kEdited, std::string(kUnknownAccountText), std::nullopt }));
    // Three accounts are listed but the agent is asked about two of them, the default and work.
    EXPECT_EQ(f.claude->account_calls, 2);
    // Configured, but not usable: new chats run on the default account.
    EXPECT_EQ(status.account, "");
    // Polling refuses the id in the same way, and the call count stays at 2.
    EXPECT_FALSE(run(f.host->check_account_status("claude", kEdited)));
    EXPECT_EQ(f.claude->account_calls, 2);

    // With nothing else usable it is the active account and shows why; the
    // agent is not ready.
    f.claude->script([](AgentScript& s) { s.accounts[""] = signed_out(); });
    check(f, "claude");
    status = stored_status(*f.host, "claude");
    EXPECT_EQ(status.account, kEdited);
    EXPECT_EQ(status.error, kUnknownAccountText);
    EXPECT_EQ(status.auth, std::nullopt);
    EXPECT_FALSE(f.host->is_agent_ready("claude"));
}

// ---------------------------------------------------------------------------
// Model listing

TEST(ModelListing, OncePerAgentAndAccountAndAFailureIsLoggedOnce)
{
    HostFixture f;
    f.open_relay();
    ready(*f.claude, { model("sonnet") });
    ready(*f.antigravity, {});
    f.antigravity->script([](AgentScript& s) { s.discovered = Error("the agent did not answer"); });
    check(f, "claude");
    check(f, "antigravity");
    // This second check may come while the listing is running or after it failed. The entry for
    // the agent is there in both cases and stops another start.
    check(f, "antigravity");
    ASSERT_TRUE(eventually([&] { return !log_texts(*f.host).empty(); }));
    EXPECT_EQ(f.antigravity->listing_calls, 1);
    EXPECT_EQ(log_texts(*f.host),
        std::vector<std::string> { "Antigravity did not list its models (the agent did not answer). It runs on its own choice." });
    // The agent that does not list models never has an entry.
    EXPECT_EQ(*f.host->model_listing.lock(), (std::map<std::string, std::string> { { "antigravity", "" } }));
    // The failure has been logged by now, so this shows that the entry outlives a failed listing.
    // Without it each check would ask again and log the same text.
    check(f, "antigravity");
    EXPECT_EQ(f.antigravity->listing_calls, 1);
    // Claude already has a model in its own list, so there is nothing to discover.
    EXPECT_EQ(f.claude->listing_calls, 0);
}

TEST(ModelListing, ASuccessSendsTheStateWithTheLearnedModels)
{
    HostFixture f;
    f.open_relay();
    ready(*f.antigravity, {});
    f.antigravity->script([](AgentScript& s) { s.discovered = std::vector<ModelInfo> { model("gemini-pro") }; });
    check(f, "antigravity");
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 1 && f.change_count() == 2; }));
    // Read once into a variable, because a second read would find the messages gone.
    auto sent = f.sent();
    // The first message comes from the check, before any model is known; the second comes from the
    // finished listing and carries the learned model.
    ASSERT_EQ(sent.size(), 2u);
    // Claude Code, the selected agent, comes first.
    EXPECT_EQ(sent[1]["info"]["providers"].back()["models"][0]["id"], "gemini-pro");
}

TEST(ModelListing, AnAccountChangeWhileListingRestartsItForTheNewAccount)
{
    HostFixture f;
    f.open_relay();
    f.store->add_account("antigravity", kWork);
    CancelToken release;
    ready(*f.antigravity, {});
    f.antigravity->script([&](AgentScript& s) {
        s.accounts[kWork] = plan_account("w@example.com");
        s.hold_listing = release;
        s.discovered = Error("no models");
    });
    check(f, "antigravity");
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 1; }));

    // Changing the setting does not start a listing by itself. The next check finds that the entry
    // stands for the default account, not for work, and starts one for work.
    f.store->set_active_account("antigravity", kWork);
    f.antigravity->script([](AgentScript& s) { s.hold_listing.reset(); });
    check(f, "antigravity");
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 2; }));
    // The new account's listing ended (and was logged); now the old one ends,
    // is dropped and starts one more for the account that is active now.
    ASSERT_TRUE(eventually([&] { return log_texts(*f.host).size() == 1; }));
    release.cancel();
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 3; }));
    // The first listing was held for the default account, the second came from the check after the
    // switch, and the third replaced the dropped result.
    EXPECT_EQ(f.antigravity->listed_for(), (std::vector<std::string> { "", kWork, kWork }));
    // Three listings leave two log entries: the failure of the outdated one is not logged, as it
    // says nothing about the account in use.
    ASSERT_TRUE(eventually([&] { return log_texts(*f.host).size() == 2; }));
    EXPECT_EQ(*f.host->model_listing.lock(), (std::map<std::string, std::string> { { "antigravity", kWork } }));
}

TEST(ModelListing, AnAgentThatIsNotReadyIsNeverListed)
{
    HostFixture f;
    // Signed out and API billing are the two ways to be installed and answering but not ready.
    // Neither starts a listing or leaves an entry.
    f.antigravity->script([](AgentScript& s) { s.accounts[""] = signed_out(); });
    check(f, "antigravity");
    f.antigravity->script([](AgentScript& s) { s.accounts[""] = api_account("a@example.com"); });
    check(f, "antigravity");
    EXPECT_EQ(f.antigravity->listing_calls, 0);
    EXPECT_TRUE(f.host->model_listing.lock()->empty());
}

// ---------------------------------------------------------------------------
// The relay state message

TEST(RelayState, NothingInstalledGivesOnlyTheSelectedAgent)
{
    HostFixture f;
    f.open_relay();
    // One model has efforts and a default effort and the other has none. The second is disabled
    // below, so it must be absent from the row.
    f.codex->script([](AgentScript& s) { s.models = { model("gpt-5", { "low", "high" }, "high"), model("gpt-5-mini") }; });
    f.store->update_settings(SettingsPatch { .provider = "codex", .disabled_models = std::vector<std::string> { "codex:gpt-5-mini" } });
    for (auto* agent : { f.claude.get(), f.codex.get(), f.antigravity.get() })
        not_installed(*agent);
    check(f, "codex");
    // The whole text is compared, which works because the JSON library keeps object keys sorted.
    // Codex keeps its row with an error because it is selected, the other two have none, and
    // without a ready agent defaultModel is null.
    EXPECT_EQ(f.host->relay_state_message().dump(),
        R"({"info":{"defaultModel":null,"features":["text","agent_tools"],"name":"Brelvane Desktop","platform":"linux",)"
        R"("providers":[{"error":"Codex is not installed.","id":"codex","label":"Codex","models":[)"
        R"({"defaultEffort":"high","efforts":["low","high"],"id":"gpt-5","label":"Label gpt-5"}],"ready":false}],)"
        R"("version":"0.1.0"},"type":"state"})");
    // The same message went to the relay.
    auto sent = f.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], f.host->relay_state_message());
}

TEST(RelayState, RowsDefaultModelAndReasons)
{
    HostFixture f;
    ready(*f.claude, { model("opus"), model("sonnet") }, "sonnet");
    // An empty plan text leaves the account key out of Claude's row below.
    f.claude->script([](AgentScript& s) { s.accounts[""] = plan_account("c@example.com", ""); });
    ready(*f.codex, { model("gpt-5") }, "gpt-5");
    f.codex->script([](AgentScript& s) { s.accounts[""] = api_account("x@example.com"); });
    ready(*f.antigravity, { model("gemini", {}, std::nullopt) }, "gemini");
    f.antigravity->script([](AgentScript& s) { s.accounts[""] = signed_out(); });
    // The stored default names a model of an agent that is not ready.
    f.store->update_settings(SettingsPatch { .default_model = "codex:gpt-5" });
    for (const char* id : { "claude", "codex", "antigravity" })
        check(f, id);
    // The stored default "codex:gpt-5" is passed over because Codex is on API billing, so Claude's
    // own default, sonnet, is used. Agents that are installed but not ready keep their rows and
    // models and add the reason as an error.
    EXPECT_EQ(f.host->relay_state_message().dump(),
        R"({"info":{"defaultModel":{"model":"sonnet","provider":"claude"},"features":["text","agent_tools"],)"
        R"("name":"Brelvane Desktop","platform":"linux","providers":[)"
        R"({"id":"claude","label":"Claude Code","models":[{"efforts":[],"id":"opus","label":"Label opus"},)"
        R"({"efforts":[],"id":"sonnet","label":"Label sonnet"}],"ready":true},)"
        R"({"error":"Codex is signed in for API billing, not a ChatGPT plan.","id":"codex","label":"Codex",)"
        R"("models":[{"efforts":[],"id":"gpt-5","label":"Label gpt-5"}],"ready":false},)"
        R"({"error":"Antigravity is not signed in.","id":"antigravity","label":"Antigravity",)"
        R"("models":[{"efforts":[],"id":"gemini","label":"Label gemini"}],"ready":false}],"version":"0.1.0"},"type":"state"})");

    // A plan text shows as the account; the stored default wins once its
    // agent is ready; a disabled provider default gives the first enabled.
    f.claude->script([](AgentScript& s) { s.accounts[""] = plan_account("c@example.com", "Max"); });
    check(f, "claude");
    auto row = f.host->relay_state_message()["info"]["providers"][0];
    EXPECT_EQ(row["account"], "Max");
    f.codex->script([](AgentScript& s) { s.accounts[""] = plan_account("x@example.com"); });
    check(f, "codex");
    // The setting has not changed since it was passed over above. The default is worked out from
    // the present statuses at each call, so a plan sign-in is enough to bring it back.
    EXPECT_EQ(f.host->default_model_choice(), std::make_pair(std::string("codex"), std::string("gpt-5")));
    // With no stored default the choice falls to Claude, whose own default sonnet is disabled,
    // which leaves opus. Fields not named in a patch keep their values.
    f.store->update_settings(SettingsPatch { .disabled_models = std::vector<std::string> { "claude:sonnet", "codex:gpt-5" },
        .default_model = "" });
    EXPECT_EQ(f.host->default_model_choice(), std::make_pair(std::string("claude"), std::string("opus")));
    f.store->update_settings(SettingsPatch { .disabled_models = std::vector<std::string> { "claude:sonnet", "claude:opus", "codex:gpt-5" } });
    // Claude is still ready here, but with every model disabled there is no default to offer. Its
    // row stays, with an empty model list.
    EXPECT_EQ(f.host->default_model_choice(), std::nullopt);
    EXPECT_TRUE(f.host->relay_state_message()["info"]["providers"][0]["models"].empty());
}

TEST(RelayState, WithoutASessionNothingIsBuiltOrSent)
{
    HostFixture f;
    check(f, "claude");  // sends the state into an empty slot
    // The session is opened and then taken out of the slot, so the fixture would still record a
    // message that was sent to it by mistake.
    f.open_relay();
    *f.host->relay.lock() = nullptr;
    f.host->send_relay_state();
    EXPECT_TRUE(f.sent().empty());
}

// ---------------------------------------------------------------------------
// Settings operations

TEST(AgentSettings, SelectAgentSavesChecksSendsAndNotifiesForKnownAgentsOnly)
{
    HostFixture f;
    f.open_relay();
    // An unknown id is refused before anything is saved, checked or sent.
    run(f.host->select_agent("nobody"));
    EXPECT_EQ(f.store->settings_snapshot().provider, "");
    EXPECT_EQ(f.change_count(), 0);
    EXPECT_TRUE(f.sent().empty());

    // In the first round the check finds a new status and reports it, and the selection reports as
    // well, which makes two. The check runs in both rounds, even though the agent is already
    // selected in the second.
    for (int round = 0; round < 2; ++round) {
        int changes = f.change_count();
        int checks = f.codex->executable_calls;
        run(f.host->select_agent("codex"));
        EXPECT_EQ(f.store->settings_snapshot().provider, "codex");
        EXPECT_EQ(f.codex->executable_calls, checks + 1);
        // The second round's check changes nothing: only the select's own report.
        EXPECT_EQ(f.sent().size(), round == 0 ? 2u : 1u);
        EXPECT_EQ(f.change_count(), changes + (round == 0 ? 2 : 1));
    }
    // Reads the file and not the snapshot, to show that the choice reached the disk.
    EXPECT_THAT(read_text(f.store->settings_path()), ::testing::HasSubstr(R"("provider": "codex")"));
}

TEST(AgentSettings, UseAccountTakesOnlyUsableListedAccounts)
{
    HostFixture f;
    f.open_relay();
    // These ids are all twelve lower-case hex digits and so pass the rule for folder names. A
    // refusal below can only come from the account's state.
    const std::string kNoMail = "aaaaaaaaaaaa";
    const std::string kFailed = "bbbbbbbbbbbb";
    const std::string kOut = "cccccccccccc";
    const std::string kApi = "dddddddddddd";
    const std::string kLate = "eeeeeeeeeeee";
    for (const auto& id : { kWork, kNoMail, kFailed, kOut, kApi })
        f.store->add_account("codex", id);
    f.codex->script([&](AgentScript& s) {
        s.accounts[""] = plan_account("d@example.com");
        s.accounts[kWork] = plan_account("w@example.com");
        s.accounts[kNoMail] = plan_account("");
        s.accounts[kFailed] = Error("no answer");
        s.accounts[kOut] = signed_out();
        s.accounts[kApi] = api_account("a@example.com");
    });
    check(f, "codex");
    f.store->add_account("codex", kLate);  // added after the check
    (void)f.sent();

    // The late account is in the store but not in the stored status, and the last id is in
    // neither. Only an account that a check found usable may be chosen.
    for (const auto& unusable : { kFailed, kOut, kApi, kLate, std::string("ffffffffffff") }) {
        int changes = f.change_count();
        run(f.host->use_account("codex", unusable));
        EXPECT_EQ(f.store->settings_snapshot().accounts.at("codex").active, "") << unusable;
        EXPECT_EQ(f.change_count(), changes) << unusable;
    }
    EXPECT_TRUE(f.sent().empty());
    EXPECT_TRUE(log_texts(*f.host).empty());

    // Choosing the account that is already active is not skipped: it logs and sends again, which
    // is why three calls give three entries and three messages.
    run(f.host->use_account("codex", kWork));
    run(f.host->use_account("codex", kWork));
    run(f.host->use_account("codex", kNoMail));
    EXPECT_EQ(f.store->settings_snapshot().accounts.at("codex").active, kNoMail);
    // The stored status follows the choice at once, without a new check.
    EXPECT_EQ(stored_status(*f.host, "codex").account, kNoMail);
    // The log is newest first, so the texts stand in reverse order of the calls. An account
    // without a mail address is called "another account".
    EXPECT_EQ(log_texts(*f.host), (std::vector<std::string> { "Codex: new chats run on another account.",
                                      "Codex: new chats run on w@example.com.", "Codex: new chats run on w@example.com." }));
    EXPECT_EQ(f.sent().size(), 3u);

    // The default account keeps the entry while accounts are added…
    run(f.host->use_account("codex", ""));
    EXPECT_EQ(f.store->settings_snapshot().accounts.at("codex").active, "");
    // …and removes it when none are.
    f.claude->script([](AgentScript& s) { s.accounts[""] = plan_account("c@example.com"); });
    check(f, "claude");
    // Set through the store because use_account would refuse an account that is not listed. It
    // creates the settings entry whose removal is tested next.
    f.store->set_active_account("claude", kWork);
    run(f.host->use_account("claude", ""));
    EXPECT_EQ(f.store->settings_snapshot().accounts.count("claude"), 0u);
}

TEST(AgentSettings, DefaultAndDisabledModelsKeepTheirOrder)
{
    HostFixture f;
    f.open_relay();
    // No check runs in this test: the models the agent offers decide these calls, not whether it
    // is ready.
    f.codex->script([](AgentScript& s) { s.models = { model("a"), model("b"), model("c") }; });
    auto disabled = [&] { return f.store->settings_snapshot().disabled_models; };
    using List = std::vector<std::string>;

    run(f.host->set_model_enabled("codex", "a", false));
    run(f.host->set_model_enabled("codex", "b", false));
    EXPECT_EQ(disabled(), (List { "codex:a", "codex:b" }));
    // Disabling again moves the key to the end; the default stays as it is.
    f.store->update_settings(SettingsPatch { .default_model = "codex:a" });
    run(f.host->set_model_enabled("codex", "a", false));
    EXPECT_EQ(disabled(), (List { "codex:b", "codex:a" }));
    EXPECT_EQ(f.store->settings_snapshot().default_model, "codex:a");
    // Enabling a model that was not disabled leaves the list and its order alone.
    run(f.host->set_model_enabled("codex", "c", true));
    EXPECT_EQ(disabled(), (List { "codex:b", "codex:a" }));
    // Making a disabled model the default enables it in the same save.
    run(f.host->set_default_model("codex", "b"));
    EXPECT_EQ(disabled(), (List { "codex:a" }));
    EXPECT_EQ(f.store->settings_snapshot().default_model, "codex:b");
    // The five are three disables, one enable and one new default. Writing to the store directly,
    // as done above for the default model, neither sends nor notifies.
    EXPECT_EQ(f.sent().size(), 5u);  // every call sends, also when nothing changed
    EXPECT_EQ(f.change_count(), 5);

    // A model the agent does not offer changes nothing, even when its key
    // stands in the settings.
    f.store->update_settings(SettingsPatch { .disabled_models = List { "codex:a", "codex:gone" } });
    // Had it been taken, this call would have removed "codex:gone" from the list, so the unchanged
    // list proves the refusal.
    run(f.host->set_model_enabled("codex", "gone", true));
    run(f.host->set_default_model("codex", "gone"));
    run(f.host->set_model_enabled("other", "a", true));
    EXPECT_EQ(disabled(), (List { "codex:a", "codex:gone" }));
    EXPECT_EQ(f.store->settings_snapshot().default_model, "codex:b");
    EXPECT_TRUE(f.sent().empty());
    EXPECT_EQ(f.change_count(), 5);

    run(f.host->set_switch_at_limit(true));
    EXPECT_TRUE(f.store->settings_snapshot().switch_at_limit);
    // This setting is not part of the state message, so the change is notified but nothing goes to
    // the relay.
    EXPECT_EQ(f.change_count(), 6);
    EXPECT_TRUE(f.sent().empty());
}

TEST(AgentSettings, ConcurrentTogglesNeverLoseOne)
{
    HostFixture f;
    std::vector<ModelInfo> models;
    for (int i = 0; i < 24; ++i)
        models.push_back(model("m" + std::to_string(i)));
    f.codex->script([&](AgentScript& s) { s.models = models; });
    std::vector<Task<void>> toggles;
    // Every toggle reads the same list, adds its key and saves it. If two of them overlapped, the
    // later save would drop the other's key and the final list would be shorter than 24.
    for (const auto& m : models)
        toggles.push_back(spawn(test_executor(), f.host->set_model_enabled("codex", m.id, false), "toggle"));
    for (auto& toggle : toggles)
        ASSERT_TRUE(toggle.wait_blocking().has_value());
    auto disabled = f.store->settings_snapshot().disabled_models;
    // Only the size is compared, since the order depends on which toggle came first.
    EXPECT_EQ(disabled.size(), models.size());
}

TEST(AgentSettings, AFailedSaveShowsInTheLogOnceAndTheChangeHolds)
{
    HostFixture f;
    DiskHook disk(f.dir.path());
    disk.fail_with(ENOSPC);
    ::testing::internal::CaptureStderr();
    // The value alternates, so each call is a real change with its own failed save, and the final
    // true shows that the last change holds in memory.
    run(f.host->set_switch_at_limit(true));
    run(f.host->set_switch_at_limit(false));
    run(f.host->set_switch_at_limit(true));
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(f.store->settings_snapshot().switch_at_limit);
    std::vector<std::string> told;
    // Picks out the entries about the settings file, so that other log entries cannot disturb the
    // count.
    for (const auto& text : log_texts(*f.host))
        if (text.find("settings.json") != std::string::npos)
            told.push_back(text);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("No space left on device (os error 28)"), std::string::npos) << told[0];
    // The whole captured text is compared: standard error too got the message just once, with a
    // prefix and a line end.
    EXPECT_EQ(err, "settings: " + told[0] + "\n");
}

TEST(AgentSettings, UnlistedAccountFoldersAreRemovedInTheBackground)
{
    HostFixture f;
    f.store->add_account("codex", kWork);
    // The two dereferences unwrap the result and then the optional path. The second account is not
    // in the store, yet it has a folder path because its id has a valid form.
    auto listed = **f.host->account_dir("codex", kWork);
    auto unlisted = **f.host->account_dir("codex", kHome);
    std::filesystem::create_directories(listed / "inner");
    std::filesystem::create_directories(unlisted / "inner");
    // The listed account must be left alone and the default account has no folder to delete, so
    // only the third call may remove something.
    f.host->delete_unlisted_account_folder("codex", kWork);
    f.host->delete_unlisted_account_folder("codex", "");
    f.host->delete_unlisted_account_folder("codex", kHome);
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(unlisted); }));
    // The inner folder is checked, not just the account's own, to show that the contents were not
    // touched either.
    EXPECT_TRUE(std::filesystem::exists(listed / "inner"));
}

TEST(AgentSettings, FolderRemovalTreatsMissingAsDoneAndGivesUpAfterFiveTries)
{
    // A retry delay of one millisecond keeps the repeated attempts below short.
    HostFixture f(HostTimings { .folder_retry = 1ms });
    // An empty result means success: a folder that is already gone is what the caller wanted.
    EXPECT_EQ(run(f.host->remove_folder(f.dir.path() / "never-made")), std::nullopt);

    // A path through a link to itself cannot be looked at, even by root.
    std::filesystem::create_symlink("loop", f.dir.path() / "loop");
    // Looking up this path fails with a link error and not with "not found", so it must not pass
    // for a missing folder.
    auto folder = f.dir.path() / "loop" / "account";
    auto failure = run(f.host->remove_folder(folder));
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Its folder could not be deleted (Too many levels of symbolic links (os error 40)): " + folder.string());

    // A folder that every attempt opens and empties but cannot remove: a
    // path ending in "." is refused even to root. The folder's own open
    // events count the attempts (each is followed by its close, so the
    // kernel never merges two of them).
    auto stays = f.dir.path() / "stays";
    std::filesystem::create_directories(stays);
    // The file shows afterwards that the attempts did empty the folder and that only the last
    // step, removing it, failed.
    write_text(stays / "file", "x");
    // Non-blocking, so that the read loop below ends with an error once the queue is empty instead
    // of waiting for more events.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, stays.c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    failure = run(f.host->remove_folder(stays / "."));
    int opens = 0;
    // The buffer is read as event records, so it needs their alignment.
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;) {
        // One read can return several records of different length: a fixed header followed by len
        // bytes of name. The step has to include both, or the next record would be read from the
        // wrong place.
        for (char* at = events; at < events + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            // An event on the watched folder itself has no name, so len is 0. Events about things
            // inside it carry a name and must not count as attempts.
            opens += (event->mask & IN_OPEN) && event->len == 0 ? 1 : 0;
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Its folder could not be deleted (Invalid argument (os error 22)): " + (stays / ".").string());
    EXPECT_EQ(opens, 5);
    EXPECT_FALSE(std::filesystem::exists(stays / "file"));
}

TEST(AgentSettings, ModelListingMakesAPrivateWorkspace)
{
    HostFixture f;
    ready(*f.antigravity, {});
    ::umask(022);
    check(f, "antigravity");
    ASSERT_TRUE(eventually([&] { return f.antigravity->listing_calls == 1; }));
    // With the umask set above, a folder made with default permissions would get 0755 (0777
    // without 022). Finding 0700 shows that access for group and others is left out on purpose.
    EXPECT_EQ(mode_of(f.host->workspace_dir), 0700);
}

TEST(Host, AccountKeyJoinsAgentAndAccount)
{
    // The parts are joined by a bar and nothing is escaped. An empty account keeps the bar, and a
    // bar inside the account stays as it is, so the agent is the part before the first bar.
    EXPECT_EQ(account_key("codex", "a1b2c3d4e5f6"), "codex|a1b2c3d4e5f6");
    EXPECT_EQ(account_key("codex", ""), "codex|");
    EXPECT_EQ(account_key("claude", "x|y"), "claude|x|y");
}
