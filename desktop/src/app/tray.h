// The tray: a status notifier item with its menu on the session bus. The
// service owns its own bus connection and one thread that runs every bus
// operation, so the connection is never touched from two threads. It shows a
// `TrayModel` and reaches the app only through the callback it is given: each
// menu item and a primary click on the icon post an `AppCommand` there.
#pragma once

#include "app/tray_icon.h"
#include "app/tray_model.h"
#include "base/result.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brelvane {

struct TrayOptions {
    // The bus to use; empty: the session bus of the environment.
    std::string bus_address;
};

class TrayService {
public:
    using PostCommand = std::function<void(AppCommand)>;

    ~TrayService();
    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;

    // Hands the service a new model and returns at once; the service thread
    // replaces the shown model and tells the tray host what changed (a new
    // tool tip, a layout update), nothing when nothing did. Safe from any
    // thread, also while the caller holds its own lock. After `shutdown`
    // nothing happens.
    void refresh(TrayModel model);

    // Leaves the bus and ends the service thread; returns when both are done.
    // A second call returns at once.
    void shutdown();

    // The name the item holds on the bus.
    const std::string& bus_name() const;

    struct State;

private:
    friend Result<std::shared_ptr<TrayService>> start_tray_service(
        TrayModel, std::vector<TrayPixmap>, TrayService::PostCommand, TrayOptions);
    TrayService() = default;
    std::unique_ptr<State> m_state;
};

// Puts the item on the bus, registered with the status notifier watcher.
// When there is no bus, no watcher or no tray host behind it, writes "No
// system tray (StatusNotifierItem) found: the window stays the way in." to
// standard error and fails; the failure's text says why, for a log.
Result<std::shared_ptr<TrayService>> start_tray_service(
    TrayModel model, std::vector<TrayPixmap> icon, TrayService::PostCommand post, TrayOptions options = {});

// Refreshes the tray if it still runs; an ended one is left alone.
void spawn_tray_refresh(const std::weak_ptr<TrayService>& tray, TrayModel model);

}  // namespace brelvane
