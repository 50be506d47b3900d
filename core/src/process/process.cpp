#include "process/process.h"

#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <boost/asio/redirect_error.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

extern char** environ;

namespace brelvane {

namespace {

// Credential, back-end and marker variables of the agents' vendors: a child
// must reach its vendor only through the account it was given.
constexpr std::array<std::string_view, 20> kStrippedVariables = {
    "ANTHROPIC_API_KEY",
    "ANTHROPIC_AUTH_TOKEN",
    "ANTHROPIC_BASE_URL",
    "CLAUDE_CODE_USE_BEDROCK",
    "CLAUDE_CODE_USE_VERTEX",
    "CLAUDE_CODE_USE_FOUNDRY",
    "CLAUDECODE",
    "CLAUDE_CODE_ENTRYPOINT",
    "CLAUDE_CODE_SSE_PORT",
    "OPENAI_API_KEY",
    "OPENAI_BASE_URL",
    "CODEX_API_KEY",
    "CODEX_THREAD_ID",
    "CODEX_SANDBOX",
    "GEMINI_API_KEY",
    "GOOGLE_API_KEY",
    "GOOGLE_GENAI_USE_VERTEXAI",
    "GOOGLE_CLOUD_PROJECT",
    "GOOGLE_CLOUD_LOCATION",
    "GOOGLE_APPLICATION_CREDENTIALS",
};

bool is_stripped(std::string_view name)
{
    std::string upper = to_upper_full(name);
    return std::find(kStrippedVariables.begin(), kStrippedVariables.end(), upper) != kStrippedVariables.end();
}

struct PipeFds {
    Fd read;
    Fd write;
};

Result<PipeFds> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return Error(os_error_text(errno));
    return PipeFds { Fd(fds[0]), Fd(fds[1]) };
}

bool is_executable_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program's path as exec would find it, looked up on the child's PATH
// (not the app's). Gives an errno value when there is none.
std::variant<std::string, int> resolve_program(const std::string& program, const std::optional<EnvMap>& env)
{
    if (program.empty())
        return ENOENT;
    if (program.find('/') != std::string::npos)
        return program;

    std::string path_list;
    if (env) {
        if (auto it = env->find("PATH"); it != env->end())
            path_list = it->second;
        else
            path_list = "/bin:/usr/bin";
    } else if (const char* inherited = ::getenv("PATH")) {
        path_list = inherited;
    } else {
        path_list = "/bin:/usr/bin";
    }

    int error = ENOENT;
    size_t start = 0;
    for (;;) {
        size_t end = path_list.find(':', start);
        std::string dir = path_list.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        if (is_executable_file(candidate))
            return candidate;
        if (::access(candidate.c_str(), F_OK) == 0)
            error = EACCES;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return error;
}

class SpawnAttributes {
public:
    SpawnAttributes()
    {
        posix_spawnattr_init(&m_attr);
        posix_spawn_file_actions_init(&m_actions);
    }
    ~SpawnAttributes()
    {
        posix_spawnattr_destroy(&m_attr);
        posix_spawn_file_actions_destroy(&m_actions);
    }
    posix_spawnattr_t* attr() { return &m_attr; }
    posix_spawn_file_actions_t* actions() { return &m_actions; }

private:
    posix_spawnattr_t m_attr;
    posix_spawn_file_actions_t m_actions;
};

// Where a child's standard streams come from: a descriptor of this process
// put in their place, or the null device when none is given.
struct ChildStreams {
    std::optional<int> in;
    std::optional<int> out;
    std::optional<int> err;
};

// The app's standard error when it is open, else none (the null device).
std::optional<int> stderr_or_null()
{
    if (::fcntl(STDERR_FILENO, F_GETFD) == -1)
        return std::nullopt;
    return STDERR_FILENO;
}

// Starts `program` as the leader of a new process group with `streams`, the
// default signal dispositions, an empty signal mask and no descriptor above
// the three standard ones.
Result<pid_t> start_child(const std::string& program, const std::vector<std::string>& args,
    const CommandOptions& options, const ChildStreams& streams)
{
    auto resolved = resolve_program(program, options.env);
    if (auto* error = std::get_if<int>(&resolved))
        return Error(os_error_text(*error));
    const std::string& path = std::get<std::string>(resolved);

    SpawnAttributes spawn_attrs;
    auto* attr = spawn_attrs.attr();
    auto* actions = spawn_attrs.actions();

    // Its own process group, so the whole tree it starts can be signalled
    // at once; default signal dispositions (the app ignores SIGPIPE) and
    // an empty signal mask.
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaddset(&defaults, sig);
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(attr, 0);
    posix_spawnattr_setsigdefault(attr, &defaults);
    posix_spawnattr_setsigmask(attr, &empty_mask);

    auto place = [actions](const std::optional<int>& source, int target, int null_flags) {
        if (source)
            posix_spawn_file_actions_adddup2(actions, *source, target);
        else
            posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
    };
    place(streams.in, STDIN_FILENO, O_RDONLY);
    place(streams.out, STDOUT_FILENO, O_WRONLY);
    place(streams.err, STDERR_FILENO, O_WRONLY);
    if (options.working_dir)
        posix_spawn_file_actions_addchdir_np(actions, options.working_dir->c_str());
    // Libraries open descriptors without close-on-exec (libcurl's sockets
    // among them); a child keeps its three streams and nothing else. glibc
    // closes them with close_range and walks /proc/self/fd where the kernel
    // has no close_range.
    posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    std::vector<std::string> env_storage;
    std::vector<char*> envp;
    char** env_ptr = environ;
    if (options.env) {
        env_storage.reserve(options.env->size());
        for (const auto& [name, value] : *options.env)
            env_storage.push_back(name + "=" + value);
        for (auto& entry : env_storage)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        env_ptr = envp.data();
    }

    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), actions, attr, argv.data(), env_ptr);
    if (rc != 0)
        return Error(os_error_text(rc));
    return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// Environment

EnvMap agent_child_env()
{
    // Later duplicates win, as in the order the system lists them.
    EnvMap map;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view pair(*entry);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos)
            continue;
        std::string_view name = pair.substr(0, eq);
        std::string_view value = pair.substr(eq + 1);
        if (!is_valid_utf8(name) || !is_valid_utf8(value))
            continue;
        if (is_stripped(name))
            continue;
        map.insert_or_assign(std::string(name), std::string(value));
    }
    return map;
}

EnvMap agent_env_with(const EnvOverrides& overrides)
{
    EnvMap map = agent_child_env();
    for (const auto& [name, value] : overrides)
        map.insert_or_assign(name, value);
    return map;
}

// ---------------------------------------------------------------------------
// Child processes and their reaping

namespace detail {

// What the process layer knows of one child. Reaping happens under `mutex`,
// so a signal sent under it while `pid` is set reaches this child and no
// process that inherited its pid.
struct ChildState {
    std::mutex mutex;
    // None once reaped.
    std::optional<uint32_t> pid;
    // The child's group id: its pid, kept after reaping for what the child
    // left in its group.
    uint32_t group = 0;
    // Open until reaping where the kernel has pidfds.
    Fd pidfd;
    std::optional<ExitStatus> status;
    WaiterList waiters;

    // Called once the child is known to have exited.
    void reap_and_finish(pid_t child);
    // Completes every parked waiter with operation_aborted, for a reaper that
    // will never wake them.
    void abandon_waiters();
};

}  // namespace detail

namespace {

ExitStatus reap(pid_t pid)
{
    siginfo_t info {};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return {};
    if (info.si_code == CLD_EXITED)
        return { info.si_status, std::nullopt };
    return { std::nullopt, info.si_status };
}

// Blocks until the child has exited, leaving it unreaped.
void wait_exited(pid_t pid)
{
    siginfo_t info {};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
}

}  // namespace

void detail::ChildState::reap_and_finish(pid_t child)
{
    std::unique_lock lock(mutex);
    status = reap(child);
    pid.reset();
    pidfd.reset();
    auto handlers = waiters.take_all();
    lock.unlock();
    wake_all(std::move(handlers));
}

void detail::ChildState::abandon_waiters()
{
    std::unique_lock lock(mutex);
    auto handlers = waiters.take_all();
    lock.unlock();
    for (auto& handler : handlers)
        complete_waiter(std::move(handler), asio::error::operation_aborted);
}

namespace {

// Waits on a plain thread of its own until the child has exited, then reaps it.
void reap_on_thread(const std::shared_ptr<detail::ChildState>& state, pid_t pid)
{
    try {
        std::thread([state, pid] {
            wait_exited(pid);
            state->reap_and_finish(pid);
        }).detach();
    } catch (const std::system_error& e) {
        log_line("process", fmt::format("cannot wait for child {}: {}", pid, e.what()));
    }
}

asio::awaitable<void> reap_when_readable(std::shared_ptr<detail::ChildState> state, pid_t pid, Pipe pidfd)
{
    // Dropped before it reaped (its runtime ended), this waiter lets go of the
    // child's waiters. Nobody else would ever wake them, and a parked waiter
    // holds its coroutine's frame, which mostly holds this record in turn: a
    // cycle that would keep the frame, and whatever it stops when it goes
    // (a captured run's child group), for good. A plain thread reaps instead:
    // its waiters gone, it wakes nothing on the ended runtime.
    struct ReapIfDropped {
        std::shared_ptr<detail::ChildState> state;
        pid_t pid;
        bool reaped = false;
        ~ReapIfDropped()
        {
            if (reaped)
                return;
            state->abandon_waiters();
            reap_on_thread(state, pid);
        }
    } reap_if_dropped { state, pid };

    // The pidfd turns readable once the child has exited.
    error_code ec;
    co_await pidfd.async_wait(Pipe::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        wait_exited(pid);
    state->reap_and_finish(pid);
    reap_if_dropped.reaped = true;
}

// Every child gets a waiter that reaps it, whoever still holds its handle.
void attach_reaper(const asio::any_io_executor& ex, const std::shared_ptr<detail::ChildState>& state, pid_t pid)
{
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (pidfd.get() >= 0) {
        ::fcntl(pidfd.get(), F_SETFD, FD_CLOEXEC);
        // The state keeps its own descriptor for signalling: the waiter's is
        // closed when the waiter ends, and its number may be reused.
        int watched = ::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, 0);
        if (watched >= 0) {
            state->pidfd = std::move(pidfd);
            spawn(ex, reap_when_readable(state, pid, Pipe(ex, watched)), "process");
            return;
        }
    }
    // Kernels without pidfds: one blocking waiter thread per child.
    reap_on_thread(state, pid);
}

}  // namespace

std::optional<uint32_t> ChildProcess::pid() const
{
    if (!m_state)
        return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    return m_state->pid;
}

asio::awaitable<void> ChildProcess::wait_exit() const
{
    auto* s = m_state.get();
    return detail::async_wait_ready(m_state, [s] { return s->status.has_value(); }, asio::use_awaitable);
}

std::optional<ExitStatus> ChildProcess::exit_status() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->status;
}

namespace {

asio::awaitable<ExitStatus> wait_child(ChildProcess child)
{
    co_await child.wait_exit();
    co_return *child.exit_status();
}

}  // namespace

asio::awaitable<ExitStatus> ChildProcess::wait() const
{
    ChildProcess copy;
    copy.m_state = m_state;
    return wait_child(std::move(copy));
}

asio::awaitable<void> discard_output(Pipe pipe)
{
    std::array<char, 4096> buffer {};
    for (;;) {
        error_code ec;
        co_await pipe.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec)
            co_return;
    }
}

struct CommandBuilder {
    static Result<ChildProcess> spawn(
        const asio::any_io_executor& ex, const std::string& program, const std::vector<std::string>& args,
        const CommandOptions& options)
    {
        std::optional<PipeFds> in;
        if (!options.null_stdin) {
            auto p = make_pipe();
            if (!p)
                return p.error();
            in = std::move(*p);
        }
        std::optional<PipeFds> out;
        std::optional<PipeFds> err;
        if (!options.null_output && !options.output_to_stderr) {
            auto o = make_pipe();
            if (!o)
                return o.error();
            out = std::move(*o);
            if (!options.null_stderr) {
                auto e = make_pipe();
                if (!e)
                    return e.error();
                err = std::move(*e);
            }
        }

        ChildStreams streams;
        if (in)
            streams.in = in->read.get();
        if (out) {
            streams.out = out->write.get();
            if (err)
                streams.err = err->write.get();
        } else if (!options.null_output) {
            streams.out = stderr_or_null();
            streams.err = streams.out;
        }
        auto pid = start_child(program, args, options, streams);
        if (!pid)
            return pid.error();

        ChildProcess child;
        child.m_state = std::make_shared<detail::ChildState>();
        child.m_state->pid = static_cast<uint32_t>(*pid);
        child.m_state->group = static_cast<uint32_t>(*pid);
        if (in)
            child.m_stdin.emplace(ex, in->write.release());
        if (out)
            child.m_stdout.emplace(ex, out->read.release());
        if (err)
            child.m_stderr.emplace(ex, err->read.release());
        attach_reaper(ex, child.m_state, *pid);
        return child;
    }
};

namespace {

// The streams of a child without pipes: input from the given descriptor,
// else the null device; output onto the app's standard error when asked,
// else the null device.
ChildStreams unpiped_streams(const CommandOptions& options)
{
    ChildStreams streams;
    streams.in = options.stdin_fd;
    if (options.output_to_stderr && !options.null_output) {
        streams.out = stderr_or_null();
        streams.err = streams.out;
    }
    return streams;
}

}  // namespace

Result<ExitStatus> run_command_blocking(
    const std::string& program, const std::vector<std::string>& args, const CommandOptions& options)
{
    auto pid = start_child(program, args, options, unpiped_streams(options));
    if (!pid)
        return pid.error();
    siginfo_t info {};
    int rc;
    do {
        rc = ::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Error(os_error_text(errno));
    if (info.si_code == CLD_EXITED)
        return ExitStatus { info.si_status, std::nullopt };
    return ExitStatus { std::nullopt, info.si_status };
}

Result<uint32_t> spawn_detached(
    const std::string& program, const std::vector<std::string>& args, const CommandOptions& options)
{
    auto pid = start_child(program, args, options, unpiped_streams(options));
    if (!pid)
        return pid.error();
    return static_cast<uint32_t>(*pid);
}

Result<ChildProcess> spawn_command(
    const asio::any_io_executor& ex, const std::string& program, const std::vector<std::string>& args,
    const CommandOptions& options)
{
    return CommandBuilder::spawn(ex, program, args, options);
}

Result<ChildProcess> spawn_piped(
    const asio::any_io_executor& ex, const std::string& program, const std::vector<std::string>& args,
    const EnvMap& env, const std::optional<std::filesystem::path>& working_dir)
{
    CommandOptions options;
    options.env = env;
    options.working_dir = working_dir;
    return CommandBuilder::spawn(ex, program, args, options);
}

// ---------------------------------------------------------------------------
// Files handed to agents

Result<void> write_file_if_changed(const std::filesystem::path& path, std::string_view bytes)
{
    if (auto current = read_file(path); current && *current == bytes)
        return {};

    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec)
            return Error(error_code_text(ec));
    }

    static std::atomic<uint64_t> counter = 0;
    std::filesystem::path temp = path;
    temp += fmt::format(".tmp-{}-{}", ::getpid(), counter++);
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return Error(os_error_text(errno));

    auto fail = [&](int error) -> Result<void> {
        fd.reset();
        ::unlink(temp.c_str());
        return Error(os_error_text(error));
    };
    size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return Error(os_error_text(error));
    }
    return {};
}

// ---------------------------------------------------------------------------
// Termination

namespace {

// 0, 1 and values past pid_t would address our own group, init or every
// process: never signal those.
bool is_signallable(uint32_t pid) { return pid > 1 && pid <= static_cast<uint32_t>(INT_MAX); }

void kill_group_if_alive(pid_t pid)
{
    if (::kill(-pid, 0) == 0)
        ::kill(-pid, SIGKILL);
}

asio::awaitable<void> force_later(std::function<void()> force, std::chrono::milliseconds grace)
{
    co_await sleep_for(grace);
    force();
}

// Runs `force` after `grace` on a plain thread of its own.
void start_watchdog(std::function<void()> force, std::chrono::milliseconds grace, pid_t group)
{
    try {
        std::thread([force, grace] {
            std::this_thread::sleep_for(grace);
            force();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to spare: let a runtime timer do the forced stop.
        if (auto ex = Runtime::any_executor()) {
            spawn(*ex, force_later(std::move(force), grace), "process");
        } else {
            log_line("process", fmt::format("no watchdog for group {}: {}", group, e.what()));
        }
    }
}

// Signals the child itself while it is unreaped; called with its lock held.
void signal_leader_locked(detail::ChildState& state, int sig)
{
    if (!state.pid)
        return;
    if (state.pidfd.get() >= 0) {
        ::syscall(SYS_pidfd_send_signal, state.pidfd.get(), sig, nullptr, 0);
        return;
    }
    ::kill(static_cast<pid_t>(*state.pid), sig);
}

}  // namespace

void terminate_process_group(std::optional<uint32_t> pid, std::chrono::milliseconds grace)
{
    if (!pid || !is_signallable(*pid))
        return;
    auto target = static_cast<pid_t>(*pid);
    if (::kill(-target, SIGTERM) != 0)
        ::kill(target, SIGTERM);
    start_watchdog([target] { kill_group_if_alive(target); }, grace, target);
}

void terminate_process_group(const ChildProcess& child, std::chrono::milliseconds grace)
{
    auto state = child.m_state;
    if (!state || !is_signallable(state->group))
        return;
    auto group = static_cast<pid_t>(state->group);
    {
        // While the leader is unreaped its pid, and so its group id, cannot
        // name anybody else. Once reaped, the pid is free for reuse: only
        // the group, for as long as something of it is left, is signalled.
        std::lock_guard lock(state->mutex);
        bool unreaped = state->pid.has_value();
        if (::kill(-group, SIGTERM) != 0) {
            if (!unreaped)
                return;
            signal_leader_locked(*state, SIGTERM);
        }
    }
    start_watchdog(
        [state, group] {
            std::lock_guard lock(state->mutex);
            kill_group_if_alive(group);
        },
        grace, group);
}

void kill_process(const ChildProcess& child)
{
    auto state = child.m_state;
    if (!state)
        return;
    std::lock_guard lock(state->mutex);
    signal_leader_locked(*state, SIGKILL);
}

namespace {

// Whether a process of group `group` is alive and not yet exited.
bool group_has_running_member(pid_t group)
{
    if (::kill(-group, 0) != 0 && errno == ESRCH)
        return false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = read_file(entry.path() / "stat");
        if (!stat)
            continue;
        // "pid (comm) state ppid pgrp ...": the command may hold anything,
        // so the fields are read after its last ")".
        const std::string& text = *stat;
        auto close = text.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        long pgrp = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3)
            continue;
        if (pgrp == group && state != 'Z' && state != 'X')
            return true;
    }
    return false;
}

}  // namespace

asio::awaitable<void> wait_group_gone(const ChildProcess& child, std::chrono::milliseconds limit)
{
    auto state = child.m_state;
    if (!state || !is_signallable(state->group))
        co_return;
    const auto group = static_cast<pid_t>(state->group);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (group_has_running_member(group) && std::chrono::steady_clock::now() < deadline)
        co_await sleep_for(std::chrono::milliseconds(10));
}

// ---------------------------------------------------------------------------
// Idle timers

std::shared_ptr<IdleTimer> IdleTimer::create(asio::any_io_executor ex, Callback callback, std::chrono::steady_clock::duration idle)
{
    return std::shared_ptr<IdleTimer>(new IdleTimer(std::move(ex), std::move(callback), idle));
}

IdleTimer::IdleTimer(asio::any_io_executor ex, Callback callback, std::chrono::steady_clock::duration idle)
    : m_executor(std::move(ex))
    , m_callback(std::move(callback))
    , m_idle(idle)
{
}

uint64_t IdleTimer::users() const
{
    std::lock_guard lock(m_mutex);
    return m_users;
}

bool IdleTimer::is_counting_down() const
{
    std::lock_guard lock(m_mutex);
    return m_pending != nullptr;
}

void IdleTimer::drop_pending_locked()
{
    // Every change of state starts a new generation, so a countdown that
    // already woke up sees it was superseded.
    ++m_generation;
    if (auto pending = std::exchange(m_pending, nullptr))
        pending->cancel();
}

void IdleTimer::arm_locked()
{
    drop_pending_locked();
    uint64_t generation = m_generation;
    auto timer = std::make_shared<asio::steady_timer>(m_executor, m_idle);
    m_pending = timer;
    timer->async_wait([weak = weak_from_this(), timer, generation](error_code ec) {
        auto self = weak.lock();
        if (ec || !self)
            return;
        {
            std::lock_guard lock(self->m_mutex);
            if (self->m_generation != generation || self->m_users != 0)
                return;
        }
        self->m_callback(generation);
    });
}

void idle_timer_acquire(IdleTimer& timer)
{
    std::lock_guard lock(timer.m_mutex);
    timer.m_users += 1;
    timer.drop_pending_locked();
}

void idle_timer_release(IdleTimer& timer)
{
    std::lock_guard lock(timer.m_mutex);
    uint64_t before = timer.m_users;
    if (timer.m_users > 0)
        timer.m_users -= 1;
    if (before <= 1)
        timer.arm_locked();
}

void idle_timer_cancel(IdleTimer& timer)
{
    std::lock_guard lock(timer.m_mutex);
    timer.drop_pending_locked();
}

bool idle_timer_still_idle(const IdleTimer& timer, uint64_t generation)
{
    std::lock_guard lock(timer.m_mutex);
    return timer.m_users == 0 && timer.m_generation == generation;
}

}  // namespace brelvane
