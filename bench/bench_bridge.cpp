// What the tool bridge adds to one tools/call: the same call posted straight
// to a loopback tool server, and written as a line to a running bridge
// process that forwards it there and writes the reply back.
#include "base/runtime.h"
#include "net/http.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace brelvane;

namespace {

const std::string kCall = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})";

// A child with its standard input and output piped.
struct Child {
    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffer;

    Child(std::vector<std::string> words, std::vector<std::string> env)
    {
        int a[2], b[2];
        ::pipe2(a, O_CLOEXEC);
        ::pipe2(b, O_CLOEXEC);
        std::vector<char*> argv, envp;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, a[0], 0);
        posix_spawn_file_actions_adddup2(&actions, b[1], 1);
        ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(a[0]);
        ::close(b[1]);
        in = a[1];
        out = b[0];
    }
    ~Child()
    {
        ::close(in);
        ::close(out);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    void write_line(const std::string& line)
    {
        std::string bytes = line + "\n";
        (void)!::write(in, bytes.data(), bytes.size());
    }
    std::string read_line()
    {
        for (;;) {
            if (auto nl = buffer.find('\n'); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return line;
            }
            char chunk[8192];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
};

struct Setup {
    std::filesystem::path log = std::filesystem::temp_directory_path() / fmt::format("bench-bridge-{}.log", ::getpid());
    Child peer { { "/usr/bin/python3", BRELVANE_FIXTURES_DIR "/mcp_peer.py", log.string() }, {} };
    std::string url;
    Setup() { url = fmt::format("http://127.0.0.1:{}/json", peer.read_line()); }
    ~Setup() { std::filesystem::remove(log); }
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_ToolCallDirect(benchmark::State& state)
{
    Runtime runtime(1, 2);
    HttpOptions options;
    options.follow_redirects = false;
    options.thread_per_request = true;
    HttpClient client(runtime.blocking(), options);
    std::string url = setup().url;
    for (auto _ : state) {
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = url;
        request.headers = { { "Content-Type", "application/json" }, { "Accept", "application/json, text/event-stream" },
            { "Authorization", "Bearer tok" } };
        request.body = kCall;
        auto response = block_on(runtime, client.send(std::move(request)));
        if (!response || !*response || (*response)->body.empty())
            state.SkipWithError("the tool server did not answer");
    }
}

void BM_ToolCallThroughBridge(benchmark::State& state)
{
    Child bridge({ BRELVANE_DESKTOP_EXE, "--mcp-bridge" },
        { "BRELVANE_MCP_URL=" + setup().url, "BRELVANE_AGENT_TOKEN=tok", "PATH=/usr/bin:/bin" });
    for (auto _ : state) {
        bridge.write_line(kCall);
        if (bridge.read_line().empty())
            state.SkipWithError("the bridge did not answer");
    }
}

}  // namespace

BENCHMARK(BM_ToolCallDirect)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK(BM_ToolCallThroughBridge)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly();
BENCHMARK_MAIN();
