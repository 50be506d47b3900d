/*
 * Runs the provider against a scripted program that stands in for the real agent, then checks what
 * comes back, which files appear on disk and what the program logged about its start and its
 * requests. A test normally builds the fake program first and then a fixture holding a provider
 * configured for that program's folder; coroutine results are awaited through `run`, and effects
 * that arrive later are polled with `eventually`. Sign-in state lives in two files per account, a
 * marker and a token, so many tests write or look for these directly. Table-driven tests build a
 * new fixture per case where leftover files or agents would affect the next one.
 */
#include "providers/antigravity/antigravity.h"

#include "providers/antigravity/antigravity_support.h"
#include "providers/turn_support.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <fmt/format.h>

#include <mutex>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace brelvane {
// GoogleTest finds this through argument-dependent lookup when a comparison of two plans fails, so
// it has to sit in the namespace of `UpdatePlan` and not in the unnamed one below. The kind is
// shown as its variant index; a plan without a command prints as just `{kind N}`.
void PrintTo(const UpdatePlan& plan, std::ostream* out)
{
    *out << "{kind " << plan.kind.index();
    if (plan.command) {
        *out << ", " << plan.command->label << " | " << plan.command->program;
        for (auto& arg : plan.command->args)
            *out << " " << arg;
        *out << (plan.command->built_in ? " (built in)" : "");
    }
    *out << "}";
}
}  // namespace brelvane

namespace {

// One client and its two-thread pool serve the whole test process. The pool is declared first
// because statics are destroyed in reverse order, so the client built on it goes away before it
// does.
const HttpClient& test_http()
{
    static asio::thread_pool pool(2);
    static HttpClient client(pool);
    return client;
}

// Short waits keep the tests quick, and the fixed clock lets a test compare the time in the
// sign-in marker as exact text.
AntigravityOptions fast_options()
{
    AntigravityOptions options;
    options.turns = fast_config();
    // Long enough that an agent is not stopped for idleness while a test still looks at its pid.
    // The idle test replaces this with 100 ms.
    options.turns.idle = 10min;
    options.sign_out_wait = 50ms;
    // 2026-01-05T07:08:09.010Z
    options.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1767596889010)); };
    return options;
}

// Ties a provider to one fake program and knows where that provider keeps its files. The fake is
// held by reference and used again in the destructor, so it must be declared before the fixture
// and outlive it.
struct Fixture {
    explicit Fixture(const FakeAgy& agy, AntigravityOptions options = fast_options())
        : agy(agy)
        , provider(std::make_shared<AntigravityProvider>(test_executor(), test_http(), std::move(options)))
    {
        // Sets the folder that the path helpers below are based on, and the version that the
        // provider reports to the agent as its client version.
        provider->configure(agy.provider_dir(), "3.1.4");
    }
    // Discovery leaves an agent running for later use, so it is stopped here, while the fake
    // program's object still exists.
    ~Fixture()
    {
        agy.keep_messages();
        provider->stop_processes();
    }
    fs::path runtime_dir() const { return agy.provider_dir() / "runtime"; }
    // Computes a path and creates nothing; the folder appears when a test or the provider first
    // writes into it.
    fs::path account() const { return agy.provider_dir() / "accounts" / "0123456789ab"; }
    // No account means the default one, whose marker lies directly in the provider folder. An
    // added account has the same layout inside its own folder, which keeps the two sign-ins apart.
    fs::path marker(const std::optional<fs::path>& account) const
    {
        return account ? *account / "signed-in.json" : agy.provider_dir() / "signed-in.json";
    }
    // The token lies two levels below the account's root: profile, then the agent's data folder,
    // which also holds settings.json. Tests go up from this path to reach both.
    fs::path token_file(const std::optional<fs::path>& account) const
    {
        fs::path profile = account ? *account / "profile" : agy.provider_dir() / "profile";
        return profile / "antigravity-acp" / "antigravity-oauth-token";
    }
    // A failed lookup is recorded as a test failure and gives an empty status, so the caller's
    // comparison still has a value to work with.
    AccountStatus status(std::optional<fs::path> account = std::nullopt) const
    {
        auto result = run(provider->account_status("agy", std::move(account)));
        EXPECT_TRUE(result.has_value());
        return result.has_value() ? *result : AccountStatus {};
    }

    const FakeAgy& agy;
    std::shared_ptr<AntigravityProvider> provider;
};

// The scripted program, linked as "agy" into `dir` with its own scenario.
fs::path place_agy(const fs::path& dir, const json& scenario = json::object())
{
    fs::create_directories(dir);
    // Throws if the link already exists, so a folder can be used once per test.
    fs::create_symlink(fixture("fake_agy.py"), dir / "agy");
    // The scenario sits beside the link, so two links to the same script can behave differently.
    write_text(dir / "scenario.json", scenario.dump());
    return dir / "agy";
}

// What the two sign-in callbacks have received. The test thread reads it while the login may still
// be running, so both fields are read and written under the mutex.
struct SignIn {
    std::mutex mutex;
    std::vector<std::string> links;
    std::string output;
};

// Each callback captures its own shared pointer, so the record stays alive for as long as the
// session holds the callbacks, even if the test has returned early.
SignInSession start_sign_in(Fixture& p, const std::optional<fs::path>& account, const std::shared_ptr<SignIn>& seen)
{
    return p.provider->sign_in(
        test_executor(), p.agy.executable(), account,
        [seen](const std::string& piece) {
            std::lock_guard lock(seen->mutex);
            seen->output += piece;
        },
        [seen](const std::string& link) {
            std::lock_guard lock(seen->mutex);
            seen->links.push_back(link);
        });
}

// Blocks until the login ends. The outer result says whether the task itself completed; the inner
// optional is empty when there is no exit code, as after a cancel or a failed start. A failed task
// gives -999, which matches none of the expected values 0, 1 or empty.
std::optional<int> exit_code(const SignInSession& session)
{
    auto ended = session.task.wait_blocking();
    EXPECT_TRUE(ended.has_value());
    return ended.has_value() ? *ended : std::optional<int>(-999);
}

// Leaves `currentValue` out entirely when there is no current choice, instead of sending null.
json select_option(std::string id, json choices, std::optional<std::string> current = std::nullopt)
{
    json option { { "type", "select" }, { "id", std::move(id) }, { "options", std::move(choices) } };
    if (current)
        option["currentValue"] = *current;
    return option;
}

// Both inner lists are pairs that begin with a string, which makes the JSON library build an
// object and not an array of arrays.
json choice(std::string value, std::string name) { return json { { "value", value }, { "name", name } }; }

std::vector<std::string> ids(const std::vector<ModelInfo>& models)
{
    std::vector<std::string> out;
    for (auto& model : models)
        out.push_back(model.id);
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity, models before discovery, install and latest version

TEST(AntigravityProvider, IdentityFlagsAndTheModelBeforeDiscovery)
{
    FakeAgy agy;
    Fixture p(agy);
    // The checks go through the base class, since that is the interface the identity and model
    // values belong to.
    const brelvane::Provider& base = *p.provider;
    EXPECT_EQ(base.provider_id(), "antigravity");
    EXPECT_EQ(base.display_name(), "Antigravity");
    EXPECT_EQ(base.vendor_name(), "Google");
    EXPECT_EQ(base.plan_name(), "Google");
    EXPECT_EQ(base.docs_url(), "https://antigravity.google/docs/getting-started");
    EXPECT_TRUE(base.private_sign_in());
    EXPECT_TRUE(base.opens_sign_in_url());
    EXPECT_TRUE(base.lists_models());
    // Before discovery there is a single placeholder row, and the default model names that same
    // row, so the two agree from the start.
    EXPECT_EQ(base.model_rows(), (std::vector { new_model_info("default", "Default model", {}, std::nullopt) }));
    EXPECT_EQ(base.default_model(), "default");
    EXPECT_EQ(p.provider->install_command(),
        (AgentCommand { .label = "Download the Antigravity CLI from Google (about 400 MB) and check its SHA-512.",
            .program = {},
            .args = {},
            .built_in = true }));
}

TEST(AntigravityProvider, AComputerWithoutABuildHasNoInstallAndNoLatestVersion)
{
    FakeAgy agy;
    AntigravityOptions options = fast_options();
    // Set directly, so that the outcome does not depend on the machine running the tests. Without
    // a matching build the install command is absent, and asking for the latest version fails with
    // a text of its own.
    options.releases.arch_word = "arm64";
    Fixture p(agy, options);
    EXPECT_EQ(p.provider->install_command(), std::nullopt);
    auto latest = run(p.provider->latest_version(UpdatePlan { .command = std::nullopt, .kind = BuiltIn {} }));
    ASSERT_FALSE(latest.has_value());
    EXPECT_EQ(latest.error().message, "Antigravity has no CLI build for this computer.");
}

TEST(AntigravityProvider, LatestVersionReadsTheReleaseManifest)
{
    TempDir served;
    LoopbackPeer server("static_http_peer.py", { served.path().string() });
    // 128 hex digits make the 512 bits of a SHA-512. They are upper case here, and the manifest is
    // still accepted.
    const std::string sha(128, 'A');
    const std::string prefix = "https://dl.example/antigravity-public/antigravity-cli/";
    // The version goes into the URL as well, so 1.14.2 gives a path containing 1.14.2-17. The case
    // with 1.14 therefore has a URL that agrees with its version, and what gets refused is the
    // two-part version itself.
    auto manifest = [&](const std::string& version) {
        return json { { "version", version }, { "sha512", sha },
            { "url", prefix + version + "-17/linux-x64/cli_linux_x64.tar.gz" } }
            .dump();
    };
    struct Case {
        std::optional<std::string> body;  // none: no manifest file (404)
        std::string expected;             // a version, or the failure text
        bool ok;
    };
    const std::string not_expected = "Google's release manifest was not what Brelvane Desktop expects.";
    // A missing file gives the same text as a malformed one: a 404 counts as an unexpected
    // manifest, unlike the failed connection tested after the loop.
    const std::vector<Case> cases {
        { manifest("1.14.2"), "1.14.2", true },
        { manifest("1.14"), not_expected, false },
        { R"({"version":"1.0.0"})", not_expected, false },
        { "not json", not_expected, false },
        { std::nullopt, not_expected, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.value_or("(missing)"));
        // Clears the previous case's manifest; otherwise the case without a body would be served
        // the one before it.
        fs::remove_all(served.path() / "manifests");
        if (c.body)
            write_text(served.path() / "manifests" / "linux_amd64.json", *c.body);
        FakeAgy agy;
        AntigravityOptions options = fast_options();
        options.releases.manifest_base = server.base() + "/manifests";
        options.releases.download_prefix = prefix;
        Fixture p(agy, options);
        auto latest = run(p.provider->latest_version(UpdatePlan { .command = std::nullopt, .kind = Undetermined {} }));
        // Has to stop the test on a mismatch, because the next line reads either the value or the
        // error according to what the case expects.
        ASSERT_EQ(latest.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *latest : latest.error().message, c.expected);
    }

    // A request that fails gives the client's own text.
    FakeAgy agy;
    AntigravityOptions options = fast_options();
    // Port 1 on the loopback address is expected to have no listener, so the connection itself
    // fails and no HTTP status is involved.
    options.releases.manifest_base = "http://127.0.0.1:1/manifests";
    Fixture p(agy, options);
    auto latest = run(p.provider->latest_version(UpdatePlan { .command = std::nullopt, .kind = Undetermined {} }));
    ASSERT_FALSE(latest.has_value());
    EXPECT_THAT(latest.error().message, ::testing::HasSubstr("127.0.0.1"));
}

// ---------------------------------------------------------------------------
// Finding, probing and updating the program

TEST(AntigravityProvider, FindExecutableTriesTheRuntimeFolderThenHomeThenPath)
{
    FakeAgy agy;
    Fixture p(agy);
    // Programs are added from the lowest priority to the highest: PATH, then home, then the
    // runtime folder. Each new one must win over those already there, which also shows that an
    // earlier answer is not remembered.
    fs::path home = agy.root() / "home";
    fs::path on_path = agy.root() / "path-bin";
    place_agy(on_path);
    // HOME and PATH are replaced so that a copy installed on the machine running the tests cannot
    // be found.
    ScopedEnv home_env("HOME", home.string());
    ScopedEnv path_env("PATH", on_path.string());

    EXPECT_EQ(p.provider->find_executable(), (on_path / "agy").string());
    place_agy(home / ".local" / "bin");
    EXPECT_EQ(p.provider->find_executable(), (home / ".local" / "bin" / "agy").string());
    place_agy(p.runtime_dir());
    EXPECT_EQ(p.provider->find_executable(), (p.runtime_dir() / "agy").string());
}

TEST(AntigravityProvider, ProbeVersionFallsBackToTheInstallRecordOnlyInTheRuntimeFolder)
{
    // `record` is written to the runtime folder in any case that has one, whether or not the
    // program is placed there; `expected` is empty when no version can be told.
    struct Case {
        std::string name;
        json scenario;
        std::optional<std::string> record;  // install.json; none: missing
        bool in_runtime;
        std::string expected;
    };
    // This program runs successfully, but its output has no dotted number to take as a version.
    const json silent { { "version_output", "agy (build abc)" } };
    const json failing { { "version_exit", 1 } };
    // The program's own answer wins: 1.2.3 is returned although the record says 9.9.9. The record
    // is used when the output has no version or the run fails, and its text is returned whole, as
    // with 1.14.2-rc.1. In the "elsewhere" case a valid record exists but belongs to the runtime
    // copy, so the result is empty.
    const std::vector<Case> cases {
        { "the program's answer", json::object(), R"({"version":"9.9.9"})", true, "1.2.3" },
        { "no dotted version", silent, R"({"sha512":"x","version":"1.14.2"})", true, "1.14.2" },
        { "a failing run", failing, R"({"version":"1.14.2-rc.1"})", true, "1.14.2-rc.1" },
        { "elsewhere", silent, R"({"version":"1.14.2"})", false, "" },
        { "no record", silent, std::nullopt, true, "" },
        { "record not JSON", silent, "1.14.2", true, "" },
        { "version not text", silent, R"({"version":1})", true, "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgy agy;
        Fixture p(agy);
        fs::create_directories(p.runtime_dir());
        if (c.record)
            write_text(p.runtime_dir() / "install.json", *c.record);
        fs::path program = place_agy(c.in_runtime ? p.runtime_dir() : agy.root() / "elsewhere", c.scenario);
        EXPECT_EQ(run(p.provider->probe_version(program.string())), c.expected);
    }
}

TEST(AntigravityProvider, UpdatePlans)
{
    FakeAgy agy;
    Fixture p(agy);
    fs::path home = agy.root() / "home";
    // The vendor's installer leaves a real file there, not a link.
    fs::path home_program = home / ".local" / "bin" / "agy";
    write_text(home_program, "#!/bin/sh\n");
    fs::path runtime_program = place_agy(p.runtime_dir());
    fs::path other = place_agy(agy.root() / "other");
    // A second home whose program is a link. The path has the shape of a vendor install, yet the
    // plan must stay undetermined, because the file there is not a regular one.
    fs::path linked_home = agy.root() / "home2";
    fs::create_directories(linked_home / ".local" / "bin");
    fs::create_symlink(other, linked_home / ".local" / "bin" / "agy");

    const UpdatePlan built_in { .command = AgentCommand { .label = "Download from Google, SHA-512 checked",
                                    .program = {},
                                    .args = {},
                                    .built_in = true },
        .kind = BuiltIn {} };
    // The vendor's copy updates itself, so the command runs the very path that was found, with the
    // single argument `update`.
    auto vendor = [](std::string program) {
        return UpdatePlan {
            .command = AgentCommand { .label = "agy update", .program = program, .args = { "update" }, .built_in = false },
            .kind = VendorInstaller {},
        };
    };
    const UpdatePlan undetermined { .command = std::nullopt, .kind = Undetermined {} };

    struct Case {
        std::string home;
        std::string program;
        UpdatePlan expected;
    };
    // The pairs differ in HOME as well as in the program, as the vendor location is derived from
    // HOME. Two trailing slashes on HOME must not prevent the match.
    const std::vector<Case> cases {
        { home.string(), runtime_program.string(), built_in },
        // The runtime copy stays built in even when HOME points at it.
        { p.runtime_dir().parent_path().string(), runtime_program.string(), built_in },
        { home.string(), home_program.string(), vendor(home_program.string()) },
        { home.string() + "//", home_program.string(), vendor(home_program.string()) },
        { home.string(), other.string(), undetermined },
        { linked_home.string(), (linked_home / ".local" / "bin" / "agy").string(), undetermined },
    };
    // Prepares the second case: with HOME set to the provider folder, the vendor location is a
    // link to the runtime copy. The runtime rule has to win there.
    fs::create_directories(p.runtime_dir().parent_path() / ".local" / "bin");
    fs::create_symlink(runtime_program, p.runtime_dir().parent_path() / ".local" / "bin" / "agy");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.home + " " + c.program);
        ScopedEnv home_env("HOME", c.home);
        EXPECT_EQ(p.provider->update_plan(c.program), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Sign-in and accounts

TEST(AntigravitySignIn, ALoginThatSucceedsWritesTheMarkerAndRunsWithoutADisplay)
{
    // Both variables are set here so that their absence in the program's logged environment proves
    // the provider removed them, even on a machine without a display.
    ScopedEnv display("DISPLAY", ":0");
    ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-0");
    for (bool added : { false, true }) {
        SCOPED_TRACE(added ? "added account" : "default account");
        FakeAgy agy(json { { "login_email", "ada@example.com" } });
        Fixture p(agy);
        std::optional<fs::path> account;
        if (added)
            account = p.account();
        auto seen = std::make_shared<SignIn>();
        auto session = start_sign_in(p, account, seen);
        EXPECT_EQ(exit_code(session), 0);
        // The marker is on disk once the session's task has ended.
        EXPECT_EQ(read_text(p.marker(account)), R"({"at":"2026-01-05T07:08:09.010Z"})");
        // The marker just compared holds a time and no e-mail, so the address in the status has to
        // come from the token that the login left behind.
        EXPECT_EQ(p.status(account), (AccountStatus { "ada@example.com", "Google account", true, false }));
        // Looks at the account that was not signed in: the default one when the added one logged
        // in, and the other way round.
        EXPECT_FALSE(fs::exists(p.marker(added ? std::nullopt : std::optional(p.account()))));

        auto log = agy.only_process();
        // Two steps up from the token file is the profile folder, the value the program must
        // receive both as an argument and as GEMINI_HOME.
        fs::path profile = p.token_file(account).parent_path().parent_path();
        EXPECT_EQ(log.start["argv"],
            json({ "acp", "--gemini-dir", profile.string(), "--app-data-dir", "antigravity-acp", "--login" }));
        EXPECT_FALSE(log.start["env"].contains("DISPLAY"));
        EXPECT_FALSE(log.start["env"].contains("WAYLAND_DISPLAY"));
        EXPECT_EQ(log.start["env"]["GEMINI_HOME"], profile.string());
        // The program logs the settings as it finds them at its start, so the provider must have
        // written the file before launching it.
        EXPECT_EQ(log.start["settings"], R"({"auth":{"type":"oauth-personal"}})");
        std::lock_guard lock(seen->mutex);
        ASSERT_EQ(seen->links.size(), 1u);
        EXPECT_TRUE(seen->links[0].starts_with("https://accounts.google.com/o/oauth2/auth?client_id=agy"));
        EXPECT_THAT(seen->output, ::testing::HasSubstr("Signed in."));
    }
}

TEST(AntigravitySignIn, APastedCodeReachesTheProgram)
{
    FakeAgy agy(json { { "login", "code" } });
    Fixture p(agy);
    auto seen = std::make_shared<SignIn>();
    auto session = start_sign_in(p, std::nullopt, seen);
    // Waits for the prompt before sending the code, so the input arrives at a program that has
    // already started and asked for it.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen->mutex);
        return seen->output.find("Paste the code") != std::string::npos;
    }));
    session.input.push("4/0AbCd\n");
    EXPECT_EQ(exit_code(session), 0);
    EXPECT_TRUE(fs::exists(p.marker(std::nullopt)));
    // Reads the raw log, one file per process named after its pid, to check the input exactly as
    // the program recorded it.
    std::ifstream in(agy.bin() / fmt::format("log-{}.jsonl", agy.only_process().start["pid"].get<int>()));
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In a raw string `\n` is a backslash and a letter, which is how JSON writes a newline. The
    // match shows that the code arrived with its line end intact.
    EXPECT_THAT(all, ::testing::HasSubstr(R"({"code": "4/0AbCd\n"})"));
}

TEST(AntigravitySignIn, AFailedCancelledOrUnstartableLoginLeavesNoMarker)
{
    {
        SCOPED_TRACE("exit 1");
        FakeAgy agy(json { { "login", "fail" } });
        Fixture p(agy);
        auto session = start_sign_in(p, std::nullopt, std::make_shared<SignIn>());
        EXPECT_EQ(exit_code(session), 1);
        EXPECT_FALSE(fs::exists(p.marker(std::nullopt)));
        EXPECT_FALSE(p.status().signed_in);
    }
    {
        SCOPED_TRACE("cancelled");
        FakeAgy agy(json { { "login", "hang" } });
        Fixture p(agy);
        auto session = start_sign_in(p, std::nullopt, std::make_shared<SignIn>());
        // The program creates this file once it is waiting. Cancelling before that could test a
        // login that had not properly begun.
        ASSERT_TRUE(eventually([&] { return agy.exists("login-waiting"); }));
        int pid = agy.only_process().start["pid"];
        session.cancel.cancel();
        // A cancelled login ends normally without an exit code; it is not reported as a failed
        // task.
        EXPECT_EQ(exit_code(session), std::nullopt);
        EXPECT_FALSE(fs::exists(p.marker(std::nullopt)));
        // Polled, because the process may take a moment to disappear after the session's task has
        // ended.
        EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
    }
    {
        SCOPED_TRACE("cannot start");
        FakeAgy agy;
        Fixture p(agy);
        auto seen = std::make_shared<SignIn>();
        // Calls the provider directly because the helper would pass the fake program's real path.
        // A program that cannot be started still gives a task that completes, with no exit code;
        // the reason reaches the user through the output callback.
        auto session = p.provider->sign_in(
            test_executor(), (agy.root() / "missing" / "agy").string(), std::nullopt,
            [seen](const std::string& piece) {
                std::lock_guard lock(seen->mutex);
                seen->output += piece;
            },
            [](const std::string&) {});
        EXPECT_EQ(exit_code(session), std::nullopt);
        EXPECT_FALSE(fs::exists(p.marker(std::nullopt)));
        std::lock_guard lock(seen->mutex);
        EXPECT_FALSE(seen->output.empty());
    }
}

TEST(AntigravityAccounts, StatusFromTheMarkerAndTheAgentsToken)
{
    struct Case {
        std::string name;
        std::optional<std::string> marker;
        std::optional<std::string> token;
        AccountStatus expected;
    };
    const AccountStatus signed_out { "", "", false, false };
    auto signed_in = [](std::string email) { return AccountStatus { std::move(email), "Google account", true, false }; };
    // The marker alone decides whether the account is signed in, and it may be JSON of another
    // type than an object, such as `[1]`. The e-mail is taken from the token first, then from the
    // marker, and is otherwise empty: a@x beats m@x, while an empty or unreadable token value
    // falls back to m@x.
    const std::vector<Case> cases {
        { "no marker", std::nullopt, R"({"id_token_email":"a@x"})", signed_out },
        { "marker not JSON", "at 5pm", R"({"id_token_email":"a@x"})", signed_out },
        { "empty marker", "", std::nullopt, signed_out },
        { "marker without token", "{}", std::nullopt, signed_in("") },
        { "marker is any JSON", "[1]", std::nullopt, signed_in("") },
        { "token e-mail", R"({"email":"m@x"})", R"({"id_token_email":"a@x"})", signed_in("a@x") },
        { "empty token e-mail", R"({"email":"m@x"})", R"({"id_token_email":""})", signed_in("m@x") },
        { "token not an object", R"({"email":"m@x"})", R"(["a@x"])", signed_in("m@x") },
        { "token not JSON", R"({"email":"m@x"})", "garbage", signed_in("m@x") },
        { "marker e-mail not text", R"({"email":7})", std::nullopt, signed_in("") },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgy agy;
        Fixture p(agy);
        // The same files are given to the default and the added account before either is read, so
        // both layouts must lead to the same status.
        for (const std::optional<fs::path>& account : { std::optional<fs::path>(), std::optional(p.account()) }) {
            if (c.marker)
                write_text(p.marker(account), *c.marker);
            if (c.token)
                write_text(p.token_file(account), *c.token);
        }
        EXPECT_EQ(p.status(), c.expected);
        EXPECT_EQ(p.status(p.account()), c.expected);
    }
}

TEST(AntigravityAccounts, SignOutDeletesOnlyThatAccountsSignInAndStopsOnlyItsAgent)
{
    FakeAgy agy(json { { "config_options", json::array() } });
    AntigravityOptions options = fast_options();
    // Waiting this long would show as a hung test: an account without a
    // running agent must not wait at all.
    options.sign_out_wait = 10min;
    Fixture p(agy, options);
    std::optional<fs::path> added = p.account();
    for (const auto& account : { std::optional<fs::path>(), added }) {
        write_text(p.marker(account), "{}");
        write_text(p.token_file(account), R"({"id_token_email":"a@x"})");
    }
    // No discovery has run, so neither account has an agent to stop and the sign-out goes straight
    // to deleting files.
    auto signed_out = run(p.provider->sign_out("agy", added));
    ASSERT_TRUE(signed_out.has_value()) << signed_out.error().message;
    EXPECT_FALSE(fs::exists(p.marker(added)));
    EXPECT_FALSE(fs::exists(p.token_file(added)));
    EXPECT_TRUE(p.status().signed_in);
    EXPECT_EQ(p.status().email, "a@x");

    // Both files already gone: still a success.
    EXPECT_TRUE(run(p.provider->sign_out("agy", added)).has_value());
}

TEST(AntigravityAccounts, SignOutStopsTheAccountsAgentFirst)
{
    FakeAgy agy(json { { "config_options", json::array() } });
    Fixture p(agy);
    std::optional<fs::path> added = p.account();
    for (const auto& account : { std::optional<fs::path>(), added }) {
        // Discovery is what starts an agent for an account, and it stays up afterwards. Running it
        // for both gives two separate processes to tell apart.
        ASSERT_TRUE(run(p.provider->discover_models(agy.executable(), agy.workspace(), account)).has_value());
        write_text(p.marker(account), "{}");
        write_text(p.token_file(account), "{}");
    }
    // Agents are looked up by account path, with the empty string standing for the default
    // account.
    auto default_pid = p.provider->agent_pid("");
    auto added_pid = p.provider->agent_pid(added->string());
    ASSERT_TRUE(default_pid && added_pid);

    ASSERT_TRUE(run(p.provider->sign_out("agy", std::nullopt)).has_value());
    // The provider has forgotten the agent by the time the sign-out returns, whereas the exit of
    // the process itself is waited for.
    EXPECT_EQ(p.provider->agent_pid(""), std::nullopt);
    EXPECT_TRUE(eventually([&] { return process_gone(static_cast<int>(*default_pid)); }));
    EXPECT_FALSE(fs::exists(p.marker(std::nullopt)));
    EXPECT_FALSE(fs::exists(p.token_file(std::nullopt)));
    // The profile's settings stay for the next sign-in.
    EXPECT_TRUE(fs::exists(p.token_file(std::nullopt).parent_path() / "settings.json"));

    // The same pid as before means the other account's agent was neither stopped nor replaced.
    EXPECT_EQ(p.provider->agent_pid(added->string()), added_pid);
    EXPECT_FALSE(process_gone(static_cast<int>(*added_pid)));
    EXPECT_TRUE(fs::exists(p.marker(added)));
    EXPECT_TRUE(fs::exists(p.token_file(added)));
}

TEST(AntigravityAccounts, AFileThatCannotBeDeletedFailsTheSignOut)
{
    FakeAgy agy;
    Fixture p(agy);
    // A folder in the marker's place makes deleting it as a file fail; on Linux that is error 21.
    fs::create_directories(p.marker(std::nullopt) / "inside");
    write_text(p.token_file(std::nullopt), "{}");
    auto signed_out = run(p.provider->sign_out("agy", std::nullopt));
    ASSERT_FALSE(signed_out.has_value());
    EXPECT_EQ(signed_out.error().message, "Antigravity's sign-in could not be deleted: Is a directory (os error 21)");
    // The sign-out gives up at the marker and does not go on to the token, so a failure here
    // leaves the token in place.
    EXPECT_TRUE(fs::exists(p.token_file(std::nullopt)));
}

// ---------------------------------------------------------------------------
// Model discovery

TEST(AntigravityModels, LearnedFromTheSessionsOptions)
{
    const json pro_flash = json::array({ choice("pro", "Gemini Pro"), choice("flash", "Gemini Flash") });
    const json levels = select_option("thought_level", json::array({ choice("low", "Low"), choice("high", "High") }), "high");
    // `ids` and `labels` are read in parallel and need the same length. Empty `ids` means that no
    // result at all is expected, not an empty list of models.
    struct Case {
        std::string name;
        json options;
        std::vector<std::string> ids;
        std::vector<std::string> labels;
        std::string default_model;
        std::vector<std::string> efforts;
        std::optional<std::string> default_effort;
    };
    // Groups are flattened into one list, and a choice without a usable name is labelled with its
    // value. Choices whose value is empty or not text are dropped. A missing or unknown current
    // model falls back to the first usable one: `gone` becomes `pro`. A level behaves differently:
    // with `max` not on offer, the default effort stays empty while `low` is still listed.
    const std::vector<Case> cases {
        { "models and levels", json::array({ select_option("model", pro_flash, "flash"), levels }),
            { "pro", "flash" }, { "Gemini Pro", "Gemini Flash" }, "flash", { "low", "high" }, "high" },
        { "a group of choices",
            json::array({ select_option("model",
                json::array({ json { { "name", "Gemini" },
                    { "options", json::array({ choice("pro", "Gemini Pro"), json { { "value", "flash" } } }) } } })) }),
            { "pro", "flash" }, { "Gemini Pro", "flash" }, "pro", {}, std::nullopt },
        { "unusable choices skipped",
            json::array({ select_option("model",
                json::array({ choice("", "Empty"), json { { "value", 3 }, { "name", "Number" } }, choice("pro", "") }),
                "gone") }),
            { "pro" }, { "pro" }, "pro", {}, std::nullopt },
        { "found by category",
            json::array({ json { { "type", "select" }, { "id", "llm" }, { "category", "model" },
                { "options", pro_flash }, { "currentValue", "pro" } } }),
            { "pro", "flash" }, { "Gemini Pro", "Gemini Flash" }, "pro", {}, std::nullopt },
        { "a current level not offered",
            json::array({ select_option("model", pro_flash),
                select_option("thought_level", json::array({ choice("low", "Low") }), "max") }),
            { "pro", "flash" }, { "Gemini Pro", "Gemini Flash" }, "pro", { "low" }, std::nullopt },
        { "not a select", json::array({ json { { "type", "text" }, { "id", "model" }, { "options", pro_flash } } }),
            {}, {}, "", {}, std::nullopt },
        { "no choices", json::array({ select_option("model", json::array()) }), {}, {}, "", {}, std::nullopt },
        { "not a list", json { { "model", pro_flash } }, {}, {}, "", {}, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto learned = models_from_config_options(c.options);
        if (c.ids.empty()) {
            EXPECT_EQ(learned.has_value(), false);
            continue;
        }
        ASSERT_TRUE(learned.has_value());
        std::vector<ModelInfo> expected;
        // The thought level is an option of the session and not of one model, so the same efforts
        // and default are expected on each model.
        for (size_t i = 0; i < c.ids.size(); ++i)
            expected.push_back(new_model_info(c.ids[i], c.labels[i], c.efforts, c.default_effort));
        EXPECT_EQ(learned->models, expected);
        EXPECT_EQ(learned->default_model, c.default_model);
    }
}

TEST(AntigravityModels, DiscoveryReplacesTheCacheAndClosesItsSessionWhenTheAgentCan)
{
    const json options = json::array({ select_option("model",
        json::array({ choice("pro", "Gemini Pro"), choice("flash", "Gemini Flash") }), "flash") });
    // An empty `closed_id` accepts a generated id beginning with `s-`; otherwise the id must match
    // exactly.
    struct Case {
        std::string name;
        json scenario;
        bool closed;
        std::string closed_id;
    };
    // Closing is announced by an object, even an empty one. The value false in the next scenario
    // counts as not announced.
    const json close_object { { "loadSession", true }, { "sessionCapabilities", { { "close", json::object() } } } };
    const json close_false { { "loadSession", true }, { "sessionCapabilities", { { "close", false } } } };
    const std::vector<Case> cases {
        { "close announced", { { "config_options", options }, { "capabilities", close_object } }, true, "" },
        { "close false", { { "config_options", options }, { "capabilities", close_false } }, false, "" },
        { "no capability", { { "config_options", options } }, false, "" },
        { "numeric session id",
            { { "config_options", options }, { "capabilities", close_object }, { "new_session", "number" } }, true,
            "4242" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeAgy agy(c.scenario);
        Fixture p(agy);
        auto discovered = run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt));
        ASSERT_TRUE(discovered.has_value()) << discovered.error().message;
        EXPECT_EQ(ids(p.provider->model_rows()), (std::vector<std::string> { "pro", "flash" }));
        EXPECT_EQ(p.provider->default_model(), "flash");

        ProcessLog log;
        if (c.closed) {
            // The close request may be logged after discovery has returned, so the log is read
            // afresh on each attempt.
            ASSERT_TRUE(eventually([&] { return agy.only_process().requests("session/close").size() == 1; }));
            log = agy.only_process();
            auto created = log.requests("session/new");
            ASSERT_EQ(created.size(), 1u);
            EXPECT_EQ(created[0]["params"], json({ { "cwd", agy.workspace() }, { "mcpServers", json::array() } }));
            // The conversion to a string throws if the field holds a number. In the numeric case
            // the agent's id must therefore be sent back as the text "4242".
            std::string id = log.requests("session/close")[0]["params"]["sessionId"];
            if (!c.closed_id.empty())
                EXPECT_EQ(id, c.closed_id);
            else
                EXPECT_TRUE(id.starts_with("s-"));
        } else {
            log = agy.only_process();
            EXPECT_EQ(log.requests("session/close").size(), 0u);
        }
    }
}

TEST(AntigravityModels, AnAnswerWithoutModelsKeepsTheCache)
{
    const json options = json::array({ select_option("model", json::array({ choice("pro", "Gemini Pro") })) });
    FakeAgy agy(json { { "config_options", options } });
    Fixture p(agy);
    ASSERT_TRUE(run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt)).has_value());
    EXPECT_EQ(ids(p.provider->model_rows()), std::vector<std::string> { "pro" });

    // The new scenario offers no options, and stopping the agent makes the next discovery start a
    // process that runs with it. That discovery still succeeds; an answer without models is not an
    // error and must not empty the list learned before.
    agy.set_scenario(json::object());
    p.provider->stop_processes();
    ASSERT_TRUE(run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt)).has_value());
    EXPECT_EQ(ids(p.provider->model_rows()), std::vector<std::string> { "pro" });
    EXPECT_EQ(p.provider->default_model(), "pro");
}

TEST(AntigravityModels, FailuresLeaveTheCacheAndGiveTheirTexts)
{
    {
        SCOPED_TRACE("cannot start");
        FakeAgy agy;
        Fixture p(agy);
        auto discovered = run(p.provider->discover_models(
            (agy.root() / "missing" / "agy").string(), agy.workspace(), std::nullopt));
        ASSERT_FALSE(discovered.has_value());
        EXPECT_EQ(discovered.error().message, "No such file or directory (os error 2)");
    }
    {
        SCOPED_TRACE("session/new refused");
        FakeAgy agy(json { { "new_session", "error" } });
        Fixture p(agy);
        auto discovered = run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt));
        ASSERT_FALSE(discovered.has_value());
        // The expected text is built with the provider's own conversion from the agent's message
        // and code, so this checks that the conversion is applied, not how it words the result.
        EXPECT_EQ(discovered.error().message,
            antigravity_error_text(RpcError("Session could not be created: quota exhausted", -32603)).text);
        EXPECT_EQ(p.provider->default_model(), "default");
    }
    {
        SCOPED_TRACE("not signed in");
        FakeAgy agy(json { { "authenticate", "error" } });
        Fixture p(agy);
        auto discovered = run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt));
        ASSERT_FALSE(discovered.has_value());
        EXPECT_EQ(discovered.error().message,
            antigravity_error_text(RpcError("Authentication required", -32000)).text);
        // An agent that refuses authentication is not kept, so a later attempt after signing in
        // cannot land on it.
        EXPECT_EQ(p.provider->agent_pid(""), std::nullopt);
    }
}

TEST(AntigravityModels, TheDiscoveryProcessGoesIdleAfterwards)
{
    FakeAgy agy(json { { "config_options", json::array() } });
    AntigravityOptions options = fast_options();
    options.turns.idle = 100ms;
    Fixture p(agy, options);
    ASSERT_TRUE(run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt)).has_value());
    int pid = agy.only_process().start["pid"];
    // Two things have to happen, in whichever order: the process exits, and the provider stops
    // listing an agent for the default account.
    EXPECT_TRUE(eventually([&] { return process_gone(pid) && !p.provider->agent_pid(""); }));
}

TEST(AntigravityProvider, ConfiguringAgainMovesLaterLaunchesToTheNewFolder)
{
    FakeAgy agy(json { { "config_options", json::array() } });
    Fixture p(agy);
    fs::path moved = agy.root() / "moved" / "antigravity";
    // The second call comes before a launch, so the agent's folder and the client version must
    // both come from it.
    p.provider->configure(moved, "3.2.0");
    ASSERT_TRUE(run(p.provider->discover_models(agy.executable(), agy.workspace(), std::nullopt)).has_value());
    auto log = agy.only_process();
    // Index 2 follows `acp` and `--gemini-dir`, so this is the profile folder the program was told
    // to use.
    EXPECT_EQ(log.start["argv"][2], (moved / "profile").string());
    EXPECT_EQ(log.requests("initialize").at(0)["params"]["clientInfo"]["version"], "3.2.0");
    EXPECT_TRUE(fs::exists(moved / "profile" / "antigravity-acp" / "settings.json"));
    // The first folder was configured but not used for a launch, so no profile may have been
    // created in it.
    EXPECT_FALSE(fs::exists(agy.provider_dir() / "profile"));
}
