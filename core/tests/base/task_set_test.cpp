#include "base/cancel_token.h"
#include "base/task_set.h"
#include "test_support.h"

#include <stdexcept>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

enum class Ending { Returns, Throws, Aborted, AtOnce };

asio::awaitable<void> held(CancelToken release, Ending ending)
{
    if (ending == Ending::AtOnce)
        co_return;
    co_await release.wait();
    if (ending == Ending::Throws)
        throw std::runtime_error("thrown on purpose");
}

}  // namespace

// Every way a task can end takes it out of the set; the ones that end before
// their spawn has put their handle in (AtOnce races that) are not left behind.
TEST(TaskSet, ATaskLeavesTheSetWhenItEndsHoweverItEnds)
{
    for (Ending ending : { Ending::Returns, Ending::Throws, Ending::Aborted, Ending::AtOnce }) {
        SCOPED_TRACE(static_cast<int>(ending));
        TaskSet set;
        CancelToken release;
        std::vector<Task<void>> handles;
        for (int i = 0; i < 50; ++i)
            handles.push_back(set.spawn(test_executor(), held(release, ending), "held"));
        if (ending != Ending::AtOnce) {
            EXPECT_EQ(set.size(), 50U);
            EXPECT_EQ(set.running().size(), 50U);
        }
        if (ending == Ending::Aborted) {
            for (const auto& task : set.running())
                task.abort();
        } else {
            release.cancel();
        }
        for (const auto& task : handles)
            (void)task.wait_blocking();
        EXPECT_EQ(set.size(), 0U);
        EXPECT_TRUE(set.running().empty());
    }
}
