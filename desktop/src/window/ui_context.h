// The immediate-mode UI context of the window process and the way other
// threads wake the event loop: user events posted through a proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

struct ImGuiContext;

namespace brelvane {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// now + delay, or none when the sum does not fit (the largest delay means
// "never").
std::optional<Instant> instant_after(Instant now, Clock::duration delay);

// What an assistive technology asks of a node of the accessibility tree.
struct AccessibilityActionRequest {
    std::string action;
    uint64_t target = 0;
    std::optional<std::string> data;
    bool operator==(const AccessibilityActionRequest&) const = default;
};

namespace user_event {
struct RepaintAt {
    Instant at;
};
struct AccessibilityTreeRequested {};
struct AccessibilityActionRequested {
    AccessibilityActionRequest request;
};
struct AccessibilityDeactivated {};
// The desktop's resources changed: the scale factor may have.
struct ResourcesChanged {};
}  // namespace user_event

// The event loop's own events, posted from any thread.
using UserEvent = std::variant<user_event::RepaintAt, user_event::AccessibilityTreeRequested,
    user_event::AccessibilityActionRequested, user_event::AccessibilityDeactivated, user_event::ResourcesChanged>;

// Posts user events into the event loop from any thread. Copies share one
// channel; once the loop has ended (`close`) posting fails quietly.
class EventProxy {
public:
    // Registers the SDL event type; call after SDL's video has started.
    static std::optional<EventProxy> create();

    // False when the loop is gone or the event queue refused the event.
    bool post(UserEvent event) const;
    // Ends posting for good and frees the user events still queued.
    void close() const;

    // The event's payload when `sdl_type` is the proxy's type; takes it over.
    std::optional<UserEvent> take(uint32_t sdl_type, void* data1) const;

    uint32_t event_type() const;

private:
    struct Shared {
        std::mutex mutex;
        bool open = true;
        uint32_t type = 0;
    };
    explicit EventProxy(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) { }
    std::shared_ptr<Shared> m_shared;
};

// The UI library's context: owns the ImGui context (used only on the main
// thread) and carries the repaint callback, which any thread may call.
class UiContext {
public:
    using RepaintCallback = std::function<void(Clock::duration delay)>;

    UiContext();
    ~UiContext();
    UiContext(const UiContext&) = delete;
    UiContext& operator=(const UiContext&) = delete;

    ImGuiContext* imgui() const { return m_imgui; }
    // Makes this context ImGui's current one (main thread).
    void make_current() const;

    void set_repaint_callback(RepaintCallback callback);
    // Asks for a frame after `delay`; any thread.
    void request_repaint_after(Clock::duration delay) const;
    void request_repaint() const { request_repaint_after(Clock::duration::zero()); }

    // UI zoom on top of the window's scale factor (main thread).
    float zoom_factor() const { return m_zoom; }
    void set_zoom_factor(float zoom) { m_zoom = zoom; }

    // Whether frames produce an accessibility tree (main thread).
    bool accessibility_enabled() const { return m_accessibility; }
    void set_accessibility_enabled(bool on) { m_accessibility = on; }

private:
    ImGuiContext* m_imgui = nullptr;
    mutable std::mutex m_mutex;
    RepaintCallback m_repaint;
    float m_zoom = 1.0f;
    bool m_accessibility = false;
};

}  // namespace brelvane
