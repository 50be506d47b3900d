// The entry: which mode a command line selects, where the data lives, and the
// starts that end before any app runs.
#include "app/run_modes.h"
#include "app/single_instance.h"
#include "base/files.h"
#include "bridge/bridge_process.h"

#include <gmock/gmock.h>

#include <sys/un.h>

#include <cstring>

using namespace brelvane;
using namespace brelvane::testing;

TEST(RunModes, OptionsMustMatchWholeArguments)
{
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
        std::optional<std::string> smoke_dir;
        bool headless;
        bool hidden;
    };
    const std::vector<Case> cases = {
        { {}, RunMode::App, std::nullopt, false, false },
        { { "--window", "--mcp-bridge" }, RunMode::Bridge, std::nullopt, false, false },
        { { "--headless", "--window" }, RunMode::Window, std::nullopt, false, false },
        { { "--smoke=/a", "--smoke=/b" }, RunMode::Smoke, "/a", false, false },
        { { "--smoke=", "--smoke=/b" }, RunMode::Smoke, std::nullopt, false, false },
        { { "--smoke", "--smoke=/b" }, RunMode::Smoke, std::nullopt, false, false },
        { { "--smokey" }, RunMode::App, std::nullopt, false, false },
        { { "--brelvane-pdf-reader" }, RunMode::App, std::nullopt, false, false },
        { { "--Headless", "--headless2", "--hidden" }, RunMode::App, std::nullopt, false, true },
        { { "x", "--headless" }, RunMode::App, std::nullopt, true, false },
    };
    for (const auto& c : cases) {
        RunChoice choice = choose_run_mode(c.args);
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(choice.mode, c.mode);
        EXPECT_EQ(choice.smoke_dir, c.smoke_dir);
        EXPECT_EQ(choice.headless, c.headless);
        EXPECT_EQ(choice.hidden, c.hidden);
    }
}

TEST(RunModes, TheDataDirectoryFallsBackStepByStep)
{
    struct Case {
        std::optional<std::string> data_dir;
        std::optional<std::string> xdg_config;
        std::optional<std::string> home;
        std::string expected;
    };
    const std::vector<Case> cases = {
        { "/data/x", "/xdg", "/home/u", "/data/x" },
        { "relative/dir", std::nullopt, "/home/u", "relative/dir" },
        { "", "/xdg", "/home/u", "/xdg/Brelvane Desktop" },
        { std::nullopt, "", "/home/u", "/home/u/.config/Brelvane Desktop" },
        { std::nullopt, std::nullopt, std::nullopt, ".config/Brelvane Desktop" },
        { std::nullopt, std::nullopt, "/home/\xff", ".config/Brelvane Desktop" },
    };
    for (const auto& c : cases) {
        ScopedEnv data("BRELVANE_DATA_DIR", c.data_dir);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_data_dir(), std::filesystem::path(c.expected));
    }
}

TEST(RunModes, StartsThatEndBeforeAnyApp)
{
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string errors;
    };
    const std::string data_dir = (home.path() / "data").string();
    const std::vector<Case> cases = {
        { { "--hidden" }, { { "APPIMAGE_EXIT_AFTER_INSTALL", "true" } }, 0, "" },
        { { "--headless" }, { { "APPIMAGE_EXIT_AFTER_INSTALL", "true" } }, 0, "" },
        // The window runs before any app (and without a display, fails).
        { { "--window" }, { { "APPIMAGE_EXIT_AFTER_INSTALL", "true" }, { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } }, 1,
            "brelvane-desktop window: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n" },
        // Smoke mode too, before it makes its folder.
        { { "--smoke=" + (home.path() / "shots").string() },
            { { "APPIMAGE_EXIT_AFTER_INSTALL", "true" }, { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } }, 1,
            "brelvane-desktop window: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(0));
        auto env = c.env;
        env["HOME"] = home.path().string();
        env["BRELVANE_DATA_DIR"] = data_dir;
        BridgeProcess process(env, c.args);
        process.close_input();
        EXPECT_TRUE(process.read_all().empty());
        EXPECT_EQ(process.wait(), c.status);
        EXPECT_EQ(process.errors(), c.errors);
        EXPECT_FALSE(std::filesystem::exists(data_dir));
        EXPECT_FALSE(std::filesystem::exists(home.path() / "shots"));
    }
}

TEST(RunModes, ASecondTrayStartShowsTheFirstAndAnUnusableSocketFolderIsAnError)
{
    TempDir home;
    const std::filesystem::path data_dir = home.path() / "Data";
    const std::filesystem::path runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::map<std::string, std::string> env = { { "HOME", home.path().string() },
        // Written in other letter case: the same app.
        { "BRELVANE_DATA_DIR", (home.path() / "DATA").string() }, { "XDG_RUNTIME_DIR", runtime_dir.string() } };

    // The first app, as far as a second start can tell.
    const std::filesystem::path socket_path = runtime_dir / instance_socket_name(data_dir);
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    {
        BridgeProcess second(env, {});
        second.close_input();
        Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string received;
        char buffer[64];
        for (ssize_t n; (n = ::read(peer.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(received, "show\n");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(second.errors(), "");
    }

    // A socket folder whose path leaves no room for the socket's name.
    const std::string long_dir = (home.path() / std::string(120, 'r')).string();
    env["XDG_RUNTIME_DIR"] = long_dir;
    BridgeProcess refused(env, {});
    refused.close_input();
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_THAT(refused.errors(), ::testing::StartsWith("brelvane-desktop: cannot listen on " + long_dir + "/brelvane-desktop-"));
    EXPECT_THAT(refused.errors(), ::testing::EndsWith("\n"));
}
