// The readiness wait every asynchronous type of base/ is built on, and the
// names every coroutine of the program uses (`asio`, `error_code`, the `||`
// and `&&` of awaitables).
//
// Every wait here is a readiness wait: it completes when something became
// true and carries no data. Values are taken afterwards with a `try_*` call.
// That keeps waits safe to race against each other with `||`: the loser of a
// race never swallows a queued item or a reply.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace brelvane {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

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

}  // namespace brelvane
