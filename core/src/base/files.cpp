/*
 * File helpers over POSIX calls that return failures instead of throwing them, as text or as an
 * errno value. Both flush functions take the same path: a check that the thread may block, then an
 * optional hook that can fail the flush, then fsync.
 */
#include "base/files.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace brelvane {

std::string os_error_text(int error)
{
    return fmt::format("{} (os error {})", std::system_category().message(error), error);
}

std::string error_code_text(const std::error_code& error)
{
    // Only these two categories get the number added; any other keeps its message alone.
    if (error.category() == std::system_category() || error.category() == std::generic_category())
        return os_error_text(error.value());
    return error.message();
}

void Fd::reset()
{
    // The descriptor is forgotten as it is closed, so a second reset does nothing. Errors are
    // dropped here; a caller that needs them uses close().
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

Result<void> Fd::close()
{
    // The descriptor is given up even when closing fails: Linux has freed the number by then, and
    // another try could close a file opened since.
    if (::close(std::exchange(m_fd, -1)) != 0)
        return Error(os_error_text(errno));
    return {};
}

Result<Fd> create_fresh_file(const std::filesystem::path& path)
{
    // The old name is removed first, and a missing one is fine. O_EXCL then fails if anything,
    // even a link, has taken the name since, so the bytes cannot land in an existing file.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return Error(os_error_text(errno));
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return Error(os_error_text(errno));
    return fd;
}

Result<void> write_whole(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_error_text(errno));
        }
        // A write may take only part: if 4 of 10 bytes go out, the loop goes on with the other 6.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<std::string, FileReadError> read_file(const std::filesystem::path& path)
{
    auto failure = [](int code) { return FileReadError { code, os_error_text(code) }; };
    // O_NONBLOCK keeps the open from hanging on a pipe that has no writer, so the type check below
    // is reached.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return failure(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failure(errno);
    if (S_ISDIR(st.st_mode))
        return failure(EISDIR);
    if (!S_ISREG(st.st_mode))
        return FileReadError { 0, "not a regular file" };

    // The reported size only saves reallocations. Reading to the end also covers a file that grows
    // meanwhile or reports size 0, as many under /proc do.
    std::string bytes;
    if (st.st_size > 0)
        bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure(errno);
        }
        if (n == 0)
            return bytes;
        bytes.append(buffer, static_cast<size_t>(n));
    }
}

namespace {

// Set per thread and not cleared here, so a marked thread stays marked.
thread_local bool t_runtime_worker = false;

// Read on every flush; a flush costs milliseconds, so one lock is nothing.
std::mutex g_flush_hook_mutex;
std::shared_ptr<const FlushHook> g_flush_hook;

int run_flush_hook(const std::filesystem::path& path)
{
    // The hook is copied under the lock and called outside it: it may replace itself without a
    // deadlock, and the copy keeps it alive during the call.
    std::shared_ptr<const FlushHook> hook;
    {
        std::lock_guard lock(g_flush_hook_mutex);
        hook = g_flush_hook;
    }
    return hook ? (*hook)(path) : 0;
}

void check_off_worker(const std::filesystem::path& path)
{
    if (!t_runtime_worker)
        return;
    // One write, so the line is whole even when the process ends right after.
    const std::string line = fmt::format(
        "durable write: {} was flushed to disk on a runtime worker; it belongs on the blocking pool\n", path.string());
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    if (durable_write_check_aborts())
        std::abort();
}

}  // namespace

void mark_runtime_worker_thread() { t_runtime_worker = true; }

bool durable_write_check_aborts()
{
#ifdef BRELVANE_STRICT_DURABLE_WRITES
    return true;
#else
    return false;
#endif
}

void set_flush_hook(FlushHook hook)
{
    // An empty hook is stored as null, which turns the hook off.
    auto held = hook ? std::make_shared<const FlushHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_flush_hook_mutex);
    g_flush_hook = std::move(held);
}

int sync_file(int fd, const std::filesystem::path& path)
{
    check_off_worker(path);
    // A non-zero result from the hook is returned as the errno, and fsync is not run.
    if (const int error = run_flush_hook(path))
        return error;
    return ::fsync(fd) == 0 ? 0 : errno;
}

int sync_dir(const std::filesystem::path& dir)
{
    // An empty path stands for the current folder, which is what parent_path() gives for a bare
    // file name.
    check_off_worker(dir.empty() ? std::filesystem::path(".") : dir);
    if (const int error = run_flush_hook(dir.empty() ? std::filesystem::path(".") : dir))
        return error;
    Fd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    // Some file systems cannot flush a folder; the rename itself stands.
    if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
        return errno;
    return 0;
}

// Makes missing parents first: for "a/b/c" with only "a" present, it makes "a/b", then "a/b/c".
// Folders that already exist keep their mode.
bool make_private_dirs(const std::filesystem::path& dir)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    if (errno != ENOENT)
        return false;
    const std::filesystem::path parent = dir.parent_path();
    // The comparison with dir ends the recursion at the root, which is its own parent.
    if (!parent.empty() && parent != dir && !make_private_dirs(parent))
        return false;
    if (::mkdir(dir.c_str(), 0700) != 0)
        return errno == EEXIST;
    // mkdir's mode is cut by the umask, so chmod sets it exactly; under umask 0277 the folder
    // would otherwise stay 0500.
    return ::chmod(dir.c_str(), 0700) == 0;
}

}  // namespace brelvane
