/*
 * Exercises the reading of signed update feeds, the choice of a file from them, and whole update
 * checks against a server on loopback. The first tests call the parser, the chooser and the
 * progress and digest helpers directly on tables of cases. The later ones build a Rig, which ties
 * a server, a signing key, a temporary folder and an updater together. In those, replies and
 * environment are set first, start() then creates the updater from them, and a check or the check
 * loop runs last. The updater's change callback fills a mutex-guarded list in the Rig, which tests
 * compare with the expected sequence of states.
 */
#include "updater/download.h"
#include "updater/feed.h"
#include "updater/fetch.h"
#include "updater/updater.h"

#include "base/utf8.h"
#include "file_server.h"
#include "test_support.h"
#include "update_keys.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

// Loopback requests must not wander off to a proxy of the machine's.
const bool kProxiesCleared = [] {
    // Runs while the program's globals are initialized, so the variables are gone before a test
    // makes its first request. The bool has no reader; it gives the lambda a reason to run.
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" })
        ::unsetenv(name);
    return true;
}();

// Serves as the feed's url, the path on the server and the name of the stored file, so these have
// to stay the same text.
const std::string kAppImageName = "Brelvane-0.8.0.AppImage";

// 1000 bytes that are not all alike.
std::string release_body(size_t size = 1000)
{
    std::string body(size, '\0');
    // The values start 3, 10, 17 and wrap at 256: index 36 gives 255 and index 37 gives 6. As 7 is
    // odd, the pattern repeats only after 256 bytes. A shorter body is a prefix of a longer one,
    // which the cases about partial files use.
    for (size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 7 + 3) % 256);
    return body;
}

// Nothing is quoted or checked, so a case can put malformed text such as "+5" or "'1000'" straight
// into the feed. The keys are indented by four spaces; a line appended with the same indentation
// still belongs to this entry.
std::string entry(std::string_view url, std::string_view sha512, std::string_view size)
{
    return "  - url: " + std::string(url) + "\n    sha512: " + std::string(sha512) + "\n    size: " + std::string(size)
        + "\n";
}

// Success becomes an empty string, so in the tables below an empty error means that the feed must
// be accepted.
std::string error_of(const Result<UpdateFeed>& result) { return result ? "" : result.error().message; }

}  // namespace

namespace brelvane {
// googletest finds this by argument-dependent lookup, so it has to stand in brelvane and not in
// the unnamed namespace. Failed comparisons then print the three fields instead of raw bytes.
void PrintTo(const UpdateStatus& info, std::ostream* out)
{
    *out << "{" << info.status << ", " << info.version << ", " << info.percent << "}";
}
}  // namespace brelvane

// -- the feed's lines, in a correctly signed feed

TEST(UpdateFeed, Lines)
{
    SigningKey key;
    const std::string release_key = decode_release_key(key.public_base64());
    // Stops the test early: with a badly decoded key each case would fail on its signature and
    // hide what is wrong.
    ASSERT_EQ(release_key.size(), 32u);
    const std::string digest = base64_of(sha512_of(release_body()));
    // The second digest is only "AAAA", yet feeds built from this text are expected to pass.
    // Reading a feed does not judge the form of a digest; that shows up later, when a downloaded
    // file is compared with it.
    const std::string files = entry(kAppImageName, digest, "1000") + entry("brelvane_0.8.0_amd64.deb", "AAAA", "2000");

    // `version` and `first_size` count only for a feed that is accepted, and their defaults fit
    // most rows. `first_size` is for the first entry alone.
    struct Case {
        const char* name;
        std::string signed_part;
        std::string error;
        std::string version = "0.8.0";
        uint64_t first_size = 1000;
    };
    // The loop signs each text as it stands, so a refusal comes from the lines and not from the
    // signature. The sizes meet the 64-bit edge from both sides: 18446744073709551615 is accepted
    // and 18446744073709551616 is not a number. A size of 0 parses, but counts as an incomplete
    // entry.
    const Case cases[] = {
        { "plain", "version: 0.8.0\nfiles:\n" + files + "releaseDate: '2026-12-01'\n", "" },
        { "quoted version", "version: '0.8.0'\nfiles:\n" + files, "" },
        { "double-quoted version", "version: \"0.8.0\"\nfiles:\n" + files, "" },
        { "later version line wins", "version: 0.1.0\nversion: 0.8.0\nfiles:\n" + files, "" },
        { "CR LF lines", "version: 0.8.0\r\nfiles:\r\n  - url: " + kAppImageName + "\r\n    sha512: " + digest
                + "\r\n    size: 1000\r\n",
            "" },
        { "two signature lines: the first is signed text",
            "version: 0.8.0\nfiles:\n" + files + "signature: " + base64_of(std::string(64, 'x')) + "\n", "" },
        { "no entries", "version: 0.8.0\n", "" },
        { "indented version", "  version: 0.8.0\nfiles:\n" + files, std::string(kFeedIncomplete) },
        { "no version", "files:\n" + files, std::string(kFeedIncomplete) },
        { "version that is not one", "version: latest\nfiles:\n" + files, std::string(kFeedIncomplete) },
        { "size with a plus", "version: 0.8.0\n" + entry(kAppImageName, digest, "+5"), "", "0.8.0", 5 },
        { "quoted size", "version: 0.8.0\n" + entry(kAppImageName, digest, "'1000'"), "" },
        { "largest size", "version: 0.8.0\n" + entry(kAppImageName, digest, "18446744073709551615"), "", "0.8.0",
            std::numeric_limits<uint64_t>::max() },
        { "later size wins", "version: 0.8.0\n" + entry(kAppImageName, digest, "7") + "    size: 1000\n", "" },
        { "size with a blank inside", "version: 0.8.0\n" + entry(kAppImageName, digest, "5 5"),
            std::string(kFeedSizeNotANumber) },
        { "negative size", "version: 0.8.0\n" + entry(kAppImageName, digest, "-1"), std::string(kFeedSizeNotANumber) },
        { "empty size", "version: 0.8.0\n" + entry(kAppImageName, digest, ""), std::string(kFeedSizeNotANumber) },
        { "lone plus", "version: 0.8.0\n" + entry(kAppImageName, digest, "+"), std::string(kFeedSizeNotANumber) },
        { "size past 64 bits", "version: 0.8.0\n" + entry(kAppImageName, digest, "18446744073709551616"),
            std::string(kFeedSizeNotANumber) },
        { "hexadecimal size", "version: 0.8.0\n" + entry(kAppImageName, digest, "0x10"),
            std::string(kFeedSizeNotANumber) },
        { "size 0", "version: 0.8.0\n" + entry(kAppImageName, digest, "0"), std::string(kFeedIncomplete) },
        { "size before any entry is ignored", "version: 0.8.0\n size: -1\n" + files, "" },
        { "tab-indented size is ignored", "version: 0.8.0\n" + entry(kAppImageName, digest, "1000") + "\tsize: -1\n",
            "" },
        { "url with a folder", "version: 0.8.0\n" + entry("x/" + kAppImageName, digest, "1000"),
            std::string(kFeedIncomplete) },
        { "url going up", "version: 0.8.0\n" + entry("../" + kAppImageName, digest, "1000"),
            std::string(kFeedIncomplete) },
        { "url starting with a dot", "version: 0.8.0\n" + entry(".Brelvane.AppImage", digest, "1000"),
            std::string(kFeedIncomplete) },
        { "url with a blank", "version: 0.8.0\n" + entry("Brelvane 0.8.0.AppImage", digest, "1000"),
            std::string(kFeedIncomplete) },
        { "quoted url", "version: 0.8.0\n" + entry("'" + kAppImageName + "'", digest, "1000"), "" },
        { "empty url", "version: 0.8.0\n" + entry("", digest, "1000"), std::string(kFeedIncomplete) },
        { "no digest", "version: 0.8.0\n  - url: " + kAppImageName + "\n    size: 1000\n",
            std::string(kFeedIncomplete) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto feed = read_update_feed(key.signed_feed(c.signed_part), release_key);
        EXPECT_EQ(error_of(feed), c.error);
        // A feed accepted by mistake has already failed the line above. Testing `feed` as well
        // keeps a wrongly refused one from being dereferenced.
        if (feed && c.error.empty()) {
            EXPECT_EQ(feed->version, c.version);
            // The "no entries" case is accepted with an empty list, so there is no first file to
            // look at.
            if (!feed->files.empty()) {
                EXPECT_EQ(feed->files[0].url, kAppImageName);
                EXPECT_EQ(feed->files[0].sha512, digest);
                EXPECT_EQ(feed->files[0].size, c.first_size);
            }
        }
    }
}

// -- the signature and the limits around it

TEST(UpdateFeed, Signature)
{
    SigningKey key;
    SigningKey other;
    const std::string release_key = decode_release_key(key.public_base64());
    const std::string part = "version: 0.8.0\n" + entry(kAppImageName, base64_of(sha512_of("x")), "1");
    const std::string signature = base64_of(key.sign(part));
    // 64 bytes are 21 groups of three and one byte over, so base64 gives 22 x 4 = 88 characters
    // ending in "==". The cases below rely on it: cutting at 86 removes exactly the padding, and
    // 86 underscores plus "==" have the right length but the wrong alphabet.
    ASSERT_EQ(signature.size(), 88u);
    // Pads a signed part with a comment line so the whole feed has `size` bytes.
    auto feed_of_size = [&](size_t size) {
        std::string padded = part + "# ";
        // The 100 is the signature line: 11 characters of "signature: ", 88 of base64 and a
        // newline; the 1 is the newline ending the comment line. `size` must be at least 101 above
        // the length of `padded` so far, or the unsigned subtraction wraps.
        padded += std::string(size - padded.size() - 1 - 100, 'x') + "\n";
        std::string feed = key.signed_feed(padded);
        // Guards the arithmetic above: the 65536 and 65537 cases mean something only if they land
        // exactly on the two sides of the limit.
        EXPECT_EQ(feed.size(), size);
        return feed;
    };
    // A stray byte that is not UTF-8, in a line nobody reads.
    const std::string raw_part = part + "# caf\xe9\n";

    // The release key is part of each row, so that an empty or shortened one can be tried against
    // a feed that is otherwise correctly signed.
    struct Case {
        const char* name;
        std::string body;
        std::string release_key;
        std::string error;
    };
    // The error tells at which stage a feed is refused. The signature cut to 63 bytes is still
    // well-formed base64, 84 characters without padding, so it has to fail as a mismatch and not
    // as bad base64. A signature line at the very top leaves no signed text before it and counts
    // as not signed.
    const Case cases[] = {
        { "as released", part + "signature: " + signature + "\n", release_key, "" },
        { "without a final newline", part + "signature: " + signature, release_key, "" },
        { "blanks and newlines after it", part + "signature: " + signature + "  \n\n", release_key, "" },
        { "broken over two lines", part + "signature: " + signature.substr(0, 40) + "\n" + signature.substr(40) + "\n",
            release_key, std::string(kFeedSignatureNotBase64) },
        { "without its padding", part + "signature: " + signature.substr(0, 86) + "\n", release_key,
            std::string(kFeedSignatureNotBase64) },
        { "URL-safe alphabet", part + "signature: " + std::string(86, '_') + "==\n", release_key,
            std::string(kFeedSignatureNotBase64) },
        { "no signature line", part, release_key, std::string(kFeedNotSigned) },
        { "signature as the first line", "signature: " + signature + "\n" + part, release_key,
            std::string(kFeedNotSigned) },
        { "signature of 63 bytes", part + "signature: " + base64_of(key.sign(part).substr(0, 63)) + "\n", release_key,
            std::string(kFeedSignatureMismatch) },
        { "another key's signature", other.signed_feed(part), release_key, std::string(kFeedSignatureMismatch) },
        { "empty release key", key.signed_feed(part), "", std::string(kFeedSignatureMismatch) },
        { "release key of 31 bytes", key.signed_feed(part), release_key.substr(0, 31),
            std::string(kFeedSignatureMismatch) },
        { "65536 bytes", feed_of_size(65536), release_key, "" },
        { "65537 bytes", feed_of_size(65537), release_key, std::string(kFeedTooLarge) },
        // The release process signs bytes, not decoded text.
        { "signed bytes that are not UTF-8", key.signed_feed(raw_part), release_key, "" },
        { "signature over the decoded text", raw_part + "signature: " + base64_of(key.sign(lossy_utf8(raw_part))) + "\n",
            release_key, std::string(kFeedSignatureMismatch) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(read_update_feed(c.body, c.release_key)), c.error);
    }

    // Any one changed byte of the signed part breaks the signature (its
    // last one, the newline before the signature line, makes it unsigned).
    const std::string feed = key.signed_feed(part);
    // The untouched feed has to pass first; otherwise the mismatches in the loop would prove
    // nothing about the changed byte.
    ASSERT_EQ(error_of(read_update_feed(feed, release_key)), "");
    for (size_t i = 0; i + 1 < part.size(); ++i) {
        std::string changed = feed;
        // Flipping the lowest bit always gives a different byte: the 8 in 0.8.0 becomes 9, still a
        // readable version. Other flips spoil a key such as "version", yet the expected error
        // stays the mismatch, so the signature must be checked before the lines are interpreted.
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_EQ(error_of(read_update_feed(changed, release_key)), kFeedSignatureMismatch) << "byte " << i;
    }
}

TEST(UpdateFeed, FileForThisInstall)
{
    const std::string digest = base64_of(sha512_of("x"));
    UpdateFeed feed;
    feed.version = "0.8.0";
    // The order and spelling matter. The lower-case ".appimage" stands before the proper one and
    // must be passed over, and of the two proper AppImages the first is taken, although the second
    // has the higher version.
    feed.files = { FeedFile { "brelvane_0.8.0_amd64.deb", digest, 1 }, FeedFile { "Brelvane-0.8.0.appimage", digest, 1 },
        FeedFile { "Brelvane-0.8.0.AppImage", digest, 1 }, FeedFile { "Brelvane-0.8.1.AppImage", digest, 1 } };
    const FeedFile* appimage = choose_feed_file(feed, AppImage { "/x" });
    ASSERT_TRUE(appimage);
    EXPECT_EQ(appimage->url, "Brelvane-0.8.0.AppImage");
    const FeedFile* deb = choose_feed_file(feed, DebianPackage {});
    ASSERT_TRUE(deb);
    EXPECT_EQ(deb->url, "brelvane_0.8.0_amd64.deb");

    feed.files = { FeedFile { "brelvane_0.8.0_amd64.deb", digest, 1 } };
    // With only a package on offer an AppImage install gets null; the other kind is not used as a
    // fallback.
    EXPECT_EQ(choose_feed_file(feed, AppImage { "/x" }), nullptr);
}

// -- progress and digests

TEST(Download, WholePercentReportedOnlyWhenItChanges)
{
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    // `totals` are running sums, not piece sizes: pieces of 1, 9 and 990 bytes are passed as 1, 10
    // and 1000.
    struct Case {
        const char* name;
        uint64_t size;
        std::vector<uint64_t> totals;
        // What each total reports; -1 for nothing.
        std::vector<int> reported;
    };
    // Percents are rounded down. 1 of 1000 bytes is still 0, the starting value, so nothing is
    // reported; 10 bytes make 1. The largest size is odd, so its half falls just short of 50 and
    // gives 49, and one byte less than the whole gives 99. A size of 0 must report 100 without
    // dividing by it.
    const Case cases[] = {
        { "1, 9 and 990 of 1000 bytes", 1000, { 1, 10, 1000 }, { -1, 1, 100 } },
        { "byte by byte past a percent", 200, { 1, 2, 3, 4 }, { -1, 1, -1, 2 } },
        { "one piece", 1000, { 1000 }, { 100 } },
        // total x 100 passes 64 bits here.
        { "the largest size", kMax, { kMax / 2, kMax / 100 * 99, kMax - 1, kMax }, { 49, 98, 99, 100 } },
        { "a size of 0 is done", 0, { 0 }, { 100 } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The object remembers the last percent it reported, so each case needs a new one.
        DownloadProgress progress(c.size);
        std::vector<int> reported;
        for (uint64_t total : c.totals) {
            auto percent = progress.advance(total);
            reported.push_back(percent ? static_cast<int>(*percent) : -1);
        }
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(Download, DigestText)
{
    // The SHA-512 of nothing, as feeds write it.
    Sha512 empty;
    EXPECT_EQ(encode_base64(empty.finish()),
        "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");
    Sha512 pieces;
    pieces.update("ab");
    pieces.update("c");
    // Feeding "ab" and then "c" has to equal hashing "abc" at once, since a download arrives in
    // pieces cut at arbitrary places.
    EXPECT_EQ(pieces.finish(), sha512_of("abc"));
    // One byte over a group of three gives two padding signs and two bytes give one. Feeds carry
    // digests in this padded form, and the comparison needs it.
    EXPECT_EQ(encode_base64("f"), "Zg==");
    EXPECT_EQ(encode_base64("fo"), "Zm8=");
    EXPECT_EQ(encode_base64(""), "");
}

// -- whole checks against a loopback feed host

namespace {

// None leaves both the AppImage and the package details unset, and an updater created from that
// reports "off".
enum class Kind { AppImage, Debian, None };

// An updater of the given install kind whose feed lives on a loopback
// server and is signed with a key made for this test. Every change the
// updater reports is recorded with the state it shows.
class Rig {
public:
    explicit Rig(Kind kind = Kind::AppImage)
    {
        // Only fills in the environment; no updater exists yet. Tests can still change the key,
        // the time limits and the replies until start() hands the environment over.
        environment.update_url = server.base_url();
        environment.release_key = key.public_base64();
        if (kind == Kind::AppImage) {
            environment.exe_path = dir.path() / "app/usr/bin/brelvane-desktop";
            environment.appdir = (dir.path() / "app").string();
            environment.appimage = (dir.path() / "Brelvane-0.7.1.AppImage").string();
            write_text(*environment.appimage, "old");
        } else if (kind == Kind::Debian) {
            environment.exe_path = dir.path() / "opt/brelvane-desktop";
            write_text(dir.path() / "opt/package-type", "deb\n");
            // Reads the package-type file written just above, next to the executable, so the write
            // has to come first.
            environment.package_type = read_package_type(*environment.exe_path);
        } else {
            environment.exe_path = dir.path() / "elsewhere/brelvane-desktop";
        }
    }

    ~Rig()
    {
        // The server lets held replies go before the updater's last users end.
        server.release();
    }

    void start()
    {
        updater = Updater::create(dir.path() / "data", "0.7.1", [this] { record(); }, environment);
        // record() goes through this pointer, so it must be stored before the first change is
        // reported. Checks begin only after start() has returned, which keeps that order.
        m_self.store(updater.get());
    }

    void serve_feed(const std::string& signed_part) { server.serve("/latest-linux.yml", key.signed_feed(signed_part)); }

    // A feed offering 0.8.0's AppImage, served as given.
    void offer(const std::string& body, FileServer::Reply reply)
    {
        // The feed always describes `body`, whatever `reply` sends. A test can thus promise 1000
        // bytes and deliver 500.
        serve_feed(feed_text("0.8.0", kAppImageName, body));
        server.serve("/" + kAppImageName, std::move(reply));
    }
    void offer(const std::string& body)
    {
        FileServer::Reply reply;
        reply.pieces = { body };
        offer(body, std::move(reply));
    }

    // Returns when the check is over, so callers read the status, the files and the request counts
    // directly afterwards.
    void check() { run(check_update(updater, &test_runtime().blocking())); }

    // The check's standard-error output.
    std::string check_capturing_stderr()
    {
        ::testing::internal::CaptureStderr();
        // googletest allows one capture of standard error at a time, so this helper must not be
        // nested in another capture.
        check();
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<UpdateStatus> changes() const
    {
        // Returns a copy made under the lock, because a check on another thread may be adding to
        // the list meanwhile.
        std::lock_guard lock(m_mutex);
        return m_changes;
    }

    std::filesystem::path updates() const { return dir.path() / "data/updates"; }

    // Members are destroyed in reverse order: the reference to the updater goes before the server,
    // and the folder goes last.
    TempDir dir;
    FileServer server;
    SigningKey key;
    UpdaterEnvironment environment;
    std::shared_ptr<Updater> updater;

private:
    // Called by the updater itself, so it lives; the test may drop its own
    // reference meanwhile.
    void record()
    {
        // The status is fetched before the lock is taken, so m_mutex is not held during a call
        // into the updater.
        auto info = m_self.load()->update_status();
        std::lock_guard lock(m_mutex);
        m_changes.push_back(info);
    }

    // A plain pointer, since a second owning one would keep the updater alive after a test resets
    // its own, and the loop tests would then wait for an end that does not come. It is atomic
    // because changes can be reported on a thread other than the one that called start().
    std::atomic<Updater*> m_self { nullptr };
    mutable std::mutex m_mutex;
    std::vector<UpdateStatus> m_changes;
};

std::vector<std::string> files_in(const std::filesystem::path& dir)
{
    std::vector<std::string> names;
    // A missing folder sets `ec` and gives an empty list instead of an exception. An empty result
    // therefore does not tell an empty folder from an absent one; a test that cares asks exists()
    // itself.
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(dir, ec))
        names.push_back(item.path().filename().string());
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(UpdateCheck, DownloadsVerifiesAndIsReady)
{
    Rig rig;
    const std::string body = release_body();
    FileServer::Reply reply;
    // The server pauses between pieces; the percent moves only with whole
    // percents however the pieces arrive.
    reply.pieces = { body.substr(0, 1), body.substr(1, 9), body.substr(10) };
    reply.pause = 20ms;
    rig.offer(body, reply);
    rig.start();
    rig.check();

    // The running totals 1, 10 and 1000 of 1000 bytes are 0, 1 and 100 percent. The download has
    // already reported 0 when it began, so the first byte adds no entry.
    const std::vector<UpdateStatus> expected = {
        { "checking", "", 0 },
        { "downloading", "0.8.0", 0 },
        { "downloading", "0.8.0", 1 },
        { "downloading", "0.8.0", 100 },
        { "ready", "0.8.0", 100 },
    };
    // A loaded machine may read the last two pieces at once; the 1 % step
    // is then never reached, and nothing else may differ.
    std::vector<UpdateStatus> joined = expected;
    // Removes the 1 % entry. If instead the first two pieces are read together, the total is still
    // 10 and the full list holds.
    joined.erase(joined.begin() + 2);
    const auto changes = rig.changes();
    EXPECT_THAT(changes, ::testing::AnyOf(::testing::Eq(expected), ::testing::Eq(joined)));
    UpdateState state = rig.updater->state();
    ASSERT_TRUE(state.file);
    EXPECT_EQ(*state.file, rig.updates() / kAppImageName);
    EXPECT_EQ(read_text(*state.file), body);
    EXPECT_EQ(state.file_size, 1000u);
    EXPECT_EQ(state.file_sha512, sha512_of(body));
    // The finished file must be alone in the folder, with no ".part" file left beside it.
    EXPECT_EQ(files_in(rig.updates()), std::vector<std::string> { kAppImageName });
    // Neither the group nor others may have any permission on the folder.
    EXPECT_EQ(mode_of(rig.updates()) & 0077, 0);
    EXPECT_EQ(rig.server.last_header("/latest-linux.yml", "cache-control"), "no-cache");
    EXPECT_TRUE(rig.updater->update_ready(true));

    // Ready is final: no further check asks the server or reports a change.
    rig.check();
    EXPECT_EQ(rig.server.requests("/latest-linux.yml"), 1);
    EXPECT_EQ(rig.changes().size(), changes.size());
}

TEST(UpdateCheck, DebianInstallTakesThePackage)
{
    Rig rig(Kind::Debian);
    const std::string body = release_body(300);
    const std::string deb = "brelvane_0.8.0_amd64.deb";
    // The AppImage is listed first, so taking the first entry without regard to the install kind
    // would fail here.
    rig.serve_feed("version: 0.8.0\n" + entry(kAppImageName, base64_of(sha512_of("x")), "1")
        + entry(deb, base64_of(sha512_of(body)), "300"));
    rig.server.serve("/" + deb, body);
    rig.start();
    rig.check();
    EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "ready", "0.8.0", 100 }));
    EXPECT_EQ(rig.updater->state().file, rig.updates() / deb);
    EXPECT_EQ(rig.server.requests("/" + kAppImageName), 0);
    // The same finished download answers no for true and yes for false, while the AppImage install
    // above answers yes for true.
    EXPECT_FALSE(rig.updater->update_ready(true));
    EXPECT_TRUE(rig.updater->update_ready(false));
}

TEST(UpdateCheck, ReusesAVerifiedEarlierDownload)
{
    Rig rig;
    const std::string body = release_body();
    rig.offer(body);
    write_text(rig.updates() / kAppImageName, body);
    rig.start();
    rig.check();

    // The feed is still fetched, but the file is not. The states therefore jump from 0 to 100
    // percent with no step between.
    EXPECT_EQ(rig.server.requests("/" + kAppImageName), 0);
    const std::vector<UpdateStatus> expected = {
        { "checking", "", 0 },
        { "downloading", "0.8.0", 0 },
        { "ready", "0.8.0", 100 },
    };
    EXPECT_EQ(rig.changes(), expected);
    // The digest has to be filled in on this path too, although nothing was downloaded.
    EXPECT_EQ(rig.updater->state().file_sha512, sha512_of(body));
}

TEST(UpdateCheck, AnEarlierFileIsReusedOnlyWhenItsSizeMatchesToo)
{
    // The feed's digest fits the earlier file but its size does not: the
    // file is not taken as proven (the install's own check would refuse it
    // and the update would stay "ready" for nothing); the download fails
    // the same way.
    Rig rig;
    const std::string body = release_body();
    // The digest belongs to the 1000-byte body while the size says 999, so only the size
    // comparison can refuse the file.
    rig.serve_feed("version: 0.8.0\n" + entry(kAppImageName, base64_of(sha512_of(body)), "999"));
    rig.server.serve("/" + kAppImageName, body);
    write_text(rig.updates() / kAppImageName, body);
    rig.start();
    std::string err = rig.check_capturing_stderr();
    EXPECT_EQ(err, "update: " + kAppImageName + " does not match the feed.\n");
    EXPECT_EQ(rig.updater->update_status().status, "error");
    EXPECT_FALSE(rig.updater->update_ready(false));
    // One request shows that the earlier file was turned down and a download was tried; reusing
    // the file would leave the count at 0.
    EXPECT_EQ(rig.server.requests("/" + kAppImageName), 1);
}

TEST(UpdateCheck, ReplacesAnEarlierFileThatDoesNotMatch)
{
    struct Case {
        const char* name;
        std::string earlier;
    };
    const std::string body = release_body();
    // The first row has the right length, 999 bytes and one more, but ends in "!" where the body
    // has "T", so only the digest tells them apart. The second is the true beginning of the file
    // and already differs in length.
    const Case cases[] = {
        { "other content", release_body(999) + "!" },
        { "a partial copy", body.substr(0, 500) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.offer(body);
        write_text(rig.updates() / kAppImageName, c.earlier);
        // An older release and an unfinished download also lie in the folder; the listing at the
        // end shows that a successful check removes both.
        write_text(rig.updates() / "Brelvane-0.7.9.AppImage", "stale");
        write_text(rig.updates() / (kAppImageName + ".part"), "stale");
        rig.start();
        rig.check();
        EXPECT_EQ(rig.updater->update_status().status, "ready");
        EXPECT_EQ(rig.server.requests("/" + kAppImageName), 1);
        EXPECT_EQ(read_text(rig.updates() / kAppImageName), body);
        EXPECT_EQ(files_in(rig.updates()), std::vector<std::string> { kAppImageName });
    }
}

TEST(UpdateCheck, ABodyThatIsNotTheFeedsFileIsRefused)
{
    const std::string body = release_body();
    struct Case {
        const char* name;
        std::string served;
        // The feed's digest text; unset: the right one.
        std::optional<std::string> digest;
    };
    std::string changed = body;
    // Byte 500 goes from 0xAF to 0xEF and the length stays 1000, so this case passes a size check
    // and has to be caught by the digest.
    changed[500] = static_cast<char>(changed[500] ^ 0x40);
    const std::string right = base64_of(sha512_of(body));
    // 128 hexadecimal digits for the very same 64 bytes. The body is right in that case, and it is
    // refused because the feed's text is not the padded base64 form.
    std::string hex;
    for (unsigned char c : sha512_of(body))
        hex += fmt::format("{:02x}", c);
    const Case cases[] = {
        { "one byte longer", body + "!" },
        { "one byte shorter", body.substr(0, 999) },
        { "one byte changed", changed },
        { "empty", "" },
        { "digest in hexadecimal", body, hex },
        { "digest without its padding", body, right.substr(0, right.size() - 2) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The feed describes `body`; the server sends something else, or
        // the feed writes the digest in another form.
        rig.serve_feed("version: 0.8.0\n" + entry(kAppImageName, c.digest.value_or(right), "1000"));
        rig.server.serve("/" + kAppImageName, c.served);
        rig.start();
        std::string err = rig.check_capturing_stderr();

        EXPECT_EQ(err, "update: " + kAppImageName + " does not match the feed.\n");
        UpdateStatus info = rig.updater->update_status();
        EXPECT_EQ(info.status, "error");
        // The feed itself was accepted, so the failed update still names its version; a check that
        // fails on the feed leaves the version empty.
        EXPECT_EQ(info.version, "0.8.0");
        EXPECT_FALSE(rig.updater->state().file);
        EXPECT_EQ(files_in(rig.updates()), std::vector<std::string> {});
    }
}

TEST(UpdateCheck, FeedFailuresLeaveTheUpdatesFolderAlone)
{
    const std::string body = release_body();
    const std::string digest = base64_of(sha512_of(body));
    struct Case {
        const char* name;
        // Gets the whole rig and runs before start(), so a case can change the release key as well
        // as the replies.
        std::function<void(Rig&)> serve;
        std::string error;
    };
    const Case cases[] = {
        { "too large while it arrives",
            [](Rig& rig) {
                FileServer::Reply reply;
                // The first 40000 bytes are within the limit of 65536; the second piece brings the
                // total to 80000 and passes it.
                reply.pieces = { std::string(40000, '#'), std::string(40000, '#') };
                rig.server.serve("/latest-linux.yml", reply);
            },
            std::string(kFeedTooLarge) },
        { "not found",
            [](Rig& rig) {
                FileServer::Reply reply;
                reply.status = 404;
                rig.server.serve("/latest-linux.yml", reply);
            },
            "The update server answered HTTP 404." },
        { "only a package for an AppImage install",
            [&](Rig& rig) { rig.serve_feed("version: 0.8.0\n" + entry("brelvane_0.8.0_amd64.deb", digest, "1000")); },
            std::string(kFeedNoFileForInstall) },
        { "one changed byte",
            [&](Rig& rig) {
                std::string feed = rig.key.signed_feed(feed_text("0.8.0", kAppImageName, body));
                feed[9] = '9';
                rig.server.serve("/latest-linux.yml", feed);
            },
            std::string(kFeedSignatureMismatch) },
        { "signed by another key",
            [&](Rig& rig) {
                rig.server.serve("/latest-linux.yml", SigningKey().signed_feed(feed_text("0.8.0", kAppImageName, body)));
            },
            std::string(kFeedSignatureMismatch) },
        { "an empty release key refuses every feed",
            [&](Rig& rig) {
                rig.environment.release_key = "";
                rig.offer(body);
            },
            std::string(kFeedSignatureMismatch) },
        { "a release key that does not decode",
            [&](Rig& rig) {
                // A 32-byte key is 44 characters in base64, the last one padding. Keeping 43 drops
                // that "=", and the key no longer decodes.
                rig.environment.release_key = rig.key.public_base64().substr(0, 43);
                rig.offer(body);
            },
            std::string(kFeedSignatureMismatch) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.serve(rig);
        write_text(rig.updates() / "Brelvane-0.7.9.AppImage", "kept");
        rig.start();
        std::string err = rig.check_capturing_stderr();
        EXPECT_EQ(err, "update: " + c.error + "\n");
        // No version is shown, even in the case where a correctly signed feed names one but has no
        // file for this install.
        EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "error", "", 0 }));
        EXPECT_EQ(files_in(rig.updates()), std::vector<std::string> { "Brelvane-0.7.9.AppImage" });
        EXPECT_EQ(rig.server.requests("/" + kAppImageName), 0);
    }
}

TEST(UpdateCheck, NothingNewerEmptiesTheUpdatesFolder)
{
    // The installed version is 0.7.1. The rows are the same version, an older one, which must not
    // lead to a downgrade, and the same version written with a leading "v".
    for (const char* version : { "0.7.1", "0.7.0", "v0.7.1" }) {
        SCOPED_TRACE(version);
        Rig rig;
        rig.serve_feed(feed_text(version, kAppImageName, "x"));
        write_text(rig.updates() / "Brelvane-0.8.0.AppImage", "earlier");
        rig.start();
        rig.check();
        EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "current", "", 0 }));
        // The folder itself has to be gone, not merely emptied.
        EXPECT_FALSE(std::filesystem::exists(rig.updates()));
        // The two changes are "checking" and "current"; no download is announced.
        EXPECT_EQ(rig.changes().size(), 2u);
    }
}

TEST(UpdateCheck, AFailedDownloadKeepsVersionAndPercent)
{
    Rig rig;
    const std::string body = release_body();
    FileServer::Reply reply;
    reply.pieces = { body.substr(0, 500) };
    // Announces all 1000 bytes though only 500 are sent, so the client goes on waiting until the
    // 200 ms idle limit ends the download.
    reply.length = body.size();
    reply.stall = true;
    rig.offer(body, reply);
    rig.environment.timings.download_idle_limit = 200ms;
    rig.start();
    std::string err = rig.check_capturing_stderr();

    EXPECT_EQ(err, "update: " + download_stalled_text(200ms) + "\n");
    // 500 of 1000 bytes had arrived, so the percent stays at 50 next to the error.
    EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "error", "0.8.0", 50 }));

    // The next check may start at once, and finds the file whole this time.
    rig.offer(body);
    rig.check();
    EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "ready", "0.8.0", 100 }));
}

TEST(UpdateCheck, TimeLimits)
{
    const std::string body = release_body(40);
    struct Case {
        const char* name;
        UpdaterTimings timings;
        FileServer::Reply feed;
        FileServer::Reply file;
        std::string status;
        std::string error_part;
    };
    auto timings = [](std::chrono::milliseconds feed, std::chrono::milliseconds idle, std::chrono::milliseconds all) {
        UpdaterTimings t;
        t.feed_limit = feed;
        t.download_idle_limit = idle;
        t.download_limit = all;
        return t;
    };
    // The replies are signed before a rig exists, so all cases share this key; the loop puts its
    // public half into each rig's environment.
    SigningKey key;
    FileServer::Reply signed_feed;
    signed_feed.pieces = { key.signed_feed(feed_text("0.8.0", kAppImageName, body)) };
    FileServer::Reply held_feed = signed_feed;
    held_feed.hold = true;
    FileServer::Reply trickle;
    // 40 single bytes with 25 ms between them take about a second. That is well over the 100 ms
    // feed limit and the 300 ms overall limit, while each gap stays far below the 10 s idle limit.
    for (char c : body)
        trickle.pieces.push_back(std::string(1, c));
    trickle.pause = 25ms;
    FileServer::Reply silent;
    silent.stall = true;
    silent.pieces = { body.substr(0, 1) };
    silent.length = body.size();

    // In each row that must fail, only one limit is short and the others are far out of reach, so
    // the outcome can be traced to that limit.
    const Case cases[] = {
        { "a feed that never comes", timings(200ms, 60s, 1h), held_feed, trickle, "error", "Timeout" },
        // A download may take far longer than the feed's limit while bytes flow.
        { "a slow download outlives the feed's limit", timings(100ms, 10s, 1h), signed_feed, trickle, "ready", "" },
        { "a download that goes silent", timings(60s, 200ms, 1h), signed_feed, silent, "error", "stalled" },
        { "a download that runs too long in all", timings(60s, 10s, 300ms), signed_feed, trickle, "error",
            "Timeout" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.environment.release_key = key.public_base64();
        rig.environment.timings = c.timings;
        rig.server.serve("/latest-linux.yml", c.feed);
        rig.server.serve("/" + kAppImageName, c.file);
        rig.start();
        std::string err = rig.check_capturing_stderr();
        EXPECT_EQ(rig.updater->update_status().status, c.status);
        if (c.error_part.empty())
            EXPECT_EQ(err, "");
        else
            EXPECT_THAT(err, HasSubstr(c.error_part));
    }
}

// -- scheduling

TEST(UpdateCheck, TwoChecksAtOnceRunOne)
{
    Rig rig;
    const std::string body = release_body();
    FileServer::Reply held;
    held.pieces = { rig.key.signed_feed(feed_text("0.8.0", kAppImageName, body)) };
    held.hold = true;
    rig.server.serve("/latest-linux.yml", held);
    rig.server.serve("/" + kAppImageName, body);
    rig.start();

    auto first = spawn(test_executor(), check_update_task(rig.updater, &test_runtime().blocking()), "first check");
    // Without this wait the check below might be the first to start, and would then block on the
    // held feed.
    ASSERT_TRUE(eventually([&] { return rig.server.requests("/latest-linux.yml") == 1; }));
    // The first holds "checking": the second returns at once and reports nothing.
    rig.check();
    EXPECT_EQ(rig.changes(), (std::vector<UpdateStatus> { { "checking", "", 0 } }));

    // The first check is still waiting for its feed, so the reply has to be let go before its end
    // is awaited.
    rig.server.release();
    ASSERT_TRUE(first.wait_blocking());
    EXPECT_EQ(rig.updater->update_status(), (UpdateStatus { "ready", "0.8.0", 100 }));
    EXPECT_EQ(rig.server.requests("/latest-linux.yml"), 1);
    EXPECT_EQ(rig.server.requests("/" + kAppImageName), 1);
}

TEST(UpdateCheck, OffChecksNothing)
{
    Rig rig(Kind::None);
    // A newer version is on offer, so the absence of requests is the updater's doing and not for
    // want of an update.
    rig.offer(release_body());
    rig.start();
    EXPECT_EQ(rig.updater->update_status().status, "off");
    EXPECT_EQ(rig.check_capturing_stderr(), "");
    EXPECT_EQ(rig.updater->update_status().status, "off");
    EXPECT_TRUE(rig.changes().empty());
    EXPECT_EQ(rig.server.requests("/latest-linux.yml"), 0);
}

TEST(UpdateCheckLoop, ChecksPeriodicallyWhileTheUpdaterLives)
{
    Rig rig;
    // The feed names the installed version, so each check ends as "current". With a newer one the
    // updater could become "ready", after which it asks the server no more and the count would
    // stop.
    rig.serve_feed(feed_text("0.7.1", kAppImageName, "x"));
    rig.environment.timings.first_check_delay = 10ms;
    rig.environment.timings.check_period = 10ms;
    rig.start();
    auto loop = spawn(test_executor(), update_check_loop(rig.updater, &test_runtime().blocking()), "update checks");
    ASSERT_TRUE(eventually([&] { return rig.server.requests("/latest-linux.yml") >= 3; }));
    auto changes = rig.changes();
    // Checks run one after another, so the third request means that the first two checks have
    // finished and reported.
    EXPECT_GE(std::count(changes.begin(), changes.end(), UpdateStatus { "current", "", 0 }), 2);

    // Once the app drops the updater the loop ends at its next wake-up.
    rig.updater.reset();
    EXPECT_TRUE(loop.wait_blocking());
}

TEST(UpdateCheckLoop, AnUpdaterGoneBeforeTheFirstCheckIsNeverChecked)
{
    Rig rig;
    rig.serve_feed(feed_text("0.8.0", kAppImageName, "x"));
    // The delay leaves time to drop the updater below before the first check is due.
    rig.environment.timings.first_check_delay = 100ms;
    rig.start();
    auto loop = spawn(test_executor(), update_check_loop(rig.updater, &test_runtime().blocking()), "update checks");
    rig.updater.reset();
    // The loop has to end by itself, which it can do only if it does not keep the updater alive
    // while it waits.
    EXPECT_TRUE(loop.wait_blocking());
    EXPECT_EQ(rig.server.requests("/latest-linux.yml"), 0);
}
