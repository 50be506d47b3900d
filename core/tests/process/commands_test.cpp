/*
 * Checks against real child processes how commands are started, read, limited, cancelled and
 * reaped, and tests the text filters on their output directly. Captured runs go through `run()`
 * and return both streams and an exit code at once, while streamed and interactive commands go
 * through `launch()` or a direct call, pass output to a callback and end as a task. A `Collector`
 * shared between callback and test gathers the pieces. Fixture scripts leave pids and marker files
 * in a `TempDir`, which the tests poll for, since signals and exits arrive in their own time.
 */
#include "base/runtime.h"
#include "process/commands.h"
#include "test_support.h"

#include <gmock/gmock.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <re2/re2.h>
#include <sstream>
#include <stdlib.h>
#include <sys/syscall.h>
#include <system_error>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// A vendor credential in the app's environment: stripped from agent
// commands, inherited by install commands. Set before the runtime starts.
const bool kVendorVariableSet = [] {
    ::setenv("OPENAI_API_KEY", "sk-brelvane-test", 1);
    return true;
}();

// The UTF-8 bytes of U+FFFD, expected wherever a child wrote a byte that is not valid UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

// Output pieces as the callback received them.
struct Collector {
    // Guards `pieces`, which the callback appends to while the test may be reading. `delay` is
    // read without it, so set `delay` before the command starts.
    std::mutex mutex;
    std::vector<std::string> pieces;
    // A slow consumer, so that output is still in flight when the child exits.
    std::chrono::milliseconds delay { 0 };

    // Joins the pieces under the lock, for tests that don't care where the output was split. Use
    // `snapshot()` when the number or size of the pieces matters.
    std::string text()
    {
        std::lock_guard lock(mutex);
        std::string all;
        for (const auto& piece : pieces)
            all += piece;
        return all;
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return pieces;
    }
};

// The callback shares ownership of the collector, so a late piece still has somewhere to go after
// the test has dropped its own pointer. It sleeps before taking the lock, so a slow consumer holds
// up the command but not a test that reads the pieces meanwhile.
OutputCallback collect_into(const std::shared_ptr<Collector>& collector)
{
    return [collector](const std::string& piece) {
        std::this_thread::sleep_for(collector->delay);
        std::lock_guard lock(collector->mutex);
        collector->pieces.push_back(piece);
    };
}

// Links arrive as strings just like output, so each entry in the collector's `pieces` is one
// reported link and `snapshot()` gives the list of reports.
LinkCallback collect_links(const std::shared_ptr<Collector>& collector) { return collect_into(collector); }

// ---------------------------------------------------------------------------
// Captured runs

struct ShRun {
    CapturedOutput output;
    // Stays 0 when the script never got to write its pid, so check it before asking about the
    // process.
    int pid = 0;
};

// `script` under /bin/sh, which first notes its pid in a file.
ShRun run_sh(const TempDir& dir, const std::string& script, std::chrono::milliseconds limit = 10s)
{
    auto pid_file = (dir.path() / "sh.pid").string();
    // Cases in one test share a directory. Without this a script that fails to start would leave
    // the previous case's pid to be read as its own.
    std::filesystem::remove(pid_file);
    ShRun result;
    // With `-c`, the argument after the script becomes `$0` and the next one `$1`, hence the
    // filler "sh" before the pid file. `$$` is the pid of the shell itself, which is the direct
    // child of the run.
    result.output = run(run_cli_captured(
        "/bin/sh", { "-c", "echo $$ > \"$1\"; " + script, "sh", pid_file }, std::nullopt, limit, 200ms));
    std::istringstream(read_text(pid_file)) >> result.pid;
    return result;
}

TEST(CapturedRun, MissingProgramGivesTheSystemErrorAndNoCode)
{
    // One program is given by path and one by bare name, so both a failed direct start and a
    // failed search must end in the same ENOENT text. The version probe turns the same failure
    // into an empty string.
    for (std::string program : { "/nonexistent/brelvane-missing", "brelvane-missing-program" }) {
        SCOPED_TRACE(program);
        auto output = run(run_cli_captured(program, { "--version" }, std::nullopt, 10s));
        EXPECT_EQ(output.stdout_text, "");
        EXPECT_EQ(output.stderr_text, os_error_text(ENOENT));
        EXPECT_EQ(output.code, std::nullopt);
        EXPECT_EQ(run(probe_cli_version(program, { "--version" })), "");
    }
}

TEST(CapturedRun, OutputAndExitCodeAsTheChildLeftThem)
{
    struct Case {
        std::string script;
        std::string out;
        std::string err;
        std::optional<int> code;
    };
    // Output is kept untrimmed, as the spaces and double newline of the first case show. In the
    // third, `\377` (byte 0xFF) and `\300` (byte 0xC0 with no continuation byte) each become one
    // replacement character, and the valid bytes around them survive. A child killed by a signal
    // has no exit code, but the "partial" it wrote before is still returned.
    const Case cases[] = {
        { "printf ' out \\n\\n'; printf 'err\\n' >&2; exit 7", " out \n\n", "err\n", 7 },
        { "exit 0", "", "", 0 },
        { "printf 'a\\377b\\n'; printf '\\300\\n' >&2", "a" + kReplacement + "b\n", kReplacement + "\n", 0 },
        { "printf partial; kill -KILL $$", "partial", "", std::nullopt },
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto result = run_sh(dir, c.script);
        EXPECT_EQ(result.output.stdout_text, c.out);
        EXPECT_EQ(result.output.stderr_text, c.err);
        EXPECT_EQ(result.output.code, c.code);
        // With a pid of 0 the next check would say nothing about the child, so the test stops
        // here.
        ASSERT_GT(result.pid, 0);
        EXPECT_TRUE(process_gone(result.pid)) << "the child is reaped by the time the run ends";
    }
}

// Without a map the child gets the inherited environment minus the vendor variable. With one, the
// map's entry arrives and the vendor variable still doesn't.
TEST(CapturedRun, EnvironmentIsTheCleanedOneUnlessGiven)
{
    ASSERT_TRUE(kVendorVariableSet);
    // An unset variable expands to nothing in the shell, so the brackets make its absence visible:
    // "[][1]" means no key and ONLY_THIS set to 1.
    std::vector<std::string> args = { "-c", "printf '[%s][%s]' \"$OPENAI_API_KEY\" \"$ONLY_THIS\"" };
    auto cleaned = run(run_cli_captured("/bin/sh", args, std::nullopt, 10s));
    EXPECT_EQ(cleaned.stdout_text, "[][]");
    auto given = run(run_cli_captured("/bin/sh", args, EnvMap { { "ONLY_THIS", "1" } }, 10s));
    EXPECT_EQ(given.stdout_text, "[][1]");
}

TEST(CapturedRun, LargeOutputOnBothPipesAtOnce)
{
    // The script fills both pipes, so reading one to its end before starting on the other would
    // leave the child blocked. Each stream must come to 16 << 20 = 16,777,216 bytes.
    auto output = run(run_cli_captured(fixture("flood.py"), {}, std::nullopt, 60s));
    EXPECT_EQ(output.code, 0) << output.stderr_text.substr(0, 200);
    EXPECT_EQ(output.stdout_text.size(), 16u << 20);
    EXPECT_EQ(output.stderr_text.size(), 16u << 20);
    // stdout carries just 'o' and stderr just 'e', so a single foreign character would show that
    // the streams were mixed or damaged.
    EXPECT_EQ(output.stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(output.stderr_text.find_first_not_of('e'), std::string::npos);
}

TEST(CapturedRun, EachStreamKeepsAtMostItsCap)
{
    // flood.py writes 16 MiB to each pipe and stalls unless both are drained
    // to the end; only the first bytes up to the cap are kept.
    constexpr size_t kCap = 1 << 20;
    // The cap of 1 << 20 is a sixteenth of what each pipe carries, so 15 MiB per stream must be
    // read and dropped. Exit code 0 shows that reading went on past the cap.
    auto output = run(run_cli_captured(fixture("flood.py"), {}, std::nullopt, 60s, 200ms, kCap));
    EXPECT_EQ(output.code, 0) << output.stderr_text.substr(0, 200);
    EXPECT_EQ(output.stdout_text.size(), kCap);
    EXPECT_EQ(output.stderr_text.size(), kCap);
    EXPECT_EQ(output.stdout_text.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(output.stderr_text.find_first_not_of('e'), std::string::npos);

    // Output below the cap, and exactly at it, is kept whole.
    struct Case {
        size_t cap;
        std::string out;
        std::string err;
    };
    // The child writes 5 bytes to stdout and 6 to stderr. Cap 5 keeps "12345" whole and cuts
    // "abcdef" to "abcde"; cap 6 keeps both; cap 0 keeps nothing. The exit code is 0 each time, so
    // cutting output is not an error.
    for (const auto& c : { Case { 5, "12345", "abcde" }, Case { 6, "12345", "abcdef" }, Case { 0, "", "" } }) {
        auto result = run(run_cli_captured("/bin/sh", { "-c", "printf 12345; printf abcdef >&2" }, std::nullopt, 10s, 200ms, c.cap));
        EXPECT_EQ(result.stdout_text, c.out) << c.cap;
        EXPECT_EQ(result.stderr_text, c.err) << c.cap;
        EXPECT_EQ(result.code, 0) << c.cap;
    }
}

TEST(CapturedRun, NeverEndingChildTimesOutAndItsGroupIsStopped)
{
    TempDir dir;
    // The limit leaves a loaded machine time to start the script's group.
    auto output = run(run_cli_captured(
        fixture("hang_group.py"), { dir.path().string(), "exit", "0" }, std::nullopt, 3s, 300ms));
    EXPECT_EQ(output.stdout_text, "") << "what was read before the limit is dropped";
    EXPECT_EQ(output.stderr_text, "timed out");
    EXPECT_EQ(output.code, std::nullopt);

    // The run is already over here, so the pids come from what the script noted in the directory.
    // The marker files and the grandchild's end are polled for because the run's return doesn't
    // wait for them.
    auto pids = wait_for_group(dir.path());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "child-term"); }));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "grandchild-term"); }))
        << "SIGTERM goes to the whole group";
    EXPECT_TRUE(eventually([&] { return process_gone(pids.child); })) << "the child is reaped, no zombie";
    // The grandchild is not our child, so someone else has to reap it. `process_dead` also accepts
    // an exited process that is not reaped yet, while `process_gone` demands that it has been
    // reaped.
    EXPECT_TRUE(eventually([&] { return process_dead(pids.grandchild); }));
}

TEST(CapturedRun, ChildWaitingForInputEndsOnlyByTheLimit)
{
    TempDir dir;
    // The shell blocks in `read` because its input is left open with nothing in it. Were the input
    // closed at the start, `read` would return at once and the run would end with "got " and an
    // exit code instead of the limit.
    auto result = run_sh(dir, "read line; echo \"got $line\"", 300ms);
    EXPECT_EQ(result.output.stdout_text, "");
    EXPECT_EQ(result.output.stderr_text, "timed out");
    EXPECT_EQ(result.output.code, std::nullopt);
    ASSERT_GT(result.pid, 0);
    EXPECT_TRUE(eventually([&] { return process_gone(result.pid); }));
}

// Polls with no limit of its own, so it has to be raced against something or cancelled. The path
// is taken by value because the coroutine still needs it after it has been suspended.
asio::awaitable<void> wait_for_path(std::filesystem::path path)
{
    while (!std::filesystem::exists(path))
        co_await sleep_for(10ms);
}

TEST(CapturedRun, AbandonedRunStopsItsChild)
{
    TempDir dir;
    // The caller stops waiting as soon as the child is up; the run's limit is
    // far away.
    auto abandoned = run([](std::string d) -> asio::awaitable<bool> {
        // The directory comes in as a parameter rather than a capture, so the coroutine frame
        // holds its own copy across suspensions.
        std::vector<std::string> args = { d, "exit", "0" };
        auto r = co_await (run_cli_captured(fixture("hang_group.py"), args, std::nullopt, 1h, 300ms)
            || wait_for_path(std::filesystem::path(d) / "pids"));
        // `||` gives a variant whose index names the side that finished first and cancels the
        // other. Index 1 is the wait for the "pids" file, so true means the run was abandoned with
        // its child up. Index 0 would mean the run ended by itself.
        co_return r.index() == 1;
    }(dir.path().string()));
    ASSERT_TRUE(abandoned);

    auto pids = wait_for_group(dir.path());
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "child-term"); }));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "grandchild-term"); }));
    EXPECT_TRUE(eventually([&] { return process_gone(pids.child); }));
}

// The runtime ends while a run waits for its child's exit, its output read
// to the end. Nothing is left of the run: the child is stopped, if it still
// runs, and reaped; under the leak checker, nothing of the run's frames or
// of the child's record stays behind either.
TEST(CapturedRun, RuntimeEndingDuringTheExitWaitLeavesNoChildBehind)
{
    struct Case {
        const char* name;
        // The child has exited, and is not reaped yet, when the runtime ends.
        bool exited_first;
    };
    const Case cases[] = {
        { "child still running", false },
        { "child exited, not reaped yet", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto pid_file = dir.path() / "waiting";
        // The script closes its output, so the run reads both streams to
        // their end and then closes the child's input; the script sees that
        // and notes its pid. Right behind closing the input, in the same
        // step, the run starts waiting for the exit, and stays there: its
        // limit is far away.
        const std::string script = "exec >&- 2>&-; read line; echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec sleep 1000";
        // A single worker matters for the second case: once that thread is held, nothing else on
        // this runtime can go ahead and reap the child.
        auto runtime = std::make_unique<Runtime>(1, 1);
        // Nobody waits for this run's result and its limit is an hour, so what ends it is the end
        // of the runtime.
        spawn(runtime->executor(),
            run_cli_captured("/bin/sh", { "-c", script, "sh", pid_file.string() }, std::nullopt, 1h, 100ms),
            "captured run");
        // The script writes a temporary file and renames it, so once this name exists the pid in
        // it is complete. It then uses `exec` for the sleep, which keeps the pid, so the number
        // still names the process the run is waiting for.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pid_file); }));
        int pid = 0;
        std::istringstream(read_text(pid_file)) >> pid;
        ASSERT_GT(pid, 0);
        // Unreaped until the runtime ends, so the pid names this child.
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        // The descriptor keeps referring to this very process, even if the number is given to
        // another one after the child is reaped. Later signals go through it for that reason.
        ASSERT_GE(pidfd, 0) << std::strerror(errno);

        if (c.exited_first) {
            // The one worker is held while the child exits, so the reaper's
            // wake-up is still pending when the runtime stops.
            std::atomic<bool> held = false;
            // The posted handler holds `held` and `release` by reference, so the worker must have
            // left its loop before this block ends. Setting `release` and joining the stopper
            // bring that about.
            std::atomic<bool> release = false;
            asio::post(runtime->executor(), [&] {
                held = true;
                while (!release)
                    std::this_thread::yield();
            });
            // Kill the child only once the worker is known to be spinning. Before that the worker
            // could still handle the exit and reap it, and the case would no longer be the one it
            // claims to be.
            ASSERT_TRUE(eventually([&] { return held.load(); }));
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            // Dead but not gone is the state wanted here: the child has exited and remains
            // unreaped.
            EXPECT_TRUE(eventually([&] { return process_dead(pid); }));
            // `shutdown()` runs on its own thread so that this one can watch for the loop to stop
            // and only then let the worker go.
            std::thread stopper([&] { runtime->shutdown(); });
            EXPECT_TRUE(eventually([&] { return runtime->io().stopped(); }));
            // Releasing the worker earlier would let it run the pending wake-up. A stopped loop
            // starts no further handlers, so the reaping is left to the runtime's teardown.
            release = true;
            stopper.join();
        }
        // In the first case this is where the runtime ends, with the child still sleeping. In the
        // second the loop has already stopped, and what remains of the run is destroyed here.
        runtime.reset();

        EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "the child is stopped and reaped";
        // Only reached with a live or unreaped child when the check above has failed. The kill
        // keeps a failed test from leaving a process that sleeps for 1000 seconds.
        if (!process_gone(pid))
            ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
        ::close(pidfd);
    }
}

TEST(VersionProbe, FirstVersionOfASuccessfulRun)
{
    struct Case {
        std::string script;
        std::string version;
    };
    const Case cases[] = {
        { "echo 'tool 1.22.333 build 7' >&2", "1.22.333" },
        { "echo 'tool 1.22.333 build 7' >&2; exit 1", "" },
        { "echo 'v1.2.3.4'", "1.2.3" },
        { "echo 'err 9.9.9' >&2; echo 'out 2.0.0 and 3.0.0'", "2.0.0" },
        { "echo 'version 1.2'", "" },
        { "echo '\xd9\xa1.\xd9\xa2.\xd9\xa3 4.5.6'", "4.5.6" },
        { "echo 1.2.3; kill -TERM $$", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(run(probe_cli_version("/bin/sh", { "-c", c.script })), c.version);
    }
}

TEST(VersionProbe, TimedOutProbeGivesNothing)
{
    // The version is printed well before the limit, yet the probe gives nothing, because a run
    // that times out drops what it has read.
    EXPECT_EQ(run(probe_cli_version("/bin/sh", { "-c", "echo 1.2.3; exec sleep 30" }, 200ms)), "");
}

// ---------------------------------------------------------------------------
// Output forwarding pieces

TEST(TerminalEscapes, RemovedPerPiece)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Complete colour, cursor and title sequences go, while the carriage return and the text
    // inside a hyperlink stay. Sequences cut off at the end of a piece are left as they are, since
    // each piece is handled alone with nothing carried over. The literal is split before "after"
    // because `\x07` would otherwise take the following 'a' and 'f' as more hex digits.
    const Case cases[] = {
        { "\x1b[1;32mok\x1b[0m 50%\r", "ok 50%\r" },
        { "\x1b[?25lhidden\x1b[K", "hidden" },
        { "\x1b]0;title\x07" "after", "after" },
        { "\x1b]8;;https://x.test\x07link\x1b]8;;\x07", "link" },
        { "caf\xc3\xa9 \x1b[2J", "caf\xc3\xa9 " },
        { "\x1b[31", "\x1b[31" },
        { "\x1b]0;no bell", "\x1b]0;no bell" },
        { "lone \x1b escape", "lone \x1b escape" },
        { "\x1b(B", "\x1b(B" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_terminal_escapes(c.in), c.out) << c.in;
}

// Feeds pieces to a scanner and gives the links it reported.
std::vector<std::string> scan_pieces(const std::vector<std::string>& pieces)
{
    auto links = std::make_shared<Collector>();
    // There is no closing call after the last piece, so a link has to be reported while a piece is
    // being scanned, without waiting for the character that ends it.
    LinkScanner scanner(collect_links(links));
    for (const auto& piece : pieces)
        scan_output_links(scanner, piece);
    return links->snapshot();
}

TEST(LinkScanner, FirstLinkOnceAcrossPieces)
{
    using Links = std::vector<std::string>;
    struct Case {
        std::vector<std::string> pieces;
        Links links;
    };
    const Case cases[] = {
        { { "Open https://auth.test/device?code=AB-12 and paste\n" }, { "https://auth.test/device?code=AB-12" } },
        { { "first https://one.test/a\n", "then https://two.test/b\n" }, { "https://one.test/a" } },
        { { "go to htt", "ps://split.test/p done" }, { "https://split.test/p" } },
        { { "https://", "x.test end" }, { "https://x.test" } },
        { { "see https://a.test/pa", "th/rest" }, { "https://a.test/pa" } },
        { { "h", "t", "t", "p", "s", ":", "/", "/", "z", " " }, { "https://z" } },
        { { "https:// no", " https:/", "/ok.test" }, { "https://ok.test" } },
        { { "a\thttps://tab.test\vvt" }, { "https://tab.test" } },
        { { "caf\xc3\xa9 https:/", "/\xc3\xbc.test\r\n" }, { "https://\xc3\xbc.test" } },
        { { "http://plain.test https:", "x //no.test" }, {} },
        { { "HTTPS://upper.test" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.pieces));
        EXPECT_EQ(scan_pieces(c.pieces), c.links);
    }
}

TEST(LinkScanner, LongOutputWithoutALinkKeepsOnlyATail)
{
    LinkScanner scanner([](const std::string&) { ADD_FAILURE() << "no link in this output"; });
    std::string piece(kOutputPieceSize, 'a');
    // Line breaks every 61 bytes, the first at index 0, so the "ht" that ends one piece is always
    // followed by a newline and never grows into a link.
    for (size_t i = 0; i < piece.size(); i += 61)
        piece[i] = '\n';
    piece.replace(100, 7, "https:/");  // a near miss in every piece
    piece.replace(piece.size() - 4, 4, "\xc3\xa9ht");
    for (int i = 0; i < 4096; ++i) {  // 32 MiB of chatter
        scan_output_links(scanner, piece);
        ASSERT_LE(scanner.retained_bytes(), 8u);
    }
    EXPECT_FALSE(scanner.found());
}

TEST(LinkScanner, SameLinkAsKeepingAllOutput)
{
    // Whatever the split, the scanner reports what searching all output seen
    // so far after each piece would report.
    static const RE2 whole_pattern("(https://[^\\t\\n\\v\\f\\r ]+)");
    const std::vector<std::string> atoms = { "h", "t", "p", "s", ":", "/", "https://", "https:/", " ", "\n", "x",
        "\xc3\xa9", "ttps://", "\v", "a.test" };
    // The fixed seed gives the same pieces on each run, so a failure can be repeated. Plain `%` is
    // used because the standard fixes the engine's output but not that of its distributions.
    std::mt19937 random(20240601);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::string> pieces;
        int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            std::string piece;
            // From 0 to 5 atoms, so empty pieces occur too and must change nothing.
            int length = static_cast<int>(random() % 6);
            for (int k = 0; k < length; ++k)
                piece += atoms[random() % atoms.size()];
            pieces.push_back(piece);
        }
        std::vector<std::string> expected;
        std::string seen;
        for (const auto& piece : pieces) {
            seen += piece;
            std::string link;
            if (RE2::PartialMatch(seen, whole_pattern, &link)) {
                expected.push_back(link);
                break;
            }
        }
        ASSERT_EQ(scan_pieces(pieces), expected) << ::testing::PrintToString(pieces);
    }
}

// ---------------------------------------------------------------------------
// Streamed and interactive commands

struct Launched {
    // Empty when there is no exit code to give, as for a program that didn't start or a child
    // killed by a signal.
    Task<std::optional<int>> task;
    CancelToken cancel;
};

// Lets one test body run over both ways of starting a command where they should behave alike, or
// set their differences side by side.
enum class Launcher { Streamed, Interactive };

// Brings both kinds to the same task and cancel token. An interactive session started here gets no
// environment map and no link callback, and its input sender goes away when this function returns.
// Tests that paste text or look at links call `spawn_interactive_command` themselves.
Launched launch(Launcher kind, std::string program, std::vector<std::string> args,
    const std::shared_ptr<Collector>& output, std::chrono::milliseconds grace = 300ms)
{
    if (kind == Launcher::Streamed) {
        auto command = run_streamed_command(test_executor(), std::move(program), std::move(args), collect_into(output), grace);
        return { command.task, command.cancel };
    }
    auto session = spawn_interactive_command(test_executor(), std::move(program), std::move(args), std::nullopt,
        nullptr, collect_into(output), grace);
    return { session.task, session.cancel };
}

// Waits for the task to end. A failed task and a command without an exit code both come back
// empty, and the expectation tells them apart by failing the test for the first. The error is read
// only when that expectation fails, as gtest evaluates the streamed message only then.
std::optional<int> exit_code(const Task<std::optional<int>>& task)
{
    auto result = task.wait_blocking();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.has_value() ? *result : std::nullopt;
}

TEST(Commands, MissingProgramReportsThroughTheOutput)
{
    for (auto kind : { Launcher::Streamed, Launcher::Interactive }) {
        auto output = std::make_shared<Collector>();
        auto command = launch(kind, "/nonexistent/brelvane-missing", {}, output);
        EXPECT_EQ(exit_code(command.task), std::nullopt);
        EXPECT_EQ(output->snapshot(), std::vector<std::string> { os_error_text(ENOENT) + "\n" });
        command.cancel.cancel();  // after the end: nothing happens
        // The finished task can be waited on again and still gives the same result, and the late
        // cancel has added no further output.
        EXPECT_EQ(exit_code(command.task), std::nullopt);
        EXPECT_EQ(output->snapshot(), std::vector<std::string> { os_error_text(ENOENT) + "\n" });
    }
}

TEST(Commands, StrippedVariablesReachOnlyInstallCommands)
{
    // Same script, opposite results: the streamed command inherits the vendor variable, the
    // interactive one gets the cleaned environment.
    std::vector<std::string> args = { "-c", "printf 'key=[%s]' \"$OPENAI_API_KEY\"" };
    auto streamed = std::make_shared<Collector>();
    EXPECT_EQ(exit_code(launch(Launcher::Streamed, "/bin/sh", args, streamed).task), 0);
    EXPECT_EQ(streamed->text(), "key=[sk-brelvane-test]");

    auto interactive = std::make_shared<Collector>();
    EXPECT_EQ(exit_code(launch(Launcher::Interactive, "/bin/sh", args, interactive).task), 0);
    EXPECT_EQ(interactive->text(), "key=[]");
}

TEST(StreamedCommand, EscapesRemovedCarriageReturnKept)
{
    auto output = std::make_shared<Collector>();
    auto command = launch(Launcher::Streamed, fixture("progress.sh"), {}, output);
    EXPECT_EQ(exit_code(command.task), 0);
    std::string text = output->text();
    EXPECT_THAT(text, HasSubstr("Downloading 50%\r"));
    EXPECT_THAT(text, HasSubstr("done\n"));
    // Both substrings are present and the length is exactly their 16 + 5 = 21 bytes, so no remnant
    // of an escape sequence can be left over.
    EXPECT_EQ(text.size(), std::string("Downloading 50%\rdone\n").size());
}

TEST(StreamedCommand, EndsWithTheCodeAfterTheLastOutput)
{
    // Much of the output is still in the pipe when the child exits.
    constexpr size_t kBytes = 300000;
    for (auto kind : { Launcher::Streamed, Launcher::Interactive }) {
        auto output = std::make_shared<Collector>();
        // The pause holds up reading, so the child can exit with output still unread. A task that
        // ended on the exit alone would come up short of `kBytes`.
        output->delay = 2ms;
        auto command = launch(kind, fixture("write_then_exit.py"), { std::to_string(kBytes), "3" }, output);
        EXPECT_EQ(exit_code(command.task), 3);
        auto pieces = output->snapshot();
        size_t total = 0;
        for (const auto& piece : pieces) {
            EXPECT_LE(piece.size(), kOutputPieceSize);
            total += piece.size();
        }
        EXPECT_EQ(total, kBytes) << "all output reached the callback before the task ended";
    }
}

TEST(StreamedCommand, BothStreamsAtOnceOneCallbackAtATime)
{
    // flood.py stalls unless both pipes are drained together.
    auto inside = std::make_shared<std::atomic<int>>(0);
    auto overlapped = std::make_shared<std::atomic<bool>>(false);
    auto largest = std::make_shared<std::atomic<size_t>>(0);
    auto bytes = std::make_shared<std::atomic<size_t>>(0);
    auto command = run_streamed_command(test_executor(), fixture("flood.py"), {},
        [inside, overlapped, largest, bytes](const std::string& piece) {
            // `fetch_add` returns the count from before, so anything but 0 means another call was
            // still inside the callback.
            if (inside->fetch_add(1) != 0)
                *overlapped = true;
            // Comparing and then storing is two steps, which gives the right maximum only because
            // calls don't overlap, the very thing this test checks.
            if (piece.size() > *largest)
                *largest = piece.size();
            *bytes += piece.size();
            inside->fetch_sub(1);
        });
    EXPECT_EQ(exit_code(command.task), 0);
    // 16 MiB from each pipe, 32 << 20 = 33,554,432 bytes together. Large output must also fill
    // whole pieces, so the largest equals the piece size rather than merely staying below it.
    EXPECT_EQ(bytes->load(), 32u << 20);
    EXPECT_EQ(largest->load(), kOutputPieceSize);
    EXPECT_FALSE(overlapped->load());
}

TEST(StreamedCommand, CancelStopsTheGroupAndEndsAfterTheChildExits)
{
    struct Case {
        std::vector<std::string> action;
        std::chrono::milliseconds grace;
        std::optional<int> code;
    };
    // The first child needs 0.3 s to leave, far less than its 10 s grace, so its own code 43 comes
    // through. The second ignores SIGTERM and is killed after 300 ms, which leaves no exit code.
    const Case cases[] = {
        { { "exit", "43", "0.3" }, 10s, 43 },  // leaves on SIGTERM after a while
        { { "ignore" }, 300ms, std::nullopt },  // needs the SIGKILL after the grace
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action[0]);
        TempDir dir;
        std::vector<std::string> args = { dir.path().string() };
        args.insert(args.end(), c.action.begin(), c.action.end());
        auto output = std::make_shared<Collector>();
        auto command = launch(Launcher::Streamed, fixture("hang_group.py"), args, output, c.grace);
        auto pids = wait_for_group(dir.path());
        EXPECT_FALSE(command.task.is_finished());

        command.cancel.cancel();
        EXPECT_EQ(exit_code(command.task), c.code);
        // Checked without polling, unlike the grandchild below: a streamed command's task must not
        // end before its child has been reaped.
        EXPECT_TRUE(process_gone(pids.child)) << "the task ends once the child has exited";
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "child-term"));
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "grandchild-term"); }));
        EXPECT_TRUE(eventually([&] { return process_dead(pids.grandchild); }));
    }
}

TEST(Commands, CancelAfterExitStopsWhatHoldsTheOutputOpen)
{
    // The child exits, but what it left in its group keeps the pipes open, so
    // the output never ends by itself.
    struct Case {
        Launcher kind;
        std::optional<int> code;
    };
    // The child left with code 5 before the cancel. The streamed command still reports it, while
    // the cancelled interactive one ends without a code.
    for (const auto& c : { Case { Launcher::Streamed, 5 }, Case { Launcher::Interactive, std::nullopt } }) {
        TempDir dir;
        auto output = std::make_shared<Collector>();
        auto command = launch(c.kind, fixture("hang_group.py"), { dir.path().string(), "leave", "5" }, output);
        auto pids = wait_for_group(dir.path());
        // The child has to be reaped first, so that the unfinished task in the next check can only
        // be waiting for the output held open by the grandchild.
        ASSERT_TRUE(eventually([&] { return process_gone(pids.child); }));
        EXPECT_FALSE(command.task.is_finished());

        command.cancel.cancel();
        EXPECT_EQ(exit_code(command.task), c.code);
        EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "grandchild-term"); }));
        EXPECT_TRUE(eventually([&] { return process_dead(pids.grandchild); }));
    }
}

TEST(InteractiveCommand, ReportsTheFirstLinkOnce)
{
    struct Case {
        std::vector<std::string> writes;
        std::vector<std::string> links;
    };
    // Two writes may reach the reader as one piece or as two, and the expected links are the same
    // either way. The styled case shows that escapes are removed before the scan; otherwise the
    // reset sequence, which holds no whitespace, would be taken as part of the link.
    const Case cases[] = {
        { { "Open https://auth.example.test/device?code=AB-12 to continue\n", "Then https://second.example.test/\n" },
            { "https://auth.example.test/device?code=AB-12" } },
        { { "Visit htt", "ps://split.example.test/x now\n" }, { "https://split.example.test/x" } },
        { { "\x1b[4mhttps://styled.example.test\x1b[0m\n" }, { "https://styled.example.test" } },
        { { "no link here\n" }, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.writes));
        auto output = std::make_shared<Collector>();
        auto links = std::make_shared<Collector>();
        auto session = spawn_interactive_command(test_executor(), fixture("emit_pieces.py"), c.writes, std::nullopt,
            collect_links(links), collect_into(output));
        EXPECT_EQ(exit_code(session.task), 0);
        EXPECT_EQ(links->snapshot(), c.links);
        std::string written;
        for (const auto& w : c.writes)
            written += w;
        EXPECT_EQ(output->text(), strip_terminal_escapes(written));
    }
}

TEST(InteractiveCommand, PastedTextReachesTheChildTrimmedAsOneLine)
{
    auto output = std::make_shared<Collector>();
    auto links = std::make_shared<Collector>();
    auto session = spawn_interactive_command(test_executor(), fixture("sign_in.py"), { "3" }, std::nullopt,
        collect_links(links), collect_into(output));
    // The link shows that the child has started and that its output is being read, before anything
    // is pasted.
    ASSERT_TRUE(eventually([&] { return !links->snapshot().empty(); }));

    // Each push must arrive as one line with the whitespace around it removed and a single newline
    // added. The samples cover spaces, a tab with CRLF, and the Unicode spaces U+00A0 and U+2003,
    // so trimming just ASCII would fail on the third.
    session.input.push("  code  ");
    session.input.push("\tsecond\r\n");
    session.input.push("\xc2\xa0third\xe2\x80\x83");
    {
        // Every sender gone: the command carries on to its own end.
        auto dropped = std::move(session.input);
    }
    EXPECT_EQ(exit_code(session.task), 0);
    std::string text = output->text();
    EXPECT_THAT(text, HasSubstr("got 'code\\n'\n"));
    EXPECT_THAT(text, HasSubstr("got 'second\\n'\n"));
    EXPECT_THAT(text, HasSubstr("got 'third\\n'\n"));
    EXPECT_EQ(links->snapshot(), std::vector<std::string> { "https://auth.example.test/device?code=AB-12" });
}

TEST(InteractiveCommand, CancelEndsAtOnceAndTheChildIsStillReaped)
{
    TempDir dir;
    auto output = std::make_shared<Collector>();
    // The child takes a while to leave after SIGTERM.
    auto command = launch(Launcher::Interactive, fixture("hang_group.py"), { dir.path().string(), "exit", "0", "1.5" },
        output, 10s);
    auto pids = wait_for_group(dir.path());

    command.cancel.cancel();
    EXPECT_EQ(exit_code(command.task), std::nullopt);
    // Has to come right after the task's end. The child takes 1.5 s to leave after SIGTERM, and
    // that is the window in which it can still be seen alive.
    EXPECT_FALSE(process_gone(pids.child)) << "the task did not wait for the child";
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(dir.path() / "child-term"); }));
    // Ending the task early doesn't abandon the child: it is still reaped afterwards, with no one
    // waiting on the command any more.
    EXPECT_TRUE(eventually([&] { return process_gone(pids.child); })) << "reaped, not left a zombie";
    EXPECT_TRUE(eventually([&] { return process_dead(pids.grandchild); }));
}

}  // namespace
