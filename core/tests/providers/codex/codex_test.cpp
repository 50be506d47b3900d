#include "base/executable_path.h"
#include "providers/codex/codex.h"
#include "providers/tools.h"

#include "providers/turn_support.h"
#include "test_support.h"

#include <fmt/format.h>

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

extern char** environ;

namespace {

// The golden in ThreadConfigurationAndTurnParameters spells this path out again as the bridge
// command, so the two change together.
constexpr std::string_view kBridgeProgram = "/opt/brelvane/brelvane-desktop";

// The bridge command names this program's executable; fix it for the goldens.
[[maybe_unused]] const bool g_recorded = record_executable_path(std::string(kBridgeProgram));

// Signal 0 delivers nothing and only checks that the target exists. The pid must not be 0, because
// kill would then address the caller's own process group and report success.
bool process_alive(uint32_t pid)
{
    // A reaped child is gone; a zombie would still answer signal 0.
    return ::kill(static_cast<pid_t>(pid), 0) == 0;
}

// What one app-server process received.
struct ProcessLog {
    // The object logged under "start", from which the tests read argv, cwd, codex_home and pid. It
    // stays null until the process has written that line, and servers() uses this to leave the
    // process out.
    json start;
    std::vector<json> received;

    // Lists requests and notifications alike, in the order received. Answers to the server's own
    // requests carry no method and are skipped here; answers() returns exactly those.
    std::vector<std::string> methods() const
    {
        std::vector<std::string> out;
        for (const auto& message : received) {
            if (message.contains("method"))
                out.push_back(message["method"].get<std::string>());
        }
        return out;
    }
    // Compares whole names, so counting "initialize" does not also count "initialized".
    size_t count(std::string_view method) const
    {
        auto all = methods();
        return std::count(all.begin(), all.end(), method);
    }
    // The params of the n-th message with this method.
    json params(std::string_view method, size_t n = 0) const
    {
        // The counter drops only when the method matches, because && stops before n-- otherwise.
        // With n = 1 the first match sees 1 and leaves 0, and the second match returns. Null comes
        // back both when there is no such message and when it has no params.
        for (const auto& message : received) {
            if (message.value("method", "") == method && n-- == 0)
                return message.value("params", json());
        }
        return json();
    }
    // The client's answers to the server's requests, in order.
    std::vector<json> answers() const
    {
        std::vector<json> out;
        for (const auto& message : received) {
            // In JSON-RPC a message without a method is a response, so what is left are the
            // client's results and errors.
            if (!message.contains("method"))
                out.push_back(message);
        }
        return out;
    }
};

// A folder with the scripted program linked as "codex", its scenario and the
// logs of the processes started from it.
class FakeCodex {
public:
    // The bin folder has to exist before the link and the scenario are put into it. The scenario
    // is written before any turn can start the program, and an empty object asks for no special
    // behaviour.
    explicit FakeCodex(json scenario = json::object())
    {
        fs::create_directories(bin());
        fs::create_symlink(fixture("codex_app_server.py"), executable());
        fs::create_directories(workspace());
        set_scenario(std::move(scenario));
    }

    fs::path bin() const { return m_dir.path() / "bin"; }
    std::string executable() const { return (bin() / "codex").string(); }
    std::string workspace() const { return (m_dir.path() / "workspace").string(); }
    fs::path root() const { return m_dir.path(); }

    // Replaces the whole scenario, nothing is merged. The test that calls it a second time first
    // waits until the old process is gone, so the new scenario can only concern the next process.
    void set_scenario(const json& scenario) { write_text(bin() / "scenario.json", scenario.dump()); }
    // Marker files work in both directions: a "touch" step in a script creates one for the test to
    // wait on with exists(), and a test creates one to let a "wait_file" step or a held answer go
    // on.
    void touch(std::string_view name) const { write_text(bin() / name, ""); }
    bool exists(std::string_view name) const { return fs::exists(bin() / name); }

    // Every app-server process, in the order started.
    std::vector<ProcessLog> servers() const
    {
        std::vector<ProcessLog> logs;
        // Reads the logs afresh on each call, so it can be polled while processes are still
        // writing. Two calls in one expression may therefore see different states.
        for (const auto& entry : fs::directory_iterator(bin())) {
            if (!entry.path().filename().string().starts_with("log-"))
                continue;
            ProcessLog log;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // Parsing without exceptions turns a half-written last line into a discarded
                // value, which is not an object and is skipped. The next call reads the line again
                // once it is complete.
                json value = json::parse(line, nullptr, false);
                if (!value.is_object())
                    continue;
                if (value.contains("start"))
                    log.start = value["start"];
                else if (value.contains("in"))
                    log.received.push_back(value["in"]);
            }
            // A process that has not written its first line yet is not listed.
            if (log.start.is_object() && log.start["argv"].size() > 0 && log.start["argv"][0] == "app-server")
                logs.push_back(std::move(log));
        }
        // The directory iterator promises no order, so the logs are sorted by pid. The comparator
        // reads pid through const json, which cannot add a missing key, so each start record has
        // to carry one.
        std::sort(logs.begin(), logs.end(), [](const ProcessLog& a, const ProcessLog& b) { return a.start["pid"] < b.start["pid"]; });
        return logs;
    }
    ProcessLog only_server() const
    {
        // Uses EXPECT because a fatal ASSERT may only appear in a function returning void. When
        // there is no process, the empty log lets the caller's checks fail normally instead of
        // reading past the end of an empty vector.
        auto all = servers();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ProcessLog {} : all.front();
    }

private:
    TempDir m_dir;
};

// Limits short enough that a broken test ends soon, yet long enough that a healthy scripted server
// stays within them. Tests that want a limit to run out lower that one field on their copy.
CodexConfig fast_config()
{
    CodexConfig config;
    config.initialize_limit = 5s;
    config.request_limit = 10s;
    config.interrupt_limit = 2s;
    config.interrupt_grace = 5s;
    config.kill_grace = 500ms;
    return config;
}

// The provider under test; its app servers are stopped when the test ends.
struct Harness {
    // Declare a Harness after the FakeCodex it uses. Locals are destroyed in reverse order, so the
    // servers are stopped while the object that owns their folder still exists.
    explicit Harness(CodexConfig config = fast_config())
        : provider(std::make_shared<CodexProvider>(test_executor(), HttpClient(test_runtime().blocking()), config))
    {
        // The version given here comes back as clientInfo.version in the expected "initialize"
        // params, so both places change together.
        provider->configure("/unused", "1.4.2");
    }
    // Stops the processes by an explicit call and not through the shared pointer, whose last owner
    // need not be this struct.
    ~Harness() { provider->stop_processes(); }
    std::shared_ptr<CodexProvider> provider;
};


// The fixed values reappear in the goldens: model, effort, agent_token and mcp_url in the thread
// and turn parameters, site and chat_id in the expected agent_system_prompt call. Without
// account_dir the turn belongs to the default account. Leave events out when the test does not
// look at them.
TurnRequest make_request(const FakeCodex& codex, std::string prompt, std::shared_ptr<Events> events = {})
{
    TurnRequest request;
    request.executable = codex.executable();
    request.working_dir = codex.workspace();
    request.turns_dir = (codex.root() / "turns").string();
    request.prompt = std::move(prompt);
    request.model = "gpt-6.2-sol";
    request.effort = "high";
    request.site = "shop.example";
    request.mcp_url = "http://127.0.0.1:9/mcp";
    request.agent_token = "relay-token";
    request.chat_id = 17;
    request.on_event = recording_sink(events);
    return request;
}

// Packs the steps into the prompt, so each turn brings its own script even when several share one
// process. The answer says how "turn/start" itself is answered: "first", "late", "no_id", "error",
// or held back until a file appears. A prompt that is plain text needs no script; the tests expect
// it back as the turn's text.
std::string script(json steps, std::string answer = "first")
{
    return json { { "answer", answer }, { "steps", std::move(steps) } }.dump();
}

// For turns that reach an outcome, and a failed or stopped turn is an outcome as well. Only an
// error of the Result itself, such as a program that cannot start, trips the check here; a test
// that expects one calls execute_turn directly. The empty outcome returned then makes the caller's
// comparison fail without dereferencing an error.
TurnOutcome run_turn(Harness& harness, TurnRequest request)
{
    auto result = run(harness.provider->execute_turn(std::move(request)));
    EXPECT_TRUE(result.has_value()) << (result.has_value() ? "" : result.error().message);
    return result.has_value() ? *result : TurnOutcome {};
}

// Runs the turn in the background for tests that must act in the middle of it. The request is
// taken by value, and the tests cancel through the copy they kept, so they rely on copies sharing
// one cancel state.
Task<TurnResult> start_turn(Harness& harness, TurnRequest request)
{
    return spawn(test_executor(), harness.provider->execute_turn(std::move(request)), "codex turn");
}


// Reported whenever a turn's notifications end before its completion. That covers a dead process,
// but also a turn that lost its route to a newer one while the process went on running.
const std::string kExited = "Codex exited before the turn finished.";

// ---------------------------------------------------------------------------
// The kept app server

TEST(CodexAppServer, TurnsOfOneAccountShareOneProcessAndOneHandshake)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    EXPECT_EQ(run_turn(harness, make_request(codex, "hello", events)), success("hello"));
    auto first_pid = harness.provider->app_server_pid("");
    EXPECT_EQ(run_turn(harness, make_request(codex, "again")), success("again"));
    EXPECT_EQ(harness.provider->app_server_pid(""), first_pid);

    auto server = codex.only_server();
    // The handshake happens once per process, whereas settings are read and a thread is started
    // once per turn. That is why two turns give counts of 1, 1, 2 and 2. It also fixes
    // "initialized" as the second message received, which the index 1 below relies on.
    EXPECT_EQ(server.count("initialize"), 1u);
    EXPECT_EQ(server.count("initialized"), 1u);
    EXPECT_EQ(server.count("config/read"), 2u);
    EXPECT_EQ(server.count("thread/start"), 2u);
    EXPECT_EQ(server.start["argv"], json({ "app-server", "-c", "thread_unload_delay_secs=0" }));
    EXPECT_EQ(server.start["cwd"], codex.workspace());
    // The "initialized" notification carries nothing, and no line has "jsonrpc".
    EXPECT_FALSE(server.received[1].contains("params"));
    for (const auto& message : server.received)
        EXPECT_FALSE(message.contains("jsonrpc"));
    EXPECT_EQ(server.params("initialize"),
        json::parse(R"({"capabilities":{"experimentalApi":true},
            "clientInfo":{"name":"brelvane_desktop","title":"Brelvane Desktop","version":"1.4.2"}})"));
    // The second field is true for a thread started by this turn and false for one that was
    // resumed.
    EXPECT_EQ(events->session(), (TurnSession { "thread-1", true }));
}

// The variable is set in the test process because the default account's server is expected to
// inherit it, while the account's server must get its own folder instead. It is unset again only
// after both turns, when both processes have already started.
TEST(CodexAppServer, EachAccountGetsItsOwnProcessAndCodexHome)
{
    FakeCodex codex;
    Harness harness;
    TempDir accounts;
    auto account = accounts.path() / "providers" / "codex" / "accounts" / "a1b2c3d4e5f6";
    ::setenv("CODEX_HOME", "/srv/default-codex-home", 1);

    auto added = make_request(codex, "for the account");
    added.account_dir = account;
    EXPECT_EQ(run_turn(harness, added), success("for the account"));
    EXPECT_EQ(run_turn(harness, make_request(codex, "for the default")), success("for the default"));
    ::unsetenv("CODEX_HOME");

    auto servers = codex.servers();
    ASSERT_EQ(servers.size(), 2u);
    // A set, because which account got the lower pid does not matter, only that each home was used
    // by one process.
    std::set<json> homes { servers[0].start["codex_home"], servers[1].start["codex_home"] };
    EXPECT_EQ(homes, (std::set<json> { account.string(), "/srv/default-codex-home" }));
    for (const auto& server : servers)
        EXPECT_EQ(server.count("initialize"), 1u);
    EXPECT_NE(harness.provider->app_server_pid(account.string()), harness.provider->app_server_pid(""));
}

TEST(CodexAppServer, InitializeTimeOutFailsEveryWaitingOpeningThenANewProcessServes)
{
    FakeCodex codex(json { { "initialize", "hang" } });
    auto config = fast_config();
    // Long enough for a scripted server to start, log the request and (for
    // the last turn) answer the handshake on a loaded machine under a
    // sanitizer: at 1.5 s the last turn's handshake timed out under
    // ThreadSanitizer with the machine's load at three times its cores.
    config.initialize_limit = 3s;
    Harness harness(config);

    auto events = std::make_shared<Events>();
    // Both turns need the same process, and its handshake hangs. The second waits for the
    // handshake already under way, so the log shows a single "initialize" and one time-out fails
    // both turns.
    auto first = start_turn(harness, make_request(codex, "one", events));
    auto second = start_turn(harness, make_request(codex, "two", events));
    auto timed_out = failed("Codex stopped with an error: initialize timed out");
    EXPECT_EQ(outcome_of(first), timed_out);
    EXPECT_EQ(outcome_of(second), timed_out);
    EXPECT_TRUE(events->all().empty());

    auto servers = codex.servers();
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].methods(), std::vector<std::string> { "initialize" });
    uint32_t pid = servers[0].start["pid"];
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 20s));
    // The process must be dead and its table entry gone before the next turn. As the next test
    // shows, an opening on a process whose handshake failed goes on failing, so the third turn
    // needs a new one.
    EXPECT_TRUE(eventually([&] { return !harness.provider->app_server_pid("").has_value(); }, 20s));

    codex.set_scenario(json::object());
    EXPECT_EQ(run_turn(harness, make_request(codex, "three")), success("three"));
    EXPECT_EQ(codex.servers().size(), 2u);
}

// Works below the provider, with app_server_for and open_codex_session, so that both attempts are
// certain to use the same server object. Through the provider the second attempt could be given a
// new process.
TEST(CodexAppServer, AFailedHandshakeFailsEveryLaterOpeningOnThatProcess)
{
    FakeCodex codex(json { { "initialize", "hang" } });
    auto config = fast_config();
    // Long enough for the scripted server to start and log the request on a
    // loaded machine; the limit is still what ends the handshake.
    config.initialize_limit = 1500ms;
    auto context = std::make_shared<CodexContext>(test_executor(), config);
    auto request = make_request(codex, "x");
    auto server = app_server_for(context, request);
    ASSERT_TRUE(server.has_value());
    // Taken before the handshake fails, while the child is still running, since the failure is
    // expected to end the process.
    uint32_t pid = *(*server)->child.pid();
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto opened = run(open_codex_session(context, *server, "1.0.0", codex.workspace(), request));
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().message, "initialize timed out");
    }
    // One request for two failed attempts: the second got the remembered error and did not send
    // "initialize" again.
    EXPECT_EQ(codex.only_server().count("initialize"), 1u);
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 20s));
    // There is no Harness in this test to stop the servers. Passing no key stops those of all
    // accounts in this context.
    stop_app_servers(context, std::nullopt);
}

// Cancelling one turn must not spoil the process for the next. The first turn leaves while its
// "initialize" is unanswered, so the second sends it again; the server by then counts as
// initialized and says so, and that reply is taken as success. Hence two "initialize" messages but
// a single "initialized".
TEST(CodexAppServer, AnAbandonedHandshakeIsRunAgainAndAlreadyInitializedCounts)
{
    FakeCodex codex(json { { "initialize", "late" }, { "initialize_after", 30 } });
    Harness harness;
    auto cancelled = make_request(codex, "never");
    auto task = start_turn(harness, cancelled);
    // Waits until the server has logged the request, so the cancel lands inside the handshake and
    // not before it. The size is checked first because && then keeps the index from reaching into
    // an empty list.
    ASSERT_TRUE(eventually([&] { return codex.servers().size() == 1 && codex.servers()[0].count("initialize") == 1; }, 20s));
    cancelled.cancel.cancel();
    EXPECT_EQ(outcome_of(task), stopped());

    EXPECT_EQ(run_turn(harness, make_request(codex, "served")), success("served"));
    auto server = codex.only_server();
    EXPECT_EQ(server.count("initialize"), 2u);
    EXPECT_EQ(server.count("initialized"), 1u);
}

TEST(CodexAppServer, ThreadConfigurationAndTurnParameters)
{
    // Three configured servers, three treatments. "docs" is switched off by an "enabled" key,
    // "brelvane" gets the bridge entry in place of its own settings, and "a.b" has no key in the
    // golden: its dot could not be told from the separators of a dotted key.
    FakeCodex codex(json { { "mcp_servers", { { "docs", { { "command", "docs-mcp" } } }, { "a.b", json::object() },
                                           { "brelvane", json::object() } } } });
    Harness harness;
    run_turn(harness, make_request(codex, "golden"));
    auto quiet = make_request(codex, "plain");
    quiet.effort = "";
    quiet.model = "";
    run_turn(harness, quiet);

    auto server = codex.only_server();
    // The path is pasted into the JSON text without escaping, so the workspace must not contain
    // quotes or backslashes.
    EXPECT_EQ(server.params("config/read"), json::parse(R"({"cwd":")" + codex.workspace() + R"(","includeLayers":false})"));
    // Compared as a whole object, so a parameter that is added, dropped or renamed fails the test.
    // The two values that depend on the temporary folder and on the prompt builder are filled in
    // afterwards.
    json golden = json::parse(R"({
        "approvalPolicy": {"granular": {"mcp_elicitations": true, "request_permissions": false, "rules": false,
                                        "sandbox_approval": false, "skill_approval": false}},
        "config": {
            "features.apps": false, "features.browser_use": false, "features.computer_use": false,
            "features.hooks": false, "features.image_generation": false, "features.memories": false,
            "features.multi_agent": false, "features.plugins": false, "features.shell_tool": false,
            "features.sleep_tool": false, "features.tool_suggest": false, "features.unified_exec": false,
            "features.view_image": false, "web_search": "disabled",
            "mcp_servers.brelvane": {
                "args": ["--mcp-bridge"],
                "command": "/opt/brelvane/brelvane-desktop",
                "default_tools_approval_mode": "approve",
                "env": {"BRELVANE_AGENT_TOKEN": "relay-token", "BRELVANE_MCP_URL": "http://127.0.0.1:9/mcp",
                        "BRELVANE_PDF_TEXT": "1"},
                "tool_timeout_sec": 3900
            },
            "mcp_servers.docs.enabled": false
        },
        "model": "gpt-6.2-sol",
        "sandbox": "read-only"
    })");
    golden["cwd"] = codex.workspace();
    golden["developerInstructions"] = agent_system_prompt(17, "shop.example", false);
    EXPECT_EQ(server.params("thread/start"), golden);

    EXPECT_EQ(server.params("turn/start"), json::parse(R"({
        "approvalPolicy": {"granular": {"mcp_elicitations": true, "request_permissions": false, "rules": false,
                                        "sandbox_approval": false, "skill_approval": false}},
        "effort": "high",
        "input": [{"text": "golden", "text_elements": [], "type": "text"}],
        "model": "gpt-6.2-sol",
        "sandboxPolicy": {"type": "readOnly"},
        "threadId": "thread-1"
    })"));
    // An unset effort leaves its key out altogether, while an unset model is still sent, both for
    // the thread and for the turn.
    auto plain = server.params("turn/start", 1);
    EXPECT_FALSE(plain.contains("effort"));
    EXPECT_EQ(plain["model"], "");
    EXPECT_EQ(server.params("thread/start", 1)["model"], "");
}

// A refusal is a clear answer that the stored thread is gone, so the turn goes on with a new
// thread and reports it as new. Compare ALostResumeAnswerKeepsTheStoredThread, where no answer
// arrives.
TEST(CodexAppServer, ARefusedResumeStartsAFreshThreadWithTheSameParameters)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    auto request = make_request(codex, "resumed?", events);
    request.session_id = "thread-gone";
    EXPECT_EQ(run_turn(harness, request), success("resumed?"));
    EXPECT_EQ(events->session(), (TurnSession { "thread-1", true }));

    auto server = codex.only_server();
    auto resume = server.params("thread/resume");
    EXPECT_EQ(resume["threadId"], "thread-gone");
    EXPECT_EQ(resume["excludeTurns"], true);
    // Without the two keys that only a resume has, the parameters must equal those of
    // "thread/start". This keeps a resumed thread from running under other settings than a fresh
    // one.
    resume.erase("threadId");
    resume.erase("excludeTurns");
    EXPECT_EQ(server.params("thread/start"), resume);

    // The thread it started resumes on the next turn.
    auto next_events = std::make_shared<Events>();
    auto next = make_request(codex, "next", next_events);
    next.session_id = "thread-1";
    EXPECT_EQ(run_turn(harness, next), success("next"));
    EXPECT_EQ(next_events->session(), (TurnSession { "thread-1", false }));
    EXPECT_EQ(codex.only_server().count("thread/start"), 1u);
}

// When the answer to a resume is lost, nobody knows whether the thread still exists. Starting a
// fresh one could cut the user off from a conversation that is still there, so the turn fails,
// reports no session and sends no "thread/start".
TEST(CodexAppServer, ALostResumeAnswerKeepsTheStoredThread)
{
    struct Case {
        const char* resume;
        std::string error;
    };
    for (const auto& c : { Case { "hang", "Codex stopped with an error: thread/resume timed out" },
             Case { "exit", "Codex stopped with an error: The agent process exited." } }) {
        SCOPED_TRACE(c.resume);
        FakeCodex codex(json { { "resume", c.resume } });
        auto config = fast_config();
        // Lowered so that the "hang" case reaches its time-out quickly. The "exit" case ends
        // through the death of the process and reports that instead.
        config.request_limit = 500ms;
        Harness harness(config);
        auto events = std::make_shared<Events>();
        auto request = make_request(codex, "kept", events);
        request.session_id = "thread-stored";
        EXPECT_EQ(run_turn(harness, request), failed(c.error));
        EXPECT_FALSE(events->session().has_value());
        EXPECT_EQ(codex.only_server().count("thread/start"), 0u);
    }
}

TEST(CodexAppServer, AThreadWithoutAnIdIsAnOpeningFailure)
{
    // A case with a thread expects success under that id and leaves error unused; a case without
    // one expects the error. A session sends the opening through "thread/resume" instead of
    // "thread/start".
    struct Case {
        json scenario;
        std::optional<std::string> thread;
        std::string error;
        std::string session;
    };
    // A text id must not be empty, a number is accepted as its decimal text (42 becomes "42"), and
    // null or a boolean counts as no id. A resume answered without an id is an error of its own
    // and does not fall back to a new thread.
    std::vector<Case> cases {
        { { { "thread_id", "" } }, std::nullopt, "Codex stopped with an error: Codex started a thread but gave no thread id.", "" },
        { { { "thread_id", nullptr } }, std::nullopt, "Codex stopped with an error: Codex started a thread but gave no thread id.", "" },
        { { { "thread_id", true } }, std::nullopt, "Codex stopped with an error: Codex started a thread but gave no thread id.", "" },
        { { { "resume", "no_id" } }, std::nullopt, "Codex stopped with an error: Codex resumed the thread but gave no thread id.", "thread-stored" },
        { { { "thread_id", 42 } }, "42", "", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scenario.dump());
        FakeCodex codex(c.scenario);
        Harness harness;
        auto events = std::make_shared<Events>();
        auto request = make_request(codex, "numbered", events);
        request.session_id = c.session;
        auto outcome = run_turn(harness, request);
        if (c.thread) {
            EXPECT_EQ(outcome, success("numbered"));
            EXPECT_EQ(events->session(), (TurnSession { *c.thread, true }));
        } else {
            EXPECT_EQ(outcome, failed(c.error));
            EXPECT_FALSE(events->session().has_value());
            // The opening failed, so the prompt must never have been sent.
            EXPECT_EQ(codex.only_server().count("turn/start"), 0u);
        }
    }
}

// The server's own reason is carried into the message behind two prefixes, the general one for a
// failed turn and the one for unreadable settings.
TEST(CodexAppServer, SettingsReadFailureEndsTheOpening)
{
    FakeCodex codex(json { { "config_read", "error" } });
    Harness harness;
    EXPECT_EQ(run_turn(harness, make_request(codex, "x")),
        failed("Codex stopped with an error: Codex could not read its settings: config.toml is broken"));
}

TEST(CodexAppServer, AProgramThatCannotStartIsAFailureOfTheTurn)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    auto request = make_request(codex, "x", events);
    request.executable = (codex.root() / "missing" / "codex").string();
    // Calls execute_turn directly because the failure is expected as an error of the Result and
    // not as a failed outcome. No event may be reported and no table entry may stay behind for a
    // process that never ran.
    auto result = run(harness.provider->execute_turn(request));
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().message.starts_with("Codex could not start: ")) << result.error().message;
    EXPECT_TRUE(events->all().empty());
    EXPECT_FALSE(harness.provider->app_server_pid("").has_value());
}

// The countdown matters only between turns. With 200 ms it runs out soon after the first turn
// ends; the test then waits for both the table entry and the process to go, so that the second
// turn has to start another server.
TEST(CodexAppServer, IdleProcessIsStoppedAndTheNextTurnStartsAnother)
{
    FakeCodex codex;
    auto config = fast_config();
    config.idle = 200ms;
    Harness harness(config);
    EXPECT_EQ(run_turn(harness, make_request(codex, "one")), success("one"));
    uint32_t pid = codex.only_server().start["pid"];
    EXPECT_TRUE(eventually([&] { return !harness.provider->app_server_pid("").has_value(); }, 20s));
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 20s));
    EXPECT_EQ(run_turn(harness, make_request(codex, "two")), success("two"));
    EXPECT_EQ(codex.servers().size(), 2u);
}

// Plays the race by hand: the countdown fires, a turn takes the process, and only then does the
// stop run. The generation passed to the stop tells the two situations apart, because the number
// from before the new use no longer matches.
TEST(CodexAppServer, TheIdleStopSparesAProcessATurnHasTaken)
{
    FakeCodex codex;
    auto context = std::make_shared<CodexContext>(test_executor(), fast_config());
    auto got = app_server_for(context, make_request(codex, "x"));
    ASSERT_TRUE(got.has_value());
    auto server = *got;
    uint32_t pid = *server->child.pid();

    // Learn the generations the countdown is armed with.
    std::mutex mutex;
    std::vector<uint64_t> fired;
    // Replaces the server's own timer with one that only records the generation it fired with, so
    // nothing is stopped until the test calls stop_idle_app_server itself. The callback refers to
    // locals of the test, and each release below is therefore followed by a wait for its firing.
    server->idle = IdleTimer::create(test_executor(), [&](uint64_t generation) {
        std::lock_guard lock(mutex);
        fired.push_back(generation);
    }, 1ms);
    auto last_fired = [&]() -> std::optional<uint64_t> {
        std::lock_guard lock(mutex);
        return fired.empty() ? std::nullopt : std::optional(fired.back());
    };
    // Gives back the use that app_server_for took. With no use left the countdown starts and fires
    // after 1 ms.
    idle_timer_release(*server->idle);
    ASSERT_TRUE(eventually([&] { return last_fired().has_value(); }, 20s));
    uint64_t stale = *last_fired();

    // A turn takes a use after the countdown fired, before the stop ran.
    ASSERT_TRUE(app_server_for(context, make_request(codex, "y")).has_value());
    // The stop arrives with the old number while a use is held. It must do nothing: same pid in
    // the table, process still running.
    stop_idle_app_server(server, context->table, 100ms, stale);
    EXPECT_EQ(app_server_pid(context, ""), pid);
    EXPECT_TRUE(process_alive(pid));

    {
        std::lock_guard lock(mutex);
        // Emptied under the lock so that the next wait cannot be satisfied by the earlier firing.
        fired.clear();
    }
    idle_timer_release(*server->idle);
    ASSERT_TRUE(eventually([&] { return last_fired().has_value(); }, 20s));
    // Now no use is held and the number is the latest one, so the same call removes the table
    // entry and ends the process.
    stop_idle_app_server(server, context->table, 100ms, *last_fired());
    EXPECT_FALSE(app_server_pid(context, "").has_value());
    EXPECT_TRUE(eventually([&] { return !process_alive(pid); }, 20s));
}

TEST(CodexAppServer, AKilledWrapperTakesItsServerChildAlong)
{
    // As with the npm program: the started process waits for the real server,
    // its child in the same group, which holds the pipes.
    FakeCodex codex(json { { "wrapper", true } });
    Harness harness;
    // The script reports that it is running and then waits for a file nobody creates, so the turn
    // can end only through the death of the server.
    auto task = start_turn(harness, make_request(codex, script({ { { "touch", "running" } }, { { "wait_file", "never" } } })));
    ASSERT_TRUE(eventually([&] { return codex.exists("running"); }, 20s));
    int wrapper = codex.only_server().start["pid"];
    // The real server is not a child of this process, so nothing here reaps it. It is checked with
    // process_dead, since process_alive would still report a zombie as living.
    int native = std::stoi(read_text(codex.bin() / "native.pid"));

    // A positive pid signals the wrapper alone and not its group. The end of the inner server must
    // therefore come from the provider's handling of the wrapper's death.
    ASSERT_EQ(::kill(wrapper, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return process_dead(native); }, 20s)) << "the server outlived its wrapper";
    // A bounded wait before the outcome is fetched, so a turn that misses the end of its server
    // fails the test with a message.
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }, 20s)) << "the turn never saw the end";
    EXPECT_EQ(outcome_of(task), failed(kExited));
    EXPECT_EQ(run_turn(harness, make_request(codex, "again")), success("again"));
    EXPECT_EQ(codex.servers().size(), 2u);
}

// Stopping is allowed when there is nothing to stop: neither an empty table nor an unknown key is
// an error, and neither leaves an entry behind. The second half checks that stopping without a key
// reaches the default account as well as a named one.
TEST(CodexAppServer, StoppingWithAndWithoutAKey)
{
    auto context = std::make_shared<CodexContext>(test_executor(), fast_config());
    stop_app_servers(context, std::nullopt);
    stop_app_servers(context, std::string("/no/such/account"));
    EXPECT_TRUE(context->table->servers.empty());

    FakeCodex codex;
    Harness harness;
    TempDir accounts;
    auto request = make_request(codex, "a");
    request.account_dir = accounts.path() / "a";
    run_turn(harness, request);
    run_turn(harness, make_request(codex, "default"));
    auto a = harness.provider->app_server_pid(request.account_dir->string());
    auto d = harness.provider->app_server_pid("");
    // Both pids are dereferenced below, so the test ends here if either is missing.
    ASSERT_TRUE(a && d);
    harness.provider->stop_processes();
    EXPECT_FALSE(harness.provider->app_server_pid("").has_value());
    // The table is emptied at once, but the processes get time to exit, so their end is polled.
    EXPECT_TRUE(eventually([&] { return !process_alive(*a) && !process_alive(*d); }, 20s));
}

// ---------------------------------------------------------------------------
// Routing

TEST(CodexRouting, NotificationsReachTheRouteOfTheirThread)
{
    // Each row delivers one notification to a single route registered under "7" and says whether
    // it must arrive.
    struct Case {
        const char* params;
        bool routed;
    };
    // The id comes from "threadId" or, when that key is absent, from "thread.id", and numbers are
    // compared as text, so 7 finds "7". A "threadId" that is present but null or an array does not
    // fall back to "thread". Params that are not an object have no thread and are dropped quietly.
    const Case cases[] = {
        { R"({"threadId":"7"})", true },
        { R"({"threadId":7})", true },
        { R"({"thread":{"id":7}})", true },
        { R"({"thread":{"id":"7"},"turn":{}})", true },
        { R"({"threadId":null,"thread":{"id":"7"}})", false },
        { R"({"threadId":["7"]})", false },
        { R"({"thread":"7"})", false },
        { R"({"thread":{}})", false },
        { R"({"threadId":"8"})", false },
        { R"({})", false },
        { R"(["7"])", false },
        { R"(null)", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.params);
        CodexRoutes routes;
        auto [sender, receiver] = make_unbounded_queue<CodexNotification>();
        routes.add("7", std::move(sender));
        route_codex_notification(routes, "item/completed", json::parse(c.params));
        // Routing puts the notification into the queue before it returns, so a look without
        // waiting is enough, also to prove that nothing came.
        auto got = receiver.try_receive();
        EXPECT_EQ(got.has_value(), c.routed);
        if (got) {
            EXPECT_EQ(got->method, "item/completed");
            EXPECT_EQ(got->params, json::parse(c.params));
        }
    }
}

TEST(CodexRouting, AnEndingTurnRemovesOnlyItsOwnRoute)
{
    CodexRoutes routes;
    auto [old_sender, old_receiver] = make_unbounded_queue<CodexNotification>();
    auto [new_sender, new_receiver] = make_unbounded_queue<CodexNotification>();
    // Each registration gets its own number. The second one for the same thread replaces the first
    // and drops its sender, which closes the older queue; that is how the older turn learns that
    // it lost the thread.
    uint64_t older = routes.add("t", std::move(old_sender));
    uint64_t newer = routes.add("t", std::move(new_sender));
    EXPECT_TRUE(old_receiver.is_closed());
    // The older turn cleans up after it was replaced. Its number no longer matches, so the newer
    // route stays and still receives the next message.
    routes.remove("t", older);
    route_codex_notification(routes, "m", json { { "threadId", "t" } });
    EXPECT_TRUE(new_receiver.try_receive().has_value());
    routes.remove("t", newer);
    EXPECT_TRUE(new_receiver.is_closed());
}

// ---------------------------------------------------------------------------
// Turns

TEST(CodexTurn, EventsTextJoiningAndBothNotificationForms)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    // Covers what counts as text. A message of only whitespace is dropped, while other messages
    // keep their outer spaces. Items that are neither a message nor a tool call give no event. A
    // tool call whose name is not a string is reported with an empty name. "$thread" lets a script
    // name its thread without knowing the id.
    auto prompt = script({
        { { "tool", "site_pages" } },
        { { "message", "first" } },
        { { "message", " \t\n" } },
        // The thread named as an object, and an item that is not a message.
        { { "notify", "item/completed" },
            { "params", { { "thread", { { "id", "$thread" } } }, { "item", { { "type", "agentMessage" }, { "text", " second " } } } } } },
        { { "notify", "item/completed" }, { "params", { { "threadId", "$thread" }, { "item", { { "type", "reasoning" }, { "text", "hmm" } } } } } },
        { { "notify", "item/started" }, { "params", { { "threadId", "$thread" }, { "item", { { "type", "mcpToolCall" }, { "tool", 5 } } } } } },
        { { "complete", "completed" } },
    });
    EXPECT_EQ(run_turn(harness, make_request(codex, prompt, events)), success("first\n\n second "));
    // The separator travels inside the event of the later message. Joining the two text events,
    // "first" and "\n\n second ", gives exactly the final text, so a listener can append them
    // without adding anything.
    std::vector<TurnEvent> expected {
        TurnSession { "thread-1", true },
        TurnTool { "site_pages" },
        TurnText { "first" },
        TurnText { "\n\n second " },
        TurnTool { "" },
    };
    EXPECT_EQ(events->all(), expected);
}

// The separator depends on whether text was already reported, not on the number of messages seen.
// The dropped first message leaves nothing to separate from.
TEST(CodexTurn, WhitespaceOnlyFirstMessageAddsNoSeparator)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    auto prompt = script({ { { "message", "   " } }, { { "message", "only" } }, { { "complete", "completed" } } });
    EXPECT_EQ(run_turn(harness, make_request(codex, prompt, events)), success("only"));
    EXPECT_EQ(events->texts(), std::vector<std::string> { "only" });
}

TEST(CodexTurn, Endings)
{
    // Building blocks for the "error" notifications. Only final_error carries willRetry false
    // together with an error; cleared has the false but no error, retrying says true, and vague
    // holds a string, which must not pass for false.
    json usage { { "message", "You've hit your usage limit." }, { "codexErrorInfo", "usageLimitExceeded" } };
    json final_error { { "threadId", "$thread" }, { "willRetry", false }, { "error", usage } };
    json cleared { { "threadId", "$thread" }, { "willRetry", false } };
    json retrying { { "threadId", "$thread" }, { "willRetry", true }, { "error", usage } };
    json vague { { "threadId", "$thread" }, { "willRetry", "no" }, { "error", usage } };
    // The last two arguments are flags of the outcome: the first goes with the messages that ask
    // for a new sign-in, the second with an exhausted usage limit.
    const auto limited = failed("Your ChatGPT plan's Codex usage limit was reached (You've hit your usage limit.).", false, true);
    struct Case {
        const char* name;
        json steps;
        std::string answer;
        TurnOutcome outcome;
    };
    // The rules in short: a final error is kept until the completion, a later final one without an
    // error clears it, and an error inside the completion itself takes precedence over both. A
    // completion must carry this turn's id, learned from the answer to "turn/start" or from
    // "turn/started"; as long as no id is known, the first completion counts. "interrupted" reads
    // as stopped even if nobody cancelled. The repeated phrase in "failed without any error" is
    // the prefix followed by the default message.
    std::vector<Case> cases {
        { "retries are ignored", { { { "retry", 3 } }, { { "message", "done" } }, { { "complete", "completed" } } }, "first", success("done") },
        { "a final error is remembered",
            { { { "message", "partial" } }, { { "notify", "error" }, { "params", final_error } }, { { "complete", "completed" } } }, "first", limited },
        { "a final error without one clears it",
            { { { "notify", "error" }, { "params", final_error } }, { { "notify", "error" }, { "params", cleared } }, { { "message", "ok" } },
                { { "complete", "completed" } } },
            "first", success("ok") },
        { "willRetry other than false changes nothing",
            { { { "notify", "error" }, { "params", retrying } }, { { "notify", "error" }, { "params", vague } }, { { "complete", "completed" } } },
            "first", success("") },
        { "the turn's own error wins",
            { { { "notify", "error" }, { "params", final_error } },
                { { "complete", "failed" }, { "error", { { "message", "401 Unauthorized" }, { "codexErrorInfo", "unauthorized" } } } } },
            "first", failed("Codex is not signed in. Open Brelvane Desktop and sign in to ChatGPT again.", true) },
        { "failed without any error", { { { "complete", "failed" } } }, "first",
            failed("Codex stopped with an error: Codex stopped with an error.") },
        { "failed with the remembered error", { { { "notify", "error" }, { "params", final_error } }, { { "complete", "failed" } } }, "first", limited },
        { "interrupted without a cancel", { { { "message", "partial" } }, { { "complete", "interrupted" } } }, "first", stopped() },
        { "another turn's completion is ignored",
            { { { "complete", "failed" }, { "turn_id", "turn-other" } }, { { "message", "mine" } }, { { "complete", "completed" } } }, "first",
            success("mine") },
        { "the id from turn/started",
            { { { "notify", "turn/started" }, { "params", { { "threadId", "$thread" }, { "turn", { { "id", "$turn" } } } } } },
                { { "complete", "failed" }, { "turn_id", "turn-other" } }, { { "complete", "completed" } } },
            "no_id", success("") },
        { "turn/started before the answer", { { { "complete", "failed" }, { "turn_id", "turn-other" } }, { { "complete", "completed" } } }, "late",
            success("") },
        { "without a turn id the first completion ends it", { { { "message", "x" } }, { { "complete", "completed" }, { "turn_id", "turn-other" } } },
            "no_id", success("x") },
        { "turn/start refused", {}, "error", failed("Codex stopped with an error: turn could not start") },
        { "the server dies", { { { "message", "partial" } }, { { "exit", 1 } } }, "first", failed(kExited) },
    };
    // The cases share one provider and one process on purpose: an error remembered in one turn
    // must not show up in the next.
    FakeCodex codex;
    Harness harness;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run_turn(harness, make_request(codex, script(c.steps, c.answer))), c.outcome);
    }
    // After the death a new process serves the account.
    EXPECT_EQ(run_turn(harness, make_request(codex, "alive")), success("alive"));
    // Exactly one case lets the server exit, hence two processes. Another case that ends the
    // server raises this number.
    EXPECT_EQ(codex.servers().size(), 2u);
}

TEST(CodexTurn, CancelBeforeTheThreadIsOpen)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    auto request = make_request(codex, "never", events);
    // Cancelled before the turn even begins, so no thread and no event may be reported.
    request.cancel.cancel();
    EXPECT_EQ(run_turn(harness, request), stopped());
    EXPECT_TRUE(events->all().empty());
    // The turn can be over before the process has written its first log line, so the log is waited
    // for. Its end alone does not show that the process had started.
    ASSERT_TRUE(eventually([&] { return codex.servers().size() == 1; }, 20s));
    EXPECT_EQ(codex.only_server().count("turn/start"), 0u);
}

TEST(CodexTurn, CancelWhileRunningSendsOneInterrupt)
{
    FakeCodex codex;
    Harness harness;
    auto events = std::make_shared<Events>();
    // The marker is touched from inside the turn, after "turn/start" was answered with an id. A
    // cancel sent after seeing it therefore has both ids for the interrupt. The script ends the
    // turn when the interrupt arrives.
    auto request = make_request(codex, script({ { { "touch", "running" } }, { { "wait_interrupt", "complete" } } }), events);
    auto task = start_turn(harness, request);
    ASSERT_TRUE(eventually([&] { return codex.exists("running"); }, 20s));
    request.cancel.cancel();
    EXPECT_EQ(outcome_of(task), stopped());
    auto server = codex.only_server();
    EXPECT_EQ(server.count("turn/interrupt"), 1u);
    EXPECT_EQ(server.params("turn/interrupt"), (json { { "threadId", "thread-1" }, { "turnId", "turn-1" } }));
    // The message that came after the interrupt was still reported.
    EXPECT_EQ(events->texts(), std::vector<std::string> { "cut short" });
}

// An interrupt without effect can be enforced only by stopping the process, which other turns
// share. After interrupt_grace the cancelled turn ends as stopped, and the innocent one on the
// same server as failed.
TEST(CodexTurn, AnIgnoredInterruptStopsTheServerAndItsOtherTurns)
{
    FakeCodex codex;
    auto config = fast_config();
    config.interrupt_grace = 300ms;
    Harness harness(config);
    auto other = start_turn(harness, make_request(codex, script({ { { "touch", "other" } }, { { "wait_file", "never" } } })));
    ASSERT_TRUE(eventually([&] { return codex.exists("other"); }, 20s));
    // Both turns run on the one server before the cancel, otherwise the second outcome would prove
    // nothing. The markers have different names so that each wait belongs to its own turn.
    auto request = make_request(codex, script({ { { "touch", "running" } }, { { "wait_interrupt", "ignore" } } }), nullptr);
    auto task = start_turn(harness, request);
    ASSERT_TRUE(eventually([&] { return codex.exists("running"); }, 20s));
    request.cancel.cancel();
    EXPECT_EQ(outcome_of(task), stopped());
    EXPECT_EQ(outcome_of(other), failed(kExited));
    auto server = codex.only_server();
    EXPECT_EQ(server.count("turn/interrupt"), 1u);
    EXPECT_TRUE(eventually([&] { return !process_alive(server.start["pid"]); }, 20s));
}

TEST(CodexTurn, CancelDuringAnUnansweredTurnStart)
{
    struct Case {
        const char* answer;
        size_t interrupts;
    };
    // Answered: the interrupt goes out at once. Refused: no interrupt.
    for (const auto& c : { Case { "file:go", 1 }, Case { "file_error:go", 0 } }) {
        SCOPED_TRACE(c.answer);
        FakeCodex codex;
        Harness harness;
        // The answer to "turn/start" is held until the file "go" exists, which opens a window
        // where the turn is requested but its id is unknown.
        auto request = make_request(codex, script({ { { "wait_interrupt", "complete" } } }, c.answer));
        auto task = start_turn(harness, request);
        ASSERT_TRUE(eventually([&] { return !codex.servers().empty() && codex.servers()[0].count("turn/start") == 1; }, 20s));
        request.cancel.cancel();
        // Touched after the cancel, so the answer reaches a turn that is already cancelled. With
        // an id there is something to interrupt. After a refusal there is not, and the turn still
        // ends as stopped instead of reporting the refusal.
        codex.touch("go");
        EXPECT_EQ(outcome_of(task), stopped());
        auto server = codex.only_server();
        EXPECT_EQ(server.count("turn/interrupt"), c.interrupts);
        if (c.interrupts) {
            EXPECT_EQ(server.params("turn/interrupt"), (json { { "threadId", "thread-1" }, { "turnId", "turn-1" } }));
        }
    }
}

// Here "turn/start" was answered, but without an id. The interrupt is sent all the same, naming
// the thread and leaving the turn id empty, so that a running turn does not go on only because its
// id is missing.
TEST(CodexTurn, CancelBeforeTheTurnIdIsKnownSendsAnEmptyOne)
{
    FakeCodex codex;
    Harness harness;
    auto request = make_request(codex, script({ { { "touch", "running" } }, { { "wait_interrupt", "complete" } } }, "no_id"));
    auto task = start_turn(harness, request);
    ASSERT_TRUE(eventually([&] { return codex.exists("running"); }, 20s));
    request.cancel.cancel();
    EXPECT_EQ(outcome_of(task), stopped());
    EXPECT_EQ(codex.only_server().params("turn/interrupt"), (json { { "threadId", "thread-1" }, { "turnId", "" } }));
}

// Two turns on one thread, where the older must not take the newer one's route along when it ends.
// The same rule is tested on the table alone in AnEndingTurnRemovesOnlyItsOwnRoute.
TEST(CodexTurn, ANewerTurnOnTheSameThreadKeepsItsRoute)
{
    FakeCodex codex;
    Harness harness;
    auto older = start_turn(harness, make_request(codex, script({ { { "touch", "older" } }, { { "wait_file", "release" } } })));
    ASSERT_TRUE(eventually([&] { return codex.exists("older"); }, 20s));

    auto events = std::make_shared<Events>();
    auto request = make_request(codex, script({ { { "wait_file", "release" } }, { { "message", "newer" } }, { { "complete", "completed" } } }), events);
    // The older turn opened the first thread of this server, so the newer one joins it under that
    // id.
    request.session_id = "thread-1";
    auto newer = start_turn(harness, request);
    // The older turn loses its route to the newer one and ends first.
    EXPECT_EQ(outcome_of(older), failed(kExited));
    // Both scripts wait for this file, and it is created only after the older turn has ended and
    // cleaned up. The newer turn's message thus travels over a route that has survived that
    // cleanup.
    codex.touch("release");
    EXPECT_EQ(outcome_of(newer), success("newer"));
    EXPECT_EQ(events->session(), (TurnSession { "thread-1", false }));
}

TEST(CodexTurn, RequestsFromTheServerAreAnswered)
{
    FakeCodex codex;
    Harness harness;
    json elicitation = json::parse(R"({"serverName":"brelvane","message":"Delete the page?",
        "requestedSchema":{"type":"object","properties":{"decision":{"enum":["allow_always","allow_once","deny"]}},
                           "required":["decision"]}})");
    // Three requests in one turn, one of each kind: refused by rule, accepted with the single-use
    // option, and unknown. The server waits for the client's answers, and the turn then goes on to
    // its normal end.
    auto prompt = script({
        { { "request", "execCommandApproval" }, { "params", { { "command", { "rm", "-rf", "/" } } } } },
        { { "request", "mcpServer/elicitation/request" }, { "params", elicitation } },
        { { "request", "item/tool/call" }, { "params", json::object() } },
        { { "message", "asked" } },
        { { "complete", "completed" } },
    });
    EXPECT_EQ(run_turn(harness, make_request(codex, prompt)), success("asked"));
    auto answers = codex.only_server().answers();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]["result"], json::parse(R"({"decision":{"denied":{"rejection":"Brelvane Desktop runs Brelvane tools only."}}})"));
    EXPECT_EQ(answers[1]["result"], json::parse(R"({"action":"accept","content":{"decision":"allow_once"}})"));
    // -32601 is the JSON-RPC code for an unknown method. It comes back under "error", while a
    // refusal the client understands is an ordinary "result".
    EXPECT_EQ(answers[2]["error"], json::parse(R"({"code":-32601,"message":"Brelvane Desktop does not handle item/tool/call."})"));
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(CodexErrorText, Table)
{
    const std::string generic = "Codex stopped with an error: ";
    const std::string signed_out = "Codex is not signed in. Open Brelvane Desktop and sign in to ChatGPT again.";
    auto usage = [](std::string detail) { return fmt::format("Your ChatGPT plan's Codex usage limit was reached ({}).", detail); };
    // Longer than either limit: the general message keeps 300 characters of it, the usage message
    // 200.
    std::string long_message(500, 'x');
    std::string accented;
    // 250 two-byte characters make 500 bytes and must come through whole, since substr(0, 600) is
    // the entire string. A limit of 300 counted in bytes would have cut them to 150 characters.
    for (int i = 0; i < 250; ++i)
        accented += "\xc3\xa9";
    struct Case {
        std::optional<std::string> payload;
        TurnOutcome outcome;
    };
    // Known phrases in the message are matched in any letter case, codes in codexErrorInfo only as
    // written. A code may be a string or the key of an object. An HTTP status counts only as an
    // integer: -401, 401.0 and "401" change nothing. With several entries the first in key order
    // decides, as json keeps keys sorted: for "b" 401 and "a" 500 it is 500, giving the general
    // text. 429 and rateLimitExceeded share the usage wording but do not set the limit flag.
    std::vector<Case> cases {
        { std::nullopt, failed(generic + "Codex stopped with an error.") },
        { "\"text\"", failed(generic + "Codex stopped with an error.") },
        { "{}", failed(generic + "Codex stopped with an error.") },
        { R"({"message":""})", failed(generic + "Codex stopped with an error.") },
        { R"({"message":"stream broke"})", failed(generic + "stream broke") },
        { R"({"message":"You are NOT Logged In"})", failed(signed_out, true) },
        { R"({"message":"please login again","codexErrorInfo":"other"})", failed(signed_out, true) },
        { R"({"message":"m","codexErrorInfo":"usageLimitExceeded"})", failed(usage("m"), false, true) },
        { R"({"message":"m","codexErrorInfo":{"usageLimitExceeded":{}}})", failed(usage("m"), false, true) },
        { R"({"message":"m","codexErrorInfo":"rateLimitExceeded"})", failed(usage("m")) },
        { R"({"message":"m","codexErrorInfo":{"responseStreamFailed":{"httpStatusCode":429}}})", failed(usage("m")) },
        { R"({"codexErrorInfo":"usageLimitExceeded"})", failed(usage("Codex stopped with an error."), false, true) },
        { R"({"message":"m","codexErrorInfo":"unauthorized"})", failed(signed_out, true) },
        { R"({"message":"m","codexErrorInfo":{"httpConnectionFailed":{"httpStatusCode":401}}})", failed(signed_out, true) },
        { R"({"message":"m","codexErrorInfo":{"b":{"httpStatusCode":401},"a":{"httpStatusCode":500}}})", failed(generic + "m") },
        { R"({"message":"m","codexErrorInfo":{"a":{"httpStatusCode":429},"b":{"httpStatusCode":401}}})", failed(usage("m")) },
        { R"({"message":"m","codexErrorInfo":{"x":{"httpStatusCode":-401}}})", failed(generic + "m") },
        { R"({"message":"m","codexErrorInfo":{"x":{"httpStatusCode":401.0}}})", failed(generic + "m") },
        { R"({"message":"m","codexErrorInfo":{"x":{"httpStatusCode":"401"}}})", failed(generic + "m") },
        { R"({"message":"m","codexErrorInfo":"Unauthorized"})", failed(generic + "m") },
        { R"({"message":"m","codexErrorInfo":{}})", failed(generic + "m") },
        { json { { "message", long_message } }.dump(), failed(generic + std::string(300, 'x')) },
        { json { { "message", long_message }, { "codexErrorInfo", "rateLimitExceeded" } }.dump(), failed(usage(std::string(200, 'x'))) },
        { json { { "message", accented } }.dump(), failed(generic + accented.substr(0, 600)) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload.value_or("(none)"));
        json payload = c.payload ? json::parse(*c.payload) : json();
        // A null pointer means that there was no error at all. It gives the same text as a payload
        // without a usable message.
        EXPECT_EQ(codex_error_text(c.payload ? &payload : nullptr), c.outcome);
    }
}

TEST(AnswerCodexRequest, Table)
{
    const char* denied = R"({"decision":{"denied":{"rejection":"Brelvane Desktop runs Brelvane tools only."}}})";
    const char* cancel = R"({"action":"cancel"})";
    struct Case {
        const char* method;
        const char* params;
        const char* answer;  // null: the error below
    };
    // An elicitation is accepted only from the "brelvane" server and not in "url" mode; without a
    // schema object it is accepted without content. Per property an option from "enum" or "oneOf"
    // that allows once is chosen, ignoring case, outer spaces and the separator, and sent back
    // exactly as spelled. From allow_always, allow_once, deny it picks allow_once; "always" and
    // "allowed" do not match. Failing that, a default other than null is used, even false. A
    // required property left without a value cancels the whole request, as does a required entry
    // that is not a string.
    const Case cases[] = {
        { "execCommandApproval", "null", denied },
        { "applyPatchApproval", R"({"anything":1})", denied },
        { "item/commandExecution/requestApproval", "{}", R"({"decision":"decline"})" },
        { "item/fileChange/requestApproval", "{}", R"({"decision":"decline"})" },
        { "item/permissions/requestApproval", "{}", R"({"permissions":{},"scope":"turn"})" },
        { "item/tool/requestUserInput", R"({"questions":[{"id":"q"}]})", R"({"answers":{}})" },
        { "mcpServer/elicitation/request", R"({"serverName":"docs"})", cancel },
        { "mcpServer/elicitation/request", R"({})", cancel },
        { "mcpServer/elicitation/request", R"([1])", cancel },
        { "mcpServer/elicitation/request", R"({"serverName":"brelvane","mode":"url"})", cancel },
        { "mcpServer/elicitation/request", R"({"serverName":"brelvane"})", R"({"action":"accept"})" },
        { "mcpServer/elicitation/request", R"({"serverName":"brelvane","requestedSchema":[]})", R"({"action":"accept"})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["allow_always","allow_once","deny"]}}}})",
            R"({"action":"accept","content":{"p":"allow_once"}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"oneOf":[{"const":"deny"},{"const":"  Approve  "}]}}}})",
            R"({"action":"accept","content":{"p":"  Approve  "}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"oneOf":["allow",{"title":"x"},{"const":"ALLOW this_time"}]}}}})",
            R"({"action":"accept","content":{"p":"ALLOW this_time"}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"a":{"enum":["accept-once"]},"b":{"enum":["Approve this time"]},"c":{"enum":["once"]}}}})",
            R"({"action":"accept","content":{"a":"accept-once","b":"Approve this time","c":"once"}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["always","allow always","allowed"],"default":false}}}})",
            R"({"action":"accept","content":{"p":false}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["deny"],"default":null}}}})",
            R"({"action":"accept","content":{}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["deny"]}},"required":["p"]}})", cancel },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["allow"]}},"required":["p",5]}})", cancel },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"p":{"enum":["allow"]}},"required":"p"}})",
            R"({"action":"accept","content":{"p":"allow"}})" },
        { "mcpServer/elicitation/request",
            R"({"serverName":"brelvane","requestedSchema":{"properties":{"n":{"default":{"x":[1]}}},"required":[]}})",
            R"({"action":"accept","content":{"n":{"x":[1]}}})" },
        { "ExecCommandApproval", "{}", nullptr },
        { "item/tool/call", "{}", nullptr },
        { "", "{}", nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.params));
        auto answer = answer_codex_request(c.method, json::parse(c.params));
        if (c.answer) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, json::parse(c.answer));
        } else {
            // Method names are matched exactly, so a different capital is already an unknown
            // method, and the error repeats the name as received.
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), RpcError(fmt::format("Brelvane Desktop does not handle {}.", c.method), -32601));
        }
    }
}

// ---------------------------------------------------------------------------
// The provider's other operations

std::string id_token(const json& payload)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string bytes = payload.dump();
    std::string out;
    uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : bytes) {
        // Older bits are pushed out at the top of the unsigned value, which does no harm. At most
        // 5 bits wait from the byte before, so after adding 8 no more than the low 13 are in use.
        bits = (bits << 8) | c;
        count += 8;
        // Takes six bits at a time from the top of those waiting. The opening brace is 0x7B,
        // 01111011: its first six bits are 30, which is "e" in the table, and 11 stays for the
        // next round.
        while (count >= 6) {
            count -= 6;
            out.push_back(kAlphabet[(bits >> count) & 63]);
        }
    }
    // Two or four bits can be left at the end. They are moved to the top of a last group of six
    // and filled up with zeros, as base64 requires. A length divisible by three leaves nothing.
    if (count > 0)
        out.push_back(kAlphabet[(bits << (6 - count)) & 63]);
    // The first part with its dot is 20 characters long and the last with its dot 5. The "padded
    // payload" case cuts the middle out with these numbers, so it must be adapted if either part
    // changes.
    return "eyJhbGciOiJub25lIn0." + out + ".c2ln";
}

TEST(CodexAccountStatus, FromTheStatusTextAndAuthJson)
{
    const std::string claim = "https://api.openai.com/auth";
    auto token_file = [&](const std::string& token) { return json { { "tokens", { { "id_token", token } } } }.dump(); };
    json pro { { "email", "ann@example.com" }, { claim, { { "chatgpt_plan_type", "pro" } } } };
    json free { { "email", "bob@example.com" }, { claim, { { "chatgpt_plan_type", "free" } } } };
    json bare { { "email", 7 } };
    // What remains when the sign-in is known but no usable claims are: the general plan name and
    // no address. A broken token or auth.json must lead here and never to an error.
    const AccountStatus plain_chatgpt { "", "ChatGPT plan", true, false };
    struct Case {
        const char* name;
        CapturedOutput output;
        std::optional<std::string> auth;
        Result<AccountStatus> status;
    };
    CapturedOutput chatgpt { "Logged in using ChatGPT\n", "", 0 };
    // The program's text decides first, the token only adds details to a ChatGPT sign-in. An API
    // key sign-in ignores the token even if one is there. "Not logged in" wins over an API key
    // mentioned in the same text and is a valid status, not an error. Text that fits neither
    // becomes the error, trimmed, so "  something else  " is reported without its spaces. A free
    // plan is shown without a plan name.
    std::vector<Case> cases {
        { "plan from the token", chatgpt, token_file(id_token(pro)), AccountStatus { "ann@example.com", "ChatGPT Pro plan", true, false } },
        { "free plan", chatgpt, token_file(id_token(free)), AccountStatus { "bob@example.com", "ChatGPT plan", true, false } },
        { "token without claims", chatgpt, token_file(id_token(bare)), plain_chatgpt },
        { "padded payload", chatgpt, token_file("a." + id_token(pro).substr(20, id_token(pro).size() - 25) + "==.s"),
            AccountStatus { "ann@example.com", "ChatGPT Pro plan", true, false } },
        { "token with one part", chatgpt, token_file("abc"), plain_chatgpt },
        { "payload not base64url", chatgpt, token_file("a.b+c/d.e"), plain_chatgpt },
        { "payload not JSON", chatgpt, token_file("a.bm90IGpzb24.e"), plain_chatgpt },
        { "auth.json not JSON", chatgpt, std::string("{"), plain_chatgpt },
        { "no auth.json", chatgpt, std::nullopt, plain_chatgpt },
        { "api key", { "Logged in using an API key - sk-***\n", "", 0 }, token_file(id_token(pro)), AccountStatus { "", "OpenAI API key", true, true } },
        { "signed out mentioning an api key", { "", "Not logged in. Set an API key or sign in.\n", 1 }, std::nullopt, AccountStatus {} },
        { "signed out", { "Not logged in\n", "", 1 }, std::nullopt, AccountStatus {} },
        { "nothing said", { "", "", 1 }, std::nullopt, Error("Codex did not report its sign-in.") },
        { "timed out", { "", "timed out", std::nullopt }, std::nullopt, Error("timed out") },
        { "stdout only", { "  something else  \n", "", 0 }, std::nullopt, Error("something else") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder for each case, so that no auth.json from an earlier one can be read.
        TempDir home;
        if (c.auth)
            write_text(home.path() / "auth.json", *c.auth);
        auto status = codex_status_from(c.output, home.path(), claim);
        // Stops on a mismatch, because the lines below read the value or the error from both
        // sides.
        ASSERT_EQ(status.has_value(), c.status.has_value());
        if (status.has_value())
            EXPECT_EQ(*status, *c.status);
        else
            EXPECT_EQ(status.error(), c.status.error());
    }
}

TEST(CodexAccountStatus, RunsLoginStatusWithTheAccountsHome)
{
    FakeCodex codex(json { { "status", { { "stdout", "Logged in using ChatGPT\n" }, { "exit", 0 } } } });
    Harness harness;
    TempDir accounts;
    auto account = accounts.path() / "acct";
    json payload { { "email", "ann@example.com" }, { "https://api.openai.com/auth", { { "chatgpt_plan_type", "plus" } } } };
    // The address exists only in this account's folder. Getting it back shows that the status was
    // read from there and not from the default home.
    write_text(account / "auth.json", json { { "tokens", { { "id_token", id_token(payload) } } } }.dump());
    auto status = run(harness.provider->account_status(codex.executable(), account));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, (AccountStatus { "ann@example.com", "ChatGPT Plus plan", true, false }));
}

// Two accounts with a server each, of which only the first signs out. The other must keep the same
// pid and still serve a turn, so its threads are not disturbed.
TEST(CodexSignOut, StopsOnlyThatAccountsProcess)
{
    FakeCodex codex;
    Harness harness;
    TempDir accounts;
    auto a = make_request(codex, "a");
    a.account_dir = accounts.path() / "a";
    auto b = make_request(codex, "b");
    b.account_dir = accounts.path() / "b";
    run_turn(harness, a);
    run_turn(harness, b);
    auto pid_a = harness.provider->app_server_pid(a.account_dir->string());
    auto pid_b = harness.provider->app_server_pid(b.account_dir->string());
    ASSERT_TRUE(pid_a && pid_b);

    auto signed_out = run(harness.provider->sign_out(codex.executable(), a.account_dir));
    EXPECT_TRUE(signed_out.has_value());
    EXPECT_FALSE(harness.provider->app_server_pid(a.account_dir->string()).has_value());
    EXPECT_TRUE(eventually([&] { return !process_alive(*pid_a); }, 20s));
    EXPECT_EQ(harness.provider->app_server_pid(b.account_dir->string()), pid_b);
    EXPECT_TRUE(process_alive(*pid_b));
    EXPECT_EQ(run_turn(harness, b), success("b"));
}

TEST(CodexSignOut, FailureReasons)
{
    struct Case {
        json logout;
        std::string error;
    };
    // The reason is taken from stderr if it says anything, otherwise from stdout, and is trimmed
    // in both cases. If both are silent, a fixed phrase stands in, so the message never ends after
    // the colon.
    const Case cases[] = {
        { { { "stderr", "  keyring locked \n" }, { "stdout", "x" }, { "exit", 1 } }, "Codex did not sign out: keyring locked" },
        { { { "stdout", "not signed in\n" }, { "exit", 1 } }, "Codex did not sign out: not signed in" },
        { { { "exit", 2 } }, "Codex did not sign out: no reason given" },
    };
    for (const auto& c : cases) {
        FakeCodex codex(json { { "logout", c.logout } });
        Harness harness;
        auto result = run(harness.provider->sign_out(codex.executable(), std::nullopt));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message, c.error);
    }
}

TEST(CodexProvider, FindsProbesAndSignsIn)
{
    FakeCodex codex;
    auto config = fast_config();
    // The search is confined to these folders, so the result does not depend on the PATH of the
    // machine running the test.
    config.search_dirs = std::vector<std::string> { codex.bin().string(), "/usr/bin" };
    Harness harness(config);
    EXPECT_EQ(harness.provider->find_executable(), codex.executable());
    EXPECT_EQ(run(harness.provider->probe_version(codex.executable())), "0.177.3");

    // The link callback may run on another thread than the test, so the list is guarded both when
    // it is filled and when it is read.
    std::mutex mutex;
    std::vector<std::string> links;
    TempDir accounts;
    auto session = harness.provider->sign_in(test_executor(), codex.executable(), accounts.path() / "x", [](const std::string&) {},
        [&](const std::string& link) {
            std::lock_guard lock(mutex);
            links.push_back(link);
        });
    // Two levels of result: the task must deliver a value at all, and that value is the exit code
    // of the sign-in program.
    auto code = session.task.wait_blocking();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(links, std::vector<std::string> { "https://auth.openai.com/oauth/authorize?client_id=test&state=abc" });
}

TEST(CodexProvider, IdentityInstallAndUpdatePlans)
{
    Harness harness;
    auto& provider = *harness.provider;
    EXPECT_EQ(provider.provider_id(), "codex");
    EXPECT_EQ(provider.default_model(), "gpt-6.1-terra");
    auto rows = provider.model_rows();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], new_model_info("gpt-6.2-sol", "GPT-6.2 Sol", { "low", "medium", "high", "xhigh" }, "medium"));
    EXPECT_EQ(rows[3].id, "gpt-6-luna");

    auto install = provider.install_command();
    ASSERT_TRUE(install.has_value());
    EXPECT_EQ(install->program, "sh");
    // The label shown to the user is the very command handed to the shell, so what is displayed
    // and what runs cannot drift apart.
    EXPECT_EQ(install->args, (std::vector<std::string> { "-c", install->label }));
    EXPECT_TRUE(install->label.starts_with("curl -fsSL https://"));
    EXPECT_TRUE(install->label.ends_with("/codex/install.sh | sh"));

    TempDir dir;
    // The kind of installation is read from the path. This one is reached through a link in
    // another folder, so it is recognised only if the link is followed, while the update command
    // must still run the path that was given.
    auto standalone = dir.path() / "codex" / "packages" / "standalone" / "bin" / "codex";
    write_text(standalone, "");
    auto link = dir.path() / "bin" / "codex";
    fs::create_directories(link.parent_path());
    fs::create_symlink(standalone, link);
    auto plan = provider.update_plan(link.string());
    EXPECT_EQ(plan.kind, AgentInstallKind(VendorInstaller {}));
    EXPECT_EQ(plan.command, (AgentCommand { "codex update", link.string(), { "update" }, false }));

    // For an npm copy the prefix is what comes before lib/node_modules, here the "prefix" folder.
    // It goes into the plan so that an update can reach the same installation.
    auto npm_copy = dir.path() / "prefix" / "lib" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    write_text(npm_copy, "");
    plan = provider.update_plan(npm_copy.string());
    EXPECT_EQ(plan.kind, AgentInstallKind(Npm { (dir.path() / "prefix").string(), "@openai/codex" }));

    // A path that fits neither pattern, here one that does not even exist, gives no command to
    // run.
    plan = provider.update_plan((dir.path() / "elsewhere" / "codex").string());
    EXPECT_EQ(plan, (UpdatePlan { std::nullopt, Undetermined {} }));
}

// The loopback release feed, killed when the test ends.
class Feed : public LoopbackPeer {
public:
    // The routes map a request path to the JSON served there. They are passed to the peer program
    // as one argument, so they are fixed for its lifetime.
    explicit Feed(const json& routes) : LoopbackPeer("codex_release_feed.py", { routes.dump() }) {}
};

TEST(CodexProvider, LatestVersionByInstallKind)
{
    struct Case {
        json channel;
        UpdatePlan plan;
        Result<std::string> version;
    };
    // A vendor installation reads the release channel, whose tag must begin with "rust-v" and have
    // something after it: "rust-v0.178.2" gives "0.178.2". An npm or undetermined installation
    // asks the registry. Their channel is empty and the registry's version differs from the
    // channel's, so an answer from the wrong source would show.
    const std::vector<Case> cases {
        { { { "tag_name", "rust-v0.178.2" } }, { std::nullopt, VendorInstaller {} }, std::string("0.178.2") },
        { { { "tag_name", "v0.178.2" } }, { std::nullopt, VendorInstaller {} }, Error("The release feed gave no version ().") },
        { { { "tag_name", "rust-v" } }, { std::nullopt, VendorInstaller {} }, Error("The release feed gave no version ().") },
        { json::array({ "rust-v1.2.3" }), { std::nullopt, VendorInstaller {} }, Error("The release feed gave no version ().") },
        { json::object(), { std::nullopt, Npm { "/usr", "@openai/codex" } }, std::string("0.179.0") },
        { json::object(), { std::nullopt, Undetermined {} }, std::string("0.179.0") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel.dump());
        // Both addresses are served in each case, so only the plan decides which one is asked.
        Feed feed({ { "/codex/channels/latest", c.channel }, { "/npm/@openai/codex/latest", { { "version", "0.179.0" } } } });
        auto config = fast_config();
        config.release_channel_url = feed.base() + "/codex/channels/latest";
        config.versions.npm_registry = feed.base() + "/npm";
        Harness harness(config);
        auto version = run(harness.provider->latest_version(c.plan));
        // Must agree before either side is read, since the branch below dereferences both results.
        ASSERT_EQ(version.has_value(), c.version.has_value());
        if (version.has_value())
            EXPECT_EQ(*version, *c.version);
        else
            EXPECT_EQ(version.error(), c.version.error());
    }
}

}  // namespace
