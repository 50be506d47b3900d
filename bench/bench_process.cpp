// Whole processes, side by side with a baseline: the tool bridge's time from
// its start to its first answer on standard output next to a minimal program
// linked against the same HTTP and TLS libraries doing the same exchange
// (baseline_peer), both against one loopback tool server in this process; and
// the headless app's memory once its start has settled, next to the
// baseline's while it waits for its input.
//
// Counters: cpu_ms is the child's user and system time for the whole run;
// rss_MiB and pss_MiB are its resident and proportional set sizes.
// BRELVANE_BENCH_PROGRAM names another build's brelvane-desktop to measure
// instead of this build's (to compare two builds on one machine).
#include "bench_child.h"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* program()
{
    const char* chosen = std::getenv("BRELVANE_BENCH_PROGRAM");
    return chosen && *chosen ? chosen : BRELVANE_DESKTOP_EXE;
}

// Answers every POST with one JSON-RPC result and closes the connection.
class ToolServer {
public:
    ToolServer()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 64) != 0
            || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            std::abort();
        m_url = fmt::format("http://127.0.0.1:{}/mcp", ntohs(address.sin_port));
        m_thread = std::thread([this] { serve(); });
    }
    ~ToolServer()
    {
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    const std::string& url() const { return m_url; }

private:
    void serve()
    {
        while (!m_stop) {
            int peer = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0)
                continue;
            std::string request;
            char chunk[4096];
            // The head, then as many body bytes as it announces.
            for (;;) {
                auto end = request.find("\r\n\r\n");
                if (end != std::string::npos) {
                    auto length = request.find("Content-Length: ");
                    size_t body = length == std::string::npos ? 0 : std::strtoul(request.c_str() + length + 16, nullptr, 10);
                    if (request.size() >= end + 4 + body)
                        break;
                }
                ssize_t n = ::read(peer, chunk, sizeof chunk);
                if (n <= 0)
                    break;
                request.append(chunk, static_cast<size_t>(n));
            }
            const std::string body = R"({"id":1,"jsonrpc":"2.0","result":{}})";
            std::string reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                body.size(), body);
            (void)!::write(peer, reply.data(), reply.size());
            ::close(peer);
        }
    }

    int m_fd = -1;
    std::string m_url;
    std::atomic<bool> m_stop { false };
    std::thread m_thread;
};

ToolServer& tool_server()
{
    static ToolServer server;
    return server;
}

// A child whose standard error goes to the null device.
struct Child : BenchChild {
    Child(std::vector<std::string> words, std::vector<std::string> env)
        : BenchChild(std::move(words), std::move(env), true)
    {
    }
    void write_all(const std::string& bytes) { (void)!::write(in, bytes.data(), bytes.size()); }
    // Reads up to the first newline; false at the end of output or after 30 s.
    bool first_line()
    {
        char chunk[4096];
        for (;;) {
            pollfd p { out, POLLIN, 0 };
            if (::poll(&p, 1, 30000) <= 0)
                return false;
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return false;
            if (std::string_view(chunk, static_cast<size_t>(n)).find('\n') != std::string_view::npos)
                return true;
        }
    }
    // Closes its input and reaps it; the CPU time it used, in milliseconds.
    double finish()
    {
        ::close(in);
        in = -1;
        int status = 0;
        rusage usage {};
        if (::wait4(pid, &status, 0, &usage) != pid)
            return -1;
        pid = -1;
        auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
        return ms(usage.ru_utime) + ms(usage.ru_stime);
    }
};

const std::string kPing = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";

void first_answer(benchmark::State& state, std::vector<std::string> words)
{
    std::vector<std::string> env = { "BRELVANE_MCP_URL=" + tool_server().url(), "PATH=/usr/bin:/bin" };
    double cpu = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        Child child(words, env);
        child.write_all(kPing);
        if (!child.first_line()) {
            state.SkipWithError("no answer");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        cpu += child.finish();
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}

void BM_FirstAnswerBaseline(benchmark::State& state) { first_answer(state, { BRELVANE_BASELINE_PEER }); }
void BM_FirstAnswerBridge(benchmark::State& state) { first_answer(state, { program(), "--mcp-bridge" }); }
BENCHMARK(BM_FirstAnswerBaseline)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstAnswerBridge)->UseManualTime()->Iterations(40)->Unit(benchmark::kMillisecond);

// A /proc figure in KiB: the value after `key` in the file.
double proc_kib(pid_t pid, const char* file, std::string_view key)
{
    std::string path = fmt::format("/proc/{}/{}", pid, file);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char chunk[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<size_t>(n));
    if (fd >= 0)
        ::close(fd);
    auto at = text.find(key);
    return at == std::string::npos ? -1 : std::strtod(text.c_str() + at + key.size(), nullptr);
}

// The resident and proportional set sizes of a running child, in MiB.
void record_memory(benchmark::State& state, pid_t pid)
{
    state.counters["rss_MiB"] = proc_kib(pid, "status", "VmRSS:") / 1024.0;
    state.counters["pss_MiB"] = proc_kib(pid, "smaps_rollup", "\nPss:") / 1024.0;
}

// The headless app with no relay and no agent programs, a second after its
// first state line.
void BM_HeadlessIdleMemory(benchmark::State& state)
{
    for (auto _ : state) {
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-bench-process-XXXXXX").string();
        std::filesystem::path home = ::mkdtemp(pattern.data());
        Child child({ program(), "--headless" },
            { "HOME=" + home.string(), "BRELVANE_DATA_DIR=" + (home / "data").string(), "PATH=/usr/bin:/bin",
                "https_proxy=http://127.0.0.1:9", "HTTPS_PROXY=http://127.0.0.1:9" });
        if (!child.first_line()) {
            state.SkipWithError("the headless app wrote no state");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Later state lines stay unread in the pipe; the app does not wait on them.
        record_memory(state, child.pid);
        child.write_all("quit\n");
        child.finish();
        std::error_code ignored;
        std::filesystem::remove_all(home, ignored);
    }
}

// The baseline beside it: the program linked against the same HTTP and TLS
// libraries, a second after its start, while it waits for its input line.
void BM_IdleMemoryBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        Child child({ BRELVANE_BASELINE_PEER }, { "PATH=/usr/bin:/bin" });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        record_memory(state, child.pid);
        // The destructor ends and reaps it.
    }
}
BENCHMARK(BM_IdleMemoryBaseline)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HeadlessIdleMemory)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
