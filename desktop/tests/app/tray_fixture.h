// A private session bus and the scripted status notifier watcher and tray
// host (fixtures/tray_host.py) on it, which reads the tray item and its menu
// and clicks them on the test's word.
#pragma once

#include "bridge/bridge_process.h"

#include <gmock/gmock.h>

namespace brelvane::testing {

// A bus daemon of its own for one test.
class PrivateBus {
public:
    PrivateBus()
        : m_daemon({}, { "--session", "--nofork", "--print-address=1", "--address=unix:dir=" + m_dir.path().string() },
              "/usr/bin/dbus-daemon")
    {
        if (auto line = m_daemon.read_line())
            address = *line;
    }

    std::string address;

private:
    TempDir m_dir;
    BridgeProcess m_daemon;
};

// The watcher and host stand-in, on the given bus.
class TrayHost {
public:
    explicit TrayHost(const std::string& address, bool host = true)
        : m_process({}, host ? std::vector<std::string> { fixture_path(), "--address", address }
                             : std::vector<std::string> { fixture_path(), "--address", address, "--no-host" },
              "/usr/bin/python3")
    {
        nlohmann::json ready = next();
        EXPECT_EQ(ready["event"], "ready") << ready;
    }

    static std::string fixture_path() { return std::string(BRELVANE_DESKTOP_FIXTURES_DIR) + "/tray_host.py"; }

    nlohmann::json next() { return m_process.read_message(); }

    // Sends a command and gives its answer; the item's change signals that
    // arrive meanwhile are passed over.
    nlohmann::json ask(const std::string& command)
    {
        m_process.write(command + "\n");
        for (;;) {
            nlohmann::json answer = next();
            if (answer.is_null() || (answer["event"] != "NewToolTip" && answer["event"] != "LayoutUpdated"))
                return answer;
        }
    }

    std::vector<nlohmann::json> layout_items()
    {
        nlohmann::json layout = ask("layout");
        EXPECT_EQ(layout["event"], "layout") << layout;
        return layout["items"].get<std::vector<nlohmann::json>>();
    }

    // The id of the menu item with this label.
    int id_of(const std::string& label)
    {
        for (const nlohmann::json& item : layout_items())
            if (item["props"].value("label", "") == label)
                return item["id"].get<int>();
        ADD_FAILURE() << "no menu item " << label;
        return -1;
    }

private:
    BridgeProcess m_process;
};

}  // namespace brelvane::testing
