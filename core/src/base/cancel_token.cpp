/*
 * Cancelling sets a flag once under the mutex, wakes the waiters, then walks down to the children,
 * which are held weakly. child() takes the same mutex, so a new child either starts cancelled or
 * is listed in time to be reached.
 */
#include "base/cancel_token.h"

namespace brelvane {

CancelToken::CancelToken() : m_state(std::make_shared<State>()) {}

void CancelToken::cancel_state(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    if (state->cancelled)
        return;
    state->cancelled = true;
    auto handlers = state->waiters.take_all();
    auto children = std::move(state->children);
    // Unlocked before waking and descending, so no parent's mutex is held while a child's is
    // taken.
    lock.unlock();
    detail::wake_all(std::move(handlers));
    for (auto& weak : children)
        if (auto child = weak.lock())
            cancel_state(child);
}

void CancelToken::cancel() const { cancel_state(m_state); }

bool CancelToken::is_cancelled() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->cancelled;
}

asio::awaitable<void> CancelToken::wait() const
{
    auto* s = m_state.get();
    return detail::async_wait_ready(m_state, [s] { return s->cancelled; }, asio::use_awaitable);
}

CancelToken CancelToken::child() const
{
    auto child = std::make_shared<State>();
    std::lock_guard lock(m_state->mutex);
    if (m_state->cancelled) {
        child->cancelled = true;
    } else {
        // Dropping dead children here keeps a long-lived parent's list from growing without end.
        std::erase_if(m_state->children, [](const auto& weak) { return weak.expired(); });
        m_state->children.push_back(child);
    }
    return CancelToken(std::move(child));
}

}  // namespace brelvane
