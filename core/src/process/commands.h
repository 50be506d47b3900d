// Commands of the agent programs: captured runs with a time limit and version
// probes, streamed install and update commands, interactive sign-in commands,
// and the output forwarder with its link scanner.
#pragma once

#include "base/cancel_token.h"
#include "base/queue.h"
#include "base/task.h"
#include "process/process.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

struct CapturedOutput {
    std::string stdout_text;
    // The child's standard error, or why there is no output ("timed out", or
    // the start error's text).
    std::string stderr_text;
    std::optional<int> code;
};

// What a captured run keeps of each output stream: its first 64 MiB.
inline constexpr size_t kCapturedOutputCap = size_t { 64 } << 20;

// Runs a command to its end with its output captured, each stream up to
// `output_cap` bytes (the rest is read and dropped). `env` absent: the
// cleaned agent environment. A run past `limit` stops the child's process
// group; so does a caller that stops waiting for the run.
asio::awaitable<CapturedOutput> run_cli_captured(
    std::string program, std::vector<std::string> args, std::optional<EnvMap> env,
    std::chrono::steady_clock::duration limit, std::chrono::milliseconds kill_grace = kKillGrace,
    size_t output_cap = kCapturedOutputCap);

inline constexpr std::chrono::seconds kVersionProbeLimit { 20 };

// The first dotted version in the output of a successful run, or "".
asio::awaitable<std::string> probe_cli_version(
    std::string program, std::vector<std::string> args,
    std::chrono::steady_clock::duration limit = kVersionProbeLimit);

using OutputCallback = std::function<void(const std::string& piece)>;
using LinkCallback = std::function<void(const std::string& link)>;

struct StreamedCommand {
    // The exit code; absent when a signal ended the child or it never started.
    Task<std::optional<int>> task;
    CancelToken cancel;
};

// An install or update command: inherits the app's whole environment, input
// from the null device, output to `on_output` as it is read.
StreamedCommand run_streamed_command(
    const asio::any_io_executor& ex, std::string program, std::vector<std::string> args, OutputCallback on_output,
    std::chrono::milliseconds kill_grace = kKillGrace);

// A running interactive sign-in. Texts pushed onto `input` reach the child's
// standard input trimmed, one line each; cancelling ends the task at once
// with no exit code.
struct SignInSession {
    Task<std::optional<int>> task;
    CancelToken cancel;
    QueueSender<std::string> input;
};

SignInSession spawn_interactive_command(
    const asio::any_io_executor& ex, std::string program, std::vector<std::string> args,
    std::optional<EnvMap> env, LinkCallback on_link, OutputCallback on_output,
    std::chrono::milliseconds kill_grace = kKillGrace);

// Watches output until the first https link shows up, then reports it once.
// Only the few bytes that could still begin a link are kept between pieces.
class LinkScanner {
public:
    explicit LinkScanner(LinkCallback on_link) : m_on_link(std::move(on_link)) {}
    void scan(std::string_view piece);
    bool found() const;
    // Bytes of earlier output held back for a link that may continue.
    size_t retained_bytes() const;

private:
    mutable std::mutex m_mutex;
    bool m_found = false;
    std::string m_seen;
    LinkCallback m_on_link;
};

void scan_output_links(LinkScanner& scanner, std::string_view piece);

inline constexpr size_t kOutputPieceSize = 8192;

// Reads both streams concurrently in pieces of at most 8192 bytes, lossy
// UTF-8, terminal escapes removed, and hands each piece to `on_output`, one
// at a time in the order read. A missing stream counts as ended.
asio::awaitable<void> forward_child_output(
    std::optional<Pipe> out, std::optional<Pipe> err, OutputCallback on_output, std::shared_ptr<LinkScanner> links);

// Removes terminal control sequences from one piece of output.
std::string strip_terminal_escapes(std::string_view piece);

}  // namespace brelvane
