#include "providers/antigravity/antigravity_install.h"

#include "base/executable_path.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/runtime.h"
#include "process/process.h"
#include "providers/antigravity/antigravity_unpack.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace brelvane {

namespace {

constexpr uint64_t kMegabyte = 1048576;

void say(const ProgressCallback& on_progress, const std::string& line)
{
    if (on_progress)
        on_progress(line);
}

// A step of the installation fails with the one line the installation ends
// on: its own sentence, or a failure text taken over as it is.
Error ending(std::string line) { return Error(std::move(line)); }
Error ending_with_text(std::string_view text) { return Error(fmt::format("{}\n", text)); }
Error cancelled() { return Error("Cancelled.\n"); }

// Unlinks a file of the installation on every way out of it.
class UnlinkOnExit {
public:
    explicit UnlinkOnExit(std::filesystem::path path) : m_path(std::move(path)) {}
    ~UnlinkOnExit() { unlink_now(); }
    UnlinkOnExit(const UnlinkOnExit&) = delete;
    UnlinkOnExit& operator=(const UnlinkOnExit&) = delete;

    void unlink_now()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    void keep() { m_path.clear(); }

private:
    std::filesystem::path m_path;
};

std::string lower_hex(const unsigned char* bytes, size_t size)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

// The archive as it arrives: hashed and written to the part file piece by
// piece, so neither the body nor its digest ever needs it whole in memory.
// The stream callbacks run one at a time on the blocking pool; the
// installation reads the record only after the request has ended.
class PartDownload {
public:
    PartDownload(std::filesystem::path path, AntigravityReleases limits, ProgressCallback on_progress)
        : m_path(std::move(path))
        , m_max_bytes(limits.max_download_bytes)
        , m_step_bytes(limits.progress_step_bytes)
        , m_on_progress(std::move(on_progress))
        , m_digest(EVP_MD_CTX_new())
    {
    }
    ~PartDownload() { EVP_MD_CTX_free(m_digest); }
    PartDownload(const PartDownload&) = delete;
    PartDownload& operator=(const PartDownload&) = delete;

    // The part file is made only for a body that is wanted.
    bool take_head(const HttpResponse& head)
    {
        if (head.status < 200 || head.status > 299)
            return false;
        if (!m_digest || EVP_DigestInit_ex(m_digest, EVP_sha512(), nullptr) != 1) {
            m_failure = Error("The download could not be checked.");
            return false;
        }
        auto file = create_fresh_file(m_path);
        if (!file) {
            m_failure = std::move(file).error();
            return false;
        }
        m_file = std::move(*file);
        return true;
    }

    Result<void> take_piece(std::string_view piece)
    {
        m_total += piece.size();
        if (m_total > m_max_bytes)
            return Error("The download is larger than expected.");
        if (EVP_DigestUpdate(m_digest, piece.data(), piece.size()) != 1)
            return Error("The download could not be checked.");
        if (auto written = write_whole(m_file.get(), piece); !written)
            return written;
        if (m_total - m_reported > m_step_bytes) {
            m_reported = m_total;
            say(m_on_progress, fmt::format("  {} MB\n", m_total / kMegabyte));
        }
        return {};
    }

    // A failure of the head that ended the request early.
    const std::optional<Error>& failure() const { return m_failure; }

    // Closes the part file and gives the body's SHA-512 in lower-case hex.
    Result<std::string> finish()
    {
        if (m_file.get() < 0)
            return Error("The download could not be saved.");
        if (auto closed = m_file.close(); !closed)
            return std::move(closed).error();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (EVP_DigestFinal_ex(m_digest, digest, &size) != 1)
            return Error("The download could not be checked.");
        return lower_hex(digest, size);
    }

private:
    std::filesystem::path m_path;
    uint64_t m_max_bytes;
    uint64_t m_step_bytes;
    ProgressCallback m_on_progress;
    EVP_MD_CTX* m_digest;
    Fd m_file;
    std::optional<Error> m_failure;
    uint64_t m_total = 0;
    uint64_t m_reported = 0;
};

// Downloads `url` into the part file: the body's digest, or the line the
// installation ends on.
asio::awaitable<Result<std::string>> download_archive(HttpClient client, std::string url,
    std::filesystem::path part, AntigravityReleases releases, ProgressCallback on_progress, CancelToken cancel)
{
    auto download = std::make_shared<PartDownload>(std::move(part), std::move(releases), std::move(on_progress));
    HttpStream stream;
    stream.on_head = [download](const HttpResponse& head) { return download->take_head(head); };
    stream.on_piece = [download](std::string_view piece) { return download->take_piece(piece); };
    HttpRequest request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request), std::move(cancel), std::move(stream));
    if (!response)
        co_return ending_with_text(response.error().message);
    if (download->failure())
        co_return ending_with_text(download->failure()->message);
    if (response->status < 200 || response->status > 299)
        co_return ending(fmt::format("Download failed (HTTP {}).\n", response->status));
    auto digest = download->finish();
    if (!digest)
        co_return ending_with_text(digest.error().message);
    co_return std::move(*digest);
}

// Unpacks `archive` into `destination` through the unpacking program and
// waits for it on the calling thread (the blocking pool): only that program
// maps the archive library, never the app, which installs rarely. The
// program writes why it failed on standard error itself; a failure here
// carries what it could not say (it did not start, or did not end by itself)
// and is empty when it has said it.
Result<void> unpack_with_program(
    const std::filesystem::path& program, const std::filesystem::path& archive, const std::filesystem::path& destination)
{
    CommandOptions options;
    options.output_to_stderr = true;
    auto ran = run_command_blocking(program.string(), { archive.string(), destination.string() }, options);
    if (!ran)
        return Error(fmt::format("cannot start {}: {}", program.string(), ran.error().message));
    if (ran->code == 0)
        return {};
    if (ran->code == 1)
        return Error(std::string());
    if (ran->code)
        return Error(fmt::format("{} ended with status {}", program.string(), *ran->code));
    return Error(fmt::format("{} ended by signal {}", program.string(), ran->signal.value_or(0)));
}

// The unpacking program: the one the releases name, else the one beside
// this executable (never one found on PATH); none when this executable's
// folder is unknown.
std::optional<std::filesystem::path> unpack_program(const AntigravityReleases& releases)
{
    if (!releases.unpacker.empty())
        return std::filesystem::path(releases.unpacker);
    auto executable = current_executable_path();
    if (!executable || !executable->is_absolute())
        return std::nullopt;
    return executable->parent_path() / kUnpackProgram;
}

}  // namespace

bool is_musl()
{
    std::error_code ec;
    return std::filesystem::exists("/lib/libc.musl-x86_64.so.1", ec);
}

std::optional<AntigravityTarget> antigravity_target(std::string_view os_word, std::string_view arch_word, bool musl)
{
    // Of the systems and processors this program is built for, Google
    // publishes a CLI build for 64-bit x86 Linux only.
    if (os_word != "linux" || arch_word != "x64")
        return std::nullopt;
    AntigravityTarget target;
    target.platform = fmt::format("{}_{}{}", "linux", "amd64", musl ? "_musl" : "");
    target.program_name = "agy";
    target.is_archive = true;
    return target;
}

std::optional<AntigravityManifest> parse_antigravity_manifest(
    std::string_view body, bool musl, const AntigravityReleases& releases)
{
    auto document = parse_outside_json(body);
    if (!document.is_object())
        return std::nullopt;
    auto text = [&document](const char* name) -> const std::string* {
        auto it = document.find(name);
        return it != document.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* version = text("version");
    const std::string* sha512 = text("sha512");
    const std::string* url = text("url");
    if (!version || !sha512 || !url)
        return std::nullopt;
    static const RE2 version_pattern("[0-9]+\\.[0-9]+\\.[0-9]+");
    static const RE2 sha512_pattern("[a-fA-F0-9]{128}");
    if (!RE2::FullMatch(*version, version_pattern) || !RE2::FullMatch(*sha512, sha512_pattern))
        return std::nullopt;

    // Only an archive of this version for this platform, in Google's own
    // layout under the download prefix: "{prefix}{version}-{build}/{folder}/{file}".
    std::string_view rest(*url);
    std::string head = fmt::format("{}{}-", releases.download_prefix, *version);
    std::string tail = fmt::format("{}/cli_{}_{}{}.{}", musl ? "linux-x64-musl" : "linux-x64", "linux", "x64",
        musl ? "_musl" : "", "tar.gz");
    if (!rest.starts_with(head))
        return std::nullopt;
    rest.remove_prefix(head.size());
    if (!rest.ends_with(tail))
        return std::nullopt;
    rest.remove_suffix(tail.size());
    static const RE2 build_pattern("[0-9]+/");
    if (!RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), build_pattern))
        return std::nullopt;

    AntigravityManifest manifest;
    manifest.version = *version;
    manifest.url = *url;
    manifest.sha512.reserve(sha512->size());
    for (char c : *sha512)
        manifest.sha512.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    return manifest;
}

asio::awaitable<Result<std::optional<AntigravityManifest>>> fetch_antigravity_manifest(
    HttpClient client, std::string platform, bool musl, AntigravityReleases releases, CancelToken cancel)
{
    HttpRequest request;
    request.url = fmt::format("{}/{}.json", releases.manifest_base, platform);
    request.time_limit = releases.manifest_limit;
    auto response = co_await client.send(std::move(request), std::move(cancel));
    if (!response)
        co_return std::move(response).error();
    if (response->status < 200 || response->status > 299)
        co_return std::optional<AntigravityManifest>();
    co_return parse_antigravity_manifest(response->body, musl, releases);
}

namespace {

// The installation up to its last line: succeeds with the installed version,
// or fails with the one line it ends on. Every file it leaves behind on a
// failure is gone by the time it returns.
asio::awaitable<Result<std::string>> install(HttpClient client, std::filesystem::path install_dir,
    AntigravityReleases releases, ProgressCallback on_progress, CancelToken cancel)
{
    bool musl = is_musl();
    auto target = antigravity_target(releases.os_word, releases.arch_word, musl);
    if (!target)
        co_return ending(fmt::format("Antigravity has no CLI build for {} {}.\n", releases.os_word, releases.arch_word));

    say(on_progress, "Checking the latest Antigravity CLI…\n");
    auto fetched = co_await fetch_antigravity_manifest(client, target->platform, musl, releases, cancel);
    if (cancel.is_cancelled())
        co_return cancelled();
    if (!fetched)
        co_return ending_with_text(fetched.error().message);
    if (!*fetched)
        co_return ending(
            "Google's release manifest was not what Brelvane Desktop expects. Install the Antigravity CLI yourself.\n");
    AntigravityManifest manifest = std::move(**fetched);

    std::error_code ec;
    std::filesystem::create_directories(install_dir, ec);
    if (ec)
        co_return ending_with_text(error_code_text(ec));

    say(on_progress, fmt::format("Downloading Antigravity CLI {}…\n", manifest.version));
    std::filesystem::path part = install_dir / fmt::format("download-{}.part", manifest.version);
    UnlinkOnExit part_guard(part);
    auto digest = co_await download_archive(client, manifest.url, part, releases, on_progress, cancel);
    if (cancel.is_cancelled())
        co_return cancelled();
    if (!digest)
        co_return std::move(digest).error();
    if (*digest != manifest.sha512)
        co_return ending("The download did not match Google's checksum, so it was discarded.\n");

    say(on_progress, "Unpacking…\n");
    std::filesystem::path staged = install_dir / "agy.new";
    UnlinkOnExit staged_guard(staged);
    // Unpacking cannot be stopped halfway; a cancellation meanwhile is
    // looked at once it has ended.
    auto program = unpack_program(releases);
    auto job = [program, part, staged]() -> Result<void> {
        if (!program)
            return Error("cannot find the folder of this program, where the unpacking program is");
        return unpack_with_program(*program, part, staged);
    };
    auto unpacked = co_await run_blocking(client.pool(), std::move(job));
    part_guard.unlink_now();
    if (cancel.is_cancelled())
        co_return cancelled();
    if (!unpacked) {
        if (!unpacked.error().message.empty())
            log_line("antigravity install", unpacked.error().message);
        co_return ending("The archive could not be unpacked.\n");
    }
    if (::rename(staged.c_str(), (install_dir / "agy").c_str()) != 0)
        co_return ending_with_text(os_error_text(errno));
    staged_guard.keep();

    // From here on the new program is in place: the installation completes
    // even when cancelled now, so that "install.json" always describes the
    // "agy" beside it.
    nlohmann::json record = { { "sha512", manifest.sha512 }, { "version", manifest.version } };
    auto writing = run_blocking(client.pool(),
        [file = install_dir / "install.json", text = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)] {
            return write_file_if_changed(file, text);
        });
    auto written = co_await std::move(writing);
    if (!written)
        co_return ending_with_text(written.error().message);
    co_return std::move(manifest.version);
}

}  // namespace

asio::awaitable<Result<void>> run_antigravity_installer(HttpClient client, std::filesystem::path install_dir,
    AntigravityReleases releases, ProgressCallback on_progress, CancelToken cancel)
{
    auto installed
        = co_await install(std::move(client), std::move(install_dir), std::move(releases), on_progress, std::move(cancel));
    if (installed) {
        say(on_progress, fmt::format("Installed Antigravity CLI {}.\n", *installed));
        co_return Result<void>();
    }
    // A failure is the one line the installation ends on; the task fails
    // with its sentence.
    std::string line = std::move(installed).error().message;
    say(on_progress, line);
    if (line.ends_with('\n'))
        line.pop_back();
    co_return Error(std::move(line));
}

InstallHandle start_antigravity_installer(asio::any_io_executor ex, HttpClient client,
    std::filesystem::path install_dir, AntigravityReleases releases, ProgressCallback on_progress)
{
    CancelToken cancel;
    auto work = run_antigravity_installer(
        std::move(client), std::move(install_dir), std::move(releases), std::move(on_progress), cancel);
    InstallHandle handle;
    handle.task = spawn(std::move(ex), std::move(work), "antigravity install");
    handle.cancel = std::move(cancel);
    return handle;
}

}  // namespace brelvane
