// Installing an update from the app: what keeps an unattended install
// waiting, the idle loop, a failed install that resumes the app, and the
// install at quit, on real files in a temporary AppImage folder; then the
// headless program checking a signed feed on a loopback server, installing
// and restarting.
#include "app/tray_fixture.h"
#include "app/window_fixture.h"
#include "bridge/bridge_process.h"
#include "updater/file_server.h"
#include "updater/update_keys.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNewVersion = "#!/bin/sh\necho the new version\n";

// An AppImage install of version 0.7.1 with 0.8.0 downloaded; or a Debian
// package install with its package downloaded.
class Installation {
public:
    enum class Kind { AppImage, Debian };

    explicit Installation(Kind kind = Kind::AppImage)
        : m_kind(kind)
    {
        fs::create_directories(appdir() / "usr/bin");
        write_text(exe(), "");
        if (kind == Kind::Debian)
            write_text(appdir() / "usr/bin/package-type", "deb\n");
        fs::create_directories(apps());
        write_text(appimage(), "the old version");
        fs::create_directories(downloads());
        write_text(download(), std::string(kNewVersion));
        // Anything this install runs is a stand-in that leaves a mark.
        fs::create_directories(m_dir.path() / "bin");
        write_text(m_dir.path() / "bin/pkexec", "#!/bin/sh\ntouch \"$(dirname \"$0\")/pkexec-ran\"\n");
        fs::permissions(m_dir.path() / "bin/pkexec", fs::perms::owner_all);
    }

    fs::path appdir() const { return m_dir.path() / "appdir"; }
    fs::path exe() const { return appdir() / "usr/bin/brelvane-desktop"; }
    fs::path apps() const { return m_dir.path() / "Applications"; }
    fs::path appimage() const { return apps() / "Brelvane-Desktop-0.7.1.AppImage"; }
    fs::path downloads() const { return m_dir.path() / "updates"; }
    fs::path download() const { return downloads() / "Brelvane-Desktop-0.8.0.AppImage"; }
    fs::path bin() const { return m_dir.path() / "bin"; }
    bool pkexec_ran() const { return fs::exists(bin() / "pkexec-ran"); }

    // The app's updater: this install's kind.
    void use_in(AppOptions& options) const
    {
        UpdaterEnvironment environment;
        environment.exe_path = exe();
        environment.package_type = read_package_type(exe());
        if (m_kind == Kind::AppImage) {
            environment.appdir = appdir().string();
            environment.appimage = appimage().string();
        }
        options.make_updater = [environment](const fs::path& data_dir, std::function<void()> on_change) {
            return Updater::create(data_dir, "0.7.1", std::move(on_change), environment);
        };
    }

    // The download passed the checks and waits.
    void make_ready(Updater& updater) const
    {
        std::string bytes = read_text(download());
        updater.set_ready(download(), "0.8.0", bytes.size(), sha512_of(bytes));
    }

private:
    Kind m_kind;
    TempDir m_dir;
};

// An app whose updater has `install`'s kind, ready to install unless told
// otherwise.
struct UpdatingApp {
    explicit UpdatingApp(const Installation& install, bool ready = true, std::function<void(AppOptions&)> more = {})
        : w(WindowSetup {}, [&](AppOptions& options) {
            install.use_in(options);
            if (more)
                more(options);
        })
    {
        if (ready)
            install.make_ready(*w.app().updater);
    }
    App& app() { return w.app(); }
    WindowedApp w;
};

TEST(UnattendedInstall, WhatKeepsItWaiting)
{
    struct Case {
        const char* name;
        Installation::Kind kind;
        bool ready;
        std::function<void(UpdatingApp&)> make_busy;
        bool idle;
    };
    auto nothing = [](UpdatingApp&) {};
    const Case cases[] = {
        { "an idle app with an AppImage update", Installation::Kind::AppImage, true, nothing, true },
        { "no update ready", Installation::Kind::AppImage, false, nothing, false },
        { "a Debian package is ready", Installation::Kind::Debian, true, nothing, false },
        { "the app stops", Installation::Kind::AppImage, true, [](UpdatingApp& u) { u.app().stopping = true; },
            false },
        { "a window is open", Installation::Kind::AppImage, true, [](UpdatingApp& u) { spawn_window(u.app()); },
            false },
        { "an agent installs", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().state.lock()->install.running = true; }, false },
        { "an agent signs in", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().state.lock()->login.running = true; }, false },
        { "a browser connection runs", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().state.lock()->browser.running = true; }, false },
        { "an agent update waits", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().host->state.lock()->updates["codex"].status = "waiting"; }, false },
        { "an agent update runs", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().host->state.lock()->updates["claude"].status = "running"; }, false },
        { "an agent update failed", Installation::Kind::AppImage, true,
            [](UpdatingApp& u) { u.app().host->state.lock()->updates["claude"].status = "failed"; }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation install(c.kind);
        UpdatingApp u(install, c.ready);
        c.make_busy(u);
        EXPECT_EQ(idle_for_unattended_install(u.app()), c.idle);
        u.app().stopping = false;
    }
}

TEST(UnattendedInstall, TheLoopTriesOnceAfterItsIdleTicksAndEnds)
{
    Installation install;
    UpdatingApp u(install);
    // The download is gone: the install fails and the app resumes.
    fs::remove(install.download());
    ::testing::internal::CaptureStderr();
    auto loop = spawn(test_executor(), idle_install_loop(u.w.fixture->app, std::chrono::milliseconds(1), 10), "idle");
    ASSERT_TRUE(eventually([&] { return loop.is_finished(); }));
    ASSERT_TRUE(eventually([&] { return u.app().tasks.size() == 0; }));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, ::testing::StartsWith("update: Could not replace " + install.appimage().string() + ": "));
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_FALSE(u.app().stopping.load());
    EXPECT_EQ(u.w.fixture->quit_calls.load(), 0);
    EXPECT_TRUE(fs::exists(install.appimage()));
}

TEST(RestartToUpdate, AFailedInstallResumesTheAppWithANewWindow)
{
    Installation install;
    UpdatingApp u(install);
    fs::remove(install.download());
    spawn_window(u.app());
    ASSERT_TRUE(eventually([&] { return u.w.windows().size() == 1; }));
    pid_t first = u.w.windows().front();

    ::testing::internal::CaptureStderr();
    run(restart_to_update(u.w.fixture->app));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, ::testing::StartsWith("update: Could not replace " + install.appimage().string() + ": "));
    EXPECT_FALSE(u.app().stopping.load());
    EXPECT_EQ(u.w.fixture->quit_calls.load(), 0);
    // The window closed for the install, and a new one opened after it.
    EXPECT_EQ(u.w.link_generation(), 2u);
    ASSERT_TRUE(eventually([&] { return !process_alive(first); }));
    ASSERT_TRUE(eventually([&] { return u.w.windows().size() == 1; }));
    EXPECT_EQ(u.app().updater->update_status().status, "ready");
}

// The AppImage's folder has become a file, so the install fails (ENOTDIR;
// the tests run as root, where permissions fail nothing). The app resumes
// with its background: the agent update checks go on, an agent update runs
// its command, and once the folder is back the idle loop installs unattended.
TEST(RestartToUpdate, AfterAFailedInstallTheBackgroundGoesOn)
{
    Installation install;
    UpdatingApp u(install, true, [](AppOptions& options) {
        options.timings.idle_install_tick = std::chrono::milliseconds(10);
        options.timings.idle_install_ticks = 5;
        options.timings.agent_update_period = std::chrono::milliseconds(20);
        options.host_timings.update_settle = std::chrono::milliseconds(10);
    });
    AppFixture& f = *u.w.fixture;
    f.claude->script([](AgentScript& s) {
        s.latest = std::string("2.0.0");
        s.update_plan = UpdatePlan { AgentCommand { "update", "/bin/true", {}, false }, Npm { "/usr", "agent" } };
    });
    // Not idle while an agent installs, so the idle loop waits.
    u.app().state.lock()->install.running = true;
    run(start_app(f.app));

    const fs::path aside = install.apps().string() + ".aside";
    fs::rename(install.apps(), aside);
    write_text(install.apps(), "");
    ::testing::internal::CaptureStderr();
    run(restart_to_update(f.app));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(errors, ::testing::StartsWith("update: Could not replace " + install.appimage().string() + ": "));
    EXPECT_FALSE(u.app().stopping.load());

    int checks = f.claude->latest_calls.load();
    EXPECT_TRUE(eventually([&] { return f.claude->latest_calls > checks + 1; }));
    u.app().host->update_agent("claude");
    auto update_status = [&] { return u.app().host->state.lock()->updates["claude"].status; };
    EXPECT_TRUE(eventually([&] { return update_status() == "unchanged"; })) << update_status();

    fs::remove(install.apps());
    fs::rename(aside, install.apps());
    u.app().state.lock()->install.running = false;
    EXPECT_TRUE(eventually([&] { return f.quit_calls.load() == 1; }));
    EXPECT_FALSE(fs::exists(install.appimage()));
    EXPECT_EQ(read_text(install.apps() / "Brelvane-Desktop-0.8.0.AppImage"), kNewVersion);
}

TEST(RestartToUpdate, NothingHappensWithoutAReadyUpdateOrWhileTheAppStops)
{
    Installation install;
    for (bool stopping : { false, true }) {
        SCOPED_TRACE(stopping ? "stopping" : "nothing ready");
        UpdatingApp u(install, stopping);
        spawn_window(u.app());
        u.app().stopping = stopping;
        ::testing::internal::CaptureStderr();
        run(restart_to_update(u.w.fixture->app));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(u.app().stopping.load(), stopping);
        EXPECT_EQ(u.w.link_generation(), 1u);
        EXPECT_TRUE(fs::exists(install.download()));
        u.app().stopping = false;
    }
}

TEST(InstallOnQuit, OnlyAnAppImageIsInstalledAtQuit)
{
    {
        SCOPED_TRACE("AppImage");
        Installation install;
        UpdatingApp u(install);
        run(shutdown(u.w.fixture->app));
        run(install_on_quit(u.w.fixture->app));
        EXPECT_FALSE(fs::exists(install.appimage()));
        EXPECT_EQ(read_text(install.apps() / "Brelvane-Desktop-0.8.0.AppImage"), kNewVersion);
        EXPECT_EQ(u.w.fixture->quit_calls.load(), 0);
    }
    {
        SCOPED_TRACE("Debian package");
        Installation install(Installation::Kind::Debian);
        ScopedEnv path("PATH", install.bin().string() + ":/usr/bin:/bin");
        UpdatingApp u(install);
        EXPECT_TRUE(u.app().updater->update_ready(false));
        run(shutdown(u.w.fixture->app));
        run(install_on_quit(u.w.fixture->app));
        EXPECT_FALSE(install.pkexec_ran());
        EXPECT_TRUE(fs::exists(install.download()));
    }
}

// A release of 0.8.0 on a loopback feed signed with the tests' own key, and
// an AppImage install of 0.7.1 for the program built to trust that key. The
// new version writes its arguments down when it starts.
struct SignedRelease {
    SignedRelease()
    {
        fs::create_directories(apps);
        write_text(old_appimage(), "the old version");
        server.serve("/Brelvane-Desktop-0.8.0.AppImage", new_version);
        server.serve("/latest-linux.yml",
            key.signed_feed("version: 0.8.0\nfiles:\n  - url: Brelvane-Desktop-0.8.0.AppImage\n    sha512: "
                + base64_of(sha512_of(new_version)) + "\n    size: " + std::to_string(new_version.size()) + "\n"));
    }

    fs::path old_appimage() const { return apps / "Brelvane-Desktop-0.7.1.AppImage"; }
    fs::path data_dir() const { return dir.path() / "data"; }

    std::map<std::string, std::string> env() const
    {
        std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
        return {
            { "HOME", dir.path().string() },
            { "BRELVANE_DATA_DIR", data_dir().string() },
            { "XDG_RUNTIME_DIR", dir.path().string() },
            { "https_proxy", proxy },
            { "HTTPS_PROXY", proxy },
            { "APPDIR", program.parent_path().string() },
            { "APPIMAGE", old_appimage().string() },
            { "BRELVANE_UPDATE_URL", server.base_url() },
            { "BRELVANE_TEST_RELEASE_KEY", key.public_base64() },
            { "BRELVANE_TEST_RECORD", record.string() },
        };
    }

    // The new version ran, hidden, in place of the old one.
    void expect_restarted_hidden() const
    {
        ASSERT_TRUE(eventually([&] { return fs::exists(record); }));
        EXPECT_TRUE(eventually([&] { return read_text(record) == "--hidden"; })) << read_text(record);
        EXPECT_FALSE(fs::exists(old_appimage()));
        EXPECT_EQ(read_text(apps / "Brelvane-Desktop-0.8.0.AppImage"), new_version);
    }

    TempDir dir;
    SigningKey key;
    FileServer server;
    const fs::path apps = dir.path() / "Applications";
    const fs::path record = dir.path() / "record";
    const fs::path program = BRELVANE_APP_WITH_KEY;
    const std::string new_version = "#!/bin/sh\nprintf '%s' \"$*\" > \"$BRELVANE_TEST_RECORD\"\n";
};

// Headless: "checkForUpdates" finds 0.8.0 and downloads it; "restartToUpdate"
// installs it over the AppImage and ends the app; the new version starts once
// the app has ended, hidden (no window was open).
TEST(HeadlessUpdate, ACheckFindsTheUpdateAndRestartInstallsAndStartsItHidden)
{
    SignedRelease release;
    BridgeProcess app(release.env(), {}, release.program.string());
    app.write("{\"id\":1,\"cmd\":\"checkForUpdates\"}\n");
    nlohmann::json update;
    while (auto line = app.read_line()) {
        auto message = nlohmann::json::parse(*line, nullptr, false);
        if (message.contains("state"))
            update = message["state"]["update"];
        if (update.value("status", "") == "ready" || update.value("status", "") == "error")
            break;
    }
    EXPECT_EQ(update.dump(), R"({"percent":100,"status":"ready","version":"0.8.0"})");

    app.write("{\"id\":2,\"cmd\":\"restartToUpdate\"}\n");
    EXPECT_EQ(app.wait(), 0) << app.errors();
    release.expect_restarted_hidden();
}

// The tray app started hidden, with no window: its update item checks while
// nothing is ready, then reads "Restart to update (0.8.0)" and installs.
TEST(TrayUpdate, TheItemChecksThenInstallsAndTheAppRestartsHidden)
{
    SignedRelease release;
    PrivateBus bus;
    TrayHost host(bus.address);
    auto env = release.env();
    env["DBUS_SESSION_BUS_ADDRESS"] = bus.address;
    fs::create_directories(release.data_dir());
    write_text(release.data_dir() / "settings.json", R"({"onboarded":true})");
    BridgeProcess app(env, { "--hidden" }, release.program.string());
    EXPECT_EQ(host.next()["event"], "registered");

    // The menu as the app publishes it, once it holds an item of this label.
    auto wait_for_item = [&](const std::string& label) -> int {
        for (;;) {
            for (const auto& item : host.layout_items())
                if (item["props"].value("label", "") == label)
                    return item["id"].get<int>();
            if (host.next().is_null())
                return -1;
        }
    };
    int check = wait_for_item("Check for updates");
    ASSERT_GE(check, 0);
    EXPECT_EQ(host.ask("click " + std::to_string(check))["event"], "clicked");
    int restart = wait_for_item("Restart to update (0.8.0)");
    ASSERT_GE(restart, 0);
    EXPECT_EQ(host.ask("click " + std::to_string(restart))["event"], "clicked");
    EXPECT_EQ(app.wait(), 0) << app.errors();
    release.expect_restarted_hidden();
}

}  // namespace
