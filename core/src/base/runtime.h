// The process's asynchronous runtime: one io_context run by worker threads
// named "brelvane", and a separate pool for blocking work. A handler that
// throws is logged and its worker runs on.
#pragma once

#include "base/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

namespace brelvane {

class Runtime {
public:
    explicit Runtime(unsigned workers = 2, unsigned blocking_threads = 4);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::any_io_executor executor() { return m_io.get_executor(); }
    asio::io_context& io() { return m_io; }
    asio::thread_pool& blocking() { return m_blocking; }

    // Stops the workers and the blocking pool and waits for their threads;
    // pending tasks are dropped. Called on a worker it does not wait: the
    // destructor, which must not run on a worker, joins them.
    void shutdown();

    // An executor of some live runtime of this process, for work that must be
    // scheduled from a plain thread with no runtime at hand.
    static std::optional<asio::any_io_executor> any_executor();

    // The runtime whose worker is the calling thread; none on any other
    // thread (the blocking pool, a test's own io_context).
    static Runtime* current();

private:
    void run_worker();

    asio::io_context m_io;
    asio::executor_work_guard<asio::io_context::executor_type> m_work;
    asio::thread_pool m_blocking;
    std::vector<std::thread> m_workers;
    std::atomic<bool> m_stopping { false };
    std::mutex m_join_mutex;
};

namespace detail {

template <class Fn>
auto call_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>>
{
    co_return fn();
}

}  // namespace detail

// Runs `fn` on the blocking pool and resumes the caller on its own executor.
// A blocking job cannot be stopped, so the caller's cancellation is not
// passed on: Asio would raise it inside the pool's coroutine after `fn`
// returned, where nothing catches it. g++ 12 destroys an aggregate or lambda
// temporary twice when a co_await falls inside its full-expression, so the
// work is built as a named coroutine first, never as a lambda in the co_await.
template <class Fn>
auto run_blocking(asio::thread_pool& pool, Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>>
{
    auto work = detail::call_blocking(std::move(fn));
    co_return co_await asio::co_spawn(pool.get_executor(), std::move(work),
        asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

// Runs `fn` on the blocking pool of the runtime whose worker calls it, for
// code that has no pool at hand (a provider's turn); on any other thread it
// runs in place, which blocks no worker.
template <class Fn>
auto run_blocking(Fn fn) -> asio::awaitable<std::invoke_result_t<Fn>>
{
    Runtime* runtime = Runtime::current();
    if (!runtime)
        co_return fn();
    auto work = run_blocking(runtime->blocking(), std::move(fn));
    co_return co_await std::move(work);
}

// Sleeps on a runtime timer; cancellable like any wait.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration);

// Runs `work` on the runtime and blocks the calling thread until it ends.
// For `main` and for tests; never call it on a runtime worker.
template <class T>
Result<T> block_on(Runtime& runtime, asio::awaitable<T> work, std::string context = "task")
{
    return spawn(runtime.executor(), std::move(work), std::move(context)).wait_blocking();
}

}  // namespace brelvane
