// The entry: which mode a command line selects, where the data lives, and the
// starts that end before any app runs; what each mode's process maps.
#include "app/app_part.h"
#include "app/build_identity.h"
#include "app/run_modes.h"
#include "app/single_instance.h"
#include "app/window_fixture.h"
#include "base/files.h"
#include "bridge/bridge_process.h"
#include "window/x_server.h"

#include <gmock/gmock.h>

#include <sys/un.h>

#include <cstring>
#include <set>
#include <sstream>

using namespace brelvane;
using namespace brelvane::testing;

// Each row pins one rule of how choose_run_mode reads the arguments. Position doesn't decide
// between modes: "--window" comes before "--mcp-bridge", yet the bridge is chosen. Among several
// smoke options the first one counts, and an argument that matches no option exactly, in spelling
// and letter case, is passed over without an error.
TEST(RunModes, OptionsMustMatchWholeArguments)
{
    struct Case {
        std::vector<std::string> args;
        RunMode mode;
        // Holds a value only when the deciding smoke option carries a non-empty path. With
        // "--smoke=" first, the mode is still Smoke but the folder stays unset, and the later "/b"
        // is not used in its place.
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

// The order is BRELVANE_DATA_DIR, then XDG_CONFIG_HOME, then HOME with ".config", then a relative
// ".config". An empty variable counts as unset, so "" with "/xdg" gives "/xdg/Brelvane Desktop".
// The first variable is taken as it is, even when relative and without the application's folder
// name appended; a HOME that is not valid UTF-8 is treated as missing.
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
        // The three guards belong to the loop body, so they must still be alive when
        // default_data_dir reads the environment, and they end before the next row sets its own
        // values.
        ScopedEnv data("BRELVANE_DATA_DIR", c.data_dir);
        ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg_config);
        ScopedEnv home("HOME", c.home);
        EXPECT_EQ(default_data_dir(), std::filesystem::path(c.expected));
    }
}

// With APPIMAGE_EXIT_AFTER_INSTALL set, the tray and headless starts end silently with status 0.
// The window and smoke starts don't stop for it: they go on to look for a display and end with
// status 1, which shows that their mode is chosen before the variable matters.
TEST(RunModes, StartsThatEndBeforeAnyApp)
{
    TempDir home;
    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string errors;
    };
    // Lies inside the temporary folder but is deliberately not created, so its existence after a
    // start would show that an app had begun to set up its data.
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
        // Copied because the row is const and the two folders common to all rows still have to be
        // added.
        auto env = c.env;
        env["HOME"] = home.path().string();
        env["BRELVANE_DATA_DIR"] = data_dir;
        BridgeProcess process(env, c.args);
        process.close_input();
        EXPECT_TRUE(process.read_all().empty());
        EXPECT_EQ(process.wait(), c.status);
        EXPECT_EQ(process.errors(), c.errors);
        // The rows share one home, so a folder left by any start would also fail the rows after
        // it. The second check matters for the smoke row, whose folder must not appear when there
        // is no display.
        EXPECT_FALSE(std::filesystem::exists(data_dir));
        EXPECT_FALSE(std::filesystem::exists(home.path() / "shots"));
    }
}

TEST(RunModes, ASecondTrayStartShowsTheFirstAndAnUnusableSocketFolderIsAnError)
{
    TempDir home;
    // The test computes the socket name from "Data" while the second start is given "DATA". A
    // connection can arrive only if both spellings lead to the same name, so the accept below also
    // proves that letter case is ignored.
    const std::filesystem::path data_dir = home.path() / "Data";
    const std::filesystem::path runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::map<std::string, std::string> env = { { "HOME", home.path().string() },
        // Written in other letter case: the same app.
        { "BRELVANE_DATA_DIR", (home.path() / "DATA").string() }, { "XDG_RUNTIME_DIR", runtime_dir.string() } };

    // The first app, as far as a second start can tell.
    const std::filesystem::path socket_path = runtime_dir / instance_socket_name(data_dir);
    // Bound and listening before the second start is launched, so that start finds a first app at
    // once. The kernel queues the connection until it is accepted, so it doesn't matter which side
    // is quicker.
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // The address was zeroed, so copying one byte less than the field holds keeps the path
    // terminated. The temporary folder's path has to be short enough to fit, or the listener would
    // sit at a cut-off path.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    {
        BridgeProcess second(env, {});
        second.close_input();
        Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string received;
        char buffer[64];
        // Reads until the second start closes its end, so the comparison covers the whole message:
        // anything sent after "show\n" would fail it too.
        for (ssize_t n; (n = ::read(peer.get(), buffer, sizeof buffer)) > 0;)
            received.append(buffer, static_cast<size_t>(n));
        EXPECT_EQ(received, "show\n");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_EQ(second.errors(), "");
    }

    // A socket folder whose path leaves no room for the socket's name.
    const std::string long_dir = (home.path() / std::string(120, 'r')).string();
    // The 120 letters alone are more than the 108 bytes Linux gives a socket path. The start must
    // report this and end with status 1 rather than run without its single-instance socket.
    env["XDG_RUNTIME_DIR"] = long_dir;
    BridgeProcess refused(env, {});
    refused.close_input();
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_THAT(refused.errors(), ::testing::StartsWith("brelvane-desktop: cannot listen on " + long_dir + "/brelvane-desktop-"));
    EXPECT_THAT(refused.errors(), ::testing::EndsWith("\n"));
}

namespace {

// The files a running process has mapped, by file name.
std::set<std::string> mapped_files(pid_t pid)
{
    // A library is usually mapped in several pieces, one line each; the set folds them into one
    // name.
    std::set<std::string> files;
    std::istringstream maps(read_proc("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
        // The fields before the path contain no slash, so the first one starts the path. A line
        // ending in "/usr/lib/libX11.so.6" gives "libX11.so.6", while anonymous memory and entries
        // such as "[heap]" have no slash and are skipped.
        auto slash = line.find('/');
        if (slash != std::string::npos)
            files.insert(std::filesystem::path(line.substr(slash)).filename().string());
    }
    return files;
}

// These are prefixes, so version suffixes don't matter. The dot in "libXi." is needed: it matches
// "libXi.so.6" but not "libXinerama.so.1".
const std::vector<std::string> kWindowLibraries = { "libSDL2", "libX11", "libXext", "libXcursor", "libXi.", "libXrandr",
    "libxcb", "libwayland-", "libxkbcommon", "libdecor", "libdrm", "libgbm" };
const std::vector<std::string> kAudioLibraries = { "libpulse", "libasound", "libFLAC", "libvorbis", "libopus", "libogg",
    "libmpg123", "libmp3lame", "libsndfile", "libsamplerate" };
const std::vector<std::string> kBusLibraries = { "libdbus-1", "libsystemd", "libsdbus-c++" };

}  // namespace

TEST(RunModes, EachModeMapsOnlyTheLibrariesItUses)
{
    TempDir home;
    const std::filesystem::path runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    std::map<std::string, std::string> env = { { "HOME", home.path().string() },
        { "BRELVANE_DATA_DIR", (home.path() / "data").string() }, { "XDG_RUNTIME_DIR", runtime_dir.string() },
        // No tool server, no relay, no display and no bus: each mode still
        // starts as far as it gets on its own.
        { "https_proxy", "http://127.0.0.1:9" }, { "HTTPS_PROXY", "http://127.0.0.1:9" } };
    // Groups are compared by content, and an empty argument equals none of them. So all_but({})
    // returns all 25 prefixes, and all_but(kBusLibraries) returns the 22 of the window and audio
    // groups.
    auto all_but = [](std::vector<std::string> allowed_group) {
        std::vector<std::string> all;
        for (const auto* group : { &kWindowLibraries, &kAudioLibraries, &kBusLibraries })
            if (*group != allowed_group)
                all.insert(all.end(), group->begin(), group->end());
        return all;
    };
    struct Case {
        std::vector<std::string> args;
        // The file the process runs once the entry has handed it over.
        std::string program;
        std::vector<std::string> unwanted;
    };
    const std::vector<Case> cases = {
        { { "--mcp-bridge" }, "brelvane-desktop", all_but({}) },
        { { "--headless" }, "brelvane-headless", all_but({}) },
        // The tray app may use the bus, never the window's libraries.
        { { "--hidden" }, "brelvane-gui", all_but(kBusLibraries) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.at(0));
        // The maps may be read only after a sign that the mode is up, and each mode gives a
        // different one: the bridge answers a ping, the headless app prints a line, and the tray
        // app reports on its error stream that there is no tray. Reading earlier could miss
        // libraries still to be loaded.
        BridgeProcess process(env, c.args);
        // Running its mode: whatever it loads by name at start is loaded.
        if (c.args.at(0) == "--mcp-bridge") {
            process.send(rpc(1, "ping"));
            ASSERT_TRUE(process.read_line());
        } else if (c.args.at(0) == "--headless") {
            ASSERT_TRUE(process.read_line());
        } else {
            ASSERT_TRUE(eventually(
                [&] { return process.errors().find("No system tray") != std::string::npos; }, std::chrono::seconds(30)));
        }
        std::error_code ec;
        // The hand-over replaces the program within the same process, so the pid from the start
        // still applies and this link names the part. The bridge has no part and stays in the
        // entry. With the error code a failed read gives an empty name, which fails the comparison
        // instead of throwing.
        auto running = std::filesystem::read_symlink("/proc/" + std::to_string(process.pid()) + "/exe", ec);
        EXPECT_EQ(running.filename().string(), c.program);
        std::set<std::string> files = mapped_files(process.pid());
        // An empty set would pass every prefix check below without proving anything.
        ASSERT_FALSE(files.empty());
        for (const auto& file : files)
            for (const auto& prefix : c.unwanted)
                EXPECT_FALSE(file.starts_with(prefix)) << file;
        if (c.args.at(0) == "--headless")
            process.write("quit\n");
    }
}

// The entry looks for its parts in its own folder, so a copy alone in a new folder finds none.
// Smoke mode needs the same part as the window, and a start without arguments needs the tray
// app's.
TEST(RunModes, AMissingPartIsOneLineAndStatusOne)
{
    // The entry alone in a folder of its own.
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "app";
    std::filesystem::create_directories(folder);
    const std::filesystem::path entry = folder / "brelvane-desktop";
    std::filesystem::copy_file(BRELVANE_DESKTOP_EXE, entry);
    std::map<std::string, std::string> env = { { "HOME", dir.path().string() },
        { "BRELVANE_DATA_DIR", (dir.path() / "data").string() }, { "XDG_RUNTIME_DIR", dir.path().string() },
        { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } };
    struct Case {
        std::vector<std::string> args;
        std::string part;
    };
    const std::vector<Case> cases = {
        { { "--window" }, "brelvane-window" },
        { { "--smoke=" + (dir.path() / "shots").string() }, "brelvane-window" },
        { { "--headless" }, "brelvane-headless" },
        { {}, "brelvane-gui" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.part);
        BridgeProcess process(env, c.args, entry.string());
        // Input stays open here, and a start that wrongly kept running would block wait(). Polling
        // for its end first turns that into a failure after 30 seconds.
        ASSERT_TRUE(eventually([&] { return process_dead(process.pid()); }, std::chrono::seconds(30)));
        EXPECT_EQ(process.wait(), 1);
        EXPECT_EQ(process.errors(),
            "brelvane-desktop: cannot start " + (folder / c.part).string() + ": No such file or directory\n");
        EXPECT_TRUE(process.read_all().empty());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    }
}

// The entry announces its build to the part it starts, and the part compares that with its own
// before doing anything else visible: no output, no data folder, one line of error and status 1.
TEST(RunModes, APartEndsWhenAnEntryOfAnotherBuildStartsIt)
{
    // A copy left half done: this build's parts beside an entry of another.
    TempDir dir;
    const std::filesystem::path folder = dir.path() / "app";
    std::filesystem::create_directories(folder);
    const std::filesystem::path parts = std::filesystem::path(BRELVANE_DESKTOP_EXE).parent_path();
    std::filesystem::copy_file(BRELVANE_ANOTHER_BUILD_ENTRY, folder / "brelvane-desktop");
    // Links rather than copies, so the parts are this build's own files. The refusal then names
    // the path the link leads to, under `parts`, not the one in `folder`.
    for (std::string_view part : { kWindowPart, kHeadlessPart, kGuiPart })
        std::filesystem::create_symlink(parts / part, folder / part);
    std::map<std::string, std::string> env = { { "HOME", dir.path().string() },
        { "BRELVANE_DATA_DIR", (dir.path() / "data").string() }, { "XDG_RUNTIME_DIR", dir.path().string() },
        { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } };
    auto refusal = [&](std::string_view part, const std::string& entry_build) {
        return "brelvane-desktop: " + (parts / part).string() + " is of build " + std::string(build_identity())
            + " but was started by a brelvane-desktop of build " + entry_build
            + ": copy the program's whole folder again\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string program;
        std::string_view part;
        // When set, it is put in the variable before the start, as if an entry had announced it.
        // When empty, the entry the row starts supplies the value.
        std::optional<std::string> entry_build;
        std::string shown;
    };
    // 109 characters with a line break among them. The refusal shows the break as "?" and keeps
    // the first 64 characters, "old?build" and 55 of the x's, followed by "...".
    const std::string odd_build = "old\nbuild" + std::string(100, 'x');
    const std::vector<Case> cases = {
        { { "--window" }, (folder / "brelvane-desktop").string(), kWindowPart, std::nullopt, "feedfacefeedface" },
        { { "--headless" }, (folder / "brelvane-desktop").string(), kHeadlessPart, std::nullopt, "feedfacefeedface" },
        { {}, (folder / "brelvane-desktop").string(), kGuiPart, std::nullopt, "feedfacefeedface" },
        // Whatever the variable holds, the refusal stays one short line.
        { { "--headless" }, (parts / kHeadlessPart).string(), kHeadlessPart, odd_build,
            "old?build" + std::string(55, 'x') + "..." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program + " " + std::string(c.part));
        // A fresh copy for each row, so a build set for one start can't carry over to the next.
        auto case_env = env;
        if (c.entry_build)
            case_env[kEntryBuildVariable] = *c.entry_build;
        BridgeProcess process(case_env, c.args, c.program);
        process.close_input();
        ASSERT_TRUE(eventually([&] { return process_dead(process.pid()); }, std::chrono::seconds(30)));
        EXPECT_EQ(process.wait(), 1);
        EXPECT_EQ(process.errors(), refusal(c.part, c.shown));
        EXPECT_TRUE(process.read_all().empty());
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
    }
}

// A part with no announced build skips the comparison and runs. When the entry did announce one,
// the part must drop it from its environment before starting an agent, which would otherwise
// inherit it.
TEST(RunModes, APartStartedByHandRunsAndWhatItStartsNeverSeesTheEntrysBuild)
{
    TempDir home;
    std::filesystem::create_directories(home.path() / "bin");
    // Stands in for the agent: it saves the environment it was given and then prints a version
    // line. The headless app runs it without being asked, so starting the app is enough to get the
    // record.
    write_text(home.path() / "bin" / "claude", "#!/bin/sh\nenv > \"$HOME/claude-env\"\necho '2.1.0 (Claude Code)'\n");
    std::filesystem::permissions(home.path() / "bin" / "claude", std::filesystem::perms::owner_all);
    const std::filesystem::path parts = std::filesystem::path(BRELVANE_DESKTOP_EXE).parent_path();
    std::map<std::string, std::string> env = { { "HOME", home.path().string() },
        { "BRELVANE_DATA_DIR", (home.path() / "data").string() },
        { "PATH", (home.path() / "bin").string() + ":/usr/bin:/bin" }, { "https_proxy", "http://127.0.0.1:9" },
        { "HTTPS_PROXY", "http://127.0.0.1:9" }, { "DISPLAY", "" }, { "WAYLAND_DISPLAY", "" } };
    // Through the entry, and by hand (an empty variable counts as none).
    const std::vector<std::pair<std::string, std::optional<std::string>>> starts = {
        { BRELVANE_DESKTOP_EXE, std::nullopt },
        { (parts / kHeadlessPart).string(), std::nullopt },
        { (parts / kHeadlessPart).string(), "" },
    };
    for (const auto& [program, entry_build] : starts) {
        SCOPED_TRACE(program);
        // Without this, the record of the previous start would satisfy the wait below and its
        // environment would be checked again.
        std::filesystem::remove(home.path() / "claude-env");
        auto start_env = env;
        if (entry_build)
            start_env[kEntryBuildVariable] = *entry_build;
        BridgeProcess process(start_env, { "--headless" }, program);
        ASSERT_TRUE(process.read_line()) << process.errors();
        std::string agent_env;
        // The agent runs some time after the first output line, so the file is polled. Waiting for
        // "HOME=" makes sure that the environment was really written; an empty text would pass the
        // next check for nothing.
        EXPECT_TRUE(eventually([&] {
            agent_env = read_text(home.path() / "claude-env");
            return agent_env.find("HOME=") != std::string::npos;
        }));
        EXPECT_THAT(agent_env, ::testing::Not(::testing::HasSubstr(kEntryBuildVariable)));
        process.write("quit\n");
        // The starts share a data folder and the agent's record, so each must have ended before
        // the next begins.
        EXPECT_EQ(process.wait(), 0) << process.errors();
    }
    // The window by hand gets as far as looking for a display.
    BridgeProcess window(env, { "--window" }, (parts / kWindowPart).string());
    window.close_input();
    EXPECT_EQ(window.wait(), 1);
    EXPECT_EQ(window.errors(), "brelvane-desktop window: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
}

TEST(RunModes, TheTrayAppOpensItsWindowThroughTheEntry)
{
    // Declared before the tray app's process, so it is destroyed after it and the display outlasts
    // the window.
    XServer x;
    if (x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    TempDir home;
    const std::filesystem::path runtime_dir = home.path() / "run";
    std::filesystem::create_directories(runtime_dir);
    // No bus, so no tray: a hidden start opens the window all the same.
    BridgeProcess gui({ { "HOME", home.path().string() }, { "BRELVANE_DATA_DIR", (home.path() / "data").string() },
                          { "XDG_RUNTIME_DIR", runtime_dir.string() }, { "DISPLAY", x.display() } },
        { "--hidden" });
    std::vector<pid_t> windows;
    // The lambda stores each result in `windows`, so the pid used below comes from the poll that
    // found exactly one child.
    ASSERT_TRUE(eventually(
        [&] { return (windows = children_with(gui.pid(), "--window")).size() == 1; }, std::chrono::seconds(30)));
    const std::string window = "/proc/" + std::to_string(windows[0]);
    // Started as the entry with "--window", then handed over in place.
    std::string cmdline = read_proc(window + "/cmdline");
    // The kernel ends every argument with a zero byte, added here as a character because a string
    // literal would stop at it. The text is the same before and after the hand-over, so the part
    // must be given the entry's path as its first argument.
    EXPECT_EQ(cmdline, std::string(BRELVANE_DESKTOP_EXE) + '\0' + "--window" + '\0');
    std::string running;
    // The child carries "--window" while it is still the entry, so the link may name
    // "brelvane-desktop" for a moment; polling waits for the window part to take over.
    EXPECT_TRUE(eventually([&] {
        std::error_code ec;
        running = std::filesystem::read_symlink(window + "/exe", ec).filename().string();
        return running == "brelvane-window";
    })) << running;
    // The window's libraries stay in the window.
    std::set<std::string> files = mapped_files(gui.pid());
    ASSERT_FALSE(files.empty());
    for (const auto& file : files)
        for (const auto& prefix : kWindowLibraries)
            EXPECT_FALSE(file.starts_with(prefix)) << file;
}
