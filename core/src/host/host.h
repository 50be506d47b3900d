// The agent host: the one long-lived object that turns relay prompts into
// chat turns on the agents, keeps the agents' statuses, accounts and models,
// and reports them to the relay and the window.
//
// Locks: `state` is held only for short work that never waits and is taken
// before the settings store's lock and before a turn's `live`; the change
// callback and relay messages are only ever called or sent with no host lock
// held. Runtime tasks never write (and fsync) the settings on a worker: they
// go through the blocking pool.
#pragma once

#include "base/async_gate.h"
#include "base/cancel_token.h"
#include "base/runtime.h"
#include "base/task.h"
#include "providers/provider.h"
#include "relay/relay.h"
#include "settings/settings.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// A value reachable only through its lock.
template <class T>
class Guarded {
public:
    class Ref {
    public:
        T* operator->() { return &m_value; }
        T& operator*() { return m_value; }

    private:
        friend class Guarded;
        Ref(std::mutex& mutex, T& value) : m_lock(mutex), m_value(value) {}
        std::unique_lock<std::mutex> m_lock;
        T& m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    Ref lock() { return Ref(m_mutex, m_value); }

private:
    std::mutex m_mutex;
    T m_value;
};

// One connected site tab.
struct Tab {
    std::string id;
    std::string site_id;
    std::string site_url;
    std::string wp_user;
    bool operator==(const Tab&) const = default;
};

// The host's record of the relay connection.
struct RelayInfo {
    RelayStatus state = RelayStatus::idle;
    // The text of the last status.
    std::string error;
    std::optional<AgentInfo> agent;
    std::vector<Tab> tabs;
};

struct AccountRecord {
    // The account id; empty for the agent's default account.
    std::string name;
    // Empty when the account's check succeeded.
    std::string error;
    // Present exactly when the check succeeded.
    std::optional<AccountStatus> state;
    bool operator==(const AccountRecord&) const = default;
};

// The result of an agent's last check.
struct AgentStatus {
    // The agent program; empty when it was not found.
    std::string path;
    std::string version;
    // The active account's check error.
    std::string error;
    // The account new chats run on; empty for the default account.
    std::string account;
    // The default account first, then the added accounts in the order added.
    std::vector<AccountRecord> accounts;
    // The active account's state; absent when its check failed.
    std::optional<AccountStatus> auth;
    // False only before the first check.
    bool checked = false;
    bool operator==(const AgentStatus&) const = default;
};

// What changes while a turn runs; behind the handle's own lock.
struct TurnLive {
    std::string account;
    // The last tool used, or "Compacting history".
    std::string activity;
    // The whole reply so far.
    std::string text;
    // Received and not yet sent to the relay.
    std::string pending_text;
    // Tool name → times used.
    std::map<std::string, uint64_t> tools;
    bool flush_scheduled = false;
    // The turn's one done event has been sent.
    bool done = false;
};

// One prompt, shared by the host's maps and the turn's tasks. Everything but
// `live` is fixed when it is made.
struct TurnHandle {
    std::string chat_key;
    std::string tab;
    std::string turn_id;
    // The chat's token for the tool server: never formatted into a diagnostic.
    std::string token;
    std::string site_url;
    std::string site;
    // The first line of the prompt, at most 120 characters.
    std::string prompt;
    std::string provider;
    std::string model_label;
    std::string model;
    std::string effort;
    CancelToken stop;
    CancelToken finished;
    uint64_t chat = 0;
    uint64_t started_at = 0;
    Guarded<TurnLive> live;
};

struct RecentTurnRecord {
    std::string site_url;
    std::string prompt;
    std::string provider;
    std::string model_label;
    // "done", "failed" or "stopped".
    std::string status;
    std::string error;
    uint64_t chat = 0;
    uint64_t started_at = 0;
    uint64_t ended_at = 0;
};

struct LogEntry {
    std::string text;
    uint64_t time = 0;
};

// An agent program's update record.
struct AgentUpdateState {
    std::string executable;
    std::string latest;
    std::string command;
    std::string status;
    std::string message;
    std::string log;
    uint64_t checked_at = 0;
    std::optional<CancelToken> job_token;
    bool can_update = false;
};

// The key of an account in the host's marks (`usage_marks`, `signing_out`):
// "{agent}|{account}".
inline std::string account_key(std::string_view agent_id, std::string_view account)
{
    std::string key;
    key.reserve(agent_id.size() + 1 + account.size());
    key.append(agent_id).append("|").append(account);
    return key;
}

// The host's mutable state, all behind one lock.
struct HostState {
    RelayInfo relay;
    // Agent id → its last check.
    std::map<std::string, AgentStatus> statuses;
    // Chat key → prompts accepted whose admission has not finished.
    // Chat key → admitted turns until their task ends.
    //
    // A chat's second prompt does not take its first one's place: each
    // handle stays until its own task takes it out, so every stop reaches
    // it and every running turn counts toward the chat limit.
    std::multimap<std::string, std::shared_ptr<TurnHandle>> starting;
    std::multimap<std::string, std::shared_ptr<TurnHandle>> running;
    // Newest first.
    std::deque<RecentTurnRecord> recent;
    // Newest first, at most 100.
    std::deque<LogEntry> log;
    // "{agent}|{account}" → Unix milliseconds until which the account is at
    // its usage limit.
    std::map<std::string, uint64_t> usage_marks;
    // "{agent}|{account}" of sign-outs in progress.
    std::set<std::string> signing_out;
    std::map<std::string, AgentUpdateState> updates;
    std::set<std::string> updating_agents;
    // Per agent: the number of the last check started and of the last check
    // that stored its result, so that a slow check never overwrites the
    // result of one started after it.
    std::map<std::string, uint64_t> checks_started;
    std::map<std::string, uint64_t> checks_stored;
};

inline constexpr size_t kMaxLogEntries = 100;

// What an added account whose id this program did not make shows as its
// check's failure, and what a turn on it ends with.
inline constexpr std::string_view kUnknownAccountText
    = "Brelvane Desktop does not know this account id. Remove the account and add it again.";

// Durations tests shorten.
struct HostTimings {
    // Between attempts to remove an account folder.
    std::chrono::milliseconds folder_retry = std::chrono::seconds(1);
    // Reply text is gathered this long before it goes to the relay.
    std::chrono::milliseconds text_flush = std::chrono::milliseconds(100);
    // How long a chat's new prompt lets the chat's running turn go on
    // before it stops it.
    std::chrono::milliseconds earlier_turn_grace = std::chrono::seconds(10);
    // How often a prompt looks again whether the agent's update is over.
    std::chrono::milliseconds update_poll = std::chrono::seconds(1);
    // An agent's update check for the same program is made at most this
    // often unless forced.
    std::chrono::milliseconds update_check_interval = std::chrono::milliseconds(3600000);
    // How often an update job tries again for its agent's gate.
    std::chrono::milliseconds update_gate_retry = std::chrono::seconds(1);
    // How long an update job lets the agent's stopped processes go before
    // it replaces the program.
    std::chrono::milliseconds update_settle = std::chrono::seconds(3);
    // How long a finished update shows "done".
    std::chrono::milliseconds update_done_shown = std::chrono::seconds(60);
};

using ChangeCallback = std::function<void()>;

struct HostConfig {
    std::filesystem::path data_dir;
    std::string version;
    // Claude Code, Codex, Antigravity.
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<SettingsStore> settings;
    ChangeCallback on_change;
    // Where host tasks run, and the pool for disk work.
    asio::any_io_executor executor;
    asio::thread_pool* blocking = nullptr;
    HostTimings timings;
    // The relay session's delays and limits; the host fills in the URL, the
    // token, the user agent and the handlers.
    RelaySettings relay_settings;
};

class Host : public std::enable_shared_from_this<Host> {
public:
    // Every agent starts with an unchecked status.
    static std::shared_ptr<Host> create(HostConfig config);

    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    const std::filesystem::path data_dir;
    const std::string version;
    const std::vector<std::shared_ptr<Provider>> providers;
    const std::shared_ptr<SettingsStore> settings;
    const uint64_t max_chats = 8;
    const std::filesystem::path workspace_dir;
    const std::filesystem::path turns_dir;
    const HostTimings timings;

    Guarded<HostState> state;
    // The relay slot: the running relay session, if any.
    Guarded<std::shared_ptr<RelaySession>> relay;
    // Agent id → the account model listing last started for.
    Guarded<std::map<std::string, std::string>> model_listing;

    asio::any_io_executor executor() const { return m_executor; }
    asio::thread_pool& blocking() const { return *m_blocking; }

    // Tells the app that something the window shows changed. Never call it
    // with a host lock held.
    void notify_change() const;

    // -- small services
    void push_log(std::string text);
    // The agent's account names: the default account ("") first, then the
    // added accounts in order.
    std::vector<std::string> account_names(std::string_view agent_id) const;
    // The folder an account runs on: none for the default account, a path
    // for an added account of one of the host's agents, and a failure (the
    // text the account shows) for any other name. Such a name must never
    // run on, check or sign out the default account, which "no folder" means.
    Result<std::optional<std::filesystem::path>> account_dir(std::string_view agent_id, std::string_view account) const;

    // -- agents and gates
    std::shared_ptr<Provider> find_agent(std::string_view agent_id) const;
    // The agent the settings name, else the first.
    std::shared_ptr<Provider> selected_agent() const;
    // A fresh gate nobody shares for an unknown id.
    AsyncGate agent_gate(std::string_view agent_id) const;
    static std::optional<GateGuard> try_enter_gate(const AsyncGate& gate);

    // -- agent checks
    asio::awaitable<std::optional<AgentStatus>> check_agent(std::optional<std::string> agent_id);
    asio::awaitable<AgentStatus> refresh_agent(std::shared_ptr<Provider> agent);
    asio::awaitable<bool> check_account_status(std::string agent_id, std::string account);
    bool is_agent_ready(std::string_view agent_id);
    void apply_active_account(std::string_view agent_id);
    // Spawns a check of the agent whose result is dropped.
    void agent_check_task(std::string agent_id);

    // -- model listing
    void start_model_discovery(const std::shared_ptr<Provider>& agent);
    // The listing task's body; callers keep the host alive while it runs.
    asio::awaitable<void> list_agent_models(std::shared_ptr<Provider> agent, std::string path, std::string account,
        std::optional<std::filesystem::path> account_folder);

    // -- the relay state
    void send_relay_state();
    // The message as sent; exposed for its readers and tests.
    nlohmann::json relay_state_message();
    std::vector<ModelInfo> enabled_models(const Provider& agent) const;
    std::optional<std::pair<std::string, std::string>> default_model_choice();
    std::vector<std::shared_ptr<Provider>> ready_agents();

    // -- settings operations. They write the settings on the blocking pool.
    asio::awaitable<void> select_agent(std::string agent_id);
    asio::awaitable<void> use_account(std::string agent_id, std::string account_id);
    asio::awaitable<void> set_default_model(std::string agent_id, std::string model_id);
    asio::awaitable<void> set_model_enabled(std::string agent_id, std::string model_id, bool enabled);
    asio::awaitable<void> set_switch_at_limit(bool on);
    void delete_unlisted_account_folder(std::string agent_id, std::string account_id);
    // Removes the folder with everything in it, trying a few times; the
    // failure text when it stays.
    asio::awaitable<std::optional<std::string>> remove_folder(std::filesystem::path folder);

    // -- stopping turns
    void stop_all_turns();
    void stop_chat_turns(std::string_view chat_key);

    // -- relay messages and chat turns
    void handle_relay_message(nlohmann::json message);
    // Ends a turn that cannot run: its done event and its log line.
    void report_unavailable(const std::shared_ptr<TurnHandle>& handle, const std::string& text);
    // Ends a turn: pending text, the done event, the recent-turn record.
    // False when the turn had ended already (nothing is sent then).
    bool report_turn_done(const std::shared_ptr<TurnHandle>& handle, nlohmann::json outcome);
    void flush_turn_text(const std::shared_ptr<TurnHandle>& handle);
    void send_turn_event(const TurnHandle& handle, nlohmann::json event);
    // The event callback of one turn.
    TurnEventSink turn_event_sink(std::shared_ptr<TurnHandle> handle, std::string session_key,
        std::vector<std::string> other_session_keys);
    // Marks the account at its usage limit; the label of the account new
    // chats now run on, when there is one to tell.
    asio::awaitable<std::optional<std::string>> handle_usage_limit(
        std::shared_ptr<Provider> agent, std::string account, uint64_t reset_at);

    // -- agent program updates
    asio::awaitable<void> check_all_agent_updates(bool force);
    void update_agent(std::string agent_id);
    void update_all_agents();
    void cancel_agent_job(std::string agent_id);
    // The host's stop step: no update job starts a command any more, queued
    // and waiting jobs are cancelled, and every running update command is
    // stopped; ends once their process groups are gone.
    asio::awaitable<void> stop_update_jobs();
    // Undoes that stop for an app that goes on (after a failed install of
    // its own update): update jobs start their commands again.
    void resume_update_jobs();
    // The job's steps, shared with its task.
    std::optional<CancelToken> queue_agent_update(const std::string& agent_id, std::string note);
    bool set_update_state(const std::string& agent_id, const CancelToken& token, std::string status, std::string message);
    void set_update_status(const std::string& agent_id, std::string status, std::string message);
    void append_update_log(const std::string& agent_id, std::string_view text);
    void clear_done_later(std::string agent_id, std::string message);

    // -- the relay session
    asio::awaitable<void> start_relay_session();
    asio::awaitable<std::optional<Task<void>>> stop_relay_session();
    void on_relay_status(RelayStatus status, const std::string& text, const std::optional<AgentInfo>& agent);

private:
    friend asio::awaitable<void> start_chat_turn(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
        std::shared_ptr<TurnHandle> handle, std::string prompt, std::optional<ModelInfo> model);
    friend asio::awaitable<void> run_turn_task(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
        std::shared_ptr<TurnHandle> handle, GateGuard guard, std::string prompt, std::optional<ModelInfo> model);

    void handle_tabs(const nlohmann::json& message);
    void handle_stop(const nlohmann::json& message);
    void handle_prompt(const nlohmann::json& message);
    explicit Host(HostConfig&& config);

    // Applies `edit` to the settings under the store's lock and ends once
    // settings.json holds it (or its save failed, which the store tells).
    asio::awaitable<void> write_settings(std::function<void(SettingsData&)> edit);

    const std::shared_ptr<const ChangeCallback> m_on_change;
    const asio::any_io_executor m_executor;
    asio::thread_pool* const m_blocking;
    const std::map<std::string, AsyncGate, std::less<>> m_gates;
    // Serialises building and sending the relay state, so messages leave in
    // the order they were built. Taken before `state` and the settings lock.
    std::mutex m_relay_state_mutex;
    const RelaySettings m_relay_settings;
    // Starting and stopping the relay session, end to end: never two
    // sessions of one desktop.
    AsyncGate m_session_gate;

    friend asio::awaitable<void> update_agent_cli(std::shared_ptr<Host> host, std::string agent_id, CancelToken token);
    // The update commands that run now, by agent id; once `stopping` is set
    // no job starts one. Its own lock, never taken together with `state`.
    struct UpdateCommand {
        CancelToken cancel;
        // Cancelled once the command has ended and its processes are gone.
        CancelToken ended;
    };
    struct UpdateCommands {
        bool stopping = false;
        uint64_t next_id = 0;
        std::map<uint64_t, UpdateCommand> running;
    };
    Guarded<UpdateCommands> m_update_commands;
};

// -- rules shared by the host, the relay state and the window

// "Chat {} on {}" / "Chat {}": the subject of a turn's log lines.
std::string turn_label(const TurnHandle& handle);
// The URL without "https://" (or "http://") and without its path.
std::string site_host(std::string_view url);

// Picks the account new chats run on and fills `account`, `auth` and `error`.
void choose_active_account(AgentStatus& status, std::string_view configured);
// Whether a check's result differs in anything the host shows.
bool agent_status_changed(const AgentStatus& stored, const AgentStatus& fresh);
bool account_records_equal(const std::vector<AccountRecord>& a, const std::vector<AccountRecord>& b);
std::optional<AgentStatus> store_agent_status(
    std::map<std::string, AgentStatus>& statuses, const std::string& agent_id, AgentStatus status);
// Installed, and the active account signed in on a plan.
bool status_is_ready(const AgentStatus& status);

// Every turn the host knows: running, then starting.
std::vector<std::shared_ptr<TurnHandle>> collect_turn_handles(const HostState& state);

// The chat number of a relay message: a non-negative whole JSON number, or a
// text of decimal digits with an optional "+", within 64 bits.
std::optional<uint64_t> read_chat_number(const nlohmann::json& value);
// The tabs of a "tabs" message.
std::vector<Tab> read_tabs(const nlohmann::json& message);
// "{agent}|{site_url}|{chat}", the agent part "{agent}@{account}" for an
// added account: where sessions.json keeps the chat's agent session.
std::string agent_session_key(std::string_view agent_id, const TurnHandle& handle, std::string_view account);
// Removes `handle` itself from `map`; another handle of the same chat stays.
bool remove_turn(std::multimap<std::string, std::shared_ptr<TurnHandle>>& map, const std::shared_ptr<TurnHandle>& handle);

// "waiting" or "running": an update job is active.
bool is_waiting_or_running(std::string_view status);
// The update check of one agent.
asio::awaitable<void> check_agent_updates(std::shared_ptr<Provider> agent, std::shared_ptr<Host> host, bool force);
// One update job, from the wait for the agent's gate to its result.
asio::awaitable<void> update_agent_cli(std::shared_ptr<Host> host, std::string agent_id, CancelToken token);

asio::awaitable<void> start_chat_turn(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
    std::shared_ptr<TurnHandle> handle, std::string prompt, std::optional<ModelInfo> model);
asio::awaitable<void> run_turn_task(std::shared_ptr<Host> host, std::shared_ptr<Provider> agent,
    std::shared_ptr<TurnHandle> handle, GateGuard guard, std::string prompt, std::optional<ModelInfo> model);

}  // namespace brelvane
