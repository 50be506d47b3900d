// A chat turn on Claude Code: a fresh `claude` process in print mode per run,
// the prompt on its standard input and stream-json on its standard output.
#include "providers/claude/claude_turn.h"

#include "base/digest.h"
#include "base/host_paths.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "process/jsonrpc.h"
#include "providers/tools.h"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include <fmt/format.h>

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace brelvane {

using nlohmann::json;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Launch

Result<std::string> new_uuid_v4()
{
    std::array<unsigned char, 16> bytes {};
    size_t filled = 0;
    // getrandom() can be interrupted by a signal or return fewer bytes than asked, so each pass
    // goes on from filled. A return of 0 ends in the error too, or the loop could spin without
    // progress.
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Error(fmt::format("No random bytes for a new session: {}", std::system_category().message(errno)));
        filled += static_cast<size_t>(n);
    }
    // The UUID version sits in the high half of byte 6 and the variant in the top two bits of byte
    // 8; the other 122 bits stay random. 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
    // 0xBF.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    std::string text;
    text.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits: 32 digits and 4
        // dashes fill the 36 reserved characters.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::string claude_mcp_config(std::string_view mcp_url)
{
    // The header names an environment variable, so the token itself stays out of the file;
    // run_claude_process() sets that variable for the agent. The text thus depends on the URL
    // alone and stays the same when the token changes.
    json server = {
        { "headers", { { "Authorization", "Bearer ${BRELVANE_AGENT_TOKEN}" } } },
        { "type", "http" },
        { "url", std::string(mcp_url) },
    };
    json document = { { "mcpServers", { { std::string(kClaudeToolServer), std::move(server) } } } };
    return document.dump(2, ' ', false, json::error_handler_t::replace);
}

std::string claude_system_prompt_name(std::string_view site, uint64_t chat_id)
{
    // The site enters as a short hash, so none of its characters reach the file name, and the chat
    // id keeps two chats of one site apart.
    return fmt::format("system-prompt-{}-{}.md", short_sha256_hex(site, 12), chat_id);
}

EnvMap claude_env(const std::optional<fs::path>& account_dir, EnvOverrides extra)
{
    // claude_config_dir_rule() has to arrive at the same directory, or the agent's read permission
    // would point somewhere else.
    if (account_dir)
        extra.emplace_back("CLAUDE_CONFIG_DIR", lossy_utf8(account_dir->native()));
    return agent_env_with(extra);
}

std::string claude_config_dir_rule(const std::optional<fs::path>& account_dir)
{
    std::optional<std::string> source;
    // The account directory comes first, as in claude_env(), then the variable this process
    // inherited. An empty value, or an inherited one that is not valid UTF-8, ends in the default
    // below.
    if (account_dir) {
        source = lossy_utf8(account_dir->native());
    } else if (const char* inherited = std::getenv("CLAUDE_CONFIG_DIR"); inherited && is_valid_utf8(inherited)) {
        source = std::string(inherited);
    }
    if (!source || source->empty())
        return "~/.claude";
    std::replace(source->begin(), source->end(), '\\', '/');
    // Slashes are stripped at both ends and exactly two put in front, which marks an absolute path
    // in a permission rule: "/data/claude/" becomes "//data/claude".
    std::string_view inner = *source;
    while (!inner.empty() && inner.front() == '/')
        inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == '/')
        inner.remove_suffix(1);
    return fmt::format("//{}", inner);
}

std::vector<std::string> build_claude_args(
    std::string_view model, std::string_view effort, const fs::path& mcp_config_path,
    const fs::path& system_prompt_path, std::string_view session_id, const std::optional<fs::path>& account_dir,
    bool resume, bool allow_slash_commands)
{
    std::vector<std::string> args = { "-p", "--output-format", "stream-json", "--verbose", "--model", std::string(model) };
    if (!effort.empty()) {
        args.emplace_back("--effort");
        args.emplace_back(effort);
    }
    // Limits reading to the tool results of this one session, under whichever project folder they
    // lie. The id has to be the one passed at the end of the arguments.
    std::string read_rule
        = fmt::format("Read({}/projects/*/{}/tool-results/**)", claude_config_dir_rule(account_dir), session_id);
    for (std::string arg : {
             // Read is the only built-in tool offered, and MCP servers come from our file alone.
             // With dontAsk a tool outside the allowed list is refused instead of asked about, as
             // nobody could answer a question in print mode.
             std::string("--tools"),
             std::string("Read"),
             std::string("--strict-mcp-config"),
             std::string("--mcp-config"),
             lossy_utf8(mcp_config_path.native()),
             fmt::format("--allowedTools=mcp__{},{}", kClaudeToolServer, read_rule),
             std::string("--permission-mode"),
             std::string("dontAsk"),
             std::string("--setting-sources"),
             std::string(),
         })
        args.push_back(std::move(arg));
    // Only the compaction run leaves slash commands on, since its input is itself one. In a chat
    // turn a prompt that starts with a slash is not taken for a command.
    if (!allow_slash_commands)
        args.emplace_back("--disable-slash-commands");
    args.emplace_back("--system-prompt-file");
    args.push_back(lossy_utf8(system_prompt_path.native()));
    // --resume continues a stored session, while --session-id opens a new one under the id made
    // here, so the caller knows the id before the agent has printed anything.
    args.emplace_back(resume ? "--resume" : "--session-id");
    args.emplace_back(session_id);
    return args;
}

namespace {

// Writes the whole input, then closes standard input by dropping it. A
// failed write is the agent's to report: it sees a short prompt.
asio::awaitable<void> claude_stdin_writer(Pipe input, std::string bytes)
{
    // Takes the failure as a code, for instance when the agent exits before reading everything; an
    // exception would leave the spawned task instead. bytes lives in this coroutine's frame and so
    // outlasts the write.
    error_code ec;
    co_await asio::async_write(input, asio::buffer(bytes), asio::redirect_error(asio::use_awaitable, ec));
}

// Standard error read so far. Shared with the task that drains it, which
// outlives the run when a helper of the agent keeps the pipe open: the run
// then takes the text read so far, and the task reads on until the helper
// closes it, so the helper's writes never fail.
struct StderrTail {
    std::mutex mutex;
    std::string text;
};

asio::awaitable<void> claude_stderr_tail(Pipe error, std::shared_ptr<StderrTail> tail)
{
    std::array<char, 4096> buffer {};
    for (;;) {
        error_code ec;
        size_t n = co_await error.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::interrupted)
            continue;
        // The end of the pipe arrives as an error code as well, so this is also the normal way
        // out.
        if (ec || n == 0)
            break;
        // Taken after the read has finished and released before the next one, so the lock is not
        // held while the coroutine is suspended and the run can copy the text at any time.
        std::lock_guard lock(tail->mutex);
        append_lossy_utf8(tail->text, std::string_view(buffer.data(), n));
        // Cut after each read, so a helper that keeps writing for hours cannot make the text grow
        // without bound.
        if (tail->text.size() > kClaudeStderrTail)
            tail->text = str_tail_bytes(tail->text, kClaudeStderrTail);
    }
}

// Reads lines until the end of the output. Raced once against the token for
// the whole run rather than once per line: a line already in the reader's
// buffer then costs no wait at all. The reader and handler belong to the
// caller's frame, so a lost race loses nothing; a flood of buffered lines
// still sees the token at every line.
asio::awaitable<void> read_claude_lines(PipeLineReader* reader, ClaudeStreamHandler* handler, CancelToken cancel)
{
    while (!cancel.is_cancelled()) {
        auto line = co_await reader->read_line();
        // A read error ends the loop as quietly as the end of the output does; the run then simply
        // lacks the lines that would have followed.
        if (!line || line->empty())
            co_return;
        handler->handle_line(*line);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Process run

asio::awaitable<ClaudeRunOutput> run_claude_process(ClaudeRunSpec launch, ClaudeStreamHandler handler, ClaudeTurnConfig config)
{
    // The order is fixed: start the process, serve standard input and standard error in tasks of
    // their own, read the output to its end, wait for the exit, then allow standard error a
    // limited time. Once the token is cancelled, the remaining waits are skipped.
    auto ex = co_await asio::this_coro::executor;
    EnvMap env = claude_env(launch.account_dir,
        { { "BRELVANE_AGENT_TOKEN", launch.agent_token }, { "MCP_TOOL_TIMEOUT", std::string(kClaudeToolTimeoutMs) } });
    std::optional<fs::path> working_dir;
    if (!launch.working_dir.empty())
        working_dir = fs::path(launch.working_dir);
    auto spawned = spawn_piped(ex, launch.program, launch.args, env, working_dir);
    if (!spawned) {
        // A failed start is still returned as an output. Its message lands in error_text, from
        // which classify_claude_outcome() builds the sentence.
        ClaudeRunOutput output = handler.take_output();
        output.error_text = spawned.error().message;
        co_return output;
    }

    ChildProcess child = std::move(*spawned);
    auto input = child.take_stdin();
    auto output_pipe = child.take_stdout();
    auto error_pipe = child.take_stderr();
    // Runs beside the reader rather than before it: a long prompt can fill the pipe while the
    // agent is itself blocked on writing output, and both sides would then wait for ever.
    spawn(ex, claude_stdin_writer(std::move(*input), std::move(launch.input)), "claude stdin");
    auto tail = std::make_shared<StderrTail>();
    Task<void> tail_task = spawn(ex, claude_stderr_tail(std::move(*error_pipe), tail), "claude stderr");

    // Every wait races the token: the agent may close its output and run on,
    // and a helper it started may hold standard error after it exited.
    PipeLineReader reader(std::move(*output_pipe));
    co_await (read_claude_lines(&reader, &handler, launch.cancel) || launch.cancel.wait());
    // The result of each race is dropped, so the token is asked again to learn whether to go on.
    if (!launch.cancel.is_cancelled())
        co_await (child.wait_exit() || launch.cancel.wait());
    if (!launch.cancel.is_cancelled())
        co_await (tail_task.wait() || sleep_for(config.stderr_tail_limit) || launch.cancel.wait());
    // Sampled once, so that the kill and the reported flag agree. A cancel that comes later is
    // seen by run_claude_turn(), which asks the token itself.
    bool cancelled = launch.cancel.is_cancelled();
    if (cancelled)
        terminate_process_group(child, config.kill_grace);

    // Not raced against the token: without a cancel the exit has already been seen, and with one
    // the process group has just been told to end.
    ExitStatus status = co_await child.wait();
    ClaudeRunOutput output = handler.take_output();
    output.cancelled = cancelled;
    // Without an exit code exited stays false and exit_code is 0, so exit_code tells something
    // only when exited is set.
    output.exited = status.code.has_value();
    output.exit_code = status.code.value_or(0);
    {
        // After a timeout or a cancel the draining task may still be adding text, so the copy
        // needs the lock.
        std::lock_guard lock(tail->mutex);
        output.error_text += tail->text;
    }
    co_return output;
}

// ---------------------------------------------------------------------------
// Session records

namespace {

// Kept in memory for the whole process and guarded by the mutex. last_seq only grows and stamps
// each update, so the lowest seq marks the record updated longest ago. After a restart the table
// is empty, and a session is not compacted until a turn has recorded it again.
struct SessionRecords {
    std::mutex mutex;
    std::unordered_map<std::string, ClaudeSessionRecord> records;
    uint64_t last_seq = 0;
};

SessionRecords& session_records()
{
    static SessionRecords records;
    return records;
}

constexpr uint64_t kCacheHourMs = 3600000;
constexpr uint64_t kCacheFiveMinutesMs = 300000;
// Seventy minutes, longer than both known lifetimes, so a session whose lifetime was never told
// has to be idle longer before it is compacted.
constexpr uint64_t kCacheUnknownMs = 4200000;

std::optional<uint64_t> cache_ttl_of(const ClaudeMessageUsage& usage)
{
    const auto& entries = usage.entries();
    // Goes from the newest message back, so the latest cache write decides. Within one message the
    // hour wins over the five minutes; a message with zeros in both tells nothing and the search
    // goes on.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        auto creation = it->second.find("cache_creation");
        if (creation == it->second.end() || !creation->is_object())
            continue;
        if (claude_counter_at(*creation, "ephemeral_1h_input_tokens") > 0)
            return kCacheHourMs;
        if (claude_counter_at(*creation, "ephemeral_5m_input_tokens") > 0)
            return kCacheFiveMinutesMs;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ClaudeSessionRecord> find_claude_session_record(const std::string& session_id)
{
    auto& store = session_records();
    std::lock_guard lock(store.mutex);
    auto it = store.records.find(session_id);
    if (it == store.records.end())
        return std::nullopt;
    // Returns a copy, so the caller's figures hold after the lock is gone, even if the record is
    // replaced or evicted during its run.
    return it->second;
}

size_t claude_session_record_count()
{
    auto& store = session_records();
    std::lock_guard lock(store.mutex);
    return store.records.size();
}

void update_claude_session_record(const std::string& session_id, const ClaudeRunOutput& run)
{
    // Without a counted message there is neither a size nor a time to store, so an earlier record
    // stays as it was.
    if (run.message_usage.empty() || run.last_message_ms == 0 || session_id.empty())
        return;
    ClaudeSessionRecord record;
    const json& newest = run.message_usage.entries().back().second;
    // Only the newest message counts, because its input already covers the conversation before it:
    // 200 + 90000 + 1500 + 800 gives 92500. Adding up all messages would count the same context
    // again and again.
    for (auto key : { "input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens", "output_tokens" }) {
        uint64_t n = claude_counter_at(newest, key);
        record.context_tokens = record.context_tokens > UINT64_MAX - n ? UINT64_MAX : record.context_tokens + n;
    }
    // The baseline from which claude_compaction_iterations() later subtracts.
    if (run.result) {
        auto model_usage = run.result->find("modelUsage");
        if (model_usage != run.result->end() && model_usage->is_object())
            record.model_usage = *model_usage;
    }
    record.last_message_ms = run.last_message_ms;
    std::optional<uint64_t> ttl = cache_ttl_of(run.message_usage);

    auto& store = session_records();
    std::lock_guard lock(store.mutex);
    // A run that wrote nothing to the cache tells no lifetime, so the one known from before is
    // carried over. The lookup has to come before the record is replaced below.
    if (!ttl) {
        auto existing = store.records.find(session_id);
        ttl = existing != store.records.end() ? existing->second.cache_ttl_ms : kCacheUnknownMs;
    }
    record.cache_ttl_ms = *ttl;
    record.seq = ++store.last_seq;
    store.records.insert_or_assign(session_id, std::move(record));
    // The record just stored has the highest seq, so it is not the one evicted while others
    // remain. The search is a plain scan of the table.
    while (store.records.size() > kClaudeSessionRecordLimit) {
        auto oldest = store.records.begin();
        for (auto it = store.records.begin(); it != store.records.end(); ++it) {
            if (it->second.seq < oldest->second.seq)
                oldest = it;
        }
        store.records.erase(oldest);
    }
}

// ---------------------------------------------------------------------------
// The turn

namespace {

TurnOutcome stopped_outcome(std::optional<TurnUsage> usage)
{
    TurnOutcome outcome;
    outcome.stopped = true;
    outcome.usage = std::move(usage);
    return outcome;
}

bool compaction_due(const ClaudeSessionRecord& record, uint64_t now)
{
    // A clock that was set back can put the last message in the future; the idle time is then 0
    // instead of a huge wrapped number.
    uint64_t idle = now > record.last_message_ms ? now - record.last_message_ms : 0;
    // Both have to hold: a large context and an expired cache. With a five-minute lifetime, 299999
    // ms of idling is not enough and 300000 ms is.
    return record.context_tokens >= kClaudeCompactTokens && idle >= record.cache_ttl_ms;
}

}  // namespace

// Writes the agent's files, compacts a large idle session if need be, runs the prompt, then
// records and classifies the run. An Error is returned only when the files or a session id cannot
// be made; a failing agent still gives a TurnOutcome, with the error inside it.
asio::awaitable<TurnResult> run_claude_turn(TurnRequest request, ClaudeTurnConfig config)
{
    const fs::path turns_dir(request.turns_dir);
    const fs::path mcp_path = turns_dir / kClaudeMcpFile;
    const fs::path prompt_path = turns_dir / claude_system_prompt_name(request.site, request.chat_id);
    // Disk work: on the blocking pool, never on a runtime worker.
    auto write_files = [mcp_path, prompt_path, config_text = claude_mcp_config(request.mcp_url),
                           prompt_text = agent_system_prompt(request.chat_id, request.site, false)]() -> Result<void> {
        if (auto written = write_file_if_changed(mcp_path, config_text); !written)
            return written;
        return write_file_if_changed(prompt_path, prompt_text);
    };
    auto writing = run_blocking(std::move(write_files));
    if (auto written = co_await std::move(writing); !written)
        co_return written.error();

    // The values are matched to ClaudeRunSpec by position, so their order has to follow that type.
    // request lives in this coroutine's frame, so the reference holds across every co_await.
    auto spec_for = [&request](std::vector<std::string> args, std::string input) {
        return ClaudeRunSpec {
            std::move(args),
            request.executable,
            request.working_dir,
            request.agent_token,
            std::move(input),
            request.cancel,
            request.account_dir,
        };
    };
    // Chooses the clock as the stream handler does, so the idle time compares two readings of the
    // same clock.
    auto now = [&config] { return config.clock ? config.clock() : now_ms(); };

    std::string session = request.session_id;
    bool resume = !session.empty();
    std::vector<json> compaction_usage;

    if (resume) {
        auto record = find_claude_session_record(session);
        // A session without a record goes straight to the prompt, as neither its size nor its idle
        // time is known.
        if (record && compaction_due(*record, now())) {
            request.on_event(TurnCompaction { "start" });
            auto args = build_claude_args(
                request.model, request.effort, mcp_path, prompt_path, session, request.account_dir, true, true);
            // The handler made without a sink keeps the compaction's text out of the chat; only
            // its output is used.
            ClaudeRunOutput run = co_await run_claude_process(spec_for(std::move(args), "/compact"), ClaudeStreamHandler(), config);
            compaction_usage = claude_compaction_iterations(run.result, record);
            // A failed compaction does not end the turn: the prompt then goes to the session as it
            // is.
            request.on_event(TurnCompaction { run.compacted ? "done" : "failed" });
            // The main run never started, so an empty output is passed and the usage holds the
            // compaction's share alone.
            if (request.cancel.is_cancelled() || run.cancelled)
                co_return stopped_outcome(claude_turn_usage(ClaudeRunOutput {}, std::move(compaction_usage), request.model));
        }
    }

    ClaudeRunOutput run;
    // Runs twice at most: a restart is allowed on the first attempt only, and the second one no
    // longer resumes.
    for (int attempts = 1;; ++attempts) {
        bool fresh = false;
        if (!resume) {
            auto id = new_uuid_v4();
            if (!id)
                co_return id.error();
            session = std::move(*id);
            fresh = true;
        }
        auto args = build_claude_args(
            request.model, request.effort, mcp_path, prompt_path, session, request.account_dir, resume, false);
        // The session is announced only when an init line arrives, so a refused resume, which has
        // none, does not report the old id.
        ClaudeStreamHandler handler(request.on_event, TurnSession { session, fresh }, config.clock);
        run = co_await run_claude_process(spec_for(std::move(args), request.prompt), std::move(handler), config);
        // The agent no longer has the stored session: start the chat's
        // conversation over once, in a session of our own.
        if (attempts == 1 && resume && !run.init_seen && !run.cancelled && claude_refused_session(run.error_text)) {
            // An init line would mean that the agent had opened the session, so a refusal counts
            // only without one. The next pass makes a new id, and the usage of an earlier
            // compaction is kept.
            resume = false;
            continue;
        }
        break;
    }

    // Done for a stopped run too, since its messages also filled the context. After a restart,
    // session holds the new id.
    update_claude_session_record(session, run);
    auto usage = claude_turn_usage(run, std::move(compaction_usage), request.model);
    if (request.cancel.is_cancelled() || run.cancelled)
        co_return stopped_outcome(std::move(usage));
    co_return classify_claude_outcome(run, std::move(usage));
}

}  // namespace brelvane
