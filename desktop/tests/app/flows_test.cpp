// The window's long-running flows on the test runtime: the agent sign-in and
// added accounts with scripted sign-in commands, the agent install with real
// installer commands, the browser connection against a real OAuth server on
// loopback, and account removal.
#include "app/app_fixture.h"

#include "net/http.h"
#include "settings/settings_files.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// What a scripted sign-in saw.
struct SignInRecord {
    // Guards both fields below: the scripted command writes them on the runtime's threads while
    // the test thread reads them.
    std::mutex mutex;
    std::vector<std::string> codes;
    // Empty until a sign-in command has run, and also afterwards when that command was for the
    // default account, which has no folder.
    std::optional<std::filesystem::path> account_dir;

    // Returns a copy, so the caller can compare it without holding the lock.
    std::vector<std::string> received()
    {
        std::lock_guard lock(mutex);
        return codes;
    }
    std::optional<std::filesystem::path> folder()
    {
        std::lock_guard lock(mutex);
        return account_dir;
    }
};

// Prints a link and a line, gives the account `status` (when set) and ends
// with `code`, or waits for a pasted code first when `wait_for_code`.
asio::awaitable<std::optional<int>> play(SignInCall call, ScriptedAgent* agent, std::shared_ptr<SignInRecord> record,
    std::optional<AccountStatus> status, bool wait_for_code, std::optional<int> code)
{
    {
        // The lock sits in a block of its own because it must not be held across the co_await
        // below, where the coroutine may resume on another thread.
        std::lock_guard lock(record->mutex);
        record->account_dir = call.account_dir;
    }
    // The link goes out before the text, so a test that has seen the transcript can count on the
    // link being there too.
    call.on_link("https://example.com/device");
    call.on_output("Open the link and paste the code:\n");
    if (wait_for_code) {
        // An empty result means that no code came; nothing is recorded then and the command goes
        // on to its end.
        auto pasted = co_await call.input.receive();
        if (pasted) {
            std::lock_guard lock(record->mutex);
            record->codes.push_back(*pasted);
        }
    }
    if (status) {
        // Scripted accounts are keyed by folder name, with the empty name for the default account.
        // The status is set just before the command ends, so the check that follows finds it.
        std::string name = call.account_dir ? call.account_dir->filename().string() : "";
        agent->script([&](AgentScript& s) { s.accounts[name] = *status; });
    }
    co_return code;
}

// Wraps play in the form that AgentScript::sign_in takes. The closure holds copies, so each call
// starts a new coroutine with the same settings and shares the one record with the test.
SignInPlayer player(ScriptedAgent& agent, std::shared_ptr<SignInRecord> record, std::optional<AccountStatus> status,
    bool wait_for_code, std::optional<int> code = 0)
{
    // A plain pointer: the agent holds the player.
    ScriptedAgent* target = &agent;
    return [=](SignInCall call) { return play(std::move(call), target, record, status, wait_for_code, code); };
}

// Claude Code found, its default account signed in.
void install_claude(AppFixture& f)
{
    // Changing the script alone does not tell the host anything; the check after it makes the host
    // take over the new state.
    f.claude->script([](AgentScript& s) { s.accounts[""] = plan_account("me@example.com"); });
    (void)run(f.app->host->check_agent(std::string("claude")));
}

// Runs a request in the background, for flows that go on until another request ends them. The test
// then waits on the returned task, which shows that the flow really ended.
Task<void> start(AppFixture& f, Command command)
{
    return spawn(test_executor(), handle_request(f.app, Request { 1, std::move(command) }), "request");
}

// An empty account means the agent's default account.
Command with_provider(CommandKind kind, std::string provider, std::string account = "")
{
    Command command = command_of(kind);
    command.provider = std::move(provider);
    command.account = std::move(account);
    return command;
}

// Copies the fields under the lock, so a test compares values from one moment. code_input is not
// copied; a test that needs it reads the state itself.
LoginProgress login_of(AppFixture& f)
{
    auto state = f.app->state.lock();
    LoginProgress copy;
    copy.url = state->login.url;
    copy.log = state->login.log;
    copy.error = state->login.error;
    copy.added = state->login.added;
    copy.generation = state->login.generation;
    copy.running = state->login.running;
    copy.adding = state->login.adding;
    return copy;
}

// Reads the settings store, not the window's state. An agent without an entry gives an empty list,
// and new accounts come last.
std::vector<std::string> added_accounts(AppFixture& f, const std::string& agent = "claude")
{
    auto data = f.store->settings_snapshot();
    auto it = data.accounts.find(agent);
    return it == data.accounts.end() ? std::vector<std::string> {} : it->second.added;
}

// The newest entry comes first, which is why the tests look at front() for the latest message.
std::vector<std::string> log_texts(AppFixture& f)
{
    std::vector<std::string> out;
    auto locked = f.app->host->state.lock();
    for (const auto& entry : locked->log)
        out.push_back(entry.text);
    return out;
}

// Each added account has a folder here, named after its id.
std::filesystem::path accounts_dir(AppFixture& f, const std::string& agent = "claude")
{
    return f.dir.path() / "providers" / agent / "accounts";
}

}  // namespace

// -- sign-in

TEST(SignIn, NothingStartsWithoutTheAgentOrBesideARunningSignIn)
{
    // With no executable found by the check, the request must return before it reaches the agent's
    // sign-in.
    AppFixture f;
    f.claude->script([](AgentScript& s) { s.executable.clear(); });
    (void)run(f.app->host->check_agent(std::string("claude")));
    f.request(command_of(CommandKind::signIn));
    EXPECT_EQ(f.claude->sign_in_calls.load(), 0);
    EXPECT_FALSE(login_of(f).running);

    // The program has to be back before install_claude runs its check, or the agent would still
    // count as missing.
    f.claude->script([](AgentScript& s) { s.executable = "/usr/bin/agent"; });
    install_claude(f);
    // Signed out, so the sign-in watcher leaves the first sign-in running.
    auto record = std::make_shared<SignInRecord>();
    f.claude->script([&](AgentScript& s) {
        s.accounts[""] = signed_out();
        s.sign_in = player(*f.claude, record, std::nullopt, true);
    });
    auto first = start(f, command_of(CommandKind::signIn));
    // Waiting for the transcript, and not just for running, makes sure that the scripted command
    // has started and sent its link.
    ASSERT_TRUE(eventually([&] {
        auto login = login_of(f);
        return login.running && !login.log.empty();
    }));
    // Only one sign-in runs at a time, whichever kind it is. The refused addAccount must also stop
    // before it makes a folder, so the accounts folder does not exist.
    f.request(command_of(CommandKind::signIn));
    f.request(with_provider(CommandKind::addAccount, "claude"));
    EXPECT_EQ(f.claude->sign_in_calls.load(), 1);
    EXPECT_FALSE(std::filesystem::exists(accounts_dir(f)));

    // The link and the transcript show; headless, nothing is opened.
    auto login = login_of(f);
    EXPECT_EQ(login.url, "https://example.com/device");
    EXPECT_EQ(login.log, "Open the link and paste the code:\n");
    // The scripted command waits for a code that nobody sends, so the task below ends only through
    // this cancel.
    f.request(command_of(CommandKind::cancelSignIn));
    EXPECT_TRUE(first.wait_blocking());
}

TEST(SignIn, TheDefaultAccountTellsWhenTheSignInDidNotFinish)
{
    struct Case {
        const char* name;
        std::optional<int> code;
        AccountStatus status;
        std::string error;
    };
    // The account's state after the command decides, not the exit code: exit 1 with a signed-in
    // account is no error, while exit 0 with a signed-out one is.
    const Case cases[] = {
        { "exit 1, signed out", 1, signed_out(), "Sign-in did not finish. Try again." },
        { "exit 0, signed out", 0, signed_out(), "Sign-in did not finish. Try again." },
        { "no exit code, signed out", std::nullopt, signed_out(), "Sign-in did not finish. Try again." },
        { "exit 1, signed in", 1, plan_account("me@example.com"), "" },
        { "exit 0, signed in", 0, plan_account("me@example.com"), "" },
    };
    for (const auto& c : cases) {
        AppFixture f;
        install_claude(f);
        // Signed out until the command gives its state, so the sign-in
        // watcher cannot end the sign-in first.
        auto record = std::make_shared<SignInRecord>();
        f.claude->script([&](AgentScript& s) {
            s.accounts[""] = signed_out();
            s.sign_in = player(*f.claude, record, c.status, false, c.code);
        });
        // This player asks for no code, so the request returns when the whole flow is over and the
        // outcome can be read at once.
        f.request(command_of(CommandKind::signIn));
        auto login = login_of(f);
        EXPECT_EQ(login.error, c.error) << c.name;
        EXPECT_FALSE(login.running) << c.name;
        // The default account is signed in without a folder of its own.
        EXPECT_FALSE(record->folder().has_value()) << c.name;
    }

    // Cancelled: no error, whatever the account's state.
    AppFixture f;
    install_claude(f);
    auto record = std::make_shared<SignInRecord>();
    // The account stays signed out, which would be an error in the cases above; the cancel alone
    // makes the difference.
    f.claude->script([&](AgentScript& s) {
        s.accounts[""] = signed_out();
        s.sign_in = player(*f.claude, record, std::nullopt, true);
    });
    auto flow = start(f, command_of(CommandKind::signIn));
    ASSERT_TRUE(eventually([&] { return login_of(f).running; }));
    f.request(command_of(CommandKind::cancelSignIn));
    EXPECT_TRUE(flow.wait_blocking());
    EXPECT_EQ(login_of(f).error, "");
}

TEST(SignIn, APastedCodeReachesTheAgentTrimmedAndCut)
{
    AppFixture f;
    install_claude(f);
    // Signed out until the code arrives, so the sign-in watcher cannot end
    // the sign-in before it.
    auto record = std::make_shared<SignInRecord>();
    f.claude->script([&](AgentScript& s) {
        s.accounts[""] = signed_out();
        s.sign_in = player(*f.claude, record, plan_account("me@example.com"), true);
    });
    auto flow = start(f, command_of(CommandKind::signIn));
    // The codes are sent only once the flow has set up its input.
    ASSERT_TRUE(eventually([&] { return f.app->state.lock()->login.code_input.has_value(); }));

    // The repeating alphabet shows which part was kept: the first 2000 characters start with a,
    // while the last 2000 would start with g (500 % 26 = 6).
    std::string code;
    for (int i = 0; i < 2500; ++i)
        code += static_cast<char>('a' + i % 26);
    // The player takes a single code. If this blank one were passed on, the sign-in would end with
    // it and the real code would never arrive.
    Command blank = command_of(CommandKind::sendSignInCode);
    blank.code = " \t ";
    f.request(blank);
    Command pasted = command_of(CommandKind::sendSignInCode);
    // Trimming comes before the cut. The other way round, the two leading spaces would use up
    // places and only 1998 letters would be left.
    pasted.code = "  " + code + "\n";
    f.request(pasted);
    EXPECT_TRUE(flow.wait_blocking());
    EXPECT_THAT(record->received(), ::testing::ElementsAre(code.substr(0, 2000)));
    EXPECT_EQ(login_of(f).error, "");
}

TEST(AddAccount, TheNewAccountIsCheckedBeforeItIsAdded)
{
    // other_email belongs to kHome, the account that is already there; status is what the new
    // account turns out to be.
    struct Case {
        const char* name;
        AccountStatus status;
        std::string error;
        std::string added;
        std::string other_email = "home@example.com";
    };
    const Case cases[] = {
        { "signed in", plan_account("new@example.com"), "", "new@example.com" },
        // Two accounts without an e-mail cannot be told to be the same.
        { "no e-mail", plan_account(""), "", "an account", "" },
        { "signed out", signed_out(), "The sign-in did not finish. Try again.", "" },
        { "API billing", api_account("new@example.com"), "This sign-in bills the API. Sign in with a Claude plan instead.", "" },
        { "already added", plan_account("HOME@example.COM"), "HOME@example.COM is already added.", "" },
    };
    for (const auto& c : cases) {
        AppFixture f;
        // kHome needs its listing, its folder and a scripted status before install_claude runs its
        // check, so that the host knows its e-mail when the new account is compared.
        f.store->add_account("claude", kHome);
        std::filesystem::create_directories(accounts_dir(f) / kHome);
        f.claude->script([&](AgentScript& s) { s.accounts[kHome] = plan_account(c.other_email); });
        install_claude(f);
        auto record = std::make_shared<SignInRecord>();
        f.claude->script([&](AgentScript& s) { s.sign_in = player(*f.claude, record, c.status, false); });

        f.request(with_provider(CommandKind::addAccount, "claude"));
        auto login = login_of(f);
        EXPECT_EQ(login.error, c.error) << c.name;
        EXPECT_EQ(login.added, c.added) << c.name;
        // adding stays set after the flow has ended, so the outcome can still be told from that of
        // a default sign-in.
        EXPECT_TRUE(login.adding) << c.name;
        auto folder = record->folder();
        ASSERT_TRUE(folder.has_value()) << c.name;
        // The flow picks the id itself. The test learns it from the folder given to the command,
        // and the settings must list the same name.
        std::string id = folder->filename().string();
        if (c.error.empty()) {
            EXPECT_THAT(added_accounts(f), ::testing::ElementsAre(kHome, id)) << c.name;
            EXPECT_TRUE(std::filesystem::is_directory(*folder)) << c.name;
            EXPECT_EQ(log_texts(f).front(), "Claude Code: added " + c.added + ".") << c.name;
        } else {
            EXPECT_THAT(added_accounts(f), ::testing::ElementsAre(kHome)) << c.name;
            // The rejected account's folder may go a little after the request returns, hence the
            // wait. Its neighbour kHome must not go with it.
            EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(*folder); })) << c.name;
            EXPECT_TRUE(std::filesystem::is_directory(accounts_dir(f) / kHome)) << c.name;
        }
    }
}

TEST(AddAccount, ACancelBeforeSigningInLeavesNoFolder)
{
    AppFixture f;
    install_claude(f);
    auto record = std::make_shared<SignInRecord>();
    f.claude->script([&](AgentScript& s) { s.sign_in = player(*f.claude, record, std::nullopt, true); });
    auto flow = start(f, with_provider(CommandKind::addAccount, "claude"));
    // running alone could be seen before the command starts; the recorded folder shows that the
    // command has been given its place.
    ASSERT_TRUE(eventually([&] { return login_of(f).running && record->folder().has_value(); }));
    auto folder = *record->folder();
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    f.request(command_of(CommandKind::cancelSignIn));
    EXPECT_TRUE(flow.wait_blocking());
    // A cancel is not a failure: neither an error nor an added account is shown, and the folder
    // made for the sign-in goes away again.
    EXPECT_EQ(login_of(f).error, "");
    EXPECT_EQ(login_of(f).added, "");
    EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }));
    EXPECT_TRUE(added_accounts(f).empty());
}

TEST(AddAccount, TheWatcherEndsACommandThatStillWaitsOnceTheAccountSignedIn)
{
    AppFixture f;
    install_claude(f);
    auto record = std::make_shared<SignInRecord>();
    // This player waits for a code and sets no status, so it cannot finish by itself.
    f.claude->script([&](AgentScript& s) { s.sign_in = player(*f.claude, record, std::nullopt, true); });
    auto flow = start(f, with_provider(CommandKind::addAccount, "claude"));
    ASSERT_TRUE(eventually([&] { return login_of(f).running && record->folder().has_value(); }));
    std::string id = record->folder()->filename().string();

    // Signed in in the browser; the command keeps waiting for a code.
    f.claude->script([&](AgentScript& s) { s.accounts[id] = plan_account("new@example.com"); });
    // No code is sent and nothing is cancelled, so the task can end only because the watcher saw
    // the account signed in. The empty list of codes below confirms it.
    EXPECT_TRUE(flow.wait_blocking());
    auto login = login_of(f);
    EXPECT_FALSE(login.running);
    EXPECT_EQ(login.added, "new@example.com");
    EXPECT_EQ(login.error, "");
    EXPECT_THAT(added_accounts(f), ::testing::ElementsAre(id));
    EXPECT_EQ(log_texts(f).front(), "Claude Code: added new@example.com.");
    EXPECT_TRUE(record->received().empty());
}

TEST(AddAccount, AFlowThatIsNoLongerCurrentNeverWritesItsOutcome)
{
    AppFixture f;
    install_claude(f);
    // Account checks wait on this token until the test cancels it, which keeps the older flow
    // alive past the start of the newer one.
    CancelToken hold;
    auto record = std::make_shared<SignInRecord>();
    f.claude->script([&](AgentScript& s) {
        s.accounts[""] = signed_out();
        s.sign_in = player(*f.claude, record, std::nullopt, true);
    });
    // The flow is started directly; true makes it the one that adds an account, as the recorded
    // folder shows.
    auto older = spawn(test_executor(), handle_account_command(f.app, true), "older flow");
    ASSERT_TRUE(eventually([&] { return login_of(f).running && record->folder().has_value(); }));
    std::string id = record->folder()->filename().string();
    // Both changes go into one script call. If the account were signed in before the checks were
    // held, the watcher could finish the older flow and add it too early.
    f.claude->script([&](AgentScript& s) {
        s.accounts[id] = plan_account("old@example.com");
        s.hold_checks = hold;
    });
    // The older flow ends and waits on its account check; a newer sign-in
    // starts meanwhile.
    f.request(command_of(CommandKind::cancelSignIn));
    auto newer = start(f, command_of(CommandKind::signIn));
    // running could still be the older flow's value. Generation 2 shows that the newer flow now
    // owns the login state, the older one having been generation 1.
    ASSERT_TRUE(eventually([&] { return login_of(f).running && login_of(f).generation == 2; }));
    hold.cancel();
    EXPECT_TRUE(older.wait_blocking());

    auto login = login_of(f);
    EXPECT_TRUE(login.running);
    EXPECT_FALSE(login.adding);
    EXPECT_EQ(login.added, "");
    EXPECT_EQ(login.error, "");
    f.request(command_of(CommandKind::cancelSignIn));
    EXPECT_TRUE(newer.wait_blocking());
}

// -- install

namespace {

// The callback is taken by value so that it lives in the coroutine's own frame, whatever becomes
// of the caller's copy.
asio::awaitable<Result<void>> built_in_run(ProgressCallback on_progress)
{
    on_progress("Downloading\n");
    co_return Result<void>();
}

// The first text is what the transcript shows after "> "; the shell and its arguments are what is
// run. The last value says that this is not a built-in install.
AgentCommand shell_installer(const std::string& script)
{
    return AgentCommand { "install claude", "/bin/sh", { "-c", script }, false };
}

InstallProgress install_of(AppFixture& f)
{
    auto state = f.app->state.lock();
    InstallProgress copy;
    copy.log = state->install.log;
    copy.code = state->install.code;
    copy.running = state->install.running;
    return copy;
}

}  // namespace

TEST(Install, TheTranscriptShowsTheCommandItsOutputAndHowItEnded)
{
    struct Case {
        const char* name;
        std::optional<AgentCommand> command;
        std::optional<int32_t> code;
        std::string log;
    };
    // Standard error goes into the transcript like standard output, as the exit 2 case shows. A
    // shell that kills itself has no exit code, so the closing line leaves the number out. With no
    // install command, not even the first line is written.
    const Case cases[] = {
        { "no install command", std::nullopt, std::nullopt, "" },
        { "exit 0", shell_installer("echo fetched; exit 0"), 0, "> install claude\nfetched\n\nInstalled.\n" },
        { "exit 2", shell_installer("echo fetched >&2; exit 2"), 2,
            "> install claude\nfetched\n\nThe installer stopped (exit code 2).\n" },
        { "killed", shell_installer("kill -9 $$"), std::nullopt, "> install claude\n\nThe installer stopped.\n" },
        { "built in", AgentCommand { "Brelvane Desktop installs it.", "", {}, true }, 0,
            "> Brelvane Desktop installs it.\nDownloading\n\nInstalled.\n" },
    };
    for (const auto& c : cases) {
        AppFixture f;
        f.claude->script([&](AgentScript& s) {
            s.install = c.command;
            // Scripted for every case but used by the built-in one alone: the others run the real
            // shell, and "Downloading" does not appear in their transcripts.
            s.installer = [](asio::any_io_executor ex, ProgressCallback on_progress) {
                return std::optional<InstallHandle>(InstallHandle { spawn(ex, built_in_run(std::move(on_progress)), "installer"), CancelToken() });
            };
        });
        // Returns when the installer has ended, so the transcript is complete when it is read.
        f.request(command_of(CommandKind::installAgent));
        auto install = install_of(f);
        EXPECT_EQ(install.log, c.log) << c.name;
        EXPECT_EQ(install.code, c.code) << c.name;
        EXPECT_FALSE(install.running) << c.name;
    }
}

TEST(Install, CancellingStopsTheInstallerAndASecondInstallChangesNothing)
{
    AppFixture f;
    // exec puts sleep in the shell's place, so there is one process to stop and no child that
    // outlives it.
    f.claude->script([](AgentScript& s) { s.install = shell_installer("echo started; exec sleep 30"); });
    auto flow = start(f, command_of(CommandKind::installAgent));
    // The output shows that the process is really running, and not just that the flow has begun.
    ASSERT_TRUE(eventually([&] { return install_of(f).log.find("started") != std::string::npos; }));
    // The second request returns at once. Had it started over, the transcript would have been
    // cleared or would hold a second "> install claude".
    f.request(command_of(CommandKind::installAgent));
    EXPECT_EQ(install_of(f).log, "> install claude\nstarted\n");
    EXPECT_TRUE(install_of(f).running);

    f.request(command_of(CommandKind::cancelInstall));
    EXPECT_TRUE(flow.wait_blocking());
    // A cancelled install looks like a killed one: no exit code, and a closing line without a
    // number. The output from before the cancel is kept.
    auto install = install_of(f);
    EXPECT_FALSE(install.running);
    EXPECT_EQ(install.code, std::nullopt);
    EXPECT_EQ(install.log, "> install claude\nstarted\n\nThe installer stopped.\n");
    // The snapshot built for the window must also leave the code out, rather than show some number
    // for it.
    EXPECT_EQ(build_snapshot(*f.app).install.code, std::nullopt);
}

// -- browser connection

namespace {

// Plays the browser one step at a time. Redirects are not followed, so the test sees the 302
// itself and opens the next address on its own. A failed request is reported and gives an empty
// response, which the caller can still read.
HttpResponse browser_get(const std::string& url)
{
    HttpOptions options;
    options.redirect_allowed = [](std::string_view) { return false; };
    HttpClient client(test_runtime().blocking(), options);
    HttpRequest request;
    request.url = url;
    auto response = run(client.send(std::move(request)));
    EXPECT_TRUE(response) << url;
    return response ? *response : HttpResponse();
}

// Copied field by field under the lock, like the sign-in and install states above.
BrowserProgress browser_of(AppFixture& f)
{
    auto state = f.app->state.lock();
    BrowserProgress copy;
    copy.url = state->browser.url;
    copy.error = state->browser.error;
    copy.running = state->browser.running;
    return copy;
}

// Five seconds leave room for a slow machine, while the 50 ms linger keeps the end of each
// connection short.
SignInTimings quick_sign_in()
{
    SignInTimings timings;
    timings.request_limit = 5s;
    timings.server_linger = 50ms;
    timings.callback.head_limit = 5s;
    return timings;
}

Command connect(bool staging)
{
    Command command = command_of(CommandKind::connectWithBrowser);
    command.staging = staging;
    return command;
}

}  // namespace

TEST(ConnectWithBrowser, SignsInAtTheStoredAddressSavesTheTokenAndRestartsTheRelay)
{
    LoopbackPeer peer("oauth_peer.js", {}, "node");
    // Without a port the peer did not start, and nothing below could work.
    ASSERT_GT(peer.port(), 0);
    AppFixture f(fast_app_timings(), true, [](AppHooks&, AppOptions& options) { options.connect_timings = quick_sign_in(); });
    // An earlier pairing left the address; the staging back end is asked
    // for, but this is no staging build.
    Command pair = command_of(CommandKind::pair);
    // pair accepts the whole command line and takes the address and the token out of it. The
    // address is kept without /mcp, as the check of relay_url shows.
    pair.text = "claude mcp add --transport http brelvane " + peer.base() + "/mcp --header \"Authorization: Bearer brl_old\"";
    f.request(pair, 2);
    // Takes away the old token but keeps the address, so the connection below goes to the peer and
    // not to the production back end.
    f.request(command_of(CommandKind::unpair));
    // Pairing and unpairing may have stopped the agent already, so only the difference from here
    // on counts.
    int stops = f.claude->stop_calls.load();

    f.request(connect(true));
    // The request returns while the connection goes on in the background; the link appears once
    // the app is ready for the browser.
    ASSERT_TRUE(eventually([&] { return !browser_of(f).url.empty(); }));
    // A second request beside a running connection must change nothing, which the single
    // registration in the peer's log confirms.
    f.request(connect(false));
    auto browser = browser_of(f);
    EXPECT_TRUE(browser.running);
    // Finding the prefix at position 0 means that the link starts with the peer's address.
    EXPECT_EQ(browser.url.rfind(peer.base() + "/authorize?", 0), 0u) << browser.url;

    // A browser keeps the part after # to itself, so it is cut off before the request is sent.
    auto approved = browser_get(browser.url.substr(0, browser.url.find('#')));
    ASSERT_EQ(approved.status, 302);
    // The peer's redirect leads back to the app. Opening it hands over the approval, and the 200
    // is the page that the user would see.
    EXPECT_EQ(browser_get(approved.header("location")).status, 200);
    ASSERT_TRUE(eventually([&] { return !browser_of(f).running; }));
    EXPECT_EQ(browser_of(f).error, "");

    // The peer's own record is compared with what the app saved, so the token in the settings must
    // be the one that was issued.
    auto log = json::parse(browser_get(peer.url("/_log")).body);
    ASSERT_EQ(log["issued"]["tokens"].size(), 1u);
    size_t registrations = 0;
    for (const auto& request : log["requests"])
        registrations += request["url"] == "/register";
    EXPECT_EQ(registrations, 1u);
    auto saved = parse_settings(read_text(f.dir.path() / "settings.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->token_plain, log["issued"]["tokens"][0].get<std::string>());
    EXPECT_EQ(saved->relay_url, peer.base());
    EXPECT_NE(*f.app->host->relay.lock(), nullptr);
    // Saving the new token stops the agent once, no more.
    EXPECT_EQ(f.claude->stop_calls.load(), stops + 1);
}

TEST(ConnectWithBrowser, CancelAndPairEndARunningConnectionWithoutAnError)
{
    LoopbackPeer peer("oauth_peer.js", {}, "node");
    ASSERT_GT(peer.port(), 0);
    for (bool by_pair : { false, true }) {
        // Each round gets a new app, while both share the one peer.
        AppFixture f(fast_app_timings(), true, [&](AppHooks&, AppOptions& options) {
            options.connect_timings = quick_sign_in();
            // This address ends in /mcp, yet the link below starts at the peer's base, so the
            // suffix is taken off before signing in.
            options.production_relay_url = peer.base() + "/mcp";
        });
        f.request(connect(false));
        ASSERT_TRUE(eventually([&] { return !browser_of(f).url.empty(); }));
        EXPECT_EQ(browser_of(f).url.rfind(peer.base() + "/authorize?", 0), 0u);
        // Pairing by hand while the browser is awaited replaces the connection: the pasted token
        // wins. Here the text is a bare token without a command line around it.
        if (by_pair) {
            Command pair = command_of(CommandKind::pair);
            pair.text = "brl_Q2xhdWRlQ29tbWFuZA";
            f.request(pair, 5);
            EXPECT_EQ(f.store->agent_token(), "brl_Q2xhdWRlQ29tbWFuZA");
        } else {
            f.request(command_of(CommandKind::cancelConnect));
        }
        // The connection winds down in the background after the request has returned, so the test
        // waits for it.
        EXPECT_TRUE(eventually([&] { return !browser_of(f).running; })) << by_pair;
        EXPECT_EQ(browser_of(f).error, "") << by_pair;
    }
}

TEST(ConnectWithBrowser, AFailedConnectionShowsWhy)
{
    // The fixture's production back end is a closed port.
    AppFixture f(fast_app_timings(), true, [](AppHooks&, AppOptions& options) { options.connect_timings = quick_sign_in(); });
    f.request(connect(false));
    ASSERT_TRUE(eventually([&] { return !browser_of(f).running; }));
    // Any reason will do here; what matters is that the failure shows and that no token is stored.
    EXPECT_NE(browser_of(f).error, "");
    EXPECT_EQ(f.store->agent_token(), "");
}

// -- account removal

namespace {

// The short folder_retry keeps the tests quick when a folder cannot be deleted.
HostTimings quick_host()
{
    HostTimings timings;
    timings.folder_retry = 1ms;
    return timings;
}

// Claude Code with the added account kWork (its folder holding a file) and
// the default account, both signed in.
struct Removal {
    AppFixture f { fast_app_timings(), true, [](AppHooks&, AppOptions& options) { options.host_timings = quick_host(); } };
    std::filesystem::path folder;

    Removal()
    {
        // The order matters: the listing, folder and script must be in place before install_claude
        // checks the agent, because the host learns both e-mails there and the log messages name
        // them.
        f.store->add_account("claude", kWork);
        folder = accounts_dir(f) / kWork;
        std::filesystem::create_directories(folder);
        // This file lets the tests tell an untouched folder from one that was emptied or made
        // anew.
        write_text(folder / "credentials", "secret");
        f.claude->script([](AgentScript& s) { s.accounts[kWork] = plan_account("work@example.com"); });
        install_claude(f);
    }

    // Returns after the removal has ended, so the tests can look at the results right away.
    void remove(const std::string& account, const std::string& provider = "claude")
    {
        f.request(with_provider(CommandKind::removeAccount, provider, account));
    }
    std::string account_error() { return f.app->state.lock()->account_error; }
};

// Acts as a running chat that ends only when asked to. It leaves the running list before it
// signals finished, so whoever waits for that signal does not find the turn still listed.
asio::awaitable<void> play_turn(std::shared_ptr<TurnHandle> handle, std::shared_ptr<Host> host,
    std::shared_ptr<std::vector<std::string>> order)
{
    co_await handle->stop.wait();
    order->push_back("turn stopped");
    remove_turn(host->state.lock()->running, handle);
    handle->finished.cancel();
}

}  // namespace

TEST(RemoveAccount, AnAddedAccountsChatsStopFirstThenItIsSignedOutDeletedAndDropped)
{
    Removal r;
    auto handle = std::make_shared<TurnHandle>();
    // The removal has to find this turn by its agent and by the account it is using at the moment,
    // which is kept in live.
    handle->chat_key = "tab|1";
    handle->provider = "claude";
    handle->live.lock()->account = kWork;
    r.f.app->host->state.lock()->running.emplace(handle->chat_key, handle);
    auto order = std::make_shared<std::vector<std::string>>();
    auto turn = spawn(test_executor(), play_turn(handle, r.f.app->host, order), "turn");
    std::vector<std::optional<std::filesystem::path>> signed_out_dirs;
    r.f.claude->script([&](AgentScript& s) {
        s.on_sign_out = [&](const std::optional<std::filesystem::path>& dir) {
            order->push_back("signed out");
            signed_out_dirs.push_back(dir);
        };
    });

    r.remove(kWork);
    EXPECT_TRUE(turn.wait_blocking());
    // A chat must be over before its account is signed out, or it would go on with an account that
    // is disappearing.
    EXPECT_THAT(*order, ::testing::ElementsAre("turn stopped", "signed out"));
    // The sign-out is asked for once, with the account's own folder, so it has to come before that
    // folder is deleted.
    EXPECT_THAT(signed_out_dirs, ::testing::ElementsAre(r.folder));
    EXPECT_FALSE(std::filesystem::exists(r.folder));
    EXPECT_TRUE(added_accounts(r.f).empty());
    EXPECT_EQ(log_texts(r.f).front(), "Claude Code: removed work@example.com.");
    EXPECT_EQ(r.account_error(), "");
    // The mark that a removal is under way must be gone afterwards, on this path as on the others.
    EXPECT_TRUE(r.f.app->host->state.lock()->signing_out.empty());
}

TEST(RemoveAccount, ASecondRequestWhileOneRunsDoesNothing)
{
    Removal r;
    CancelToken hold;
    // The sign-out is counted and then waits for this token, which holds the first removal
    // halfway.
    r.f.claude->script([&](AgentScript& s) { s.hold_sign_out = hold; });
    auto first = start(r.f, with_provider(CommandKind::removeAccount, "claude", kWork));
    ASSERT_TRUE(eventually([&] { return r.f.claude->sign_out_calls.load() == 1; }));
    auto rows = build_snapshot(*r.f.app).host.agents;
    // The default account comes first in the row, so the added one is at index 1. The window can
    // show that it is being removed.
    EXPECT_TRUE(rows[0].accounts[1].removing);

    // Returns although the first removal is still held. A second one that really ran would have
    // raised the number of sign-outs to 2.
    r.remove(kWork);
    EXPECT_EQ(r.f.claude->sign_out_calls.load(), 1);
    hold.cancel();
    EXPECT_TRUE(first.wait_blocking());
    auto texts = log_texts(r.f);
    // Counts the messages, since two removals could leave the same folders and settings behind as
    // one.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.find("removed") != std::string::npos; }), 1);
    EXPECT_FALSE(std::filesystem::exists(r.folder));
}

TEST(RemoveAccount, TheDefaultAccountIsOnlySignedOut)
{
    Removal r;
    std::vector<std::optional<std::filesystem::path>> dirs;
    r.f.claude->script([&](AgentScript& s) {
        s.on_sign_out = [&](const std::optional<std::filesystem::path>& dir) { dirs.push_back(dir); };
    });
    // The empty account is the default one. It has no folder to delete, so the agent is asked to
    // sign out without one, and the added account beside it keeps its folder and its listing.
    r.remove("");
    EXPECT_THAT(dirs, ::testing::ElementsAre(std::nullopt));
    EXPECT_TRUE(std::filesystem::exists(r.folder / "credentials"));
    EXPECT_THAT(added_accounts(r.f), ::testing::ElementsAre(kWork));
    EXPECT_EQ(log_texts(r.f).front(), "Claude Code: signed out me@example.com.");

    // A failed sign-out of the default account is shown.
    r.f.claude->script([](AgentScript& s) { s.sign_out = Error("the agent refused"); });
    r.remove("");
    // Signing out is all that removing the default account does, so a failure here is a failure of
    // the whole request and is shown to the user.
    EXPECT_EQ(r.account_error(), "the agent refused");
    EXPECT_EQ(log_texts(r.f).front(), "Claude Code: me@example.com was not signed out (the agent refused).");
}

TEST(RemoveAccount, WithoutTheAgentProgramTheFolderStillGoes)
{
    Removal r;
    r.f.claude->script([](AgentScript& s) { s.executable.clear(); });
    (void)run(r.f.app->host->check_agent(std::string("claude")));
    // With no program to run, the sign-out is skipped and is not an error; the folder and the
    // listing can go without it.
    r.remove(kWork);
    EXPECT_EQ(r.f.claude->sign_out_calls.load(), 0);
    EXPECT_FALSE(std::filesystem::exists(r.folder));
    EXPECT_TRUE(added_accounts(r.f).empty());
    EXPECT_EQ(r.account_error(), "");
}

TEST(RemoveAccount, AFailedSignOutOfADeletedAccountIsLoggedButTheAccountGoes)
{
    Removal r;
    r.f.claude->script([](AgentScript& s) { s.sign_out = Error("the agent refused"); });
    r.remove(kWork);
    // The account is gone all the same, so the window shows no error. This differs from the
    // default account, where the same refusal is shown.
    EXPECT_EQ(r.account_error(), "");
    EXPECT_FALSE(std::filesystem::exists(r.folder));
    EXPECT_TRUE(added_accounts(r.f).empty());
    // Newest first: the failed sign-out was logged before the removal.
    EXPECT_THAT(log_texts(r.f),
        ::testing::ElementsAre("Claude Code: removed work@example.com.",
            "Claude Code: work@example.com was not signed out (the agent refused)."));
}

TEST(RemoveAccount, AFolderThatCannotBeDeletedKeepsTheAccount)
{
    Removal r;
    // The account's path now leads through a plain file, so deleting it fails with ENOTDIR. That
    // must not be taken for a folder that is already gone.
    std::filesystem::remove_all(accounts_dir(r.f));
    // A file where the accounts folder belongs.
    write_text(accounts_dir(r.f), "in the way");
    r.remove(kWork);
    const std::string error = r.account_error();
    EXPECT_EQ(error, "Its folder could not be deleted (Not a directory (os error 20)): " + r.folder.string());
    // The account stays listed, so its folder is not forgotten and the removal can be tried again.
    EXPECT_THAT(added_accounts(r.f), ::testing::ElementsAre(kWork));
    EXPECT_EQ(log_texts(r.f).front(), "Claude Code: work@example.com was not removed (" + error + ").");
}

TEST(RemoveAccount, DeletingAFolderFollowsNoLinks)
{
    Removal r;
    TempDir outside;
    write_text(outside.path() / "keep", "mine");
    std::filesystem::remove_all(r.folder);
    // The account's folder is now a link to a folder elsewhere. Removing the account must take
    // away the link and leave what it points to.
    std::filesystem::create_directory_symlink(outside.path(), r.folder);
    r.remove(kWork);
    EXPECT_EQ(r.account_error(), "");
    // symlink_status looks at the link itself, so one left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(r.folder)));
    EXPECT_EQ(read_text(outside.path() / "keep"), "mine");
}

TEST(RemoveAccount, UnknownAgentsAndAccountsChangeNothing)
{
    struct Case {
        const char* provider;
        const char* account;
        const char* error;
    };
    // The agent is looked up first, then the account. The id with ../ must be refused like any
    // unknown one, before a path is made from it.
    const Case cases[] = {
        { "nope", "", "Brelvane Desktop does not have that agent." },
        { "claude", "ba9876543210", "That account is not on this computer." },
        { "claude", "../ba9876543210", "That account is not on this computer." },
    };
    Removal r;
    size_t log_size = log_texts(r.f).size();
    for (const auto& c : cases) {
        r.remove(c.account, c.provider);
        EXPECT_EQ(r.account_error(), c.error) << c.account;
    }
    EXPECT_EQ(r.f.claude->sign_out_calls.load(), 0);
    // Refused requests leave no log entry; the reason shows only as the account error.
    EXPECT_EQ(log_texts(r.f).size(), log_size);
    EXPECT_TRUE(std::filesystem::exists(r.folder / "credentials"));
}

TEST(RemoveAccount, AnIdThisProgramDoesNotMakeOnlyLeavesTheList)
{
    // Listed in a hand-edited settings file: it names no folder, and "no
    // folder" is the default account, which must not be signed out.
    Removal r;
    // The second id has the length and digits of one such as ba9876543210 but is written in
    // capitals, so a check that ignored case would let it through.
    for (const std::string edited : { "NOT-AN-ID", "0123456789AB" })
        r.f.store->add_account("claude", edited);
    (void)run(r.f.app->host->check_agent(std::string("claude")));
    for (const std::string edited : { "NOT-AN-ID", "0123456789AB" }) {
        r.remove(edited);
        EXPECT_EQ(r.account_error(), "") << edited;
        auto texts = log_texts(r.f);
        ASSERT_FALSE(texts.empty()) << edited;
        // No e-mail is known for such an entry, so the message speaks of another account.
        EXPECT_EQ(texts.front(), "Claude Code: removed another account.") << edited;
    }
    // No sign-out at all, which shows that the default account was not taken in place of the
    // missing folder.
    EXPECT_EQ(r.f.claude->sign_out_calls.load(), 0);
    EXPECT_THAT(added_accounts(r.f), ::testing::ElementsAre(kWork));
    EXPECT_TRUE(std::filesystem::exists(r.folder / "credentials"));
    EXPECT_TRUE(r.f.app->host->state.lock()->signing_out.empty());
}

// -- unpairing

TEST(Unpair, ATokenThatMayRemainStoredIsToldOnStandardErrorAndInTheLog)
{
    AppFixture f;
    Command pair = command_of(CommandKind::pair);
    pair.text = "brl_Q2xhdWRlQ29tbWFuZA";
    f.request(pair, 2);
    ASSERT_EQ(f.store->agent_token(), "brl_Q2xhdWRlQ29tbWFuZA");
    // A folder where the settings file belongs: the token cannot be taken
    // out of it.
    std::filesystem::remove(f.store->settings_path());
    // The folder inside makes it non-empty, so it cannot be cleared away by a plain remove either.
    std::filesystem::create_directories(f.store->settings_path() / "in the way");
    ::testing::internal::CaptureStderr();
    f.request(command_of(CommandKind::unpair));
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    // The store tells the failed save first, the unpairing what it means.
    ASSERT_TRUE(diagnostics.starts_with("settings: " + f.store->settings_path().string())) << diagnostics;
    // The line break at the front makes sure that the message starts a line of its own, after the
    // store's.
    const size_t unpair = diagnostics.find("\nunpair: the token may remain stored: settings: ");
    ASSERT_NE(unpair, std::string::npos) << diagnostics;
    // Skipping that line break leaves the rest of the output, which must be the newest log entry
    // and nothing more.
    EXPECT_EQ(log_texts(f).front() + "\n", diagnostics.substr(unpair + 1));
    // The diagnostics tell that a token may remain but must not contain it. The log entry equals
    // their last part, so this covers the entry as well.
    EXPECT_EQ(diagnostics.find("brl_Q2xhdWRlQ29tbWFuZA"), std::string::npos);
}
