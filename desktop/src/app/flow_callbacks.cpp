/*
 * Builds the closures that a running flow calls with a link or a piece of output. Each call takes
 * a strong reference for its own duration, so one that comes after the app is gone does nothing.
 */
#include "app/flow_callbacks.h"

#include "app/open_link.h"

#include <memory>

namespace brelvane {

std::function<void(const std::string&)> sign_in_url_callback(App& app, bool open)
{
    return [weak = app.weak_from_this(), open](const std::string& url) {
        auto strong = weak.lock();
        if (!strong)
            return;
        // The temporary lock ends with this statement, so the state is no longer held when the
        // link is opened and the publish scheduled.
        strong->state.lock()->login.url = url;
        // With `open` false the link still reaches the state and is published, but no browser is
        // started.
        if (open && strong->opens_links)
            open_url(strong->runtime, url);
        schedule_publish(*strong);
    };
}

std::function<void(const std::string&)> sign_in_log_callback(App& app)
{
    return [weak = app.weak_from_this()](const std::string& text) {
        auto strong = weak.lock();
        if (!strong)
            return;
        // The temporary guard lives until `append_log` returns, so the whole append happens under
        // the lock.
        append_log(strong->state.lock()->login.log, text);
        schedule_publish(*strong);
    };
}

std::function<void(const std::string&)> install_log_callback(App& app)
{
    return [weak = app.weak_from_this()](const std::string& text) {
        auto strong = weak.lock();
        if (!strong)
            return;
        append_log(strong->state.lock()->install.log, text);
        schedule_publish(*strong);
    };
}

UrlCallback connect_url_callback(App& app)
{
    return std::make_shared<const std::function<void(std::string)>>([weak = app.weak_from_this()](std::string url) {
        auto strong = weak.lock();
        if (!strong)
            return;
        strong->state.lock()->browser.url = url;
        if (strong->opens_links)
            open_url(strong->runtime, url);
        schedule_publish(*strong);
    });
}

}  // namespace brelvane
