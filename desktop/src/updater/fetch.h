// Update checks: fetch the signed feed, download the newer version's file
// into the updates folder and prove it by its size and SHA-512, and record
// the outcome in the updater's state. At most one check runs at a time and
// none once an update is ready; a check never fails outward, its failure
// becomes the status "error" and one "update: {}" line on standard error.
#pragma once

#include "base/readiness_wait.h"
#include "net/http.h"
#include "updater/feed.h"
#include "updater/updater.h"

#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace brelvane {

// A verified download of a newer version.
struct UpdateFound {
    std::string version;
    std::filesystem::path file;
    uint64_t size = 0;
    // 64 raw bytes.
    std::string sha512;
};

// The failure text of a download that stopped receiving for `idle`.
std::string download_stalled_text(std::chrono::milliseconds idle);

// The HTTP client of one check: the updater's connect limit; each request
// brings its own time limits.
HttpClient update_http_client(const Updater& updater, asio::thread_pool& blocking);

// Fetches `file` of the feed's `version` into the updates folder, or reuses
// the verified copy already there, and proves it. Sets "downloading" first
// and moves the percent as the body arrives.
asio::awaitable<Result<UpdateFound>> download_feed_file(
    std::shared_ptr<Updater> updater, HttpClient client, FeedFile file, std::string version);

// One whole fetch: the feed, its checks, and the download when the feed
// names a newer version. Nothing (no update) when it does not.
asio::awaitable<Result<std::optional<UpdateFound>>> fetch_update(
    std::shared_ptr<Updater> updater, asio::thread_pool* blocking);

// Runs one check unless updates are off, a check runs or an update is
// ready, and records its outcome.
asio::awaitable<void> check_update(std::shared_ptr<Updater> updater, asio::thread_pool* blocking);

// The body of a check started by the user (window or tray).
asio::awaitable<void> check_update_task(std::shared_ptr<Updater> updater, asio::thread_pool* blocking);

// The periodic check: after the first delay, then once per period, for as
// long as the updater lives. Holds the updater only during a check.
asio::awaitable<void> update_check_loop(std::weak_ptr<Updater> updater, asio::thread_pool* blocking);

}  // namespace brelvane
