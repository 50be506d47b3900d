#include "providers/antigravity/antigravity_turn.h"

#include "base/digest.h"
#include "base/json_util.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "providers/tools.h"
#include "settings/settings_files.h"

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include <sstream>

namespace brelvane {

using json = nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

TurnOutcome stopped_outcome()
{
    TurnOutcome outcome;
    outcome.stopped = true;
    return outcome;
}

TurnOutcome error_outcome(std::string text)
{
    TurnOutcome outcome;
    outcome.error = std::move(text);
    return outcome;
}

Result<void> write_token_file(AntigravityContext& context, const std::filesystem::path& file, const std::string& token)
{
    std::lock_guard lock(context.token_files_mutex);
    // write_private_atomic creates missing folders 0700; an existing one is
    // made private too, since the agent keeps credentials nearby.
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec)
        return Error(error_code_text(ec));
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
    return write_private_atomic(file, token);
}

void remove_token_file_if_ours(AntigravityContext& context, const std::filesystem::path& file, const std::string& token)
{
    std::lock_guard lock(context.token_files_mutex);
    auto content = read_file(file);
    if (content && *content == token) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
    }
}

json prompt_params(const std::string& session_id, const std::string& text)
{
    return json { { "sessionId", session_id }, { "prompt", json::array({ json { { "type", "text" }, { "text", text } } }) } };
}

json cancel_params(const std::string& session_id) { return json { { "sessionId", session_id } }; }

asio::awaitable<void> send_prompt(std::shared_ptr<JsonRpcClient> rpc, json params, ReplySender<RpcResult> reply)
{
    auto result = co_await rpc_request(std::move(rpc), "session/prompt", std::move(params), std::nullopt);
    reply.send(std::move(result));
}

json cancelled_answer() { return json { { "stopReason", "cancelled" } }; }

RpcError agent_exited() { return RpcError("The agent process exited.", kRpcAgentExited); }

// One turn's state, shared by its coroutines.
struct SessionRun {
    std::shared_ptr<AntigravityContext> context;
    std::shared_ptr<AcpProcess> process;
    TurnRequest request;
    std::filesystem::path token_file;
    // The session the turn settled on, known even when it fails later.
    std::string session_out;
    AcpTurnText text;
    std::optional<QueueReceiver<AcpUpdate>> updates;
};

// Removes this turn's registration however the runner ends.
struct RouteGuard {
    AcpSessions& sessions;
    std::string session_id;
    std::optional<uint64_t> turn;
    void release()
    {
        if (turn)
            sessions.remove(session_id, *turn);
        turn.reset();
    }
    ~RouteGuard() { release(); }
};

// Drives one prompt to its answer; gives the answer (a cancelled stop reason
// when the agent did not answer a cancel in time).
asio::awaitable<RpcResult> run_prompt(std::shared_ptr<SessionRun> shared, std::string session_id, std::string text)
{
    SessionRun& run = *shared;
    const TurnRequest& request = run.request;
    QueueReceiver<AcpUpdate>& updates = *run.updates;
    AcpTurnText& state = run.text;
    const AntigravityConfig& config = run.context->config;
    auto [reply_sender, reply] = make_reply_slot<RpcResult>();
    Clock::time_point last_activity = Clock::now();
    std::optional<Clock::time_point> cancel_sent_at;
    bool prompt_sent = false;
    std::optional<RpcResult> answer;
    const CancelToken& exited = run.process->exited;
    for (;;) {
        if (!prompt_sent) {
            // Stopped before the prompt went out: the agent hears nothing, so
            // there is no cancel to wait for and no reason to stop it.
            if (request.cancel.is_cancelled())
                co_return cancelled_answer();
            prompt_sent = true;
            spawn(run.context->executor, send_prompt(run.process->rpc, prompt_params(session_id, text), std::move(reply_sender)),
                "antigravity prompt");
        }
        if (request.cancel.is_cancelled() && !cancel_sent_at) {
            rpc_notify(run.process->rpc, "session/cancel", cancel_params(session_id));
            cancel_sent_at = Clock::now();
        }
        if (auto update = updates.try_receive()) {
            last_activity = Clock::now();
            handle_session_update(*update, state, request.on_event);
            continue;
        }
        if (reply.is_done()) {
            auto taken = reply.take();
            answer = taken ? std::move(*taken) : RpcResult(agent_exited());
            break;
        }
        // The agent is gone but its output may stay open: what it wrote was
        // read before `exited` fired, so no answer is coming.
        if (exited.is_cancelled()) {
            answer = agent_exited();
            break;
        }
        auto now = Clock::now();
        if (cancel_sent_at && now >= *cancel_sent_at + config.cancel_grace) {
            terminate_process_group(run.process->child, config.kill_grace);
            answer = cancelled_answer();
            break;
        }
        if (now - last_activity > config.silence_limit) {
            // The prompt then fails with the agent's exit, which ends the turn.
            terminate_process_group(run.process->child, config.kill_grace);
            last_activity = Clock::time_point::max() - config.silence_limit;
        }
        Clock::duration wait = config.silence_check;
        if (cancel_sent_at)
            wait = std::min(wait, *cancel_sent_at + config.cancel_grace - now);
        if (cancel_sent_at)
            co_await (updates.wait_ready() || reply.wait_ready() || exited.wait() || sleep_for(wait));
        else
            co_await (updates.wait_ready() || reply.wait_ready() || exited.wait() || request.cancel.wait() || sleep_for(wait));
    }
    // Updates that came before the answer belong to this prompt.
    std::vector<AcpUpdate> rest;
    updates.drain_into(rest);
    for (auto& update : rest)
        handle_session_update(update, state, request.on_event);
    co_return std::move(*answer);
}

// Runs one step before the prompt unless the turn is stopped or its agent
// exits first. A stopped turn starts no further step, so nothing more reaches
// the agent; its error is then dropped for "stopped" (map_antigravity_failure).
template <class T>
asio::awaitable<Result<T, RpcError>> before_prompt(
    asio::awaitable<Result<T, RpcError>> step, CancelToken cancel, CancelToken exited)
{
    if (!cancel.is_cancelled() && !exited.is_cancelled()) {
        auto raced = co_await (std::move(step) || cancel.wait() || exited.wait());
        if (raced.index() == 0)
            co_return std::move(std::get<0>(raced));
    }
    if (cancel.is_cancelled())
        co_return RpcError("The turn was stopped.", 0);
    co_return agent_exited();
}

asio::awaitable<Result<TurnOutcome, RpcError>> run_antigravity_session(std::shared_ptr<SessionRun> shared)
{
    SessionRun& run = *shared;
    const TurnRequest& request = run.request;
    const CancelToken& exited = run.process->exited;
    // The handshake races the agent's exit itself. Racing it here too would
    // let a turn see the exit that a failed handshake causes instead of the
    // handshake's error (a sign-in problem) that every waiting turn must see.
    auto initializing = before_prompt(antigravity_initialize(run.context, run.process), request.cancel, CancelToken());
    auto initialized = co_await std::move(initializing);
    if (!initialized)
        co_return initialized.error();
    json capabilities = nullptr;
    if (const json* caps = json_member(*initialized, "agentCapabilities"))
        capabilities = *caps;
    std::string agent_version;
    if (const json* info = json_member(*initialized, "agentInfo")) {
        if (const std::string* version = json_text_member(*info, "version"))
            agent_version = *version;
    }
    bool prompt_meta = acp_supports_prompt_meta(capabilities);

    // Written before the session opens: the agent starts the tool bridge,
    // which reads it, as soon as it has the server list.
    auto writing = run_blocking(run.context->blocking,
        [context = run.context, file = run.token_file, token = request.agent_token] {
            return write_token_file(*context, file, token);
        });
    if (auto written = co_await std::move(writing); !written)
        co_return RpcError(written.error().message, 0);

    AcpSessionRequest opening;
    opening.session_id = request.session_id;
    opening.cwd = request.working_dir;
    opening.mcp_servers = antigravity_mcp_servers(request.mcp_url, run.token_file);
    opening.capabilities = capabilities;
    opening.agent_version = agent_version;
    opening.chat_id = request.chat_id;
    opening.site = request.site;
    auto opening_session = before_prompt(
        open_antigravity_session(run.context, run.process, std::move(opening)), request.cancel, exited);
    auto opened = co_await std::move(opening_session);
    if (!opened)
        co_return opened.error();
    AcpSession session = std::move(*opened);
    run.session_out = session.id;

    if (request.cancel.is_cancelled())
        co_return stopped_outcome();

    auto applying = before_prompt(apply_antigravity_config(run.context, run.process, session.id, session.config_options,
                                      request.model, request.effort),
        request.cancel, exited);
    auto applied = co_await std::move(applying);
    if (!applied)
        co_return applied.error();
    if (*applied)
        co_return error_outcome(**applied);

    auto [sender, updates] = make_unbounded_queue<AcpUpdate>();
    run.updates.emplace(std::move(updates));
    request.on_event(TurnSession { session.id, session.fresh });

    std::string text = request.prompt;
    if (session.fresh && !prompt_meta)
        text = fmt::format("{}\n\n---\n\n{}", agent_system_prompt(request.chat_id, request.site, true), request.prompt);

    AcpTurnText& state = run.text;
    bool nudged = false;
    for (;;) {
        RouteGuard route { *run.process->sessions, session.id, std::nullopt };
        route.turn = run.process->sessions->add(session.id, sender);
        auto answer = co_await run_prompt(shared, session.id, text);
        route.release();
        if (!answer)
            co_return answer.error();
        const std::string* stop = json_text_member(*answer, "stopReason");
        if (request.cancel.is_cancelled() || (stop && *stop == "cancelled"))
            co_return stopped_outcome();
        if (stop && *stop == "refusal")
            co_return error_outcome("Antigravity refused to answer this request.");
        if (trim_white_space(state.reply).empty()) {
            if (nudged)
                co_return error_outcome("Antigravity ended its turn without replying. Send your message again.");
            nudged = true;
            text = std::string(kAntigravityFollowUp);
            continue;
        }
        TurnOutcome success;
        success.reply = std::move(state.reply);
        co_return success;
    }
}

}  // namespace

std::filesystem::path antigravity_token_file(const AntigravityPaths& paths, std::string_view site, uint64_t chat_id)
{
    return paths.tokens_dir / short_sha256_hex(fmt::format("{}\n{}", site, chat_id), 32);
}

asio::awaitable<TurnResult> run_antigravity_turn(std::shared_ptr<AntigravityContext> context, TurnRequest request)
{
    auto acquired = co_await acquire_acp_process(context, request.executable, request.working_dir, request.account_dir);
    if (!acquired)
        co_return Error(fmt::format("Antigravity could not start: {}", acquired.error().message));
    std::shared_ptr<AcpProcess> process = std::move(*acquired);
    AntigravityPaths paths = context->paths();

    auto run = std::make_shared<SessionRun>();
    run->context = context;
    run->process = process;
    run->token_file = antigravity_token_file(paths, request.site, request.chat_id);
    run->request = request;
    // However the turn ends, even abandoned, it gives back its use and its
    // token file. The file is looked at on the blocking pool, where it is
    // written under the same lock.
    struct Cleanup {
        std::shared_ptr<SessionRun> run;
        bool done = false;
        void release()
        {
            done = true;
            run->updates.reset();
            idle_timer_release(*run->process->idle);
        }
        ~Cleanup()
        {
            if (done)
                return;
            release();
            asio::post(run->context->blocking, [run = run] {
                remove_token_file_if_ours(*run->context, run->token_file, run->request.agent_token);
            });
        }
    } cleanup { run };

    auto ran = co_await run_antigravity_session(run);
    cleanup.release();
    auto removing = run_blocking(context->blocking,
        [run] { remove_token_file_if_ours(*run->context, run->token_file, run->request.agent_token); });
    co_await std::move(removing);
    if (ran)
        co_return std::move(*ran);
    co_return map_antigravity_failure(ran.error(), *process, run->session_out, request.cancel, paths, request.account_dir);
}

}  // namespace brelvane
