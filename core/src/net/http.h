// The one HTTP client of the program, on libcurl: proxies from the
// environment (never for a loopback host), bounded redirects, connect and
// whole-request time limits, verified TLS, buffered or streamed bodies,
// cancellation by a CancelToken.
#pragma once

#include "base/cancel_token.h"
#include "base/result.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

// Settings shared by every request of one client. Proxies are not set here:
// libcurl takes them from the environment (http_proxy, https_proxy,
// HTTPS_PROXY, ALL_PROXY/all_proxy, NO_PROXY/no_proxy; not upper-case
// HTTP_PROXY), read afresh for every request. A loopback host (localhost,
// 127.0.0.0/8, ::1) is always reached directly: a proxy elsewhere would
// see a plain-http request to this computer, bearer token and all. An https
// request goes through a proxy's CONNECT tunnel, which carries none of the
// request's headers.
struct HttpOptions {
    std::chrono::milliseconds connect_limit { std::chrono::seconds(30) };
    long max_redirects = 10;
    // When set, redirects are followed one by one and only to the URLs it
    // allows (at most max_redirects of them); a redirect it refuses ends the
    // request with that redirect response itself, so nothing of the request
    // reaches the refused URL. Unset: every http(s) redirect is followed.
    std::function<bool(std::string_view url)> redirect_allowed;
    // A PEM file whose certificates are trusted in addition to the system's.
    std::string extra_ca_file;
    // A body that is not streamed is held in memory up to this size.
    size_t max_body_bytes = 64 * 1024 * 1024;
    std::string user_agent = "Brelvane-Desktop";
    // False: a redirect is not followed; the redirecting response is the
    // answer. For requests whose headers must reach no other address.
    bool follow_redirects = true;
    // True: the client's transfers run together in one loop driven by the
    // runtime of its first caller (an io_context) instead of the blocking
    // pool. Connections stay open between requests (one cache for every copy
    // of the client), any number of requests wait at once without a thread
    // each, and none holds back another. Stream callbacks then run on a
    // runtime worker: they must not block.
    bool shared_connections = false;
};

enum class HttpMethod { Get, Post };

// Build requests as named variables: g++ 12 destroys an aggregate temporary
// twice when a co_await falls inside its full-expression.
struct HttpRequest {
    HttpMethod method = HttpMethod::Get;
    std::string url;
    // Sent as given. Never logged: they may carry a bearer token.
    std::vector<std::pair<std::string, std::string>> headers;
    // The request body of a POST.
    std::string body;
    // For the whole request, redirects included; zero for none.
    std::chrono::milliseconds time_limit { 0 };
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response (after redirects), names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    // The body; empty when it was streamed.
    std::string body;

    // The first value of a header, "" when absent. `name` in lower case.
    std::string header(std::string_view name) const;
    std::string content_type() const { return header("content-type"); }
};

// Lets the taker of a streamed body hold the transfer back while it catches
// up. While anything is held the transfer is paused: the piece libcurl has
// just read waits inside libcurl, and nothing more is read from the server,
// so the server's sending stalls on the connection's own flow control. The
// last release lets the transfer go on. Holds and releases come from any
// thread; a hold only takes effect at the next piece.
class HttpReceiveGate {
public:
    void hold();
    // The last release wakes the transfer, which then takes pieces again.
    void release();
    bool is_held() const;

    // The HTTP client's own: how a release reaches the running transfer.
    void set_waker(std::function<void()> wake);

private:
    mutable std::mutex m_mutex;
    size_t m_holds = 0;
    std::function<void()> m_wake;
};

// A body taken piece by piece as it arrives. The callbacks run on a thread of
// the blocking pool (with `shared_connections`, on a runtime worker), one at
// a time.
struct HttpStream {
    // Once, with the final response's status and headers, before its first
    // piece. False: the body is not wanted; the request ends at once and gives
    // the response (status and headers) as a success.
    std::function<bool(const HttpResponse& head)> on_head;
    // Each piece of the body. A failure ends the request with that failure.
    std::function<Result<void>(std::string_view piece)> on_piece;
    // Bytes of the body received so far and the expected total (zero when
    // unknown); called when the count changes.
    std::function<void(uint64_t received, uint64_t total)> on_progress;
    // Optional: pauses the body while it is held. A request paused for ever
    // ends only through its token (or its time limit).
    std::shared_ptr<HttpReceiveGate> gate;
};

// The failure text of a request stopped by its token or by the cancellation
// of the awaiting coroutine.
inline constexpr std::string_view kHttpCancelled = "cancelled";

// The start of the failure text of a request for which this process had no
// descriptor left; the system's reason follows. The server may be fine.
inline constexpr std::string_view kHttpNoDescriptor = "No connection could be opened";

// With `shared_connections`, the most connections open to one server at once;
// further requests to it wait for one of them.
inline constexpr long kMaxConnectionsPerServer = 32;

class HttpConnectionLoop;

// A small value: copy it freely. Each request uses a fresh libcurl handle, so
// requests of one client share nothing but their settings, and with
// `shared_connections` the loop and its open connections.
class HttpClient {
public:
    HttpClient(asio::thread_pool& pool, HttpOptions options = {});

    const HttpOptions& options() const { return m_options; }
    // The blocking pool the transfers run on, for a caller's other blocking
    // work around a request (a download's unpacking).
    asio::thread_pool& pool() const { return *m_pool; }

    // Sends one request. Any status is a success here; a failure is libcurl's
    // description of what went wrong, kHttpCancelled, or a stream callback's
    // failure. With `stream`, the body goes to its callbacks instead of the
    // response.
    asio::awaitable<Result<HttpResponse>> send(
        HttpRequest request, CancelToken cancel = {}, std::optional<HttpStream> stream = std::nullopt) const;

private:
    asio::thread_pool* m_pool;
    HttpOptions m_options;
    std::shared_ptr<HttpConnectionLoop> m_loop;
};

}  // namespace brelvane
