// Opening a link in the user's browser: only an https link with a host, handed
// to "xdg-open" as its one argument.
#pragma once

#include "base/readiness_wait.h"

#include <string_view>

namespace brelvane {

// Opens an https link in the user's browser through "xdg-open"; anything else
// is refused without a trace. Returns at once.
void open_url(const asio::any_io_executor& ex, std::string_view url);
// Whether `url` is a link `open_url` hands to the browser.
bool is_openable_link(std::string_view url);

}  // namespace brelvane
