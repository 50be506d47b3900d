// An asynchronous once-cell: a value made at most once at a time by whichever
// caller comes first, awaited by the others.
#pragma once

#include "base/readiness_wait.h"

#include <memory>
#include <mutex>
#include <optional>

namespace brelvane {

// AsyncOnce<T>: exactly one opener runs the initialiser; the others wait for
// its value. An opener that is cancelled or throws leaves the cell empty and
// wakes the next waiter, which then runs the initialiser itself. Copies share
// the cell.

namespace detail {

template <class T>
struct OnceState {
    std::mutex mutex;
    std::optional<T> value;
    bool running = false;
    WaiterList waiters;

    void release_runner(std::optional<T> v)
    {
        std::unique_lock lock(mutex);
        running = false;
        if (v)
            value = std::move(v);
        auto handlers = waiters.take_all();
        lock.unlock();
        wake_all(std::move(handlers));
    }
};

template <class T, class Make>
asio::awaitable<T> once_get_or_init(std::shared_ptr<OnceState<T>> state, Make make)
{
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            if (state->value)
                co_return *state->value;
            if (!state->running) {
                state->running = true;
                break;
            }
        }
        auto* s = state.get();
        co_await async_wait_ready(state, [s] { return s->value.has_value() || !s->running; }, asio::use_awaitable);
    }
    // This opener runs the initialiser; whatever way it leaves, the cell is
    // released so that the next waiter is not stuck.
    struct Guard {
        OnceState<T>* state;
        bool done = false;
        ~Guard()
        {
            if (!done)
                state->release_runner(std::nullopt);
        }
    } guard { state.get() };
    T value = co_await make();
    guard.done = true;
    state->release_runner(value);
    co_return value;
}

}  // namespace detail

template <class T>
class AsyncOnce {
public:
    AsyncOnce() : m_state(std::make_shared<detail::OnceState<T>>()) {}

    std::optional<T> get() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    // `make` is a callable giving an awaitable<T>; it runs at most once at a time.
    template <class Make>
    asio::awaitable<T> get_or_init(Make make) const
    {
        return detail::once_get_or_init<T, Make>(m_state, std::move(make));
    }

    // Empties a filled cell (the value went stale); a running initialiser is
    // left alone.
    void reset() const
    {
        std::lock_guard lock(m_state->mutex);
        m_state->value.reset();
    }

private:
    std::shared_ptr<detail::OnceState<T>> m_state;
};

}  // namespace brelvane
