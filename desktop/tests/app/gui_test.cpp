// The GUI app: its window link in process, with a window stand-in
// (fixtures/fake_window.py) that records what it reads and writes scripted
// requests; then the built program itself on a private X server and session
// bus, with the scripted tray host clicking its menu.
#include "app/tray_fixture.h"
#include "app/window_fixture.h"
#include "window/x_server.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/ioctl.h>

#include <fmt/format.h>

#include <algorithm>
#include <csignal>

using namespace brelvane;
using namespace brelvane::testing;
using nlohmann::json;

namespace {

constexpr std::string_view kPairError = R"({"ok":false,"error":"Paste the command or agent token from Brelvane."})";

TEST(WindowLink, OneWindowAtATimeItsFirstLineTheState)
{
    WindowedApp w;
    spawn_window(w.app());
    spawn_window(w.app());
    // Published states may follow; the focus message comes once.
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        lines = w.recorded();
        return std::find(lines.begin(), lines.end(), R"({"focus":true})") != lines.end();
    }));
    EXPECT_TRUE(lines[0].starts_with(R"({"state":{"app":{"version":"0.7.1")")) << lines[0];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), R"({"focus":true})"), 1);
    EXPECT_EQ(w.windows().size(), 1u);
    EXPECT_EQ(w.link_generation(), 1u);
}

TEST(WindowLink, QueuedStatesGiveWayToTheNewestBehindAReply)
{
    WindowedApp w({ .hold_input = true });
    spawn_window(w.app());
    ASSERT_TRUE(eventually([&] { return w.windows().size() == 1; }));
    pid_t window = w.windows().front();
    // A line larger than the pipe holds keeps the writer in its write until
    // the window reads; what is queued meanwhile is one batch.
    send_to_window(w.app(), R"({"reply":1,"result":{"ok":true,"error":")" + std::string(300000, 'x') + "\"}}");
    ASSERT_TRUE(eventually([&] { return bytes_waiting_on_stdin(window) >= 60000; }));
    send_to_window(w.app(), R"({"state":1})");
    send_to_window(w.app(), R"({"state":2})");
    send_to_window(w.app(), R"({"reply":2,"result":{"ok":true,"error":""}})");
    send_to_window(w.app(), R"({"state":3})");
    w.release_input();
    // States the app publishes meanwhile may join in; they are states like
    // the others. The window may record the reply before the state after it.
    std::vector<std::string> lines;
    ASSERT_TRUE(eventually([&] {
        lines = w.recorded();
        auto reply = std::find(lines.begin(), lines.end(), R"({"reply":2,"result":{"ok":true,"error":""}})");
        return reply != lines.end() && lines.end() - reply >= 2;
    }));
    auto big = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("<"); });
    ASSERT_NE(big, lines.end());
    EXPECT_THAT(*big, ::testing::MatchesRegex("<[0-9]+ bytes>"));
    // A state the app publishes may have joined the big line's own batch, so
    // it can come between that line and the reply.
    auto reply = std::find(big, lines.end(), R"({"reply":2,"result":{"ok":true,"error":""}})");
    ASSERT_NE(reply, lines.end());
    ASSERT_GE(lines.end() - reply, 2);
    for (auto it = big + 1; it != lines.end(); ++it) {
        if (it != reply) {
            EXPECT_TRUE(it->starts_with(R"({"state":)")) << *it;
        }
    }
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(R"({"state":1})")));
    EXPECT_THAT(lines, ::testing::Not(::testing::Contains(R"({"state":2})")));
}

TEST(WindowLink, RequestLinesRunAndBadOnesAreDropped)
{
    WindowedApp w({ .requests = std::string(R"({"id":5,"cmd":"pair","text":""})") + "   \r\n"
                      + R"({"cmd":"pair","text":""})" + "\n"
                      + R"({"id":6,"cmd":"pair","text":""}{"id":7,"cmd":"pair","text":""})" + "\n"
                      + "\n"
                      + R"(  {"id":8,"cmd":"pair","text":""})" + "\n" });
    spawn_window(w.app());
    ASSERT_TRUE(eventually([&] {
        auto lines = w.recorded();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with(R"({"reply")"); })
            == 2;
    }));
    std::vector<std::string> replies;
    for (const auto& line : w.recorded())
        if (line.starts_with(R"({"reply")"))
            replies.push_back(line);
    EXPECT_THAT(replies,
        ::testing::UnorderedElementsAre(fmt::format(R"({{"reply":5,"result":{}}})", kPairError),
            fmt::format(R"({{"reply":8,"result":{}}})", kPairError)));
}

TEST(WindowLink, AWindowThatEndsFreesTheSlotForTheNext)
{
    struct Case {
        const char* name;
        std::string requests;
        // What makes the window end: it reads "exit" and quits, or it writes
        // a line that is not UTF-8 and is killed after the wait.
        bool told_to_exit;
    };
    for (const Case& c : { Case { "exits", "", true }, Case { "writes bad bytes", "\xff\xfe\n", false } }) {
        SCOPED_TRACE(c.name);
        WindowedApp w({ .requests = c.requests });
        spawn_window(w.app());
        ASSERT_TRUE(eventually([&] { return w.windows().size() == 1; }));
        pid_t first = w.windows().front();
        if (c.told_to_exit)
            send_to_window(w.app(), "exit");
        ASSERT_TRUE(eventually([&] { return !window_open(w.app()); }));
        ASSERT_TRUE(eventually([&] { return !process_alive(first); }));
        spawn_window(w.app());
        EXPECT_EQ(w.link_generation(), 2u);
        ASSERT_TRUE(eventually([&] { return w.windows().size() == 1; }));
        EXPECT_NE(w.windows().front(), first);
    }
}

TEST(WindowLink, ClosingAnOldWindowLeavesTheNewerOne)
{
    WindowedApp w;
    spawn_window(w.app());
    ASSERT_TRUE(eventually([&] { return w.windows().size() == 1; }));
    pid_t first = w.windows().front();
    close_window(w.app());
    spawn_window(w.app());
    ASSERT_TRUE(eventually([&] { return !process_alive(first); }));
    EXPECT_EQ(w.link_generation(), 2u);
    // The old window's reader has ended; the new window still gets lines.
    send_to_window(w.app(), R"({"focus":true})");
    ASSERT_TRUE(eventually([&] {
        auto lines = w.recorded();
        return std::find(lines.begin(), lines.end(), R"({"focus":true})") != lines.end();
    }));
    EXPECT_EQ(w.windows().size(), 1u);
}

TEST(WindowLink, TheStopClosesTheWindowAndNoneOpensAfterIt)
{
    WindowedApp w;
    spawn_window(w.app());
    ASSERT_TRUE(eventually([&] { return w.windows().size() == 1; }));
    pid_t window = w.windows().front();
    run(shutdown(w.fixture->app));
    EXPECT_FALSE(window_open(w.app()));
    ASSERT_TRUE(eventually([&] { return !process_alive(window); }));
    spawn_window(w.app());
    EXPECT_FALSE(window_open(w.app()));
    EXPECT_EQ(w.link_generation(), 0u);

    // The headless app has no windows at all.
    AppFixture headless;
    spawn_window(*headless.app);
    EXPECT_FALSE(window_open(*headless.app));
    EXPECT_EQ(headless.app->window_generation.load(), 0u);
}

TEST(WindowLink, PublishingFeedsTheWindowAndTellsTheTrayOnlyOfChanges)
{
    WindowedApp w;
    // No window: the tray still hears of the state, once per change.
    schedule_publish(w.app());
    ASSERT_TRUE(eventually([&] { return w.models().size() == 1; }));
    EXPECT_EQ(w.models()[0].update_label, "");
    schedule_publish(w.app());
    ASSERT_TRUE(eventually([&] { return !w.app().publish_pending.load(); }));
    w.app().updater->set_ready("/nonexistent/next", "0.8.0", 1, std::string(64, '\0'));
    ASSERT_TRUE(eventually([&] { return w.models().size() >= 2; }));
    auto models = w.models();
    ASSERT_EQ(models.size(), 2u);
    EXPECT_NE(models[1].update_label, "");
    EXPECT_TRUE(w.recorded().empty());

    // With a window every pass sends it the whole state.
    spawn_window(w.app());
    w.wait_recorded(1);
    schedule_publish(w.app());
    for (const auto& line : w.wait_recorded(2))
        EXPECT_TRUE(line.starts_with(R"({"state":{"app":)")) << line.substr(0, 200);
}

// -- the program itself --------------------------------------------------------

// The built program in GUI mode on a temporary home, with its own data
// directory, socket folder, X server and session bus.
class GuiProgram {
public:
    GuiProgram(const std::string& display, const std::string& bus, bool onboarded)
        : m_display(display)
        , m_bus(bus)
    {
        std::filesystem::create_directories(data_dir());
        std::filesystem::create_directories(runtime_dir());
        std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
        if (onboarded)
            write_text(data_dir() / "settings.json", R"({"onboarded":true})");
    }

    std::filesystem::path data_dir() const { return home.path() / "Data"; }
    std::filesystem::path runtime_dir() const { return home.path() / "run"; }

    std::map<std::string, std::string> env(const std::filesystem::path& data) const
    {
        std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
        return {
            { "HOME", home.path().string() },
            { "BRELVANE_DATA_DIR", data.string() },
            { "XDG_RUNTIME_DIR", runtime_dir().string() },
            { "DISPLAY", m_display },
            { "DBUS_SESSION_BUS_ADDRESS", m_bus },
            { "https_proxy", proxy },
            { "HTTPS_PROXY", proxy },
        };
    }

    void start(std::vector<std::string> args) { process.emplace(env(data_dir()), std::move(args)); }

    std::vector<pid_t> windows() const { return children_with(process->pid(), "--window"); }

    // The socket the program listens on for a second start.
    bool socket_kept() const
    {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(runtime_dir(), ec))
            if (entry.path().extension() == ".sock")
                return true;
        return false;
    }

    TempDir home;
    std::optional<BridgeProcess> process;

private:
    std::string m_display;
    std::string m_bus;
};

// Waits for the tray host's report of the first state the app published.
void wait_first_publish(TrayHost& host)
{
    for (;;) {
        json event = host.next();
        if (event.is_null() || event["event"] == "NewToolTip")
            return;
    }
}

TEST(GuiApp, AHiddenStartOpensTheWindowOnlyWhenItIsTheWayIn)
{
    XServer x;
    if (x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* name;
        bool tray;
        bool onboarded;
        bool window;
        int signal;
    };
    const Case cases[] = {
        { "tray, set up", true, true, false, SIGTERM },
        { "tray, not set up", true, false, true, SIGINT },
        { "no tray", false, true, true, SIGTERM },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateBus bus;
        TrayHost host(bus.address, c.tray);
        GuiProgram gui(x.display(), bus.address, c.onboarded);
        gui.start({ "--hidden" });
        if (c.tray) {
            EXPECT_EQ(host.next()["event"], "registered");
            wait_first_publish(host);
        }
        if (c.window)
            ASSERT_TRUE(eventually([&] { return gui.windows().size() == 1; }));
        else
            EXPECT_TRUE(gui.windows().empty());
        std::vector<pid_t> windows = gui.windows();
        // The app watches its signals once it has started.
        ASSERT_TRUE(eventually([&] { return catches_signal(gui.process->pid(), c.signal); }));
        ::kill(gui.process->pid(), c.signal);
        EXPECT_EQ(gui.process->wait(), 0) << gui.process->errors();
        for (pid_t window : windows)
            EXPECT_FALSE(process_alive(window));
        EXPECT_TRUE(gui.socket_kept());
        std::string errors = gui.process->errors();
        EXPECT_EQ(errors.find("No system tray (StatusNotifierItem) found: the window stays the way in.\n")
                != std::string::npos,
            !c.tray)
            << errors;
    }
}

TEST(GuiApp, TheTrayAndASecondStartOpenOneWindowAndQuitEndsAll)
{
    XServer x;
    if (x.display().empty())
        GTEST_SKIP() << "no Xvfb";
    PrivateBus bus;
    TrayHost host(bus.address);
    GuiProgram gui(x.display(), bus.address, true);
    gui.start({ "--hidden" });
    EXPECT_EQ(host.next()["event"], "registered");
    wait_first_publish(host);
    EXPECT_TRUE(gui.windows().empty());

    // A second start, its data directory spelt in other letter case, asks
    // the first one for its window and ends.
    std::filesystem::path other_case = gui.home.path() / "data";
    BridgeProcess second(gui.env(other_case), {});
    EXPECT_EQ(second.wait(), 0);
    ASSERT_TRUE(eventually([&] { return gui.windows().size() == 1; }));

    EXPECT_EQ(host.ask("click " + std::to_string(host.id_of("Open Brelvane Desktop")))["event"], "clicked");
    EXPECT_EQ(host.ask("activate")["event"], "activated");
    int quit = host.id_of("Quit");
    std::vector<pid_t> windows = gui.windows();
    EXPECT_EQ(windows.size(), 1u);

    EXPECT_EQ(host.ask("click " + std::to_string(quit))["event"], "clicked");
    EXPECT_EQ(gui.process->wait(), 0) << gui.process->errors();
    for (pid_t window : windows)
        EXPECT_FALSE(process_alive(window));
    EXPECT_TRUE(gui.socket_kept());
}

}  // namespace
