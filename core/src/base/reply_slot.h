// One-shot reply slots: the answer to one request, or word that none will
// come.
#pragma once

#include "base/readiness_wait.h"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelvane {

// One-shot reply slot: one value, or "dropped without a reply" when the
// sending end goes away unused.

template <class T>
class ReplySlot;

namespace detail {

// Shared by the sender and the slot. done turns true once, under mutex, in the same step that
// stores value.
template <class T>
struct ReplyState {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    WaiterList waiters;

    // The first call wins and later ones change nothing. An empty v still sets done, so waiters
    // wake and find no value.
    void settle(std::optional<T> v)
    {
        std::unique_lock lock(mutex);
        if (done)
            return;
        done = true;
        value = std::move(v);
        // Taken under the lock, after done is set: a wait that starts later sees done and does not
        // park. Waking follows the unlock because resumed waiters lock this mutex again.
        auto handlers = waiters.take_all();
        lock.unlock();
        wake_all(std::move(handlers));
    }
};

// state is taken by value so the coroutine owns a reference even if the slot goes away before the
// wait starts.
template <class T>
asio::awaitable<void> reply_wait(std::shared_ptr<ReplyState<T>> state)
{
    // Read before the move below, since arguments are evaluated in no fixed order.
    auto* s = state.get();
    co_await async_wait_ready(std::move(state), [s] { return s->done; }, asio::use_awaitable);
}

}  // namespace detail

template <class T>
class ReplySender {
public:
    ReplySender(ReplySender&&) = default;
    ReplySender& operator=(ReplySender&& other)
    {
        // The old request is settled as dropped before the new state is taken; without the check,
        // self-assignment would drop its own request.
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~ReplySender() { drop(); }

    void send(T value)
    {
        // Emptying m_state first makes a second send, and the drop in the destructor, do nothing.
        if (auto state = std::exchange(m_state, nullptr))
            state->settle(std::move(value));
    }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplySlot<U>> make_reply_slot();
    explicit ReplySender(std::shared_ptr<detail::ReplyState<T>> state) : m_state(std::move(state)) {}
    void drop()
    {
        if (auto state = std::exchange(m_state, nullptr))
            state->settle(std::nullopt);
    }
    std::shared_ptr<detail::ReplyState<T>> m_state;
};

template <class T>
class ReplySlot {
public:
    bool is_done() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }
    // The reply, or none when the sender was dropped (or nothing came yet).
    std::optional<T> take()
    {
        std::lock_guard lock(m_state->mutex);
        // Moves the value out, so a second take gives none while is_done stays true.
        return std::exchange(m_state->value, std::nullopt);
    }
    asio::awaitable<void> wait_ready() const { return detail::reply_wait(m_state); }

private:
    template <class U>
    friend std::pair<ReplySender<U>, ReplySlot<U>> make_reply_slot();
    explicit ReplySlot(std::shared_ptr<detail::ReplyState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::ReplyState<T>> m_state;
};

template <class T>
std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot()
{
    auto state = std::make_shared<detail::ReplyState<T>>();
    return { ReplySender<T>(state), ReplySlot<T>(state) };
}

}  // namespace brelvane
