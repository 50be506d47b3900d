// An asynchronous reader/writer lock.
#pragma once

#include "base/readiness_wait.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace brelvane {

// AsyncGate: an asynchronous reader/writer lock whose waiters suspend instead
// of blocking a runtime thread. Writers go first: a waiting writer holds off
// new readers. Guards release on destruction, so a guard won by the loser of
// a race is released at once. Copies share the gate.

namespace detail {

// The mutex guards all the other fields. A held gate has either writer set or readers above zero,
// not both. waiting_writers counts writers that found the gate busy and have not yet left
// acquire_write.
struct GateState {
    std::mutex mutex;
    size_t readers = 0;
    bool writer = false;
    size_t waiting_writers = 0;
    WaiterList waiters;

    // Ends one hold and wakes all waiters rather than picking one; each checks the gate again and
    // may have to wait anew. The handlers are taken under the mutex but run after the unlock, so
    // none of them meets it still held.
    void release(bool was_writer)
    {
        std::unique_lock lock(mutex);
        if (was_writer)
            writer = false;
        else
            readers -= 1;
        auto handlers = waiters.take_all();
        lock.unlock();
        wake_all(std::move(handlers));
    }
};

}  // namespace detail

class GateGuard {
public:
    GateGuard() = default;
    GateGuard(GateGuard&& other) noexcept
        : m_state(std::move(other.m_state))
        , m_writer(other.m_writer)
    {
    }
    GateGuard& operator=(GateGuard&& other) noexcept
    {
        if (this != &other) {
            // The current hold must go first: overwriting m_state would lose it, and its reader
            // count or writer flag would then block the gate for good.
            unlock();
            m_state = std::move(other.m_state);
            m_writer = other.m_writer;
        }
        return *this;
    }
    ~GateGuard() { unlock(); }

    bool owns() const { return m_state != nullptr; }
    void unlock()
    {
        // Nulling m_state before the release makes a second unlock(), or the destructor after one,
        // do nothing. A moved-from guard is null in the same way.
        if (auto state = std::exchange(m_state, nullptr))
            state->release(m_writer);
    }

private:
    friend class AsyncGate;
    GateGuard(std::shared_ptr<detail::GateState> state, bool writer)
        : m_state(std::move(state))
        , m_writer(writer)
    {
    }
    std::shared_ptr<detail::GateState> m_state;
    bool m_writer = false;
};

class AsyncGate {
public:
    AsyncGate() : m_state(std::make_shared<detail::GateState>()) {}

    std::optional<GateGuard> try_read() const
    {
        std::lock_guard lock(m_state->mutex);
        // A task that holds a read guard must not await a second one: with a writer queued
        // between, each would wait for the other.
        if (m_state->writer || m_state->waiting_writers > 0)
            return std::nullopt;
        m_state->readers += 1;
        return GateGuard(m_state, false);
    }

    std::optional<GateGuard> try_write() const
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->writer || m_state->readers > 0)
            return std::nullopt;
        m_state->writer = true;
        return GateGuard(m_state, true);
    }

    // The state is passed by value into a static coroutine, so its frame keeps the gate alive even
    // if this AsyncGate is gone before the awaitable runs.
    asio::awaitable<GateGuard> read() const { return acquire_read(m_state); }
    asio::awaitable<GateGuard> write() const { return acquire_write(m_state); }

private:
    static asio::awaitable<GateGuard> acquire_read(std::shared_ptr<detail::GateState> state)
    {
        AsyncGate gate(state);
        for (;;) {
            if (auto guard = gate.try_read())
                co_return std::move(*guard);
            auto* s = state.get();
            co_await detail::async_wait_ready(state, [s] { return !s->writer && s->waiting_writers == 0; }, asio::use_awaitable);
        }
    }

    static asio::awaitable<GateGuard> acquire_write(std::shared_ptr<detail::GateState> state)
    {
        {
            // The test and the count share one lock, so a release cannot slip between them
            // unnoticed.
            std::lock_guard lock(state->mutex);
            if (!state->writer && state->readers == 0) {
                state->writer = true;
                co_return GateGuard(state, true);
            }
            state->waiting_writers += 1;
        }
        // However this coroutine leaves (acquired, cancelled, destroyed), it
        // stops counting as a waiting writer and lets readers re-check.
        struct Waiting {
            detail::GateState* state;
            ~Waiting()
            {
                // The wake matters when a writer gives up: with one reader inside, a queued writer
                // and a second reader waiting, cancelling the writer takes the count from 1 to 0,
                // and the second reader can join the first.
                std::unique_lock lock(state->mutex);
                state->waiting_writers -= 1;
                auto handlers = state->waiters.take_all();
                lock.unlock();
                detail::wake_all(std::move(handlers));
            }
        } waiting { state.get() };
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->writer && state->readers == 0) {
                    // Set while this writer is still counted, so no reader gets in between. The
                    // inner lock ends before Waiting's destructor takes the same mutex.
                    state->writer = true;
                    co_return GateGuard(state, true);
                }
            }
            auto* s = state.get();
            // waiting_writers is left out because this coroutine is itself counted there; testing
            // it would keep the writer waiting on itself.
            co_await detail::async_wait_ready(state, [s] { return !s->writer && s->readers == 0; }, asio::use_awaitable);
        }
    }

    explicit AsyncGate(std::shared_ptr<detail::GateState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::GateState> m_state;
};

}  // namespace brelvane
