// The asynchronous toolkit every module uses: cancellation tokens, task
// handles awaitable from anywhere, unbounded queues with counted senders,
// one-shot reply slots and an asynchronous once-cell.
//
// Every wait here is a readiness wait: it completes when something became
// true and carries no data. Values are taken afterwards with a `try_*` call.
// That keeps waits safe to race against each other with `||`: the loser of a
// race never swallows a queued item or a reply.
#pragma once

#include "base/result.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brelvane {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

// One stderr line, "context: message". The only diagnostic channel of the core.
void log_line(std::string_view context, std::string_view message);

// What a caught exception says, for such a line.
std::string exception_text(std::exception_ptr error);

namespace detail {

using WaitHandler = asio::any_completion_handler<void(error_code)>;

// Hands a stored handler to its own executor; never runs it inline, so it is
// safe to call right after releasing a lock.
void complete_waiter(WaitHandler handler, error_code ec);

// Parked readiness waiters of one shared record. Used under the record's lock.
class WaiterList {
public:
    uint64_t add(WaitHandler handler);
    std::optional<WaitHandler> remove(uint64_t id);
    std::vector<WaitHandler> take_all();
    bool empty() const { return m_waiters.empty(); }

private:
    uint64_t m_next_id = 1;
    // Node-based: removing one waiter never move-assigns the others (Boost
    // 1.81's any_completion_handler move assignment wraps the handler in a new
    // one that binds a cancellation slot which may be gone).
    std::map<uint64_t, WaitHandler> m_waiters;
};

inline void wake_all(std::vector<WaitHandler> handlers)
{
    for (auto& handler : handlers)
        complete_waiter(std::move(handler), {});
}

// A parked waiter. The executor of a type-erased handler cannot carry
// blocking.never, so a waiter woken from its own strand would resume inline,
// inside its waker; the preference is bound while the executor type is known.
template <class Handler>
WaitHandler erase_waiter(Handler handler)
{
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    return WaitHandler(asio::bind_executor(std::move(ex), std::move(handler)));
}

// Waits until `ready()` holds. `Owner` has a `std::mutex mutex` and a
// `WaiterList waiters`; `ready` is evaluated under that lock. Whoever makes
// `ready()` true takes `waiters.take_all()` under the lock and wakes them
// after releasing it. A cancelled wait completes with operation_aborted.
template <class Owner, class Ready, class CompletionToken>
auto async_wait_ready(std::shared_ptr<Owner> owner, Ready ready, CompletionToken&& token)
{
    return asio::async_initiate<CompletionToken, void(error_code)>(
        [owner = std::move(owner), ready = std::move(ready)](auto handler) mutable {
            std::unique_lock lock(owner->mutex);
            if (ready()) {
                lock.unlock();
                complete_waiter(erase_waiter(std::move(handler)), {});
                return;
            }
            auto slot = asio::get_associated_cancellation_slot(handler);
            uint64_t id = owner->waiters.add(erase_waiter(std::move(handler)));
            if (slot.is_connected()) {
                slot.assign([weak = std::weak_ptr<Owner>(owner), id](asio::cancellation_type) {
                    auto strong = weak.lock();
                    if (!strong)
                        return;
                    std::unique_lock inner(strong->mutex);
                    auto parked = strong->waiters.remove(id);
                    inner.unlock();
                    if (parked)
                        complete_waiter(std::move(*parked), asio::error::operation_aborted);
                });
            }
        },
        token);
}

}  // namespace detail

// A cancellation token: shared state, idempotent cancel, child tokens that are
// cancelled with their parent. Copies share the state.
class CancelToken {
public:
    CancelToken();

    void cancel() const;
    bool is_cancelled() const;
    // Completes once the token is cancelled.
    asio::awaitable<void> wait() const;
    // A new token that is cancelled when this one is (and can be cancelled alone).
    CancelToken child() const;

private:
    struct State {
        std::mutex mutex;
        bool cancelled = false;
        detail::WaiterList waiters;
        std::vector<std::weak_ptr<State>> children;
    };
    explicit CancelToken(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    static void cancel_state(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_state;
};

// ---------------------------------------------------------------------------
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

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();
template <class T>
class ReplySender;
template <class T>
class ReplySlot;
template <class T>
std::pair<ReplySender<T>, ReplySlot<T>> make_reply_slot();

// ---------------------------------------------------------------------------
// UnboundedQueue<T>: a push never waits. The queue closes when the last
// sender is dropped; pushes are refused once the last receiver is dropped.

namespace detail {

template <class T>
struct QueueState {
    std::mutex mutex;
    std::deque<T> items;
    bool senders_gone = false;
    bool receivers_gone = false;
    WaiterList waiters;
};

template <class T>
struct QueueEnd {
    QueueEnd(std::shared_ptr<QueueState<T>> s, bool sender) : state(std::move(s)), is_sender(sender) {}
    QueueEnd(const QueueEnd&) = delete;
    QueueEnd& operator=(const QueueEnd&) = delete;
    std::shared_ptr<QueueState<T>> state;
    bool is_sender;
    ~QueueEnd()
    {
        std::unique_lock lock(state->mutex);
        std::vector<WaitHandler> handlers;
        if (is_sender) {
            state->senders_gone = true;
            handlers = state->waiters.take_all();
        } else {
            state->receivers_gone = true;
            state->items.clear();
        }
        lock.unlock();
        wake_all(std::move(handlers));
    }
};

template <class T>
asio::awaitable<void> queue_wait(std::shared_ptr<QueueState<T>> state)
{
    auto* s = state.get();
    co_await async_wait_ready(std::move(state), [s] { return !s->items.empty() || s->senders_gone; }, asio::use_awaitable);
}

}  // namespace detail

template <class T>
class QueueSender {
public:
    // False when every receiver is gone (the item is dropped).
    bool push(T item) const
    {
        auto& state = m_end->state;
        std::unique_lock lock(state->mutex);
        if (state->receivers_gone)
            return false;
        state->items.push_back(std::move(item));
        auto handlers = state->waiters.take_all();
        lock.unlock();
        detail::wake_all(std::move(handlers));
        return true;
    }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
    explicit QueueSender(std::shared_ptr<detail::QueueEnd<T>> end) : m_end(std::move(end)) {}
    std::shared_ptr<detail::QueueEnd<T>> m_end;
};

// A sender for a plain thread that may outlive the runtime of the queue's
// receiver. A push wakes the receiver's task after the queue's lock is
// released, so a push racing the runtime's end could touch a destroyed
// runtime. Here every push and the close hold one lock: once `close` has
// returned, no push of this sender reaches the runtime, which may then go.
// Closing drops this sender, so the queue closes if it was the last.
template <class T>
class FencedSender {
public:
    explicit FencedSender(QueueSender<T> sender) : m_sender(std::move(sender)) {}
    FencedSender(const FencedSender&) = delete;
    FencedSender& operator=(const FencedSender&) = delete;

    // False once closed, or when every receiver is gone.
    bool push(T item)
    {
        std::lock_guard lock(m_mutex);
        return m_sender && m_sender->push(std::move(item));
    }

    void close()
    {
        std::lock_guard lock(m_mutex);
        m_sender.reset();
    }

private:
    std::mutex m_mutex;
    std::optional<QueueSender<T>> m_sender;
};

template <class T>
class QueueReceiver {
public:
    std::optional<T> try_receive() const
    {
        auto& state = m_end->state;
        std::lock_guard lock(state->mutex);
        if (state->items.empty())
            return std::nullopt;
        T item = std::move(state->items.front());
        state->items.pop_front();
        return item;
    }

    // Moves every queued item into `out` at once.
    size_t drain_into(std::vector<T>& out) const
    {
        auto& state = m_end->state;
        std::lock_guard lock(state->mutex);
        size_t n = state->items.size();
        for (auto& item : state->items)
            out.push_back(std::move(item));
        state->items.clear();
        return n;
    }

    bool empty() const
    {
        auto& state = m_end->state;
        std::lock_guard lock(state->mutex);
        return state->items.empty();
    }

    // No item left and every sender gone.
    bool is_closed() const
    {
        auto& state = m_end->state;
        std::lock_guard lock(state->mutex);
        return state->items.empty() && state->senders_gone;
    }

    // Completes when an item is queued or the queue has closed.
    asio::awaitable<void> wait_ready() const { return detail::queue_wait(m_end->state); }

    // The next item, or none once the queue has closed and is empty. Not for
    // racing: use wait_ready() and try_receive() there.
    asio::awaitable<std::optional<T>> receive() const { return receive_from(m_end); }

private:
    template <class U>
    friend std::pair<QueueSender<U>, QueueReceiver<U>> make_unbounded_queue();
    explicit QueueReceiver(std::shared_ptr<detail::QueueEnd<T>> end) : m_end(std::move(end)) {}

    static asio::awaitable<std::optional<T>> receive_from(std::shared_ptr<detail::QueueEnd<T>> end)
    {
        QueueReceiver self(end);
        for (;;) {
            if (auto item = self.try_receive())
                co_return item;
            if (self.is_closed())
                co_return std::nullopt;
            co_await self.wait_ready();
        }
    }

    std::shared_ptr<detail::QueueEnd<T>> m_end;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue()
{
    auto state = std::make_shared<detail::QueueState<T>>();
    auto sender = std::make_shared<detail::QueueEnd<T>>(state, true);
    auto receiver = std::make_shared<detail::QueueEnd<T>>(state, false);
    return { QueueSender<T>(std::move(sender)), QueueReceiver<T>(std::move(receiver)) };
}

// ---------------------------------------------------------------------------
// One-shot reply slot: one value, or "dropped without a reply" when the
// sending end goes away unused.

namespace detail {

template <class T>
struct ReplyState {
    std::mutex mutex;
    std::optional<T> value;
    bool done = false;
    WaiterList waiters;

    void settle(std::optional<T> v)
    {
        std::unique_lock lock(mutex);
        if (done)
            return;
        done = true;
        value = std::move(v);
        auto handlers = waiters.take_all();
        lock.unlock();
        wake_all(std::move(handlers));
    }
};

template <class T>
asio::awaitable<void> reply_wait(std::shared_ptr<ReplyState<T>> state)
{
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
        if (this != &other) {
            drop();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~ReplySender() { drop(); }

    void send(T value)
    {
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

// ---------------------------------------------------------------------------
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

// ---------------------------------------------------------------------------
// AsyncGate: an asynchronous reader/writer lock whose waiters suspend instead
// of blocking a runtime thread. Writers go first: a waiting writer holds off
// new readers. Guards release on destruction, so a guard won by the loser of
// a race is released at once. Copies share the gate.

namespace detail {

struct GateState {
    std::mutex mutex;
    size_t readers = 0;
    bool writer = false;
    size_t waiting_writers = 0;
    WaiterList waiters;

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
                    state->writer = true;
                    co_return GateGuard(state, true);
                }
            }
            auto* s = state.get();
            co_await detail::async_wait_ready(state, [s] { return !s->writer && s->readers == 0; }, asio::use_awaitable);
        }
    }

    explicit AsyncGate(std::shared_ptr<detail::GateState> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::GateState> m_state;
};

}  // namespace brelvane
