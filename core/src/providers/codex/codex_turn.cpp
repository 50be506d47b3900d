/*
 * Runs one chat turn against a kept app server and turns what it reports into a single outcome.
 * run_codex_turn takes a use of the server, opens the thread, registers a queue for that thread's
 * notifications, sends "turn/start" and then loops over the queue until the turn completes, the
 * queue closes or an interrupt runs out of time. Each notification goes through
 * handle_codex_notification, which updates the shared progress record and passes text and tool
 * events to the caller on the way. Failures are worded in codex_error_text, whether they come as
 * an error object or as plain text wrapped into one.
 */
#include "providers/codex/codex_turn.h"

#include "base/json_util.h"

#include "base/runtime.h"
#include "base/utf8.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <chrono>

namespace brelvane {

using json = nlohmann::json;

namespace {

constexpr std::string_view kDefaultMessage = "Codex stopped with an error.";
constexpr std::string_view kExited = "Codex exited before the turn finished.";

const RE2& signed_out_pattern()
{
    // Matched anywhere in the message and without regard to case, so "Please LOGIN first" counts
    // as signed out. The static is compiled on the first call and shared by later ones.
    static const RE2 pattern("(?i)not logged in|unauthorized|login");
    return pattern;
}

TurnOutcome stopped_outcome()
{
    TurnOutcome outcome;
    outcome.stopped = true;
    return outcome;
}

// Wraps a plain failure text as an error object so that it gets the same wording and sign-in
// check. With no "codexErrorInfo" in it, `limited` stays false and only the message text can set
// `signed_out`.
TurnOutcome error_outcome(std::string_view message)
{
    json error { { "message", message } };
    return codex_error_text(&error);
}

json interrupt_params(const std::string& thread_id, const std::string& turn_id)
{
    return json { { "threadId", thread_id }, { "turnId", turn_id } };
}

// Takes its arguments by value because it is spawned without being awaited and may outlive the
// turn that started it.
asio::awaitable<void> send_interrupt(std::shared_ptr<JsonRpcClient> client, json params, std::chrono::milliseconds limit)
{
    // Its answer tells nothing the turn's notifications do not.
    (void)co_await rpc_request(std::move(client), "turn/interrupt", std::move(params), limit);
}

}  // namespace

// Structured information is judged before the message text: first the limit, then the sign-in,
// then the text pattern, and last the general sentence. With a null `error` the default message is
// used, which the sign-in pattern does not match.
TurnOutcome codex_error_text(const json* error)
{
    TurnOutcome outcome;
    const json* info = error ? json_member(*error, "codexErrorInfo") : nullptr;
    // Set from "usageLimitExceeded" alone, as a string or as an object key. A "rateLimitExceeded"
    // or a status 429 gets the same sentence below but leaves this flag false.
    outcome.limited = info
        && ((info->is_string() && info->get_ref<const std::string&>() == "usageLimitExceeded")
            || (info->is_object() && info->contains("usageLimitExceeded")));

    std::string_view message = kDefaultMessage;
    if (const std::string* text = error ? json_text_member(*error, "message") : nullptr; text && !text->empty())
        message = *text;

    if (info) {
        std::string kind;
        std::optional<uint64_t> status;
        if (info->is_string()) {
            kind = info->get<std::string>();
        } else if (info->is_object() && !info->empty()) {
            // The object form carries the kind as its key and details as its value. For
            // {"someKind": {"httpStatusCode": 429}} the kind is "someKind" and the status 429,
            // which is enough for the limit sentence. Only the first key is read.
            kind = info->begin().key();
            const json* code = json_member(info->begin().value(), "httpStatusCode");
            // The JSON library keeps signed and unsigned integers apart, so both are accepted; a
            // negative or non-integer code leaves the status unset.
            if (code && code->is_number_unsigned())
                status = code->get<uint64_t>();
            else if (code && code->is_number_integer() && code->get<int64_t>() >= 0)
                status = static_cast<uint64_t>(code->get<int64_t>());
        }
        if (kind == "rateLimitExceeded" || kind == "usageLimitExceeded" || status == 429u) {
            outcome.error = fmt::format(
                "Your ChatGPT plan's Codex usage limit was reached ({}).", lossy_utf8(truncate_chars(message, 200)));
            return outcome;
        }
        if (kind == "unauthorized" || status == 401u) {
            outcome.error = "Codex is not signed in. Open Brelvane Desktop and sign in to ChatGPT again.";
            outcome.signed_out = true;
            return outcome;
        }
    }
    if (RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), signed_out_pattern())) {
        outcome.error = "Codex is not signed in. Open Brelvane Desktop and sign in to ChatGPT again.";
        outcome.signed_out = true;
        return outcome;
    }
    outcome.error = fmt::format("Codex stopped with an error: {}", lossy_utf8(truncate_chars(message, 300)));
    return outcome;
}

// Returns a value only for the "turn/completed" that ends this turn; every other method, known or
// not, gives none and the caller keeps reading. Members of the wrong type are treated like absent
// ones.
std::optional<json> handle_codex_notification(
    CodexTurnProgress& progress, const std::string& method, const json& params, const TurnEventSink& on_event)
{
    if (method == "error") {
        // An error is kept only when "willRetry" is exactly false. A missing or non-boolean flag
        // counts as a retry, so the notification is ignored and an earlier last_error stays.
        const json* retry = json_member(params, "willRetry");
        if (!retry || !retry->is_boolean() || retry->get<bool>())
            return std::nullopt;
        const json* error = json_member(params, "error");
        if (error && !error->is_null())
            progress.last_error = *error;
        else
            progress.last_error.reset();
    } else if (method == "item/started") {
        const json* item = json_member(params, "item");
        const std::string* type = item ? json_text_member(*item, "type") : nullptr;
        if (type && *type == "mcpToolCall") {
            const std::string* tool = json_text_member(*item, "tool");
            on_event(TurnTool { tool ? *tool : std::string() });
        }
    } else if (method == "item/completed") {
        const json* item = json_member(params, "item");
        const std::string* type = item ? json_text_member(*item, "type") : nullptr;
        const std::string* text = item ? json_text_member(*item, "text") : nullptr;
        if (type && *type == "agentMessage" && text && !trim_white_space(*text).empty()) {
            // The separator is part of the piece sent out, so the pieces joined in order equal
            // reply_text. Messages "A" and "B" are sent as "A" and "\n\nB", and the reply becomes
            // "A\n\nB". Messages of white space alone are skipped and add no separator.
            std::string piece = progress.reply_text.empty() ? *text : fmt::format("\n\n{}", *text);
            progress.reply_text += piece;
            on_event(TurnText { std::move(piece) });
        }
    } else if (method == "turn/started") {
        const json* turn = json_member(params, "turn");
        if (const std::string* id = turn ? json_text_member(*turn, "id") : nullptr)
            progress.turn_id = *id;
    } else if (method == "turn/completed") {
        const json* turn = json_member(params, "turn");
        if (!turn || !turn->is_object())
            return std::nullopt;
        // Without a known id, any completed turn on the thread is taken as this one. Otherwise the
        // ids must match, so the late end of an earlier turn on the same thread does not finish
        // this one.
        if (progress.turn_id.empty())
            return *turn;
        const std::string* id = json_text_member(*turn, "id");
        if (id && *id == progress.turn_id)
            return *turn;
    }
    return std::nullopt;
}

json codex_turn_params(const TurnRequest& request, const std::string& thread_id)
{
    json params {
        { "threadId", thread_id },
        { "input", json::array({ json { { "type", "text" }, { "text", request.prompt }, { "text_elements", json::array() } } }) },
        { "model", request.model },
        { "approvalPolicy", codex_approval_policy() },
        { "sandboxPolicy", { { "type", "readOnly" } } },
    };
    // The key is left out when no effort was chosen, rather than sent as an empty text.
    if (!request.effort.empty())
        params["effort"] = request.effort;
    return params;
}

// Parameters are taken by value so that they live in the coroutine across its waits. The order
// matters: the use of the server is taken first, the route is added before "turn/start", and the
// cancel state is checked again at each stage.
asio::awaitable<TurnResult> run_codex_turn(std::shared_ptr<CodexContext> context, TurnRequest request)
{
    auto got = app_server_for(context, request);
    if (!got)
        co_return got.error();
    std::shared_ptr<CodexAppServer> server = std::move(*got);
    const CodexConfig& config = context->config;

    // However the turn ends, even abandoned half-way, it gives back its
    // route and its use of the server.
    struct Cleanup {
        CodexAppServer& server;
        // Stays empty until the route exists; a turn that ends before that only releases the idle
        // timer.
        std::optional<std::pair<std::string, uint64_t>> route;
        ~Cleanup()
        {
            if (route)
                server.routes->remove(route->first, route->second);
            idle_timer_release(*server.idle);
        }
    } cleanup { *server, std::nullopt };

    std::string app_version = context->app_version();

    // A cancelled turn is reported as stopped even when a request failed at the same time; the
    // failure text is used only without a cancel.
    auto early_end = [&request](std::string_view failure) -> TurnOutcome {
        return request.cancel.is_cancelled() ? stopped_outcome() : error_outcome(failure);
    };

    if (request.cancel.is_cancelled())
        co_return early_end("");
    // Races the opening against the cancel: index 0 is the opened thread or its error, index 1 the
    // cancel. The opening is abandoned in the second case.
    auto opened = co_await (
        open_codex_session(context, server, app_version, request.working_dir, request) || request.cancel.wait());
    if (opened.index() == 1)
        co_return early_end("");
    auto& thread_result = std::get<0>(opened);
    if (!thread_result)
        co_return early_end(thread_result.error().message);
    CodexThread thread = std::move(*thread_result);

    auto [sender, notifications] = make_unbounded_queue<CodexNotification>();
    // Added before "turn/start" is sent, since notifications can arrive ahead of its answer; they
    // wait in the queue until the loop reads them.
    uint64_t route = server->routes->add(thread.thread_id, std::move(sender));
    cleanup.route.emplace(thread.thread_id, route);

    request.on_event(TurnSession { thread.thread_id, thread.fresh });
    CodexTurnProgress progress;

    // Not raced against the cancel. A cancel during this wait is seen afterwards, when the answer
    // has usually supplied the turn id that the interrupt needs.
    auto started = co_await rpc_request(
        server->client, "turn/start", codex_turn_params(request, thread.thread_id), config.request_limit);
    if (!started)
        co_return early_end(started.error().message);
    if (const json* turn = json_member(*started, "turn")) {
        if (const std::string* id = json_text_member(*turn, "id"))
            progress.turn_id = *id;
    }

    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> interrupt_deadline;
    std::optional<json> completed;
    for (;;) {
        // The deadline doubles as the mark that an interrupt was sent, so only one goes out per
        // turn. With the default grace of 10 seconds, a cancel noticed at second 3 gives the
        // server until second 13.
        if (request.cancel.is_cancelled() && !interrupt_deadline) {
            interrupt_deadline = Clock::now() + config.interrupt_grace;
            spawn(context->executor,
                send_interrupt(server->client, interrupt_params(thread.thread_id, progress.turn_id), config.interrupt_limit),
                "codex interrupt");
        }
        // The queue is read before the closed check, so notifications already waiting when the
        // server goes away are still handled. One is taken per pass, which lets a cancel be
        // noticed between two of them.
        if (auto notification = notifications.try_receive()) {
            completed = handle_codex_notification(progress, notification->method, notification->params, request.on_event);
            if (completed)
                break;
            continue;
        }
        if (notifications.is_closed())
            break;
        if (!interrupt_deadline) {
            co_await (notifications.wait_ready() || request.cancel.wait());
            continue;
        }
        auto now = Clock::now();
        if (now >= *interrupt_deadline) {
            // The server ignored the interrupt: stop it, with every turn it runs.
            terminate_process_group(server->child, config.kill_grace);
            break;
        }
        // After the interrupt, the wait is for a notification or the rest of the grace period, so
        // a silent server cannot hold the turn past its deadline.
        co_await (notifications.wait_ready() || sleep_for(*interrupt_deadline - now));
    }

    // The cancel outranks everything else: a turn that completed while being cancelled is still
    // reported as stopped, and its reply text is not returned.
    if (request.cancel.is_cancelled())
        co_return stopped_outcome();
    if (!completed) {
        TurnOutcome outcome;
        outcome.error = kExited;
        co_return outcome;
    }
    const std::string* status = json_text_member(*completed, "status");
    if (status && *status == "interrupted")
        co_return stopped_outcome();
    // The error in the completed turn comes before the remembered one. A "failed" status with
    // neither gives the default sentence.
    if (const json* error = json_member(*completed, "error"); error && !error->is_null())
        co_return codex_error_text(error);
    if (status && *status == "failed")
        co_return codex_error_text(progress.last_error ? &*progress.last_error : nullptr);
    // A remembered final error makes the turn a failure even when its status does not say so.
    if (progress.last_error)
        co_return codex_error_text(&*progress.last_error);
    TurnOutcome success;
    success.reply = std::move(progress.reply_text);
    co_return success;
}

}  // namespace brelvane
