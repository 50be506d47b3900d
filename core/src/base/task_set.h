// The tasks an owner must be able to stop at its end. A task leaves the set
// by itself when it ends, however it ends, so a finished task costs nothing
// and a spawn never looks at the others: a flood of short tasks stays linear.
#pragma once

#include "base/task.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace brelvane {

namespace detail {
struct TaskSetState;
}

class TaskSet {
public:
    TaskSet();
    TaskSet(const TaskSet&) = delete;
    TaskSet& operator=(const TaskSet&) = delete;

    // Spawns `work` on `ex` (as `spawn` does) and keeps its handle until the
    // task ends.
    Task<void> spawn(asio::any_io_executor ex, asio::awaitable<void> work, std::string context);

    // The handles of the tasks still running; they stay in the set.
    std::vector<Task<void>> running() const;
    size_t size() const;

private:
    std::shared_ptr<detail::TaskSetState> m_state;
};

}  // namespace brelvane
