/*
 * Checks apply_update from end to end on real files and processes, for an AppImage that is swapped
 * in its folder and for a Debian package handed to pkexec and dpkg. Fixtures lay out a temporary
 * folder, point environment variables at it and return an Updater put straight into the ready
 * state by set_ready; the tests then compare the returned text, the files and installing(). Shell
 * scripts placed first on PATH play the package tools and log their runs. Restart tests run the
 * install in a separate helper process, because what they watch is what happens once that process
 * has ended. PATH and XDG_CONFIG_HOME belong to the whole process, so a fixture must exist before
 * the updater or helper that depends on it is started.
 */
#include "updater/install.h"

#include "xdg/autostart.h"

#include "test_support.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <sys/syscall.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace brelvane;
using namespace brelvane::testing;

namespace {

namespace fs = std::filesystem;

// Gives the digest as 64 raw bytes, not as hex or Base64, which is the form the fixtures pass to
// set_ready. The length comes from EVP_Digest, since the bytes may include zeros and cannot be
// treated as a C string.
std::string sha512_of(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

void make_executable(const fs::path& path, std::string_view text)
{
    write_text(path, text);
    fs::permissions(path, fs::perms(0755));
}

// Looks at the name itself without following links, so a symbolic link to a missing file counts as
// present. A lookup that fails for a reason other than absence also counts as present, so a false
// answer means the name is not there.
bool present(const fs::path& path)
{
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// 21 bytes long: 10 for the first line and 11 for the second, newlines included. The mismatch test
// relies on its 0.8.1 variant having the same length.
constexpr std::string_view kNewVersion = "#!/bin/sh\necho 0.8.0\n";
constexpr std::string_view kOldVersion = "old AppImage 0.7.1";

// A folder with an AppImage, a verified download in the updates folder and a
// private configuration folder for the login entry.
class AppImageInstall {
public:
    // Both names are parameters because the installed file's name decides whether the update
    // renames it. The configuration variable is set from m_dir, which therefore has to be
    // constructed first.
    explicit AppImageInstall(std::string appimage_name = "Brelvane-Desktop-0.7.1-x86_64.AppImage",
        std::string download_name = "Brelvane-Desktop-0.8.0-x86_64.AppImage")
        : m_config("XDG_CONFIG_HOME", (m_dir.path() / "config").string())
    {
        appimage = apps() / appimage_name;
        download = m_dir.path() / "data" / "updates" / download_name;
        write_text(appimage, kOldVersion);
        fs::permissions(appimage, fs::perms(0755));
        write_text(download, kNewVersion);
        // The download starts without execute permission, so a later mode of 0755 on the installed
        // file must come from the install itself.
        fs::permissions(download, fs::perms(0644));
    }

    fs::path apps() const { return m_dir.path() / "Applications"; }
    fs::path root() const { return m_dir.path(); }

    // The updater with the download ready, `size` and `digest` as the feed
    // gave them (the download's own when absent).
    std::shared_ptr<Updater> updater(
        std::optional<uint64_t> size = std::nullopt, std::optional<std::string> digest = std::nullopt) const
    {
        // The mount folder is only named, not created. The executable's path lies beneath appdir,
        // as it does when an AppImage runs from its mount, and the expectation below confirms that
        // this is taken as an AppImage install.
        UpdaterEnvironment environment;
        environment.appdir = (m_dir.path() / "mnt").string();
        environment.exe_path = m_dir.path() / "mnt" / "usr" / "bin" / "brelvane-desktop";
        environment.appimage = appimage.string();
        auto updater = Updater::create(m_dir.path() / "data", "0.7.1", nullptr, environment);
        EXPECT_TRUE(updater->install_kind() && std::holds_alternative<AppImage>(*updater->install_kind()));
        // No check or download runs here. With both arguments absent the size is 21 and the digest
        // that of kNewVersion, so the file matches; a test passes other values to act as a feed
        // that disagrees with the file.
        updater->set_ready(download, "0.8.0", size.value_or(kNewVersion.size()),
            digest.value_or(sha512_of(kNewVersion)));
        return updater;
    }

    fs::path appimage;
    fs::path download;

private:
    // Must stay declared before m_config: members are initialised in declaration order, and
    // m_config's value is built from this folder's path.
    TempDir m_dir;
    ScopedEnv m_config;
};

// Stand-ins for pkexec and dpkg first on PATH. pkexec ends with the status in
// its folder's "pkexec-exit" (0 runs its arguments, "signal" kills itself),
// and waits on the FIFO "gate" when there is one; dpkg writes down its
// arguments and its standard input and ends with the status in "dpkg-exit".
// Both write a line to their standard output.
class PackageTools {
public:
    // The system folders stay on PATH because the scripts themselves need dirname, cat and
    // readlink. The scripts' folder comes first, so its pkexec and dpkg win over installed ones.
    PackageTools() : m_path("PATH", (m_dir.path() / "bin").string() + ":/usr/bin:/bin")
    {
        add_pkexec();
        // Only readlink's output is redirected, so descriptor 0 of the script is still what the
        // caller gave it, and the link's target names it. The exit status is read at the end of
        // each run, so set_exits can change it between calls.
        make_executable(bin() / "dpkg",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "printf '%s\\n' \"$@\" > \"$dir/dpkg-args\"\n"
            "readlink /proc/$$/fd/0 > \"$dir/dpkg-stdin\"\n"
            "echo 'dpkg: unpacking'\n"
            "exit $(cat \"$dir/dpkg-exit\")\n");
        set_exits("0", "0");
    }

    void add_pkexec()
    {
        // The run is logged before the gate is tried, so a count of 1 tells a test that pkexec has
        // started even while it is blocked. For "signal" the shell kills itself, which the caller
        // sees as death by signal and not as an exit status. The final exec replaces the shell, so
        // dpkg's status becomes pkexec's own.
        make_executable(bin() / "pkexec",
            "#!/bin/sh\n"
            "dir=$(dirname \"$0\")\n"
            "echo run >> \"$dir/pkexec-runs\"\n"
            "echo 'pkexec: authenticating'\n"
            "if [ -p \"$dir/gate\" ]; then read line < \"$dir/gate\"; fi\n"
            "code=$(cat \"$dir/pkexec-exit\")\n"
            "if [ \"$code\" = signal ]; then kill -9 $$; fi\n"
            "if [ \"$code\" != 0 ]; then exit \"$code\"; fi\n"
            "exec \"$@\"\n");
    }

    fs::path bin() const { return m_dir.path() / "bin"; }
    // Takes text and not numbers because pkexec also accepts the word "signal".
    void set_exits(std::string_view pkexec, std::string_view dpkg)
    {
        write_text(bin() / "pkexec-exit", pkexec);
        write_text(bin() / "dpkg-exit", dpkg);
    }
    // Each run appends one line, so the newline count is the number of starts, including runs that
    // then failed. Before the first run there is no such file, and the tests count on 0 then.
    int runs() const
    {
        std::string text = read_text(bin() / "pkexec-runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    void remove_pkexec() { fs::remove(bin() / "pkexec"); }

private:
    TempDir m_dir;
    ScopedEnv m_path;
};

// An executable's folder marked as installed from a package, and a verified
// download of the package.
class PackageInstall {
public:
    // The marker sits in the same folder as the executable's path, from which read_package_type is
    // asked for the kind. The executable itself is never created.
    PackageInstall()
    {
        write_text(m_dir.path() / "opt" / "package-type", "deb\n");
        download = m_dir.path() / "data" / "updates" / "brelvane-desktop_0.8.0_amd64.deb";
        write_text(download, "package 0.8.0");
    }

    std::shared_ptr<Updater> updater(
        std::optional<uint64_t> size = std::nullopt, std::optional<std::string> digest = std::nullopt) const
    {
        UpdaterEnvironment environment;
        environment.exe_path = m_dir.path() / "opt" / "brelvane-desktop";
        environment.package_type = read_package_type(*environment.exe_path);
        auto updater = Updater::create(m_dir.path() / "data", "0.7.1", nullptr, environment);
        EXPECT_TRUE(updater->install_kind() && std::holds_alternative<DebianPackage>(*updater->install_kind()));
        // 13 is the length of "package 0.8.0": seven letters, a space and five characters of
        // version. Change the text written by the constructor and both defaults must change with
        // it.
        updater->set_ready(download, "0.8.0", size.value_or(13), digest.value_or(sha512_of("package 0.8.0")));
        return updater;
    }

    fs::path download;

private:
    TempDir m_dir;
};

// Folds success and failure into one string, so a test compares a single value and a mismatch
// prints the error's message.
std::string outcome(const Result<void>& result) { return result ? "ok" : result.error().message; }

}  // namespace

// Covers the two halves of the precondition separately. The first updater has a file set ready but
// an empty environment, the second has an AppImage environment but no set_ready call; both must
// give the same message and leave the installed file alone.
TEST(Install, NothingReady)
{
    TempDir dir;
    UpdaterEnvironment off;
    auto no_kind = Updater::create(dir.path(), "0.7.1", nullptr, off);
    no_kind->set_ready(dir.path() / "file", "0.8.0", 1, sha512_of("x"));
    EXPECT_EQ(outcome(apply_update(*no_kind, RestartMode::NoRestart, false)), "No update is ready.");

    AppImageInstall install;
    UpdaterEnvironment environment;
    environment.appdir = (install.root() / "mnt").string();
    environment.exe_path = install.root() / "mnt" / "brelvane-desktop";
    environment.appimage = install.appimage.string();
    auto not_ready = Updater::create(install.root() / "data", "0.7.1", nullptr, environment);
    EXPECT_EQ(outcome(apply_update(*not_ready, RestartMode::NoRestart, false)), "No update is ready.");
    EXPECT_FALSE(not_ready->installing());
    EXPECT_EQ(read_text(install.appimage), kOldVersion);
}

// Checks the name the new version gets and what happens to the login entry. The entry is written
// before every case, so with autostart off it must come through unchanged even though the file it
// names is gone.
TEST(Install, AppImageReplaced)
{
    struct Case {
        const char* name;
        std::string appimage;
        bool autostart;
        // The file that holds the new version afterwards.
        std::string target;
        bool entry_rewritten;
    };
    // The file is renamed only if its name contains the running version, 0.7.1, which becomes
    // 0.8.0. A name with 0.7.0 does not match and is kept, and where the name is kept the entry
    // already points to the right file.
    const Case cases[] = {
        { "versioned name, autostart on", "Brelvane-Desktop-0.7.1-x86_64.AppImage", true,
            "Brelvane-Desktop-0.8.0-x86_64.AppImage", true },
        { "versioned name, autostart off", "Brelvane-Desktop-0.7.1-x86_64.AppImage", false,
            "Brelvane-Desktop-0.8.0-x86_64.AppImage", false },
        { "plain name, autostart on", "Brelvane.AppImage", true, "Brelvane.AppImage", false },
        { "another version in the name", "Brelvane-0.7.0.AppImage", true, "Brelvane-0.7.0.AppImage", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppImageInstall install(c.appimage);
        // An entry that names the old file, as the autostart switch wrote it.
        ASSERT_TRUE(write_autostart(true, install.appimage));
        const std::string old_entry = read_text(autostart_entry_path());
        auto updater = install.updater();

        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, c.autostart)), "ok");

        const fs::path target = install.apps() / c.target;
        EXPECT_EQ(read_text(target), kNewVersion);
        EXPECT_EQ(mode_of(target), 0755);
        // The old path may exist only when it is also the target, as for Brelvane.AppImage; after
        // a rename to the 0.8.0 name it must be gone.
        EXPECT_EQ(present(install.appimage), target == install.appimage);
        EXPECT_FALSE(present(install.download));
        EXPECT_FALSE(present(install.apps() / std::string(kUpdateTempName)));
        EXPECT_EQ(read_text(autostart_entry_path()), c.entry_rewritten ? *autostart_entry(target.native()) : old_entry);
        // Only the new file is left in the folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(install.apps()), fs::directory_iterator()), 1);
        // The flag stays set after a success, and it is failures that reset it. The status remains
        // "ready" in both cases, so it cannot be used to tell whether an install has taken place.
        EXPECT_TRUE(updater->installing());
        EXPECT_EQ(updater->update_status().status, "ready");

        // A later call (the install on quit after a restart) does nothing.
        write_text(install.download, "not the download");
        // The text put back at the download's path is 16 bytes, not the 21 that were announced. A
        // second real install would be refused as a mismatch, so "ok" shows that the earlier
        // success is simply answered again.
        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, c.autostart)), "ok");
        EXPECT_EQ(read_text(target), kNewVersion);
    }
}

// The new file is in place before the login entry is tried, so a failure there is a warning and
// not a failed install. The old AppImage must then stay, since an entry could still name it and
// deleting it would break the start at login.
TEST(Install, LoginEntryThatCannotBeRewrittenKeepsTheOldAppImage)
{
    AppImageInstall install;
    // The configuration folder is a file: no entry can be written under it.
    write_text(install.root() / "config", "not a folder");
    auto updater = install.updater();

    ::testing::internal::CaptureStderr();
    auto installed = apply_update(*updater, RestartMode::NoRestart, true);
    std::string errors = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(outcome(installed), "ok");
    EXPECT_EQ(read_text(install.apps() / "Brelvane-Desktop-0.8.0-x86_64.AppImage"), kNewVersion);
    EXPECT_EQ(read_text(install.appimage), kOldVersion);
    // A search limited to position 0 is a test for a prefix; the reason after it depends on the
    // system. The next check allows a single line, so nothing else may be printed.
    EXPECT_EQ(errors.rfind("update: the login item still names the old AppImage: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1);
}

// Each case blocks the replacement in a different place, and each must give the same prefixed
// error with the folder unchanged and the updater ready for another try.
TEST(Install, AppImageThatCannotBeReplaced)
{
    const std::string new_name = "Brelvane-Desktop-0.8.0-x86_64.AppImage";
    struct Case {
        const char* name;
        // False when the case cannot be set up here.
        std::function<bool(const AppImageInstall&)> arrange;
    };
    const Case cases[] = {
        { "a folder holds the new name",
            [&](const AppImageInstall& install) {
                // The file inside makes the folder non-empty, so it can neither be replaced by
                // renaming a file over it nor be removed as an empty folder.
                write_text(install.apps() / new_name / "keep", "x");
                return true;
            } },
        { "a folder holds the temporary name",
            [](const AppImageInstall& install) {
                write_text(install.apps() / std::string(kUpdateTempName) / "keep", "x");
                return true;
            } },
        { "the download is gone",
            [](const AppImageInstall& install) {
                fs::remove(install.download);
                return true;
            } },
        { "the download is a folder",
            [](const AppImageInstall& install) {
                fs::remove(install.download);
                fs::create_directories(install.download);
                return true;
            } },
        { "the download is a FIFO",
            [](const AppImageInstall& install) {
                // Opening a FIFO for reading normally blocks until a writer appears, and none does
                // here. The case therefore also shows that the install returns with an error
                // instead of hanging.
                fs::remove(install.download);
                return ::mkfifo(install.download.c_str(), 0600) == 0;
            } },
        // Root writes into read-only folders; the folder-in-the-way cases
        // fail the same steps there.
        { "a read-only folder",
            [](const AppImageInstall& install) {
                fs::permissions(install.apps(), fs::perms(0555));
                return ::geteuid() != 0;
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppImageInstall install;
        if (!c.arrange(install)) {
            // The permissions were already changed when the case answered false, so they are put
            // back before the fixture's folder is removed.
            fs::permissions(install.apps(), fs::perms(0755));
            continue;
        }
        // Taken after the case is arranged, so a folder put in the way belongs to the expected
        // contents. The comparison after the install then catches both leftovers and removals.
        auto before = std::set<fs::path>(fs::directory_iterator(install.apps()), fs::directory_iterator());
        auto updater = install.updater();

        std::string text = outcome(apply_update(*updater, RestartMode::NoRestart, true));

        // Comes before the checks and the end of the scope, because files cannot be deleted from a
        // folder with mode 0555 by an ordinary user.
        fs::permissions(install.apps(), fs::perms(0755));
        const std::string prefix = "Could not replace " + install.appimage.string() + ": ";
        EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
        EXPECT_GT(text.size(), prefix.size());
        EXPECT_EQ(read_text(install.appimage), kOldVersion);
        // Nothing new in the folder, the temporary file least of all.
        EXPECT_EQ(std::set<fs::path>(fs::directory_iterator(install.apps()), fs::directory_iterator()), before);
        // Autostart was passed as true, so a missing entry shows that the login entry is not
        // touched when the replacement has failed.
        EXPECT_FALSE(present(autostart_entry_path()));
        EXPECT_FALSE(updater->installing());
        EXPECT_EQ(updater->update_status().status, "ready");
    }
}

// Opening the temporary name for writing would go through a link and change a file elsewhere. The
// install has to drop whatever holds that name and create a file of its own, which the link count,
// the file type and the victim's text confirm together.
TEST(Install, ALinkPlantedAtTheTemporaryNameIsReplacedNotFollowed)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path& tmp, const fs::path& victim)> plant;
    };
    const Case cases[] = {
        { "a symbolic link to a file", [](const fs::path& tmp, const fs::path& victim) {
             write_text(victim, "precious");
             fs::create_symlink(victim, tmp);
         } },
        { "a symbolic link to a missing file", [](const fs::path& tmp, const fs::path& victim) {
             // The link's parent folder has to exist: without it, following the link would fail
             // anyway and the case would prove nothing. With it, a write through the link would
             // create the victim.
             fs::create_directories(victim.parent_path());
             fs::create_symlink(victim, tmp);
         } },
        { "a hard link to a file", [](const fs::path& tmp, const fs::path& victim) {
             write_text(victim, "precious");
             fs::create_hard_link(victim, tmp);
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A name without the version: the AppImage keeps its name.
        AppImageInstall install("Brelvane.AppImage");
        const fs::path tmp = install.apps() / std::string(kUpdateTempName);
        const fs::path victim = install.root() / "elsewhere" / "victim";
        c.plant(tmp, victim);
        // For the dangling link the victim must still be missing afterwards; for the other two it
        // must still hold its text.
        const bool victim_existed = present(victim);
        auto updater = install.updater();

        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, false)), "ok");

        // The type is read without following links. Had the link itself been moved into place,
        // reading the AppImage would still show the new text, but the type would be a symbolic
        // link.
        EXPECT_EQ(fs::symlink_status(install.appimage).type(), fs::file_type::regular);
        EXPECT_EQ(read_text(install.appimage), kNewVersion);
        EXPECT_EQ(fs::hard_link_count(install.appimage), 1u);
        EXPECT_EQ(present(victim), victim_existed);
        if (victim_existed) {
            EXPECT_EQ(read_text(victim), "precious");
        }
        EXPECT_FALSE(present(tmp));
    }
}

// One updater is used for both calls, so this shows that a failure leaves neither the ready
// download nor the installing state in a condition that blocks the second try.
TEST(Install, FailedInstallCanBeRetried)
{
    const std::string new_name = "Brelvane-Desktop-0.8.0-x86_64.AppImage";
    AppImageInstall install;
    write_text(install.apps() / new_name / "keep", "x");
    auto updater = install.updater();
    EXPECT_NE(outcome(apply_update(*updater, RestartMode::NoRestart, false)), "ok");

    fs::remove_all(install.apps() / new_name);
    EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, false)), "ok");
    EXPECT_EQ(read_text(install.apps() / new_name), kNewVersion);
}

// The file is compared with the announced size and digest at install time, since it may have
// changed after the download. Both kinds of install go through each case.
TEST(Install, DownloadThatNoLongerMatchesTheFeedIsNotInstalled)
{
    struct Case {
        const char* name;
        // Added to the announced size, not to the file: with -1 the feed says 20 bytes while the
        // file has 21, hence "longer".
        int64_t size_change;
        bool other_digest;
    };
    const Case cases[] = {
        { "one byte longer than the feed says", -1, false },
        { "one byte shorter than the feed says", 1, false },
        { "other bytes of the same size", 0, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            AppImageInstall install;
            // The sum is unsigned, so adding -1 wraps around to the intended 20. The 0.8.1 text is
            // also 21 bytes, which leaves the digest as the only difference in the third case.
            auto updater = install.updater(kNewVersion.size() + c.size_change,
                c.other_digest ? sha512_of("#!/bin/sh\necho 0.8.1\n") : sha512_of(kNewVersion));
            EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, true)),
                "Brelvane-Desktop-0.8.0-x86_64.AppImage does not match the feed.");
            EXPECT_EQ(read_text(install.appimage), kOldVersion);
            EXPECT_EQ(std::distance(fs::directory_iterator(install.apps()), fs::directory_iterator()), 1);
            EXPECT_FALSE(present(autostart_entry_path()));
            EXPECT_FALSE(updater->installing());
        }
        {
            PackageTools tools;
            PackageInstall install;
            auto updater = install.updater(13 + c.size_change,
                c.other_digest ? sha512_of("package 0.8.1") : sha512_of("package 0.8.0"));
            EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, false)),
                "brelvane-desktop_0.8.0_amd64.deb does not match the feed.");
            // The mismatch has to be found before the package tools are started, so the user is
            // not asked to authenticate for a file that will be refused.
            EXPECT_EQ(tools.runs(), 0);
            EXPECT_FALSE(updater->installing());
        }
    }
}

// Every failure after pkexec has started gives one general message, while a failure to start it
// names the system error. Each case then repeats the install with working tools on the same
// updater.
TEST(Install, PackageThroughPkexec)
{
    struct Case {
        const char* name;
        std::string pkexec_exit;
        std::string dpkg_exit;
        bool pkexec_present;
        std::string expect;
    };
    const Case cases[] = {
        { "installed", "0", "0", true, "ok" },
        { "authentication dismissed", "126", "0", true, "The package was not installed." },
        { "dpkg failed", "0", "1", true, "The package was not installed." },
        { "pkexec killed", "signal", "0", true, "The package was not installed." },
        { "no pkexec", "0", "0", false, "Could not run pkexec: No such file or directory (os error 2)" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PackageTools tools;
        tools.set_exits(c.pkexec_exit, c.dpkg_exit);
        if (!c.pkexec_present)
            tools.remove_pkexec();
        PackageInstall install;
        auto updater = install.updater();

        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, true)), c.expect);
        EXPECT_EQ(updater->update_status().status, "ready");
        EXPECT_EQ(updater->installing(), c.expect == "ok");
        // The package stays for the next check to clear away.
        EXPECT_TRUE(present(install.download));
        if (c.pkexec_present) {
            EXPECT_EQ(tools.runs(), 1);
        }
        if (c.pkexec_present && c.pkexec_exit == "0") {
            // The script writes one argument per line, so this stands for dpkg -i followed by the
            // package's path. It is checked only when pkexec got as far as running its arguments.
            EXPECT_EQ(read_text(tools.bin() / "dpkg-args"), "-i\n" + install.download.string() + "\n");
            // With /dev/null as its input, dpkg reads end of file at once and cannot wait for an
            // answer that nobody can give.
            EXPECT_EQ(read_text(tools.bin() / "dpkg-stdin"), "/dev/null\n");
        }

        // A failure lets the next call try again; a success answers every
        // later call without running anything.
        const int runs = tools.runs();
        tools.set_exits("0", "0");
        tools.add_pkexec();
        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, true)), "ok");
        EXPECT_EQ(outcome(apply_update(*updater, RestartMode::NoRestart, true)), "ok");
        // Two more calls add at most one run. After a dpkg failure the count goes from 1 to 2,
        // without pkexec from 0 to 1, and after a success it stays at 1.
        EXPECT_EQ(tools.runs(), c.expect == "ok" ? runs : runs + 1);
    }
}

namespace {

// Whether the thread `tid` of this process sleeps in a futex wait (a lock or
// a condition), read from the kernel's record of its current system call.
bool thread_waits_on_futex(pid_t tid)
{
    // The kernel's line starts with the decimal number of the system call, followed by its
    // arguments. The space after the number keeps a longer number with the same leading digits
    // from matching.
    std::string text = read_proc("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return text.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

}  // namespace

// The first install is held inside pkexec by the FIFO while a second thread calls in. The second
// must block, start no pkexec of its own and return the first call's failure.
TEST(Install, SecondCallWaitsForTheRunningInstallAndSharesItsOutcome)
{
    PackageTools tools;
    PackageInstall install;
    // Has to exist before the first call, because the script looks for the gate once and runs
    // straight through if it is missing.
    ASSERT_EQ(::mkfifo((tools.bin() / "gate").c_str(), 0600), 0);
    // The running install fails: answering the second call at once would
    // call that a success.
    tools.set_exits("126", "0");
    auto updater = install.updater();

    std::string first;
    std::thread first_call([&] { first = outcome(apply_update(*updater, RestartMode::RestartHidden, false)); });
    // Once the run is logged, the first call is known to be inside the install, so the thread
    // started next cannot overtake it.
    ASSERT_TRUE(eventually([&] { return tools.runs() == 1; }));

    // These two are polled while the second thread runs, so they are atomic. The plain strings are
    // read only after the joins.
    std::atomic<pid_t> second_tid = 0;
    std::atomic<bool> second_done = false;
    std::string second;
    std::thread second_call([&] {
        second_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        second = outcome(apply_update(*updater, RestartMode::RestartShown, false));
        second_done = true;
    });
    // Looking at second_done too ends the wait early if the call wrongly returns, so the next
    // check can report it. A thread id of 0 means the thread has not yet stored its own.
    ASSERT_TRUE(eventually([&] { return second_done || (second_tid != 0 && thread_waits_on_futex(second_tid)); }));
    EXPECT_FALSE(second_done) << "the second call returned while the first install ran";
    EXPECT_TRUE(updater->installing());

    // Release pkexec.
    std::ofstream(tools.bin() / "gate") << "go\n";
    first_call.join();
    second_call.join();
    EXPECT_EQ(first, "The package was not installed.");
    EXPECT_EQ(second, "The package was not installed.");
    EXPECT_EQ(tools.runs(), 1);
    EXPECT_FALSE(updater->installing());
}

namespace {

// One process as /proc describes it: the name is the kernel's short form without a path, and group
// is the process group's id.
struct ProcessInfo {
    int pid = 0;
    std::string comm;
    int group = 0;
};

// The processes whose parent is `parent`.
std::vector<ProcessInfo> children_of(int parent)
{
    std::vector<ProcessInfo> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Process folders have purely numeric names; other entries such as "self" or "meminfo" are
        // skipped, which also keeps std::stoi from failing below.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::string stat = read_proc(entry.path() / "stat");
        // The name may itself contain parentheses, so its end is the last one in the line. For "57
        // (a) b) S 41 57" the name is "a) b", and a search for the first closing one would shift
        // every field after it.
        auto close = stat.rfind(')');
        auto open = stat.find('(');
        if (close == std::string::npos || open == std::string::npos)
            continue;
        char state = 0;
        int ppid = 0;
        int group = 0;
        // The fields after the name are state, parent and process group: " S 41 57" gives parent
        // 41 and group 57.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &group) != 3 || ppid != parent)
            continue;
        found.push_back({ std::stoi(name), stat.substr(open + 1, close - open - 1), group });
    }
    return found;
}

// Splits each line at its first "=", so a value may contain more of them. Lines without one are
// ignored, and a repeated key keeps its last value.
std::map<std::string, std::string> read_record(const fs::path& path)
{
    std::map<std::string, std::string> record;
    std::istringstream lines(read_text(path));
    std::string line;
    while (std::getline(lines, line)) {
        auto eq = line.find('=');
        if (eq != std::string::npos)
            record[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return record;
}

// Whether the process `pid` sleeps in a read of its standard input, from the
// kernel's record of its current system call.
bool sleeps_reading_its_input(int pid)
{
    // The first argument of read is the descriptor, so 0x0 is standard input. The closing space
    // ends the argument, and a read from another descriptor does not match.
    std::string text = read_proc("/proc/" + std::to_string(pid) + "/syscall");
    return text.rfind(std::to_string(SYS_read) + " 0x0 ", 0) == 0;
}

// The helper process that installs: started with its standard input on a
// pipe, so it ends only when the test lets it.
class InstallingProcess {
public:
    // Starts the helper with posix_spawn and returns without waiting for it. If the pipe or the
    // start fails, pid() stays at -1, which a test can check.
    InstallingProcess(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env)
        : m_dir(dir)
    {
        std::vector<std::string> words { BRELVANE_INSTALL_HELPER, "install", (dir / "result").string() };
        words.insert(words.end(), args.begin(), args.end());
        // Holds pointers into the strings of words, so it is filled only after the last insertion;
        // growing the vector later could move the strings and leave the pointers dangling.
        std::vector<char*> argv;
        for (auto& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        std::vector<std::string> environment = env;
        for (char** entry = environ; *entry; ++entry) {
            std::string_view pair(*entry);
            // Names are compared with their "=" included, so a given "PATH=" replaces PATH but not
            // "PATH_INFO=". Inherited entries that were given anew are left out, because a name
            // listed twice has no reliable value.
            bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& given) {
                return pair.substr(0, pair.find('=') + 1) == given.substr(0, given.find('=') + 1);
            });
            if (!replaced)
                environment.emplace_back(pair);
        }
        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);

        int input[2];
        // Close-on-exec keeps the write end out of the helper. If the helper held it too, its own
        // standard input would never reach end of file and it could not be told to end.
        if (::pipe2(input, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copy made by dup2 does not carry the close-on-exec flag, so descriptor 0 survives
        // into the helper while both pipe ends are closed there.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // On failure the pid's value is not defined, so it is set to -1; otherwise end() could
        // wait for an unrelated process.
        if (::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        // Kept open for as long as the helper should live; closing it is the signal to end.
        m_input = input[1];
    }
    ~InstallingProcess() { end(); }

    int pid() const { return m_pid; }
    // Lets it end without reaping it: its pid stays taken, as by a
    // stranger that got it next.
    void let_end()
    {
        // Swapping in -1 makes a second call harmless, which matters because end() calls this
        // again after a test has.
        if (m_input >= 0)
            ::close(std::exchange(m_input, -1));
    }
    // What apply_update gave, once it has returned.
    std::string result()
    {
        EXPECT_TRUE(eventually([&] { return present(m_dir / "result"); })) << "the install did not finish";
        return read_text(m_dir / "result");
    }
    // Lets it end and reaps it.
    void end()
    {
        // The input has to be closed before waitpid, or the wait would never finish. Taking the
        // pid out as well lets the destructor follow an explicit end() without waiting twice.
        let_end();
        if (m_pid > 0)
            ::waitpid(std::exchange(m_pid, -1), nullptr, 0);
    }

private:
    fs::path m_dir;
    pid_t m_pid = -1;
    int m_input = -1;
};

}  // namespace

// The new version may start only once the old process is gone. apply_update therefore leaves a
// waiting shell behind, and the test follows it through three stages: waiting while the installer
// lives, starting when it ends, and what the started program recorded.
TEST(Install, RestartAfterTheInstallingProcessHasEnded)
{
    struct Case {
        const char* name;
        bool package;
        std::string mode;
        // The restarted program's arguments; none: nothing is started.
        std::optional<std::string> args;
    };
    const Case cases[] = {
        { "AppImage, window open", false, "shown", "" },
        { "AppImage, no window", false, "hidden", "--hidden" },
        { "AppImage, on quit", false, "none", std::nullopt },
        { "package, no window", true, "hidden", "--hidden" },
        { "package, window open", true, "shown", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // Created for AppImage cases as well, and before the helper, which copies the environment
        // with this PATH at its start.
        PackageTools tools;
        fs::path target;
        std::vector<std::string> args;
        if (c.package) {
            write_text(dir.path() / "opt" / "package-type", "deb\n");
            fs::path download = dir.path() / "package.deb";
            write_text(download, "package 0.8.0");
            args = { c.mode, "deb", (dir.path() / "opt").string(), download.string(), "0" };
        } else {
            // The new version is a script that hands over to the helper, which
            // writes down what the restarted program was given.
            fs::path appimage = dir.path() / "apps" / "Brelvane-0.7.1.AppImage";
            write_text(appimage, kOldVersion);
            fs::path download = dir.path() / "data" / "updates" / "Brelvane-0.8.0.AppImage";
            // Passing on "$@" keeps the restart arguments intact, so the helper records exactly
            // what the new version was started with. The path is quoted in case it contains
            // spaces.
            write_text(download, fmt::format("#!/bin/sh\nexec '{}' \"$@\"\n", BRELVANE_INSTALL_HELPER));
            target = dir.path() / "apps" / "Brelvane-0.8.0.AppImage";
            args = { c.mode, "appimage", appimage.string(), download.string(), "1" };
        }
        const fs::path record = dir.path() / "record";
        InstallingProcess installer(dir.path(), args,
            { "BRELVANE_TEST_RECORD=" + record.string(), "XDG_CONFIG_HOME=" + (dir.path() / "config").string() });
        ASSERT_GT(installer.pid(), 0);
        ASSERT_EQ(installer.result(), "ok");
        if (!c.package) {
            EXPECT_EQ(read_text(dir.path() / "config" / "autostart" / "brelvane-desktop.desktop"),
                *autostart_entry(target.native()));
        }

        // apply_update has returned; whatever it started is still a child of
        // the installing process.
        auto children = children_of(installer.pid());
        // Installing on quit must leave nothing behind. The record is looked for after the helper
        // has been reaped, so a start triggered by its end has had its cause.
        if (!c.args) {
            EXPECT_TRUE(children.empty());
            installer.end();
            EXPECT_FALSE(present(record));
            continue;
        }
        ASSERT_EQ(children.size(), 1u);
        EXPECT_EQ(children[0].comm, "sh");
        // The shell leads a process group of its own, so a signal sent to the installer's group,
        // such as an interrupt from the terminal, does not reach it.
        EXPECT_EQ(children[0].group, children[0].pid);
        // It waits, reading its input, while the installing process lives.
        const int shell = children[0].pid;
        EXPECT_TRUE(eventually([&] { return sleeps_reading_its_input(shell); }));
        EXPECT_FALSE(present(record));

        // The installing process ends but stays unreaped: its pid is still
        // in use, and the new version starts all the same.
        installer.let_end();
        ASSERT_TRUE(eventually([&] { return present(record); })) << "the new version did not start";
        // Signal 0 delivers nothing and only tests that the pid exists, which holds for an ended
        // process until it is reaped. This shows the start did not depend on the pid becoming
        // free.
        EXPECT_EQ(::kill(installer.pid(), 0), 0) << "the pid was given up before the new version started";
        installer.end();
        auto seen = read_record(record);
        // No arguments are recorded as "[]" and the hidden start as "[--hidden]". A key missing
        // from the record reads as empty text here, so the comparison fails instead of throwing.
        EXPECT_EQ(seen["args"], "[" + *c.args + "]");
        EXPECT_EQ(seen["fds"], "[]");
        EXPECT_EQ(seen["null_streams"], "true");
        EXPECT_EQ(seen["own_group"], "true");
        EXPECT_EQ(seen["old_running"], "false");
    }
}

// Uses the helper process because its two output streams go to separate files, where the output of
// pkexec and dpkg can be told apart from standard output.
TEST(Install, PackageToolsWriteOntoTheAppsStandardError)
{
    TempDir dir;
    PackageTools tools;
    write_text(dir.path() / "opt" / "package-type", "deb\n");
    fs::path download = dir.path() / "package.deb";
    write_text(download, "package 0.8.0");
    InstallingProcess installer(
        dir.path(), { "none", "deb", (dir.path() / "opt").string(), download.string(), "0" }, {});
    ASSERT_EQ(installer.result(), "ok");
    // Reaping the helper first makes sure it has written everything before the files are read.
    installer.end();
    // In headless mode standard output carries the protocol.
    EXPECT_EQ(read_text(dir.path() / "stdout"), "");
    // The order is fixed, since pkexec prints its line before it turns into dpkg. The exact match
    // also means that a successful install adds no message of its own.
    EXPECT_EQ(read_text(dir.path() / "stderr"), "pkexec: authenticating\ndpkg: unpacking\n");
}
