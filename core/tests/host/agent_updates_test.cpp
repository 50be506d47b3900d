/*
 * Drives the host's update checks and update jobs with scripted agents whose updates are mostly
 * real shell commands. The fixture gives an agent an installed version in a file, a latest version
 * and an update command, and runs a check that fills the agent's entry in the host state. A test
 * then queues a job and polls that entry, copied under the state lock, until it reaches the
 * expected status. The install has to come before the job, since queueing relies on what the check
 * stored. To hold a job at a known point, tests keep a reader on the agent's gate or let the
 * script wait for a file.
 */
#include "host_fixture.h"

#include "base/utf8.h"
#include "host/host_snapshot.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// An hour is far longer than a test takes, which keeps the first two timings out of play, while
// the update timings are a few milliseconds so that jobs move on quickly.
HostTimings quick()
{
    HostTimings t;
    t.text_flush = 1h;
    t.earlier_turn_grace = 1h;
    t.update_poll = 2ms;
    t.update_gate_retry = 2ms;
    t.update_settle = 1ms;
    return t;
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on file before the function returns.
void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class Updates : public HostFixture {
public:
    // Tests that need another interval start from quick() and change that one value.
    explicit Updates(HostTimings timings = quick()) : HostFixture(timings) {}

    // Named after the provider, as in "claude-version", so that several agents in one fixture keep
    // separate versions.
    std::filesystem::path version_file(ScriptedAgent& agent) const
    {
        return dir.path() / (std::string(agent.provider_id()) + "-version");
    }

    // Installs `agent` at `version`, signed in, updated by `script` run by
    // sh (with $VERSION_FILE naming the file its version is read from), and
    // checks it and its updates.
    void install(ScriptedAgent& agent, const std::string& version, Result<std::string> latest, const std::string& script)
    {
        auto file = version_file(agent);
        // Written before the agent is checked below, because the check is what reads the installed
        // version.
        write_text(file, version + "\n");
        std::string label = std::string(agent.provider_id()) + " update";
        agent.script([&](AgentScript& s) {
            s.executable = "/usr/bin/" + std::string(agent.provider_id());
            s.accounts[""] = plan_account("me@example.com");
            s.version_file = file;
            s.latest = latest;
            // The assignment is put on a line of its own before the script, so "$VERSION_FILE"
            // works in it as a plain shell variable. A script that writes a new version there
            // changes what the agent reports after the update.
            s.update_plan = UpdatePlan {
                AgentCommand { label, "/bin/sh", { "-c", "VERSION_FILE='" + file.string() + "'\n" + script }, false },
                Npm { "/usr", "agent" } };
        });
        (void)run(host->check_agent(std::string(agent.provider_id())));
        // Comes after check_agent, since the update check works on the program that was found. The
        // last argument forces a lookup even if the entry is fresh.
        run(check_agent_updates(agent.shared_from_this(), host, true));
    }

    // Returns a copy, so the lock is not held while a test compares. An unknown agent gives a
    // default state with an empty status, which looks like an idle one; has_entry tells the two
    // apart.
    AgentUpdateState update_of(const std::string& id)
    {
        auto locked = host->state.lock();
        auto it = locked->updates.find(id);
        return it == locked->updates.end() ? AgentUpdateState {} : it->second;
    }
    bool has_entry(const std::string& id) { return host->state.lock()->updates.contains(id); }
    // Reads the set of agents with an active job, which is kept apart from the status in the
    // entry. Tests that wait for a cancel to take effect therefore check both.
    bool updating(const std::string& id) { return host->state.lock()->updating_agents.contains(id); }

    // The job's result once it has one.
    AgentUpdateState finished(const std::string& id)
    {
        // A cancelled job goes back to an empty status and never meets this condition, so use this
        // only for jobs that are meant to end. After a timeout the test is marked as failed and
        // the current state is still returned.
        EXPECT_TRUE(eventually([&] {
            auto status = update_of(id).status;
            return status == "done" || status == "failed" || status == "unchanged";
        })) << "status stays " << update_of(id).status;
        return update_of(id);
    }

    // The newest entry comes first, which is why tests look at front() for the result of the job
    // that just ended.
    std::vector<std::string> log_texts()
    {
        std::vector<std::string> out;
        auto locked = host->state.lock();
        for (const auto& entry : locked->log)
            out.push_back(entry.text);
        return out;
    }

    // The agent's update as the window gets it. It can differ from the stored entry: the snapshot
    // words the wait for chats itself and shortens the log.
    AgentUpdate snapshot_update(const std::string& id)
    {
        for (auto& row : host_snapshot(*host).agents) {
            if (row.id == id)
                return row.update;
        }
        return {};
    }

    // A shell loop that waits until the test creates `name` in the data folder.
    std::string wait_for_file(const std::string& name) const
    {
        // Ends in a newline so that more script can be appended directly. Only the file's
        // existence counts, so create() leaves it empty.
        return fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done\n", (dir.path() / name).string());
    }
    void create(const std::string& name) const { write_text(dir.path() / name, ""); }
};

// -- the update check

TEST(AgentUpdateCheck, StoresThePlanAndTheLatestVersionAndLogsANewOneOnce)
{
    Updates f;
    f.install(*f.claude, "1.0.0", std::string("1.2.0"), "exit 0");
    auto entry = f.update_of("claude");
    EXPECT_EQ(entry.executable, "/usr/bin/claude");
    EXPECT_EQ(entry.latest, "1.2.0");
    EXPECT_EQ(entry.command, "claude update");
    EXPECT_TRUE(entry.can_update);
    EXPECT_GT(entry.checked_at, 0u);
    EXPECT_EQ(entry.status, "");
    // 1.2.0 is newer than the installed 1.0.0, so the check reports it.
    EXPECT_THAT(f.log_texts(), ::testing::ElementsAre("Claude Code 1.2.0 is available."));

    // The same latest version again is not news.
    run(check_agent_updates(f.claude, f.host, true));
    EXPECT_EQ(f.log_texts().size(), 1u);

    // A plan without command: the entry stays, but cannot update.
    f.claude->script([](AgentScript& s) { s.update_plan.command.reset(); });
    // A changed plan reaches the entry only through another check, which is forced here because
    // the last one is still fresh.
    run(check_agent_updates(f.claude, f.host, true));
    EXPECT_FALSE(f.update_of("claude").can_update);
    EXPECT_EQ(f.update_of("claude").command, "");

    // A copy nobody can tell how to update still learns the newest version.
    f.claude->script([](AgentScript& s) {
        s.update_plan = UpdatePlan { std::nullopt, Undetermined {} };
        s.latest = std::string("1.3.0");
    });
    // Counters are read just before the step under test, so the expectation is about that step
    // alone and not about the lookups of the install.
    int lookups = f.claude->latest_calls;
    run(check_agent_updates(f.claude, f.host, true));
    EXPECT_EQ(f.claude->latest_calls, lookups + 1);
    EXPECT_EQ(f.update_of("claude").latest, "1.3.0");
    EXPECT_FALSE(f.update_of("claude").can_update);

    // An agent that is no longer found loses its entry, with no lookup, and
    // the window hears of it.
    f.claude->script([](AgentScript& s) { s.executable.clear(); });
    (void)run(f.host->check_agent(std::string("claude")));
    // Read again after check_agent, so that what follows counts only the update check's own
    // lookups and changes.
    lookups = f.claude->latest_calls;
    int changes = f.change_count();
    run(check_agent_updates(f.claude, f.host, true));
    EXPECT_FALSE(f.has_entry("claude"));
    EXPECT_EQ(f.claude->latest_calls, lookups);
    EXPECT_GT(f.change_count(), changes);
}

TEST(AgentUpdateCheck, FreshForAnHourForTheSameProgramUnlessForced)
{
    Updates f;
    f.install(*f.claude, "1.0.0", std::string("1.2.0"), "exit 0");
    int lookups = f.claude->latest_calls;
    run(f.host->check_all_agent_updates(false));
    // The install has just checked this program, so an unforced check finds the entry fresh and
    // asks nothing.
    EXPECT_EQ(f.claude->latest_calls, lookups);
    run(f.host->check_all_agent_updates(true));
    EXPECT_EQ(f.claude->latest_calls, lookups + 1);

    // A failed lookup for the same program keeps what was found before.
    f.claude->script([](AgentScript& s) { s.latest = Error("offline"); });
    // Forced, because a fresh entry would skip the lookup and the error would never be met.
    run(f.host->check_all_agent_updates(true));
    EXPECT_EQ(f.update_of("claude").latest, "1.2.0");

    // Another program is always checked, and its lookup failing leaves no
    // latest version of the old one.
    f.claude->script([](AgentScript& s) { s.executable = "/opt/claude"; });
    (void)run(f.host->check_agent(std::string("claude")));
    // The new path alone makes the next check run, although it is unforced and the hour has not
    // passed.
    lookups = f.claude->latest_calls;
    run(f.host->check_all_agent_updates(false));
    EXPECT_EQ(f.claude->latest_calls, lookups + 1);
    EXPECT_EQ(f.update_of("claude").executable, "/opt/claude");
    // Keeping 1.2.0 would show a version that was found for /usr/bin/claude as the latest one for
    // /opt/claude.
    EXPECT_EQ(f.update_of("claude").latest, "");
}

TEST(AgentUpdateCheck, AStaleCheckRunsWithoutForceAndAnActiveJobIsLeftAlone)
{
    HostTimings timings = quick();
    // With an interval of zero an entry is stale as soon as it is stored.
    timings.update_check_interval = 0ms;
    Updates f(timings);
    f.install(*f.claude, "1.0.0", std::string("1.2.0"), "exit 0");
    int lookups = f.claude->latest_calls;
    run(f.host->check_all_agent_updates(false));
    EXPECT_EQ(f.claude->latest_calls, lookups + 1);

    // A job waits behind a reader of the gate; checks leave it be.
    auto reader = f.host->agent_gate("claude").try_read();
    f.host->update_agent("claude");
    ASSERT_TRUE(eventually([&] { return f.updating("claude"); }));
    // Changes the plan so that a check that did touch the entry would show: it would make a lookup
    // and could replace what the waiting job relies on.
    f.claude->script([](AgentScript& s) { s.update_plan = UpdatePlan { std::nullopt, Undetermined {} }; });
    lookups = f.claude->latest_calls;
    run(f.host->check_all_agent_updates(true));
    EXPECT_EQ(f.claude->latest_calls, lookups);
    EXPECT_TRUE(f.has_entry("claude"));
    EXPECT_EQ(f.update_of("claude").status, "waiting");
    // The reader still holds the gate, so the job can leave the set only through this cancel.
    f.host->cancel_agent_job("claude");
    EXPECT_TRUE(eventually([&] { return !f.updating("claude"); }));
}

// Records how many of the agent's lookups had wound down when the check of
// all agents ended.
asio::awaitable<void> check_all_noting_end(std::shared_ptr<Host> host, std::shared_ptr<ScriptedAgent> agent, std::atomic<int>* wound_down_at_end)
{
    // The count is noted on both ways out, since a stopped check may leave the co_await by an
    // exception. The caller must keep the counter alive until the task has ended.
    try {
        co_await host->check_all_agent_updates(true);
    } catch (...) {
        *wound_down_at_end = agent->latest_wound_down.load();
        throw;
    }
    *wound_down_at_end = agent->latest_wound_down.load();
}

TEST(AgentUpdateCheck, AStoppedCheckOfAllAgentsEndsOnlyOnceItsLookupsHaveEnded)
{
    Updates f;
    f.install(*f.claude, "1.0.0", std::string("1.2.0"), "exit 0");
    // The two tokens split the lookup's end in two: hold keeps it running until it is stopped, and
    // wind_down keeps it from finishing after that.
    CancelToken hold;
    CancelToken wind_down;
    f.claude->script([&](AgentScript& s) {
        s.hold_latest = hold;
        s.latest_wind_down = wind_down;
    });
    int lookups = f.claude->latest_calls;
    // Starts at -1, so a check that has not ended differs from one that ended with no lookup wound
    // down.
    std::atomic<int> wound_down_at_end { -1 };
    auto task = spawn(test_executor(), check_all_noting_end(f.host, f.claude, &wound_down_at_end), "check all");
    ASSERT_TRUE(eventually([&] { return f.claude->latest_calls == lookups + 1; }));

    task.abort();
    // The lookup has noticed the stop but cannot finish yet, which is the moment when a check that
    // does not wait would end too early.
    ASSERT_TRUE(eventually([&] { return f.claude->latest_stopped == 1; }));
    // A second stop does not cut the wait short either.
    task.abort();
    wind_down.cancel();
    // False, because the task was aborted rather than completed.
    EXPECT_FALSE(task.wait_blocking());
    // Zero here would mean that the check ended while its lookup was still winding down.
    EXPECT_EQ(wound_down_at_end, 1);
}

// -- queueing

TEST(AgentUpdateQueue, QueuesOnlyANewerVersionWithACommandOnce)
{
    struct Case {
        const char* name;
        Result<std::string> latest;
        bool command;
    };
    // With 1.0.0 installed, the first three cases offer nothing newer. The last one has a newer
    // version but no command to install it with.
    const Case cases[] = {
        { "no latest version", Error("offline"), true },
        { "an older one", std::string("0.9.0"), true },
        { "the same one", std::string("1.0.0"), true },
        { "no command", std::string("2.0.0"), false },
    };
    for (const auto& c : cases) {
        Updates f;
        f.install(*f.claude, "1.0.0", c.latest, "exit 0");
        // The install stores a plan with a command, so this case takes the command away and checks
        // again.
        if (!c.command) {
            f.claude->script([](AgentScript& s) { s.update_plan.command.reset(); });
            run(check_agent_updates(f.claude, f.host, true));
        }
        // Planted so that a job that was wrongly queued would show by a changed log as well as by
        // its status.
        f.host->append_update_log("claude", "earlier output\n");
        auto before = f.update_of("claude");
        int changes = f.change_count();
        f.host->update_agent("claude");
        auto after = f.update_of("claude");
        EXPECT_EQ(after.status, before.status) << c.name;
        EXPECT_EQ(after.message, before.message) << c.name;
        EXPECT_EQ(after.log, "earlier output\n") << c.name;
        EXPECT_FALSE(after.job_token.has_value()) << c.name;
        // A refused call must not even announce a change.
        EXPECT_EQ(f.change_count(), changes) << c.name;
    }

    // A second call while the first job waits does nothing.
    Updates f;
    // The script appends to its file, so a second run would leave two lines.
    f.install(*f.claude, "1.0.0", std::string("1.1.0"), "echo ran >> \"$VERSION_FILE.runs\"; echo 1.1.0 > \"$VERSION_FILE\"");
    // Holding a reader keeps the first job waiting, so the second call is sure to meet it.
    auto reader = f.host->agent_gate("claude").try_read();
    f.host->update_agent("claude");
    // Set by the time update_agent returns, so no polling is needed here.
    auto token = f.update_of("claude").job_token;
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(f.update_of("claude").status, "waiting");
    f.host->update_agent("claude");
    // Lets the waiting job take the gate and run its command.
    reader.reset();
    EXPECT_EQ(f.finished("claude").status, "done");
    EXPECT_EQ(read_text(f.version_file(*f.claude).string() + ".runs"), "ran\n");
}

// -- waiting for chats, cancelling

json prompt(uint64_t chat)
{
    // The turn id follows the chat number, so chat 1 gets "turn-1". Provider and model have to
    // match what the test scripts for its agent.
    return { { "type", "prompt" }, { "chatId", chat }, { "turnId", "turn-" + std::to_string(chat) },
        { "prompt", "Make the header blue." }, { "tab", "tab-1" },
        { "site", { { "url", "https://shop.example.test/" }, { "id", 7 } } }, { "provider", "claude" },
        { "model", "sonnet" }, { "token", "chat-token" } };
}

TEST(AgentUpdateJob, WaitsForARunningChatAndIsCancelledAtOnceWhileItWaits)
{
    Updates f;
    f.open_relay();
    CancelToken go;
    f.claude->script([&](AgentScript& s) {
        s.models = { ModelInfo { "sonnet", "Sonnet", {}, std::nullopt } };
        s.default_model = "sonnet";
        // The turn lasts until the test fires go or the host cancels the request, whichever comes
        // first, so it cannot hang once the host gives up on it. The lambda's copy of the token
        // shares its state with the test's.
        s.turn = [go](TurnRequest request) -> asio::awaitable<TurnResult> {
            co_await (go.wait() || request.cancel.wait());
            co_return TurnOutcome { "", "reply" };
        };
    });
    f.install(*f.claude, "1.0.0", std::string("1.1.0"), "echo 1.1.0 > \"$VERSION_FILE\"");
    f.host->handle_relay_message(prompt(1));
    ASSERT_TRUE(eventually([&] { return f.host->state.lock()->running.size() == 1; }))
        << ::testing::PrintToString(f.log_texts());

    f.host->update_agent("claude");
    ASSERT_TRUE(eventually([&] { return f.updating("claude"); }));
    EXPECT_EQ(f.update_of("claude").status, "waiting");
    EXPECT_EQ(f.update_of("claude").message, "");
    // The stored message is empty; the number of chats is put into words only for the snapshot.
    EXPECT_EQ(f.snapshot_update("claude").message, "Waits for 1 chat to finish.");

    f.host->cancel_agent_job("claude");
    // The job leaving the set and the status being cleared may not be seen at the same moment, so
    // both are awaited together.
    EXPECT_TRUE(eventually([&] { return !f.updating("claude") && f.update_of("claude").status.empty(); }));
    EXPECT_EQ(f.update_of("claude").message, "");
    // A job that only waited must not have stopped the agent.
    EXPECT_EQ(f.claude->stop_calls, 0);

    // Without a cancel the job runs once the chat has ended.
    f.host->update_agent("claude");
    ASSERT_TRUE(eventually([&] { return f.updating("claude"); }));
    go.cancel();
    auto result = f.finished("claude");
    EXPECT_EQ(result.status, "done");
    EXPECT_EQ(result.message, "Updated to 1.1.0.");
    // The agent is stopped once, for the job that got its turn.
    EXPECT_EQ(f.claude->stop_calls, 1);
    EXPECT_FALSE(f.updating("claude"));
}

TEST(AgentUpdateJob, ARunningJobCannotBeCancelled)
{
    Updates f;
    f.install(*f.claude, "1.0.0", std::string("1.1.0"),
        "echo working\n" + f.wait_for_file("go") + "echo 1.1.0 > \"$VERSION_FILE\"");
    f.host->update_agent("claude");
    // The message shows the command's own output, so the script has certainly started and is now
    // waiting for the file.
    ASSERT_TRUE(eventually([&] { return f.update_of("claude").message == "working"; }));
    EXPECT_EQ(f.update_of("claude").status, "running");
    // The token belongs to a waiting job and is gone once the command runs. The cancel below then
    // changes nothing.
    EXPECT_FALSE(f.update_of("claude").job_token.has_value());
    int changes = f.change_count();
    f.host->cancel_agent_job("claude");
    EXPECT_EQ(f.change_count(), changes);
    EXPECT_EQ(f.update_of("claude").status, "running");
    f.create("go");
    EXPECT_EQ(f.finished("claude").message, "Updated to 1.1.0.");
}

// -- real commands

TEST(AgentUpdateJob, EveryOutcomeOfARealCommand)
{
    struct Case {
        const char* name;
        std::string script;
        std::string status;
        std::string message;
    };
    // The outcome depends on the exit and on the version read afterwards. Emptying the version
    // file fails although the command exits with 0, and a shell that kills itself with a signal
    // has no exit code to report.
    const std::vector<Case> cases = {
        { "a new version", "echo fetching; echo 1.1.0 > \"$VERSION_FILE\"", "done", "Updated to 1.1.0." },
        { "the same version while a newer is known", "echo nothing to do", "unchanged",
            "The update finished, but Claude Code still reports 1.0.0." },
        { "no version after", ": > \"$VERSION_FILE\"", "failed", "Claude Code does not start after the update." },
        { "an exit code", "echo broken >&2; exit 3", "failed", "The update stopped (exit code 3)." },
        { "a signal", "kill -9 $$", "failed", "The update could not run." },
    };
    for (const auto& c : cases) {
        // A fresh fixture for each case, so the log and the status cannot come from the case
        // before.
        Updates f;
        f.install(*f.claude, "1.0.0", std::string("1.1.0"), c.script);
        f.host->update_agent("claude");
        auto result = f.finished("claude");
        EXPECT_EQ(result.status, c.status) << c.name;
        EXPECT_EQ(result.message, c.message) << c.name;
        EXPECT_TRUE(result.log.starts_with("> claude update\n")) << c.name << ": " << result.log;
        // The host's log leaves out the final full stop: "Updated to 1.1.0." is logged as "Claude
        // Code update: Updated to 1.1.0".
        std::string line = c.message;
        while (line.ends_with('.'))
            line.pop_back();
        EXPECT_EQ(f.log_texts().front(), "Claude Code update: " + line) << c.name;
        EXPECT_FALSE(f.updating("claude")) << c.name;
    }
}

TEST(AgentUpdateJob, AProgramThatCannotStartOrAPlanThatWentAway)
{
    {
        Updates f;
        f.install(*f.claude, "1.0.0", std::string("1.1.0"), "exit 0");
        // Changed after the check and without a new one: the job asks for the plan again when it
        // runs, so it meets the missing program.
        f.claude->script([](AgentScript& s) { s.update_plan.command->program = "/nonexistent/updater"; });
        f.host->update_agent("claude");
        auto result = f.finished("claude");
        EXPECT_EQ(result.status, "failed");
        EXPECT_EQ(result.message, "The update could not run.");
        // The start error is the last line of the log.
        EXPECT_TRUE(result.log.starts_with("> claude update\n"));
        EXPECT_GT(result.log.size(), std::string("> claude update\n").size());
        EXPECT_TRUE(result.log.ends_with("\n"));
    }
    {
        Updates f;
        f.install(*f.claude, "1.0.0", std::string("1.1.0"), "exit 0");
        // The job has to be queued while the entry still has a command, and the plan must change
        // before the job runs. The reader holds it between the two.
        auto reader = f.host->agent_gate("claude").try_read();
        f.host->update_agent("claude");
        f.claude->script([](AgentScript& s) { s.update_plan.command.reset(); });
        reader.reset();
        auto result = f.finished("claude");
        EXPECT_EQ(result.status, "failed");
        EXPECT_EQ(result.message, "The update could not run.");
        // No "> " line comes first, since no command was started.
        EXPECT_EQ(result.log, "Brelvane Desktop can no longer tell how to update it.\n");
        // The agent had already been stopped when the job found the plan gone.
        EXPECT_EQ(f.claude->stop_calls, 1);
    }
}

TEST(AgentUpdateJob, TheMessageFollowsTheLastLineAndTheLogStaysBounded)
{
    Updates f;
    // A first line, then 300 two-byte characters on one line; later 13,000
    // bytes of them and a last line with blank lines after it.
    f.install(*f.claude, "1.0.0", std::string("1.1.0"),
        "printf 'first\\r\\n'; for i in $(seq 300); do printf '\\303\\251'; done; printf '  \\n'\n"
            + f.wait_for_file("one")
            + "for i in $(seq 6500); do printf '\\303\\251'; done; printf '\\nthe end  \\r\\n\\n  \\n'\n"
            + f.wait_for_file("two") + "echo 1.1.0 > \"$VERSION_FILE\"");
    // The message is cut at 200 characters, not bytes: of the 300 printed ones 200 remain, which
    // are 400 bytes. The spaces at the line's end do not count.
    std::string cut;
    for (int i = 0; i < 200; ++i)
        cut += "\xC3\xA9";
    f.host->update_agent("claude");
    ASSERT_TRUE(eventually([&] { return f.update_of("claude").message == cut; })) << f.update_of("claude").message;
    auto entry = f.update_of("claude");
    // The log keeps the line ending as it was printed, while the message is trimmed.
    EXPECT_TRUE(entry.log.starts_with("> claude update\nfirst\r\n"));

    f.create("one");
    // Blank lines at the end are passed over, so the message is the last line that has text.
    ASSERT_TRUE(eventually([&] { return f.update_of("claude").message == "the end"; }));
    entry = f.update_of("claude");
    // The second burst alone is 13,000 bytes, so the log has to drop its beginning, and the "> "
    // line with it.
    EXPECT_LE(entry.log.size(), 12000u);
    EXPECT_FALSE(entry.log.starts_with("> "));
    // With two-byte characters, a cut at a plain byte count could split one in half.
    EXPECT_TRUE(is_valid_utf8(entry.log));
    EXPECT_TRUE(entry.log.ends_with("the end  \r\n\n  \n"));
    auto shown = f.snapshot_update("claude").log;
    EXPECT_LE(shown.size(), 6000u);
    EXPECT_TRUE(is_valid_utf8(shown));
    // The window gets the end of the stored log, in at most 6,000 bytes.
    EXPECT_TRUE(entry.log.ends_with(shown));

    f.create("two");
    EXPECT_EQ(f.finished("claude").message, "Updated to 1.1.0.");
}

TEST(AgentUpdateJob, UpdateAllRunsTheJobsOneAfterAnother)
{
    Updates f;
    // The scripts append to one shared file, so it shows which commands ran and in what order.
    const auto order = (f.dir.path() / "order").string();
    f.install(*f.claude, "1.0.0", std::string("1.1.0"),
        "echo claude >> '" + order + "'\n" + f.wait_for_file("go") + "echo 1.1.0 > \"$VERSION_FILE\"");
    // Already at its latest version, so updating all agents passes it by. Its script would leave a
    // line in the order file if it ran.
    f.install(*f.codex, "2.0.0", std::string("2.0.0"), "echo codex >> '" + order + "'");
    f.install(*f.antigravity, "3.0.0", std::string("3.1.0"),
        "echo antigravity >> '" + order + "'; echo 3.1.0 > \"$VERSION_FILE\"");

    f.host->update_all_agents();
    EXPECT_EQ(f.update_of("codex").status, "");
    EXPECT_EQ(f.update_of("antigravity").status, "waiting");
    // In place as soon as update_all_agents returns, before the first job has started its command.
    EXPECT_EQ(f.update_of("antigravity").message, "Waits for the other updates.");
    // Claude's script now waits for "go", which keeps the queue still while the other agent is
    // looked at.
    ASSERT_TRUE(eventually([&] { return f.update_of("claude").status == "running"; }));
    EXPECT_EQ(f.update_of("antigravity").status, "waiting");
    EXPECT_EQ(f.update_of("antigravity").message, "Waits for the other updates.");
    EXPECT_EQ(f.snapshot_update("antigravity").message, "Waits for the other updates.");

    f.create("go");
    EXPECT_EQ(f.finished("claude").status, "done");
    EXPECT_EQ(f.finished("antigravity").message, "Updated to 3.1.0.");
    EXPECT_EQ(read_text(order), "claude\nantigravity\n");
}

TEST(AgentUpdateJob, AQueuedJobCancelledBeforeItsTurnIsSkipped)
{
    Updates f;
    const auto order = (f.dir.path() / "order").string();
    f.install(*f.claude, "1.0.0", std::string("1.1.0"),
        "echo claude >> '" + order + "'\n" + f.wait_for_file("go") + "echo 1.1.0 > \"$VERSION_FILE\"");
    f.install(*f.codex, "2.0.0", std::string("2.1.0"), "echo codex >> '" + order + "'; echo 2.1.0 > \"$VERSION_FILE\"");
    f.host->update_all_agents();
    ASSERT_TRUE(eventually([&] { return f.update_of("claude").status == "running"; }));
    // Codex is still queued behind claude, so the cancel clears its record at once and needs no
    // polling.
    f.host->cancel_agent_job("codex");
    EXPECT_EQ(f.update_of("codex").status, "");
    EXPECT_EQ(f.update_of("codex").message, "");
    f.create("go");
    EXPECT_EQ(f.finished("claude").status, "done");
    // Waits until claude's result is in the log, so that the queue has moved past claude's
    // command.
    ASSERT_TRUE(eventually([&] { return f.log_texts().front() == "Claude Code update: Updated to 1.1.0"; }));
    // The task has passed codex by without touching its record.
    EXPECT_EQ(f.update_of("codex").status, "");
    EXPECT_FALSE(f.updating("codex"));
    // Codex would have added its own line if its command had run.
    EXPECT_EQ(read_text(order), "claude\n");
}

TEST(AgentUpdateJob, ADoneResultIsClearedLater)
{
    HostTimings timings = quick();
    timings.update_done_shown = 10ms;
    Updates f(timings);
    f.install(*f.claude, "1.0.0", std::string("1.1.0"), "echo 1.1.0 > \"$VERSION_FILE\"");
    f.host->update_agent("claude");
    // Waits for the log line instead of the status, because "done" may be cleared after 10 ms,
    // before a poll sees it.
    EXPECT_TRUE(eventually([&] { return f.log_texts().front() == "Claude Code update: Updated to 1.1.0"; }));
    EXPECT_TRUE(eventually([&] { return f.update_of("claude").status.empty(); }));
    EXPECT_EQ(f.update_of("claude").message, "");
    // Only the job's result is cleared; what the check found stays.
    EXPECT_EQ(f.update_of("claude").latest, "1.1.0");
}

// Stands in for the built-in installer. Success writes the new version to the file, so the agent
// reports 3.1.0 afterwards; failure leaves the file alone. The arguments are taken by value
// because the coroutine can outlive the call that made it.
asio::awaitable<Result<void>> scripted_install(std::filesystem::path version_file, bool succeeds, ProgressCallback say)
{
    say("Downloading\u2026\n");
    if (!succeeds) {
        // The text is both reported as progress and returned as the error, yet the log is expected
        // to hold it once.
        say("No network.\n");
        co_return Error("No network.\n");
    }
    write_text(version_file, "3.1.0\n");
    co_return Result<void>();
}

TEST(AgentUpdateJob, TheBuiltInInstallerInsteadOfACommand)
{
    for (bool succeeds : { true, false }) {
        Updates f;
        f.install(*f.antigravity, "3.0.0", std::string("3.1.0"), "exit 0");
        auto file = f.version_file(*f.antigravity);
        f.antigravity->script([&](AgentScript& s) {
            // An empty program with the last field set sends the job to the installer, and the
            // label still opens the log.
            s.update_plan.command = AgentCommand { "Brelvane Desktop installs it.", "", {}, true };
            // Called later, when the job runs, so it captures the path and the flag by value.
            s.installer = [file, succeeds](asio::any_io_executor ex, ProgressCallback say) -> std::optional<InstallHandle> {
                return InstallHandle { spawn(ex, scripted_install(file, succeeds, std::move(say)), "install"), CancelToken() };
            };
        });
        f.host->update_agent("antigravity");
        auto result = f.finished("antigravity");
        if (succeeds) {
            EXPECT_EQ(result.message, "Updated to 3.1.0.");
            EXPECT_EQ(result.log, "> Brelvane Desktop installs it.\nDownloading\u2026\n");
        } else {
            EXPECT_EQ(result.message, "The update could not run.");
            EXPECT_EQ(result.log, "> Brelvane Desktop installs it.\nDownloading\u2026\nNo network.\n");
        }
    }
}

// -- the host's stop step

TEST(AgentUpdateStop, StoppingTheHostEndsARunningCommandAndItsGroup)
{
    Updates f;
    // A folder of its own, through which the test learns the process ids of the command's group.
    TempDir group;
    f.install(*f.claude, "1.0.0", std::string("1.1.0"), "exit 0");
    f.claude->script([&](AgentScript& s) {
        s.update_plan.command->program = "/usr/bin/python3";
        s.update_plan.command->args = { fixture("hang_group.py"), group.path().string(), "exit", "143", "0" };
    });
    f.install(*f.codex, "2.0.0", std::string("2.1.0"), "exit 0");
    f.host->update_agent("claude");
    // Returns the ids of the child and of the process it started, so the stop below meets a group
    // that is really running.
    auto pids = wait_for_group(group.path());
    ASSERT_GT(pids.grandchild, 0);
    // A second job waits behind a chat.
    auto reader = f.host->agent_gate("codex").try_read();
    f.host->update_agent("codex");
    ASSERT_TRUE(eventually([&] { return f.updating("codex"); }));

    run(f.host->stop_update_jobs());
    // Nothing of the command's group is left once the stop step is over.
    EXPECT_TRUE(process_dead(pids.child));
    EXPECT_TRUE(process_dead(pids.grandchild));
    EXPECT_EQ(f.finished("claude").message, "The update stopped (exit code 143).");
    // A waiting job is dropped and leaves no result, unlike the running one, which reports how its
    // command ended.
    EXPECT_TRUE(eventually([&] { return !f.updating("codex") && f.update_of("codex").status.empty(); }));

    // No command starts after the stop.
    reader.reset();
    // The script would leave a ".ran" file, so the file's absence shows that the command never
    // started, beyond the failed status.
    f.install(*f.antigravity, "3.0.0", std::string("3.1.0"), "echo ran > \"$VERSION_FILE.ran\"");
    f.host->update_agent("antigravity");
    EXPECT_EQ(f.finished("antigravity").message, "The update could not run.");
    EXPECT_FALSE(std::filesystem::exists(f.version_file(*f.antigravity).string() + ".ran"));
}

}  // namespace
