// Agent child processes: the cleaned environment, the one command builder
// (own process group, piped streams, never killed when the handle goes away),
// exit waiting with reaping, process-group termination and idle timers.
#pragma once

#include "base/files.h"
#include "base/readiness_wait.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// A child's complete environment, ordered by the byte order of the names.
using EnvMap = std::map<std::string, std::string>;
using EnvOverrides = std::vector<std::pair<std::string, std::string>>;
using Pipe = asio::posix::stream_descriptor;

// The app's environment minus the vendors' credential and back-end variables;
// names and values that are not valid UTF-8 are left out. Read at every call.
EnvMap agent_child_env();
// `agent_child_env` with the overrides applied in order.
EnvMap agent_env_with(const EnvOverrides& overrides);

// How a child ended: the exit code, absent when a signal ended it or the
// wait failed.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
};

namespace detail {
struct ChildState;
}

class ChildProcess;
void terminate_process_group(const ChildProcess& child, std::chrono::milliseconds grace);

// A running child. Dropping the handle never stops the process; the runtime
// reaps every child when it exits, whoever holds the handle.
class ChildProcess {
public:
    ChildProcess() = default;

    // None once the process has been reaped.
    std::optional<uint32_t> pid() const;

    // Each pipe can be taken out once and owned separately.
    std::optional<Pipe> take_stdin() { return std::exchange(m_stdin, std::nullopt); }
    std::optional<Pipe> take_stdout() { return std::exchange(m_stdout, std::nullopt); }
    std::optional<Pipe> take_stderr() { return std::exchange(m_stderr, std::nullopt); }

    // Completes once the child has exited and been reaped; safe to race.
    // Fails with operation_aborted when the runtime the child was started on
    // ends first (the child is then reaped on a thread of its own).
    asio::awaitable<void> wait_exit() const;
    // The exit status once reaped.
    std::optional<ExitStatus> exit_status() const;
    // wait_exit() then exit_status().
    asio::awaitable<ExitStatus> wait() const;

private:
    friend struct CommandBuilder;
    friend void terminate_process_group(const ChildProcess& child, std::chrono::milliseconds grace);
    friend void kill_process(const ChildProcess& child);
    friend asio::awaitable<void> wait_group_gone(const ChildProcess& child, std::chrono::milliseconds limit);
    std::shared_ptr<detail::ChildState> m_state;
    std::optional<Pipe> m_stdin;
    std::optional<Pipe> m_stdout;
    std::optional<Pipe> m_stderr;
};

// Reads a pipe to its end and throws the bytes away (a kept agent's standard
// error, which nobody shows, must still be read or the agent stalls on it).
asio::awaitable<void> discard_output(Pipe pipe);

// Settings of the one command builder shared by every child the core starts.
struct CommandOptions {
    // When given, the child's whole environment; else it inherits the app's.
    std::optional<EnvMap> env;
    std::optional<std::filesystem::path> working_dir;
    // Standard input from the null device instead of a pipe.
    bool null_stdin = false;
    // Commands without pipes only: standard input from this descriptor of
    // the app instead of the null device (the app keeps its own copy).
    std::optional<int> stdin_fd;
    // Standard output and error to the null device instead of pipes.
    bool null_output = false;
    // Standard error alone to the null device; standard output stays piped.
    bool null_stderr = false;
    // Standard output and error both onto the app's own standard error
    // instead of pipes (ignored with `null_output`): for a command whose
    // output is only for the log. The app's standard output may carry a
    // protocol, so a child never writes onto it.
    bool output_to_stderr = false;
};

// Starts `program` (a path, or a bare name looked up on the child's PATH) as
// the leader of a new process group with piped standard streams. Gives the
// operating system's error text when it cannot start.
Result<ChildProcess> spawn_command(
    const asio::any_io_executor& ex, const std::string& program, const std::vector<std::string>& args,
    const CommandOptions& options);

// For blocking work (the blocking pool, never a runtime worker): starts a
// command like spawn_command, without pipes (standard input from `stdin_fd`
// or the null device, output as `options` says, the null device when it
// names neither place), and waits on the calling thread until it has ended
// and is reaped. Fails with the system's text when it cannot start or be
// waited for.
Result<ExitStatus> run_command_blocking(
    const std::string& program, const std::vector<std::string>& args, const CommandOptions& options);

// Starts a command meant to outlive this process, without pipes like
// run_command_blocking. It is never waited for here: a child that ends while
// this process still runs stays a zombie until this process ends. Gives the
// child's pid.
Result<uint32_t> spawn_detached(
    const std::string& program, const std::vector<std::string>& args, const CommandOptions& options);

// All three streams piped, the environment replaced by `env`.
Result<ChildProcess> spawn_piped(
    const asio::any_io_executor& ex, const std::string& program, const std::vector<std::string>& args,
    const EnvMap& env, const std::optional<std::filesystem::path>& working_dir = std::nullopt);

// Writes `bytes` to `path` unless the file already holds exactly them. The
// bytes go to a sibling temporary file that is renamed over the target, so a
// reader never sees half a file. Missing parent folders are created.
Result<void> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes);

inline constexpr std::chrono::milliseconds kKillGrace { 3000 };

// SIGTERM to the group the child leads, then SIGKILL to the group after
// `grace` if any member is left. The child itself is signalled only while it
// is unreaped (through its pidfd where there is one): after reaping its pid
// may name another process, and only what it left in its group is stopped.
// Returns at once.
void terminate_process_group(const ChildProcess& child, std::chrono::milliseconds grace = kKillGrace);

// SIGKILL to the child itself while it is unreaped (through its pidfd where
// there is one); nothing once it has been reaped, so a reused pid is never hit.
void kill_process(const ChildProcess& child);

// Completes once no process of the group `child` led is left running (one
// that has exited counts as gone before its reaper collects it), or once
// `limit` has passed. For a stop that must not leave anything of the group
// behind when the program ends right after it.
asio::awaitable<void> wait_group_gone(const ChildProcess& child, std::chrono::milliseconds limit);

// The same by a bare pid, for a process this program did not start: SIGTERM
// to the group led by `pid` (to `pid` alone when there is no such group).
// A pid read from a child handle may be reused once the child is reaped:
// stop own children through their handle. No pid, nothing happens.
void terminate_process_group(std::optional<uint32_t> pid, std::chrono::milliseconds grace = kKillGrace);

// Counts the users of a kept agent process and runs a callback once it has
// had no user for the idle duration. The callback receives the generation it
// was armed with; an owner confirms with `idle_timer_still_idle` under its own
// lock before stopping anything, so a use that began after the timer fired
// keeps its process.
class IdleTimer : public std::enable_shared_from_this<IdleTimer> {
public:
    using Callback = std::function<void(uint64_t generation)>;

    static std::shared_ptr<IdleTimer> create(asio::any_io_executor ex, Callback callback, std::chrono::steady_clock::duration idle);

    uint64_t users() const;
    bool is_counting_down() const;

    friend void idle_timer_acquire(IdleTimer& timer);
    friend void idle_timer_release(IdleTimer& timer);
    friend void idle_timer_cancel(IdleTimer& timer);
    friend bool idle_timer_still_idle(const IdleTimer& timer, uint64_t generation);

private:
    IdleTimer(asio::any_io_executor ex, Callback callback, std::chrono::steady_clock::duration idle);
    void drop_pending_locked();
    void arm_locked();

    asio::any_io_executor m_executor;
    Callback m_callback;
    std::chrono::steady_clock::duration m_idle;
    mutable std::mutex m_mutex;
    uint64_t m_users = 0;
    uint64_t m_generation = 0;
    std::shared_ptr<asio::steady_timer> m_pending;
};

void idle_timer_acquire(IdleTimer& timer);
void idle_timer_release(IdleTimer& timer);
void idle_timer_cancel(IdleTimer& timer);
bool idle_timer_still_idle(const IdleTimer& timer, uint64_t generation);

}  // namespace brelvane
