// The app process's controller: one `App` per process, shared by counted
// reference between the main, every task it spawns and nothing else (the
// host's and the updater's callbacks hold it weakly). It answers the window's
// commands, keeps the progress of the flows the window shows and publishes
// whole state snapshots.
//
// Locks: `state` is a short blocking lock, never held across a suspension
// point; it may be held while the settings store's and the updater's locks
// are taken, never while the host's is.
#pragma once

#include "app/tray_model.h"
#include "base/cancel_token.h"
#include "base/line_channel.h"
#include "base/queue.h"
#include "base/task.h"
#include "base/task_set.h"
#include "host/host.h"
#include "protocol/window_messages.h"
#include "protocol/window_requests.h"
#include "relay/sign_in.h"
#include "settings/pairing.h"
#include "settings/settings.h"
#include "updater/updater.h"

#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane {

// The program's version, shown in the window and compared by the updater.
inline constexpr std::string_view kAppVersion = "0.7.1";

// The staging back end's tool server, for a staging build's browser connection.
inline constexpr std::string_view kStagingToolServerUrl = "https://relay.staging.brelvane.com";

// What each main hands to `create_app`.
struct AppHooks {
    // Stops the app from inside (restart to update).
    std::function<void()> request_quit;
    // Headless mode: every line for the window goes here instead.
    std::shared_ptr<LineChannel> output_sink;
    // The URL callbacks open links in the browser themselves.
    bool opens_links = false;
    // A window change of "autostart" also writes or removes the login entry.
    bool changes_autostart = false;
    // GUI mode with a tray: receives every changed tray model. Called under
    // the app's tray-model lock; it must return at once and never publish.
    std::function<void(TrayModel)> tray_refresh;
};

// Durations tests shorten.
struct AppTimings {
    // Changes are gathered this long into one published state.
    std::chrono::milliseconds publish_delay { 50 };
    // How long the stop waits for running chat turns to end.
    std::chrono::milliseconds turn_stop_limit { 3000 };
    // How long the stop waits for the relay task to end.
    std::chrono::milliseconds relay_stop_limit { 2000 };
    // Between two update checks of the agent programs.
    std::chrono::milliseconds agent_update_period { std::chrono::hours(6) };
    // How often a running agent sign-in looks whether the account signed in.
    std::chrono::milliseconds sign_in_watch { 2500 };
    // How long an account removal waits for each of the account's chats to end.
    std::chrono::milliseconds removal_turn_wait { std::chrono::seconds(15) };
    // The browser step of the relay connection.
    std::chrono::milliseconds connect_limit { std::chrono::seconds(900) };
    // How long a window whose output ended is given to exit before it is
    // killed.
    std::chrono::milliseconds window_exit_wait { 2000 };
    // An update that installs without asking is installed after this many
    // idle ticks in a row.
    std::chrono::milliseconds idle_install_tick { std::chrono::seconds(30) };
    uint32_t idle_install_ticks = 10;
};

// Where the app's tasks run.
struct AppRuntime {
    asio::any_io_executor executor;
    asio::thread_pool* blocking = nullptr;
};

// What tests replace; production leaves everything at its default.
struct AppOptions {
    // Empty: Claude Code, Codex and Antigravity, in that order.
    std::vector<std::shared_ptr<Provider>> providers;
    AppTimings timings;
    HostTimings host_timings;
    RelaySettings relay_settings;
    // Empty: the updater reads the environment.
    std::function<std::shared_ptr<Updater>(const std::filesystem::path& data_dir, std::function<void()> on_change)>
        make_updater;
    // The relay back ends a browser connection signs in to when the settings
    // name none (production) or the staging one is asked for.
    std::string production_relay_url { kDefaultToolServerUrl };
    std::string staging_relay_url { kStagingToolServerUrl };
    SignInTimings connect_timings;
    // The window program and its arguments; empty: this executable with
    // "--window".
    std::vector<std::string> window_command;
};

// The open window as the app sees it: the lines queued for its standard
// input, the token that closes it from the app's side, the signal that its
// process is gone (its reader task ended) and the number it got when it was
// started.
struct WindowLink {
    QueueSender<std::string> sender;
    CancelToken token;
    CancelToken ended;
    uint64_t generation = 0;
};

struct InstallProgress {
    // The installer's transcript.
    std::string log;
    // Exit code of the last installer run.
    std::optional<int32_t> code;
    std::optional<CancelToken> cancel;
    bool running = false;
};

struct LoginProgress {
    // The sign-in link the agent printed.
    std::string url;
    std::string log;
    // Why the last sign-in or add-account flow failed.
    std::string error;
    // What the last add-account flow added.
    std::string added;
    // The running sign-in's input for a pasted code.
    std::optional<QueueSender<std::string>> code_input;
    std::optional<CancelToken> cancel;
    // Follows the account's status while the sign-in runs.
    std::optional<Task<void>> watcher;
    // Raised at every sign-in start; only the current flow writes its outcome.
    uint64_t generation = 0;
    bool running = false;
    bool adding = false;
};

struct BrowserProgress {
    // The authorize link of the running browser connection.
    std::string url;
    // Why the last browser connection failed.
    std::string error;
    std::optional<CancelToken> cancel;
    bool running = false;
};

struct AppState {
    InstallProgress install;
    LoginProgress login;
    BrowserProgress browser;
    // Why the last account removal failed.
    std::string account_error;
};

class App : public std::enable_shared_from_this<App> {
public:
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const asio::any_io_executor runtime;
    asio::thread_pool& blocking;
    const std::function<void()> request_quit;
    const std::shared_ptr<LineChannel> output_sink;
    const bool opens_links;
    const bool changes_autostart;
    const std::shared_ptr<Host> host;
    const std::shared_ptr<SettingsStore> settings;
    const std::shared_ptr<Updater> updater;
    const std::filesystem::path data_dir;
    const bool staging;
    const AppTimings timings;
    const std::string production_relay_url;
    const std::string staging_relay_url;
    const SignInTimings connect_timings;
    const std::function<void(TrayModel)> tray_refresh;
    const std::vector<std::string> window_command;

    Guarded<AppState> state;
    // The open window; taken before any other lock of the app.
    Guarded<std::optional<WindowLink>> window;
    // The model `tray_refresh` was last given; absent until the first pass.
    Guarded<std::optional<TrayModel>> tray_model;
    std::atomic<uint64_t> window_generation { 0 };
    std::atomic<bool> publish_pending { false };
    std::atomic<bool> stopping { false };
    // The loops the start task leaves running. The stop leaves them be (an
    // app resumes after a failed install); the main's last step ends them.
    Guarded<std::vector<Task<void>>> background;
    // The start task and the request tasks; the main ends what is left of
    // them after the stop.
    TaskSet tasks;

private:
    friend std::shared_ptr<App> create_app(std::shared_ptr<SettingsStore> settings, const std::filesystem::path& data_dir,
        bool staging, AppHooks hooks, AppRuntime runtime, AppOptions options);
    App(AppRuntime runtime, AppHooks hooks, std::shared_ptr<Host> host, std::shared_ptr<SettingsStore> settings,
        std::shared_ptr<Updater> updater, std::filesystem::path data_dir, bool staging, AppOptions& options);
};

// Builds the updater, the three agents (configured with their folders under
// "providers"), the host and the app. Changes the host or the updater report
// before it returns are not published.
std::shared_ptr<App> create_app(std::shared_ptr<SettingsStore> settings, const std::filesystem::path& data_dir,
    bool staging, AppHooks hooks, AppRuntime runtime, AppOptions options = {});

// The three agents this program drives, in their fixed order.
std::vector<std::shared_ptr<Provider>> make_agent_providers(AppRuntime runtime);

// -- the flows' shared steps

// Appends to a transcript; past 48000 bytes it keeps its last 24000 bytes,
// cut forward to a character boundary.
void append_log(std::string& transcript, std::string_view piece);

// Ends the running sign-in (its watcher, its command and its code input);
// called with the state locked. What it showed stays.
void finish_sign_in(LoginProgress& login);

// -- state publishing

// Arms one publish pass a short delay from now unless one is armed already.
// Returns at once, from any thread.
void schedule_publish(App& app);
asio::awaitable<void> publish_state(std::shared_ptr<App> app);
Snapshot build_snapshot(App& app);
// One serialized message for the window: to the headless output when there
// is one, else to the open window; dropped when nobody listens.
void send_to_window(App& app, std::string line);

// -- the window process

// Focuses the open window or starts one (GUI mode only). Every failure is
// silent: the slot stays empty and a later call tries again.
void spawn_window(App& app);
// Ends the open window, if any; the result completes once its process is
// gone (at once when no window was open).
CancelToken close_window(App& app);
// Whether a window is open.
bool window_open(App& app);

// -- window commands

asio::awaitable<void> request_task(std::shared_ptr<App> app, Request request);
asio::awaitable<void> handle_request(std::shared_ptr<App> app, Request request);

// -- pairing

// The "pair" command's step: the error text to show, or success.
asio::awaitable<Result<void>> pair_from_text(std::shared_ptr<App> app, std::string text);
asio::awaitable<Result<void>> save_pairing(std::shared_ptr<App> app, PairingInput input);
asio::awaitable<void> forget_pairing(std::shared_ptr<App> app);
void cancel_connect(App& app);
// Starts a browser connection to the relay and returns at once; refused while
// one runs.
void connect_with_browser(std::shared_ptr<App> app, bool staging);

// -- agent sign-in, install and account removal

// "signIn" (adding false: the default account) and "addAccount" (adding
// true: a new account of the selected agent).
asio::awaitable<void> handle_account_command(std::shared_ptr<App> app, bool adding);
// "installAgent": runs the selected agent's installer into the install log.
asio::awaitable<void> install_agent(std::shared_ptr<App> app);
// "removeAccount": stops the account's chats, signs it out and, for an added
// account, deletes its folder and drops it from the settings.
asio::awaitable<void> remove_account_flow(std::shared_ptr<App> app, std::string provider, std::string account);

// -- checking for and installing an update of this program

// Starts a check for an update of this program and returns at once.
void check_updates_now(App& app);

// Stops the app, installs the ready update and quits so the new version
// starts; when the install fails, says why on standard error and resumes.
// Does nothing while the app stops or when no update is ready.
asio::awaitable<void> restart_to_update(std::shared_ptr<App> app);
// One tick of that wait: an update that installs without asking is ready,
// the app is not stopping, no window is open, and no agent install, sign-in,
// browser connection, chat turn or agent program update is under way.
bool idle_for_unattended_install(App& app);
// Installs an update that needs nobody's word once the app has been idle for
// `ticks_needed` ticks in a row; at most once per run.
asio::awaitable<void> idle_install_loop(std::weak_ptr<App> app, std::chrono::milliseconds tick, uint32_t ticks_needed);
// After the stop: installs such an update without restarting.
asio::awaitable<void> install_on_quit(std::shared_ptr<App> app);

// -- start and stop

asio::awaitable<void> start_app(std::shared_ptr<App> app);
asio::awaitable<void> agent_update_loop(std::shared_ptr<Host> host, std::chrono::milliseconds period);
// The stop sequence; a second call returns at once.
asio::awaitable<void> shutdown(std::shared_ptr<App> app);
asio::awaitable<void> wait_turns_finished(std::shared_ptr<Host> host);
// Spawns `work` on the app's runtime and keeps its handle in `tasks` while
// it runs.
void spawn_app_task(App& app, asio::awaitable<void> work, std::string context);
// The main's last step: every task of the app still running is asked to stop
// and given up to `limit` to end.
asio::awaitable<void> end_app_tasks(std::shared_ptr<App> app, std::chrono::milliseconds limit);

}  // namespace brelvane
