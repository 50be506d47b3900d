/*
 * Runs an update check from the signed feed to a proven file on disk and records how it ended. The
 * periodic loop and the user's task both enter through check_update, which claims the updater,
 * awaits fetch_update and turns its result into one state. fetch_update reads and verifies the
 * feed before download_feed_file uses any name, size or hash from it. A download streams through a
 * shared DownloadSink while a watchdog looks for silence, and settle_download then checks the
 * totals and renames the part file. File work runs on the blocking pool, so the coroutines only
 * wait.
 */
#include "updater/fetch.h"

#include "base/log.h"
#include "base/runtime.h"
#include "base/version.h"
#include "updater/download.h"

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <system_error>
#include <variant>

namespace brelvane {

namespace {

using Clock = std::chrono::steady_clock;

// Covers 400 to 599 inclusive. A 304, for example, is not an error here, so its body still has to
// pass the signature or digest check.
bool error_status(long status) { return status >= 400 && status <= 599; }

std::string status_text(long status) { return fmt::format("The update server answered HTTP {}.", status); }

// The feed body, at most kMaxFeedBytes of it: a longer one stops the
// transfer as soon as it passes the limit.
asio::awaitable<Result<std::string>> fetch_feed(HttpClient client, std::string url, std::chrono::milliseconds limit)
{
    HttpRequest request;
    request.url = std::move(url);
    request.headers.emplace_back("Cache-Control", "no-cache");
    request.time_limit = limit;
    // Shared with the piece callback, which is moved into the client along with the stream, while
    // this coroutine reads the text after the transfer.
    auto body = std::make_shared<std::string>();
    HttpStream stream;
    // Refuses the body of an error answer; the status check after the send supplies the message.
    stream.on_head = [](const HttpResponse& head) { return !error_status(head.status); };
    stream.on_piece = [body](std::string_view piece) -> Result<void> {
        // Tested before appending, so the buffer never exceeds the limit. With 65000 bytes held, a
        // piece of 536 still fits exactly, and one of 537 is refused whole.
        if (body->size() + piece.size() > kMaxFeedBytes)
            return Error(std::string(kFeedTooLarge));
        body->append(piece);
        return {};
    };
    auto sending = client.send(std::move(request), CancelToken(), std::move(stream));
    auto response = co_await std::move(sending);
    if (!response)
        co_return std::move(response).error();
    if (error_status(response->status))
        co_return Error(status_text(response->status));
    co_return std::move(*body);
}

// Where the body of one download goes. The stream callbacks run on the
// blocking pool one at a time; the check reads the record only after the
// transfer ended. `last_activity` alone is read meanwhile, by the watchdog.
struct DownloadSink {
    DownloadSink(std::filesystem::path part, uint64_t size, std::shared_ptr<Updater> updater)
        : part_path(std::move(part))
        , size(size)
        , progress(size)
        , updater(std::move(updater))
    {
        // Without a first stamp the activity time would be the clock's epoch, and the watchdog
        // could report a stall at once.
        touch();
    }

    // Relaxed order is enough because the stamp stands alone: the watchdog reads no other field on
    // the strength of it.
    void touch() { last_activity.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    Clock::time_point last() const
    {
        return Clock::time_point(Clock::duration(last_activity.load(std::memory_order_relaxed)));
    }

    bool take_head(const HttpResponse& head)
    {
        touch();
        // An error answer is turned away before open(), so it creates no part file.
        if (error_status(head.status))
            return false;
        return open();
    }

    // Creates the part file on the first call and does nothing once it exists, so the head, each
    // piece and the final check can all call it. A failure is kept in file_error for the code that
    // reports the outcome.
    bool open()
    {
        if (part)
            return true;
        auto created = PartFile::create(part_path);
        if (!created) {
            file_error = std::move(created).error();
            return false;
        }
        part.emplace(std::move(*created));
        return true;
    }

    Result<void> take_piece(std::string_view piece)
    {
        touch();
        if (!open())
            return *file_error;
        // Counted before the comparison, so the total includes a refused piece: with a size of
        // 1000 and 900 bytes received, a piece of 200 makes 1100 and sets overran.
        total += piece.size();
        // More than the feed promised: this piece is neither hashed nor
        // written, and the file is refused.
        if (total > size) {
            overran = true;
            return Error("The download is larger than the feed says.");
        }
        digest.update(piece);
        // Kept apart from the transfer's own result, so that a local write failure can be reported
        // as such.
        if (auto written = part->write(piece); !written) {
            file_error = written.error();
            return written;
        }
        if (auto percent = progress.advance(total))
            updater->set_percent(*percent);
        return {};
    }

    const std::filesystem::path part_path;
    const uint64_t size;
    std::optional<PartFile> part;
    std::optional<Error> file_error;
    Sha512 digest;
    DownloadProgress progress;
    uint64_t total = 0;
    bool overran = false;
    std::atomic<Clock::rep> last_activity { 0 };
    std::shared_ptr<Updater> updater;
};

// Ends when nothing arrived for `idle`; cancelled when the download ends
// first.
asio::awaitable<std::string> watch_download(std::shared_ptr<DownloadSink> sink, std::chrono::milliseconds idle)
{
    // Pieces do not wake this loop; it sleeps to the earliest possible deadline and then looks
    // again. With a limit of 30 s and a piece arriving at second 20, it wakes at 30, finds the
    // deadline moved to 50 and sleeps 20 s more.
    for (;;) {
        auto now = Clock::now();
        auto quiet_until = sink->last() + idle;
        if (now >= quiet_until)
            co_return download_stalled_text(idle);
        co_await sleep_for(quiet_until - now);
    }
}

// The downloaded file checked against the feed and given its final name;
// its SHA-512 (raw bytes) when it passes.
Result<std::string> settle_download(std::shared_ptr<DownloadSink> sink, FeedFile file, std::filesystem::path final_path)
{
    // Makes sure a part file exists even if no piece arrived, since finish() below needs one. An
    // overrun skips this because it is refused anyway.
    if (!sink->overran && !sink->open())
        return *sink->file_error;
    std::string digest = sink->digest.finish();
    // The hash is compared as Base64 text, in the form the feed carries it. An overrun is refused
    // whatever the digest says, because the digest leaves out the excess piece.
    if (sink->overran || sink->total != file.size || encode_base64(digest) != file.sha512) {
        // The file object is dropped before its path is removed. A failed removal is ignored, as
        // the mismatch is the error worth reporting.
        sink->part.reset();
        std::error_code ignored;
        std::filesystem::remove(sink->part_path, ignored);
        return Error(fmt::format("{} does not match the feed.", file.url));
    }
    // The result is held while the file object is dropped, and the rename follows only a
    // successful finish. The final name therefore never refers to a file that failed the checks
    // above.
    auto finished = sink->part->finish();
    sink->part.reset();
    if (!finished)
        return finished.error();
    if (auto renamed = rename_durably(sink->part_path, final_path); !renamed)
        return renamed.error();
    return digest;
}

}  // namespace

std::string download_stalled_text(std::chrono::milliseconds idle)
{
    // Divides as a double so fractions survive: 1500 ms reads "1.5 s" and 30000 ms reads "30 s".
    return fmt::format("The download stalled: nothing arrived for {:g} s.", static_cast<double>(idle.count()) / 1000);
}

HttpClient update_http_client(const Updater& updater, asio::thread_pool& blocking)
{
    HttpOptions options;
    options.connect_limit = updater.timings().connect_limit;
    return HttpClient(blocking, std::move(options));
}

asio::awaitable<Result<UpdateFound>> download_feed_file(
    std::shared_ptr<Updater> updater, HttpClient client, FeedFile file, std::string version)
{
    asio::thread_pool& blocking = client.pool();
    updater->set_downloading(version);
    const std::filesystem::path dir = updater->updates_dir();
    // Joining is sound only because parse_feed_text admits plain file names: an absolute path on
    // the right of "/" would replace the folder altogether.
    const std::filesystem::path final_path = dir / file.url;

    // A copy proven earlier is used again. Its size is compared too: a file
    // the feed's size contradicts would be refused by the install's last
    // check, and "ready" would stay for nothing.
    auto hash_existing = [final_path] { return file_sha512(final_path); };
    auto hashing = run_blocking(blocking, std::move(hash_existing));
    auto existing = co_await std::move(hashing);
    // A missing or unreadable copy is no error here; it only means that the file is downloaded.
    if (existing && existing->size == file.size && encode_base64(existing->sha512) == file.sha512)
        co_return UpdateFound { version, final_path, file.size, existing->sha512 };

    // Reached only when no copy could be reused, so a good one is returned before the folder is
    // touched.
    auto renew = [dir] { return renew_private_dir(dir); };
    auto renewing = run_blocking(blocking, std::move(renew));
    auto renewed = co_await std::move(renewing);
    if (!renewed)
        co_return renewed.error();

    auto sink = std::make_shared<DownloadSink>(dir / (file.url + ".part"), file.size, updater);
    HttpRequest request;
    // The name is appended directly, with no slash added between it and the base URL.
    request.url = updater->feed_base_url() + file.url;
    request.time_limit = updater->timings().download_limit;
    HttpStream stream;
    stream.on_head = [sink](const HttpResponse& head) { return sink->take_head(head); };
    stream.on_piece = [sink](std::string_view piece) { return sink->take_piece(piece); };
    // The idle time starts here, so connecting and waiting for the head also count against the
    // idle limit.
    sink->touch();
    auto sending = client.send(std::move(request), CancelToken(), std::move(stream));
    auto watching = watch_download(sink, updater->timings().download_idle_limit);
    // Whichever finishes first cancels the other. Index 0 holds the response and index 1 the
    // watchdog's stall text.
    auto outcome = co_await (std::move(sending) || std::move(watching));

    if (outcome.index() == 1)
        co_return Error(std::get<1>(std::move(outcome)));
    auto response = std::get<0>(std::move(outcome));
    // An overrun goes straight to settle_download, which removes the part file and names the
    // mismatch. Otherwise the local file error comes first, since a callback that stopped the
    // transfer is the cause behind a failed response.
    if (!sink->overran) {
        if (sink->file_error)
            co_return *sink->file_error;
        if (!response)
            co_return std::move(response).error();
        if (error_status(response->status))
            co_return Error(status_text(response->status));
    }

    auto settle = [sink, file, final_path] { return settle_download(sink, file, final_path); };
    auto settling = run_blocking(blocking, std::move(settle));
    auto settled = co_await std::move(settling);
    if (!settled)
        co_return settled.error();
    co_return UpdateFound { std::move(version), final_path, file.size, std::move(*settled) };
}

asio::awaitable<Result<std::optional<UpdateFound>>> fetch_update(
    std::shared_ptr<Updater> updater, asio::thread_pool* blocking)
{
    if (!updater->install_kind())
        co_return std::nullopt;
    const InstallKind kind = *updater->install_kind();
    HttpClient client = update_http_client(*updater, *blocking);

    auto fetching = fetch_feed(client, updater->feed_base_url() + std::string(kFeedFileName),
        updater->timings().feed_limit);
    auto body = co_await std::move(fetching);
    if (!body)
        co_return std::move(body).error();
    // The signature is proven inside this call, so the version and entries used below come from
    // signed text.
    auto feed = read_update_feed(*body, updater->release_key());
    if (!feed)
        co_return std::move(feed).error();

    // With nothing newer to install, any earlier download is of no use and the folder goes.
    // Failure to remove it is ignored and the check still ends as up to date.
    if (!version_is_newer(feed->version, updater->version())) {
        auto remove = [dir = updater->updates_dir()] {
            std::error_code ignored;
            std::filesystem::remove_all(dir, ignored);
        };
        auto removing = run_blocking(*blocking, std::move(remove));
        co_await std::move(removing);
        co_return std::nullopt;
    }

    // Points into the feed held by this coroutine; the entry is copied when passed on to the
    // download.
    const FeedFile* chosen = choose_feed_file(*feed, kind);
    if (!chosen)
        co_return Error(std::string(kFeedNoFileForInstall));
    auto downloading = download_feed_file(updater, client, *chosen, feed->version);
    auto found = co_await std::move(downloading);
    if (!found)
        co_return std::move(found).error();
    co_return std::optional<UpdateFound>(std::move(*found));
}

asio::awaitable<void> check_update(std::shared_ptr<Updater> updater, asio::thread_pool* blocking)
{
    // begin_check comes last because it claims the check: once it returns true, one of the set
    // calls below has to record the end.
    if (!updater->install_kind() || !updater->begin_check())
        co_return;

    Result<std::optional<UpdateFound>> outcome = std::optional<UpdateFound>();
    try {
        auto fetching = fetch_update(updater, blocking);
        outcome = co_await std::move(fetching);
    } catch (const boost::system::system_error& e) {
        // The runtime is ending: this check ends with it.
        if (e.code() == asio::error::operation_aborted)
            throw;
        outcome = Error(e.what());
    } catch (const std::exception& e) {
        // A check that stays "checking" would refuse every later one.
        outcome = Error(e.what());
    }

    // Three cases: an error, a success holding no update, and a success holding one, which takes
    // two dereferences to reach.
    if (!outcome) {
        log_line("update", outcome.error().message);
        updater->set_failed();
    } else if (!*outcome) {
        updater->set_current();
    } else {
        UpdateFound& found = **outcome;
        updater->set_ready(std::move(found.file), std::move(found.version), found.size, std::move(found.sha512));
    }
}

asio::awaitable<void> check_update_task(std::shared_ptr<Updater> updater, asio::thread_pool* blocking)
{
    co_await check_update(std::move(updater), blocking);
}

asio::awaitable<void> update_check_loop(std::weak_ptr<Updater> weak, asio::thread_pool* blocking)
{
    // Copied out so that the loop can sleep without keeping the updater alive.
    UpdaterTimings timings;
    if (auto updater = weak.lock())
        timings = updater->timings();
    else
        co_return;
    co_await sleep_for(timings.first_check_delay);
    for (;;) {
        {
            // The strong reference is moved into the check and gone before the next sleep. An
            // updater destroyed meanwhile is noticed on waking, and the loop ends.
            auto updater = weak.lock();
            if (!updater)
                co_return;
            co_await check_update(std::move(updater), blocking);
        }
        // The period runs from the end of a check: with a period of 60 minutes, a check lasting 2
        // puts the starts 62 minutes apart.
        co_await sleep_for(timings.check_period);
    }
}

}  // namespace brelvane
