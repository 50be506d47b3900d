// The GUI app's main: the settings with the desktop keyring, the tray, the
// window process on demand, and one command channel through which the tray,
// the single-instance listener, the signal watcher and the app's quit
// callback reach the main loop.
#pragma once

#include "app/app.h"
#include "app/app_command.h"
#include "base/files.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace brelvane {

// Queues the command for the main loop and never blocks; dropped silently
// once the loop has ended.
void post_command(const QueueSender<AppCommand>& sender, AppCommand command);

// Posts one `Quit` when SIGINT or SIGTERM arrives (at once when the signals
// cannot be watched), then ends.
asio::awaitable<void> watch_quit_signals(QueueSender<AppCommand> sender);

// Runs the GUI app until a `Quit`, then stops it in order. `listener` is the
// bound single-instance socket, served from a thread of its own for the rest
// of the process.
asio::awaitable<void> run_gui(AppRuntime runtime, std::filesystem::path data_dir, Fd listener, bool staging,
    bool hidden, AppOptions options = {});

}  // namespace brelvane
