// What several view tests start from: sample states and the driver with the
// pages' clock held still.
#pragma once

#include "window/ui/main_pages.h"
#include "window_driver.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelvane {

// Three agents to choose from, Claude Code the current one; the one named
// `ready` (none when empty) is ready.
inline Snapshot agents_to_choose(std::string_view ready = {})
{
    Snapshot s;
    s.host.agent.id = "claude";
    s.host.agent.label = "Claude Code";
    for (auto [id, label] : {std::pair {"claude", "Claude Code"}, {"codex", "Codex"}, {"antigravity", "Antigravity"}}) {
        AgentRow row;
        row.id = id;
        row.label = label;
        row.vendor = "Vendor";
        row.account = "Plan";
        row.ready = !ready.empty() && std::string_view(id) == ready;
        s.host.agents.push_back(row);
    }
    return s;
}

// The window driver with the pages' clock at `Now` (Unix milliseconds) in
// UTC for every test.
template <uint64_t Now>
class ClockedPagesTest : public WindowDriverTest {
protected:
    void SetUp() override
    {
        WindowDriverTest::SetUp();
        set_page_clock(PageClock {Now, 0});
    }
    void TearDown() override
    {
        set_page_clock(std::nullopt);
        WindowDriverTest::TearDown();
    }
};

}  // namespace brelvane
