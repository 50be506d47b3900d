// A host over scripted agents for the host tests: each agent answers the
// provider interface from a script the test edits while the host runs
// (installed or not, version, the state of each account, models, how a model
// listing ends), counts the calls it gets, and can hold calls back until the
// test lets them go. The host has a real settings store in a temporary data
// directory and a relay session whose open connection is a queue the test
// reads, so relay messages go through the real send path.
#pragma once

#include "host/host.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brelvane::testing {

// Plays one turn: emits events on the request's sink and gives the result.
using TurnPlayer = std::function<asio::awaitable<TurnResult>(TurnRequest request)>;

// What a turn was started with (the request without its sink).
struct StartedTurn {
    std::string executable;
    std::string session_id;
    std::string prompt;
    std::optional<std::filesystem::path> account_dir;
    std::string model;
    std::string effort;
    std::string site;
    std::string mcp_url;
    std::string agent_token;
    uint64_t chat_id = 0;
};

// What an agent's sign-in command was started with.
struct SignInCall {
    std::optional<std::filesystem::path> account_dir;
    OutputCallback on_output;
    LinkCallback on_link;
    // The codes pasted into the sign-in.
    QueueReceiver<std::string> input;
};

// Plays one sign-in command: what it prints, what it reads and how it ends.
// Cancelling the session ends the command with no exit code, whatever the
// player is doing.
using SignInPlayer = std::function<asio::awaitable<std::optional<int>>(SignInCall call)>;

struct AgentScript {
    std::string executable = "/usr/bin/agent";
    std::string version = "1.0.0";
    // Account name ("" for the default account) → its state or check error.
    std::map<std::string, Result<AccountStatus>> accounts;
    std::vector<ModelInfo> models;
    std::string default_model;
    // What a model listing learns, or its error.
    Result<std::vector<ModelInfo>> discovered = std::vector<ModelInfo> {};
    // Version probes and account checks wait until this many of them have
    // started (0: no waiting), so a test can tell they run at once.
    size_t meet = 0;
    // When set, model listings wait until it is cancelled.
    std::optional<CancelToken> hold_listing;
    // When set, account checks wait until it is cancelled.
    std::optional<CancelToken> hold_checks;
    // How turns go; without one a turn replies "ok".
    TurnPlayer turn;
    // How the installed copy is updated, and what the version lookup finds.
    UpdatePlan update_plan { std::nullopt, Undetermined {} };
    Result<std::string> latest = Error("no feed");
    // When set, version lookups wait until it is cancelled. A lookup stopped
    // while it waits then takes until `latest_wind_down` is cancelled to end,
    // as an aborted request does.
    std::optional<CancelToken> hold_latest;
    std::optional<CancelToken> latest_wind_down;
    // When set, version probes read the version from this file (trimmed),
    // so that an update command can change it.
    std::optional<std::filesystem::path> version_file;
    // The built-in installer, when the agent has one.
    std::function<std::optional<InstallHandle>(asio::any_io_executor, ProgressCallback)> installer;
    // How the agent is installed; none: it cannot be installed from here.
    std::optional<AgentCommand> install;
    // How sign-in commands go; without one they end at once with code 0.
    SignInPlayer sign_in;
    bool opens_sign_in_url = false;
    // What a sign-out gives; when `hold_sign_out` is set it waits until that
    // is cancelled first. `on_sign_out` runs as it starts.
    Result<void> sign_out = Result<void>();
    std::optional<CancelToken> hold_sign_out;
    std::function<void(const std::optional<std::filesystem::path>&)> on_sign_out;
};

// Two account ids of this program's form.
inline const std::string kWork = "0123456789ab";
inline const std::string kHome = "ba9876543210";

inline ModelInfo model(std::string id, std::vector<std::string> efforts = {}, std::optional<std::string> effort = std::nullopt)
{
    return ModelInfo { id, "Label " + id, std::move(efforts), std::move(effort) };
}

inline AccountStatus plan_account(std::string email, std::string plan = "Pro")
{
    return AccountStatus { std::move(email), std::move(plan), true, false };
}
inline AccountStatus api_account(std::string email) { return AccountStatus { std::move(email), "", true, true }; }
inline AccountStatus signed_out() { return AccountStatus {}; }

class ScriptedAgent final : public Provider, public std::enable_shared_from_this<ScriptedAgent> {
public:
    ScriptedAgent(std::string id, std::string name, std::string plan, bool lists)
        : m_id(std::move(id)), m_name(std::move(name)), m_plan(std::move(plan)), m_lists(lists)
    {
    }

    // Edits the script under its lock.
    template <class F>
    void script(F edit)
    {
        std::lock_guard lock(m_mutex);
        edit(m_script);
    }

    std::atomic<int> executable_calls { 0 };
    std::atomic<int> account_calls { 0 };
    std::atomic<int> version_calls { 0 };
    std::atomic<int> listing_calls { 0 };
    std::atomic<int> latest_calls { 0 };
    std::atomic<int> latest_stopped { 0 };
    std::atomic<int> latest_wound_down { 0 };
    std::atomic<int> stop_calls { 0 };
    std::atomic<int> sign_in_calls { 0 };
    std::atomic<int> sign_out_calls { 0 };
    // The account folders model listings were asked for ("" for none).
    std::vector<std::string> listed_for() const
    {
        std::lock_guard lock(m_mutex);
        return m_listed_for;
    }

    std::string_view provider_id() const override { return m_id; }
    std::string_view display_name() const override { return m_name; }
    std::string_view vendor_name() const override { return "Vendor"; }
    std::string_view plan_name() const override { return m_plan; }
    std::string_view docs_url() const override { return "https://example.invalid/docs"; }
    std::vector<ModelInfo> model_rows() const override
    {
        std::lock_guard lock(m_mutex);
        return m_script.models;
    }
    std::string default_model() const override
    {
        std::lock_guard lock(m_mutex);
        return m_script.default_model;
    }
    void configure(std::filesystem::path, std::string) override {}
    std::string find_executable() override
    {
        ++executable_calls;
        std::lock_guard lock(m_mutex);
        return m_script.executable;
    }
    asio::awaitable<std::string> probe_version(std::string) override
    {
        auto self = shared_from_this();
        ++version_calls;
        co_await meet();
        std::lock_guard lock(m_mutex);
        if (m_script.version_file) {
            std::string text = read_text(*m_script.version_file);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
                text.pop_back();
            co_return text;
        }
        co_return m_script.version;
    }
    std::optional<AgentCommand> install_command() override
    {
        std::lock_guard lock(m_mutex);
        return m_script.install;
    }
    UpdatePlan update_plan(std::string) override
    {
        std::lock_guard lock(m_mutex);
        return m_script.update_plan;
    }
    asio::awaitable<Result<std::string>> latest_version(UpdatePlan) override
    {
        auto self = shared_from_this();
        ++latest_calls;
        std::optional<CancelToken> hold;
        std::optional<CancelToken> wind_down;
        {
            std::lock_guard lock(m_mutex);
            hold = m_script.hold_latest;
            wind_down = m_script.latest_wind_down;
        }
        if (hold) {
            bool stopped = false;
            try {
                co_await hold->wait();
            } catch (const boost::system::system_error&) {
                stopped = true;
            }
            if (stopped) {
                ++latest_stopped;
                co_await asio::this_coro::reset_cancellation_state(
                    [](asio::cancellation_type) { return asio::cancellation_type::none; });
                if (wind_down)
                    co_await wind_down->wait();
                ++latest_wound_down;
                throw boost::system::system_error(asio::error::operation_aborted);
            }
        }
        std::lock_guard lock(m_mutex);
        co_return m_script.latest;
    }
    std::optional<InstallHandle> built_in_installer(asio::any_io_executor ex, ProgressCallback on_progress) override
    {
        std::function<std::optional<InstallHandle>(asio::any_io_executor, ProgressCallback)> installer;
        {
            std::lock_guard lock(m_mutex);
            installer = m_script.installer;
        }
        if (!installer)
            return std::nullopt;
        return installer(std::move(ex), std::move(on_progress));
    }
    void stop_processes() override { ++stop_calls; }
    asio::awaitable<Result<AccountStatus>> account_status(
        std::string, std::optional<std::filesystem::path> account_dir) override
    {
        auto self = shared_from_this();
        ++account_calls;
        std::optional<CancelToken> hold;
        {
            std::lock_guard lock(m_mutex);
            hold = m_script.hold_checks;
        }
        if (hold)
            co_await hold->wait();
        co_await meet();
        const std::string name = account_dir ? account_dir->filename().string() : "";
        std::lock_guard lock(m_mutex);
        auto it = m_script.accounts.find(name);
        if (it == m_script.accounts.end())
            co_return Error("no such account");
        co_return it->second;
    }
    SignInSession sign_in(asio::any_io_executor ex, std::string, std::optional<std::filesystem::path> account_dir,
        OutputCallback on_output, LinkCallback on_link) override
    {
        ++sign_in_calls;
        auto [input, codes] = make_unbounded_queue<std::string>();
        SignInPlayer player;
        {
            std::lock_guard lock(m_mutex);
            player = m_script.sign_in;
        }
        if (!player)
            return SignInSession { spawn(ex, no_exit(), "sign-in"), CancelToken(), input };
        CancelToken cancel;
        SignInCall call { std::move(account_dir), std::move(on_output), std::move(on_link), std::move(codes) };
        return SignInSession { spawn(ex, play_sign_in(std::move(player), std::move(call), cancel), "sign-in"), cancel, input };
    }
    asio::awaitable<Result<void>> sign_out(std::string, std::optional<std::filesystem::path> account_dir) override
    {
        auto self = shared_from_this();
        ++sign_out_calls;
        std::optional<CancelToken> hold;
        std::function<void(const std::optional<std::filesystem::path>&)> on_sign_out;
        {
            std::lock_guard lock(m_mutex);
            hold = m_script.hold_sign_out;
            on_sign_out = m_script.on_sign_out;
        }
        if (on_sign_out)
            on_sign_out(account_dir);
        if (hold)
            co_await hold->wait();
        std::lock_guard lock(m_mutex);
        co_return m_script.sign_out;
    }
    bool opens_sign_in_url() const override
    {
        std::lock_guard lock(m_mutex);
        return m_script.opens_sign_in_url;
    }
    bool lists_models() const override { return m_lists; }
    asio::awaitable<Result<void>> discover_models(
        std::string, std::string, std::optional<std::filesystem::path> account_dir) override
    {
        auto self = shared_from_this();
        ++listing_calls;
        std::optional<CancelToken> hold;
        {
            std::lock_guard lock(m_mutex);
            m_listed_for.push_back(account_dir ? account_dir->filename().string() : "");
            hold = m_script.hold_listing;
        }
        if (hold)
            co_await hold->wait();
        std::lock_guard lock(m_mutex);
        if (!m_script.discovered)
            co_return m_script.discovered.error();
        m_script.models = *m_script.discovered;
        co_return Result<void>();
    }
    asio::awaitable<TurnResult> execute_turn(TurnRequest request) override
    {
        auto self = shared_from_this();
        std::shared_ptr<TurnPlayer> player;
        {
            std::lock_guard lock(m_mutex);
            m_started.push_back(StartedTurn { request.executable, request.session_id, request.prompt, request.account_dir,
                request.model, request.effort, request.site, request.mcp_url, request.agent_token, request.chat_id });
            if (m_script.turn)
                player = std::make_shared<TurnPlayer>(m_script.turn);
        }
        if (!player)
            co_return TurnOutcome { "", "ok" };
        // The player lives in this frame for the whole turn.
        co_return co_await (*player)(std::move(request));
    }

    std::vector<StartedTurn> started() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

private:
    static asio::awaitable<std::optional<int>> no_exit() { co_return std::optional<int>(0); }

    static asio::awaitable<std::optional<int>> play_sign_in(SignInPlayer player, SignInCall call, CancelToken cancel)
    {
        auto played = co_await (player(std::move(call)) || cancel.wait());
        if (played.index() == 0)
            co_return std::get<0>(played);
        co_return std::nullopt;
    }

    asio::awaitable<void> meet()
    {
        CancelToken all_here;
        {
            std::lock_guard lock(m_mutex);
            if (m_script.meet == 0)
                co_return;
            if (++m_arrived >= m_script.meet)
                m_all_here.cancel();
            all_here = m_all_here;
        }
        co_await all_here.wait();
    }

    const std::string m_id;
    const std::string m_name;
    const std::string m_plan;
    const bool m_lists;
    mutable std::mutex m_mutex;
    AgentScript m_script;
    size_t m_arrived = 0;
    CancelToken m_all_here;
    std::vector<std::string> m_listed_for;
    std::vector<StartedTurn> m_started;
};

class HostFixture {
public:
    // The host runs its tasks on `executor`, the test runtime's by default.
    explicit HostFixture(HostTimings timings = {}, RelaySettings relay_settings = {},
        std::optional<asio::any_io_executor> executor = std::nullopt)
    {
        store = run(load_store(dir.path(), std::make_shared<PlainKeyring>()));
        claude = std::make_shared<ScriptedAgent>("claude", "Claude Code", "Claude", false);
        codex = std::make_shared<ScriptedAgent>("codex", "Codex", "ChatGPT", false);
        antigravity = std::make_shared<ScriptedAgent>("antigravity", "Antigravity", "Google AI", true);
        HostConfig config;
        config.data_dir = dir.path();
        config.version = "0.1.0";
        config.providers = { claude, codex, antigravity };
        config.settings = store;
        config.on_change = [changes = changes, hook = m_change_hook] {
            ++*changes;
            std::lock_guard lock(hook->mutex);
            if (hook->run)
                hook->run();
        };
        config.executor = executor ? *executor : test_executor();
        config.blocking = &test_runtime().blocking();
        config.timings = timings;
        config.relay_settings = std::move(relay_settings);
        host = Host::create(std::move(config));
    }

    // Opens a relay session whose connection is a queue this fixture reads.
    void open_relay()
    {
        auto session = std::make_shared<RelaySession>(std::make_shared<RelaySettings>());
        auto [sender, receiver] = make_unbounded_queue<std::string>();
        session->outbox->sender = sender;
        m_sent.emplace(std::move(receiver));
        *host->relay.lock() = session;
    }
    // The relay messages sent since the last call, oldest first.
    std::vector<nlohmann::json> sent()
    {
        std::vector<nlohmann::json> out;
        while (auto text = m_sent->try_receive())
            out.push_back(nlohmann::json::parse(*text));
        return out;
    }

    // Waits until `n` more relay messages came (all of them so far, oldest
    // first, when they do not).
    std::vector<nlohmann::json> wait_sent(size_t n)
    {
        std::vector<nlohmann::json> out;
        eventually([&] {
            for (auto& message : sent())
                out.push_back(std::move(message));
            return out.size() >= n;
        });
        return out;
    }

    int change_count() const { return changes->load(); }

    // Runs at every change the host reports from now on (never with a host
    // lock held); it must not make the host report another.
    void on_change(std::function<void()> hook)
    {
        std::lock_guard lock(m_change_hook->mutex);
        m_change_hook->run = std::move(hook);
    }

    std::string account_folder_name(const std::string& agent, const std::string& account) const
    {
        return (dir.path() / "providers" / agent / "accounts" / account).string();
    }

    TempDir dir;
    std::shared_ptr<SettingsStore> store;
    std::shared_ptr<ScriptedAgent> claude;
    std::shared_ptr<ScriptedAgent> codex;
    std::shared_ptr<ScriptedAgent> antigravity;
    std::shared_ptr<std::atomic<int>> changes = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<Host> host;

private:
    struct ChangeHook {
        std::mutex mutex;
        std::function<void()> run;
    };
    std::shared_ptr<ChangeHook> m_change_hook = std::make_shared<ChangeHook>();
    std::optional<QueueReceiver<std::string>> m_sent;
};

}  // namespace brelvane::testing
