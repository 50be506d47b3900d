#include "process/commands.h"

#include "base/runtime.h"
#include "base/utf8.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <utility>

namespace brelvane {

namespace {

using std::chrono::milliseconds;

// Captured output is read in larger chunks than streamed output: nobody sees
// it until the end.
constexpr size_t kCaptureChunk = 64 * 1024;

// Stops the child's process group when the run is left before the child was
// seen to exit: by a time-out, or by a caller that stopped waiting (the
// coroutine frame is destroyed). Reaping is the process layer's business.
class GroupStopGuard {
public:
    GroupStopGuard(const ChildProcess& child, milliseconds grace) : m_child(child), m_grace(grace) {}
    GroupStopGuard(const GroupStopGuard&) = delete;
    GroupStopGuard& operator=(const GroupStopGuard&) = delete;
    ~GroupStopGuard() { stop(); }

    void stop()
    {
        if (std::exchange(m_armed, false))
            terminate_process_group(m_child, m_grace);
    }
    void disarm() { m_armed = false; }

private:
    const ChildProcess& m_child;
    milliseconds m_grace;
    bool m_armed = true;
};

struct CaptureState {
    ChildProcess child;
    std::optional<Pipe> in;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    std::string out_bytes;
    std::string err_bytes;
    size_t cap = kCapturedOutputCap;
};

asio::awaitable<void> read_to_end(std::shared_ptr<CaptureState> state, bool from_err)
{
    auto& pipe = from_err ? state->err : state->out;
    auto& bytes = from_err ? state->err_bytes : state->out_bytes;
    if (!pipe)
        co_return;
    std::vector<char> buffer(kCaptureChunk);
    for (;;) {
        error_code ec;
        size_t n = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        // Past the cap the stream is still drained, so the child never
        // stalls on a full pipe, but nothing more is kept.
        bytes.append(buffer.data(), std::min(n, state->cap - std::min(state->cap, bytes.size())));
        if (ec || n == 0)
            co_return;
    }
}

// Both streams to their ends at once (a child filling one pipe while the
// other is read would stall), then the child's exit.
asio::awaitable<void> capture_until_exit(std::shared_ptr<CaptureState> state)
{
    co_await (read_to_end(state, false) && read_to_end(state, true));
    state->in.reset();
    co_await state->child.wait_exit();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

const RE2& link_pattern()
{
    // RE2's \s leaves out the vertical tab; a link ends at any ASCII white space.
    static const RE2 pattern("(https://[^\\t\\n\\v\\f\\r ]+)");
    return pattern;
}

// Once a text holds no link, only its last bytes can begin one: a start
// further back would have "https://" and the character after it inside the
// text, which is a match already.
constexpr size_t kLinkTail = std::string_view("https://").size();

struct ForwardState {
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    OutputCallback on_output;
    std::shared_ptr<LinkScanner> links;
};

asio::awaitable<void> forward_stream(std::shared_ptr<ForwardState> state, bool from_err)
{
    auto& pipe = from_err ? state->err : state->out;
    if (!pipe)
        co_return;
    std::array<char, kOutputPieceSize> buffer;
    for (;;) {
        error_code ec;
        size_t n = co_await pipe->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (n > 0) {
            std::string piece = strip_terminal_escapes(lossy_utf8(std::string_view(buffer.data(), n)));
            if (state->links)
                scan_output_links(*state->links, piece);
            if (state->on_output)
                state->on_output(piece);
        }
        if (ec || n == 0)
            co_return;
    }
}

asio::awaitable<void> forward_both(std::shared_ptr<ForwardState> state)
{
    co_await (forward_stream(state, false) && forward_stream(state, true));
}

void report_spawn_failure(const OutputCallback& on_output, const Error& error)
{
    if (on_output)
        on_output(error.message + "\n");
}

asio::awaitable<std::optional<int>> wait_agent_process(
    asio::any_io_executor ex, Result<ChildProcess> spawned, OutputCallback on_output, CancelToken token,
    milliseconds kill_grace)
{
    if (!spawned) {
        report_spawn_failure(on_output, spawned.error());
        co_return std::nullopt;
    }
    ChildProcess child = std::move(*spawned);
    auto forwarder = spawn(ex,
        forward_child_output(child.take_stdout(), child.take_stderr(), std::move(on_output), nullptr),
        "command output");

    // A cancelled command ends only once nothing of its group is left, so a
    // caller that stops it before the program ends leaves nothing behind.
    const auto group_limit = kill_grace + std::chrono::seconds(2);
    co_await (token.wait() || child.wait_exit());
    if (!child.exit_status()) {
        terminate_process_group(child, kill_grace);
        ExitStatus status = co_await child.wait();
        co_await wait_group_gone(child, group_limit);
        co_return status.code;
    }
    // Every piece reaches the callback before the task ends. Something left
    // in the group may still hold the pipes open; a cancel stops it.
    auto finished = co_await (forwarder.wait() || token.wait());
    if (finished.index() == 1) {
        terminate_process_group(child, kill_grace);
        co_await wait_group_gone(child, group_limit);
    }
    co_return child.exit_status()->code;
}

asio::awaitable<std::optional<int>> run_interactive_command(
    asio::any_io_executor ex, Result<ChildProcess> spawned, LinkCallback on_link, OutputCallback on_output,
    QueueReceiver<std::string> input, CancelToken token, milliseconds kill_grace)
{
    if (!spawned) {
        report_spawn_failure(on_output, spawned.error());
        co_return std::nullopt;
    }
    ChildProcess child = std::move(*spawned);
    std::optional<Pipe> child_stdin = child.take_stdin();
    auto links = std::make_shared<LinkScanner>(std::move(on_link));
    auto forwarder = spawn(ex,
        forward_child_output(child.take_stdout(), child.take_stderr(), std::move(on_output), std::move(links)),
        "command output");

    bool watch_input = true;
    for (;;) {
        if (token.is_cancelled()) {
            terminate_process_group(child, kill_grace);
            co_return std::nullopt;
        }
        if (child.exit_status())
            break;
        if (!watch_input) {
            co_await (token.wait() || child.wait_exit());
            continue;
        }
        if (auto text = input.try_receive()) {
            std::string line(trim_white_space(*text));
            line += '\n';
            if (child_stdin) {
                // A child that does not read must not keep the loop from
                // seeing its exit or a cancel; write errors are ignored.
                error_code ec;
                co_await (asio::async_write(*child_stdin, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec))
                    || token.wait() || child.wait_exit());
            }
            continue;
        }
        if (input.is_closed()) {
            watch_input = false;
            continue;
        }
        co_await (token.wait() || child.wait_exit() || input.wait_ready());
    }

    auto finished = co_await (forwarder.wait() || token.wait());
    if (finished.index() == 1) {
        terminate_process_group(child, kill_grace);
        co_return std::nullopt;
    }
    co_return child.exit_status()->code;
}

}  // namespace

// ---------------------------------------------------------------------------
// Captured runs

asio::awaitable<CapturedOutput> run_cli_captured(
    std::string program, std::vector<std::string> args, std::optional<EnvMap> env,
    std::chrono::steady_clock::duration limit, milliseconds kill_grace, size_t output_cap)
{
    auto ex = co_await asio::this_coro::executor;
    EnvMap child_env = env ? std::move(*env) : agent_child_env();
    auto spawned = spawn_piped(ex, program, args, child_env);
    if (!spawned)
        co_return CapturedOutput { "", spawned.error().message, std::nullopt };

    auto state = std::make_shared<CaptureState>();
    state->child = std::move(*spawned);
    state->in = state->child.take_stdin();
    state->out = state->child.take_stdout();
    state->err = state->child.take_stderr();
    state->cap = output_cap;
    GroupStopGuard guard(state->child, kill_grace);

    auto outcome = co_await (capture_until_exit(state) || sleep_for(limit));
    if (outcome.index() == 1) {
        guard.stop();
        co_return CapturedOutput { "", "timed out", std::nullopt };
    }
    guard.disarm();
    auto status = state->child.exit_status();
    co_return CapturedOutput {
        lossy_utf8(state->out_bytes),
        lossy_utf8(state->err_bytes),
        status ? status->code : std::nullopt,
    };
}

asio::awaitable<std::string> probe_cli_version(
    std::string program, std::vector<std::string> args, std::chrono::steady_clock::duration limit)
{
    static const RE2 version_pattern("(\\d+\\.\\d+\\.\\d+)");
    CapturedOutput output = co_await run_cli_captured(std::move(program), std::move(args), std::nullopt, limit);
    if (output.code != 0)
        co_return std::string();
    std::string text = output.stdout_text + "\n" + output.stderr_text;
    std::string version;
    if (!RE2::PartialMatch(text, version_pattern, &version))
        co_return std::string();
    co_return version;
}

// ---------------------------------------------------------------------------
// Streamed and interactive commands

StreamedCommand run_streamed_command(
    const asio::any_io_executor& ex, std::string program, std::vector<std::string> args, OutputCallback on_output,
    milliseconds kill_grace)
{
    CancelToken token;
    CommandOptions options;
    options.null_stdin = true;
    auto spawned = spawn_command(ex, program, args, options);
    auto task = spawn(ex, wait_agent_process(ex, std::move(spawned), std::move(on_output), token, kill_grace),
        "streamed command");
    return StreamedCommand { std::move(task), token };
}

SignInSession spawn_interactive_command(
    const asio::any_io_executor& ex, std::string program, std::vector<std::string> args,
    std::optional<EnvMap> env, LinkCallback on_link, OutputCallback on_output, milliseconds kill_grace)
{
    CancelToken token;
    auto queue = make_unbounded_queue<std::string>();
    EnvMap child_env = env ? std::move(*env) : agent_child_env();
    auto spawned = spawn_piped(ex, program, args, child_env);
    auto task = spawn(ex,
        run_interactive_command(ex, std::move(spawned), std::move(on_link), std::move(on_output),
            std::move(queue.second), token, kill_grace),
        "interactive command");
    return SignInSession { std::move(task), token, std::move(queue.first) };
}

// ---------------------------------------------------------------------------
// Output forwarding

asio::awaitable<void> forward_child_output(
    std::optional<Pipe> out, std::optional<Pipe> err, OutputCallback on_output, std::shared_ptr<LinkScanner> links)
{
    auto state = std::make_shared<ForwardState>(
        ForwardState { std::move(out), std::move(err), std::move(on_output), std::move(links) });
    // Both readers share one strand, so the callbacks never overlap whatever
    // executor the caller runs on.
    auto ex = co_await asio::this_coro::executor;
    co_await asio::co_spawn(asio::make_strand(ex), forward_both(std::move(state)), asio::use_awaitable);
}

std::string strip_terminal_escapes(std::string_view piece)
{
    static const RE2 escape_pattern("\\x1b\\[[0-9;?]*[A-Za-z]|\\x1b\\][^\\x07]*\\x07");
    std::string text(piece);
    if (text.find('\x1b') != std::string::npos)
        RE2::GlobalReplace(&text, escape_pattern, "");
    return text;
}

void LinkScanner::scan(std::string_view piece)
{
    std::lock_guard lock(m_mutex);
    if (m_found)
        return;
    m_seen.append(piece);
    std::string link;
    if (RE2::PartialMatch(m_seen, link_pattern(), &link)) {
        m_found = true;
        std::string().swap(m_seen);
        if (m_on_link)
            m_on_link(link);
        return;
    }
    if (m_seen.size() > kLinkTail) {
        size_t start = m_seen.size() - kLinkTail;
        while (start < m_seen.size() && is_continuation_byte(m_seen[start]))
            ++start;
        m_seen.erase(0, start);
    }
}

bool LinkScanner::found() const
{
    std::lock_guard lock(m_mutex);
    return m_found;
}

size_t LinkScanner::retained_bytes() const
{
    std::lock_guard lock(m_mutex);
    return m_seen.size();
}

void scan_output_links(LinkScanner& scanner, std::string_view piece) { scanner.scan(piece); }

}  // namespace brelvane
