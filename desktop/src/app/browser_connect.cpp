// "connectWithBrowser": pairs the app with the user's relay account through
// the relay's browser sign-in. The sign-in and its completion run in tasks of
// their own; the `browser` part of the app state shows the authorize link
// while it runs and why it failed after.
#include "app/app.h"

#include "app/flow_callbacks.h"
#include "settings/pairing.h"

namespace brelvane {

namespace {

asio::awaitable<void> finish_connect(std::shared_ptr<App> app, Task<SignInResult> sign_in)
{
    auto ended = co_await sign_in.wait();
    std::string error;
    if (!ended) {
        error = ended.error().message;
    } else if (*ended) {
        SignedIn signed_in = std::move(**ended);
        // Built before the co_await: g++ 12 mishandles an aggregate
        // temporary in a co_await's full-expression.
        PairingInput input { std::move(signed_in.token), std::move(signed_in.relay_url) };
        auto saving = save_pairing(app, std::move(input));
        auto saved = co_await std::move(saving);
        if (!saved)
            error = saved.error().message;
        else
            // The window shows that the connection is made.
            spawn_window(*app);
    } else if (ended->error().message != kSignInCancelled) {
        error = ended->error().message;
    }
    {
        auto state = app->state.lock();
        state->browser.running = false;
        state->browser.cancel.reset();
        state->browser.error = std::move(error);
    }
    schedule_publish(*app);
}

}  // namespace

void connect_with_browser(std::shared_ptr<App> app, bool staging)
{
    CancelToken cancel;
    {
        auto state = app->state.lock();
        BrowserProgress& browser = state->browser;
        if (browser.running)
            return;
        browser.url.clear();
        browser.error.clear();
        browser.running = true;
        // Stored before the sign-in starts, so that a cancel or a stop that
        // comes at once reaches it.
        browser.cancel = cancel;
    }
    SettingsData settings = app->settings->settings_snapshot();
    std::string address;
    if (staging && app->staging)
        address = app->staging_relay_url;
    else if (!settings.relay_url.empty())
        address = settings.relay_url;
    else
        address = app->production_relay_url;

    SignInRequest request;
    request.base_url = normalize_mcp_url(address);
    request.time_limit = app->timings.connect_limit;
    request.on_url = connect_url_callback(*app);
    request.cancel = cancel;
    request.http_pool = &app->blocking;
    request.timings = app->connect_timings;
    if (app->stopping.load())
        cancel.cancel();
    auto sign_in = spawn(app->runtime, run_sign_in(std::move(request)), "relay sign-in");
    spawn_app_task(*app, finish_connect(app, std::move(sign_in)), "relay sign-in");
}

}  // namespace brelvane
