// Browser sign-in: obtains the agent token for the relay without a pasted
// token. The desktop acts as a public OAuth client that registers itself on
// the fly: it discovers the relay's authorization server, registers, sends
// the user's browser to the authorize page with a proof key (S256) and a
// loopback redirect, receives the code on the callback server and exchanges
// it for the token.
//
// Every URL the relay names, redirects included, must be https or plain http
// to this computer; the code, the proof key's verifier and the token never
// appear in a diagnostic.
#pragma once

#include "base/cancel_token.h"
#include "base/task.h"
#include "net/http.h"
#include "relay/callback_server.h"

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brelvane {

// Called once with the authorize URL; must return at once.
using UrlCallback = std::shared_ptr<const std::function<void(std::string)>>;

struct SignInTimings {
    // Each HTTP request of the sign-in, redirects included.
    std::chrono::milliseconds request_limit { std::chrono::seconds(20) };
    // How long the callback server outlives the sign-in.
    std::chrono::milliseconds server_linger { std::chrono::seconds(1) };
    CallbackServerLimits callback;
};

struct SignInRequest {
    // The relay back end's base URL as normalize_mcp_url gives it; empty when
    // the app's URL did not pass that rule.
    std::string base_url;
    // The wait for the browser and the token request together, counted from
    // the moment the authorize URL is handed out.
    std::chrono::milliseconds time_limit { std::chrono::seconds(900) };
    UrlCallback on_url;
    CancelToken cancel;
    // The blocking pool that runs the sign-in's HTTP transfers. Required.
    asio::thread_pool* http_pool = nullptr;
    SignInTimings timings;
};

struct SignedIn {
    // The request's base URL, unchanged.
    std::string relay_url;
    // The token answer's access_token; never empty.
    std::string token;
};

// A failure carries the sentence to show; "cancelled" (kSignInCancelled) is
// shown as nothing.
using SignInResult = Result<SignedIn>;

inline constexpr std::string_view kSignInCancelled = "cancelled";

struct FetchError {
    std::string message;
    // Present when the server answered.
    std::optional<uint16_t> status;
};

struct AuthServerEndpoints {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::string registration_endpoint;
};

// The whole sign-in, raced against the request's token. The callback server
// is aborted `server_linger` after the end, whatever the outcome. A failing
// system random source ends the task without a result (it throws).
asio::awaitable<SignInResult> run_sign_in(SignInRequest request);

// The flow itself; fills `server` with the callback server's task once it
// listens.
asio::awaitable<SignInResult> browser_sign_in(std::chrono::milliseconds time_limit, std::string base_url,
    UrlCallback on_url, std::shared_ptr<std::optional<Task<void>>> server, HttpClient client, SignInTimings timings);

// One request of the sign-in: a POST with the given content type and body
// when `body` is set, else a GET; the answer's JSON object or the failure to
// show.
asio::awaitable<Result<nlohmann::json, FetchError>> fetch_json(HttpClient client, std::string url,
    std::optional<std::pair<std::string, std::string>> body, std::chrono::milliseconds time_limit);

// A listener on 127.0.0.1 with a port the system picks, close-on-exec; a
// failure carries the system's error text.
Result<asio::ip::tcp::acceptor> bind_callback_listener(asio::any_io_executor ex);

// Whether a URL named by the relay may be used: absolute, and https or plain
// http to this computer.
bool check_relay_url(std::optional<std::string_view> url);

// The HTTP client of one sign-in: redirects are followed only to URLs that
// pass check_relay_url.
HttpClient sign_in_http_client(asio::thread_pool& pool);

// Sleeps `linger`, then aborts the callback server's accept loop.
asio::awaitable<void> close_callback_server_later(Task<void> server, std::chrono::milliseconds linger);

// application/x-www-form-urlencoded pairs joined with "&".
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

// base64url without padding.
std::string base64url(std::string_view bytes);

}  // namespace brelvane
