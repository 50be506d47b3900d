// Agent program updates: the hourly check for a newer version of each agent
// program, and update jobs that take the agent's gate for writing, run the
// update command (or the agent's built-in installer) with its output in the
// job's log, re-check the agent and record what came of it. Only a job that
// has not started running can be cancelled; the host's stop step ends the
// commands that run.

#include "host/host.h"

#include "base/host_paths.h"
#include "base/utf8.h"
#include "base/version.h"
#include "process/commands.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

// Both limits are in bytes. Cutting to half the limit means that a long log is trimmed once in
// about 6000 bytes instead of at each append.
constexpr size_t kUpdateLogLimit = 12000;
constexpr size_t kUpdateLogKept = 6000;
constexpr size_t kUpdateMessageChars = 200;

constexpr std::string_view kWaitsForOthers = "Waits for the other updates.";
constexpr std::string_view kStarting = "Starting\u2026";
constexpr std::string_view kNoWayToUpdate = "Brelvane Desktop can no longer tell how to update it.\n";

// The last line of `log` that is not blank, trimmed; lines end at "\n".
std::optional<std::string_view> last_output_line(std::string_view log)
{
    // Walks backwards from the end, one line per round. For "Done\n\n" the first two rounds see
    // empty lines and the third finds "Done".
    size_t end = log.size();
    for (;;) {
        // With `end` at 0, `end - 1` would wrap round and the search would start again from the
        // back of the log.
        size_t start = end == 0 ? std::string_view::npos : log.rfind('\n', end - 1);
        size_t from = start == std::string_view::npos ? 0 : start + 1;
        std::string_view line = trim_white_space(log.substr(from, end - from));
        if (!line.empty())
            return line;
        if (start == std::string_view::npos)
            return std::nullopt;
        end = start;
    }
}

// For the log line, which has no full stop of its own: "Updated to 2.1." becomes "Updated to 2.1".
// Dots inside the version stay.
std::string without_trailing_stops(std::string text)
{
    while (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

// The list lives in this frame, so the references stay valid across the waits. A job cancelled
// before its turn returns at once and the next one follows.
asio::awaitable<void> run_jobs_in_turn(std::shared_ptr<Host> host, std::vector<std::pair<std::string, CancelToken>> jobs)
{
    for (auto& [id, token] : jobs)
        co_await update_agent_cli(host, id, token);
}

// Clears the result only if the entry still shows the same message as done. A job queued in the
// meantime has changed the status, and its display must stay.
asio::awaitable<void> clear_done_task(std::shared_ptr<Host> host, std::string agent_id, std::string message)
{
    co_await sleep_for(host->timings.update_done_shown);
    bool cleared = false;
    {
        auto locked = host->state.lock();
        auto it = locked->updates.find(agent_id);
        if (it != locked->updates.end() && it->second.status == "done" && it->second.message == message) {
            it->second.status.clear();
            it->second.message.clear();
            cleared = true;
        }
    }
    if (cleared)
        host->notify_change();
}

}  // namespace

// These two statuses mean that a job owns the entry. Checks leave such an entry alone and no
// second job is queued on it.
bool is_waiting_or_running(std::string_view status) { return status == "waiting" || status == "running"; }

// Looks up the newest version without holding the lock, then stores it in the agent's update
// entry. Because the state can change during the lookup, the test for a waiting or running job is
// made before and again after it.
asio::awaitable<void> check_agent_updates(std::shared_ptr<Provider> agent, std::shared_ptr<Host> host, bool force)
{
    const std::string id(agent->provider_id());
    std::string path;
    {
        auto locked = host->state.lock();
        if (auto it = locked->statuses.find(id); it != locked->statuses.end())
            path = it->second.path;
        if (auto it = locked->updates.find(id); it != locked->updates.end()) {
            const AgentUpdateState& entry = it->second;
            if (is_waiting_or_running(entry.status))
                co_return;
            const auto interval = static_cast<uint64_t>(host->timings.update_check_interval.count());
            // A recent check counts only for the same executable, so a program found at another
            // path is looked up at once. `force` skips the interval but not the test for a job
            // above.
            if (!force && entry.executable == path && now_ms() < entry.checked_at + interval)
                co_return;
        }
    }

    // An agent that is not on this computer has nothing to update.
    if (path.empty()) {
        {
            auto locked = host->state.lock();
            auto it = locked->updates.find(id);
            if (it != locked->updates.end() && !is_waiting_or_running(it->second.status))
                locked->updates.erase(it);
        }
        host->notify_change();
        co_return;
    }

    // A copy the provider cannot tell how to update still learns the newest
    // version; it only cannot be updated from here.
    const UpdatePlan plan = agent->update_plan(path);
    Result<std::string> latest = co_await agent->latest_version(plan);

    std::optional<std::string> available;
    {
        auto locked = host->state.lock();
        AgentUpdateState& entry = locked->updates[id];
        // A job may have been queued during the lookup. It was accepted on the entry's present
        // values, so these are left as they are.
        if (is_waiting_or_running(entry.status))
            co_return;
        // The version known so far carries over only for the same executable. It stands in when
        // the lookup fails, so one failed request does not hide an update already found.
        std::string previous = entry.executable == path ? entry.latest : std::string();
        entry.executable = path;
        entry.checked_at = now_ms();
        entry.can_update = plan.command.has_value();
        entry.command = plan.command ? plan.command->label : std::string();
        entry.latest = latest ? *latest : previous;
        std::string installed;
        if (auto it = locked->statuses.find(id); it != locked->statuses.end())
            installed = it->second.version;
        // Logs a newer version once. With 2.0 installed, going from 2.0 to 2.1 is announced, and
        // the next check finds `previous` at 2.1 and stays quiet.
        if (entry.latest != previous && version_is_newer(entry.latest, installed))
            available = fmt::format("{} {} is available.", agent->display_name(), entry.latest);
    }
    if (available)
        host->push_log(std::move(*available));
    host->notify_change();
}

// Runs the providers' checks side by side and ends when they have ended. If the wait is broken
// off, the checks are aborted and waited for before the exception goes on to the caller.
asio::awaitable<void> Host::check_all_agent_updates(bool force)
{
    auto self = shared_from_this();
    std::vector<Task<void>> checks;
    checks.reserve(providers.size());
    // Should this frame be destroyed while it waits (its runtime ending),
    // the checks are still told to stop.
    struct StopUnfinished {
        // The guard is declared after the vector it refers to, so it is destroyed first and the
        // tasks still exist when it aborts them.
        std::vector<Task<void>>& checks;
        ~StopUnfinished()
        {
            for (const auto& check : checks)
                if (!check.is_finished())
                    check.abort();
        }
    } stop_unfinished { checks };
    for (const auto& agent : providers)
        checks.push_back(spawn(m_executor, check_agent_updates(agent, self, force), "update check"));

    std::exception_ptr stopped;
    try {
        for (const auto& check : checks)
            (void)co_await check.wait();
        co_return;
    } catch (...) {
        // Only the exception is kept here, because C++ does not allow co_await inside a handler.
        // The waiting follows after the block.
        stopped = std::current_exception();
    }
    // A caller that is stopped (the app's stop) takes the checks along and
    // ends only when they have: an aborted request ends at once, and none
    // may still be running when the program ends.
    for (const auto& check : checks)
        check.abort();
    // A second stop must not cut this wait short.
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
    for (const auto& check : checks)
        (void)co_await check.wait();
    // The caller must still learn that it was stopped, so the exception kept above goes on now.
    std::rethrow_exception(stopped);
}

// Accepts a job only if the entry can be updated, has no job yet and names a version newer than
// the installed one. The test and the change to "waiting" happen under one lock, so two requests
// at once cannot both queue the agent. The entry keeps a copy of the token, through which
// cancel_agent_job reaches the job.
std::optional<CancelToken> Host::queue_agent_update(const std::string& agent_id, std::string note)
{
    CancelToken token;
    {
        auto locked = state.lock();
        std::string installed;
        if (auto it = locked->statuses.find(agent_id); it != locked->statuses.end())
            installed = it->second.version;
        auto it = locked->updates.find(agent_id);
        if (it == locked->updates.end())
            return std::nullopt;
        AgentUpdateState& entry = it->second;
        if (!entry.can_update || is_waiting_or_running(entry.status) || !version_is_newer(entry.latest, installed))
            return std::nullopt;
        entry.status = "waiting";
        entry.message = std::move(note);
        entry.log.clear();
        entry.job_token = token;
    }
    notify_change();
    return token;
}

void Host::update_agent(std::string agent_id)
{
    auto token = queue_agent_update(agent_id, "");
    if (!token)
        return;
    spawn(m_executor, update_agent_cli(shared_from_this(), std::move(agent_id), std::move(*token)), "agent update");
}

// Marks the agents as waiting first and then runs the jobs in turn. The first accepted job gets no
// note, and the later ones say that they wait for the others.
void Host::update_all_agents()
{
    std::vector<std::pair<std::string, CancelToken>> jobs;
    for (const auto& agent : providers) {
        std::string id(agent->provider_id());
        auto token = queue_agent_update(id, jobs.empty() ? std::string() : std::string(kWaitsForOthers));
        if (token)
            jobs.emplace_back(std::move(id), std::move(*token));
    }
    spawn(m_executor, run_jobs_in_turn(shared_from_this(), std::move(jobs)), "agent updates");
}

// Works while the entry still has its token, which put_update_status drops as soon as the job
// leaves "waiting". A running update is therefore not touched.
void Host::cancel_agent_job(std::string agent_id)
{
    {
        auto locked = state.lock();
        const bool marked = locked->updating_agents.contains(agent_id);
        auto it = locked->updates.find(agent_id);
        if (it == locked->updates.end() || !it->second.job_token)
            return;
        CancelToken token = std::move(*it->second.job_token);
        it->second.job_token.reset();
        // Cancelling happens under the state lock, as does the test in set_update_state. Either
        // the job turns "running" first and its token is gone from the entry, or the cancel comes
        // first and the job never starts.
        token.cancel();
        // A job that has marked its agent clears the display itself on leaving its gate loop. One
        // that has not got that far leaves without touching the entry, so it is cleared here.
        if (!marked) {
            it->second.status.clear();
            it->second.message.clear();
        }
    }
    notify_change();
}

namespace {

// Under the state lock: the job's status and message; the cancel token goes
// once the job has left "waiting".
void put_update_status(HostState& state, const std::string& agent_id, std::string status, std::string message)
{
    if (auto it = state.updates.find(agent_id); it != state.updates.end()) {
        if (status != "waiting")
            it->second.job_token.reset();
        it->second.status = std::move(status);
        it->second.message = std::move(message);
    }
}

}  // namespace

// Moves a job to a new status unless it was cancelled, and marks the agent as updating in the same
// locked step. On false nothing was changed and the job must end.
bool Host::set_update_state(const std::string& agent_id, const CancelToken& token, std::string status, std::string message)
{
    {
        auto locked = state.lock();
        if (token.is_cancelled())
            return false;
        locked->updating_agents.insert(agent_id);
        put_update_status(*locked, agent_id, std::move(status), std::move(message));
    }
    notify_change();
    return true;
}

void Host::set_update_status(const std::string& agent_id, std::string status, std::string message)
{
    // The lock is a temporary that ends with this statement, so it is released before the
    // notification.
    put_update_status(*state.lock(), agent_id, std::move(status), std::move(message));
    notify_change();
}

// Adds output to the job's log and shows its last line that is not blank as the job's message.
// Text for an agent without an entry is dropped.
void Host::append_update_log(const std::string& agent_id, std::string_view text)
{
    {
        auto locked = state.lock();
        auto it = locked->updates.find(agent_id);
        if (it == locked->updates.end())
            return;
        AgentUpdateState& entry = it->second;
        entry.log.append(text);
        if (entry.log.size() > kUpdateLogLimit)
            entry.log = str_tail_bytes(entry.log, kUpdateLogKept);
        if (auto line = last_output_line(entry.log))
            entry.message = std::string(truncate_chars(*line, kUpdateMessageChars));
    }
    notify_change();
}

void Host::clear_done_later(std::string agent_id, std::string message)
{
    spawn(m_executor, clear_done_task(shared_from_this(), std::move(agent_id), std::move(message)), "update result");
}

// Runs one update from the gate to the final message. It takes the agent's gate for writing, stops
// the agent's processes, runs the command or the built-in installer, and checks the agent again
// before giving the gate back. The outcome is judged by the exit code and by comparing the version
// before and after. The token matters only until the job turns "running"; after that,
// stop_update_jobs can end the command.
asio::awaitable<void> update_agent_cli(std::shared_ptr<Host> host, std::string agent_id, CancelToken token)
{
    auto agent = host->find_agent(agent_id);
    if (!agent)
        co_return;
    AsyncGate gate = host->agent_gate(agent_id);

    // Waits for the gate without queueing on it, so that the job can show
    // that it waits, be cancelled meanwhile, and leave the gate to readers.
    GateGuard guard;
    bool marked_waiting = false;
    bool cancelled = false;
    for (;;) {
        if (token.is_cancelled()) {
            cancelled = true;
            break;
        }
        if (auto taken = gate.try_write()) {
            // Having the gate is not enough, as a cancel may have come since the test above. In
            // that case the gate is not kept in `guard`, and the job leaves.
            if (!host->set_update_state(agent_id, token, "running", std::string(kStarting))) {
                cancelled = true;
                break;
            }
            guard = std::move(*taken);
            break;
        }
        if (!marked_waiting) {
            if (!host->set_update_state(agent_id, token, "waiting", "")) {
                cancelled = true;
                break;
            }
            marked_waiting = true;
        }
        // Ends at the next retry or as soon as the job is cancelled, so a cancel does not have to
        // wait out the interval.
        co_await (sleep_for(host->timings.update_gate_retry) || token.wait());
    }
    if (cancelled) {
        // A job that never showed itself as waiting has no mark to remove, and cancel_agent_job
        // has already cleared its entry.
        if (marked_waiting) {
            host->state.lock()->updating_agents.erase(agent_id);
            host->set_update_status(agent_id, "", "");
        }
        co_return;
    }

    // The agent's own processes are stopped and given time to end before its program is replaced.
    agent->stop_processes();
    co_await sleep_for(host->timings.update_settle);

    std::string path;
    std::string before;
    {
        // Read only now that the gate is held, because a check may have stored another path or
        // version while the job waited.
        auto locked = host->state.lock();
        if (auto it = locked->statuses.find(agent_id); it != locked->statuses.end()) {
            path = it->second.path;
            before = it->second.version;
        }
    }

    std::optional<int> code;
    std::optional<AgentCommand> command;
    if (!path.empty()) {
        UpdatePlan plan = agent->update_plan(path);
        command = std::move(plan.command);
    }
    if (!command) {
        host->append_update_log(agent_id, kNoWayToUpdate);
    } else {
        host->append_update_log(agent_id, fmt::format("> {}\n", command->label));
        // The output callback holds the host weakly, so a command that goes on printing does not
        // keep the host alive.
        std::weak_ptr<Host> weak = host;
        auto on_output = [weak, agent_id](const std::string& text) {
            if (auto strong = weak.lock())
                strong->append_update_log(agent_id, text);
        };
        // Started under the registry's lock, so that the stop step either
        // sees the command or the command never starts.
        std::optional<Task<std::optional<int>>> streamed;
        std::optional<InstallHandle> installer;
        Host::UpdateCommand registered;
        uint64_t registered_id = 0;
        {
            auto commands = host->m_update_commands.lock();
            // When the host is stopping, neither task is set. `code` then stays empty and the job
            // reports that the update could not run.
            if (!commands->stopping) {
                if (command->built_in) {
                    installer = agent->built_in_installer(host->executor(), on_output);
                    if (installer)
                        registered.cancel = installer->cancel;
                } else {
                    auto started = run_streamed_command(host->executor(), command->program, command->args, on_output);
                    registered.cancel = started.cancel;
                    streamed = std::move(started.task);
                }
                if (streamed || installer) {
                    registered_id = ++commands->next_id;
                    commands->running.emplace(registered_id, registered);
                }
            }
        }
        if (streamed) {
            auto ended = co_await streamed->wait();
            if (ended)
                code = *ended;
        } else if (installer) {
            auto ended = co_await installer->task.wait();
            // The installer reports success or failure and no exit code, so success is put down as
            // 0. A failure leaves `code` empty.
            if (ended && *ended)
                code = 0;
        }
        if (streamed || installer) {
            // The command leaves the registry before its end is signalled. The registered copy
            // shares that signal, and stop_update_jobs waits on it.
            host->m_update_commands.lock()->running.erase(registered_id);
            registered.ended.cancel();
        }
    }

    // Dropped before the refresh, because refresh_agent starts model discovery again, now for the
    // updated program.
    host->model_listing.lock()->erase(agent_id);
    // Calls refresh_agent directly, since this job holds the gate: check_agent would be turned
    // away by it and answer with the stored status from before the update.
    AgentStatus after_status = co_await host->refresh_agent(agent);
    const std::string& after = after_status.version;
    host->state.lock()->updating_agents.erase(agent_id);
    // Checks can enter again from here. The entry still says "running" until the final status is
    // set, so a second job for this agent is refused in the meantime.
    guard.unlock();

    std::string latest;
    {
        auto locked = host->state.lock();
        if (auto it = locked->updates.find(agent_id); it != locked->updates.end())
            latest = it->second.latest;
    }
    std::string status;
    std::string message;
    // An exit code of 0 is not taken as proof. No version afterwards means failure, and 2.0 before
    // and after with 2.1 known as newest gives "unchanged". If the version stayed the same but
    // nothing newer is known, the update counts as done.
    if (code && *code == 0) {
        if (after.empty()) {
            status = "failed";
            message = fmt::format("{} does not start after the update.", agent->display_name());
        } else if (after == before && version_is_newer(latest, after)) {
            status = "unchanged";
            message = fmt::format("The update finished, but {} still reports {}.", agent->display_name(), after);
        } else {
            status = "done";
            message = fmt::format("Updated to {}.", after);
        }
    } else if (code) {
        status = "failed";
        message = fmt::format("The update stopped (exit code {}).", *code);
    } else {
        status = "failed";
        message = "The update could not run.";
    }
    host->set_update_status(agent_id, status, message);
    host->push_log(fmt::format("{} update: {}", agent->display_name(), without_trailing_stops(message)));
    // Only a success disappears by itself. A failed or unchanged result stays until something else
    // changes the entry.
    if (status == "done")
        host->clear_done_later(agent_id, message);
}

// Lets update commands start again after stop_update_jobs, whose flag otherwise stays set.
void Host::resume_update_jobs() { m_update_commands.lock()->stopping = false; }

// Sets the flag and copies the running commands under one lock, so a command is either in the copy
// or never starts. The lock is released before the waiting, because each job needs it to take its
// command off the registry.
asio::awaitable<void> Host::stop_update_jobs()
{
    std::vector<UpdateCommand> running;
    {
        auto commands = m_update_commands.lock();
        commands->stopping = true;
        for (const auto& [number, command] : commands->running)
            running.push_back(command);
    }
    // Ends the jobs that still wait, which have no command in the registry yet.
    for (const auto& agent : providers)
        cancel_agent_job(std::string(agent->provider_id()));
    // The commands are told to stop before the first one is waited for, so that they wind down at
    // the same time.
    for (const auto& command : running)
        command.cancel.cancel();
    // Returns once each command has ended. The jobs around them may still be checking their agents
    // and writing their results.
    for (const auto& command : running)
        co_await command.ended.wait();
}

}  // namespace brelvane
