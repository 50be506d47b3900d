// Unbounded queues with counted senders, and the fenced sender through which
// a plain thread pushes into a runtime that may end before it.
#pragma once

#include "base/readiness_wait.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace brelvane {

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_unbounded_queue();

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

}  // namespace brelvane
