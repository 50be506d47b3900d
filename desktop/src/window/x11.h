// What the window needs of X11 beyond SDL: the desktop's scale factor taken
// the way X11 toolkits take it (the Xft.dpi resource, GDK_SCALE or SDL's
// high-DPI switch as override), the change of that factor when new
// resources are loaded (xrdb replaces the root window's RESOURCE_MANAGER
// property), and a window destroyed by another client, which ends the loop
// instead of reaching Xlib's fatal error handler. Besides SDL's own events,
// only the destroyed window's notice and a change of the resources reach the
// loop: the root window's other property changes never wake the main
// thread. No X header leaks from here: they define short macro names.
#pragma once

#include "base/files.h"

#include <SDL.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace brelvane {

// Lets X errors about a window of this process that another client
// destroyed pass quietly (every other error goes on to Xlib's handler).
// Called before SDL's video starts: SDL's own handler passes errors on to
// the one it found and puts it back when the video ends, so the errors of
// SDL's last requests, read while its connections close, come here too.
void install_x_error_handler();

// The factor the resource database's text asks for: Xft.dpi / 96 in
// quarter steps (the steps desktops offer: 100 %, 125 %, 150 %, ...); none
// when Xft.dpi is absent or not a positive number.
std::optional<float> scale_from_resources(const std::string& resources);

// A factor the environment imposes: 1 when SDL's high-DPI switch is off
// (SDL_VIDEO_HIGHDPI_DISABLED), else GDK_SCALE when it is a whole number of
// at least 1; none otherwise.
std::optional<float> scale_from_environment();

class ResourceWatch;

// One SDL window shown on X11, watched through SDL's connection.
class X11Window {
public:
    // None when the window is not an X11 window (Wayland, offscreen).
    static std::optional<X11Window> attach(SDL_Window* window);

    // The desktop's factor now: the environment's, else the resources' on
    // the root window, else 1.
    float desktop_scale() const;

    // Calls `on_change` on a thread of its own after each change of the
    // resources, until the watch goes; none when no watch could be started.
    std::unique_ptr<ResourceWatch> watch_resources(std::function<void()> on_change) const;

    // What an X event (delivered by SDL as a window-manager message) means
    // for this window.
    enum class Change { none, destroyed };
    Change classify(const SDL_SysWMmsg& message) const;

    // Whether the window is known to be gone (its destroy notice or an X
    // error naming it was seen).
    bool destroyed() const;
    // Asks the server (one round trip): false when the window no longer
    // exists. SDL waits for the map notice when it shows a window, which
    // never comes for a destroyed one.
    bool exists() const;

private:
    void* m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_root = 0;
    unsigned long m_resource_manager = 0;
};

// The root window's property changes, read on a connection and a thread of
// their own. A window manager changes root properties all the time (the
// active window, the client list, the desktops); selected on SDL's
// connection, each one would wake the window's loop.
class ResourceWatch {
public:
    // Stops the thread and closes the connection.
    ~ResourceWatch();
    ResourceWatch(const ResourceWatch&) = delete;
    ResourceWatch& operator=(const ResourceWatch&) = delete;

private:
    ResourceWatch() = default;
    void run();

    void* m_display = nullptr;
    unsigned long m_root = 0;
    unsigned long m_resource_manager = 0;
    Fd m_stop;
    std::function<void()> m_on_change;
    std::thread m_thread;
    friend class X11Window;
};

}  // namespace brelvane
