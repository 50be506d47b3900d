// The scripted `agy` of the Antigravity tests: a folder with the program
// linked as "agy", its scenario and the logs of its processes.
#pragma once

#include "providers/antigravity/antigravity_acp.h"
#include "test_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane::testing {

// What one scripted process wrote down about itself: start holds the object from its start line,
// received the messages it was sent, in file order. start stays null until a start line was read.
struct ProcessLog {
    nlohmann::json start;
    std::vector<nlohmann::json> received;

    std::vector<nlohmann::json> requests(std::string_view method) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& message : received) {
            // The default "" lets a message without a method, such as an answer, pass through as
            // no match instead of throwing.
            if (message.value("method", "") == method)
                out.push_back(message);
        }
        return out;
    }
    size_t count_prefix(std::string_view prefix) const
    {
        size_t n = 0;
        for (const auto& message : received)
            n += message.value("method", "").starts_with(prefix) ? 1 : 0;
        return n;
    }
};

// A folder with the scripted program linked as "agy", its scenario, the logs
// of its processes and the provider folder.
class FakeAgy {
public:
    // The order matters: the link and the scenario both go into bin(), so that folder has to exist
    // first.
    explicit FakeAgy(nlohmann::json scenario = nlohmann::json::object())
    {
        std::filesystem::create_directories(bin());
        std::filesystem::create_symlink(fixture("fake_agy.py"), executable());
        std::filesystem::create_directories(workspace());
        set_scenario(std::move(scenario));
    }
    std::filesystem::path bin() const { return m_dir.path() / "bin"; }
    std::string executable() const { return (bin() / "agy").string(); }
    std::string workspace() const { return (m_dir.path() / "workspace").string(); }
    std::filesystem::path provider_dir() const { return m_dir.path() / "providers" / "antigravity"; }
    std::filesystem::path root() const { return m_dir.path(); }
    void set_scenario(const nlohmann::json& scenario) const { write_text(bin() / "scenario.json", scenario.dump()); }
    void touch(std::string_view name) const { write_text(bin() / name, ""); }
    bool exists(std::string_view name) const { return std::filesystem::exists(bin() / name); }

    std::vector<ProcessLog> processes() const
    {
        std::vector<ProcessLog> logs;
        for (const auto& entry : std::filesystem::directory_iterator(bin())) {
            if (!entry.path().filename().string().starts_with("log-"))
                continue;
            ProcessLog log;
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                // Tests read the logs while the process still writes them. With exceptions off, a
                // half-written line parses to a discarded value, which contains neither key and is
                // skipped.
                nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
                if (value.contains("start"))
                    log.start = value["start"];
                else if (value.contains("in"))
                    log.received.push_back(value["in"]);
            }
            // A log without a complete start line is left out, so a test that polls for a process
            // can rely on its pid and environment.
            if (log.start.is_object())
                logs.push_back(std::move(log));
        }
        // Directory order is unspecified. Sorting by pid gives logs[0] and logs[1] a fixed
        // meaning, the earlier process first as long as pids grow.
        std::sort(logs.begin(), logs.end(), [](const auto& a, const auto& b) { return a.start["pid"] < b.start["pid"]; });
        return logs;
    }
    // A wrong count fails the test but still returns a log, empty if there is none, so the caller
    // runs on.
    ProcessLog only_process() const
    {
        auto all = processes();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? ProcessLog {} : all.front();
    }
    // Every line of every process log, for the protocol schema check.
    void keep_messages() const
    {
        // Unset and empty both turn this off. The file is opened for appending, so the messages of
        // many tests gather in it.
        const char* keep = std::getenv("BRELVANE_ACP_MESSAGES");
        if (!keep || !*keep)
            return;
        std::ofstream out(keep, std::ios::app);
        for (auto& log : processes())
            for (auto& message : log.received)
                out << message.dump() << "\n";
    }

private:
    TempDir m_dir;
};

// Limits a test should not reach are 10 seconds, while the silence check and the kill grace are
// short enough to wait for. Fields not set here, such as idle, keep their defaults.
inline AntigravityConfig fast_config()
{
    AntigravityConfig config;
    config.request_limit = std::chrono::seconds(10);
    config.silence_limit = std::chrono::seconds(10);
    config.silence_check = std::chrono::milliseconds(50);
    config.cancel_grace = std::chrono::seconds(10);
    config.kill_grace = std::chrono::milliseconds(300);
    return config;
}

}  // namespace brelvane::testing
