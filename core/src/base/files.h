// Descriptors and files: the one descriptor holder, the display text of an
// operating-system error, and whole-file reads and durable writes. Every
// descriptor opened here is close-on-exec, so a child started at the same
// moment never inherits it.
#pragma once

#include "base/result.h"

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace brelvane {

// The display text of an errno value: the system's message followed by
// " (os error N)", the form every user-facing error of a failed system call
// takes.
std::string os_error_text(int error);

// The display text of an error code: `os_error_text` for system and generic
// errors, the category's own message for any other.
std::string error_code_text(const std::error_code& error);

// A file descriptor closed when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    // close() may fail with EINTR; the descriptor is gone anyway.
    void reset();
    // Closes now, so that a deferred write error shows.
    Result<void> close();

private:
    int m_fd = -1;
};

// Why a whole-file read failed: the errno value (0 when the path names
// something other than a regular file) and its display text.
struct FileReadError {
    int code = 0;
    std::string message;
    bool missing() const { return code == ENOENT; }
};

// The whole content of the regular file at `path`. Opened close-on-exec and
// without blocking, so a FIFO planted at the path cannot hang the caller.
Result<std::string, FileReadError> read_file(const std::filesystem::path& path);

// A new file of our own at `path`, open for writing. Whatever is there is
// unlinked first, and the file is made with O_EXCL and O_NOFOLLOW, which
// refuse anything that appears in between, so a link planted at the name can
// never carry the write elsewhere.
Result<Fd> create_fresh_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, retrying interrupted and partial writes.
Result<void> write_whole(int fd, std::string_view bytes);

// Durable writes. A flush to disk blocks its thread for milliseconds, so the
// runtime's workers never make one: they hand the write to the blocking pool.
// Every flush goes through `sync_file` or `sync_dir`, which check the rule. A
// flush on a worker writes one stderr line naming the file and, in every
// build but Release, then ends the process, so the test that caused it fails.

// Marks the calling thread as a runtime worker, for good; the runtime marks
// its worker threads, nothing else should.
void mark_runtime_worker_thread();
// Whether a flush on a worker ends the process in this build.
bool durable_write_check_aborts();

// Flushes the open file `fd`, written for `path`, to disk. Gives the errno
// value of a failure, 0 on success.
int sync_file(int fd, const std::filesystem::path& path);

// Flushes the folder `dir` to disk, so that a rename inside it survives a
// power loss. Gives the errno value of a failure, 0 on success.
int sync_dir(const std::filesystem::path& dir);

// For tests and benchmarks: called by every `sync_file` and `sync_dir` before
// it flushes, with the file or folder. It may block, to hold a flush open; a
// non-zero errno value it gives fails the flush with that value (a full disk,
// ENOSPC, without filling one). An empty hook removes it.
using FlushHook = std::function<int(const std::filesystem::path& path)>;
void set_flush_hook(FlushHook hook);

// Creates `dir` and its missing ancestors with mode 0700 whatever the umask;
// existing folders are left as they are. False when it is not a folder then.
bool make_private_dirs(const std::filesystem::path& dir);

}  // namespace brelvane
