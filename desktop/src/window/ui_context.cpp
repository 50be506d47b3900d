/*
 * Carries work from other threads to the SDL event loop and owns the ImGui context.
 * EventProxy::post moves a UserEvent to the heap and queues its pointer; take turns that pointer
 * back into a value, and close frees those still queued. UiContext guards its repaint callback
 * with a mutex of its own.
 */
#include "window/ui_context.h"

#include <imgui.h>

#include <SDL.h>

namespace brelvane {

std::optional<Instant> instant_after(Instant now, Clock::duration delay)
{
    if (delay < Clock::duration::zero())
        delay = Clock::duration::zero();
    // Compared by subtraction, since now + delay itself could overflow; a delay of
    // Clock::duration::max() gives none here.
    if (delay > Instant::max() - now)
        return std::nullopt;
    return now + delay;
}

std::optional<EventProxy> EventProxy::create()
{
    uint32_t type = SDL_RegisterEvents(1);
    if (type == static_cast<uint32_t>(-1))
        return std::nullopt;
    auto shared = std::make_shared<Shared>();
    shared->type = type;
    return EventProxy(std::move(shared));
}

uint32_t EventProxy::event_type() const { return m_shared->type; }

bool EventProxy::post(UserEvent event) const
{
    // Held across the push, so an event accepted before close is already queued when close drains
    // the queue.
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->open)
        return false;
    SDL_Event sdl {};
    sdl.type = m_shared->type;
    auto* payload = new UserEvent(std::move(event));
    sdl.user.data1 = payload;
    // Any result but 1 means the event was not queued, so the payload is still ours to free.
    if (SDL_PushEvent(&sdl) != 1) {
        delete payload;
        return false;
    }
    return true;
}

void EventProxy::close() const
{
    std::lock_guard lock(m_shared->mutex);
    if (!m_shared->open)
        return;
    m_shared->open = false;
    SDL_Event events[32];
    // Drains in batches: 40 queued events come out as 32, then 8, then 0, which ends the loop.
    for (;;) {
        int n = SDL_PeepEvents(events, 32, SDL_GETEVENT, m_shared->type, m_shared->type);
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i)
            delete static_cast<UserEvent*>(events[i].user.data1);
    }
}

std::optional<UserEvent> EventProxy::take(uint32_t sdl_type, void* data1) const
{
    // On a mismatch data1 is left untouched; on a match the payload is freed here, so an event may
    // be taken just once.
    if (sdl_type != m_shared->type || data1 == nullptr)
        return std::nullopt;
    std::unique_ptr<UserEvent> payload(static_cast<UserEvent*>(data1));
    return std::move(*payload);
}

UiContext::UiContext()
{
    ImGuiContext* previous = ImGui::GetCurrentContext();
    m_imgui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    // Nothing of the UI's layout is saved between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    if (previous)
        ImGui::SetCurrentContext(previous);
}

UiContext::~UiContext()
{
    if (m_imgui)
        ImGui::DestroyContext(m_imgui);
}

void UiContext::make_current() const { ImGui::SetCurrentContext(m_imgui); }

void UiContext::set_repaint_callback(RepaintCallback callback)
{
    std::lock_guard lock(m_mutex);
    m_repaint = std::move(callback);
}

void UiContext::request_repaint_after(Clock::duration delay) const
{
    RepaintCallback callback;
    {
        std::lock_guard lock(m_mutex);
        callback = m_repaint;
    }
    // Called on a copy and outside the lock, so the callback may take other locks or replace
    // itself without deadlock.
    if (callback)
        callback(delay);
}

}  // namespace brelvane
