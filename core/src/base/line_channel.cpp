/*
 * Producers queue lines under one mutex and a writer loop takes and writes them. After close() the
 * queued lines still drain, while abandon() discards them; both make later pushes fail.
 */
#include "base/line_channel.h"

#include <cerrno>
#include <unistd.h>

namespace brelvane {

bool LineChannel::push(std::string line)
{
    std::unique_lock lock(m_mutex);
    if (m_abandoned || m_closed)
        return false;
    m_lines.push_back(std::move(line));
    // Unlocking first spares the woken thread from blocking on the mutex.
    lock.unlock();
    m_ready.notify_one();
    return true;
}

void LineChannel::close()
{
    std::unique_lock lock(m_mutex);
    m_closed = true;
    lock.unlock();
    m_ready.notify_all();
}

std::optional<std::string> LineChannel::take()
{
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_lines.empty() || m_closed; });
    if (m_lines.empty())
        return std::nullopt;
    std::string line = std::move(m_lines.front());
    m_lines.pop_front();
    return line;
}

bool LineChannel::take_all(std::vector<std::string>& out)
{
    std::unique_lock lock(m_mutex);
    m_ready.wait(lock, [&] { return !m_lines.empty() || m_closed; });
    if (m_lines.empty())
        return false;
    for (auto& line : m_lines)
        out.push_back(std::move(line));
    m_lines.clear();
    return true;
}

void LineChannel::abandon()
{
    std::lock_guard lock(m_mutex);
    // This wakes nobody and does not close the channel, so a take() afterwards waits until
    // close().
    m_abandoned = true;
    m_lines.clear();
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure, since retrying without progress could loop forever.
        if (n <= 0)
            return false;
        // If 4 of 10 bytes were written, the next pass starts at the fifth with 6 left.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

void write_channel_lines(int fd, LineChannel& lines)
{
    while (auto line = lines.take()) {
        line->push_back('\n');
        if (!write_all(fd, *line)) {
            lines.abandon();
            return;
        }
    }
}

}  // namespace brelvane
