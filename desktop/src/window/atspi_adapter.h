// The window's accessibility adapter: serves the frames' accessibility tree
// to assistive technologies over AT-SPI on the desktop's accessibility bus.
// It runs on a thread of its own with its own bus connection; it reaches the
// event loop only through its three callbacks (an assistive technology
// started reading, asked for an action, the bus went away), which post user
// events. Until something reads the window it sends nothing to the loop, so
// an idle window stays asleep.
#pragma once

#include "window/accessibility.h"
#include "window/ui_context.h"

#include <SDL.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brelvane {

struct AccessTimings {
    // How long a first question waits for the first tree before it is
    // answered from what the adapter has.
    std::chrono::milliseconds first_tree {2000};
};

class AccessibilityAdapter {
public:
    struct Callbacks {
        std::function<void()> activated;
        std::function<void(AccessibilityActionRequest)> action;
        std::function<void()> deactivated;
    };

    // Starts the adapter's thread, which finds the accessibility bus
    // (AT_SPI_BUS_ADDRESS, else the session bus's org.a11y.Bus) and registers
    // the application named `name`; without a bus the thread ends quietly.
    static std::shared_ptr<AccessibilityAdapter> start(std::string name, Callbacks callbacks, AccessTimings timings = {});
    ~AccessibilityAdapter();
    AccessibilityAdapter(const AccessibilityAdapter&) = delete;
    AccessibilityAdapter& operator=(const AccessibilityAdapter&) = delete;

    // A frame's tree (main thread); an unchanged tree costs a comparison.
    void update(AccessTree tree);
    // Follows the window's keyboard focus: its frame's "active" state and
    // the window activate and deactivate events readers follow.
    void process_event(const SDL_Event& event);

    struct State;

private:
    AccessibilityAdapter() = default;
    std::shared_ptr<State> m_state;
    AccessTree m_last;
    bool m_sent = false;
};

}  // namespace brelvane
