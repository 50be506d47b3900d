/*
 * Keeps one process-wide path behind a mutex, written at most once, and prefers it to the
 * /proc/self/exe link, which is read afresh on each call that needs it.
 */
#include "base/executable_path.h"

#include "base/utf8.h"

#include <mutex>
#include <system_error>

namespace brelvane {

namespace {

std::mutex g_executable_mutex;
std::optional<std::filesystem::path> g_executable_path;

}  // namespace

std::optional<std::filesystem::path> current_executable_path()
{
    if (auto recorded = recorded_executable_path())
        return recorded;
    std::error_code ec;
    // The error_code form reports a failed read as none instead of throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    return path;
}

std::string current_executable_text()
{
    auto path = current_executable_path();
    return path ? lossy_utf8(path->native()) : std::string();
}

bool record_executable_path(std::filesystem::path path)
{
    std::lock_guard lock(g_executable_mutex);
    // The first record wins, even over a different later path.
    if (g_executable_path)
        return false;
    g_executable_path = std::move(path);
    return true;
}

std::optional<std::filesystem::path> recorded_executable_path()
{
    std::lock_guard lock(g_executable_mutex);
    return g_executable_path;
}

}  // namespace brelvane
