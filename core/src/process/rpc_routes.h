// The turns waiting on one kept agent process, by the id the agent gives the
// session (or thread) each runs in: the notifications the process sends
// reach their turn through its queue. Each route carries the identity of the
// turn that added it, so a turn that ends removes its own route and never a
// newer turn's on the same id. A queue is closed only after the lock is
// released.
#pragma once

#include "base/queue.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brelvane {

template <class Message>
class RpcRoutes {
public:
    // Registers `sender` for `id`, replacing (and closing) another turn's
    // route; gives the new route's identity.
    uint64_t add(const std::string& id, QueueSender<Message> sender)
    {
        std::optional<Route> replaced;
        std::lock_guard lock(m_mutex);
        uint64_t turn = m_next_turn++;
        auto it = m_routes.find(id);
        if (it == m_routes.end()) {
            m_routes.emplace(id, Route { turn, std::move(sender) });
        } else {
            replaced.emplace(std::move(it->second));
            it->second = Route { turn, std::move(sender) };
        }
        return turn;
    }

    // Removes the route of `id` only when it is still the one `turn` added.
    void remove(const std::string& id, uint64_t turn)
    {
        std::optional<Route> removed;
        std::lock_guard lock(m_mutex);
        auto it = m_routes.find(id);
        if (it == m_routes.end() || it->second.turn != turn)
            return;
        removed.emplace(std::move(it->second));
        m_routes.erase(it);
    }

    // Hands `make()` to the route of `id`; when there is none the message is
    // neither made nor kept. Never waits.
    template <class Make>
    void send(const std::string& id, Make make)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_routes.find(id);
        if (it != m_routes.end())
            it->second.sender.push(make());
    }

    // Closes every route, for a process that is gone: each turn sees its
    // queue end.
    void close_all()
    {
        std::map<std::string, Route> routes;
        std::lock_guard lock(m_mutex);
        routes.swap(m_routes);
    }

private:
    struct Route {
        uint64_t turn = 0;
        QueueSender<Message> sender;
    };

    std::mutex m_mutex;
    uint64_t m_next_turn = 1;
    std::map<std::string, Route> m_routes;
};

}  // namespace brelvane
