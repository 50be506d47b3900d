// One GUI app per data directory. The app listens on a Unix socket named
// after its data directory; a second start for the same directory finds it,
// asks it to show its window and ends. Every descriptor here is
// close-on-exec, and writing to a peer that went away never raises SIGPIPE.
#pragma once

#include "base/files.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace brelvane {

// "brelvane-desktop-{16 hex}.sock": the digest of the data directory's path
// as text (invalid bytes as U+FFFD), lower-cased, so that two spellings of
// one directory that differ only in letter case share one socket.
std::string instance_socket_name(const std::filesystem::path& data_dir);

// "brelvane-desktop-{16 hex}-{pid}.sock", used only when the first name
// cannot be bound.
std::string instance_socket_fallback_name(const std::filesystem::path& data_dir, pid_t pid);

// XDG_RUNTIME_DIR (any bytes) when set and not empty, else the data directory.
std::filesystem::path instance_socket_dir(const std::filesystem::path& data_dir);

// What the single-instance step came to.
struct InstanceClaim {
    enum class Outcome {
        // Another app serves this data directory and was sent "show\n".
        Answered,
        // This process serves it: `listener` is bound and listening at `path`.
        Listening,
        // Neither name could be bound: `path` is the last one tried and
        // `error` the operating system's text for why.
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    Fd listener;
    std::filesystem::path path;
    std::string error;

    // The one line (without newline) the entry prints when it gives up:
    // "brelvane-desktop: cannot listen on {path}: {error}".
    std::string failure_line() const;
};

// Makes the socket folder (0700 when new), asks a running app to show its
// window, else binds and listens under the first name or the fallback name.
// A leftover socket file is removed first; anything else at that path (a
// file, a link) is left alone and the fallback name is used.
InstanceClaim claim_single_instance(const std::filesystem::path& data_dir);

// How long the listener waits for the first bytes of a connection.
inline constexpr std::chrono::milliseconds kShowRequestTimeout { 2000 };

// The listener thread's body; never returns. Each connection is read once,
// at most 16 bytes within `receive_timeout`; when what arrived begins with
// "show", `post_open_window` is called (its result, false once the app's
// command loop has ended, is of no interest here).
[[noreturn]] void serve_show_requests(Fd listener, std::function<bool()> post_open_window,
    std::chrono::milliseconds receive_timeout = kShowRequestTimeout);

}  // namespace brelvane
