// The real brelvane-desktop driven over its standard streams: in bridge mode
// the way an agent drives it, headless the way a client does.
#pragma once

#include "test_support.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <sys/ioctl.h>

#include <map>

namespace brelvane::testing {

class BridgeProcess {
public:
    // `env` is the bridge's whole environment; PATH is "/usr/bin:/bin" unless
    // it names one, and the sanitizers' options are this program's unless it
    // names them. `program` is the executable started.
    explicit BridgeProcess(std::map<std::string, std::string> env, std::vector<std::string> args = { "--mcp-bridge" },
        std::string program = BRELVANE_DESKTOP_EXE)
    {
        int in[2], out[2];
        ::pipe2(in, O_CLOEXEC);
        ::pipe2(out, O_CLOEXEC);
        m_errors = std::filesystem::temp_directory_path() / ("bridge-stderr-" + std::to_string(::getpid()) + "-"
                       + std::to_string(reinterpret_cast<uintptr_t>(this)));
        int err = ::open(m_errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> words { std::move(program) };
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        env.emplace("PATH", "/usr/bin:/bin");
        env.merge(sanitizer_options());
        std::vector<std::string> env_words;
        for (auto& [k, v] : env)
            env_words.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& w : env_words)
            envp.push_back(w.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err, 2);
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        ::close(err);
        m_in = in[1];
        m_out = out[0];
    }
    ~BridgeProcess()
    {
        close_input();
        if (m_out >= 0)
            ::close(m_out);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove(m_errors, ec);
    }
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    void write(std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t n = ::write(m_in, bytes.data(), bytes.size());
            if (n <= 0)
                return;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }
    void send(const nlohmann::json& message) { write(message.dump() + "\n"); }
    // Stops reading its output: its next write fails.
    void close_output()
    {
        if (m_out >= 0)
            ::close(m_out);
        m_out = -1;
    }
    pid_t pid() const { return m_pid; }
    // Bytes the program wrote that wait in the pipe, unread.
    size_t unread_output() const
    {
        int n = 0;
        return m_out >= 0 && ::ioctl(m_out, FIONREAD, &n) == 0 ? static_cast<size_t>(n) : 0;
    }
    void close_input()
    {
        if (m_in >= 0)
            ::close(m_in);
        m_in = -1;
    }

    // The next line on standard output; none at its end. A bridge that says
    // nothing for a long while fails the test instead of hanging it.
    std::optional<std::string> read_line() { return read_line_within(std::chrono::minutes(1), true); }

    // The next line if one comes within `wait`.
    std::optional<std::string> read_line_within(std::chrono::milliseconds wait, bool required = false)
    {
        for (;;) {
            // Only the bytes that came since the last look: lines may be
            // tens of megabytes long.
            if (auto nl = m_buffer.find('\n', m_scanned); nl != std::string::npos) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                m_scanned = 0;
                return line;
            }
            m_scanned = m_buffer.size();
            pollfd p { m_out, POLLIN, 0 };
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) {
                if (required)
                    ADD_FAILURE() << "the program wrote nothing for " << wait.count() << " ms";
                return std::nullopt;
            }
            size_t had = m_buffer.size();
            m_buffer.resize(had + 65536);
            ssize_t n = ::read(m_out, m_buffer.data() + had, 65536);
            m_buffer.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
            if (n <= 0) {
                if (!m_buffer.empty())
                    ADD_FAILURE() << "output ends without a line break: " << m_buffer.substr(0, 200);
                return std::nullopt;
            }
        }
    }
    nlohmann::json read_message()
    {
        auto line = read_line();
        if (!line)
            return nlohmann::json();
        auto value = nlohmann::json::parse(*line, nullptr, false);
        EXPECT_FALSE(value.is_discarded()) << *line;
        return value;
    }
    // Every line up to the end of output.
    std::vector<std::string> read_all()
    {
        std::vector<std::string> lines;
        while (auto line = read_line())
            lines.push_back(*line);
        return lines;
    }
    // The exit status once it ended; -1 for a signal.
    int wait()
    {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string errors() const { return read_text(m_errors); }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
    // No line break in m_buffer before this offset.
    size_t m_scanned = 0;
    std::filesystem::path m_errors;
};

// The requests a scripted peer logged, one JSON value each. The peer may be
// appending while this reads: a last line without its line break is still
// being written and is left for the next read.
inline std::vector<nlohmann::json> peer_log(const std::filesystem::path& path)
{
    std::vector<nlohmann::json> entries;
    std::string text = read_text(path);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        if (end > start)
            entries.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    return entries;
}

inline nlohmann::json rpc(nlohmann::json id, std::string method, nlohmann::json params = nlohmann::json::object())
{
    return { { "jsonrpc", "2.0" }, { "id", std::move(id) }, { "method", std::move(method) }, { "params", std::move(params) } };
}

inline nlohmann::json tool_call(nlohmann::json id, std::string name, nlohmann::json arguments = nlohmann::json::object())
{
    return rpc(std::move(id), "tools/call", { { "name", std::move(name) }, { "arguments", std::move(arguments) } });
}

}  // namespace brelvane::testing
