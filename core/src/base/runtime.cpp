#include "base/runtime.h"

#include "base/files.h"
#include "base/log.h"

#include <boost/asio/redirect_error.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <system_error>

namespace brelvane {

namespace {

std::mutex g_runtimes_mutex;
std::vector<Runtime*> g_runtimes;

thread_local Runtime* t_worker_of = nullptr;

}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : m_work(asio::make_work_guard(m_io))
    , m_blocking(blocking_threads)
{
    // A write to a child that has exited must fail with EPIPE, not end the app.
    ::signal(SIGPIPE, SIG_IGN);
    // Set OpenSSL's base up on this thread before any worker can: its exit
    // handler is then registered before a runtime that lives until exit is,
    // so it runs after that runtime has joined its threads (a pool thread's
    // OpenSSL state is freed as it ends, which needs OpenSSL still there).
    // The configuration and the algorithms are left to the first use (a
    // digest, a TLS context, libcurl's set-up), on whatever thread it runs:
    // they touch 1.5 MB of the library that an idle app never needs. A call
    // without options does nothing at all, hence the harmless one.
    OPENSSL_init_crypto(OPENSSL_INIT_ATFORK, nullptr);
    try {
        for (unsigned i = 0; i < workers; ++i) {
            m_workers.emplace_back([this] {
                pthread_setname_np(pthread_self(), "brelvane");
                run_worker();
                // Frees what OpenSSL keeps for this thread (digests run here).
                OPENSSL_thread_stop();
            });
        }
    } catch (const std::system_error&) {
        shutdown();
        throw;
    }
    std::lock_guard lock(g_runtimes_mutex);
    g_runtimes.push_back(this);
}

Runtime::~Runtime()
{
    {
        std::lock_guard lock(g_runtimes_mutex);
        std::erase(g_runtimes, this);
    }
    shutdown();
}

void Runtime::run_worker()
{
    t_worker_of = this;
    mark_runtime_worker_thread();
    // An exception out of a handler would end this thread and, through
    // std::thread, the program. The io_context may be run again after one.
    for (;;) {
        try {
            m_io.run();
            return;
        } catch (...) {
            log_line("runtime", fmt::format("a handler failed: {}", exception_text(std::current_exception())));
        }
    }
}

void Runtime::shutdown()
{
    if (!m_stopping.exchange(true)) {
        m_work.reset();
        m_io.stop();
        m_blocking.stop();
    }
    // A worker cannot join itself, and two workers shutting down at once
    // would wait for each other: a worker only stops, the destructor joins.
    if (m_io.get_executor().running_in_this_thread())
        return;
    std::lock_guard lock(m_join_mutex);
    for (auto& worker : m_workers)
        worker.join();
    m_workers.clear();
    m_blocking.join();
}

std::optional<asio::any_io_executor> Runtime::any_executor()
{
    std::lock_guard lock(g_runtimes_mutex);
    if (g_runtimes.empty())
        return std::nullopt;
    return g_runtimes.front()->executor();
}

Runtime* Runtime::current() { return t_worker_of; }

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration)
{
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace brelvane
