// The built program in headless mode, over pipes, on a temporary home and
// data directory; the only agent program is a scripted `claude` on PATH, and
// every https request goes to a closed local port. The intake of standard
// input also runs in this process, on a pipe, with the scripted agents.
#include "bridge/bridge_process.h"

#include "app/app_fixture.h"
#include "app/headless.h"
#include "settings/settings_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <csignal>
#include <set>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;

namespace {

// Answers "--version"; records its environment; with the file "meet" in its
// home, each version probe waits (up to 30 s) for a second one to run beside
// it and then writes "met".
constexpr std::string_view kScriptedClaude = R"SH(#!/bin/sh
env > "$HOME/claude-env"
if [ "$1" = "--version" ]; then
  if [ -e "$HOME/meet" ]; then
    touch "$HOME/probe-$$"
    i=0
    while [ $i -lt 300 ]; do
      if [ "$(ls "$HOME" | grep -c '^probe-')" -ge 2 ]; then touch "$HOME/met"; break; fi
      sleep 0.1
      i=$((i + 1))
    done
    sleep 0.3
    rm -f "$HOME/probe-$$"
  fi
  echo "2.1.0 (Claude Code)"
  exit 0
fi
echo '{"loggedIn": false}'
exit 1
)SH";

class Headless {
public:
    explicit Headless(std::map<std::string, std::string> extra = {})
    {
        std::filesystem::create_directories(home.path() / "bin");
        write_text(home.path() / "bin" / "claude", kScriptedClaude);
        std::filesystem::permissions(home.path() / "bin" / "claude", std::filesystem::perms::owner_all);
        std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
        std::map<std::string, std::string> env = {
            { "HOME", home.path().string() },
            { "BRELVANE_DATA_DIR", data_dir().string() },
            { "PATH", (home.path() / "bin").string() + ":/usr/bin:/bin" },
            { "https_proxy", proxy },
            { "HTTPS_PROXY", proxy },
        };
        for (auto& [key, value] : extra)
            env[key] = value;
        process.emplace(env, std::vector<std::string> { "--headless" });
    }

    std::filesystem::path data_dir() const { return home.path() / "data"; }

    // The next line that holds `key` at its top level; lines before it are
    // skipped.
    json read_until(const std::string& key)
    {
        while (auto line = process->read_line()) {
            auto message = json::parse(*line, nullptr, false);
            EXPECT_FALSE(message.is_discarded()) << *line;
            if (message.contains(key))
                return message;
        }
        return nullptr;
    }

    int quit()
    {
        process->write("quit\n");
        return process->wait();
    }

    TempDir home;
    std::optional<BridgeProcess> process;
};

// A pipe whose write end does not block, so a test sees when the reader
// stops taking bytes.
struct IntakePipe {
    int read_end = -1;
    int write_end = -1;
    IntakePipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        read_end = fds[0];
        write_end = fds[1];
        ::fcntl(write_end, F_SETFL, O_NONBLOCK);
    }
    ~IntakePipe()
    {
        ::close(write_end);
        ::close(read_end);
    }
    // Writes all of `bytes` unless the pipe is full; false then (a part of
    // them may have gone in).
    bool write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::write(write_end, bytes.data(), bytes.size());
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

// A refresh request padded with blanks to 4 KiB, so that a few dozen fill a
// pipe and the reader's buffer.
std::string padded_refresh(int id)
{
    std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"refreshAgent"})";
    line.resize(4096 - 1, ' ');
    return line + "\n";
}

// A new thread carries its creator's name until it renames itself.
int brelvane_threads(pid_t pid)
{
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        n += read_proc(task.path() / "comm") == "brelvane\n";
    return n;
}

}  // namespace

TEST(Headless, OnlyATrimmedQuitStopsItAndBadLinesAreDropped)
{
    Headless h;
    // Earlier states may come from the other agents' checks.
    json state;
    do
        state = h.read_until("state")["state"];
    while (state.is_object() && state["agent"]["version"] == "");
    EXPECT_EQ(state["app"]["version"], "0.7.1");
    EXPECT_EQ(state["agent"]["path"], (h.home.path() / "bin" / "claude").string());
    EXPECT_EQ(state["agent"]["version"], "2.1.0");
    EXPECT_TRUE(eventually([&] { return brelvane_threads(h.process->pid()) == 2; }))
        << brelvane_threads(h.process->pid()) << " runtime workers";

    // None of these stops it or gets an answer; the pair request after them,
    // ended by CR LF, does.
    h.process->write("QUIT\nquit now\n{not json\n\n   \n{\"id\":1,\"cmd\":\"nope\"}\n");
    h.process->write("{\"id\":9,\"cmd\":\"pair\",\"text\":\"\"}\r\n");
    EXPECT_EQ(h.read_until("reply").dump(),
        R"({"reply":9,"result":{"error":"Paste the command or agent token from Brelvane.","ok":false}})");
    h.process->write(" quit\t\n");
    EXPECT_EQ(h.process->wait(), 0) << h.process->errors();
}

TEST(Headless, ABurstOfRequestsSharesItsStateLines)
{
    Headless h;
    h.read_until("state");
    // Quiet first: the start's own publishing is over.
    while (h.process->read_line_within(std::chrono::milliseconds(300))) {
    }
    std::string burst;
    for (int i = 1; i <= 100; ++i)
        burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"cancelConnect"})" + "\n";
    h.process->write(burst);
    EXPECT_TRUE(h.read_until("state").contains("state"));
    // One pass publishes the whole burst on an idle machine. One so loaded
    // that handling the burst outlasts the 50 ms publish delay splits it
    // over a few passes; one line per request is the fault this catches.
    size_t more = 0;
    while (h.process->read_line_within(std::chrono::milliseconds(300)))
        ++more;
    EXPECT_LT(more, 10U);
    EXPECT_EQ(h.quit(), 0) << h.process->errors();
}

TEST(Headless, WithoutInputItRunsOnAndEitherSignalStopsItTheFullWay)
{
    for (int signal : { SIGINT, SIGTERM }) {
        SCOPED_TRACE(signal);
        Headless h;
        h.process->close_input();
        h.read_until("state");
        // Still serving: its threads are there and it has not ended.
        EXPECT_TRUE(eventually([&] { return brelvane_threads(h.process->pid()) == 2; }))
            << brelvane_threads(h.process->pid()) << " runtime workers";
        // It may publish before it watches its signals.
        ASSERT_TRUE(eventually([&] { return catches_signal(h.process->pid(), signal); }));
        ::kill(h.process->pid(), signal);
        EXPECT_EQ(h.process->wait(), 0) << h.process->errors();
    }
}

TEST(Headless, ItKeepsServingAfterItsOutputIsClosed)
{
    Headless h;
    h.read_until("state");
    h.process->close_output();
    h.process->write(R"({"id":1,"cmd":"updateSettings","onboarded":true})" "\n");
    EXPECT_TRUE(eventually([&] {
        auto saved = parse_settings(read_text(h.data_dir() / "settings.json"));
        return saved.has_value() && saved->onboarded;
    }));
    EXPECT_EQ(h.quit(), 0) << h.process->errors();
}

TEST(Headless, TwoRequestsRunAtOnce)
{
    Headless h;
    h.read_until("state");
    write_text(h.home.path() / "meet", "");
    // Each refresh probes the agent's version; each probe waits for the
    // other one.
    h.process->write(R"({"id":1,"cmd":"refreshAgent"})" "\n" R"({"id":2,"cmd":"refreshAgent"})" "\n");
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(h.home.path() / "met"); }, std::chrono::seconds(20)));
    EXPECT_EQ(h.quit(), 0) << h.process->errors();
}

TEST(Headless, TheEnvironmentItReads)
{
    struct Case {
        std::map<std::string, std::string> env;
        bool staging;
    };
    const std::vector<Case> cases = {
        { { { "BRELVANE_STAGING", "1" }, { "APPIMAGE_SILENT_INSTALL", "true" } }, true },
        { { { "BRELVANE_STAGING", "true" } }, false },
        { { { "BRELVANE_STAGING", "" } }, false },
    };
    for (const auto& c : cases) {
        Headless h(c.env);
        EXPECT_EQ(h.read_until("state")["state"]["pairing"]["staging"], c.staging);
        // No program the app starts sees the install variable. The first
        // state may come before the agent's check has run.
        std::string agent_env;
        EXPECT_TRUE(eventually([&] {
            agent_env = read_text(h.home.path() / "claude-env");
            return agent_env.find("HOME=") != std::string::npos;
        }));
        EXPECT_THAT(agent_env, ::testing::Not(::testing::HasSubstr("APPIMAGE_SILENT_INSTALL")));
        EXPECT_EQ(h.quit(), 0) << h.process->errors();
    }
}

TEST(Headless, ALinePastTheCapIsDroppedAndTheNextOneIsRead)
{
    Headless h;
    h.read_until("state");
    // Requests padded with blanks: one exactly at the cap, one a byte past
    // it, and a short one after them.
    auto padded = [](int id, size_t size) {
        std::string line = R"({"id":)" + std::to_string(id) + R"(,"cmd":"pair","text":""})";
        line.resize(size, ' ');
        return line + "\n";
    };
    h.process->write(padded(1, kInputLineCap));
    h.process->write(padded(2, kInputLineCap + 1));
    h.process->write(padded(3, 40));
    std::set<int> replies;
    while (replies.size() < 2) {
        json reply = h.read_until("reply");
        ASSERT_TRUE(reply.is_object());
        replies.insert(reply["reply"].get<int>());
    }
    EXPECT_EQ(replies, (std::set<int> { 1, 3 }));
    EXPECT_EQ(h.quit(), 0) << h.process->errors();
    // One line for the one dropped line.
    std::string errors = h.process->errors();
    const std::string dropped = "standard input: a line longer than 16777216 bytes was dropped\n";
    EXPECT_THAT(errors, ::testing::HasSubstr(dropped));
    EXPECT_EQ(errors.find("standard input:"), errors.rfind("standard input:")) << errors;
}

// Request lines keep coming, as fast as they can be written, while the app
// stops and after it: the stop still ends (the input loop must not keep
// taking lines for ever), and none of them reaches the runtime once it is
// being torn down (a sanitizer build reports that touch of a destroyed
// runtime, any build may crash on it).
TEST(Headless, LinesArrivingWhileItStopsDoNoHarm)
{
    // A write after the app has ended fails rather than ending this test.
    ::signal(SIGPIPE, SIG_IGN);
    std::string burst;
    for (int i = 1; i <= 50; ++i)
        burst += R"({"id":)" + std::to_string(i) + R"(,"cmd":"cancelConnect"})" + "\n";
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        Headless h;
        h.read_until("state");
        std::atomic<bool> ended { false };
        std::thread writer([&] {
            while (!ended.load())
                h.process->write(burst);
        });
        std::thread reader([&] {
            while (h.process->read_line_within(std::chrono::seconds(30))) {
            }
        });
        ::kill(h.process->pid(), SIGINT);
        // Ended: a zombie, or already gone.
        const std::string stat_path = "/proc/" + std::to_string(h.process->pid()) + "/stat";
        bool stopped = eventually(
            [&] {
                std::string stat = read_proc(stat_path);
                auto close = stat.rfind(')');
                return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
            },
            std::chrono::seconds(60));
        EXPECT_TRUE(stopped);
        // One that did not stop is killed, so the threads below end.
        if (!stopped)
            ::kill(h.process->pid(), SIGKILL);
        int status = h.process->wait();
        ended = true;
        writer.join();
        reader.join();
        EXPECT_EQ(status, 0) << h.process->errors();
        if (!stopped)
            break;
    }
}

// Requests held in the agent's account check fill the intake's slots: the
// reader then stops taking lines, so the writer meets a full pipe, and the
// held requests are the only ones started. Each one that ends lets one more
// line in, and every line written is served in the end.
TEST(RequestIntake, ReadingPausesWhileTheLimitIsFullAndNoLineIsLost)
{
    AppFixture f;
    CancelToken hold;
    f.claude->script([&](AgentScript& s) { s.hold_checks = hold; });
    IntakePipe pipe;
    CancelToken quit;
    RequestIntake intake(f.app, pipe.read_end, quit, 4);

    // Lines of 4 KiB go in whole or not at all. The first full pipe may come
    // before the reader's first read; once the held requests have started,
    // the reader waits for a slot, and a full pipe stays full.
    int written = 0;
    auto fill = [&] {
        while (written < 1000 && pipe.write(padded_refresh(written + 1)))
            ++written;
    };
    fill();
    ASSERT_TRUE(eventually([&] { return f.claude->account_calls.load() == 4; }));
    fill();
    // The pipe's and the reader's buffers, 128 KiB here, and the held lines.
    EXPECT_LT(written, 100);
    EXPECT_EQ(f.claude->account_calls.load(), 4);
    EXPECT_EQ(f.app->tasks.size(), 4U);

    hold.cancel();
    EXPECT_TRUE(eventually([&] { return f.claude->account_calls.load() >= written; }));
    EXPECT_TRUE(eventually([&] { return f.app->tasks.size() == 0; }));
    EXPECT_FALSE(quit.is_cancelled());
    run(intake.stop());
}

// "quit" takes no slot: with every slot held it still stops the app at once.
TEST(RequestIntake, QuitIsHonouredWhileTheLimitIsFull)
{
    AppFixture f;
    CancelToken hold;
    f.claude->script([&](AgentScript& s) { s.hold_checks = hold; });
    IntakePipe pipe;
    CancelToken quit;
    RequestIntake intake(f.app, pipe.read_end, quit, 4);
    for (int id = 1; id <= 4; ++id)
        ASSERT_TRUE(pipe.write(R"({"id":)" + std::to_string(id) + R"(,"cmd":"refreshAgent"})" "\n"));
    ASSERT_TRUE(eventually([&] { return f.claude->account_calls.load() == 4; }));
    ASSERT_TRUE(pipe.write(" quit\t\n"));
    EXPECT_TRUE(eventually([&] { return quit.is_cancelled(); }));
    EXPECT_EQ(f.app->tasks.size(), 4U);
    run(intake.stop());
    hold.cancel();
}
