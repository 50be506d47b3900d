#include "window/x11.h"

#include "base/log.h"

#include <SDL_syswm.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xresource.h>

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>

namespace brelvane {

namespace {

// Windows of this process and those of them found destroyed. Xlib reports
// errors through one handler for the whole process; it runs on the thread
// that talks to the server (the main thread) and may not call Xlib.
std::mutex windows_mutex;
std::set<unsigned long> watched_windows;
std::set<unsigned long> gone_windows;
XErrorHandler next_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* error)
{
    if (error->error_code == BadWindow || error->error_code == BadDrawable) {
        std::lock_guard lock(windows_mutex);
        if (watched_windows.contains(error->resourceid)) {
            // Our window went away under us: what SDL still asks of it fails
            // harmlessly, and the loop ends as for a destroyed window.
            gone_windows.insert(error->resourceid);
            return 0;
        }
    }
    return next_handler ? next_handler(display, error) : 0;
}

}  // namespace

void install_x_error_handler()
{
    XErrorHandler previous = XSetErrorHandler(on_x_error);
    if (previous != on_x_error)
        next_handler = previous;
}

std::optional<float> scale_from_resources(const std::string& resources)
{
    static std::once_flag xrm_ready;
    std::call_once(xrm_ready, [] { XrmInitialize(); });
    // The database matches the way the toolkits' own lookup does
    // (wildcards, classes, the last entry winning).
    XrmDatabase database = XrmGetStringDatabase(resources.c_str());
    if (!database)
        return std::nullopt;
    char* type = nullptr;
    XrmValue value {};
    std::optional<float> factor;
    if (XrmGetResource(database, "Xft.dpi", "Xft.Dpi", &type, &value) && value.addr) {
        std::string text(value.addr);
        char* end = nullptr;
        double dpi = std::strtod(text.c_str(), &end);
        bool whole = end && end != text.c_str() && std::string_view(end).find_first_not_of(" \t") == std::string_view::npos;
        if (whole && std::isfinite(dpi) && dpi > 0) {
            double quarters = std::round(dpi / 96.0 * 4.0);
            if (quarters >= 1 && quarters <= 4.0 * 64)
                factor = static_cast<float>(quarters / 4.0);
        }
    }
    XrmDestroyDatabase(database);
    return factor;
}

std::optional<float> scale_from_environment()
{
    if (SDL_GetHintBoolean(SDL_HINT_VIDEO_HIGHDPI_DISABLED, SDL_FALSE))
        return 1.0f;
    const char* gdk = std::getenv("GDK_SCALE");
    if (!gdk || !*gdk)
        return std::nullopt;
    char* end = nullptr;
    long scale = std::strtol(gdk, &end, 10);
    if (*end != '\0' || scale < 1 || scale > 64)
        return std::nullopt;
    return static_cast<float>(scale);
}

std::optional<X11Window> X11Window::attach(SDL_Window* window)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11)
        return std::nullopt;
    Display* display = info.info.x11.display;
    X11Window x11;
    x11.m_display = display;
    x11.m_window = info.info.x11.window;
    x11.m_root = DefaultRootWindow(display);
    x11.m_resource_manager = XA_RESOURCE_MANAGER;
    {
        std::lock_guard lock(windows_mutex);
        watched_windows.insert(x11.m_window);
        gone_windows.erase(x11.m_window);
    }
    // SDL selects the root window's property changes on its connection, for
    // a colour profile this window never uses; a window manager changes root
    // properties all the time, and each change would wake the main thread.
    // The resources are watched on a connection of their own
    // (`watch_resources`). SDL's other selections on the root stay.
    XWindowAttributes root {};
    if (XGetWindowAttributes(display, x11.m_root, &root) && (root.your_event_mask & PropertyChangeMask))
        XSelectInput(display, x11.m_root, root.your_event_mask & ~PropertyChangeMask);
    // SDL hands a window destroyed by another client over only as a
    // window-manager message.
    SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE);
    return x11;
}

std::unique_ptr<ResourceWatch> X11Window::watch_resources(std::function<void()> on_change) const
{
    auto* sdl_display = static_cast<Display*>(m_display);
    std::unique_ptr<ResourceWatch> watch(new ResourceWatch());
    watch->m_on_change = std::move(on_change);
    watch->m_root = m_root;
    watch->m_resource_manager = m_resource_manager;
    watch->m_stop = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    Display* display = XOpenDisplay(DisplayString(sdl_display));
    watch->m_display = display;
    if (!display || watch->m_stop.get() < 0) {
        log_line("window", "the desktop's scale is not followed: no second connection to the X server");
        return nullptr;
    }
    ::fcntl(ConnectionNumber(display), F_SETFD, FD_CLOEXEC);
    // Selected before the caller reads the scale, so no change falls in
    // between; the round trip makes the selection take effect now.
    XSelectInput(display, m_root, PropertyChangeMask);
    XSync(display, False);
    try {
        watch->m_thread = std::thread([raw = watch.get()] { raw->run(); });
    } catch (const std::system_error& error) {
        log_line("window", fmt::format("the desktop's scale is not followed: {}", error.what()));
        return nullptr;
    }
    return watch;
}

ResourceWatch::~ResourceWatch()
{
    if (m_thread.joinable()) {
        uint64_t one = 1;
        (void)!::write(m_stop.get(), &one, sizeof one);
        m_thread.join();
    }
    if (m_display)
        XCloseDisplay(static_cast<Display*>(m_display));
}

void ResourceWatch::run()
{
    auto* display = static_cast<Display*>(m_display);
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
    for (;;) {
        // Events already read into Xlib's queue come first; poll sees only
        // what is still in the socket.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == PropertyNotify && event.xproperty.window == m_root
                && event.xproperty.atom == m_resource_manager && m_on_change)
                m_on_change();
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        // A connection that failed is left to SDL's own, which fails with it.
        if ((fds[0].revents & (POLLERR | POLLNVAL)) || fds[0].revents == POLLHUP)
            return;
    }
}

float X11Window::desktop_scale() const
{
    if (auto forced = scale_from_environment())
        return *forced;
    auto* display = static_cast<Display*>(m_display);
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<float> factor;
    if (XGetWindowProperty(display, m_root, m_resource_manager, 0, LONG_MAX / 4, False, XA_STRING, &type, &format,
            &items, &after, &data)
            == Success
        && data) {
        if (type == XA_STRING && format == 8)
            factor = scale_from_resources(std::string(reinterpret_cast<const char*>(data), items));
        XFree(data);
    }
    return factor.value_or(1.0f);
}

X11Window::Change X11Window::classify(const SDL_SysWMmsg& message) const
{
    if (message.subsystem != SDL_SYSWM_X11)
        return Change::none;
    const XEvent& event = message.msg.x11.event;
    if (event.type == DestroyNotify && event.xdestroywindow.window == m_window) {
        std::lock_guard lock(windows_mutex);
        gone_windows.insert(m_window);
        return Change::destroyed;
    }
    return Change::none;
}

bool X11Window::destroyed() const
{
    std::lock_guard lock(windows_mutex);
    return gone_windows.contains(m_window);
}

bool X11Window::exists() const
{
    if (destroyed())
        return false;
    XWindowAttributes attributes {};
    // A destroyed window answers with an error, which the handler above
    // records.
    Status found = XGetWindowAttributes(static_cast<Display*>(m_display), m_window, &attributes);
    return found != 0 && !destroyed();
}

}  // namespace brelvane
