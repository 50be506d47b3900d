/*
 * Checks how the updater works out what kind of install it runs in, which feed address it uses,
 * what it reports before and after a download is ready, and how strictly keys and base64 text are
 * decoded. The install tests pass in an UpdaterEnvironment by hand instead of changing the
 * process's own variables, and most put real files in a temporary folder. The package-type file is
 * read first, by read_package_type, and its text goes into the environment; detect_install_kind
 * then decides from that, and an Updater built from the same environment must agree.
 */
#include "updater/updater.h"

#include "base/base64.h"

#include "test_support.h"

#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

// What lies at the path APPIMAGE names. Unset leaves the variable out, while Missing sets it and
// creates nothing, so the two tell a lacking variable from a path that leads nowhere.
enum class AppImageFile { Unset, RegularFile, LinkToFile, Folder, Missing };
// Kept apart from InstallKind because an AppImage carries its path, which is known only once a
// case has its temporary folder; the path is compared separately.
enum class Expect { Off, AppImage, Debian };

// Turns the result into a word so that a failed comparison prints something readable. Whatever is
// not an AppImage is called DebianPackage, so a further install kind would need its own branch
// here.
std::string kind_name(const std::optional<InstallKind>& kind)
{
    if (!kind)
        return "off";
    return std::holds_alternative<AppImage>(*kind) ? "AppImage" : "DebianPackage";
}

// The words must be spelled as in kind_name, since the test compares the two strings.
std::string expect_name(Expect expect)
{
    switch (expect) {
    case Expect::AppImage:
        return "AppImage";
    case Expect::Debian:
        return "DebianPackage";
    default:
        return "off";
    }
}

}  // namespace

TEST(Updater, InstallKindFromTheSurroundings)
{
    struct Case {
        const char* name;
        // Relative to the test folder; "" is an empty APPDIR, none unset.
        std::optional<std::string> appdir;
        // Decides both what is created at Brelvane.AppImage and whether the environment names it.
        AppImageFile appimage;
        // Relative to the test folder. Its parent folder also receives the package-type file.
        std::string exe;
        // The exact bytes of the package-type file; none writes no file, "" writes an empty one.
        std::optional<std::string> package_type;
        Expect expect;
    };
    // Blanks and a newline around "deb" are accepted, but case, extra letters and stray bytes are
    // not. The look-alike row guards against comparing paths as plain text:
    // ".../app2/x/brelvane-desktop" starts with the characters ".../app" and still lies outside
    // that folder. With APPDIR unset, APPIMAGE alone is not enough and the package file decides.
    const Case cases[] = {
        { "AppImage", "app", AppImageFile::RegularFile, "app/usr/bin/brelvane-desktop", std::nullopt, Expect::AppImage },
        { "APPDIR with a final slash", "app/", AppImageFile::RegularFile, "app/usr/bin/brelvane-desktop", std::nullopt,
            Expect::AppImage },
        { "APPIMAGE a link to the file", "app", AppImageFile::LinkToFile, "app/usr/bin/brelvane-desktop", std::nullopt,
            Expect::AppImage },
        { "APPDIR unset", std::nullopt, AppImageFile::RegularFile, "app/usr/bin/brelvane-desktop", std::nullopt,
            Expect::Off },
        { "APPDIR unset, the package file decides", std::nullopt, AppImageFile::RegularFile,
            "app/usr/bin/brelvane-desktop", "deb\n", Expect::Debian },
        { "APPDIR empty", "", AppImageFile::RegularFile, "app/usr/bin/brelvane-desktop", std::nullopt, Expect::Off },
        { "executable outside APPDIR", "other", AppImageFile::RegularFile, "app/usr/bin/brelvane-desktop",
            std::nullopt, Expect::Off },
        { "executable under a look-alike folder", "app", AppImageFile::RegularFile, "app2/x/brelvane-desktop",
            std::nullopt, Expect::Off },
        { "APPIMAGE unset", "app", AppImageFile::Unset, "app/usr/bin/brelvane-desktop", std::nullopt, Expect::Off },
        { "APPIMAGE a folder", "app", AppImageFile::Folder, "app/usr/bin/brelvane-desktop", std::nullopt, Expect::Off },
        { "APPIMAGE missing", "app", AppImageFile::Missing, "app/usr/bin/brelvane-desktop", std::nullopt,
            Expect::Off },
        { "package deb", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "deb", Expect::Debian },
        { "package deb and newline", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "deb\n",
            Expect::Debian },
        { "package deb between blanks", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop",
            " deb ", Expect::Debian },
        { "package DEB", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "DEB", Expect::Off },
        { "package rpm", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "rpm\n", Expect::Off },
        { "package deb with more", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "debian",
            Expect::Off },
        { "package file not text", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop",
            "deb\xff", Expect::Off },
        { "package file empty", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", "", Expect::Off },
        { "nothing", std::nullopt, AppImageFile::Unset, "opt/brelvane/brelvane-desktop", std::nullopt, Expect::Off },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case; in a shared folder the link or package-type file of one case
        // would still be there for the next.
        TempDir dir;
        UpdaterEnvironment environment;
        environment.exe_path = dir.path() / c.exe;
        std::filesystem::create_directories(environment.exe_path->parent_path());
        write_text(*environment.exe_path, "#!/bin/sh\n");
        // An empty APPDIR is passed on as it is. Joined to the test folder it would name that
        // folder, which does contain the executable, and the case would no longer test an empty
        // value.
        if (c.appdir)
            environment.appdir = c.appdir->empty() ? "" : (dir.path() / *c.appdir).string();
        const auto appimage = dir.path() / "Brelvane.AppImage";
        switch (c.appimage) {
        case AppImageFile::Unset:
            break;
        case AppImageFile::RegularFile:
            write_text(appimage, "ELF");
            environment.appimage = appimage.string();
            break;
        case AppImageFile::LinkToFile:
            write_text(dir.path() / "real.AppImage", "ELF");
            std::filesystem::create_symlink(dir.path() / "real.AppImage", appimage);
            environment.appimage = appimage.string();
            break;
        case AppImageFile::Folder:
            std::filesystem::create_directories(appimage);
            environment.appimage = appimage.string();
            break;
        // The variable is set but nothing is written, so detection has to look at the disk and not
        // only at the variable.
        case AppImageFile::Missing:
            environment.appimage = appimage.string();
            break;
        }
        if (c.package_type)
            write_text(environment.exe_path->parent_path() / "package-type", *c.package_type);
        // Called for every case, also when no file was written, so a missing file is covered too.
        // The table fixes only the final kind, not which of the two functions refuses a bad text.
        environment.package_type = read_package_type(*environment.exe_path);

        auto kind = detect_install_kind(environment);
        EXPECT_EQ(kind_name(kind), expect_name(c.expect));
        if (kind && std::holds_alternative<AppImage>(*kind)) {
            // In the link case this expects the link's own path, not that of real.AppImage behind
            // it.
            EXPECT_EQ(std::get<AppImage>(*kind).path, appimage);
        }

        // The constructor has to reach the same kind by itself. No callback is given, as nothing
        // changes state here.
        Updater updater(dir.path() / "data", "0.7.1", nullptr, environment);
        EXPECT_EQ(updater.install_kind(), kind);
        EXPECT_EQ(updater.update_status().status, kind ? "idle" : "off");
    }
}

// The first environment has no executable path at all; the second has one without a file name,
// whose parent is the root again. Both must give no kind and must not throw.
TEST(Updater, NoExecutablePathMeansOff)
{
    EXPECT_FALSE(detect_install_kind(UpdaterEnvironment {}));
    UpdaterEnvironment root;
    root.exe_path = "/";
    EXPECT_FALSE(detect_install_kind(root));
}

TEST(Updater, PackageFileThatIsAFolderMeansOff)
{
    TempDir dir;
    UpdaterEnvironment environment;
    environment.exe_path = dir.path() / "brelvane-desktop";
    std::filesystem::create_directories(dir.path() / "package-type");
    environment.package_type = read_package_type(*environment.exe_path);
    // Checked before detection, so a failure shows which of the two steps went wrong: a folder has
    // to read as no package type, not as an empty text.
    EXPECT_FALSE(environment.package_type);
    EXPECT_FALSE(detect_install_kind(environment));
}

// A configured address is used only if it ends in a slash and is valid text; otherwise the default
// takes its place. The "/" row shows that no full address is demanded.
TEST(Updater, FeedBaseUrl)
{
    struct Case {
        std::optional<std::string> configured;
        std::string expected;
    };
    const std::string fallback(kDefaultFeedBaseUrl);
    const Case cases[] = {
        { std::nullopt, fallback },
        { "", fallback },
        { "http://127.0.0.1:8080/feed/", "http://127.0.0.1:8080/feed/" },
        { "http://127.0.0.1:8080/feed", fallback },
        { "/", "/" },
        { "http://127.0.0.1/\xff/", fallback },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured.value_or("(unset)"));
        UpdaterEnvironment environment;
        environment.update_url = c.configured;
        // This environment has no executable path, so the updater is off, and the feed address is
        // still settled.
        Updater updater("/data", "0.7.1", nullptr, environment);
        EXPECT_EQ(updater.feed_base_url(), c.expected);
    }
    // The table compares with the constant itself, so only this line notices a changed default.
    EXPECT_EQ(fallback, "https://updates.brelvane.com/brelvane-desktop/");
}

TEST(Updater, FixedFieldsOfAFreshAppImageInstall)
{
    TempDir dir;
    UpdaterEnvironment environment;
    // Neither the executable nor its folder is created: for an AppImage the paths suffice, and
    // only the AppImage file has to exist.
    environment.exe_path = dir.path() / "app/usr/bin/brelvane-desktop";
    environment.appdir = (dir.path() / "app").string();
    environment.appimage = (dir.path() / "Brelvane.AppImage").string();
    write_text(*environment.appimage, "ELF");

    auto updater = Updater::create(dir.path() / "data", "0.7.1", nullptr, environment);
    EXPECT_TRUE(updater->install_kind() && std::holds_alternative<AppImage>(*updater->install_kind()));
    EXPECT_EQ(updater->update_status(), (UpdateStatus { "idle", "", 0 }));
    EXPECT_EQ(updater->version(), "0.7.1");
    EXPECT_EQ(updater->updates_dir(), dir.path() / "data" / "updates");
    // Building an updater only works out the folder's path; nothing is created on disk yet.
    EXPECT_FALSE(std::filesystem::exists(updater->updates_dir()));
    // Failed decoding gives an empty string, and two empty strings would pass the next comparison,
    // so the length is checked as well.
    EXPECT_EQ(updater->release_key().size(), 32u);
    EXPECT_EQ(updater->release_key(), decode_release_key(kReleasePublicKey));
    EXPECT_FALSE(updater->installing());
    EXPECT_FALSE(updater->update_ready(false));
    EXPECT_FALSE(updater->update_ready(true));
}

TEST(Updater, ReadyDownloadAndWhoMayInstallIt)
{
    TempDir dir;
    write_text(dir.path() / "Brelvane.AppImage", "ELF");
    write_text(dir.path() / "deb/package-type", "deb\n");
    UpdaterEnvironment appimage;
    appimage.exe_path = dir.path() / "app/brelvane-desktop";
    appimage.appdir = (dir.path() / "app").string();
    appimage.appimage = (dir.path() / "Brelvane.AppImage").string();
    UpdaterEnvironment debian;
    debian.exe_path = dir.path() / "deb/brelvane-desktop";
    debian.package_type = read_package_type(*debian.exe_path);

    struct Case {
        const char* name;
        UpdaterEnvironment environment;
        // Expected result of update_ready(true). With false, both kinds are ready.
        bool unattended_ready;
    };
    const Case cases[] = {
        { "AppImage", appimage, true },
        { "Debian package", debian, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback reads the state, as publishing does: it must run
        // after the state lock is released.
        std::vector<UpdateStatus> seen;
        std::shared_ptr<Updater> updater;
        // The callback captures the variable being assigned, which is still null until create
        // returns, so create must not call it.
        updater = Updater::create(dir.path() / "data", "0.7.1", [&] { seen.push_back(updater->update_status()); },
            c.environment);
        ASSERT_TRUE(updater->install_kind());

        // Nothing exists at this path: set_ready records what it is told without looking for the
        // file.
        updater->set_ready(dir.path() / "data/updates/next", "0.8.0", 5, std::string(64, '\x01'));
        // One change of state means one call. This has to stop the test, because the next line
        // reads the first element.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0], (UpdateStatus { "ready", "0.8.0", 100 }));
        EXPECT_TRUE(updater->update_ready(false));
        EXPECT_EQ(updater->update_ready(true), c.unattended_ready);
        // The callback refers to variables of this loop pass, so the updater must not outlive
        // them.
        updater.reset();
    }
}

TEST(Updater, ReleaseKeyDecodesOnlyFromStrictBase64)
{
    const std::string key = decode_release_key(kReleasePublicKey);
    // Must hold before the key's text is cut and changed below; the fixed positions 43 and 42
    // assume a 32-byte key.
    ASSERT_EQ(key.size(), 32u);
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    std::string built_in(kReleasePublicKey);
    // 32 bytes are 256 bits, which need 43 symbols of 6 bits; one "=" then fills the text up to 44
    // characters.
    std::string no_padding = built_in.substr(0, 43);
    // The last symbol carries two bits past the key's end; they must be 0.
    // Setting the lowest one works for whatever key the build was given.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string loose_bits = built_in;
    // In a valid key the last symbol's index is a multiple of 4, so setting the lowest bit always
    // changes it: "8" at 60 becomes "9" at 61.
    loose_bits[42] = alphabet[alphabet.find(built_in[42]) | 1];
    // Correct base64 is not enough: 31 and 33 bytes are refused as well.
    const Case cases[] = {
        { "built-in key", built_in, true },
        { "all zero", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", true },
        { "all one bits", "//////////////////////////////////////////8=", true },
        { "non-canonical trailing bits", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAB=", false },
        { "non-canonical trailing bits of the built-in key", loose_bits, false },
        { "missing padding", no_padding, false },
        { "double padding", no_padding + "==", false },
        { "URL-safe alphabet", "________________________________________8=", false },
        { "URL-safe dash", "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false },
        { "white space", " AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false },
        { "trailing newline", built_in + "\n", false },
        { "padding inside", "AAAA=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", false },
        { "31 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", false },
        { "33 bytes", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false },
        { "empty", "", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string decoded = decode_release_key(c.text);
        EXPECT_EQ(decoded.size(), c.decodes ? 32u : 0u);
    }
    // The loop compares lengths only; these two lines compare the decoded bytes.
    EXPECT_EQ(decode_release_key("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="), std::string(32, '\0'));
    EXPECT_EQ(decode_release_key("//////////////////////////////////////////8="), std::string(32, '\xff'));
}

TEST(Base64, StrictDecoding)
{
    struct Case {
        const char* text;
        // None means refused. Empty input decodes to an empty string, which is a success and must
        // stay distinct from a refusal.
        std::optional<std::string> decoded;
    };
    // "Zg==" is 011001 100000: eight bits make "f" and the four left over are 0. In "Zh==" the
    // last of those four is 1, so it is refused instead of also giving "f".
    const Case cases[] = {
        { "", "" },
        { "Zg==", "f" },
        { "Zm8=", "fo" },
        { "Zm9v", "foo" },
        { "+/+/", "\xfb\xff\xbf" },
        { "Zh==", std::nullopt },  // trailing bits not zero
        { "Zm9=", std::nullopt },
        { "Zg", std::nullopt },  // padding required
        { "Zg=", std::nullopt },
        { "Zg===", std::nullopt },
        { "Z===", std::nullopt },
        { "Zm9v\n", std::nullopt },
        { "Zm-v", std::nullopt },
        { "Zm_v", std::nullopt },
        { "Z=g=", std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto decoded = decode_base64_strict(c.text);
        // Stops the test on a mismatch, so the value below is never read from an empty result.
        ASSERT_EQ(decoded.has_value(), c.decoded.has_value());
        if (c.decoded) {
            EXPECT_EQ(*decoded, *c.decoded);
        }
    }
}
