// Tasks: the one way to start a coroutine (`spawn`), and the handle through
// which any number of waiters, on any thread, await its result.
#pragma once

#include "base/readiness_wait.h"
#include "base/result.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace brelvane {

// Task<T>: the handle of a spawned coroutine. The result is shared; any number
// of waiters, on any thread, can await it.

template <class T>
class Task;

namespace detail {

template <class T>
struct TaskState {
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::optional<Result<T>> result;
    WaiterList waiters;
    asio::cancellation_signal signal;
    asio::strand<asio::any_io_executor> strand;
    std::string context;

    explicit TaskState(asio::any_io_executor ex, std::string ctx)
        : strand(asio::make_strand(std::move(ex)))
        , context(std::move(ctx))
    {
    }

    void finish(Result<T> value)
    {
        std::unique_lock lock(mutex);
        result.emplace(std::move(value));
        auto handlers = waiters.take_all();
        lock.unlock();
        finished_cv.notify_all();
        wake_all(std::move(handlers));
    }
};

// The text a failed task leaves behind, logged once.
Error task_failure(std::string_view context, std::exception_ptr error);

template <class T>
asio::awaitable<Result<T>> task_wait(std::shared_ptr<TaskState<T>> state)
{
    co_await async_wait_ready(state, [s = state.get()] { return s->result.has_value(); }, asio::use_awaitable);
    std::lock_guard lock(state->mutex);
    co_return *state->result;
}

}  // namespace detail

template <class T>
class Task {
public:
    Task() = default;

    bool valid() const { return m_state != nullptr; }

    bool is_finished() const
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->result.has_value();
    }

    // The task's value, or a failure when it threw or was aborted.
    asio::awaitable<Result<T>> wait() const { return detail::task_wait(m_state); }

    // Blocks the calling thread. Never call it on a runtime worker.
    Result<T> wait_blocking() const
    {
        std::unique_lock lock(m_state->mutex);
        m_state->finished_cv.wait(lock, [&] { return m_state->result.has_value(); });
        return *m_state->result;
    }

    // Asks the coroutine to stop at its next suspension point.
    void abort() const
    {
        asio::post(m_state->strand, [state = m_state] { state->signal.emit(asio::cancellation_type::terminal); });
    }

private:
    template <class U>
    friend Task<U> spawn(asio::any_io_executor, asio::awaitable<U>, std::string);

    explicit Task(std::shared_ptr<detail::TaskState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::TaskState<T>> m_state;
};

// The one way to start a task: runs `work` on its own strand of `ex`. An
// exception that escapes the coroutine is logged as one "context: message"
// line and becomes the task's failure; it never vanishes.
template <class T>
Task<T> spawn(asio::any_io_executor ex, asio::awaitable<T> work, std::string context)
{
    auto state = std::make_shared<detail::TaskState<T>>(std::move(ex), std::move(context));
    auto slot = state->signal.slot();
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(state->strand, std::move(work),
            asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                if (error)
                    state->finish(detail::task_failure(state->context, error));
                else
                    state->finish(Result<void>());
            }));
    } else {
        asio::co_spawn(state->strand, std::move(work),
            asio::bind_cancellation_slot(slot, [state](std::exception_ptr error, T value) {
                if (error)
                    state->finish(detail::task_failure(state->context, error));
                else
                    state->finish(Result<T>(std::move(value)));
            }));
    }
    return Task<T>(std::move(state));
}

}  // namespace brelvane
