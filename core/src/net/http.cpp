#include "net/http.h"

#include "base/files.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/utf8.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <sys/socket.h>
#include <system_error>
#include <unordered_map>
#include <vector>

// Transfers run on the blocking pool, each as its own small curl_multi loop.
// Driving libcurl's sockets from Asio would spare a pool thread per transfer,
// but it hands stream callbacks to the runtime workers, where a download that
// writes to a file would block them. The loop waits in curl_multi_poll, which
// a cancellation interrupts through curl_multi_wakeup, so a stopped transfer
// ends at once even while the server is silent.
//
// A client with shared connections instead hands its transfers to one
// HttpConnectionLoop: a single curl_multi driven through libcurl's socket
// interface by Asio on the caller's runtime, whose connection cache keeps
// connections open from one request to the next. Its callers' stream
// callbacks only queue what arrives, so they may run on a runtime worker.

namespace brelvane {

std::string HttpResponse::header(std::string_view name) const
{
    for (const auto& [key, value] : headers)
        if (key == name)
            return value;
    return {};
}

void HttpReceiveGate::hold()
{
    std::lock_guard lock(m_mutex);
    ++m_holds;
}

// The waker runs under the lock, so that once set_waker(nullptr) has
// returned no wake reaches a transfer that is going away. It only posts or
// signals.
void HttpReceiveGate::release()
{
    std::lock_guard lock(m_mutex);
    if (m_holds == 0 || --m_holds > 0)
        return;
    if (m_wake)
        m_wake();
}

bool HttpReceiveGate::is_held() const
{
    std::lock_guard lock(m_mutex);
    return m_holds > 0;
}

void HttpReceiveGate::set_waker(std::function<void()> wake)
{
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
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

// The hosts reached without a proxy: the environment's exceptions, looked up
// the way libcurl does (which CURLOPT_NOPROXY replaces), and every loopback
// host.
std::string no_proxy_hosts()
{
    constexpr std::string_view kLoopback = "localhost,127.0.0.0/8,::1";
    const char* given = std::getenv("no_proxy");
    if (!given)
        given = std::getenv("NO_PROXY");
    std::string_view hosts = given ? trim_white_space(given) : std::string_view();
    // A lone "*" exempts every host; within a list it would mean nothing.
    if (hosts == "*")
        return "*";
    if (hosts.empty())
        return std::string(kLoopback);
    return fmt::format("{},{}", hosts, kLoopback);
}

class Transfer {
public:
    // `shared_multi`: the loop's multi handle the transfer will run in; none
    // for a transfer that runs its own loop on a blocking thread.
    Transfer(HttpOptions options, HttpRequest request, CancelToken cancel, std::optional<HttpStream> stream,
        CURLM* shared_multi = nullptr)
        : m_options(std::move(options))
        , m_request(std::move(request))
        , m_cancel(std::move(cancel))
        , m_stream(std::move(stream))
    {
        if (curl_ready()) {
            m_easy = curl_easy_init();
            m_multi = shared_multi;
            if (!shared_multi) {
                m_multi = curl_multi_init();
                m_owns_multi = true;
            }
        }
        m_error[0] = '\0';
    }

    ~Transfer()
    {
        if (gate())
            gate()->set_waker(nullptr);
        if (m_owns_multi && m_multi)
            curl_multi_cleanup(m_multi);
        release_handle();
        if (m_headers)
            curl_slist_free_all(m_headers);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return m_easy; }

    // Sets the handle up for the request; the first step either way.
    Result<void> prepare() noexcept
    {
        try {
            return configure();
        } catch (const std::exception& e) {
            return Error(fmt::format("The HTTP request failed: {}", e.what()));
        }
    }

    // Blocking: runs the whole request on the calling thread.
    Result<HttpResponse> perform() noexcept
    {
        if (auto prepared = prepare(); !prepared)
            return prepared.error();
        for (;;) {
            std::optional<CURLcode> done;
            std::optional<Error> loop_error;
            try {
                run_own_loop(done, loop_error);
            } catch (const std::exception& e) {
                loop_error = Error(fmt::format("The HTTP request failed: {}", e.what()));
            }
            if (auto outcome = hop_ended(done, std::move(loop_error)))
                return std::move(*outcome);
        }
    }

    // The handle ran once: `done` is libcurl's result; none when the loop
    // stopped the transfer or failed (`loop_error`). Gives the request's
    // outcome, or none when the handle is set for the next hop of a checked
    // redirect.
    std::optional<Result<HttpResponse>> hop_ended(std::optional<CURLcode> done, std::optional<Error> loop_error) noexcept
    {
        try {
            return hop_ended_unguarded(done, std::move(loop_error));
        } catch (const std::exception& e) {
            return Result<HttpResponse>(Error(fmt::format("The HTTP request failed: {}", e.what())));
        }
    }

    // Any thread: makes a transfer that runs its own loop look at its stop
    // conditions now. The shared loop is told by its caller instead.
    void wake()
    {
        if (m_owns_multi && m_multi)
            curl_multi_wakeup(m_multi);
    }

    // Any thread: stops the transfer as if its token were cancelled.
    void abort()
    {
        m_aborted = true;
        wake();
    }

    bool stop_requested() const { return m_aborted || m_cancel.is_cancelled(); }

    HttpReceiveGate* gate() const { return m_stream ? m_stream->gate.get() : nullptr; }

    // By the thread that runs the transfer: takes pieces again once the
    // taker no longer holds the body back. libcurl hands over the piece it
    // kept from inside the call, which may pause the transfer again.
    CURLcode resume_if_released()
    {
        if (!m_receive_paused || !m_easy || (gate() && gate()->is_held()))
            return CURLE_OK;
        m_receive_paused = false;
        return curl_easy_pause(m_easy, CURLPAUSE_CONT);
    }

    // By the thread that runs the transfer, when it stops it from outside.
    void mark_stopped() { m_stopped = true; }

    // Gives the handle back to libcurl once nothing runs it any more.
    void release_handle()
    {
        if (m_easy)
            curl_easy_cleanup(m_easy);
        m_easy = nullptr;
    }

private:
    Result<void> configure()
    {
        if (!m_easy || !m_multi) {
            if (!curl_ready())
                return curl_ready().error();
            return Error("The HTTP request could not be prepared.");
        }
        m_started = std::chrono::steady_clock::now();
        for (const auto& [name, value] : m_request.headers) {
            if (name.empty() || !header_part_ok(name) || !header_part_ok(value) || name.find(':') != std::string::npos)
                return Error(fmt::format("The request header \"{}\" is not valid.", lossy_utf8(name)));
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
            if (!append_header(line))
                return Error("The HTTP request could not be prepared.");
        }
        m_no_proxy = no_proxy_hosts();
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
        set(CURLOPT_NOPROXY, m_no_proxy.c_str());
        set(CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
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
        set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::on_open_socket);
        set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(this));
        set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
        set(CURLOPT_HEADERDATA, static_cast<void*>(this));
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

    // Runs the handle once in the transfer's own multi handle.
    void run_own_loop(std::optional<CURLcode>& done, std::optional<Error>& loop_error)
    {
        if (CURLMcode added = curl_multi_add_handle(m_multi, m_easy); added != CURLM_OK) {
            loop_error = Error(curl_multi_strerror(added));
            return;
        }
        if (gate())
            gate()->set_waker([this] { wake(); });
        while (!done) {
            if (stop_requested()) {
                m_stopped = true;
                break;
            }
            if (CURLcode resumed = resume_if_released(); resumed != CURLE_OK) {
                done = resumed;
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
    }

    std::optional<Result<HttpResponse>> hop_ended_unguarded(std::optional<CURLcode> done, std::optional<Error> loop_error)
    {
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
        if (!done)
            return Error("The HTTP request ended without a result.");
        if (*done != CURLE_OK) {
            show_head_of_cut_response();
            return Error(failure_text(*done));
        }

        // A response without a body shows its head only now.
        bool head_shown = m_head_taken;
        take_head();
        if (m_too_many_redirects)
            return Error(curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS));
        if (m_follow) {
            if (auto next = set_next_hop(); !next)
                return next.error();
            return std::nullopt;
        }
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

    // A checked redirect: the next hop goes to the allowed URL, within what
    // is left of the request's time limit.
    Result<void> set_next_hop()
    {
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
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_started);
            if (spent >= m_request.time_limit)
                return Error(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            code = curl_easy_setopt(m_easy, CURLOPT_TIMEOUT_MS, static_cast<long>((m_request.time_limit - spent).count()));
        }
        if (code != CURLE_OK)
            return Error(curl_easy_strerror(code));
        return {};
    }

    // A response whose whole head came before its body broke off (or before
    // any of it came) was still answered: a stream's caller learns its status
    // and headers before the failure, as it would have at the first piece.
    void show_head_of_cut_response()
    {
        if (!m_stream || !m_stream->on_head || m_head_taken || !m_head_complete)
            return;
        take_head();
        if (!m_follow && !m_too_many_redirects)
            m_stream->on_head(m_response);
    }

    std::string failure_text(CURLcode code) const
    {
        // Out of descriptors, libcurl only says it could not connect.
        if (m_socket_error == EMFILE || m_socket_error == ENFILE)
            return fmt::format("{}: {}", kHttpNoDescriptor, os_error_text(m_socket_error));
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
        std::optional<std::string> target = redirect_target();
        if (!target || !m_options.redirect_allowed(*target))
            return;
        if (m_hops >= m_options.max_redirects)
            m_too_many_redirects = true;
        else
            m_follow = std::move(target);
    }

    // The response's Location against the URL it answered. libcurl works
    // out CURLINFO_REDIRECT_URL only once the body has been read, too late
    // for a decision taken before the body's first piece.
    std::optional<std::string> redirect_target() const
    {
        std::string location = m_response.header("location");
        char* answered = nullptr;
        if (location.empty() || curl_easy_getinfo(m_easy, CURLINFO_EFFECTIVE_URL, &answered) != CURLE_OK || !answered)
            return std::nullopt;
        std::optional<std::string> target;
        CURLU* url = curl_url();
        char* resolved = nullptr;
        if (url && curl_url_set(url, CURLUPART_URL, answered, 0) == CURLUE_OK
            && curl_url_set(url, CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE | CURLU_NON_SUPPORT_SCHEME)
                == CURLUE_OK
            && curl_url_get(url, CURLUPART_URL, &resolved, 0) == CURLUE_OK)
            target = std::string(resolved);
        curl_free(resolved);
        curl_url_cleanup(url);
        return target;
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
            // libcurl keeps this piece and offers it again on resuming.
            if (self->m_head_taken && self->gate() && self->gate()->is_held()) {
                self->m_receive_paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            return self->take_piece(std::string_view(data, length)) ? length : CURL_WRITEFUNC_ERROR;
        } catch (const std::exception& e) {
            self->m_callback_error = Error(fmt::format("The HTTP response could not be taken: {}", e.what()));
            return CURL_WRITEFUNC_ERROR;
        }
    }

    // Every connection's socket: close-on-exec (libcurl's own is not), and
    // the system's reason kept when there is none to be had.
    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
        if (fd < 0) {
            self->m_socket_error = errno;
            return CURL_SOCKET_BAD;
        }
        self->m_socket_error = 0;
        return fd;
    }

    // Follows the head of each response as it comes: a status line starts
    // one, an empty line ends it. Informational (1xx) heads do not count.
    static size_t on_header(char* data, size_t size, size_t count, void* user) noexcept
    {
        auto* self = static_cast<Transfer*>(user);
        size_t length = size * count;
        std::string_view line(data, length);
        if (line.starts_with("HTTP/"))
            self->m_head_complete = false;
        else if (line == "\r\n" || line == "\n") {
            long status = 0;
            curl_easy_getinfo(self->m_easy, CURLINFO_RESPONSE_CODE, &status);
            self->m_head_complete = status >= 200;
        }
        return length;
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
    bool m_owns_multi = false;
    curl_slist* m_headers = nullptr;
    std::string m_no_proxy;
    char m_error[CURL_ERROR_SIZE];
    std::atomic<bool> m_aborted { false };

    // Touched only by the thread that runs the transfer.
    std::chrono::steady_clock::time_point m_started;
    HttpResponse m_response;
    bool m_head_taken = false;
    // The current response's head has come whole.
    bool m_head_complete = false;
    bool m_head_refused = false;
    bool m_stopped = false;
    // The body is paused until the gate is released.
    bool m_receive_paused = false;
    // errno of the last socket that could not be opened.
    int m_socket_error = 0;
    std::optional<Error> m_callback_error;
    uint64_t m_received = 0;
    uint64_t m_reported = 0;
    // Checked redirects.
    bool m_method_is_post = false;
    long m_hops = 0;
    std::optional<std::string> m_follow;
    bool m_too_many_redirects = false;
};

}  // namespace
namespace {

using LoopStrand = asio::strand<asio::io_context::executor_type>;
using LoopTimer = asio::steady_timer::rebind_executor<LoopStrand>::other;
using LoopDescriptor = asio::posix::stream_descriptor::rebind_executor<LoopStrand>::other;
using LoopHandler = asio::any_completion_handler<void(Result<HttpResponse>)>;

// One socket of libcurl's that a transfer waits on. The descriptor is
// borrowed: libcurl opens and closes it, the Asio object only watches it
// and lets go of it (never closing it) when libcurl says it is done with it.
struct SocketWatch {
    SocketWatch(const LoopStrand& strand, curl_socket_t socket_fd) : descriptor(strand), fd(socket_fd) {}

    LoopDescriptor descriptor;
    curl_socket_t fd;
    // CURL_POLL_IN / CURL_POLL_OUT bits libcurl asks for now.
    int wanted = 0;
    bool reading = false;
    bool writing = false;
    // Let go of: a wait that completes afterwards belongs to nobody, even
    // when a new connection got the same descriptor number.
    bool released = false;
};

// Tells every loop bound to an io_context that the context is going away,
// before its reactor and its queued handlers are: the loops then drop their
// Asio objects and the waits of their callers.
class LoopRegistry : public asio::execution_context::service {
public:
    using key_type = LoopRegistry;
    static inline asio::execution_context::id id;

    explicit LoopRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    void add(std::weak_ptr<HttpConnectionLoop> loop)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_loops, [](const auto& weak) { return weak.expired(); });
        m_loops.push_back(std::move(loop));
    }

private:
    void shutdown() override;

    std::mutex m_mutex;
    std::vector<std::weak_ptr<HttpConnectionLoop>> m_loops;
};

}  // namespace

// One curl_multi shared by every copy of a client: its connection cache keeps
// connections open between requests. It has no thread of its own: libcurl's
// socket and timer callbacks turn into Asio waits on a strand of the first
// caller's io_context, and every libcurl call on the multi handle runs on that
// strand. Each request ends with an answer to its caller: its outcome, or
// "cancelled" when it is stopped; when the io_context goes away first, the
// waiting caller goes with it.
//
// Readiness waits: Asio's epoll reactor watches a descriptor edge-triggered
// and never completes a wait speculatively, so an edge that comes while no
// wait is queued (consumed by another worker's epoll_wait) finds nobody. What
// makes that harmless: a wait queued on a descriptor that has none of its
// kind queued re-arms the descriptor (EPOLL_CTL_MOD; Boost 1.81's reactor
// does so for every wait that is not speculative), and the kernel then
// reports the readiness that is already there. So a wait is queued whenever
// libcurl wants a direction and none is queued, and after libcurl has been
// told a socket is ready it gets a new wait if libcurl still wants that
// direction (libcurl says nothing when its wish stays the same). Queuing it
// before telling libcurl would cost one more re-arm per response, as libcurl
// usually lets go of the socket once the response is read.
class HttpConnectionLoop : public std::enable_shared_from_this<HttpConnectionLoop> {
public:
    HttpConnectionLoop()
    {
        if (curl_ready()) {
            m_multi = curl_multi_init();
            if (m_multi) {
                // A burst of requests waits in libcurl for a connection
                // rather than opening one each, which would run the process
                // out of descriptors and swamp the server. Every connection
                // may stay open between requests, so that one a request let
                // go of is taken by the next waiting one rather than closed
                // and opened again.
                curl_multi_setopt(m_multi, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxConnectionsPerServer);
                curl_multi_setopt(m_multi, CURLMOPT_MAXCONNECTS, kMaxConnectionsPerServer);
                curl_multi_setopt(m_multi, CURLMOPT_SOCKETFUNCTION, &HttpConnectionLoop::on_socket);
                curl_multi_setopt(m_multi, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
                curl_multi_setopt(m_multi, CURLMOPT_TIMERFUNCTION, &HttpConnectionLoop::on_timer);
                curl_multi_setopt(m_multi, CURLMOPT_TIMERDATA, static_cast<void*>(this));
            }
        }
    }

    // Every transfer holds the loop, so none is left; nothing runs on the
    // strand for it any more either (its handlers hold it only weakly and
    // lock it while they run).
    ~HttpConnectionLoop()
    {
        m_closing = true;
        if (m_multi) {
            curl_multi_cleanup(m_multi);
            m_multi = nullptr;
        }
        drop_asio_objects();
    }

    HttpConnectionLoop(const HttpConnectionLoop&) = delete;
    HttpConnectionLoop& operator=(const HttpConnectionLoop&) = delete;

    CURLM* multi() const { return m_multi; }

    // The caller's thread: runs a prepared transfer and completes `handler`
    // on its own executor with the outcome. A cancellation of the handler's
    // slot stops the transfer.
    void submit(const asio::any_io_executor& caller, std::shared_ptr<Transfer> transfer, LoopHandler handler)
    {
        std::optional<LoopStrand> strand = bind(caller);
        if (!strand) {
            complete(caller, std::move(handler), Error("The HTTP request could not be started."));
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
            slot.assign([weak = weak_from_this(), transfer](asio::cancellation_type) {
                if (auto self = weak.lock())
                    self->stop(transfer);
            });
        }
        auto starting = [self = shared_from_this(), entry = Entry { std::move(transfer), caller, std::move(handler) }]() mutable {
            self->start(std::move(entry));
        };
        // Started at once where it can be (the request is sent before the
        // caller's thread goes on); queued when the request comes from a
        // stream callback, which runs inside a libcurl call on the strand.
        if (strand->running_in_this_thread())
            asio::post(*strand, std::move(starting));
        else
            asio::dispatch(*strand, std::move(starting));
    }

    // Any thread: stops a transfer at once, also while its server is silent.
    void stop(const std::shared_ptr<Transfer>& transfer)
    {
        transfer->abort();
        std::optional<LoopStrand> strand;
        {
            std::lock_guard lock(m_mutex);
            strand = m_strand;
        }
        if (strand)
            asio::post(*strand, [weak = weak_from_this(), transfer] {
                if (auto self = weak.lock())
                    self->stop_now(transfer);
            });
    }

    // The io_context is being destroyed, its workers gone: nothing runs on
    // the strand any more. The transfers are dropped with their callers'
    // waits, the sockets let go of; a later caller binds the loop anew.
    void context_gone()
    {
        m_closing = true;
        std::unordered_map<CURL*, Entry> active;
        active.swap(m_active);
        for (auto& [easy, entry] : active) {
            curl_multi_remove_handle(m_multi, easy);
            entry.transfer->release_handle();
        }
        active.clear();
        drop_asio_objects();
        std::lock_guard lock(m_mutex);
        m_strand.reset();
        m_closing = false;
    }

private:
    struct Entry {
        std::shared_ptr<Transfer> transfer;
        // Where the caller resumes (its coroutine's executor).
        asio::any_io_executor caller;
        LoopHandler handler;
    };

    // The io_context under an executor, through the strands a task runs on.
    static asio::io_context* io_context_of(const asio::any_io_executor& ex)
    {
        if (auto* plain = ex.target<asio::io_context::executor_type>())
            return &plain->context();
        if (auto* strand = ex.target<LoopStrand>())
            return &strand->get_inner_executor().context();
        if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
            return io_context_of(strand->get_inner_executor());
        return nullptr;
    }

    // The strand every libcurl call runs on, made on the first caller's
    // io_context (all its workers, not the caller's own strand).
    std::optional<LoopStrand> bind(const asio::any_io_executor& caller)
    {
        std::lock_guard lock(m_mutex);
        if (m_strand || !m_multi)
            return m_strand;
        asio::io_context* io = io_context_of(caller);
        if (!io)
            return std::nullopt;
        m_strand.emplace(asio::make_strand(io->get_executor()));
        // Made before the registry, so that the reactor is shut down after
        // the registry tells this loop to let go of its descriptors.
        m_timer.emplace(*m_strand);
        asio::use_service<LoopRegistry>(*io).add(weak_from_this());
        return m_strand;
    }

    void start(Entry entry)
    {
        if (entry.transfer->stop_requested()) {
            entry.transfer->mark_stopped();
            auto outcome = entry.transfer->hop_ended(std::nullopt, std::nullopt);
            finish(entry, std::move(*outcome));
            return;
        }
        CURL* easy = entry.transfer->handle();
        if (CURLMcode added = curl_multi_add_handle(m_multi, easy); added != CURLM_OK) {
            finish(entry, Error(curl_multi_strerror(added)));
            return;
        }
        if (HttpReceiveGate* gate = entry.transfer->gate())
            gate->set_waker([weak = weak_from_this(), transfer = std::weak_ptr<Transfer>(entry.transfer)] {
                if (auto self = weak.lock())
                    self->resume(transfer);
            });
        m_active.emplace(easy, std::move(entry));
        // A new handle is due at once: this sends the request right away.
        drive(CURL_SOCKET_TIMEOUT, 0);
    }

    // Any thread: a transfer whose body was held back may take pieces again.
    void resume(std::weak_ptr<Transfer> transfer)
    {
        std::optional<LoopStrand> strand;
        {
            std::lock_guard lock(m_mutex);
            strand = m_strand;
        }
        if (strand)
            asio::post(*strand, [weak = weak_from_this(), transfer = std::move(transfer)] {
                auto self = weak.lock();
                auto strong = transfer.lock();
                if (self && strong && !self->m_closing)
                    self->resume_now(strong);
            });
    }

    void resume_now(const std::shared_ptr<Transfer>& transfer)
    {
        CURL* easy = transfer->handle();
        auto it = m_active.find(easy);
        if (!easy || it == m_active.end() || it->second.transfer != transfer)
            return;
        // A piece it refused from inside the call ends the transfer here.
        if (CURLcode resumed = transfer->resume_if_released(); resumed != CURLE_OK)
            hop_ended(easy, resumed);
        run_due();
    }

    void stop_now(const std::shared_ptr<Transfer>& transfer)
    {
        CURL* easy = transfer->handle();
        auto it = m_active.find(easy);
        if (!easy || it == m_active.end() || it->second.transfer != transfer)
            return;
        transfer->mark_stopped();
        hop_ended(easy, std::nullopt);
        run_due();
    }

    // Tells libcurl what happened (a socket's readiness, or its timer), then
    // settles what ended.
    void drive(curl_socket_t socket, int events)
    {
        int running = 0;
        settle(curl_multi_socket_action(m_multi, socket, events, &running));
        run_due();
    }

    // libcurl asked to be called again at once (a new or redirected handle,
    // a transfer that has more to do). A few rounds here, then through the
    // strand's queue, so one busy transfer cannot keep the strand for itself.
    void run_due()
    {
        for (int round = 0; m_due_now; ++round) {
            m_due_now = false;
            if (round == 8) {
                asio::post(*m_strand, [weak = weak_from_this()] {
                    if (auto self = weak.lock(); self && !self->m_closing)
                        self->drive(CURL_SOCKET_TIMEOUT, 0);
                });
                return;
            }
            int running = 0;
            settle(curl_multi_socket_action(m_multi, CURL_SOCKET_TIMEOUT, 0, &running));
        }
    }

    void settle(CURLMcode code)
    {
        if (code != CURLM_OK)
            fail_all(Error(curl_multi_strerror(code)));
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(m_multi, &queued))
            if (message->msg == CURLMSG_DONE)
                hop_ended(message->easy_handle, message->data.result);
    }

    // The handle ran once: the transfer ends, or goes on to its next hop.
    void hop_ended(CURL* easy, std::optional<CURLcode> done)
    {
        auto it = m_active.find(easy);
        if (it == m_active.end())
            return;
        curl_multi_remove_handle(m_multi, easy);
        auto outcome = it->second.transfer->hop_ended(done, std::nullopt);
        if (!outcome) {
            if (CURLMcode added = curl_multi_add_handle(m_multi, easy); added == CURLM_OK)
                return;
            else
                outcome = Result<HttpResponse>(Error(curl_multi_strerror(added)));
        }
        Entry entry = std::move(it->second);
        m_active.erase(it);
        finish(entry, std::move(*outcome));
    }

    void fail_all(const Error& error)
    {
        std::unordered_map<CURL*, Entry> active;
        active.swap(m_active);
        for (auto& [easy, entry] : active) {
            curl_multi_remove_handle(m_multi, easy);
            finish(entry, Result<HttpResponse>(entry.transfer->hop_ended(std::nullopt, error).value_or(error)));
        }
    }

    void finish(Entry& entry, Result<HttpResponse> outcome)
    {
        entry.transfer->release_handle();
        complete(entry.caller, std::move(entry.handler), std::move(outcome));
    }

    // Never inline: the caller resumes on its own executor, after the strand
    // is done with libcurl.
    static void complete(const asio::any_io_executor& caller, LoopHandler handler, Result<HttpResponse> outcome)
    {
        asio::post(caller, [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
            asio::get_associated_cancellation_slot(handler).clear();
            std::move(handler)(std::move(outcome));
        });
    }

    // libcurl, on the strand: what it wants to know about a socket.
    static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) noexcept
    {
        auto* self = static_cast<HttpConnectionLoop*>(user);
        try {
            return self->watch(fd, what);
        } catch (const std::exception& e) {
            log_line("http", fmt::format("a socket could not be watched: {}", e.what()));
            return -1;
        }
    }

    int watch(curl_socket_t fd, int what)
    {
        auto it = m_sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != m_sockets.end()) {
                release(*it->second);
                m_sockets.erase(it);
            }
            return 0;
        }
        if (m_closing)
            return 0;
        if (it == m_sockets.end()) {
            auto created = std::make_shared<SocketWatch>(*m_strand, fd);
            error_code ec;
            created->descriptor.assign(fd, ec);
            if (ec) {
                log_line("http", fmt::format("a socket could not be watched: {}", ec.message()));
                return -1;
            }
            it = m_sockets.emplace(fd, std::move(created)).first;
        }
        const auto& socket = it->second;
        socket->wanted = what;
        if ((what & CURL_POLL_IN) && !socket->reading)
            queue_wait(socket, true);
        if ((what & CURL_POLL_OUT) && !socket->writing)
            queue_wait(socket, false);
        return 0;
    }

    // Takes the descriptor back from Asio without closing it: libcurl may
    // keep the connection for a later request, or close it itself.
    static void release(SocketWatch& socket)
    {
        socket.released = true;
        socket.wanted = 0;
        if (socket.descriptor.is_open())
            socket.descriptor.release();
    }

    // A wait that is no longer wanted stays queued until it completes once:
    // cheaper than cancelling it, and its handler then does nothing.
    void queue_wait(const std::shared_ptr<SocketWatch>& socket, bool read)
    {
        (read ? socket->reading : socket->writing) = true;
        socket->descriptor.async_wait(read ? LoopDescriptor::wait_read : LoopDescriptor::wait_write,
            [weak = weak_from_this(), socket, read](error_code ec) {
                if (auto self = weak.lock())
                    self->socket_ready(socket, read, ec);
            });
    }

    void socket_ready(const std::shared_ptr<SocketWatch>& socket, bool read, error_code ec)
    {
        (read ? socket->reading : socket->writing) = false;
        if (socket->released || m_closing || ec == asio::error::operation_aborted)
            return;
        if (ec) {
            drive(socket->fd, CURL_CSELECT_ERR);
            return;
        }
        int direction = read ? CURL_POLL_IN : CURL_POLL_OUT;
        if (!(socket->wanted & direction))
            return;
        drive(socket->fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        // Still wanted, and not queued anew by the socket callback meanwhile.
        if (!socket->released && (socket->wanted & direction) && !(read ? socket->reading : socket->writing))
            queue_wait(socket, read);
    }

    // libcurl, on the strand: when it next wants to be called without a
    // socket event. The Asio timer is only ever moved earlier: a deadline
    // that moves later (each new request's time limit) costs no timer
    // change, and the timer firing early only makes libcurl look and say
    // its deadline again.
    static int on_timer(CURLM*, long timeout_ms, void* user) noexcept
    {
        auto* self = static_cast<HttpConnectionLoop*>(user);
        if (timeout_ms < 0) {
            self->m_curl_deadline.reset();
            return 0;
        }
        auto now = std::chrono::steady_clock::now();
        self->m_curl_deadline = now + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms == 0)
            self->m_due_now = true;
        else if (!self->m_closing)
            self->arm_timer(*self->m_curl_deadline);
        return 0;
    }

    void arm_timer(std::chrono::steady_clock::time_point deadline)
    {
        if (!m_timer || (m_timer_armed && m_timer_deadline <= deadline))
            return;
        m_timer_armed = true;
        m_timer_deadline = deadline;
        uint64_t generation = ++m_timer_generation;
        m_timer->expires_at(deadline);
        m_timer->async_wait([weak = weak_from_this(), generation](error_code ec) {
            if (auto self = weak.lock())
                self->timer_fired(generation, ec);
        });
    }

    void timer_fired(uint64_t generation, error_code ec)
    {
        if (ec || generation != m_timer_generation || m_closing)
            return;
        m_timer_armed = false;
        drive(CURL_SOCKET_TIMEOUT, 0);
        // libcurl only speaks up when its deadline changes: one it still
        // has is set again here (at least a little ahead, so that a timer
        // that fires before libcurl's clock agrees does not spin).
        if (m_curl_deadline && !m_timer_armed) {
            auto soonest = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
            arm_timer(std::max(*m_curl_deadline, soonest));
        }
    }

    void drop_asio_objects()
    {
        for (auto& [fd, socket] : m_sockets)
            release(*socket);
        m_sockets.clear();
        m_timer.reset();
        m_timer_armed = false;
        m_curl_deadline.reset();
        m_due_now = false;
    }

    CURLM* m_multi = nullptr;

    std::mutex m_mutex;
    std::optional<LoopStrand> m_strand;

    // On the strand only.
    std::unordered_map<CURL*, Entry> m_active;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> m_sockets;
    std::optional<LoopTimer> m_timer;
    bool m_timer_armed = false;
    std::chrono::steady_clock::time_point m_timer_deadline;
    uint64_t m_timer_generation = 0;
    std::optional<std::chrono::steady_clock::time_point> m_curl_deadline;
    bool m_due_now = false;
    bool m_closing = false;
};

namespace {

void LoopRegistry::shutdown()
{
    std::vector<std::weak_ptr<HttpConnectionLoop>> loops;
    {
        std::lock_guard lock(m_mutex);
        loops.swap(m_loops);
    }
    for (auto& weak : loops)
        if (auto loop = weak.lock())
            loop->context_gone();
}

// Stops the transfer when the caller's token is cancelled. `finished` is a
// child of the token that the request cancels when it ends, so one wait sees
// either; no race is set up, whose loser would cost an exception on every
// request.
asio::awaitable<void> watch_token(
    std::weak_ptr<HttpConnectionLoop> loop, std::shared_ptr<Transfer> transfer, CancelToken cancel, CancelToken finished)
{
    co_await finished.wait();
    if (cancel.is_cancelled())
        if (auto strong = loop.lock())
            strong->stop(transfer);
}

// Cancels `finished` when the request's frame ends, also when the frame is
// destroyed unfinished with its runtime: the watcher then ends too.
struct FinishedGuard {
    CancelToken finished;
    ~FinishedGuard() { finished.cancel(); }
};

template <class CompletionToken>
auto async_run_in_loop(
    std::shared_ptr<HttpConnectionLoop> loop, asio::any_io_executor caller, std::shared_ptr<Transfer> transfer, CompletionToken&& token)
{
    return asio::async_initiate<CompletionToken, void(Result<HttpResponse>)>(
        [](auto handler, std::shared_ptr<HttpConnectionLoop> loop, asio::any_io_executor caller,
            std::shared_ptr<Transfer> transfer) {
            loop->submit(caller, std::move(transfer), LoopHandler(std::move(handler)));
        },
        token, std::move(loop), std::move(caller), std::move(transfer));
}

// The transfer in the shared loop. A cancellation of the caller stops the
// transfer and is answered "cancelled" once the loop let go of it.
asio::awaitable<Result<HttpResponse>> run_in_loop(
    std::shared_ptr<HttpConnectionLoop> loop, std::shared_ptr<Transfer> transfer, CancelToken cancel)
{
    if (auto prepared = transfer->prepare(); !prepared)
        co_return prepared.error();
    auto ex = co_await asio::this_coro::executor;
    FinishedGuard guard { cancel.child() };
    asio::co_spawn(ex, watch_token(loop, transfer, cancel, guard.finished), asio::detached);
    co_return co_await async_run_in_loop(loop, ex, std::move(transfer), asio::use_awaitable);
}

// Lives beside a transfer on the blocking pool: wakes it when the token is
// cancelled, and stops it when the awaiting coroutine itself is cancelled (a
// caller racing the request against something else). `finished` is a child
// of the token, as above.
asio::awaitable<void> watch_transfer(std::shared_ptr<Transfer> transfer, CancelToken cancel, CancelToken finished)
{
    try {
        co_await finished.wait();
    } catch (...) {
        transfer->abort();
        co_return;
    }
    if (cancel.is_cancelled())
        transfer->wake();
}

asio::awaitable<Result<HttpResponse>> send_request(asio::thread_pool* pool, std::shared_ptr<HttpConnectionLoop> loop,
    HttpOptions options, HttpRequest request, CancelToken cancel, std::optional<HttpStream> stream)
{
    CURLM* shared_multi = loop ? loop->multi() : nullptr;
    if (loop && !shared_multi)
        co_return Error("The HTTP request could not be prepared.");
    auto transfer =
        std::make_shared<Transfer>(std::move(options), std::move(request), cancel, std::move(stream), shared_multi);
    if (loop) {
        // This frame keeps the loop until the transfer has ended.
        auto outcome = co_await run_in_loop(std::move(loop), std::move(transfer), std::move(cancel));
        co_return outcome;
    }
    CancelToken finished = cancel.child();
    auto watching = watch_transfer(transfer, cancel, finished);
    auto job = [transfer, finished] {
        auto result = transfer->perform();
        finished.cancel();
        return result;
    };
    auto blocking = run_blocking(*pool, std::move(job));
    auto outcome = co_await (std::move(blocking) && std::move(watching));
    co_return outcome;
}

}  // namespace

HttpClient::HttpClient(asio::thread_pool& pool, HttpOptions options)
    : m_pool(&pool)
    , m_options(std::move(options))
{
    if (m_options.shared_connections)
        m_loop = std::make_shared<HttpConnectionLoop>();
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(
    HttpRequest request, CancelToken cancel, std::optional<HttpStream> stream) const
{
    return send_request(m_pool, m_loop, m_options, std::move(request), std::move(cancel), std::move(stream));
}

}  // namespace brelvane
