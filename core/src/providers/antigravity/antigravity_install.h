// The Antigravity program is not packaged anywhere we could install it from:
// this program reads Google's release manifest for this computer, downloads
// the archive it names, checks its SHA-512, unpacks "agy" into the install
// folder and records what it installed in "install.json".
#pragma once

#include "base/cancel_token.h"
#include "net/http.h"
#include "providers/provider.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// Where releases are published and the limits of an installation. Tests point
// the addresses at a loopback server. Pass it as a named value: a defaulted
// `{}` argument inside a co_await is destroyed twice by g++ 12.
struct AntigravityReleases {
    // Manifests are "{manifest_base}/{platform}.json"; no trailing slash.
    std::string manifest_base = "https://antigravity.google/manifests";
    // Every archive address starts with this; it ends with a slash.
    std::string download_prefix = "https://storage.googleapis.com/antigravity-public/antigravity-cli/";
    std::chrono::milliseconds manifest_limit { std::chrono::seconds(15) };
    uint64_t max_download_bytes = 536870912;
    // A progress line each time more than this has arrived since the last.
    uint64_t progress_step_bytes = 26214400;
    // The operating system and processor words of this build; only "linux"
    // with "x64" has a CLI build here.
    std::string os_word = "linux";
    std::string arch_word = "x64";
    // The program that unpacks the download (antigravity_unpack.h); empty:
    // kUnpackProgram beside this executable. The installation fails when it
    // is missing.
    std::string unpacker;
};

struct AntigravityTarget {
    std::string platform;
    std::string program_name;
    bool is_archive = true;

    bool operator==(const AntigravityTarget&) const = default;
};

struct AntigravityManifest {
    std::string version;
    std::string url;
    // 128 lower-case hexadecimal digits.
    std::string sha512;

    bool operator==(const AntigravityManifest&) const = default;
};

// True on a musl system.
bool is_musl();

// The build for these words; none when there is no CLI build for them.
std::optional<AntigravityTarget> antigravity_target(std::string_view os_word, std::string_view arch_word, bool musl);

// A manifest document checked against the rules of `releases` for the musl
// flag: none when it is not a valid manifest for this platform.
std::optional<AntigravityManifest> parse_antigravity_manifest(
    std::string_view body, bool musl, const AntigravityReleases& releases);

// The manifest of `platform`: the manifest, none when the answer is not a
// valid manifest (any status outside 2xx included), or the client's failure
// (kHttpCancelled once `cancel` fires).
asio::awaitable<Result<std::optional<AntigravityManifest>>> fetch_antigravity_manifest(
    HttpClient client, std::string platform, bool musl, AntigravityReleases releases, CancelToken cancel = {});

// The whole installation into `install_dir`, reporting every step as one
// progress line; ends in "Cancelled.\n" and a failure when `cancel` fires
// before the new "agy" is in place (once it is, the installation completes).
// An installed "agy" is replaced only by a complete, verified and unpacked
// download. The archive is unpacked by the unpacking program, waited for on
// the client's blocking pool.
asio::awaitable<Result<void>> run_antigravity_installer(HttpClient client, std::filesystem::path install_dir,
    AntigravityReleases releases, ProgressCallback on_progress, CancelToken cancel);

// Spawns the installer at once on `ex`.
InstallHandle start_antigravity_installer(asio::any_io_executor ex, HttpClient client,
    std::filesystem::path install_dir, AntigravityReleases releases, ProgressCallback on_progress);

}  // namespace brelvane
