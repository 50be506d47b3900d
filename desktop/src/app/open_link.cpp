#include "app/open_link.h"

#include "base/utf8.h"
#include "process/process.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <string>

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

}  // namespace brelvane
