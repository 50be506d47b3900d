/*
 * Runs the Antigravity CLI installer against a local HTTPS server and checks the progress lines,
 * the error and the files left behind. A test builds a tar archive in memory, publishes it with a
 * manifest in a folder of its own on the server, and runs the installer on a temporary folder. The
 * installer reads the manifest, downloads the archive, checks its digest and has it unpacked, and
 * each stage is made to fail, hang or be cancelled in turn. Lines records the progress and can
 * react to a line while the installation runs, and OldProgram shows whether an earlier copy
 * survived. All the tests share one server.
 */
#include "providers/antigravity/antigravity.h"
#include "providers/antigravity/antigravity_install.h"
#include "test_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

using namespace brelvane;
using namespace brelvane::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Loopback requests must not wander off to a proxy of the machine's.
const bool kProxiesCleared = [] {
    // Runs while the globals are set up, before any test makes a client.
    for (const char* name : { "http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy" })
        ::unsetenv(name);
    return true;
}();

// The progress lines carry their line break while the error of a failed installation is the same
// text without it, so many checks compare the error plus "\n" with the last line.
const std::string kChecking = "Checking the latest Antigravity CLI…\n";
const std::string kUnpacking = "Unpacking…\n";
const std::string kNotExpected
    = "Google's release manifest was not what Brelvane Desktop expects. Install the Antigravity CLI yourself.\n";
const std::string kNotUnpacked = "The archive could not be unpacked.\n";
const std::string kCancelled = "Cancelled.\n";

std::string downloading(std::string_view version) { return fmt::format("Downloading Antigravity CLI {}…\n", version); }
std::string installed(std::string_view version) { return fmt::format("Installed Antigravity CLI {}.\n", version); }

// The HTTPS release server; the files it serves live in `root`.
struct ReleaseServer {
    // Must stay above `peer`, whose arguments use this folder's path: members are made in the
    // order they are declared.
    TempDir root;
    LoopbackPeer peer { "release_server.py",
        { fixture("loopback-cert.pem"), fixture("loopback-key.pem"), root.path().string() } };
};

ReleaseServer& server()
{
    // Started by the first test that asks for it and shared by the rest.
    static ReleaseServer instance;
    return instance;
}

std::string https(std::string_view path) { return server().peer.url(path, "https"); }

HttpClient client()
{
    HttpOptions options;
    // The server shows a certificate that no public authority vouches for, so the client has to be
    // told to accept it.
    options.extra_ca_file = fixture("loopback-cert.pem");
    return HttpClient(test_runtime().blocking(), options);
}

// The names in a folder. With the error code, a folder that is missing or not a folder at all
// gives an empty set instead of an exception, so "nothing is left" can be checked for it as well.
std::set<std::string> listing(const fs::path& dir)
{
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        names.insert(entry.path().filename().string());
    return names;
}

std::string hex(const unsigned char* bytes, unsigned int size)
{
    std::string out;
    // Two digits for each byte keep the leading zero: 10 becomes "0a". The digits are lower case,
    // as in the install record.
    for (unsigned int i = 0; i < size; ++i)
        out += fmt::format("{:02x}", bytes[i]);
    return out;
}

std::string sha512_hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return hex(digest, size);
}

// The digest of the first `n` bytes of the server's pattern (byte i is
// i % 251), hashed a block at a time as the server sends it.
std::string pattern_sha512_hex(uint64_t n)
{
    // Holds 1044 whole rounds of the pattern, 262044 bytes, so every block starts again at byte
    // value 0 and the same one can be hashed over and over. That spares the test a buffer of 512
    // MiB.
    std::string unit;
    for (int repeat = 0; repeat < 1044; ++repeat)
        for (int i = 0; i < 251; ++i)
            unit.push_back(static_cast<char>(i));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
    for (uint64_t left = n; left > 0;) {
        // The last block is cut to what is left of `n`.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left, unit.size()));
        EVP_DigestUpdate(context, unit.data(), take);
        left -= take;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(context, digest, &size);
    EVP_MD_CTX_free(context);
    return hex(digest, size);
}

// ---------------------------------------------------------------------------
// Archives

// One member of a tar archive written here by hand, so that the archives
// can be hostile in ways no tar writer would produce.
struct Entry {
    // The name of the ustar header.
    std::string name;
    std::string body;
    // The tar type: '0' file, '1' hard link, '2' symbolic link, '3' device, '5' folder.
    char type = '0';
    // What a hard or symbolic link points to; empty for the other types.
    std::string link;
    // A pax "path" record that overrides `name`, when not empty.
    std::string pax_path;
};

// Writes a number the way tar headers hold it: octal digits with leading zeros, one fewer than the
// field is wide, so that the last byte stays NUL. 0755 in a field of 8 becomes "0000755". A value
// with more digits than that would run into the next field.
void put_octal(std::string& block, size_t offset, size_t width, uint64_t value)
{
    std::string digits = fmt::format("{:0{}o}", value, width - 1);
    block.replace(offset, digits.size(), digits);
}

// Fills up to a whole number of 512-byte tar blocks. 513 bytes grow to 1024, while 512 and 0 stay
// as they are, so an empty body adds no block.
std::string padded(std::string bytes)
{
    bytes.resize((bytes.size() + 511) / 512 * 512, '\0');
    return bytes;
}

// One 512-byte header block. Fields that are not set here stay NUL.
std::string ustar_header(std::string_view name, char type, uint64_t size, std::string_view link)
{
    std::string block(512, '\0');
    // The field holds 100 bytes and a longer name is cut. Replacing as many bytes as are put in
    // keeps the block at 512 and the later offsets right.
    block.replace(0, std::min<size_t>(name.size(), 100), name.substr(0, 100));
    put_octal(block, 100, 8, 0755);
    put_octal(block, 108, 8, 0);
    put_octal(block, 116, 8, 0);
    put_octal(block, 124, 12, size);
    put_octal(block, 136, 12, 1700000000);
    block[156] = type;
    block.replace(157, std::min<size_t>(link.size(), 100), link.substr(0, 100));
    // The format's mark, a NUL and the version "00". The literal is split in two because "\000" in
    // one piece would be read as a single octal escape, and the length is given because of the
    // NUL.
    block.replace(257, 8, std::string("ustar\0" "00", 8));
    // The checksum is defined over the header with its own field filled with spaces, so they go in
    // before adding up and after every other field is set.
    block.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    for (unsigned char c : block)
        sum += c;
    // Six octal digits, a NUL and a space, exactly the 8 bytes of the field.
    block.replace(148, 8, fmt::format("{:06o}", sum) + std::string(1, '\0') + " ");
    return block;
}

// A pax record "LEN key=value\n", LEN counting itself.
std::string pax_record(std::string_view key, std::string_view value)
{
    // The three extra characters are the space, the "=" and the line break.
    size_t rest = key.size() + value.size() + 3;
    size_t length = rest + 1;
    // The length counts its own digits, so it is raised until it agrees with itself. For
    // size=20000 the rest is 12: 13 fails, as 2 + 12 is 14, and 14 fits, giving "14 size=20000\n".
    while (std::to_string(length).size() + rest != length)
        ++length;
    return fmt::format("{} {}={}\n", length, key, value);
}

// Called by libarchive with each piece of output. Returning the full size tells it that the piece
// was taken.
la_ssize_t append_output(archive*, void* out, const void* data, size_t size)
{
    static_cast<std::string*>(out)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
}

// Compresses bytes through libarchive. The raw format adds no archive structure of its own, so the
// result is the given tar inside a gzip stream and nothing else.
std::string gzip(std::string_view bytes)
{
    std::string out;
    archive* writer = archive_write_new();
    EXPECT_EQ(archive_write_add_filter_gzip(writer), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_raw(writer), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open(writer, &out, nullptr, append_output, nullptr), ARCHIVE_OK);
    archive_entry* entry = archive_entry_new();
    // The raw format takes a single entry, and only a regular file.
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(writer, bytes.data(), bytes.size()), static_cast<la_ssize_t>(bytes.size()));
    // The end of the compressed stream is written out here, so `out` is not complete before this
    // call.
    EXPECT_EQ(archive_write_close(writer), ARCHIVE_OK);
    archive_entry_free(entry);
    archive_write_free(writer);
    return out;
}

// A tar archive of `entries`, gzip-compressed unless told otherwise. A
// member that is not a regular file gets its body announced in a pax "size"
// record too, which is how a reader can be made to take it.
std::string make_archive(const std::vector<Entry>& entries, bool compressed = true)
{
    std::string tar;
    for (const auto& e : entries) {
        std::string records;
        if (!e.pax_path.empty())
            records += pax_record("path", e.pax_path);
        if (e.type != '0' && !e.body.empty())
            records += pax_record("size", std::to_string(e.body.size()));
        // A pax header is a member of its own, of type 'x', and applies to the member right after
        // it. Both records go into one header for that reason.
        if (!records.empty()) {
            tar += ustar_header("PaxHeaders/entry", 'x', records.size(), "");
            tar += padded(records);
        }
        tar += ustar_header(e.name, e.type, e.body.size(), e.link);
        tar += padded(e.body);
    }
    // Two blocks of zeros mark the end of a tar archive.
    tar += std::string(1024, '\0');
    return compressed ? gzip(tar) : tar;
}

// Program bytes spanning several copy steps, NULs included, and hardly
// compressible, so that half an archive ends inside them.
std::string program_bytes(char tag)
{
    std::string out = fmt::format("#!/bin/sh\necho agy {}\n", tag);
    // A small random generator with a fixed start, so the same tag gives the same bytes on every
    // run and another tag gives others. The start must not be 0, as the shifts below would then
    // yield nothing but zeros.
    uint32_t state = 2463534242u + static_cast<uint32_t>(tag);
    while (out.size() < 20000) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        out.push_back(static_cast<char>(state & 0xFF));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Publishing and installing

const std::string kOurFolder = is_musl() ? "linux-x64-musl" : "linux-x64";
// The names follow the libc this test was built for, because the installer refuses a manifest that
// points at the other one's build.
const std::string kOurFile = is_musl() ? "cli_linux_x64_musl.tar.gz" : "cli_linux_x64.tar.gz";
// The build for the other libc, used to make manifests that must be refused.
const std::string kOtherFolder = is_musl() ? "linux-x64" : "linux-x64-musl";
const std::string kOtherFile = is_musl() ? "cli_linux_x64.tar.gz" : "cli_linux_x64_musl.tar.gz";
// The manifest's own name spells the platform differently from the download folder: linux_amd64
// here, linux-x64 there.
const std::string kPlatform = is_musl() ? "linux_amd64_musl" : "linux_amd64";

// A fresh folder of the server for one release.
std::string fresh_site()
{
    // A new number for every release keeps a case from being served the manifest of an earlier
    // one.
    static std::atomic<int> counter { 0 };
    return fmt::format("site-{}", counter++);
}

// The manifest document of a release.
std::string manifest_json(std::string_view version, std::string_view sha512, std::string_view url)
{
    nlohmann::json document = { { "version", version }, { "sha512", sha512 }, { "url", url } };
    return document.dump();
}

// Releases whose manifest is `manifest` and whose download prefix is
// `download_prefix` (a server path), both on the release server.
AntigravityReleases releases_with(const std::string& site, std::string_view manifest, std::string_view download_prefix)
{
    // The installer asks for this file under manifest_base, so its name has to match the platform
    // the test runs on.
    write_text(server().root.path() / site / "manifests" / (kPlatform + ".json"), manifest);
    AntigravityReleases releases;
    releases.manifest_base = https("/files/" + site + "/manifests");
    releases.download_prefix = https(download_prefix);
    return releases;
}

// The address a manifest gives for `version` under `prefix`.
std::string archive_url(std::string_view prefix, std::string_view version)
{
    // For 1.2.3 on glibc this gives the prefix followed by
    // 1.2.3-20250101/linux-x64/cli_linux_x64.tar.gz. The digits after the dash are the build
    // number that the manifest check insists on.
    return fmt::format("{}{}-20250101/{}/{}", prefix, version, kOurFolder, kOurFile);
}

// Publishes `archive` as `version` with its digest (or `sha512` when given).
AntigravityReleases publish(std::string_view archive, std::string_view version = "1.2.3", std::string sha512 = "")
{
    std::string site = fresh_site();
    std::string prefix = "/files/" + site + "/downloads/";
    // The path on disk mirrors the address put in the manifest; if the two drift apart, the
    // download ends in a 404.
    write_text(server().root.path() / site / "downloads" / fmt::format("{}-20250101", version) / kOurFolder / kOurFile, archive);
    // The digest is taken of whatever bytes are published, so even a broken archive passes the
    // checksum and gets as far as unpacking.
    if (sha512.empty())
        sha512 = sha512_hex(archive);
    return releases_with(site, manifest_json(version, sha512, archive_url(https(prefix), version)), prefix);
}

// Releases whose archive address leads to a server route of its own (e.g.
// "/bytes/100/"), with the given digest.
AntigravityReleases publish_route(std::string_view route, std::string_view sha512, std::string_view version = "1.2.3")
{
    // The manifest is an ordinary file, but the download prefix is the route itself, so the server
    // makes up the answer. The rest of the archive path follows the route in the address.
    return releases_with(fresh_site(), manifest_json(version, sha512, archive_url(https(route), version)), route);
}

// Progress lines as they were given, from whatever thread.
class Lines {
public:
    // The function refers to this object, which therefore has to outlive the installation it is
    // given to.
    ProgressCallback callback()
    {
        return [this](const std::string& line) {
            // The hook is copied under the lock and called after it is released, so a hook may
            // read the lines or cancel without blocking on the same mutex.
            std::function<void(const std::string&)> on_line;
            {
                std::lock_guard lock(m_mutex);
                m_lines.push_back(line);
                on_line = m_on_line;
            }
            if (on_line)
                on_line(line);
        };
    }
    // Also called with every line, after it was recorded.
    void on_line(std::function<void(const std::string&)> f)
    {
        std::lock_guard lock(m_mutex);
        m_on_line = std::move(f);
    }
    std::vector<std::string> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    // Without the "  N MB" lines, whose count depends on how pieces arrive.
    std::vector<std::string> steps() const
    {
        std::vector<std::string> out;
        for (auto& line : all())
            if (!line.starts_with("  "))
                out.push_back(line);
        return out;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::function<void(const std::string&)> m_on_line;
};

// Runs one installation to its end on the calling thread and returns its outcome. Without a token
// it cannot be cancelled.
Result<void> install(Lines& lines, const fs::path& dir, AntigravityReleases releases, CancelToken cancel = {})
{
    return run(run_antigravity_installer(client(), dir, std::move(releases), lines.callback(), std::move(cancel)));
}

// Empty on success, so a comparison with an expected error also fails when the installation went
// through.
std::string error_of(const Result<void>& result) { return result ? "" : result.error().message; }

// An installed copy whose survival a test checks.
struct OldProgram {
    explicit OldProgram(const fs::path& dir) : path(dir / "agy")
    {
        write_text(path, "old program");
        ::stat(path.c_str(), &before);
    }
    bool untouched() const
    {
        struct stat now {};
        // The inode is compared as well as the text, because a new file moved into its place would
        // have another inode even with the same contents.
        return ::stat(path.c_str(), &now) == 0 && now.st_ino == before.st_ino && read_text(path) == "old program";
    }
    fs::path path;
    struct stat before {};
};

// ---------------------------------------------------------------------------

TEST(AntigravityTarget, OnlyLinuxOnX64HasABuild)
{
    AntigravityTarget glibc { "linux_amd64", "agy", true };
    AntigravityTarget musl { "linux_amd64_musl", "agy", true };
    EXPECT_EQ(antigravity_target("linux", "x64", false), glibc);
    EXPECT_EQ(antigravity_target("linux", "x64", true), musl);

    // The words must match exactly, which is why "Linux" with a capital letter is among them.
    const std::pair<std::string, std::string> none[] = {
        { "linux", "arm64" }, { "darwin", "x64" }, { "darwin", "arm64" }, { "win32", "x64" }, { "freebsd", "x64" },
        { "linux", "ia32" }, { "Linux", "x64" },
    };
    TempDir home;
    for (const auto& [os, arch] : none) {
        EXPECT_EQ(antigravity_target(os, arch, false), std::nullopt) << os << " " << arch;
        // The installer says so before asking anyone anything.
        AntigravityReleases releases;
        // Nothing listens on this port. If the installer asked for the manifest first, the lines
        // would hold a connection error instead of the text about the platform.
        releases.manifest_base = fmt::format("https://127.0.0.1:{}", closed_port());
        releases.os_word = os;
        releases.arch_word = arch;
        Lines lines;
        auto result = install(lines, home.path() / "agy-home", releases);
        std::string line = fmt::format("Antigravity has no CLI build for {} {}.\n", os, arch);
        EXPECT_THAT(lines.all(), ElementsAre(line));
        EXPECT_EQ(error_of(result) + "\n", line);
    }
    // The target folder must not be made for a platform that has no build.
    EXPECT_FALSE(fs::exists(home.path() / "agy-home"));
}

TEST(AntigravityInstall, InstallsTheVerifiedProgram)
{
    // Starts the server if no test has yet, and stops here when it has no port.
    ASSERT_NE(server().peer.port(), 0);
    TempDir home;
    const fs::path dir = home.path() / "providers" / "antigravity" / "cli";
    // This mask would turn a file created with 0755 into 0700, so the mode checked below comes out
    // right only if the installer sets it explicitly.
    const mode_t old_umask = ::umask(0077);

    // The first install makes the folder; the handle's task runs by itself.
    const std::string first = program_bytes('1');
    const std::string first_archive = make_archive({ { "./antigravity", first } });
    Lines lines;
    auto handle = start_antigravity_installer(test_executor(), client(), dir, publish(first_archive, "1.2.3"), lines.callback());
    auto result = handle.task.wait_blocking();
    // There are two results, one inside the other: the outer tells whether the task ran to its
    // end, the inner how the installation went.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(*result) << error_of(*result);
    EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.2.3"), kUnpacking, installed("1.2.3")));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "agy").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << "whatever the umask";
    EXPECT_TRUE(read_text(dir / "agy") == first);
    // The record holds the digest of the archive, not of the unpacked program.
    EXPECT_EQ(read_text(dir / "install.json"),
        fmt::format(R"({{"sha512":"{}","version":"1.2.3"}})", sha512_hex(first_archive)));
    // Neither the downloaded part file nor the staged program may remain.
    EXPECT_EQ(listing(dir), (std::set<std::string> { "agy", "install.json" }));

    // A newer release replaces it; a digest given in upper case is taken,
    // and recorded in lower case.
    const std::string second = program_bytes('2');
    const std::string second_archive = make_archive({ { "antigravity", second } });
    std::string upper = sha512_hex(second_archive);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Lines again;
    // Runs with the tight mask still in force, over the copy just installed.
    result = install(again, dir, publish(second_archive, "1.10.0", upper));
    ::umask(old_umask);
    EXPECT_TRUE(*result) << error_of(*result);
    EXPECT_THAT(again.all(), ElementsAre(kChecking, downloading("1.10.0"), kUnpacking, installed("1.10.0")));
    // Compared inside EXPECT_TRUE so that a failure does not print 20000 bytes of binary.
    EXPECT_TRUE(read_text(dir / "agy") == second);
    EXPECT_EQ(read_text(dir / "install.json"),
        fmt::format(R"({{"sha512":"{}","version":"1.10.0"}})", sha512_hex(second_archive)));
    EXPECT_EQ(listing(dir), (std::set<std::string> { "agy", "install.json" }));
}

TEST(AntigravityInstall, AWrongDigestDiscardsTheDownload)
{
    ASSERT_NE(server().peer.port(), 0);
    TempDir home;
    OldProgram old(home.path());
    const std::string archive = make_archive({ { "./antigravity", program_bytes('x') } });
    Lines lines;
    // The archive is good and only the digest in the manifest is wrong, so nothing but the
    // checksum can stop this.
    auto result = install(lines, home.path(), publish(archive, "1.2.3", sha512_hex("something else")));
    EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.2.3"),
        "The download did not match Google's checksum, so it was discarded.\n"));
    EXPECT_EQ(error_of(result), "The download did not match Google's checksum, so it was discarded.");
    EXPECT_TRUE(old.untouched());
    EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy" }));
}

TEST(AntigravityManifest, RefusedManifestsEndTheInstallation)
{
    ASSERT_NE(server().peer.port(), 0);
    // The right form for a SHA-512 digest, 128 hex digits. Its value does not matter, since no
    // case gets as far as a download.
    const std::string sha(128, 'a');
    const std::string prefix = https("/files/elsewhere/");
    // An address the manifest check accepts. The cases change it, the version or the digest in one
    // point each, so a refusal can be put down to that point.
    const std::string good_url = archive_url(prefix, "1.2.3");
    auto url_with = [&](std::string_view tail) { return prefix + std::string(tail); };
    struct Case {
        std::string name;
        std::string body;  // the manifest; empty for none at all (404)
    };
    // The address must lie under the download prefix and consist of version, dash, build digits,
    // the platform's folder and its file, with nothing before, between or after. The version needs
    // three groups of ASCII digits and must be the one in the address. All three members have to
    // be texts in an object. Every breach ends with the same line, whatever was wrong.
    const std::vector<Case> cases = {
        { "another host", manifest_json("1.2.3", sha, "https://127.0.0.2" + good_url.substr(https("").size())) },
        { "plain http", manifest_json("1.2.3", sha, "http" + good_url.substr(5)) },
        { "another version", manifest_json("1.2.3", sha, archive_url(prefix, "1.2.4")) },
        { "another platform", manifest_json("1.2.3", sha, url_with("1.2.3-7/darwin-arm64/cli_darwin_arm64.tar.gz")) },
        { "the other libc", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3-7/{}/{}", kOtherFolder, kOtherFile))) },
        { "mixed libc", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3-7/{}/{}", kOurFolder, kOtherFile))) },
        { "extra segment", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3-7/x/{}/{}", kOurFolder, kOurFile))) },
        { "leading segment", manifest_json("1.2.3", sha, url_with(fmt::format("x/1.2.3-7/{}/{}", kOurFolder, kOurFile))) },
        { "query", manifest_json("1.2.3", sha, good_url + "?alt=media") },
        { "no build number", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3-/{}/{}", kOurFolder, kOurFile))) },
        { "no dash", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3/{}/{}", kOurFolder, kOurFile))) },
        { "letter in build", manifest_json("1.2.3", sha, url_with(fmt::format("1.2.3-7a/{}/{}", kOurFolder, kOurFile))) },
        { "two versions", manifest_json("1.2", sha, archive_url(prefix, "1.2")) },
        { "suffixed version", manifest_json("1.2.3-beta", sha, archive_url(prefix, "1.2.3-beta")) },
        { "v version", manifest_json("v1.2.3", sha, archive_url(prefix, "v1.2.3")) },
        { "non-ASCII digits", manifest_json("١.٢.٣", sha, archive_url(prefix, "١.٢.٣")) },
        { "short digest", manifest_json("1.2.3", sha.substr(1), good_url) },
        { "long digest", manifest_json("1.2.3", sha + "a", good_url) },
        { "non-hex digest", manifest_json("1.2.3", "g" + sha.substr(1), good_url) },
        { "no version", fmt::format(R"({{"sha512":"{}","url":"{}"}})", sha, good_url) },
        { "no digest", fmt::format(R"({{"version":"1.2.3","url":"{}"}})", good_url) },
        { "no url", fmt::format(R"({{"version":"1.2.3","sha512":"{}"}})", sha) },
        { "numeric version", fmt::format(R"({{"version":1.2,"sha512":"{}","url":"{}"}})", sha, good_url) },
        { "null url", fmt::format(R"({{"version":"1.2.3","sha512":"{}","url":null}})", sha) },
        { "array digest", fmt::format(R"({{"version":"1.2.3","sha512":["{}"],"url":"{}"}})", sha, good_url) },
        { "array", fmt::format(R"([{{"version":"1.2.3","sha512":"{}","url":"{}"}}])", sha, good_url) },
        { "string", R"("1.2.3")" },
        { "not JSON", "<html>down for maintenance</html>" },
        { "cut short", manifest_json("1.2.3", sha, good_url).substr(0, 40) },
        { "404", "" },
    };
    for (const auto& c : cases) {
        std::string site = fresh_site();
        auto releases = releases_with(site, c.body, "/files/elsewhere/");
        // The file was just written with an empty body; removing it turns that into a missing
        // manifest.
        if (c.body.empty())
            fs::remove(server().root.path() / site / "manifests" / (kPlatform + ".json"));
        TempDir home;
        Lines lines;
        auto result = install(lines, home.path() / "cli", releases);
        EXPECT_THAT(lines.all(), ElementsAre(kChecking, kNotExpected)) << c.name;
        EXPECT_EQ(error_of(result) + "\n", kNotExpected) << c.name;
        // Shows that the folder is made only after the manifest was accepted.
        EXPECT_FALSE(fs::exists(home.path() / "cli")) << c.name;
    }
}

TEST(AntigravityManifest, ReadsTheFormOfEachLibc)
{
    // Uses the default addresses and parses directly, without a server, so both libc forms can be
    // checked on any machine.
    AntigravityReleases releases;
    const std::string prefix = releases.download_prefix;
    // Letters of both cases, 22 + 106 = 128 digits in all. The digest is taken in either case and
    // comes back in lower case.
    const std::string sha = "0123456789ABCDEFabcdef" + std::string(106, 'F');
    const std::string glibc_url = prefix + "1.20.300-123/linux-x64/cli_linux_x64.tar.gz";
    const std::string musl_url = prefix + "1.20.300-123/linux-x64-musl/cli_linux_x64_musl.tar.gz";
    struct Case {
        std::string url;
        bool musl;
        bool valid;
    };
    const Case cases[] = {
        { glibc_url, false, true },
        { musl_url, true, true },
        { musl_url, false, false },
        { glibc_url, true, false },
    };
    for (const auto& c : cases) {
        auto manifest = parse_antigravity_manifest(manifest_json("1.20.300", sha, c.url), c.musl, releases);
        ASSERT_EQ(manifest.has_value(), c.valid) << c.url << " musl " << c.musl;
        if (manifest) {
            AntigravityManifest expected { "1.20.300", c.url, "0123456789abcdefabcdef" + std::string(106, 'f') };
            EXPECT_EQ(*manifest, expected);
        }
    }
}

TEST(AntigravityInstall, FailureTextsEndTheInstallation)
{
    ASSERT_NE(server().peer.port(), 0);
    TempDir home;
    write_text(home.path() / "a-file", "x");
    struct Case {
        std::string name;
        AntigravityReleases releases;
        fs::path dir;
        std::vector<std::string> steps;  // the whole lines before the last
        std::string last;                // the start of the last line
    };
    // Starts from a complete release and then breaks the manifest address, so that the connection
    // is the only thing that fails.
    auto refused = publish_route("/status/200/", std::string(128, '0'));
    refused.manifest_base = fmt::format("https://127.0.0.1:{}/manifests", closed_port());
    auto stalled = publish_route("/status/200/", std::string(128, '0'));
    stalled.manifest_base = https("/stall/0");
    // The server does not answer on this route, so the short limit is what ends the request and
    // keeps the test quick.
    stalled.manifest_limit = 300ms;
    // The zero digests are not reached: each case ends before there is a whole download to check.
    // The folder below a plain file fails after the manifest was read but before the download is
    // announced.
    const std::vector<Case> cases = {
        { "connection refused", refused, home.path() / "one", { kChecking }, "Couldn't connect to server" },
        { "manifest time limit", stalled, home.path() / "two", { kChecking }, "Timeout was reached" },
        { "folder under a file", publish_route("/status/200/", std::string(128, '0')), home.path() / "a-file" / "cli",
            { kChecking }, "Not a directory (os error 20)" },
        { "archive missing", publish_route("/status/404/", std::string(128, '0')), home.path() / "three",
            { kChecking, downloading("1.2.3") }, "Download failed (HTTP 404)." },
        { "archive cut short", publish_route("/short/70000/", std::string(128, '0')), home.path() / "four",
            { kChecking, downloading("1.2.3") }, "Transferred a partial file" },
    };
    for (const auto& c : cases) {
        Lines lines;
        auto result = install(lines, c.dir, c.releases);
        auto all = lines.all();
        // Stops here on a wrong count, as the next line takes a range up to the last element and
        // needs at least one.
        ASSERT_EQ(all.size(), c.steps.size() + 1) << c.name;
        EXPECT_EQ(std::vector<std::string>(all.begin(), all.end() - 1), c.steps) << c.name;
        // Only the start is compared, since more detail may follow the fixed text.
        EXPECT_THAT(all.back(), StartsWith(c.last)) << c.name;
        EXPECT_THAT(all.back(), EndsWith("\n")) << c.name;
        EXPECT_EQ(error_of(result) + "\n", all.back()) << c.name;
        EXPECT_EQ(listing(c.dir), std::set<std::string> {}) << c.name << ": no part file is left";
    }
}

TEST(AntigravityInstall, UnpacksOnlyTheTopLevelProgram)
{
    ASSERT_NE(server().peer.port(), 0);
    const std::string program = program_bytes('p');
    const std::string other = program_bytes('o');
    std::string long_name;
    // 60 times "./" plus the 11 letters of the name make 131 characters. That is more than the 100
    // of the plain header, so the name can only come from the pax record.
    for (int i = 0; i < 60; ++i)
        long_name += "./";
    long_name += "antigravity";
    const std::string whole = make_archive({ { "./antigravity", program } });
    struct Case {
        std::string name;
        std::string archive;
        bool installs;  // `program` replaces the old copy; else it fails
    };
    // The program is the first regular, non-empty file whose path is "antigravity" at the top,
    // with leading "./" ignored. A pax path counts instead of the header's name, for better or
    // worse. Links, folders and devices of that name are passed over, and they carry `other` as
    // their body, so taking one by mistake would install the wrong bytes. The archive must also be
    // compressed: the same tar without gzip fails.
    const std::vector<Case> cases = {
        { "dot-slash name", make_archive({ { "README", "read me" }, { "./antigravity", program } }), true },
        { "long pax path", make_archive({ { "not-the-program", program, '0', "", long_name } }), true },
        { "pax path into a subfolder", make_archive({ { "antigravity", program, '0', "", "sub/antigravity" } }), false },
        { "the first of two", make_archive({ { "antigravity", program }, { "./antigravity", other } }), true },
        { "in a subfolder only", make_archive({ { "sub/antigravity", program } }), false },
        { "no program", make_archive({ { "README", "read me" } }), false },
        { "empty archive", make_archive({}), false },
        { "symlink passed over",
            make_archive({ { "antigravity", other, '2', "/etc/hostname" }, { "antigravity", program } }), true },
        { "hard link passed over",
            make_archive({ { "README", other }, { "antigravity", other, '1', "README" }, { "antigravity", program } }), true },
        { "folder passed over", make_archive({ { "antigravity", other, '5' }, { "antigravity", program } }), true },
        { "device passed over", make_archive({ { "antigravity", other, '3' }, { "antigravity", program } }), true },
        { "empty file passed over", make_archive({ { "./antigravity", "" }, { "antigravity", program } }), true },
        { "symlink only", make_archive({ { "antigravity", "", '2', "/etc/hostname" } }), false },
        { "plain tar", make_archive({ { "./antigravity", program } }, false), false },
        { "not an archive", "#!/bin/sh\necho not gzip\n", false },
        { "cut short", whole.substr(0, whole.size() / 2), false },
    };
    for (const auto& c : cases) {
        TempDir home;
        OldProgram old(home.path());
        Lines lines;
        auto result = install(lines, home.path(), publish(c.archive));
        if (c.installs) {
            EXPECT_TRUE(result) << c.name << ": " << error_of(result);
            EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.2.3"), kUnpacking, installed("1.2.3"))) << c.name;
            EXPECT_TRUE(read_text(home.path() / "agy") == program) << c.name;
            EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy", "install.json" })) << c.name;
        } else {
            EXPECT_EQ(error_of(result) + "\n", kNotUnpacked) << c.name;
            EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.2.3"), kUnpacking, kNotUnpacked)) << c.name;
            // A failed unpacking must leave the earlier copy in place, down to the same inode.
            EXPECT_TRUE(old.untouched()) << c.name;
            EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy" })) << c.name;
        }
    }
}

// The archive is unpacked by the unpacking program beside the executable,
// the only one that maps the archive library. A failure of it, or its
// absence, ends the installation like an archive that cannot be unpacked,
// with one line on standard error that says why: the program's own, or one
// that names the program when it could not say.
TEST(AntigravityInstall, TheUnpackingProgramSaysWhyItFailed)
{
    ASSERT_NE(server().peer.port(), 0);
    TempDir programs;
    // Writes a small shell script that stands in for the unpacking program and returns its path.
    auto script = [&](std::string name, std::string body) {
        fs::path path = programs.path() / name;
        write_text(path, "#!/bin/sh\n" + body);
        // Without the execute permission the script could not be started, and the case would test
        // that instead.
        fs::permissions(path, fs::perms::owner_all);
        return path.string();
    };
    // Only a path; no file is made there, so starting it fails with error 2.
    const std::string missing = (programs.path() / "brelvane-unpack").string();
    const std::string failing = script("failing", "exit 3\n");
    // $$ is the shell's own process id, so the script ends itself by signal 9 rather than with a
    // status.
    const std::string killed = script("killed", "kill -9 $$\n");
    struct Case {
        std::string name;
        std::string unpacker;  // empty: the program beside the test
        std::string archive;
        std::string log;
    };
    // All but the first case publish a good archive, so the failure comes from the program alone.
    // In each case the window gets the same general line while the log tells the cause.
    const std::vector<Case> cases = {
        { "no program in the archive", "", make_archive({ { "README", "read me" } }),
            "antigravity install: The archive has no \"antigravity\" program.\n" },
        { "missing", missing, make_archive({ { "./antigravity", program_bytes('m') } }),
            fmt::format("antigravity install: cannot start {}: No such file or directory (os error 2)\n", missing) },
        { "other status", failing, make_archive({ { "./antigravity", program_bytes('f') } }),
            fmt::format("antigravity install: {} ended with status 3\n", failing) },
        { "signal", killed, make_archive({ { "./antigravity", program_bytes('k') } }),
            fmt::format("antigravity install: {} ended by signal 9\n", killed) },
    };
    for (const auto& c : cases) {
        TempDir home;
        OldProgram old(home.path());
        AntigravityReleases releases = publish(c.archive);
        releases.unpacker = c.unpacker;
        Lines lines;
        ::testing::internal::CaptureStderr();
        auto result = install(lines, home.path(), releases);
        // The capture redirects the standard error descriptor itself, so lines written by the
        // child process are caught as well as those of the installer.
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(error_of(result) + "\n", kNotUnpacked) << c.name;
        EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.2.3"), kUnpacking, kNotUnpacked)) << c.name;
        EXPECT_EQ(log, c.log) << c.name;
        EXPECT_TRUE(old.untouched()) << c.name;
        EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy" })) << c.name;
    }
}

TEST(AntigravityInstall, PlantedLinksDoNotRedirectTheWrites)
{
    ASSERT_NE(server().peer.port(), 0);
    TempDir home;
    TempDir outside;
    write_text(outside.path() / "staged", "not yours");
    write_text(outside.path() / "part", "not yours either");
    // Links under the names of the staged program and of the part file. A write that followed them
    // would change the files in the other folder, and a rename that kept one would leave agy as a
    // link.
    fs::create_symlink(outside.path() / "staged", home.path() / "agy.new");
    fs::create_symlink(outside.path() / "part", home.path() / "download-1.2.3.part");

    const std::string program = program_bytes('l');
    Lines lines;
    auto result = install(lines, home.path(), publish(make_archive({ { "./antigravity", program } })));
    EXPECT_TRUE(result) << error_of(result);
    EXPECT_EQ(read_text(outside.path() / "staged"), "not yours");
    EXPECT_EQ(read_text(outside.path() / "part"), "not yours either");
    EXPECT_FALSE(fs::is_symlink(home.path() / "agy"));
    EXPECT_TRUE(read_text(home.path() / "agy") == program);
    // The planted links are gone too, as only the program and its record remain.
    EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy", "install.json" }));
}

// Both transfers are the whole limit long, made by the server as it sends
// them: the one that fits gets past the size check to its digest and to
// unpacking, the one a byte longer is refused at its last piece.
TEST(AntigravityInstall, TheSizeLimitIsExact)
{
    ASSERT_NE(server().peer.port(), 0);
    const uint64_t limit = AntigravityReleases().max_download_bytes;
    // 512 times 1048576. Stated as a number so that a changed default is noticed here and not in
    // the sizes below.
    ASSERT_EQ(limit, 536870912u);
    std::vector<std::string> megabytes;
    // One line for every 25 MB. The last is 500, because 525 times 1048576 is 550502400 and lies
    // past the limit. Counted in millions of bytes, a 525 MB line would be due as well.
    for (int mb = 25; mb <= 500; mb += 25)
        megabytes.push_back(fmt::format("  {} MB\n", mb));

    struct Case {
        uint64_t size;
        std::string sha512;
        std::vector<std::string> ending;
    };
    // The first body has the right digest but is no archive, so it fails only at unpacking, which
    // proves it got past the size check. For the second the digest does not matter, as the size
    // stops it first.
    const Case cases[] = {
        { limit, pattern_sha512_hex(limit), { kUnpacking, kNotUnpacked } },
        { limit + 1, std::string(128, '0'), { "The download is larger than expected.\n" } },
    };
    for (const auto& c : cases) {
        TempDir home;
        Lines lines;
        auto result = install(lines, home.path(), publish_route(fmt::format("/bytes/{}/", c.size), c.sha512));
        std::vector<std::string> expected { kChecking, downloading("1.2.3") };
        expected.insert(expected.end(), megabytes.begin(), megabytes.end());
        expected.insert(expected.end(), c.ending.begin(), c.ending.end());
        // The refused transfer reports the same megabytes as the accepted one, which shows that it
        // is stopped at the end and not at the start.
        EXPECT_EQ(lines.all(), expected) << c.size;
        EXPECT_EQ(error_of(result) + "\n", c.ending.back()) << c.size;
        EXPECT_EQ(listing(home.path()), std::set<std::string> {}) << c.size;
    }
}

// A token cancelled as a step begins: the step ends at once and nothing of
// the installation is left.
TEST(AntigravityCancel, EachStepStopsAndCleansUp)
{
    ASSERT_NE(server().peer.port(), 0);
    const std::string archive = make_archive({ { "./antigravity", program_bytes('c') } });
    // One line for each step: the manifest, the download and the unpacking.
    const std::string triggers[] = { kChecking, downloading("1.2.3"), kUnpacking };
    for (const auto& trigger : triggers) {
        TempDir home;
        OldProgram old(home.path());
        CancelToken cancel;
        Lines lines;
        // The hook holds its own copy of the token, and cancelling the copy also stops the
        // installation. It runs inside the progress callback, so the token is cancelled before the
        // callback returns.
        lines.on_line([cancel, trigger](const std::string& line) {
            if (line == trigger)
                cancel.cancel();
        });
        auto result = install(lines, home.path(), publish(archive), cancel);
        auto all = lines.all();
        ASSERT_FALSE(all.empty());
        EXPECT_EQ(all.back(), kCancelled) << trigger;
        // The trigger is the line just before "Cancelled.", so no further step was announced in
        // between.
        EXPECT_EQ(all.end()[-2], trigger);
        EXPECT_EQ(error_of(result), "Cancelled.") << trigger;
        EXPECT_TRUE(old.untouched()) << trigger;
        EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy" })) << trigger;
    }
}

// A request that hangs is stopped through the handle's token: the server
// waits until the client goes away, with no time limit of either side that
// could end the wait instead.
TEST(AntigravityCancel, TheHandleStopsAHangingRequest)
{
    ASSERT_NE(server().peer.port(), 0);
    auto manifest_stall = publish_route("/status/200/", std::string(128, '0'));
    manifest_stall.manifest_base = https("/stall/0");
    // Far longer than the waits of this test, so the limit cannot be what ends the request.
    manifest_stall.manifest_limit = std::chrono::hours(1);
    auto download_stall = publish_route("/stall/100000/", std::string(128, '0'));
    // With a step of 0 the first bytes already give a "  0 MB" line, which tells the test that the
    // download is under way and hanging.
    download_stall.progress_step_bytes = 0;
    struct Case {
        std::string name;
        AntigravityReleases releases;
        std::string trigger;
        std::vector<std::string> steps;
    };
    const Case cases[] = {
        { "manifest", manifest_stall, kChecking, { kChecking, kCancelled } },
        { "download", download_stall, "  0 MB\n", { kChecking, downloading("1.2.3"), kCancelled } },
    };
    for (const auto& c : cases) {
        TempDir home;
        OldProgram old(home.path());
        Lines lines;
        // Lets the test wait until the installation reaches the trigger. Shared, because the hook
        // is copied each time a line arrives.
        auto seen = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        lines.on_line([seen, once, trigger = c.trigger](const std::string& line) {
            // The megabyte line may come more than once, and setting a promise twice throws.
            if (line == trigger)
                std::call_once(*once, [&] { seen->set_value(); });
        });
        auto handle = start_antigravity_installer(test_executor(), client(), home.path(), c.releases, lines.callback());
        // Cancelling before the trigger was seen could end the installation at an earlier step and
        // prove nothing about the hanging request.
        ASSERT_EQ(seen->get_future().wait_for(30s), std::future_status::ready) << c.name;
        handle.cancel.cancel();
        // Guards against a hang only: a request that ignored the token would
        // wait for the server forever.
        ASSERT_TRUE(eventually([&] { return handle.task.is_finished(); }, 60s)) << c.name;
        auto result = handle.task.wait_blocking();
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(error_of(*result), "Cancelled.") << c.name;
        // The megabyte lines are left out, since their number depends on how the pieces arrive.
        EXPECT_EQ(lines.steps(), c.steps) << c.name;
        EXPECT_TRUE(old.untouched()) << c.name;
        EXPECT_EQ(listing(home.path()), (std::set<std::string> { "agy" })) << c.name;
    }
}

// The provider installs into its own runtime folder, then finds, probes and
// plans updates for what it installed, and reads the same manifest for the
// latest version.
TEST(AntigravityInstall, TheProviderInstallsIntoItsRuntimeFolder)
{
    ASSERT_NE(server().peer.port(), 0);
    TempDir home;
    // A real script this time, because the provider runs it to ask for its version. What it prints
    // holds only a build number.
    const std::string archive = make_archive({ { "./antigravity", "#!/bin/sh\necho 'agy (build 7)'\n" } });
    AntigravityOptions options;
    options.releases = publish(archive, "1.14.2");
    auto provider = std::make_shared<AntigravityProvider>(test_executor(), client(), options);
    const fs::path provider_dir = home.path() / "providers" / "antigravity";
    provider->configure(provider_dir, "3.1.4");
    ASSERT_EQ(provider->install_command()->built_in, true);

    Lines lines;
    auto handle = provider->built_in_installer(test_executor(), lines.callback());
    ASSERT_TRUE(handle.has_value());
    auto result = handle->task.wait_blocking();
    // If the task itself failed there is no inner result to read, so its error is wrapped in one
    // for the message.
    ASSERT_TRUE(result && *result) << error_of(result ? *result : Result<void>(result.error()));
    EXPECT_THAT(lines.all(), ElementsAre(kChecking, downloading("1.14.2"), kUnpacking, installed("1.14.2")));

    // The provider was given its own folder and installs into "runtime" below it.
    const std::string program = (provider_dir / "runtime" / "agy").string();
    EXPECT_EQ(provider->find_executable(), program);
    // The plan for this path is the built-in one, so an update goes through the same installer
    // again.
    EXPECT_TRUE(std::holds_alternative<BuiltIn>(provider->update_plan(program).kind));
    // The program names no dotted version; the install record does.
    EXPECT_EQ(run(provider->probe_version(program)), "1.14.2");
    // Asks the release server for the manifest once more, so the answer is the published version
    // and not the one recorded on disk.
    auto latest = run(provider->latest_version(provider->update_plan(program)));
    ASSERT_TRUE(latest.has_value()) << latest.error().message;
    EXPECT_EQ(*latest, "1.14.2");
}

}  // namespace
