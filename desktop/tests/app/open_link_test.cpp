// Links opened through an "xdg-open" stand-in on PATH that records its
// arguments, by the app's commands and its flows in GUI mode only.
#include "app/app_fixture.h"
#include "app/open_link.h"

#include <gmock/gmock.h>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;

namespace {

// PATH leads to an "xdg-open" that writes its argument count, its arguments
// and what its three standard streams are, one a line, to a file of its own
// in `records`.
struct BrowserStandIn {
    TempDir bin;
    TempDir records;
    ScopedEnv path { "PATH", std::nullopt };

    BrowserStandIn()
    {
        write_text(bin.path() / "xdg-open",
            "#!/bin/sh\nstreams=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\"\n"
            "cd '" + records.path().string() + "'\nprintf '%s\\n' \"$#\" \"$@\" \"$streams\" > part-$$\nmv part-$$ opened-$$\n");
        std::filesystem::permissions(bin.path() / "xdg-open", std::filesystem::perms::owner_all);
        ::setenv("PATH", (bin.path().string() + ":/usr/bin:/bin").c_str(), 1);
    }

    std::vector<std::string> opened()
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(records.path())) {
            // Each record appears whole: written aside, then renamed.
            if (entry.path().filename().string().starts_with("opened-"))
                out.push_back(read_text(entry.path()));
        }
        return out;
    }
    // Waits for the `n`th start and gives every recorded one.
    std::vector<std::string> wait_opened(size_t n)
    {
        eventually([&] { return opened().size() >= n; });
        return opened();
    }
};

const std::string kNullStreams = "/dev/null /dev/null /dev/null\n";

void gui(AppHooks& hooks, AppOptions&)
{
    hooks.opens_links = true;
    hooks.changes_autostart = true;
}

}  // namespace

TEST(Links, OnlyAnHttpsLinkWithAHostIsOpenedAsOneArgument)
{
    struct Case {
        std::string url;
        bool opens;
    };
    const std::vector<Case> cases = {
        { "https://example.com/login?x=1", true },
        { "HTTPS://Example.com/Device", true },
        { "hTtPs://example.com", true },
        { "http://example.com", false },
        // Letters beyond ASCII, in the path and in the host.
        { "https://example.com/caf\xc3\xa9", true },
        { "https://\xc3\xa9", true },
        { "https://b\xc3\xbc" "cher.example/\xe6\x97\xa5\xe6\x9c\xac?q=\xf0\x9f\x98\x80#\xc3\xa9", true },
        // Not control characters: U+00A0 right after the C1 range, and the
        // line separator.
        { "https://example.com/\xc2\xa0", true },
        { "https://example.com/\xe2\x80\xa8", true },
        // Control characters: C0, DEL and C1 (U+0080, U+0085, U+009F).
        { "https://example.com/\nrm -rf ~", false },
        { "https://example.com/\t", false },
        { "https://example.com/\x01", false },
        { "https://example.com/\x7f", false },
        { "https://example.com/\xc2\x80", false },
        { "https://example.com/\xc2\x85", false },
        { "https://example.com/\xc2\x9f", false },
        { "https://caf\xc2\x85.example/", false },
        // Bytes that are not text.
        { "https://example.com/\xe9", false },
        { "https://example.com/\xc2", false },
        { "https://example.com/\xed\xa0\x80", false },
        { "https://example.com/a b", false },
        { " ", false },
        { "", false },
        { "https://", false },
        { "https:///path", false },
        { "https://exa%mple.com", false },
        { "javascript:alert(1)//https://example.com", false },
        { "--help https://example.com", false },
        { "https://example.com/`id`", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_openable_link(c.url), c.opens) << c.url;

    BrowserStandIn browser;
    for (const auto& c : cases) {
        if (!c.opens)
            open_url(test_executor(), c.url);
    }
    // No shell sees the link: what a shell would run stays text. A link
    // beyond ASCII reaches the browser byte for byte.
    const std::string link = "HTTPS://example.com/a?b=$(reboot)&c=x;id";
    const std::string cafe = "https://example.com/caf\xc3\xa9";
    open_url(test_executor(), link);
    open_url(test_executor(), cafe);
    EXPECT_THAT(browser.wait_opened(2),
        ::testing::UnorderedElementsAre("1\n" + link + "\n" + kNullStreams, "1\n" + cafe + "\n" + kNullStreams));
}

TEST(Links, TheAppOpensLinksItselfOnlyInGuiMode)
{
    BrowserStandIn browser;
    Command open = command_of(CommandKind::openExternal);
    {
        AppFixture headless;
        open.url = "https://example.com/headless";
        headless.request(open);
    }
    AppFixture f(fast_app_timings(), true, gui);
    open.url = "https://example.com/gui";
    f.request(open);
    EXPECT_THAT(browser.wait_opened(1), ::testing::ElementsAre("1\nhttps://example.com/gui\n" + kNullStreams));

    // An agent's sign-in link is opened only when the agent leaves that to
    // the app; it is shown either way.
    f.claude->script([](AgentScript& s) { s.accounts[""] = plan_account("me@example.com"); });
    (void)run(f.app->host->check_agent(std::string("claude")));
    for (bool app_opens : { false, true }) {
        const std::string link = app_opens ? "https://example.com/opened" : "https://example.com/shown";
        f.claude->script([&](AgentScript& s) {
            s.opens_sign_in_url = app_opens;
            s.sign_in = [link](SignInCall call) -> asio::awaitable<std::optional<int>> {
                call.on_link(link);
                co_return 0;
            };
        });
        f.request(command_of(CommandKind::signIn));
        EXPECT_EQ(f.app->state.lock()->login.url, link);
    }
    EXPECT_THAT(browser.wait_opened(2),
        ::testing::UnorderedElementsAre(
            "1\nhttps://example.com/gui\n" + kNullStreams, "1\nhttps://example.com/opened\n" + kNullStreams));
}
