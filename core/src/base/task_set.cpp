#include "base/task_set.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brelvane {

namespace detail {

struct TaskSetState {
    std::mutex mutex;
    uint64_t next_id = 0;
    std::unordered_map<uint64_t, Task<void>> tasks;
    // Tasks that ended before their handle was put in; the spawn then
    // leaves it out.
    std::unordered_set<uint64_t> ended_early;

    void leave(uint64_t id)
    {
        std::lock_guard lock(mutex);
        if (tasks.erase(id) == 0)
            ended_early.insert(id);
    }
};

}  // namespace detail

namespace {

// Leaves the set when the frame goes: after the work returned, threw or was
// aborted, and also when a runtime that never ran it is torn down.
asio::awaitable<void> leave_when_done(
    std::weak_ptr<detail::TaskSetState> set, uint64_t id, asio::awaitable<void> work)
{
    struct Leave {
        std::weak_ptr<detail::TaskSetState> set;
        uint64_t id;
        ~Leave()
        {
            if (auto state = set.lock())
                state->leave(id);
        }
    } leave { std::move(set), id };
    co_await std::move(work);
}

}  // namespace

TaskSet::TaskSet() : m_state(std::make_shared<detail::TaskSetState>()) {}

Task<void> TaskSet::spawn(asio::any_io_executor ex, asio::awaitable<void> work, std::string context)
{
    uint64_t id = 0;
    {
        std::lock_guard lock(m_state->mutex);
        id = m_state->next_id++;
    }
    // Not spawned under the lock: the task may end, and leave, on another
    // thread before this returns.
    auto task = brelvane::spawn(std::move(ex), leave_when_done(m_state, id, std::move(work)), std::move(context));
    std::lock_guard lock(m_state->mutex);
    if (m_state->ended_early.erase(id) == 0)
        m_state->tasks.emplace(id, task);
    return task;
}

std::vector<Task<void>> TaskSet::running() const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<Task<void>> out;
    out.reserve(m_state->tasks.size());
    for (const auto& [id, task] : m_state->tasks)
        out.push_back(task);
    return out;
}

size_t TaskSet::size() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->tasks.size();
}

}  // namespace brelvane
