// A whole Antigravity CLI installation from a loopback HTTPS release server:
// manifest, download with its SHA-512 and part file, unpacking and the
// rename, for a 32 MiB and a 256 MiB archive. Bytes per second, and the peak
// resident memory each run adds over what the process held before it: the
// same for both sizes when the body is hashed and written as it streams.
#include "base/runtime.h"
#include "process/process.h"
#include "providers/antigravity/antigravity_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <boost/asio/read_until.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace brelvane;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

Runtime& runtime()
{
    static Runtime instance(2, 2);
    return instance;
}

std::string fixture(const std::string& name) { return std::string(BRELVANE_FIXTURES_DIR) + "/" + name; }

// A kibibyte figure of /proc/self/status ("VmRSS", "VmHWM").
double status_mib(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field + ":"))
            return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
    return 0;
}

// Starts the peak resident size afresh at the current one.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

asio::awaitable<int> read_port(Pipe pipe)
{
    std::string line;
    co_await asio::async_read_until(pipe, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
    co_return std::stoi(line);
}

// The release server with its files in a temporary folder; one for the run.
struct Site {
    fs::path root;
    ChildProcess server;
    std::optional<Pipe> server_input;
    int port = 0;
    std::string error;

    Site()
    {
        const char* base = std::getenv("BRELVANE_BENCH_DIR");
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "brelvane-bench-agy-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            error = "no temporary folder";
            return;
        }
        root = pattern;
        auto child = spawn_piped(runtime().executor(), "/usr/bin/python3",
            { fixture("release_server.py"), fixture("loopback-cert.pem"), fixture("loopback-key.pem"), root.string() },
            agent_child_env());
        if (!child) {
            error = child.error().message;
            return;
        }
        server = std::move(*child);
        server_input = server.take_stdin();
        auto read = block_on(runtime(), read_port(std::move(*server.take_stdout())));
        if (!read)
            error = read.error().message;
        else
            port = *read;
    }
    ~Site()
    {
        terminate_process_group(server.pid(), std::chrono::milliseconds(100));
        std::error_code ec;
        if (!root.empty())
            fs::remove_all(root, ec);
    }
};

Site& site()
{
    static Site instance;
    return instance;
}

la_ssize_t write_to_file(archive*, void* file, const void* data, size_t size)
{
    static_cast<std::ofstream*>(file)->write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<la_ssize_t>(size);
}

// A gzip tar archive of one `size`-byte program of random bytes, written a
// mebibyte at a time; gives its SHA-512, or "" when it could not be made.
std::string write_archive(const fs::path& path, uint64_t size)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    // Random bytes do not compress; stored blocks spare the setup the
    // deflate search without changing what the installer reads.
    archive_write_set_filter_option(writer, "gzip", "compression-level", "0");
    archive_write_set_format_pax_restricted(writer);
    archive_write_open(writer, &out, nullptr, write_to_file, nullptr);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, "./antigravity");
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    archive_write_header(writer, entry);
    std::vector<uint64_t> block(kMiB / sizeof(uint64_t));
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (uint64_t written = 0; written < size; written += kMiB) {
        for (auto& word : block) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            word = state;
        }
        archive_write_data(writer, block.data(), kMiB);
    }
    archive_entry_free(entry);
    bool closed = archive_write_close(writer) == ARCHIVE_OK;
    archive_write_free(writer);
    out.close();
    if (!closed || !out)
        return "";

    std::ifstream in(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
    std::vector<char> buffer(kMiB);
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
        EVP_DigestUpdate(context, buffer.data(), static_cast<size_t>(in.gcount()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i)
        hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

// Publishes a release of `mib` MiB once; gives its releases record.
std::optional<AntigravityReleases> release_of(uint64_t mib)
{
    static std::map<uint64_t, AntigravityReleases> published;
    if (auto it = published.find(mib); it != published.end())
        return it->second;
    Site& s = site();
    std::string base = fmt::format("https://127.0.0.1:{}/files/r{}", s.port, mib);
    std::string platform = is_musl() ? "linux_amd64_musl" : "linux_amd64";
    std::string tail = is_musl() ? "linux-x64-musl/cli_linux_x64_musl.tar.gz" : "linux-x64/cli_linux_x64.tar.gz";
    std::string sha512 = write_archive(s.root / fmt::format("r{}", mib) / "1.0.0-1" / tail, mib * kMiB);
    if (sha512.empty())
        return std::nullopt;
    nlohmann::json manifest
        = { { "version", "1.0.0" }, { "sha512", sha512 }, { "url", fmt::format("{}/1.0.0-1/{}", base, tail) } };
    std::ofstream(s.root / fmt::format("r{}", mib) / (platform + ".json")) << manifest.dump();
    AntigravityReleases releases;
    releases.manifest_base = base;
    releases.download_prefix = base + "/";
    published[mib] = releases;
    return releases;
}

void BM_Install(benchmark::State& state)
{
    const uint64_t mib = static_cast<uint64_t>(state.range(0));
    Site& s = site();
    if (!s.error.empty()) {
        state.SkipWithError(s.error.c_str());
        return;
    }
    auto releases = release_of(mib);
    if (!releases) {
        state.SkipWithError("the archive could not be made");
        return;
    }
    HttpOptions options;
    options.extra_ca_file = fixture("loopback-cert.pem");
    HttpClient client(runtime().blocking(), options);
    const fs::path dir = s.root / fmt::format("install-{}", mib);

    const double before = status_mib("VmRSS");
    reset_peak();
    for (auto _ : state) {
        ProgressCallback quiet = [](const std::string&) {};
        auto result = block_on(runtime(), run_antigravity_installer(client, dir, *releases, quiet, CancelToken()));
        if (!result || !*result) {
            state.SkipWithError(!result ? result.error().message.c_str() : result->error().message.c_str());
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * mib * kMiB));
    state.counters["peak_rss_growth_MiB"] = status_mib("VmHWM") - before;
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace

BENCHMARK(BM_Install)->Arg(32)->Arg(256)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
