/*
 * Parks wait handlers by id and posts each to its executor when its wait ends. remove and take_all
 * both take handlers out of the map, so a wait that is woken and cancelled at once completes a
 * single time.
 */
#include "base/readiness_wait.h"

namespace brelvane {

namespace detail {

void complete_waiter(WaitHandler handler, error_code ec)
{
    auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::blocking.never);
    ex.execute([handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
}

uint64_t WaiterList::add(WaitHandler handler)
{
    uint64_t id = m_next_id++;
    m_waiters.emplace(id, std::move(handler));
    return id;
}

std::optional<WaitHandler> WaiterList::remove(uint64_t id)
{
    // Empty when a wake took the handler first; the cancelling side then completes nothing.
    auto node = m_waiters.extract(id);
    if (!node)
        return std::nullopt;
    return std::move(node.mapped());
}

std::vector<WaitHandler> WaiterList::take_all()
{
    std::vector<WaitHandler> out;
    out.reserve(m_waiters.size());
    for (auto& entry : m_waiters)
        out.push_back(std::move(entry.second));
    m_waiters.clear();
    return out;
}

}  // namespace detail

}  // namespace brelvane
