// The autostart entry's bytes and folder rules, and the window's autostart
// switch in GUI and headless mode.
#include "app/app_fixture.h"
#include "app/autostart_switch.h"

#include "settings/settings_files.h"
#include "xdg/autostart.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;

namespace {

// AppFixture takes this as its setup step. It turns on the two hooks and leaves the options as the
// fixture made them.
void gui(AppHooks& hooks, AppOptions&)
{
    hooks.opens_links = true;
    hooks.changes_autostart = true;
}

// The caller passes the program already quoted and escaped, so the expected escaping stays visible
// in each test; --hidden follows the closing quote as an argument of its own.
std::string entry_for(const std::string& exec)
{
    return "[Desktop Entry]\nType=Application\nName=Brelvane Desktop\nExec=" + exec
        + " --hidden\nX-GNOME-Autostart-enabled=true\n";
}

}  // namespace

TEST(Autostart, TheEntryQuotesTheProgramPathUnderTheDesktopEntryRules)
{
    // The quotes keep the space inside one argument, and --hidden must stay outside them.
    EXPECT_EQ(autostart_entry("/opt/Brelvane Desktop/brelvane-desktop").value(),
        "[Desktop Entry]\nType=Application\nName=Brelvane Desktop\n"
        "Exec=\"/opt/Brelvane Desktop/brelvane-desktop\" --hidden\nX-GNOME-Autostart-enabled=true\n");
    struct Case {
        std::string path;
        std::string exec;
    };
    // Two rules stack up: quoting puts a backslash before a quote, dollar, backtick or backslash,
    // and the file format then doubles each backslash. So one quote gains two backslashes, and one
    // backslash becomes four. A percent sign is doubled because it starts a field code. Valid
    // UTF-8 passes through, while the lone byte ff turns into U+FFFD (ef bf bd).
    const std::vector<Case> cases = {
        { R"(/home/a/x"y"z)", R"("/home/a/x\\"y\\"z")" },
        { "/p/$HOME/x", R"("/p/\\$HOME/x")" },
        { "/p/`id`", R"("/p/\\`id\\`")" },
        { R"(/p/a\b)", R"("/p/a\\\\b")" },
        { "/p/100%/%u", R"("/p/100%%/%%u")" },
        { "/p/caf\xc3\xa9 'q' ~;&|", "\"/p/caf\xc3\xa9 'q' ~;&|\"" },
        { "/p/\xff", "\"/p/\xef\xbf\xbd\"" },
    };
    for (const auto& c : cases) {
        auto entry = autostart_entry(c.path);
        ASSERT_TRUE(entry.has_value()) << c.path;
        EXPECT_EQ(*entry, entry_for(c.exec)) << c.path;
    }
    // Control characters are refused, not escaped: a line break would let the path add an Exec
    // line of its own. The bytes c2 85 are the control character U+0085, so the check covers more
    // than ASCII.
    for (std::string path : { std::string("/p/a\nExec=/bin/evil"), std::string("/p/a\tb"), std::string("/p/\xc2\x85"),
             std::string("/p/\x7f"), std::string("/p/\r") })
        EXPECT_FALSE(autostart_entry(path).has_value()) << path;
}

TEST(Autostart, TheEntryLivesInTheConfigFolderAndGoesAwayTwice)
{
    TempDir home;
    ScopedEnv home_env("HOME", home.path().string());
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    const auto folder = home.path() / ".config" / "autostart";
    EXPECT_EQ(autostart_entry_path(), folder / "brelvane-desktop.desktop");

    // The folder does not exist yet, so the first write has to create it; the second replaces the
    // old entry.
    ASSERT_TRUE(write_autostart(true, "/opt/old"));
    ASSERT_TRUE(write_autostart(true, "/opt/brelvane"));
    EXPECT_EQ(read_text(folder / "brelvane-desktop.desktop"), entry_for("\"/opt/brelvane\""));
    // Nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);

    // Turning off what is already off counts as success, and the folder stays because other
    // programs keep entries there too.
    EXPECT_TRUE(write_autostart(false, "/opt/brelvane"));
    EXPECT_TRUE(write_autostart(false, "/opt/brelvane"));
    EXPECT_FALSE(std::filesystem::exists(folder / "brelvane-desktop.desktop"));
    EXPECT_TRUE(std::filesystem::is_directory(folder));

    TempDir other;
    ScopedEnv configured("XDG_CONFIG_HOME", other.path().string());
    // The same call now writes elsewhere, so the folder is looked up on each call and not
    // remembered.
    ASSERT_TRUE(write_autostart(true, "/opt/brelvane"));
    EXPECT_TRUE(std::filesystem::exists(other.path() / "autostart" / "brelvane-desktop.desktop"));

    // A file where the folder belongs.
    write_text(other.path() / "file", "");
    ScopedEnv blocked("XDG_CONFIG_HOME", (other.path() / "file").string());
    // Creating autostart beneath a plain file fails with ENOTDIR, and the system's message and
    // number reach the caller unchanged.
    auto failed = write_autostart(true, "/opt/brelvane");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Not a directory (os error 20)");
}

TEST(Autostart, TheAppImageWinsOverTheRunningProgram)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    const auto entry = config.path() / "autostart" / "brelvane-desktop.desktop";
    {
        // An AppImage runs from a temporary mount and names its own file in APPIMAGE. An entry
        // with the mounted path would stop working once the app ends.
        ScopedEnv appimage("APPIMAGE", "/home/me/Apps/Brelvane Desktop.AppImage");
        ASSERT_TRUE(set_autostart(true));
        EXPECT_EQ(read_text(entry), entry_for("\"/home/me/Apps/Brelvane Desktop.AppImage\""));
    }
    ScopedEnv appimage("APPIMAGE", "");
    ASSERT_TRUE(set_autostart(true));
    // Without an image, the entry names the running program, which here is the test binary.
    EXPECT_EQ(read_text(entry), entry_for("\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\""));
}

TEST(Autostart, TheWindowSwitchWritesTheEntryAndAFailureLeavesTheSettingAlone)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    ScopedEnv appimage("APPIMAGE", "/apps/Brelvane.AppImage");
    const auto entry = config.path() / "autostart" / "brelvane-desktop.desktop";
    AppFixture f(fast_app_timings(), true, gui);
    Command on = command_of(CommandKind::updateSettings);
    on.autostart = true;
    f.request(on);
    EXPECT_EQ(read_text(entry), entry_for("\"/apps/Brelvane.AppImage\""));
    EXPECT_TRUE(f.store->settings_snapshot().autostart);
    Command off = command_of(CommandKind::updateSettings);
    off.autostart = false;
    f.request(off);
    EXPECT_FALSE(std::filesystem::exists(entry));
    EXPECT_FALSE(f.store->settings_snapshot().autostart);

    write_text(config.path() / "file", "");
    ScopedEnv blocked("XDG_CONFIG_HOME", (config.path() / "file").string());
    // One command carries two changes, and the failure of the first must not lose the second.
    Command both = command_of(CommandKind::updateSettings);
    both.autostart = true;
    both.onboarded = true;
    ::testing::internal::CaptureStderr();
    f.request(both);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "autostart: Not a directory (os error 20)\n");
    // The file is read back, so this checks what a restart would find: autostart still off,
    // onboarded saved.
    auto saved = parse_settings(read_text(f.dir.path() / "settings.json"));
    ASSERT_TRUE(saved.has_value());
    EXPECT_FALSE(saved->autostart);
    EXPECT_TRUE(saved->onboarded);
}
