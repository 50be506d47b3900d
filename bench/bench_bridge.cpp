// What the tool bridge adds to one tools/call. The same call goes, turn about,
// straight to a loopback tool server from a client that keeps its connection
// alive, and as a line to a running bridge process that forwards it there and
// writes the reply back; the counters give both medians, their difference and
// the bridge process's CPU time per call. BRELVANE_BRIDGE_EXE names another
// executable to measure (an older build, for a comparison in one run).
// The event-stream reader's time over one event of growing size shows that
// it stays linear. At the largest size the reader's buffers pass the
// allocator's mmap threshold, so every run maps and faults in fresh pages;
// where a page fault is dear (some virtual machines) that cost, not the
// reader, sets the rate. With
// GLIBC_TUNABLES=glibc.malloc.mmap_threshold=268435456:glibc.malloc.trim_threshold=1073741824
// the memory is kept between runs and the rate stays flat.
#include "bridge/bridge.h"

#include "bench_child.h"

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace brelvane;

namespace {

const std::string kCall = R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"text":"hi"},"name":"echo"}})";

// A child whose standard error is the benchmark's own.
struct Child : BenchChild {
    std::string buffer;

    Child(std::vector<std::string> words, std::vector<std::string> env)
        : BenchChild(std::move(words), std::move(env), false)
    {
    }
    void write_line(const std::string& line)
    {
        std::string bytes = line + "\n";
        (void)!::write(in, bytes.data(), bytes.size());
    }
    // No line break in `buffer` before this offset: a line of tens of
    // megabytes is scanned once.
    size_t scanned = 0;

    std::string read_line()
    {
        for (;;) {
            if (auto nl = buffer.find('\n', scanned); nl != std::string::npos) {
                std::string line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                scanned = 0;
                return line;
            }
            scanned = buffer.size();
            char chunk[65536];
            ssize_t n = ::read(out, chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer.append(chunk, static_cast<size_t>(n));
        }
    }
    // The most memory the process has held, in MiB.
    double peak_memory_mib() const
    {
        std::ifstream status(fmt::format("/proc/{}/status", pid));
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmHWM:"))
                return std::stod(line.substr(6)) / 1024.0;
        return 0;
    }
    // User and system time of the whole process, its ended threads included.
    std::chrono::microseconds cpu_time() const
    {
        std::ifstream stat(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long ticks = 0;
        // Fields 14 and 15 of the line; the first one read here is field 3.
        for (int i = 3; i <= 15 && fields >> field; ++i)
            if (i >= 14)
                ticks += std::stoll(field);
        return std::chrono::microseconds(ticks * 1000000 / ::sysconf(_SC_CLK_TCK));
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

// The direct client: one libcurl handle whose connection stays open.
class DirectClient {
public:
    explicit DirectClient(const std::string& url, std::string call = kCall)
        : m_call(std::move(call))
    {
        m_easy = curl_easy_init();
        for (const char* header : { "Content-Type: application/json", "Accept: application/json, text/event-stream",
                 "Authorization: Bearer tok", "Expect:" })
            m_headers = curl_slist_append(m_headers, header);
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_call.c_str());
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_call.size()));
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &DirectClient::on_write);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_body);
    }
    ~DirectClient()
    {
        curl_easy_cleanup(m_easy);
        curl_slist_free_all(m_headers);
    }
    bool call()
    {
        m_body.clear();
        return curl_easy_perform(m_easy) == CURLE_OK && !m_body.empty();
    }
    size_t body_size() const { return m_body.size(); }

private:
    static size_t on_write(char* data, size_t size, size_t count, void* user)
    {
        static_cast<std::string*>(user)->append(data, size * count);
        return size * count;
    }
    std::string m_call;
    CURL* m_easy = nullptr;
    curl_slist* m_headers = nullptr;
    std::string m_body;
};

double median_us(std::vector<std::chrono::nanoseconds> samples)
{
    if (samples.empty())
        return 0;
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    return samples[samples.size() / 2].count() / 1000.0;
}

void BM_ToolCallOverhead(benchmark::State& state)
{
    const char* other = std::getenv("BRELVANE_BRIDGE_EXE");
    std::string exe = other && *other ? other : BRELVANE_DESKTOP_EXE;
    Child bridge({ exe, "--mcp-bridge" }, { "BRELVANE_MCP_URL=" + setup().url, "BRELVANE_AGENT_TOKEN=tok", "PATH=/usr/bin:/bin" });
    DirectClient direct(setup().url);
    // Both sides connect and warm up before anything is measured.
    for (int i = 0; i < 20; ++i) {
        direct.call();
        bridge.write_line(kCall);
        bridge.read_line();
    }
    std::vector<std::chrono::nanoseconds> direct_times, bridge_times;
    auto cpu_before = bridge.cpu_time();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!direct.call())
            state.SkipWithError("the tool server did not answer");
        auto middle = std::chrono::steady_clock::now();
        bridge.write_line(kCall);
        if (bridge.read_line().empty())
            state.SkipWithError("the bridge did not answer");
        auto end = std::chrono::steady_clock::now();
        direct_times.push_back(middle - start);
        bridge_times.push_back(end - middle);
    }
    auto cpu = bridge.cpu_time() - cpu_before;
    double direct_p50 = median_us(direct_times);
    double bridge_p50 = median_us(bridge_times);
    state.counters["direct_p50_us"] = direct_p50;
    state.counters["bridge_p50_us"] = bridge_p50;
    state.counters["overhead_p50_us"] = bridge_p50 - direct_p50;
    state.counters["bridge_cpu_us_per_call"] =
        static_cast<double>(cpu.count()) / static_cast<double>(std::max<size_t>(bridge_times.size(), 1));
}

// One event of the given size, in the pieces a transfer hands over.
void BM_EventStreamOneLargeEvent(benchmark::State& state)
{
    const size_t size = static_cast<size_t>(state.range(0));
    std::string stream = "data: \"" + std::string(size, 'x') + "\"\n\n";
    constexpr size_t kPiece = 16 * 1024;
    for (auto _ : state) {
        EventStreamParser parser;
        std::vector<std::string> events;
        for (size_t at = 0; at < stream.size(); at += kPiece)
            parser.feed(std::string_view(stream).substr(at, kPiece), events);
        if (events.size() != 1)
            state.SkipWithError("the event did not come out whole");
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
    state.SetComplexityN(state.range(0));
}

constexpr size_t kLargeEvent = 50 * 1000 * 1000;

const std::string kLargeEventCall = fmt::format(
    R"({{"id":1,"jsonrpc":"2.0","method":"tools/call","params":{{"arguments":{{"count":1,"size":{}}},"name":"big_events"}}}})",
    kLargeEvent);

// One event of 50 MB through the bridge: from the call's line to the event's
// line and the answer's back, with the tool server writing the event as
// fast as it can; its process's CPU time and peak memory as counters. Beside
// it, what the tool server itself takes to make and send the event, and the
// least a forwarder does with it: the JSON library parses its text and
// writes it again, once.
void BM_OneLargeEventThroughTheBridge(benchmark::State& state)
{
    const char* other = std::getenv("BRELVANE_BRIDGE_EXE");
    std::string exe = other && *other ? other : BRELVANE_DESKTOP_EXE;
    Child bridge({ exe, "--mcp-bridge" }, { "BRELVANE_MCP_URL=" + setup().url, "BRELVANE_AGENT_TOKEN=tok", "PATH=/usr/bin:/bin" });
    const std::string& call = kLargeEventCall;
    auto cpu_before = bridge.cpu_time();
    for (auto _ : state) {
        bridge.write_line(call);
        if (bridge.read_line().size() < kLargeEvent || bridge.read_line().empty())
            state.SkipWithError("the bridge did not forward the event");
    }
    auto cpu = bridge.cpu_time() - cpu_before;
    state.counters["bridge_cpu_ms"] = static_cast<double>(cpu.count()) / 1000.0 / static_cast<double>(state.iterations());
    state.counters["bridge_peak_mib"] = bridge.peak_memory_mib();
}

void BM_OneLargeEventStraightFromTheServer(benchmark::State& state)
{
    DirectClient direct(setup().url, kLargeEventCall);
    for (auto _ : state)
        if (!direct.call() || direct.body_size() < kLargeEvent)
            state.SkipWithError("the tool server did not send the event");
}

void BM_OneLargeEventParsedAndWritten(benchmark::State& state)
{
    nlohmann::json note = { { "jsonrpc", "2.0" }, { "method", "notifications/progress" },
        { "params", { { "progress", 0 }, { "pad", std::string(kLargeEvent, 'p') } } } };
    const std::string text = note.dump();
    for (auto _ : state) {
        auto value = nlohmann::json::parse(text, nullptr, false);
        std::string line = value.dump();
        benchmark::DoNotOptimize(line);
    }
}

}  // namespace

BENCHMARK(BM_OneLargeEventThroughTheBridge)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneLargeEventStraightFromTheServer)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OneLargeEventParsedAndWritten)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ToolCallOverhead)->UseRealTime()->Iterations(3000);
BENCHMARK(BM_EventStreamOneLargeEvent)->RangeMultiplier(4)->Range(256 << 10, 16 << 20)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
