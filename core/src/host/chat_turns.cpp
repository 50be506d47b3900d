// A prompt's way through the host: admission (an earlier turn of the chat,
// a pending update of the agent, the agent's gate, readiness, the model, the
// chat limit, the account) and the run on the agent, ending in exactly one
// done event and one log line.

#include "base/log.h"
#include "host/host.h"

#include "base/files.h"
#include "base/host_paths.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace brelvane {

namespace {

using nlohmann::json;

constexpr size_t kMaxReplyJsonBytes = 40000;

// An update of the agent waits or runs, and no turn of the same agent from
// the same tab is running (it would hold the gate the update waits for).
bool update_pending(const HostState& state, const TurnHandle& handle)
{
    if (!state.updating_agents.contains(handle.provider))
        return false;
    for (const auto& [key, other] : state.running) {
        if (other->provider == handle.provider && other->tab == handle.tab)
            return false;
    }
    return true;
}

// Every running turn of the chat: two prompts admitted together both run.
std::vector<std::shared_ptr<TurnHandle>> running_turns_of_chat(const HostState& state, const TurnHandle& handle)
{
    std::vector<std::shared_ptr<TurnHandle>> turns;
    auto [first, last] = state.running.equal_range(handle.chat_key);
    for (auto it = first; it != last; ++it)
        turns.push_back(it->second);
    return turns;
}

size_t json_string_size(const std::string& text)
{
    return json(text).dump(-1, ' ', false, json::error_handler_t::replace).size();
}

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts a reply until it fits the relay's limit as a JSON string. The cut is
// by bytes, so every round shrinks the text, even one of bytes that start
// no character; it moves back to the start of a character it would split
// (at most three continuation bytes follow a start).
std::string fit_reply(std::string reply)
{
    while (json_string_size(reply) > kMaxReplyJsonBytes) {
        size_t cut = reply.size() * 4 / 5;
        for (size_t back = 0; back <= 3 && back < cut; ++back) {
            if (!is_continuation_byte(reply[cut - back])) {
                cut -= back;
                break;
            }
        }
        reply.resize(cut);
    }
    return reply;
}

// Runs the agent's turn; an exception is the failure to start it.
asio::awaitable<TurnResult> execute(std::shared_ptr<Provider> agent, TurnRequest request)
{
    try {
        co_return co_await agent->execute_turn(std::move(request));
    } catch (...) {
        co_return Error(exception_text(std::current_exception()));
    }
}

}  // namespace

asio::awaitable<void> start_chat_turn(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
    std::shared_ptr<TurnHandle> handle, std::string prompt, std::optional<ModelInfo> model)
{
    const std::string agent_id(agent->provider_id());
    const std::string name(agent->display_name());
    const std::string label = turn_label(*handle);
    std::optional<GateGuard> guard;
    bool admitted = false;
    try {
        // 1. An agent that is not ready is looked at again first.
        if (!host->is_agent_ready(agent_id))
            (void)co_await host->check_agent(agent_id);

        // 2. The chat's earlier turns go first; after one grace for all of
        // them, those still running are stopped.
        const auto earlier_turns = running_turns_of_chat(*host->state.lock(), *handle);
        const auto grace_end = std::chrono::steady_clock::now() + host->timings.earlier_turn_grace;
        bool grace_over = false;
        for (const auto& earlier : earlier_turns) {
            if (handle->stop.is_cancelled())
                break;
            if (!grace_over) {
                auto waited = co_await (earlier->finished.wait() || handle->stop.wait()
                    || sleep_for(grace_end - std::chrono::steady_clock::now()));
                if (waited.index() != 2)
                    continue;
                grace_over = true;
                for (const auto& other : earlier_turns) {
                    if (!other->finished.is_cancelled())
                        other->stop.cancel();
                }
            }
            co_await (earlier->finished.wait() || handle->stop.wait());
        }

        // 3. A pending update of the agent, then the agent's gate.
        AsyncGate gate = host->agent_gate(agent_id);
        bool logged_wait = false;
        for (;;) {
            bool pending = update_pending(*host->state.lock(), *handle);
            if (pending && !handle->stop.is_cancelled()) {
                if (!std::exchange(logged_wait, true))
                    host->push_log(fmt::format("{}: waits for the {} update.", label, name));
                co_await (sleep_for(host->timings.update_poll) || handle->stop.wait());
                continue;
            }
            auto entered = co_await (gate.read() || handle->stop.wait());
            if (entered.index() == 1)
                break;
            GateGuard entry = std::move(std::get<0>(entered));
            if (!handle->stop.is_cancelled() && update_pending(*host->state.lock(), *handle))
                continue;  // the entry is left here
            guard = std::move(entry);
            break;
        }

        // 4. Why the turn cannot run, if it cannot.
        const bool stopped = handle->stop.is_cancelled();
        std::optional<std::string> refusal;
        if (!stopped) {
            if (!host->is_agent_ready(agent_id)) {
                refusal = fmt::format("{} is not ready on Brelvane Desktop. Open the app to finish its setup.", name);
            } else if (!model) {
                refusal = fmt::format("Brelvane Desktop does not offer {}{}. Pick another model.", name, " with that model");
            } else {
                auto enabled = host->enabled_models(*agent);
                if (std::none_of(enabled.begin(), enabled.end(), [&](const ModelInfo& m) { return m.id == model->id; }))
                    refusal = fmt::format("Brelvane Desktop does not offer {}{}. Pick another model.", name,
                        fmt::format(" {}", model->label));
            }
        }

        // 5. Into `running`, or out with a done event.
        std::optional<std::string> unavailable;
        {
            auto locked = host->state.lock();
            remove_turn(locked->starting, handle);
            if (stopped) {
                // reported below
            } else if (refusal) {
                unavailable = refusal;
            } else if (locked->running.size() >= host->max_chats) {
                unavailable = fmt::format("Brelvane Desktop is already running {} chats. Wait for one to finish.", host->max_chats);
            } else {
                auto status = locked->statuses.find(agent_id);
                std::string account = status == locked->statuses.end() ? std::string() : status->second.account;
                if (locked->signing_out.contains(account_key(agent_id, account))) {
                    unavailable = fmt::format(
                        "Brelvane Desktop is signing {} out of that account. Send your message again in a moment.", name);
                } else {
                    handle->live.lock()->account = std::move(account);
                    locked->running.emplace(handle->chat_key, handle);
                    admitted = true;
                }
            }
        }
        if (stopped) {
            host->report_turn_done(handle, json { { "stopped", true } });
            co_return;
        }
        if (unavailable) {
            host->report_unavailable(handle, *unavailable);
            co_return;
        }

        // 6. and 7. The turn runs in a task of its own, holding the gate.
        host->push_log(fmt::format("{}: started on {} ({}).", label, name, handle->model_label));
        (void)spawn(host->executor(),
            run_turn_task(host, std::move(agent), handle, std::move(*guard), std::move(prompt), std::move(model)), "chat turn");
    } catch (...) {
        // Whatever went wrong, the turn ends with its done event and leaves
        // the host's maps.
        const std::string reason = exception_text(std::current_exception());
        log_line("host", fmt::format("{}: admission failed: {}", label, reason));
        {
            auto locked = host->state.lock();
            remove_turn(locked->starting, handle);
            if (admitted)
                remove_turn(locked->running, handle);
        }
        handle->finished.cancel();
        host->report_unavailable(handle, fmt::format("Brelvane Desktop could not start {}: {}", name, reason));
    }
}

std::string agent_session_key(std::string_view agent_id, const TurnHandle& handle, std::string_view account)
{
    std::string agent_part = account.empty() ? std::string(agent_id) : fmt::format("{}@{}", agent_id, account);
    return fmt::format("{}|{}|{}", agent_part, handle.site_url, handle.chat);
}

namespace {

// The turn's body: exactly one done event and one log line.
asio::awaitable<void> run_turn(
    std::shared_ptr<Host> host, std::shared_ptr<Provider> agent, std::shared_ptr<TurnHandle> handle, std::string prompt)
{
    const std::string agent_id(agent->provider_id());
    const std::string name(agent->display_name());
    const std::string label = turn_label(*handle);
    try {
        std::string executable;
        {
            auto locked = host->state.lock();
            if (auto it = locked->statuses.find(agent_id); it != locked->statuses.end())
                executable = it->second.path;
        }
        const std::string account = handle->live.lock()->account;
        auto account_folder = host->account_dir(agent_id, account);
        if (!account_folder) {
            // No folder of its own: the agent would run on the default
            // account's sign-in.
            const std::string text = account_folder.error().message;
            host->report_turn_done(handle, json { { "ok", false }, { "error", text } });
            host->push_log(fmt::format("{}: {}", label, text));
            co_return;
        }
        const std::string session_key = agent_session_key(agent_id, *handle, account);
        std::vector<std::string> other_keys;
        for (const auto& other : host->account_names(agent_id)) {
            if (other != account)
                other_keys.push_back(agent_session_key(agent_id, *handle, other));
        }

        // The agent's folders hold files of the user's chats: owner only.
        auto make_folders = [workspace = host->workspace_dir, turns = host->turns_dir] {
            make_private_dirs(workspace);
            make_private_dirs(turns);
        };
        auto made = run_blocking(host->blocking(), std::move(make_folders));
        co_await std::move(made);

        TurnRequest request;
        request.executable = executable;
        request.working_dir = host->workspace_dir.string();
        request.turns_dir = host->turns_dir.string();
        request.session_id = host->settings->chat_session_id(session_key);
        request.prompt = std::move(prompt);
        request.account_dir = std::move(*account_folder);
        request.model = handle->model;
        request.effort = handle->effort;
        request.site = handle->site_url;
        request.mcp_url = host->settings->settings_snapshot().relay_url + "/mcp";
        request.agent_token = handle->token;
        request.on_event = host->turn_event_sink(handle, session_key, std::move(other_keys));
        request.cancel = handle->stop;
        request.chat_id = handle->chat;
        TurnResult result = co_await execute(agent, std::move(request));
        // What the turn's events recorded is in sessions.json before its done event.
        co_await save_sessions_on(host->blocking(), host->settings);

        if (!result) {
            const std::string reason = result.error().message;
            host->report_turn_done(handle,
                json { { "ok", false }, { "error", fmt::format("Brelvane Desktop could not start {}: {}", name, reason) } });
            host->push_log(fmt::format("{}: could not start {} ({}).", label, name, reason));
        } else if (handle->stop.is_cancelled() || result->stopped) {
            host->report_turn_done(handle, json { { "stopped", true } });
            host->push_log(fmt::format("{}: stopped.", label));
        } else if (!result->error.empty()) {
            std::string text = result->error;
            if (result->limited) {
                auto switched = co_await host->handle_usage_limit(agent, account, result->reset_at);
                if (switched) {
                    text = fmt::format("{} Brelvane Desktop now runs {} on {}: send your message again.",
                        trim_end_white_space(result->error), name, *switched);
                }
            }
            host->report_turn_done(handle, json { { "ok", false }, { "error", text } });
            host->push_log(fmt::format("{}: {}", label, text));
            if (result->signed_out)
                host->agent_check_task(agent_id);
        } else {
            std::string reply = handle->live.lock()->text;
            if (reply.empty())
                reply = result->reply;
            host->report_turn_done(handle, json { { "ok", true }, { "text", fit_reply(std::move(reply)) } });
            bool cleared;
            {
                auto locked = host->state.lock();
                cleared = locked->usage_marks.erase(account_key(agent_id, account)) > 0;
            }
            if (cleared)
                host->notify_change();
            host->push_log(fmt::format("{}: finished.", label));
        }
    } catch (...) {
        const std::string reason = exception_text(std::current_exception());
        log_line("host", fmt::format("{}: the turn failed: {}", label, reason));
        if (host->report_turn_done(handle, json { { "ok", false }, { "error", fmt::format("Brelvane Desktop could not start {}: {}", name, reason) } }))
            host->push_log(fmt::format("{}: could not start {} ({}).", label, name, reason));
    }
}

}  // namespace

asio::awaitable<void> run_turn_task(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
    std::shared_ptr<TurnHandle> handle, GateGuard guard, std::string prompt, std::optional<ModelInfo> model)
{
    (void)model;
    co_await run_turn(host, std::move(agent), handle, std::move(prompt));
    remove_turn(host->state.lock()->running, handle);
    handle->finished.cancel();
    host->notify_change();
    guard.unlock();
}

}  // namespace brelvane
