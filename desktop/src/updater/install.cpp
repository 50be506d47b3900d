#include "updater/install.h"

#include "base/executable_path.h"
#include "base/files.h"
#include "base/log.h"
#include "base/utf8.h"
#include "process/process.h"
#include "xdg/autostart.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <future>
#include <optional>
#include <system_error>
#include <vector>

namespace brelvane {

namespace {

// The ready download and what the feed said of it.
struct ReadyFile {
    std::filesystem::path file;
    uint64_t size = 0;
    std::string sha512;
};

std::string display(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

Error mismatch(const ReadyFile& ready)
{
    return Error(fmt::format("{} does not match the feed.", display(ready.file.filename())));
}

class Sha512 {
public:
    Sha512() : m_context(EVP_MD_CTX_new())
    {
        m_ok = m_context && EVP_DigestInit_ex(m_context, EVP_sha512(), nullptr) == 1;
    }
    ~Sha512() { EVP_MD_CTX_free(m_context); }
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    void update(const char* data, size_t size)
    {
        if (m_ok && size > 0)
            m_ok = EVP_DigestUpdate(m_context, data, size) == 1;
    }
    // The 64 raw bytes; none when the digest could not be computed.
    std::optional<std::string> finish()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context, digest, &size) != 1)
            return std::nullopt;
        return std::string(reinterpret_cast<const char*>(digest), size);
    }

private:
    EVP_MD_CTX* m_context;
    bool m_ok = false;
};

// Why a copy did not happen: the download's bytes are not the ones the feed
// described, or the system failed (its text).
struct CopyFailure {
    bool mismatch = false;
    std::string text;
};

CopyFailure os_failure(int error) { return CopyFailure { false, os_error_text(error) }; }

struct OpenDownload {
    Fd fd;
    mode_t permissions = 0;
};

// Without blocking, so a FIFO at the download's path cannot hang the install.
Result<OpenDownload, CopyFailure> open_download(const std::filesystem::path& file)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return os_failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return os_failure(errno);
    if (!S_ISREG(st.st_mode))
        return CopyFailure { false, "The download is not a regular file." };
    return OpenDownload { std::move(fd), static_cast<mode_t>(st.st_mode & 07777) };
}

bool write_all(int fd, const char* data, size_t size, int& error)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Reads the download to its end, writing every piece to `out` when one is
// given, and checks that it was exactly `ready.size` bytes with the feed's
// SHA-512. Reading stops at the first byte past the size.
Result<void, CopyFailure> stream_checked(int in, std::optional<int> out, const ReadyFile& ready)
{
    std::vector<char> buffer(size_t { 1 } << 20);
    Sha512 digest;
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return os_failure(errno);
        if (n == 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > ready.size)
            return CopyFailure { true, {} };
        digest.update(buffer.data(), static_cast<size_t>(n));
        int error = 0;
        if (out && !write_all(*out, buffer.data(), static_cast<size_t>(n), error))
            return os_failure(error);
    }
    auto sum = digest.finish();
    if (!sum)
        return CopyFailure { false, "SHA-512 is not available." };
    if (total != ready.size || *sum != ready.sha512)
        return CopyFailure { true, {} };
    return {};
}

// Steps of an AppImage replacement up to the rename: the download, checked
// on the way, into `tmp` (created anew, with the download's permission bits,
// then 0755), synced, and renamed over `target`; the folder is synced so the
// rename survives a power loss.
Result<void, CopyFailure> replace_through(
    const ReadyFile& ready, const std::filesystem::path& tmp, const std::filesystem::path& target)
{
    auto download = open_download(ready.file);
    if (!download)
        return download.error();
    // Whatever sits at the temporary name is removed, never written through:
    // a symbolic or hard link planted there would carry the new program's
    // bytes into its target, and the rename would put the link in place.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return os_failure(errno);
    Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, download->permissions));
    if (out.get() < 0)
        return os_failure(errno);
    if (::fchmod(out.get(), download->permissions) != 0)
        return os_failure(errno);
    if (auto copied = stream_checked(download->fd.get(), out.get(), ready); !copied)
        return copied.error();
    if (::fchmod(out.get(), 0755) != 0)
        return os_failure(errno);
    if (const int error = sync_file(out.get(), tmp))
        return os_failure(error);
    if (auto closed = out.close(); !closed)
        return CopyFailure { false, closed.error().message };
    if (::rename(tmp.c_str(), target.c_str()) != 0)
        return os_failure(errno);
    // The new file is in place either way; a folder that cannot be flushed
    // only weakens how well the rename survives a crash.
    (void)sync_dir(target.parent_path());
    return {};
}

// Gives the program to start: the new AppImage.
Result<std::filesystem::path> install_appimage(
    const std::filesystem::path& path, const ReadyFile& ready, const std::string& version, bool autostart)
{
    const std::filesystem::path dir = path.parent_path();
    if (dir.empty())
        return Error("The AppImage has no folder.");
    // An AppImage named after its version is succeeded by one named like the
    // download; any other keeps its name.
    std::filesystem::path target = path;
    if (display(path.filename()).find(version) != std::string::npos && ready.file.has_filename())
        target = dir / ready.file.filename();
    const std::filesystem::path tmp = dir / std::string(kUpdateTempName);

    if (auto replaced = replace_through(ready, tmp, target); !replaced) {
        ::unlink(tmp.c_str());
        if (replaced.error().mismatch)
            return mismatch(ready);
        return Error(fmt::format("Could not replace {}: {}", display(path), replaced.error().text));
    }

    std::error_code ignored;
    if (target != path) {
        // The login entry is pointed at the new file before the old one goes:
        // an entry that could not be rewritten still starts a program.
        bool keep_old = false;
        if (autostart) {
            if (auto entry = write_autostart(true, target); !entry) {
                log_line("update", fmt::format("the login item still names the old AppImage: {}", entry.error().message));
                keep_old = true;
            }
        }
        if (!keep_old)
            std::filesystem::remove(path, ignored);
    }
    std::filesystem::remove(ready.file, ignored);
    return target;
}

// Gives the program to start: the program's entry, which the package
// replaces together with the parts beside it.
Result<std::filesystem::path> install_package(const ReadyFile& ready)
{
    // Read before dpkg runs: once the file is replaced the link names it
    // " (deleted)".
    auto exe = current_executable_path();
    if (!exe)
        return Error("The program's own path is unknown.");

    auto download = open_download(ready.file);
    if (!download || !stream_checked(download->fd.get(), std::nullopt, ready))
        return mismatch(ready);

    // dpkg's output is for the log; the app's standard output may be the
    // headless protocol stream.
    CommandOptions options;
    options.null_stdin = true;
    options.output_to_stderr = true;
    auto ran = run_command_blocking("pkexec", { "dpkg", "-i", ready.file.native() }, options);
    if (!ran)
        return Error(fmt::format("Could not run pkexec: {}", ran.error().message));
    if (ran->code != 0)
        return Error("The package was not installed.");
    return std::move(*exe);
}

// The restart shell reads its standard input until end of file, then becomes
// "$0" with the options "$@", its input the null device.
constexpr std::string_view kRestartScript = "while read -r _; do :; done; exec \"$0\" \"$@\" </dev/null";

Result<void> start_after_exit(const std::filesystem::path& program, RestartMode mode)
{
    auto failed = [](const std::string& text) {
        return Error(fmt::format("Installed, but could not restart: {}", text));
    };
    // The shell waits for end of file on this pipe rather than for a pid,
    // which the system may give to another process once this one is gone.
    // Close-on-exec keeps the write end from every child: the only copy is
    // this process's, closed by the system when it ends.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return failed(os_error_text(errno));
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);

    std::vector<std::string> args { "-c", std::string(kRestartScript), program.native() };
    if (mode == RestartMode::RestartHidden)
        args.push_back("--hidden");
    // Its own group, the null device on its output, and no descriptor of this
    // process above 2: the app's sockets and pipes must not live on in the
    // new version.
    CommandOptions options;
    options.stdin_fd = read_end.get();
    options.null_output = true;
    auto started = spawn_detached("sh", args, options);
    if (!started)
        return failed(started.error().message);
    // Held until this process ends.
    (void)write_end.release();
    return {};
}

Result<void> install_and_restart(const InstallKind& kind, const ReadyFile& ready, const std::string& version,
    RestartMode mode, bool autostart)
{
    try {
        Result<std::filesystem::path> program = std::filesystem::path();
        if (const auto* appimage = std::get_if<AppImage>(&kind))
            program = install_appimage(appimage->path, ready, version, autostart);
        else
            program = install_package(ready);
        if (!program)
            return program.error();
        if (mode == RestartMode::NoRestart)
            return {};
        return start_after_exit(*program, mode);
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace

Result<void> apply_update(Updater& updater, RestartMode mode, bool autostart)
{
    try {
        const auto& kind = updater.install_kind();
        UpdateState state = updater.state();
        if (!state.file || !kind)
            return Error("No update is ready.");
        ReadyFile ready { std::move(*state.file), state.file_size, std::move(state.file_sha512) };

        // A second caller waits for the install that runs and shares its
        // outcome: answering at once would let the app quit (and the
        // restart start the old version) while the first is half done, or
        // report success for an install that then fails.
        std::promise<Result<void>> outcome;
        {
            std::unique_lock lock(updater.m_install_mutex);
            if (updater.m_installed)
                return {};
            if (updater.m_install_running.valid()) {
                auto running = updater.m_install_running;
                lock.unlock();
                return running.get();
            }
            updater.m_install_running = outcome.get_future().share();
            updater.m_installing.store(true);
        }
        Result<void> result = install_and_restart(*kind, ready, updater.version(), mode, autostart);
        {
            std::lock_guard lock(updater.m_install_mutex);
            updater.m_installed = result.has_value();
            updater.m_installing.store(result.has_value());
            updater.m_install_running = {};
        }
        outcome.set_value(result);
        return result;
    } catch (const std::exception& e) {
        return Error(e.what());
    }
}

}  // namespace brelvane
