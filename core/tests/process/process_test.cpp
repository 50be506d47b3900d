#include "process/process.h"
#include "test_support.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;

namespace {

asio::awaitable<std::string> read_line(Pipe pipe)
{
    std::string text;
    co_await asio::async_read_until(pipe, asio::dynamic_buffer(text), '\n', asio::use_awaitable);
    co_return text;
}

asio::awaitable<std::string> read_all(Pipe pipe)
{
    std::string out;
    error_code ec;
    co_await asio::async_read(pipe, asio::dynamic_buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    co_return out;
}

// Runs `program` with `env`, gives its standard output once it has exited.
std::string output_of(const std::string& program, std::vector<std::string> args, const EnvMap& env)
{
    auto child = spawn_piped(test_executor(), program, args, env);
    EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
    if (!child)
        return {};
    auto out = run(read_all(std::move(*child->take_stdout())));
    run(child->wait());
    return out;
}

void write_script(const std::filesystem::path& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace

TEST(AgentEnvironment, StripsVendorVariablesAndUnrepresentableOnes)
{
    ScopedEnv a("OPENAI_API_KEY", "secret");
    ScopedEnv b("openai_api_key", "secret");
    ScopedEnv c("OPENAI_API_KEY_EXTRA", "kept");
    ScopedEnv d("OPENAI_API", "kept");
    ScopedEnv e("claude_code_\xc3\x9f" "e_port", "dropped");  // ß upper-cases to SS
    ScopedEnv f("CLAUDECODE", "1");
    ScopedEnv g("GOOGLE_APPLICATION_CREDENTIALS", "/x");
    ScopedEnv h("BRELVANE_TEST_BAD_VALUE", "caf\xe9");
    ScopedEnv i("BRELVANE_TEST_BAD_NAME_\xff", "x");
    ScopedEnv j("BRELVANE_TEST_GOOD", "caf\xc3\xa9");

    EnvMap env = agent_child_env();
    struct Case {
        std::string name;
        bool present;
    } cases[] = {
        { "OPENAI_API_KEY", false },
        { "openai_api_key", false },
        { "OPENAI_API_KEY_EXTRA", true },
        { "OPENAI_API", true },
        { "claude_code_\xc3\x9f" "e_port", false },
        { "CLAUDECODE", false },
        { "GOOGLE_APPLICATION_CREDENTIALS", false },
        { "BRELVANE_TEST_BAD_VALUE", false },
        { "BRELVANE_TEST_BAD_NAME_\xff", false },
        { "BRELVANE_TEST_GOOD", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(env.count(c.name), c.present ? 1u : 0u) << c.name;
    EXPECT_EQ(env["BRELVANE_TEST_GOOD"], "caf\xc3\xa9");

    EnvMap with = agent_env_with({ { "PATH", "/first" }, { "BRELVANE_X", "1" }, { "PATH", "/usr/bin:/bin" } });
    EXPECT_EQ(with["PATH"], "/usr/bin:/bin");
    EXPECT_EQ(with["BRELVANE_X"], "1");
}

TEST(SpawnPiped, ChildSeesExactlyTheMapAndLeadsItsOwnGroup)
{
    EnvMap env = { { "PATH", "/usr/bin:/bin" }, { "ONLY", "this" } };
    std::string out = output_of("env", {}, env);
    EXPECT_EQ(out, "ONLY=this\nPATH=/usr/bin:/bin\n") << "not even HOME may leak in";

    auto child = spawn_piped(test_executor(), "/bin/sh", { "-c", "cat >/dev/null" }, env);
    ASSERT_TRUE(child.has_value());
    auto pid = child->pid();
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(::getpgid(static_cast<pid_t>(*pid)), static_cast<pid_t>(*pid));
    child->take_stdin().reset();  // end of input lets cat finish
    EXPECT_EQ(run(child->wait()).code, 0);
}

TEST(SpawnPiped, ArgumentsPassUnsplitAndWorkingDirectoryApplies)
{
    TempDir dir;
    EnvMap env = { { "PATH", "/usr/bin:/bin" } };
    auto child = spawn_piped(test_executor(), "/bin/sh", { "-c", "printf '%s|' \"$@\"; pwd", "sh", "a b", "", "$HOME" }, env, dir.path());
    ASSERT_TRUE(child.has_value());
    auto out = run(read_all(std::move(*child->take_stdout())));
    EXPECT_EQ(out, "a b||$HOME|" + std::filesystem::canonical(dir.path()).string() + "\n");
    EXPECT_EQ(run(child->wait()).code, 0);
}

TEST(SpawnPiped, ProgramIsLookedUpOnTheChildsPath)
{
    TempDir dir;
    write_script(dir.path() / "brelvane-probe-tool", "echo found\n");
    std::ofstream(dir.path() / "brelvane-data-file") << "not a program";

    EnvMap env = { { "PATH", dir.path().string() + ":/usr/bin:/bin" } };
    EXPECT_EQ(output_of("brelvane-probe-tool", {}, env), "found\n");

    // The app's own PATH does not count.
    ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
    auto missing = spawn_piped(test_executor(), "brelvane-probe-tool", {}, EnvMap { { "PATH", "/usr/bin:/bin" } });
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");

    struct Case {
        std::string program;
        std::optional<std::filesystem::path> working_dir;
        std::string error;
    } cases[] = {
        { "/nonexistent/program", std::nullopt, "No such file or directory (os error 2)" },
        { "", std::nullopt, "No such file or directory (os error 2)" },
        { (dir.path() / "brelvane-data-file").string(), std::nullopt, "Permission denied (os error 13)" },
        { "/bin/true", dir.path() / "missing", "No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        auto result = spawn_piped(test_executor(), c.program, {}, env, c.working_dir);
        ASSERT_FALSE(result.has_value()) << c.program;
        EXPECT_EQ(result.error().message, c.error) << c.program;
    }
}

TEST(SpawnPiped, PipeEndsAreNotInheritedByOtherChildren)
{
    // If the first child's stdin write end leaked into the second child, the
    // first would never see end of input while the second lives.
    EnvMap env = { { "PATH", "/usr/bin:/bin" } };
    auto cat = spawn_piped(test_executor(), "cat", {}, env);
    ASSERT_TRUE(cat.has_value());
    auto sleeper = spawn_piped(test_executor(), "sleep", { "30" }, env);
    ASSERT_TRUE(sleeper.has_value());

    auto in = std::move(*cat->take_stdin());
    run([](Pipe in) -> asio::awaitable<void> {
        co_await asio::async_write(in, asio::buffer(std::string_view("hello")), asio::use_awaitable);
    }(std::move(in)));
    EXPECT_EQ(run(read_all(std::move(*cat->take_stdout()))), "hello");
    EXPECT_EQ(run(cat->wait()).code, 0);

    terminate_process_group(sleeper->pid(), 200ms);
    auto status = run(sleeper->wait());
    EXPECT_FALSE(status.code.has_value());
    EXPECT_EQ(status.signal, SIGTERM);
}

TEST(SpawnPiped, DescriptorsOpenedWithoutCloseOnExecStayWithTheParent)
{
    // Libraries (libcurl's sockets, file streams) open descriptors without
    // close-on-exec. A child holding such a pipe's write end would keep its
    // reader from ever seeing end of input.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd reader(fds[0]);
    Fd writer(fds[1]);
    EnvMap env = { { "PATH", "/usr/bin:/bin" } };
    auto sleeper = spawn_piped(test_executor(), "sleep", { "30" }, env);
    ASSERT_TRUE(sleeper.has_value());
    writer.reset();
    char byte = 0;
    EXPECT_EQ(::read(reader.get(), &byte, 1), 0) << "the child holds the write end";

    terminate_process_group(sleeper->pid(), 200ms);
    EXPECT_EQ(run(sleeper->wait()).signal, SIGTERM);
}

TEST(SpawnPiped, DroppedHandleLeavesTheChildRunningAndItIsStillReaped)
{
    TempDir dir;
    auto marker = dir.path() / "done";
    pid_t pid = 0;
    {
        auto child = spawn_piped(test_executor(), "/bin/sh", { "-c", "sleep 0.2; echo > \"$0\"", marker.string() }, agent_child_env());
        ASSERT_TRUE(child.has_value());
        pid = static_cast<pid_t>(*child->pid());
    }
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << "exited child left as a zombie";
}

TEST(TerminateProcessGroup, ReachesTheWholeGroupAndForcesStubbornMembers)
{
    // The child and its grandchild both ignore SIGTERM.
    auto child = spawn_piped(test_executor(), "/bin/sh",
        { "-c", "trap '' TERM; sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait" }, agent_child_env());
    ASSERT_TRUE(child.has_value());
    pid_t grandchild = std::stoi(run(read_line(std::move(*child->take_stdout()))));
    pid_t leader = static_cast<pid_t>(*child->pid());

    terminate_process_group(leader, 300ms);
    auto status = run(child->wait());
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_TRUE(eventually([&] { return ::kill(-leader, 0) != 0; }));
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST(TerminateProcessGroup, ALoneProcessGetsSigtermOnly)
{
    // The grandchild is not a group leader: it gets SIGTERM (which it
    // ignores) and, its pid naming no group, never SIGKILL.
    auto child = spawn_piped(test_executor(), "/bin/sh",
        { "-c", "sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait" }, agent_child_env());
    ASSERT_TRUE(child.has_value());
    pid_t grandchild = std::stoi(run(read_line(std::move(*child->take_stdout()))));

    terminate_process_group(static_cast<uint32_t>(grandchild), 50ms);
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(process_gone(grandchild));

    terminate_process_group(child->pid(), 100ms);
    EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
    auto status = run(child->wait());
    EXPECT_EQ(status.signal, SIGTERM) << "the leader went at the polite stop";
}

TEST(TerminateProcessGroup, ThroughTheChildHandle)
{
    // hang_group.py leads a group of itself and a grandchild; each notes the
    // SIGTERM it gets. A long grace where the signal must be seen, so that a
    // slow handler is not cut short by the SIGKILL.
    struct Case {
        const char* name;
        std::vector<std::string> action;
        // Stopped only after the leader was reaped.
        bool reaped_first;
        std::chrono::milliseconds grace;
        std::optional<int> code;
        std::optional<int> signal;
    };
    const Case cases[] = {
        { "leaves on SIGTERM", { "exit", "4", "0" }, false, 10s, 4, std::nullopt },
        { "ignores SIGTERM", { "ignore" }, false, 200ms, std::nullopt, SIGKILL },
        { "leader reaped, grandchild left in the group", { "leave", "5" }, true, 10s, 5, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args { dir.path().string() };
        args.insert(args.end(), c.action.begin(), c.action.end());
        auto child = spawn_piped(test_executor(), fixture("hang_group.py"), args, agent_child_env());
        ASSERT_TRUE(child.has_value());
        auto pids = wait_for_group(dir.path());
        if (c.reaped_first) {
            run(child->wait_exit());
            ASSERT_FALSE(child->pid().has_value());
        }

        terminate_process_group(*child, c.grace);
        auto status = run(child->wait());
        EXPECT_EQ(status.code, c.code);
        EXPECT_EQ(status.signal, c.signal);
        EXPECT_TRUE(eventually([&] { return process_dead(pids.grandchild); }));
        if (c.grace > 1s) {
            EXPECT_EQ(std::filesystem::exists(dir.path() / "child-term"), !c.reaped_first);
            EXPECT_TRUE(std::filesystem::exists(dir.path() / "grandchild-term"));
        }
    }
}

namespace {

// Starts `sleep` with SIGTERM blocked, outside any group of its own, as the
// next pid after `last` (the kernel's ns_last_pid, writable by root only).
// Gives its pid, or -1 when the pid cannot be chosen here.
pid_t spawn_after_pid(pid_t last)
{
    {
        std::ofstream next("/proc/sys/kernel/ns_last_pid");
        if (!(next << last << std::flush))
            return -1;
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    char* argv[] = { const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr };
    if (::posix_spawn(&pid, "/bin/sleep", nullptr, &attr, argv, environ) != 0)
        pid = -1;
    posix_spawnattr_destroy(&attr);
    return pid;
}

// A blocked SIGTERM stays pending, so a sent one shows at once.
bool sigterm_pending(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    uint64_t pending = 0;
    while (std::getline(status, line)) {
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            pending |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    }
    return (pending >> (SIGTERM - 1)) & 1;
}

}  // namespace

TEST(TerminateProcessGroup, AReapedChildsPidIsNeverSignalledAgain)
{
    // Once the child is reaped, its pid may belong to another process. That
    // process leads no group, so only a signal to the pid alone reaches it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto child = spawn_piped(test_executor(), "/bin/true", {}, agent_child_env());
        ASSERT_TRUE(child.has_value());
        auto freed = static_cast<pid_t>(*child->pid());
        run(child->wait_exit());

        pid_t other = spawn_after_pid(freed - 1);
        if (other < 0)
            GTEST_SKIP() << "cannot choose the next pid here";
        if (other == freed) {
            terminate_process_group(*child, 10ms);
            bool signalled = sigterm_pending(other);
            ::kill(other, SIGKILL);
            ::waitpid(other, nullptr, 0);
            EXPECT_FALSE(signalled) << "the new owner of the pid got SIGTERM";
            return;
        }
        // Another process took the pid first.
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    }
    GTEST_SKIP() << "the freed pid was always taken by another process";
}

TEST(TerminateProcessGroup, NeverSignalsOurselvesOrEveryone)
{
    // A pid of none, 0 or 1 must not address the test's own group, init or
    // every process; if it did, this test program would die here.
    for (std::optional<uint32_t> pid : { std::optional<uint32_t>(), std::optional<uint32_t>(0u), std::optional<uint32_t>(1u),
             std::optional<uint32_t>(0xFFFFFFFFu) })
        terminate_process_group(pid, 10ms);
    std::this_thread::sleep_for(50ms);
    SUCCEED();
}

TEST(WriteFileIfChanged, WritesOnlyChangedBytesAndCreatesFolders)
{
    TempDir dir;
    auto path = dir.path() / "a" / "b" / "config.json";
    ASSERT_TRUE(write_file_if_changed(path, "{\"x\":1}").has_value());

    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    ASSERT_TRUE(write_file_if_changed(path, "{\"x\":1}").has_value());
    struct stat same {};
    ASSERT_EQ(::stat(path.c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, before.st_ino) << "unchanged bytes must not be rewritten";
    EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

    ASSERT_TRUE(write_file_if_changed(path, "{\"x\":2}").has_value());
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"x\":2}");
    size_t entries = 0;
    for ([[maybe_unused]] auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1u) << "no temporary file may stay behind";

    // A regular file where a folder is needed fails with the system's text.
    auto blocked = dir.path() / "a" / "b" / "config.json" / "inner";
    auto result = write_file_if_changed(blocked, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
}

namespace {

struct IdleProbe {
    std::atomic<int> fired = 0;
    std::atomic<uint64_t> generation = 0;
    std::shared_ptr<IdleTimer> timer;

    explicit IdleProbe(std::chrono::milliseconds idle)
    {
        timer = IdleTimer::create(test_executor(), [this](uint64_t gen) {
            generation = gen;
            fired += 1;
        }, idle);
    }
};

}  // namespace

TEST(IdleTimer, StatesAndTransitions)
{
    // The steps run in one handler on a runtime of one worker, so no
    // countdown ends between two steps however late the worker gets to them,
    // and a wait started after them that ends after any countdown they
    // started resumes only once that countdown's callback has run.
    constexpr auto idle = 40ms;
    Runtime runtime(1, 1);

    struct Case {
        const char* name;
        std::vector<char> steps;  // a = acquire, r = release, c = cancel
        int fired;
    } cases[] = {
        { "acquire acquire release: still busy", { 'a', 'a', 'r' }, 0 },
        { "the last release arms it", { 'a', 'a', 'r', 'r' }, 1 },
        { "an acquire before the end cancels", { 'a', 'r', 'a' }, 0 },
        { "two releases without acquire fire once", { 'r', 'r' }, 1 },
        { "cancel while busy changes nothing", { 'a', 'c', 'r' }, 1 },
        { "cancel while counting down prevents it", { 'a', 'r', 'c' }, 0 },
    };
    for (const auto& c : cases) {
        std::atomic<int> fired = 0;
        auto timer = IdleTimer::create(runtime.executor(), [&](uint64_t) { fired += 1; }, idle);
        auto seen = block_on(runtime, [&]() -> asio::awaitable<int> {
            for (char step : c.steps) {
                if (step == 'a')
                    idle_timer_acquire(*timer);
                else if (step == 'r')
                    idle_timer_release(*timer);
                else
                    idle_timer_cancel(*timer);
            }
            asio::steady_timer after(co_await asio::this_coro::executor, idle + 1ms);
            co_await after.async_wait(asio::use_awaitable);
            co_return fired.load();
        }());
        ASSERT_TRUE(seen.has_value()) << seen.error().message;
        EXPECT_EQ(*seen, c.fired) << c.name;
    }
}

TEST(IdleTimer, AFiredCallbackSeesANewUse)
{
    IdleProbe probe(20ms);
    idle_timer_acquire(*probe.timer);
    idle_timer_release(*probe.timer);
    ASSERT_TRUE(eventually([&] { return probe.fired.load() == 1; }));
    uint64_t generation = probe.generation;
    EXPECT_TRUE(idle_timer_still_idle(*probe.timer, generation));

    // A turn takes the process just as the callback runs: the owner's check
    // under its own lock tells it not to stop it.
    idle_timer_acquire(*probe.timer);
    EXPECT_FALSE(idle_timer_still_idle(*probe.timer, generation));
    EXPECT_EQ(probe.timer->users(), 1u);
}

TEST(IdleTimer, ACallbackThatThrowsIsLoggedAndTheRuntimeRunsOn)
{
    // One worker, so the thread that met the exception must run what follows.
    Runtime runtime(1, 1);
    std::atomic<int> calls = 0;
    auto timer = IdleTimer::create(runtime.executor(), [&](uint64_t) {
        calls += 1;
        throw std::runtime_error("the owner's stop failed");
    }, 1ms);
    ::testing::internal::CaptureStderr();
    idle_timer_release(*timer);
    EXPECT_TRUE(eventually([&] { return calls.load() == 1; }));
    idle_timer_release(*timer);
    EXPECT_TRUE(eventually([&] { return calls.load() == 2; })) << "the timer counts down again";
    auto after = block_on(runtime, []() -> asio::awaitable<int> { co_return 5; }());
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(after.value(), 5);
    EXPECT_EQ(log, "runtime: a handler failed: the owner's stop failed\n"
                   "runtime: a handler failed: the owner's stop failed\n");
}
