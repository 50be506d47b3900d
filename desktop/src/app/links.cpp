// Small services the window commands and the flows share: opening a link in
// the user's browser, the autostart switch, and the callbacks through which
// the core flows hand their texts (sign-in links and transcripts, installer
// output, the relay's authorize link) to the app.
#include "app/app.h"

#include "base/executable_path.h"
#include "base/utf8.h"
#include "process/process.h"
#include "updater/fetch.h"
#include "xdg/autostart.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cstdlib>
#include <system_error>

namespace brelvane {

namespace {

bool starts_with_https(std::string_view text)
{
    constexpr std::string_view scheme = "https://";
    if (text.size() < scheme.size())
        return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

}  // namespace

bool is_openable_link(std::string_view url)
{
    if (!starts_with_https(url) || !is_valid_utf8(url))
        return false;
    // No control character: C0, DEL, or C1 (U+0080 to U+009F, which UTF-8
    // writes as 0xC2 and a second byte up to 0x9F). Letters of any script
    // pass; the browser encodes them. For the check of the link's form they
    // are percent-encoded here, since that grammar knows only ASCII.
    std::string ascii;
    ascii.reserve(url.size());
    for (size_t i = 0; i < url.size(); ++i) {
        auto byte = static_cast<unsigned char>(url[i]);
        if (byte < 0x20 || byte == 0x7f)
            return false;
        if (byte == 0xc2 && static_cast<unsigned char>(url[i + 1]) <= 0x9f)
            return false;
        if (byte < 0x80)
            ascii += static_cast<char>(byte);
        else
            ascii += fmt::format("%{:02X}", byte);
    }
    auto parsed = boost::urls::parse_uri(ascii);
    return parsed && parsed->has_authority() && !parsed->host().empty();
}

void open_url(const asio::any_io_executor& ex, std::string_view url)
{
    if (!is_openable_link(url))
        return;
    // The link is xdg-open's one argument, no shell between. The spawner's
    // reaper collects the finished child; nothing here waits for it.
    CommandOptions options;
    options.null_stdin = true;
    options.null_output = true;
    (void)spawn_command(ex, "xdg-open", { std::string(url) }, options);
}

Result<void> set_autostart(bool enabled)
{
    std::filesystem::path program;
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && *appimage) {
        // The AppImage file itself, not the executable mounted inside it.
        program = appimage;
    } else {
        auto exe = current_executable_path();
        if (!exe)
            return Error("The program's own path is unknown.");
        program = std::move(*exe);
    }
    return write_autostart(enabled, program);
}

std::function<void(const std::string&)> sign_in_url_callback(App& app, bool open)
{
    return [weak = app.weak_from_this(), open](const std::string& url) {
        auto strong = weak.lock();
        if (!strong)
            return;
        strong->state.lock()->login.url = url;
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

void check_updates_now(App& app)
{
    // The check publishes its own progress through the updater's callback.
    spawn_app_task(app, check_update_task(app.updater, &app.blocking), "update check");
}

}  // namespace brelvane
