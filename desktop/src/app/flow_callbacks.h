// The callbacks through which the core's flows hand their texts to the app:
// sign-in links and transcripts, installer output, the relay's authorize
// link. Each holds the app weakly, shows the text in the app's state and
// publishes it; a link is opened too where the app opens links itself.
#pragma once

#include "app/app.h"
#include "relay/sign_in.h"

#include <functional>
#include <string>

namespace brelvane {

std::function<void(const std::string&)> sign_in_url_callback(App& app, bool open);
std::function<void(const std::string&)> sign_in_log_callback(App& app);
std::function<void(const std::string&)> install_log_callback(App& app);
UrlCallback connect_url_callback(App& app);

}  // namespace brelvane
