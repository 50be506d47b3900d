/*
 * Builds the app and its host, updater and providers, then carries each reported change to the
 * window and the tray. A change arms one delayed pass, which gathers settings, flow progress and
 * host state into a whole snapshot, sends it as a line and derives the tray's model from it. The
 * pairing functions change the stored token and take the relay session and the agents' processes
 * down around that change, because both depend on it.
 */
#include "app/app.h"

#include "base/runtime.h"
#include "base/utf8.h"
#include "host/host_snapshot.h"
#include "net/http.h"
#include "providers/antigravity/antigravity.h"
#include "providers/claude/claude.h"
#include "providers/codex/codex.h"
#include "settings/pairing.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace brelvane {

namespace {

// Trimming drops to half the limit, not just below it, so a long transcript is not cut again at
// every piece.
constexpr size_t kTranscriptLimit = 48000;
constexpr size_t kTranscriptKept = 24000;
constexpr size_t kInstallLogShown = 6000;
constexpr size_t kLoginLogShown = 2000;

// The slot through which the host's and the updater's change callbacks find
// the app: filled once the app exists, weak so they keep nothing alive.
struct AppCell {
    std::mutex mutex;
    std::weak_ptr<App> app;
};

std::function<void()> app_changed(std::shared_ptr<AppCell> cell)
{
    return [cell = std::move(cell)] {
        std::shared_ptr<App> app;
        {
            // The lock covers only the lookup. The strong reference lives outside this block, so
            // publishing runs unlocked, and if it turns out to be the last one, the app is
            // destroyed after the mutex is released.
            std::lock_guard lock(cell->mutex);
            app = cell->app.lock();
        }
        if (app)
            schedule_publish(*app);
    };
}

}  // namespace

// `options` comes by reference and its strings are moved out, so the caller must not read them
// afterwards. The blocking pool is kept as a plain reference: it must not be null and has to
// outlive the app.
App::App(AppRuntime runtime, AppHooks hooks, std::shared_ptr<Host> host_, std::shared_ptr<SettingsStore> settings_,
    std::shared_ptr<Updater> updater_, std::filesystem::path data_dir_, bool staging_, AppOptions& options)
    : runtime(std::move(runtime.executor))
    , blocking(*runtime.blocking)
    , request_quit(std::move(hooks.request_quit))
    , output_sink(std::move(hooks.output_sink))
    , opens_links(hooks.opens_links)
    , changes_autostart(hooks.changes_autostart)
    , host(std::move(host_))
    , settings(std::move(settings_))
    , updater(std::move(updater_))
    , data_dir(std::move(data_dir_))
    , staging(staging_)
    , timings(options.timings)
    , production_relay_url(std::move(options.production_relay_url))
    , staging_relay_url(std::move(options.staging_relay_url))
    , connect_timings(options.connect_timings)
    , tray_refresh(std::move(hooks.tray_refresh))
    , window_command(std::move(options.window_command))
{
}

std::vector<std::shared_ptr<Provider>> make_agent_providers(AppRuntime runtime)
{
    HttpClient http(*runtime.blocking);
    return {
        std::make_shared<ClaudeProvider>(http),
        std::make_shared<CodexProvider>(runtime.executor, http),
        std::make_shared<AntigravityProvider>(runtime.executor, http),
    };
}

std::shared_ptr<App> create_app(std::shared_ptr<SettingsStore> settings, const std::filesystem::path& data_dir,
    bool staging, AppHooks hooks, AppRuntime runtime, AppOptions options)
{
    // The updater and the host need their callbacks before there is an app to call. They share
    // this cell, and until it is filled a callback finds nothing and returns.
    auto cell = std::make_shared<AppCell>();
    std::shared_ptr<Updater> updater = options.make_updater
        ? options.make_updater(data_dir, app_changed(cell))
        : Updater::create(data_dir, std::string(kAppVersion), app_changed(cell));

    // A non-empty list replaces all the built-in agents rather than adding to them.
    auto providers = options.providers.empty() ? make_agent_providers(runtime) : std::move(options.providers);
    for (const auto& provider : providers)
        provider->configure(data_dir / "providers" / std::string(provider->provider_id()), std::string(kAppVersion));

    HostConfig config;
    config.data_dir = data_dir;
    config.version = std::string(kAppVersion);
    config.providers = std::move(providers);
    // Copied, not moved: the app gets the same store below, so host and app see one set of
    // settings.
    config.settings = settings;
    config.on_change = app_changed(cell);
    config.executor = runtime.executor;
    config.blocking = runtime.blocking;
    config.timings = options.host_timings;
    config.relay_settings = std::move(options.relay_settings);
    auto host = Host::create(std::move(config));

    // The constructor is private and open to this friend only, so `make_shared` could not call it.
    std::shared_ptr<App> app(new App(std::move(runtime), std::move(hooks), std::move(host), std::move(settings),
        std::move(updater), data_dir, staging, options));
    {
        std::lock_guard lock(cell->mutex);
        cell->app = app;
    }
    return app;
}

void append_log(std::string& transcript, std::string_view piece)
{
    transcript.append(piece);
    // With 47990 bytes stored, a piece of 20 makes 48010, over the limit, and at most the last
    // 24000 stay.
    if (transcript.size() > kTranscriptLimit)
        transcript = str_tail_bytes(transcript, kTranscriptKept);
}

void finish_sign_in(LoginProgress& login)
{
    // Each slot is emptied before its content is stopped, so a second call finds nothing left to
    // stop and does no harm.
    if (auto watcher = std::exchange(login.watcher, std::nullopt))
        watcher->abort();
    if (auto cancel = std::exchange(login.cancel, std::nullopt))
        cancel->cancel();
    login.code_input.reset();
    login.running = false;
}

// -- state publishing --------------------------------------------------------

void schedule_publish(App& app)
{
    // The exchange gives the old value: true means a pass is already waiting and will pick this
    // change up too. Five changes within the 50 ms default delay thus cost one snapshot.
    if (app.publish_pending.exchange(true))
        return;
    spawn(app.runtime, publish_state(app.shared_from_this()), "publish");
}

asio::awaitable<void> publish_state(std::shared_ptr<App> app)
{
    co_await sleep_for(app->timings.publish_delay);
    // From here a new change arms a pass of its own, so none is lost.
    app->publish_pending.store(false, std::memory_order_release);
    auto snapshot = std::make_unique<Snapshot>(build_snapshot(*app));
    // Must come before the send below, which moves the snapshot away.
    TrayModel model = tray_model_from_snapshot(*snapshot);
    if (app->output_sink || window_open(*app)) {
        ToWindow message { ToWindow::State { std::move(snapshot) } };
        send_to_window(*app, to_window_json(message));
    }
    if (!app->tray_refresh)
        co_return;
    // The flag is already cleared, so another pass may overlap this one. Holding the lock through
    // the callback keeps the stored model equal to the last one the tray was given.
    auto stored = app->tray_model.lock();
    if (*stored && **stored == model)
        co_return;
    *stored = model;
    app->tray_refresh(std::move(model));
}

Snapshot build_snapshot(App& app)
{
    Snapshot snapshot;
    // A copy taken before the state is locked, so the parts of a snapshot may stem from slightly
    // different moments.
    SettingsData settings = app.settings->settings_snapshot();
    snapshot.app.version = std::string(kAppVersion);
    snapshot.app.platform = "linux";
    snapshot.app.onboarded = settings.onboarded;
    snapshot.app.autostart = settings.autostart;
    snapshot.app.switch_at_limit = settings.switch_at_limit;
    snapshot.pairing.relay_url = settings.relay_url;
    snapshot.pairing.staging = app.staging;
    {
        auto state = app.state.lock();
        snapshot.app.key_store = app.settings->keyring_usable();
        snapshot.pairing.paired = !app.settings->agent_token().empty();
        snapshot.pairing.browser = BrowserConnect { state->browser.running, state->browser.url, state->browser.error };
        snapshot.install.running = state->install.running;
        snapshot.install.log = str_tail_bytes(state->install.log, kInstallLogShown);
        snapshot.install.code = state->install.code;
        const LoginProgress& login = state->login;
        snapshot.login = LoginInfo { login.running, login.url, str_tail_bytes(login.log, kLoginLogShown), login.error,
            login.adding, login.added };
        UpdateStatus update = app.updater->update_status();
        snapshot.update = UpdateInfo { std::move(update.status), std::move(update.version), update.percent };
        snapshot.account_error = state->account_error;
    }
    // Read only after the block above has released the state lock, which must not be held while
    // the host's is taken.
    snapshot.host = host_snapshot(*app.host);
    return snapshot;
}

void send_to_window(App& app, std::string line)
{
    if (app.output_sink) {
        app.output_sink->push(std::move(line));
        return;
    }
    auto window = app.window.lock();
    if (*window)
        (*window)->sender.push(std::move(line));
}

// -- pairing -----------------------------------------------------------------

void cancel_connect(App& app)
{
    // Only signals. The connection's own task clears `running` and the token when it ends, so the
    // window shows it as running until then.
    auto state = app.state.lock();
    if (state->browser.cancel)
        state->browser.cancel->cancel();
}

namespace {

// After the pairing changed: the old session and the agents' processes (which
// hold the old token) go, and a session with the stored pairing starts.
asio::awaitable<void> restart_relay(std::shared_ptr<App> app)
{
    auto stopped = co_await app->host->stop_relay_session();
    (void)stopped;
    for (const auto& agent : app->host->providers)
        agent->stop_processes();
    co_await app->host->start_relay_session();
}

}  // namespace

asio::awaitable<Result<void>> save_pairing(std::shared_ptr<App> app, PairingInput input)
{
    // The store does its disk work on the blocking pool itself.
    auto saving = app->settings->save_pairing(std::move(input.token), std::move(input.url));
    auto saved = co_await std::move(saving);
    // Runs after a failed save too: the session comes back with whatever the store holds, and the
    // caller still gets the save's error.
    co_await restart_relay(app);
    schedule_publish(*app);
    co_return saved;
}

asio::awaitable<Result<void>> pair_from_text(std::shared_ptr<App> app, std::string text)
{
    SettingsData settings = app->settings->settings_snapshot();
    auto input = parse_pairing_input(text, settings.relay_url);
    if (!input)
        co_return Error(input.error().message);
    // Reached only with usable input, so a mistyped text leaves a running browser connection
    // alone. Without the cancel, that connection could later save its own token over this one.
    cancel_connect(*app);
    co_return co_await save_pairing(app, std::move(*input));
}

asio::awaitable<void> forget_pairing(std::shared_ptr<App> app)
{
    cancel_connect(*app);
    auto stopped = co_await app->host->stop_relay_session();
    (void)stopped;
    for (const auto& agent : app->host->providers)
        agent->stop_processes();
    // The token goes last, once the session and the processes using it were told to stop. Unlike
    // after a save, no new session is started.
    auto forgetting = app->settings->forget_token();
    // A value here is the failure text; empty means the token was forgotten. The caller gets no
    // result, so the two log lines are the only report.
    if (auto problem = co_await std::move(forgetting)) {
        std::string line = fmt::format("unpair: the token may remain stored: {}", *problem);
        std::fputs((line + "\n").c_str(), stderr);
        // The user learns it in the window too, not only on a terminal.
        app->host->push_log(std::move(line));
    }
}

}  // namespace brelvane
