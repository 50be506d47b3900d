// Shared by the tests: one runtime per test program and a way to run a
// coroutine to its end from the test's thread.
#pragma once

#include "runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace brelvane::testing {

inline Runtime& test_runtime()
{
    static Runtime runtime(2, 2);
    return runtime;
}

inline asio::any_io_executor test_executor() { return test_runtime().executor(); }

// Runs `work` on the test runtime and gives its value; a failure of the task
// fails the test.
template <class T>
T run(asio::awaitable<T> work)
{
    auto result = block_on(test_runtime(), std::move(work));
    if (!result.has_value()) {
        ADD_FAILURE() << "task failed: " << result.error().message;
        if constexpr (!std::is_void_v<T>)
            return T {};
        else
            return;
    }
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Polls `condition` for up to `limit`; for processes and files that change on
// their own schedule. Never used to assert how fast something is.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// Gone from the process table: exited and reaped (a zombie still has an entry).
inline bool process_gone(int pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

inline std::string fixture(const std::string& name) { return std::string(BRELVANE_FIXTURES_DIR) + "/" + name; }

// A fresh private folder for one test, removed at the end.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvane-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace brelvane::testing
