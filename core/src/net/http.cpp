#include "net/http.h"

#include "base/runtime.h"
#include "base/utf8.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

// Transfers run on the blocking pool, each as its own small curl_multi loop.
// Driving libcurl's sockets from Asio (curl_multi socket callbacks) would
// spare a pool thread per transfer, but it hands stream callbacks to the
// runtime workers, where a download that writes to a file would block them.
// The loop waits in curl_multi_poll, which a cancellation interrupts through
// curl_multi_wakeup, so a stopped transfer ends at once even while the server
// is silent.

namespace brelvane {

std::string HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

namespace {

// libcurl must be set up once before any handle exists, and never again.
const Result<void>& curl_ready()
{
    static const Result<void> ready = []() -> Result<void> {
        // OpenSSL itself is set up by the runtime (see Runtime's constructor).
        CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (code != CURLE_OK)
            return Error(curl_easy_strerror(code));
        return {};
    }();
    return ready;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A header line is built from these; a line break would smuggle in another.
bool header_part_ok(std::string_view part) { return part.find_first_of("\r\n") == std::string_view::npos; }

class Transfer {
public:
    Transfer(HttpOptions options, HttpRequest request, CancelToken cancel, std::optional<HttpStream> stream)
        : m_options(std::move(options))
        , m_request(std::move(request))
        , m_cancel(std::move(cancel))
        , m_stream(std::move(stream))
    {
        if (curl_ready()) {
            m_easy = curl_easy_init();
            m_multi = curl_multi_init();
        }
        m_error[0] = '\0';
    }

    ~Transfer()
    {
        if (m_multi)
            curl_multi_cleanup(m_multi);
        if (m_easy)
            curl_easy_cleanup(m_easy);
        if (m_headers)
            curl_slist_free_all(m_headers);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Blocking: runs the whole request on the calling thread.
    Result<HttpResponse> perform() noexcept
    {
        try {
            return perform_unguarded();
        } catch (const std::exception& e) {
            return Error(fmt::format("The HTTP request failed: {}", e.what()));
        }
    }

    // Any thread: makes a waiting transfer look at its stop conditions now.
    void wake()
    {
        if (m_multi)
            curl_multi_wakeup(m_multi);
    }

    // Any thread: stops the transfer as if its token were cancelled.
    void abort()
    {
        m_aborted = true;
        wake();
    }

private:
    bool stop_requested() const { return m_aborted || m_cancel.is_cancelled(); }

    Result<void> configure()
    {
        if (!m_easy || !m_multi) {
            if (!curl_ready())
                return curl_ready().error();
            return Error("The HTTP request could not be prepared.");
        }
        for (const auto& [name, value] : m_request.headers) {
            if (name.empty() || !header_part_ok(name) || !header_part_ok(value) || name.find(':') != std::string::npos)
                return Error(fmt::format("The request header \"{}\" is not valid.", lossy_utf8(name)));
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
            if (!append_header(line))
                return Error("The HTTP request could not be prepared.");
        }
        CURLcode code = CURLE_OK;
        auto set = [&](CURLoption option, auto value) {
            if (code == CURLE_OK)
                code = curl_easy_setopt(m_easy, option, value);
        };
        set(CURLOPT_ERRORBUFFER, m_error);
        set(CURLOPT_URL, m_request.url.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, "http,https");
        set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Checked redirects are followed here, one hop at a time; the
        // bridge follows none.
        set(CURLOPT_FOLLOWLOCATION, m_options.follow_redirects && !m_options.redirect_allowed ? 1L : 0L);
        set(CURLOPT_MAXREDIRS, m_options.max_redirects);
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(m_options.connect_limit.count()));
        if (m_request.time_limit.count() > 0)
            set(CURLOPT_TIMEOUT_MS, static_cast<long>(m_request.time_limit.count()));
        set(CURLOPT_SSL_VERIFYPEER, 1L);
        set(CURLOPT_SSL_VERIFYHOST, 2L);
        if (!m_options.extra_ca_file.empty()) {
            set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_ctx);
            set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
        }
        if (!m_options.user_agent.empty())
            set(CURLOPT_USERAGENT, m_options.user_agent.c_str());
        set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
        set(CURLOPT_WRITEDATA, static_cast<void*>(this));
        set(CURLOPT_NOPROGRESS, 0L);
        set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_xferinfo);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
        if (m_request.method == HttpMethod::Post) {
            // No "Expect: 100-continue" round trip before a large body.
            if (!append_header("Expect:"))
                return Error("The HTTP request could not be prepared.");
            m_method_is_post = true;
            set(CURLOPT_POST, 1L);
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_request.body.size()));
            set(CURLOPT_POSTFIELDS, m_request.body.data());
        }
        if (m_headers)
            set(CURLOPT_HTTPHEADER, m_headers);
        if (code != CURLE_OK)
            return Error(curl_easy_strerror(code));
        return {};
    }

    bool append_header(const std::string& line)
    {
        curl_slist* grown = curl_slist_append(m_headers, line.c_str());
        if (!grown)
            return false;
        m_headers = grown;
        return true;
    }

    Result<HttpResponse> perform_unguarded()
    {
        if (auto configured = configure(); !configured)
            return configured.error();
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
            auto hop = perform_hop();
            if (!hop || !m_follow)
                return hop;
            // A checked redirect: the next hop goes to the allowed URL, within
            // what is left of the request's time limit.
            m_hops += 1;
            std::string next = std::move(*m_follow);
            m_follow.reset();
            long status = m_response.status;
            m_response = HttpResponse();
            m_head_taken = false;
            m_received = 0;
            m_reported = 0;
            CURLcode code = curl_easy_setopt(m_easy, CURLOPT_URL, next.c_str());
            // What browsers and libcurl do: a 303 turns any method into GET,
            // a 301 or 302 turns a POST into GET; 307 and 308 keep both.
            if (code == CURLE_OK && m_method_is_post && (status == 303 || status == 301 || status == 302)) {
                m_method_is_post = false;
                code = curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
            }
            if (code == CURLE_OK && m_request.time_limit.count() > 0) {
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                if (spent >= m_request.time_limit)
                    return Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
                code = curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, static_cast<long>((m_request.time_limit - spent).count()));
            }
            if (code != CURLE_OK)
                return Error(curl_easy_strerror(code));
        }
    }

    // Runs the handle once: the whole request, or one hop of checked redirects.
    Result<HttpResponse> perform_hop()
    {
        if (CURLMcode added = curl_multi_add_handle(m_multi, m_easy); added != CURLM_OK)
            return Error(curl_multi_strerror(added));

        std::optional<CURLcode> done;
        std::optional<Error> loop_error;
        while (!done) {
            if (stop_requested()) {
                m_stopped = true;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(m_multi, &running);
            if (mc != CURLM_OK) {
                loop_error = Error(curl_multi_strerror(mc));
                break;
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == m_easy)
                    done = message->data.result;
            if (done)
                break;
            mc = curl_multi_poll(m_multi, nullptr, 0, 1000, nullptr);
            if (mc != CURLM_OK) {
                loop_error = Error(curl_multi_strerror(mc));
                break;
            }
        }
        curl_multi_remove_handle(m_multi, m_easy);

        if (m_head_refused)
            return std::move(m_response);
        if (m_callback_error)
            return std::move(*m_callback_error);
        if (m_stopped)
            return Error(std::string(kHttpCancelled));
        if (loop_error)
            return std::move(*loop_error);
        if (m_too_many_redirects)
            return Error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        if (*done != CURLE_OK)
            return Error(failure_text(*done));

        // A response without a body shows its head only now.
        bool head_shown = m_head_taken;
        take_head();
        if (m_too_many_redirects)
            return Error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        if (m_follow)
            return HttpResponse();
        if (m_stream) {
            if (m_stream->on_head && !head_shown)
                m_stream->on_head(m_response);
            if (m_stream->on_progress && m_received != m_reported) {
                curl_off_t total = 0;
                curl_easy_getinfo(m_easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
                m_stream->on_progress(m_received, total > 0 ? static_cast<uint64_t>(total) : 0);
            }
        }
        return std::move(m_response);
    }

    std::string failure_text(CURLcode code) const
    {
        std::string text = curl_easy_strerror(code);
        std::string_view detail = trim_white_space(m_error);
        if (!detail.empty() && detail != text)
            text = fmt::format("{}: {}", text, detail);
        return lossy_utf8(text);
    }

    // The status and headers of the response being received: the last one of
    // a redirect chain.
    void take_head()
    {
        if (m_head_taken)
            return;
        m_head_taken = true;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &m_response.status);
        curl_header* previous = nullptr;
        while (curl_header* h = curl_easy_nextheader(m_easy, CURLH_HEADER, -1, previous)) {
            m_response.headers.emplace_back(lower_ascii(h->name), h->value ? h->value : "");
            previous = h;
        }
        decide_redirect();
    }

    // With checked redirects: whether this response sends the request on, and
    // to where. A refused target leaves the response as the answer.
    void decide_redirect()
    {
        if (!m_options.redirect_allowed)
            return;
        long status = m_response.status;
        if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)
            return;
        char* location = nullptr;
        if (curl_easy_getinfo(m_easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location || !*location)
            return;
        if (!m_options.redirect_allowed(location))
            return;
        if (m_hops >= m_options.max_redirects)
            m_too_many_redirects = true;
        else
            m_follow = std::string(location);
    }

    // Returns false to stop the transfer.
    bool take_piece(std::string_view piece)
    {
        if (!m_head_taken) {
            take_head();
            if (m_too_many_redirects)
                return false;
            if (m_follow)
                return true;
            if (m_stream && m_stream->on_head && !m_stream->on_head(m_response)) {
                m_head_refused = true;
                return false;
            }
        }
        // The body of a redirect that is followed is nobody's.
        if (m_follow)
            return true;
        m_received += piece.size();
        if (m_stream) {
            if (!m_stream->on_piece)
                return true;
            auto taken = m_stream->on_piece(piece);
            if (!taken) {
                m_callback_error = std::move(taken).error();
                return false;
            }
            return true;
        }
        if (m_response.body.size() + piece.size() > m_options.max_body_bytes) {
            m_callback_error = Error(fmt::format("The response is larger than {} bytes.", m_options.max_body_bytes));
            return false;
        }
        m_response.body.append(piece);
        return true;
    }

    // No exception may unwind through libcurl's frames.
    static size_t on_write(char* data, size_t size, size_t count, void* user) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        size_t length = size * count;
        try {
            if (self->stop_requested()) {
                self->m_stopped = true;
                return CURL_WRITEFUNC_ERROR;
            }
            return self->take_piece(std::string_view(data, length)) ? length : CURL_WRITEFUNC_ERROR;
        } catch (const std::exception& e) {
            self->m_callback_error = Error(fmt::format("The HTTP response could not be taken: {}", e.what()));
            return CURL_WRITEFUNC_ERROR;
        }
    }

    static int on_xferinfo(void* user, curl_off_t download_total, curl_off_t, curl_off_t, curl_off_t) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        if (self->stop_requested()) {
            self->m_stopped = true;
            return 1;
        }
        if (self->m_stream && self->m_stream->on_progress && self->m_received != self->m_reported) {
            self->m_reported = self->m_received;
            try {
                self->m_stream->on_progress(self->m_received, download_total > 0 ? static_cast<uint64_t>(download_total) : 0);
            } catch (const std::exception& e) {
                self->m_callback_error = Error(fmt::format("The HTTP response could not be taken: {}", e.what()));
                return 1;
            }
        }
        return 0;
    }

    // Adds the extra trusted certificates to the connection's store, which
    // libcurl has already filled from the system's.
    static CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
        if (!store || X509_STORE_load_file(store, self->m_options.extra_ca_file.c_str()) != 1) {
            ERR_clear_error();
            return CURLE_SSL_CACERT_BADFILE;
        }
        return CURLE_OK;
    }

    HttpOptions m_options;
    HttpRequest m_request;
    CancelToken m_cancel;
    std::optional<HttpStream> m_stream;

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_slist* m_headers = nullptr;
    char m_error[CURL_ERROR_SIZE];
    std::atomic<bool> m_aborted { false };

    // Touched only by the thread that runs perform().
    HttpResponse m_response;
    bool m_head_taken = false;
    bool m_head_refused = false;
    bool m_stopped = false;
    std::optional<Error> m_callback_error;
    uint64_t m_received = 0;
    uint64_t m_reported = 0;
    // Checked redirects.
    bool m_method_is_post = false;
    long m_hops = 0;
    std::optional<std::string> m_follow;
    bool m_too_many_redirects = false;
};

// Runs `job` on a new detached thread and resumes the caller with its value.
// The thread gives up everything it holds before it hands the value over, so
// nothing of the transfer outlives the awaiting coroutine's use of it.
template <class Job>
asio::awaitable<Result<HttpResponse>> run_on_own_thread(Job job)
{
    auto [sender, slot] = make_reply_slot<Result<HttpResponse>>();
    try {
        std::thread([held = std::optional<Job>(std::move(job)), sender = std::move(sender)]() mutable {
            auto result = (*held)();
            held.reset();
            sender.send(std::move(result));
        }).detach();
    } catch (const std::system_error& e) {
        co_return Error(fmt::format("The HTTP request could not be started: {}", e.what()));
    }
    co_await slot.wait_ready();
    if (auto value = slot.take())
        co_return std::move(*value);
    co_return Error("The HTTP request ended without a result.");
}

// Lives beside the blocking job: wakes the transfer when the token is
// cancelled, and stops it when the awaiting coroutine itself is cancelled
// (a caller racing the request against something else).
asio::awaitable<void> watch_transfer(std::shared_ptr<Transfer> transfer, CancelToken cancel, CancelToken finished)
{
    try {
        co_await (cancel.wait() || finished.wait());
    } catch (...) {
        // Cancelled itself (a failed `||` throws asio's multiple_exceptions,
        // not the abort error).
        transfer->abort();
        co_return;
    }
    if (cancel.is_cancelled())
        transfer->wake();
}

asio::awaitable<Result<HttpResponse>> send_request(
    asio::thread_pool* pool, HttpOptions options, HttpRequest request, CancelToken cancel,
    std::optional<HttpStream> stream)
{
    bool own_thread = options.thread_per_request;
    auto transfer = std::make_shared<Transfer>(std::move(options), std::move(request), cancel, std::move(stream));
    CancelToken finished;
    auto job = [transfer, finished] {
        auto result = transfer->perform();
        finished.cancel();
        return result;
    };
    auto watching = watch_transfer(transfer, cancel, finished);
    if (!own_thread) {
        auto blocking = run_blocking(*pool, std::move(job));
        auto outcome = co_await (std::move(blocking) && std::move(watching));
        co_return outcome;
    }
    auto own = run_on_own_thread(std::move(job));
    auto outcome = co_await (std::move(own) && std::move(watching));
    co_return outcome;
}

}  // namespace

HttpClient::HttpClient(asio::thread_pool& pool, HttpOptions options)
    : m_pool(&pool)
    , m_options(std::move(options))
{
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(
    HttpRequest request, CancelToken cancel, std::optional<HttpStream> stream) const
{
    return send_request(m_pool, m_options, std::move(request), std::move(cancel), std::move(stream));
}

}  // namespace brelvane
