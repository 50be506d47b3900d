// Cancellation: one token passed down a call chain and raced with the work.
#pragma once

#include "base/readiness_wait.h"

#include <memory>
#include <mutex>
#include <vector>

namespace brelvane {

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

}  // namespace brelvane
