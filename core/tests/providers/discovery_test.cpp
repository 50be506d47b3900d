/*
 * Exercises the path from a search description to an update plan, using real files, links and
 * environment variables set up for each scenario. The first tests pin the order of candidate paths
 * and which file on disk wins. The next ones pin how a found path is turned into plain text, how
 * an npm prefix is cut out of that text and how an npm command is built from the prefix. The plan
 * test then combines these steps with vendor markers. The last test is separate and reads option
 * choices from JSON.
 */
#include "base/home_dir.h"
#include "providers/discovery.h"

#include "test_support.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
namespace fs = std::filesystem;

namespace {

// Creates the missing parent folders first, so a scenario can name a deep path in one call. The
// permissions replace the ones the file was created with, which makes the execute bits independent
// of the umask.
void write_file(const fs::path& path, std::string_view content, fs::perms perms)
{
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written out before the permissions change.
    std::ofstream(path) << content;
    fs::permissions(path, perms);
}

// Mode 0750 for programs and 0600 for data. The data mode has no execute bit at all, and that is
// what the search cases for data files depend on.
constexpr auto kExecutable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
constexpr auto kData = fs::perms::owner_read | fs::perms::owner_write;

void make_program(const fs::path& path) { write_file(path, "#!/bin/sh\nexit 0\n", kExecutable); }

// The target is stored as written and need not exist. A relative target counts from the folder of
// the link, not from the working directory: d1/tool pointing to ../lib/tool-1.2 reaches
// lib/tool-1.2 beside d1.
void make_link(const fs::path& link, const fs::path& target)
{
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// The temporary folder with every link resolved, as the resolved texts show it.
std::string real(const TempDir& dir) { return fs::canonical(dir.path()).string(); }

}  // namespace

namespace brelvane {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the printed type and outside the unnamed one.
void PrintTo(const AgentCommand& command, std::ostream* out)
{
    *out << "{" << command.label << " | " << command.program;
    // Brackets around each argument keep an argument with spaces distinguishable from two
    // arguments in a failure message.
    for (const auto& arg : command.args)
        *out << " [" << arg << "]";
    *out << (command.built_in ? " | built in}" : "}");
}

void PrintTo(const UpdatePlan& plan, std::ostream* out)
{
    // Indexed by the position of the active alternative, so the names must stay in the order of
    // the variant's alternatives. A new alternative needs a name here, or the lookup would run
    // past the end.
    static const char* const kinds[] = { "VendorInstaller", "Npm", "BuiltIn", "Undetermined" };
    *out << kinds[plan.kind.index()];
    // Only this alternative has its fields printed, since plans of this kind can differ in prefix
    // or package alone.
    if (const auto* npm = std::get_if<Npm>(&plan.kind))
        *out << "{" << npm->prefix << ", " << npm->package << "}";
    *out << " with ";
    if (plan.command)
        PrintTo(*plan.command, out);
    else
        *out << "no command";
}

}  // namespace brelvane

TEST(HomeDir, ComesFromHomeWhenItIsText)
{
    {
        // An unset HOME yields an empty path and not an error, so callers have to expect one.
        ScopedEnv home("HOME", std::nullopt);
        EXPECT_EQ(home_dir(), fs::path());
        // So a home-relative folder becomes a folder at the root.
        EXPECT_EQ(fmt::format("{}/.local/bin", home_dir().string()), "/.local/bin");
    }
    {
        // The byte 0xFF cannot occur in UTF-8, so this HOME is not text and gives the same empty
        // path as an unset one.
        ScopedEnv home("HOME", "/home/\xff" "user");
        EXPECT_EQ(home_dir(), fs::path());
    }
    {
        ScopedEnv home("HOME", "/home/user");
        EXPECT_EQ(home_dir(), fs::path("/home/user"));
    }
}

TEST(ExecutableCandidates, FoldersThenPathEachCandidateOnce)
{
    // The folders cover trailing slashes, an empty entry and the root. "/opt/a//" gives
    // "/opt/a/a", the empty entry gives nothing, and "/" gives "/a" without a doubled slash. The
    // name in windows_names must not show up in the expected lists.
    ExecutableSearch search { .dirs = { "/usr/bin/", "", "/opt/a//", "/" }, .windows_names = { "a.exe" }, .names = { "a", "b" } };
    {
        // The empty entries at the start, middle and end are dropped instead of meaning the
        // current folder. /usr/bin and /opt/a were already listed through dirs, so /opt/c alone
        // adds candidates: three folders and one PATH entry, times two names, make eight.
        ScopedEnv path("PATH", ":/usr/bin:/opt/c::/opt/a:");
        ScopedEnv other("Path", "/never");
        EXPECT_EQ(executable_candidates(search),
            (std::vector<std::string> { "/usr/bin/a", "/usr/bin/b", "/opt/a/a", "/opt/a/b", "/a", "/b", "/opt/c/a",
                "/opt/c/b" }));
    }
    {
        // An empty PATH is set: Path is not read.
        ScopedEnv path("PATH", "");
        ScopedEnv other("Path", "/never");
        EXPECT_EQ(executable_candidates({ .dirs = { "/x" }, .names = { "a" } }), (std::vector<std::string> { "/x/a" }));
    }
    {
        // With PATH unset, Path takes its place, and its entries still come after the given
        // folders.
        ScopedEnv path("PATH", std::nullopt);
        ScopedEnv other("Path", "/opt/p");
        EXPECT_EQ(executable_candidates({ .dirs = { "/x" }, .names = { "a" } }),
            (std::vector<std::string> { "/x/a", "/opt/p/a" }));
    }
    {
        // With neither variable set, the given folders alone supply the candidates.
        ScopedEnv path("PATH", std::nullopt);
        ScopedEnv other("Path", std::nullopt);
        EXPECT_EQ(executable_candidates({ .dirs = { "/x" }, .names = { "a" } }), (std::vector<std::string> { "/x/a" }));
    }
}

TEST(SearchExecutable, TakesTheFirstRegularExecutableFile)
{
    // What a scenario puts on disk at a path. LinkTo is the one kind that uses the target field.
    enum class Kind { Program, Data, Folder, LinkTo };
    struct Entry {
        std::string path;
        Kind kind;
        std::string target = {};
    };
    // One scenario. Its paths are relative to a fresh temporary folder and become absolute in the
    // loop below; an empty expected path means that nothing may be found.
    struct Case {
        std::string name;
        std::vector<Entry> entries;
        std::vector<std::string> dirs;
        std::vector<std::string> path_entries;
        std::vector<std::string> names;
        std::string expected;
        // Placed last with a default, so that just the scenario about the other spelling has to
        // name it.
        const char* path_variable = "PATH";
    };
    // The file checks follow links, while the answer does not: a link is judged by its target's
    // type and execute permission, yet d1/tool is reported as d1/tool and not as lib/tool-1.2. An
    // unsuitable candidate is skipped and the search goes on.
    const Case cases[] = {
        { "folders before PATH", { { "d1/tool", Kind::Program }, { "p1/tool", Kind::Program } }, { "d1" }, { "p1" },
            { "tool" }, "d1/tool" },
        { "every name of a folder before the next folder",
            { { "d1/second", Kind::Program }, { "d2/first", Kind::Program } }, { "d1", "d2" }, {},
            { "first", "second" }, "d1/second" },
        { "a folder with a trailing slash", { { "d1/tool", Kind::Program } }, { "d1//" }, {}, { "tool" }, "d1/tool" },
        { "a directory is passed over", { { "d1/tool", Kind::Folder }, { "p1/tool", Kind::Program } }, { "d1" },
            { "p1" }, { "tool" }, "p1/tool" },
        { "a broken link is passed over", { { "d1/tool", Kind::LinkTo, "missing" }, { "p1/tool", Kind::Program } },
            { "d1" }, { "p1" }, { "tool" }, "p1/tool" },
        { "a link to a folder is passed over",
            { { "d1/tool", Kind::LinkTo, "../d2" }, { "d2/x", Kind::Data }, { "p1/tool", Kind::Program } }, { "d1" },
            { "p1" }, { "tool" }, "p1/tool" },
        { "a link to a program is taken as the link",
            { { "d1/tool", Kind::LinkTo, "../lib/tool-1.2" }, { "lib/tool-1.2", Kind::Program },
                { "p1/tool", Kind::Program } },
            { "d1" }, { "p1" }, { "tool" }, "d1/tool" },
        { "a data file does not hide a later program", { { "d1/tool", Kind::Data }, { "p1/tool", Kind::Program } },
            { "d1" }, { "p1" }, { "tool" }, "p1/tool" },
        { "a link to a data file is passed over",
            { { "d1/tool", Kind::LinkTo, "../lib/notes" }, { "lib/notes", Kind::Data } }, { "d1" }, {}, { "tool" },
            "" },
        { "nothing found", { { "d1/other", Kind::Program } }, { "d1" }, { "p1" }, { "tool" }, "" },
        { "Path is read when PATH is unset", { { "p1/tool", Kind::Program } }, {}, { "p1" }, { "tool" }, "p1/tool",
            "Path" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each scenario, so files left by one cannot satisfy the search of the
        // next.
        TempDir root;
        auto at = [&root](const std::string& rel) { return root.path().string() + "/" + rel; };
        for (const auto& entry : c.entries) {
            switch (entry.kind) {
            case Kind::Program:
                make_program(at(entry.path));
                break;
            case Kind::Data:
                write_file(at(entry.path), "not a program", kData);
                break;
            case Kind::Folder:
                fs::create_directories(at(entry.path));
                break;
            case Kind::LinkTo:
                make_link(at(entry.path), entry.target);
                break;
            }
        }
        // windows_names stays empty here, so the results rest on names alone.
        ExecutableSearch search;
        for (const auto& dir : c.dirs)
            search.dirs.push_back(at(dir));
        search.names = c.names;
        std::string path_value;
        // Each entry is followed by a colon, so the value ends in an empty entry, which the search
        // ignores. A scenario without entries gets an empty but set PATH, which keeps the
        // machine's own programs out of the result.
        for (const auto& entry : c.path_entries)
            path_value += at(entry) + ":";

        // The conversion to string_view makes this a comparison of characters; comparing the two
        // pointers would not be reliable.
        bool is_path = std::string_view(c.path_variable) == "PATH";
        // One of the two variables is set and the other is unset, because a set PATH would keep
        // Path from being read.
        ScopedEnv path("PATH", is_path ? std::optional(path_value) : std::nullopt);
        ScopedEnv other("Path", is_path ? std::nullopt : std::optional(path_value));
        // The empty expectation needs its own branch, since at("") would give the temporary folder
        // with a slash.
        EXPECT_EQ(search_executable(search), c.expected.empty() ? "" : at(c.expected));
    }
}

TEST(NormalizePathText, TurnsBackslashesAndDropsTheVerbatimPrefix)
{
    // The prefix is recognised in both slash styles and removed once. In the last row the text
    // becomes "//?///?/a" after the slashes are turned, and dropping the first four characters
    // leaves "//?/a", which is not stripped again.
    const std::pair<std::string, std::string> cases[] = {
        { "", "" },
        { "/usr/bin/claude", "/usr/bin/claude" },
        { "\\\\?\\C:\\Users\\me\\claude.exe", "C:/Users/me/claude.exe" },
        { "C:\\a\\b", "C:/a/b" },
        { "//?/C:/a", "C:/a" },
        // Only a leading prefix goes.
        { "/x//?/y", "/x//?/y" },
        { "\\\\?\\\\\\?\\a", "//?/a" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalize_path_text(input), expected) << input;
}

TEST(ResolvedPathText, ResolvesLinksAndStepsOrLeavesThePath)
{
    TempDir root;
    make_program(root.path() / "real" / "tool");
    make_link(root.path() / "bin" / "tool", "../real/tool");
    // The temporary folder may itself lie behind a link, so the expected texts start from its
    // resolved form.
    const std::string base = real(root);

    EXPECT_EQ(resolved_path_text(root.path() / "bin" / "tool"), base + "/real/tool");
    // The step through ".." disappears as well, although no link is involved.
    EXPECT_EQ(resolved_path_text(root.path() / "bin" / ".." / "real" / "tool"), base + "/real/tool");
    // The folder "missing" does not exist, so nothing is resolved: the step stays in the text, and
    // the start is the folder as given, not its resolved form.
    EXPECT_EQ(resolved_path_text(root.path() / "missing" / ".." / "tool"), root.path().string() + "/missing/../tool");
    // A path that cannot be resolved still has to come out as valid UTF-8, so the bad byte becomes
    // U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(resolved_path_text("/nowhere/\xff" "x"), "/nowhere/\xEF\xBF\xBD" "x");
    // An empty path stays empty and does not turn into the working directory.
    EXPECT_EQ(resolved_path_text(""), "");
}

TEST(NpmPrefixOf, IsTheTextBeforeThePackagesFolder)
{
    struct Case {
        std::string path;
        std::string package;
        std::optional<std::string> expected;
    };
    // An empty prefix and no prefix are different answers: "/lib/node_modules/..." belongs to the
    // root and gives "", while a path without the packages folder gives nullopt. Something must
    // follow the package folder, and with nested copies the first match counts, so the sixth row
    // gives "/a".
    const Case cases[] = {
        { "/usr/lib/node_modules/@openai/codex/bin/codex.js", "@openai/codex", "/usr" },
        { "/lib/node_modules/@openai/codex/bin/codex.js", "@openai/codex", "" },
        { "/usr/local/bin/codex", "@openai/codex", std::nullopt },
        // The package name must be a whole folder name.
        { "/usr/lib/node_modules/@openai/codex-next/bin/codex.js", "@openai/codex", std::nullopt },
        { "/usr/lib/node_modules/@openai/codex", "@openai/codex", std::nullopt },
        { "/a/lib/node_modules/pkg/node_modules/x/lib/node_modules/pkg/y", "pkg", "/a" },
        { "/home/u/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js", "@anthropic-ai/claude-code",
            "/home/u/.npm-global" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(npm_prefix_of(c.path, c.package), c.expected) << c.path;
}

TEST(NpmUpdateCommand, PrefersThePrefixesOwnNpmThenPath)
{
    TempDir root;
    const std::string prefix = root.path().string() + "/prefix";
    const std::string elsewhere = root.path().string() + "/elsewhere";
    // The bin folder exists but holds no npm yet, so the first two blocks can succeed through PATH
    // alone.
    fs::create_directories(prefix + "/bin");
    fs::create_directories(root.path() / "empty");
    make_program(elsewhere + "/npm");

    {
        // No npm in the prefix and none on PATH: there is no command, rather than one that would
        // fail to start.
        ScopedEnv path("PATH", root.path().string() + "/empty");
        EXPECT_EQ(npm_update_command(prefix, "@openai/codex"), std::nullopt);
    }
    {
        ScopedEnv path("PATH", root.path().string() + "/empty:" + elsewhere);
        auto command = npm_update_command(prefix, "@openai/codex");
        ASSERT_TRUE(command);
        EXPECT_EQ(command->program, elsewhere + "/npm");
    }
    // From here on both places have an npm, and the one in the prefix must win even though PATH
    // names the other.
    make_program(prefix + "/bin/npm");
    {
        ScopedEnv path("PATH", elsewhere);
        // The label is shorter than what runs. The arguments also carry --prefix, which directs
        // the installation to the given prefix whichever npm is started.
        EXPECT_EQ(npm_update_command(prefix, "@openai/codex"),
            (AgentCommand {
                .label = "npm install -g @openai/codex@latest",
                .program = prefix + "/bin/npm",
                .args = { "install", "-g", "--prefix", prefix, "@openai/codex@latest" },
                .built_in = false,
            }));
    }
}

TEST(VendorOrNpmUpdatePlan, TellsHowTheCopyWasInstalled)
{
    // The contained markers may stand anywhere in the path. The suffix is written in lower case
    // because it is compared with the lowered text, so "Claude.EXE" matches "claude.exe".
    const VendorMarkers claude_markers {
        .contained = { "/.local/share/claude/", "/claude/versions/" },
        .plain_lowercase_suffixes = { "/.local/bin/claude.exe" },
    };
    const VendorMarkers codex_markers { .contained = { "/packages/standalone/" } };
    // A vendor copy updates itself: the plan runs the found executable with the single argument
    // "update".
    auto vendor_plan = [](const std::string& executable, const std::string& label) {
        return UpdatePlan { AgentCommand { label, executable, { "update" }, false }, VendorInstaller {} };
    };
    const UpdatePlan undetermined { std::nullopt, Undetermined {} };

    TempDir root;
    const std::string base = root.path().string();
    // Both forms of the folder are needed: vendor commands keep the path as found, while the npm
    // prefix is cut from the resolved path.
    const std::string resolved_base = real(root);
    make_program(base + "/home/.local/share/claude/versions/2.1.0");
    make_link(base + "/bin/claude", "../home/.local/share/claude/versions/2.1.0");
    make_program(base + "/prefix/lib/node_modules/@openai/codex/bin/codex.js");
    make_link(base + "/prefix/bin/codex", "../lib/node_modules/@openai/codex/bin/codex.js");
    make_program(base + "/standalone/packages/standalone/codex");
    make_link(base + "/bin/codex", "../standalone/packages/standalone/codex");
    // The npm marker only in the path as found: the resolved copy is not npm's.
    make_program(base + "/plain/codex");
    // Five steps up lead from the codex folder through @openai, node_modules, lib and fake back to
    // the base folder.
    make_link(base + "/fake/lib/node_modules/@openai/codex/codex", "../../../../../plain/codex");
    fs::create_directories(root.path() / "empty");
    // An empty folder on PATH keeps an npm installed on the machine from supplying a command
    // below.
    ScopedEnv path("PATH", base + "/empty");

    // A plain text with a marker needs no file behind it; the command runs
    // the path exactly as it was found.
    const std::string windows_path = "C:\\Users\\Me\\.local\\bin\\Claude.EXE";
    EXPECT_EQ(vendor_or_npm_update_plan(windows_path, claude_markers, "claude update", "@anthropic-ai/claude-code"),
        vendor_plan(windows_path, "claude update"));
    // A contained marker is enough without a file too, so this path need not exist on the machine
    // running the test.
    EXPECT_EQ(vendor_or_npm_update_plan(
                  "/home/u/.local/share/claude/versions/2.0.1", claude_markers, "claude update", "@anthropic-ai/claude-code"),
        vendor_plan("/home/u/.local/share/claude/versions/2.0.1", "claude update"));
    // The suffix marker looks only at the path as found.
    EXPECT_EQ(vendor_or_npm_update_plan("/x/.local/bin/claude.exe/y", claude_markers, "claude update", "@anthropic-ai/claude-code"),
        undetermined);

    // Markers found through a link.
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/bin/claude", claude_markers, "claude update", "@anthropic-ai/claude-code"),
        vendor_plan(base + "/bin/claude", "claude update"));
    // The marker appears only after the link is resolved, yet the command starts the link itself.
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/bin/codex", codex_markers, "codex update", "@openai/codex"),
        vendor_plan(base + "/bin/codex", "codex update"));

    // An npm copy with no npm anywhere: the kind is known, the command is not.
    const std::string prefix = resolved_base + "/prefix";
    // The link resolves to prefix/lib/node_modules/@openai/codex/bin/codex.js, and the text before
    // /lib/node_modules is the prefix.
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/prefix/bin/codex", codex_markers, "codex update", "@openai/codex"),
        (UpdatePlan { std::nullopt, Npm { prefix, "@openai/codex" } }));
    // Adding npm to the prefix changes the answer of the very same call, so the lookup has to
    // happen anew each time.
    make_program(base + "/prefix/bin/npm");
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/prefix/bin/codex", codex_markers, "codex update", "@openai/codex"),
        (UpdatePlan {
            AgentCommand { "npm install -g @openai/codex@latest", prefix + "/bin/npm",
                { "install", "-g", "--prefix", prefix, "@openai/codex@latest" }, false },
            Npm { prefix, "@openai/codex" } }));

    EXPECT_EQ(vendor_or_npm_update_plan(base + "/fake/lib/node_modules/@openai/codex/codex", codex_markers, "codex update",
                  "@openai/codex"),
        undetermined);
    // This path resolves but carries no marker in either form.
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/plain/codex", codex_markers, "codex update", "@openai/codex"),
        undetermined);
    // A path that does not resolve and has no marker gives the same answer as an unknown copy, not
    // an error.
    EXPECT_EQ(vendor_or_npm_update_plan(base + "/missing/codex", codex_markers, "codex update", "@openai/codex"),
        undetermined);
}

TEST(SelectOptionChoices, ReadsChoicesAndOneLevelOfGroups)
{
    struct Case {
        std::string name;
        std::string option;
        // Pairs of value and label, in the order in which they appear in the JSON.
        std::vector<std::pair<std::string, std::string>> expected;
    };
    // A choice needs a non-empty string as its value; a missing, empty or non-string name falls
    // back to that value. An element with a value key is not opened as a group, even when the
    // value is null, so the "x" inside it is not found.
    const Case cases[] = {
        { "not an object", R"([{"value": "a"}])", {} },
        { "no options", R"({"type": "select"})", {} },
        { "options not a list", R"({"options": {"value": "a"}})", {} },
        { "choices in order, name or value as label",
            R"({"options": [{"value": "fast", "name": "Fast"}, {"value": "slow"}, {"value": "mid", "name": ""},
                {"value": "odd", "name": 7}]})",
            { { "fast", "Fast" }, { "slow", "slow" }, { "mid", "mid" }, { "odd", "odd" } } },
        { "values that do not count",
            R"({"options": [{"value": ""}, {"value": 3, "name": "Three"}, {"value": null, "options": [{"value": "x"}]},
                "plain", 4, null, {"name": "no value"}]})",
            {} },
        { "a group's elements are choices",
            R"({"options": [{"value": "a"}, {"name": "Group", "options": [{"value": "g1", "name": "G one"}, {"value": "g2"}, "skip"]},
                {"value": "b", "name": "B"}]})",
            { { "a", "a" }, { "g1", "G one" }, { "g2", "g2" }, { "b", "B" } } },
        { "a group inside a group is skipped",
            R"({"options": [{"options": [{"options": [{"value": "deep"}]}, {"value": "shallow"}]}]})",
            { { "shallow", "shallow" } } },
        { "a group that is not a list", R"({"options": [{"options": {"value": "x"}}]})", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing without exceptions returns a discarded value for malformed text.
        auto option = nlohmann::json::parse(c.option, nullptr, false);
        // Without this check, a typo in a scenario that expects no choices could pass unnoticed.
        ASSERT_FALSE(option.is_discarded());
        EXPECT_EQ(select_option_choices(option), c.expected);
    }
}
