/*
 * Signs the desktop in to a relay through the user's browser, using the OAuth authorization code
 * flow with PKCE, and ends with the base URL and an access token or with an Error. run_sign_in
 * races browser_sign_in against the request's cancel token and afterwards has the callback server
 * closed. browser_sign_in finds the endpoints, binds a loopback port, starts the server, registers
 * the client and hands out the authorize URL; the port must come before the registration because
 * the redirect address contains it. finish_sign_in then takes the browser's callback from a queue,
 * trades its code for the token and answers the waiting page. Every request to the relay goes
 * through fetch_json.
 */
#include "relay/sign_in.h"

#include "base/files.h"
#include "base/json_util.h"
#include "base/log.h"
#include "base/runtime.h"
#include "settings/pairing.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <sys/random.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace brelvane {

namespace {

using asio::ip::tcp;
using nlohmann::json;

constexpr std::string_view kNoBrowserSignIn = "This relay does not offer browser sign-in. Use manual setup.";
constexpr std::string_view kNotRegistered = "Brelvane did not register this app. Try again, or use manual setup.";
constexpr std::string_view kDeclined = "You declined the connection in Brelvane.";
constexpr std::string_view kNoToken = "Brelvane sent no agent token. Try again, or use manual setup.";
constexpr std::string_view kTimedOut = "The sign-in timed out. Try again.";
constexpr std::string_view kConnected = "You can close this tab and go back to Brelvane Desktop.";

std::string refused_text(std::string_view detail) { return fmt::format("Brelvane refused the connection: {}", detail); }

std::string reach_text(std::string_view what)
{
    return fmt::format("Couldn't reach {}. Check your connection and try again.", what);
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The host of a URL as the failure names it, with ":port" only for a port
// that is not the scheme's default.
std::string host_and_port(const boost::urls::url_view& url)
{
    std::string host = ascii_lower(std::string_view(url.encoded_host()));
    if (!url.has_port() || url.port().empty())
        return host;
    std::string scheme = ascii_lower(url.scheme());
    std::string_view port = url.port();
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443"))
        return host;
    return fmt::format("{}:{}", host, port);
}

// What an error answer's member says: a non-empty text itself, true as
// "true", a number, array or object as compact JSON; nothing for null,
// false and the empty text.
std::optional<std::string> member_text(const json& value)
{
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.empty())
            return std::nullopt;
        return text;
    }
    if (value.is_null() || value.is_boolean()) {
        if (value.is_boolean() && value.get<bool>())
            return std::string("true");
        return std::nullopt;
    }
    // The replace handler substitutes bytes that are not UTF-8; the default handler would throw on
    // them in the middle of building an error text.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// What a request of the sign-in received, filled on the transfer's thread.
struct ReceivedAnswer {
    // Known once the head of the final response is in.
    std::optional<long> status;
    std::string body;
};

// Fills the whole buffer or throws. The exception is not turned into an Error on the way: it
// leaves the sign-in as an exception.
void random_bytes(unsigned char* out, size_t size)
{
    size_t filled = 0;
    while (filled < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on from `filled` and retries on EINTR.
        ssize_t n = ::getrandom(out + filled, size - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw std::runtime_error(fmt::format("the system's random source failed: {}", os_error_text(errno)));
        filled += static_cast<size_t>(n);
    }
}

// `size` counts random bytes, not characters: 24 bytes become 32 characters and 32 bytes become
// 43.
std::string random_base64url(size_t size)
{
    std::vector<unsigned char> bytes(size);
    random_bytes(bytes.data(), bytes.size());
    return base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Hashes the verifier's text as it is later sent in the token request, not the random bytes behind
// it; the server repeats the same hash to match the two.
std::string s256(std::string_view verifier)
{
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest {};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Two requests in sequence, each with its own `limit`, so discovery may take up to twice that
// long. The arguments are held by value because they must outlive the suspensions.
asio::awaitable<Result<AuthServerEndpoints>> discover_endpoints(HttpClient client, std::string base_url,
    std::chrono::milliseconds limit)
{
    auto resource = co_await fetch_json(client, fmt::format("{}/.well-known/oauth-protected-resource", base_url),
        std::nullopt, limit);
    if (!resource) {
        // A status means that a server answered but not with a usable document, which is taken as
        // a relay without browser sign-in. Without a status nothing answered, and the "couldn't
        // reach" text is passed on.
        if (resource.error().status)
            co_return Error(std::string(kNoBrowserSignIn));
        co_return Error(resource.error().message);
    }

    std::string issuer;
    // Just the first listed server is considered. A missing, empty or wrongly typed list leaves
    // `issuer` empty, which check_relay_url refuses below because an empty text has no scheme.
    if (const json* servers = json_member(*resource, "authorization_servers");
        servers && servers->is_array() && !servers->empty() && servers->front().is_string())
        issuer = servers->front().get<std::string>();
    // Trailing slashes go so that the well-known path appended below does not start with a double
    // slash.
    while (!issuer.empty() && issuer.back() == '/')
        issuer.pop_back();
    if (!check_relay_url(issuer))
        co_return Error(std::string(kNoBrowserSignIn));

    auto metadata = co_await fetch_json(client, fmt::format("{}/.well-known/oauth-authorization-server", issuer),
        std::nullopt, limit);
    // Here the failure's own text is passed on even with a status, because the relay has already
    // named this server as its authorization server.
    if (!metadata)
        co_return Error(metadata.error().message);

    // S256 must be listed explicitly: authorize_url sends no other challenge method, so a missing
    // list counts as unsupported.
    bool s256_supported = false;
    if (const json* methods = json_member(*metadata, "code_challenge_methods_supported"); methods && methods->is_array())
        for (const auto& method : *methods)
            if (method.is_string() && method.get_ref<const std::string&>() == "S256")
                s256_supported = true;
    auto endpoint = [&](std::string_view name) -> std::optional<std::string> {
        if (const std::string* text = json_text_member(*metadata, name))
            return *text;
        return std::nullopt;
    };
    auto authorization = endpoint("authorization_endpoint");
    auto token = endpoint("token_endpoint");
    auto registration = endpoint("registration_endpoint");
    // An endpoint that was absent is an empty optional, which check_relay_url refuses, so the
    // three dereferences below always have a value.
    if (!check_relay_url(authorization) || !check_relay_url(token) || !check_relay_url(registration) || !s256_supported)
        co_return Error(std::string(kNoBrowserSignIn));
    co_return AuthServerEndpoints { std::move(*authorization), std::move(*token), std::move(*registration) };
}

// The ordered JSON type keeps the members in the order written here. The redirect address must be
// the very text used later in the authorize URL and the token request.
std::string registration_body(const std::string& redirect_uri)
{
    nlohmann::ordered_json body;
    body["client_name"] = "Brelvane Desktop";
    body["grant_types"] = nlohmann::ordered_json::array({ "authorization_code" });
    body["redirect_uris"] = nlohmann::ordered_json::array({ redirect_uri });
    body["response_types"] = nlohmann::ordered_json::array({ "code" });
    // "none" registers a client without a secret; the code verifier is what ties the token request
    // to this sign-in.
    body["token_endpoint_auth_method"] = "none";
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<std::string> authorize_url(const std::string& endpoint, const std::string& client_id,
    const std::string& redirect_uri, const std::string& challenge, const std::string& state)
{
    auto parsed = boost::urls::parse_uri(endpoint);
    if (!parsed)
        return std::nullopt;
    boost::urls::url url = *parsed;
    std::string pairs = form_encode_pairs({
        { "response_type", "code" },
        { "client_id", client_id },
        { "redirect_uri", redirect_uri },
        { "code_challenge", challenge },
        { "code_challenge_method", "S256" },
        { "state", state },
        { "scope", "relay" },
    });
    std::string query = pairs;
    if (url.has_query() && !url.encoded_query().empty())
        query = fmt::format("{}&{}", std::string_view(url.encoded_query()), pairs);
    url.set_encoded_query(query);
    return std::string(url.buffer());
}

// Coroutines chained by co_await share one cancellation state, so this sees a cancellation aimed
// at the caller and throws before the caller goes on to its next step.
asio::awaitable<void> stop_if_cancelled()
{
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

void send_page(CallbackDelivery& delivery, bool connected, std::string message)
{
    delivery.reply.send(CallbackPage { connected, std::move(message) });
}

std::string failure_page_text(std::string_view message) { return fmt::format("{} You can close this tab.", message); }

// Steps under the time limit: the wait for the browser and the token request.
// Cancelled from outside when the limit passes; whatever it holds then (a
// reply not yet sent) is dropped, and the browser is told so by the server.
asio::awaitable<SignInResult> finish_sign_in(QueueReceiver<CallbackDelivery> callbacks, HttpClient client,
    std::string base_url, std::string token_endpoint, std::string client_id, std::string redirect_uri,
    std::string verifier, std::chrono::milliseconds limit)
{
    std::optional<CallbackDelivery> delivery;
    for (;;) {
        // The queue is tried before the closed check, so a callback queued just before the sender
        // went away is still used. wait_ready only signals that something may have changed, hence
        // the loop.
        delivery = callbacks.try_receive();
        if (delivery)
            break;
        if (callbacks.is_closed())
            co_return Error(std::string(kTimedOut));
        co_await callbacks.wait_ready();
    }

    const CallbackParams& params = delivery->params;
    // An error takes precedence over a code, whatever their order. The first "error" decides, and
    // an empty one counts as none.
    for (const auto& [name, value] : params) {
        if (name != "error")
            continue;
        if (value.empty())
            break;
        std::string message;
        if (value == "access_denied") {
            message = kDeclined;
        } else {
            // The description replaces the bare error name only when it has text:
            // error=invalid_scope with an empty description gives "Brelvane refused the
            // connection: invalid_scope".
            std::string detail = value;
            for (const auto& [other, description] : params) {
                if (other == "error_description") {
                    if (!description.empty())
                        detail = description;
                    break;
                }
            }
            message = refused_text(detail);
        }
        // The page is sent first, because the next line moves `message` away. The same order holds
        // at the other failures below.
        send_page(*delivery, false, failure_page_text(message));
        co_return Error(std::move(message));
    }

    std::string code;
    for (const auto& [name, value] : params) {
        if (name == "code") {
            code = value;
            break;
        }
    }

    // redirect_uri and client_id repeat the values of the authorize URL, since the server compares
    // them with those the code was issued for.
    std::string body = form_encode_pairs({
        { "grant_type", "authorization_code" },
        { "code", code },
        { "redirect_uri", redirect_uri },
        { "client_id", client_id },
        { "code_verifier", verifier },
    });
    auto answer = co_await fetch_json(client, std::move(token_endpoint),
        std::make_pair(std::string("application/x-www-form-urlencoded"), std::move(body)), limit);
    // A request stopped because the time limit passed ends with a failure of
    // its own; the browser must hear that the desktop stopped waiting instead.
    co_await stop_if_cancelled();
    if (!answer) {
        std::string message = answer.error().message;
        send_page(*delivery, false, failure_page_text(message));
        co_return Error(std::move(message));
    }
    const std::string* token = json_text_member(*answer, "access_token");
    if (!token || token->empty()) {
        send_page(*delivery, false, failure_page_text(kNoToken));
        co_return Error(std::string(kNoToken));
    }
    // Success is shown only now that the token is in hand, not when the callback arrives, so the
    // tab cannot say connected for an exchange that failed.
    send_page(*delivery, true, std::string(kConnected));
    co_return SignedIn { std::move(base_url), *token };
}

}  // namespace

// Base64 with the URL alphabet and without "=" padding, so the result can stand in a query as it
// is.
std::string base64url(std::string_view bytes)
{
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // Rounds up to the exact length without padding: 1, 2 and 3 bytes give 2, 3 and 4 characters.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    // The cast through unsigned char stops a byte of 0x80 or more from being sign-extended, which
    // would set the bits of its neighbours in `v`.
    auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // The one or two bytes left over are put at the top of the 24 bits and only the characters
    // carrying their bits are written: "M" gives "TQ", "Ma" gives "TWE", and a full "Man" gives
    // "TWFu" in the loop above.
    if (bytes.size() - i == 1) {
        uint32_t v = at(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// Form encoding, used both for request bodies and for the authorize query. Pairs keep their order,
// and names are encoded like values.
std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs)
{
    auto encode = [](std::string& out, std::string_view text) {
        for (char c : text) {
            // Works byte by byte, so a UTF-8 character becomes several escapes: "é" gives
            // "%C3%A9", and "a b&c" gives "a+b%26c". The unsigned value is needed because isalnum
            // is undefined for negative arguments.
            auto byte = static_cast<unsigned char>(c);
            if (std::isalnum(byte) || c == '*' || c == '-' || c == '.' || c == '_')
                out.push_back(c);
            else if (c == ' ')
                out.push_back('+');
            else
                out += fmt::format("%{:02X}", byte);
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Empty only before the first pair, since each pair writes at least its "=", even with an
        // empty name and value.
        if (!out.empty())
            out.push_back('&');
        encode(out, name);
        out.push_back('=');
        encode(out, value);
    }
    return out;
}

Result<tcp::acceptor> bind_callback_listener(asio::any_io_executor ex)
{
    // Created by hand so that close-on-exec is set from the start: a program launched by this
    // process does not inherit the socket and keep the port in use.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return Error(os_error_text(errno));
    tcp::acceptor listener(ex);
    error_code ec;
    // The acceptor owns the descriptor only once assign succeeds, so it is closed by hand on that
    // failure alone; closing it after the later ones would close it twice.
    listener.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return Error(error_code_text(ec));
    }
    // Loopback keeps the port off the network, and port 0 lets the system pick a free one, which
    // browser_sign_in reads back through local_endpoint.
    listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec)
        listener.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return Error(error_code_text(ec));
    return listener;
}

// The one rule for every address the sign-in is told to use: the issuer, the three endpoints and
// redirects. A missing URL, or a text without a scheme, is refused.
bool check_relay_url(std::optional<std::string_view> url)
{
    if (!url)
        return false;
    auto parsed = boost::urls::parse_uri(*url);
    if (!parsed)
        return false;
    return is_secure_or_loopback_url(*parsed);
}

HttpClient sign_in_http_client(asio::thread_pool& pool)
{
    HttpOptions options;
    // The token request carries the code and the verifier: a redirect must
    // not take them anywhere the relay itself could not have named.
    options.redirect_allowed = [](std::string_view url) { return check_relay_url(url); };
    return HttpClient(pool, std::move(options));
}

// Succeeds only for a 2xx answer holding a JSON object. In a failure, `status` is set exactly when
// a server answered, and discover_endpoints relies on that to tell an unsuitable relay from an
// unreachable one.
asio::awaitable<Result<nlohmann::json, FetchError>> fetch_json(HttpClient client, std::string url,
    std::optional<std::pair<std::string, std::string>> body, std::chrono::milliseconds time_limit)
{
    using Outcome = Result<nlohmann::json, FetchError>;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed)
        co_return Outcome(FetchError { reach_text(url), std::nullopt });

    HttpRequest request;
    request.url = url;
    if (body) {
        request.method = HttpMethod::Post;
        request.headers.emplace_back("Content-Type", body->first);
        request.body = std::move(body->second);
    }
    request.headers.emplace_back("Accept", "application/json");
    request.time_limit = time_limit;
    // The body comes as a stream so that the status stays known when the body
    // breaks off: such an answer has no JSON, but the server did answer.
    auto received = std::make_shared<ReceivedAnswer>();
    // Both callbacks share ownership of `received`, so the buffer stays alive for the transfer's
    // thread even if this coroutine is dropped during the send.
    HttpStream stream;
    stream.on_head = [received](const HttpResponse& head) {
        received->status = head.status;
        return true;
    };
    // The sum is tested before appending, so the buffer never grows past the cap: with a cap of 10
    // and 8 bytes held, a piece of 2 is taken and one of 3 is refused.
    stream.on_piece = [received, cap = client.options().max_body_bytes](std::string_view piece) -> Result<void> {
        if (received->body.size() + piece.size() > cap)
            return Error(fmt::format("The response is larger than {} bytes.", cap));
        received->body.append(piece);
        return {};
    };
    // Nothing cancels this fresh token; a sign-in that is stopped reaches the request through the
    // coroutine's own cancellation.
    auto sent = co_await client.send(std::move(request), CancelToken(), std::move(stream));
    if (!sent && !received->status)
        co_return Outcome(FetchError { reach_text(host_and_port(*parsed)), std::nullopt });

    // A transfer that broke off after its head counts as having no JSON, even if the part received
    // would parse. The discarded value is not an object, so it falls through to the plain status
    // message.
    json answer = sent ? parse_outside_json(received->body) : json(json::value_t::discarded);
    auto status = static_cast<uint16_t>(sent ? sent->status : *received->status);
    if (status >= 200 && status <= 299 && answer.is_object())
        co_return Outcome(std::move(answer));
    if (answer.is_object()) {
        // An empty, null or false description falls back to "error": a 400 with
        // {"error_description":"","error":"invalid_grant"} gives "Brelvane refused the connection:
        // invalid_grant".
        for (std::string_view name : { "error_description", "error" }) {
            const json* member = json_member(answer, name);
            if (!member)
                continue;
            if (auto text = member_text(*member))
                co_return Outcome(FetchError { refused_text(*text), status });
        }
    }
    // Only the path is named, so a query does not end up in the message. A 200 from "/token" whose
    // body is not an object reads "Brelvane answered 200 at /token."
    std::string path(parsed->encoded_path());
    if (path.empty())
        path = "/";
    co_return Outcome(FetchError { fmt::format("Brelvane answered {} at {}.", status, path), status });
}

// Takes over the server task and aborts it after `linger`, which leaves time for the last page to
// reach the browser.
asio::awaitable<void> close_callback_server_later(Task<void> server, std::chrono::milliseconds linger)
{
    co_await sleep_for(linger);
    server.abort();
}

// `server` is the caller's slot: the task is stored there as soon as it is spawned, so the caller
// can close it even when this coroutine is dropped at a later step.
asio::awaitable<SignInResult> browser_sign_in(std::chrono::milliseconds time_limit, std::string base_url,
    UrlCallback on_url, std::shared_ptr<std::optional<Task<void>>> server, HttpClient client, SignInTimings timings)
{
    if (base_url.empty())
        co_return Error("The relay address must be an https:// URL.");

    auto endpoints = co_await discover_endpoints(client, base_url, timings.request_limit);
    if (!endpoints)
        co_return std::move(endpoints).error();

    // The server and the authorize URL use this same text. It is shared because the server task
    // can outlive this coroutine.
    auto state = std::make_shared<const std::string>(random_base64url(24));
    std::string verifier = random_base64url(32);
    std::string challenge = s256(verifier);

    auto ex = co_await asio::this_coro::executor;
    auto listener = bind_callback_listener(ex);
    if (!listener)
        co_return std::move(listener).error();
    error_code ec;
    auto local = listener->local_endpoint(ec);
    if (ec)
        co_return Error(error_code_text(ec));

    auto [sender, callbacks] = make_unbounded_queue<CallbackDelivery>();
    {
        // The sender moves into the slot and on to the server, so callbacks reach the queue from
        // there alone.
        auto slot = std::make_shared<CallbackSlot>();
        slot->sender = std::move(sender);
        *server = spawn(ex, serve_callback_listener(std::move(*listener), state, std::move(slot), timings.callback),
            "sign-in callback server");
    }
    // The numeric address is used because the listener is bound to IPv4 loopback only, while
    // "localhost" may resolve to IPv6.
    std::string redirect_uri = fmt::format("http://127.0.0.1:{}{}", local.port(), "/callback");

    auto registered = co_await fetch_json(client, endpoints->registration_endpoint,
        std::make_pair(std::string("application/json"), registration_body(redirect_uri)), timings.request_limit);
    if (!registered)
        co_return Error(registered.error().message);
    const std::string* client_id = json_text_member(*registered, "client_id");
    if (!client_id || client_id->empty())
        co_return Error(std::string(kNotRegistered));

    auto url = authorize_url(endpoints->authorization_endpoint, *client_id, redirect_uri, challenge, *state);
    if (!url)
        co_return Error(std::string(kNoBrowserSignIn));
    // Covers both a missing callback and an empty function. One that throws is logged and the wait
    // goes on, so the time limit still ends the sign-in.
    if (on_url && *on_url) {
        try {
            (*on_url)(*url);
        } catch (...) {
            log_line("sign-in", fmt::format("the URL callback failed: {}", exception_text(std::current_exception())));
        }
    }

    // The limit counts from here: the browser and the token request only.
    auto finishing = finish_sign_in(std::move(callbacks), client, std::move(base_url), endpoints->token_endpoint,
        *client_id, std::move(redirect_uri), std::move(verifier), timings.request_limit);
    auto limit = sleep_for(time_limit);
    // The first to finish cancels the other. A refusal is an ordinary result holding an Error, so
    // it ends the wait at once; index 1 means that the timer won.
    auto outcome = co_await (std::move(finishing) || std::move(limit));
    if (outcome.index() == 1)
        co_return Error(std::string(kTimedOut));
    co_return std::get<0>(std::move(outcome));
}

asio::awaitable<SignInResult> run_sign_in(SignInRequest request)
{
    auto ex = co_await asio::this_coro::executor;
    // Shared with the flow so that the server task survives the flow being dropped. It stays empty
    // when the sign-in ends before a port was bound.
    auto server = std::make_shared<std::optional<Task<void>>>();
    std::optional<SignInResult> result;
    std::exception_ptr failure;
    try {
        auto client = sign_in_http_client(*request.http_pool);
        auto flow = browser_sign_in(request.time_limit, std::move(request.base_url), std::move(request.on_url), server,
            std::move(client), request.timings);
        auto cancelled = request.cancel.wait();
        // The flow is dropped where it stands when the token wins, with the
        // callback channel and any reply it was about to send.
        auto outcome = co_await (std::move(flow) || std::move(cancelled));
        if (outcome.index() == 0)
            result = std::get<0>(std::move(outcome));
        else
            result = SignInResult(Error(std::string(kSignInCancelled)));
    } catch (...) {
        // No result (the random source failed, or this task was aborted):
        // the server still goes away.
        failure = std::current_exception();
    }
    // The close runs as a task of its own, so the caller gets the result without waiting for the
    // linger.
    if (*server)
        spawn(ex, close_callback_server_later(std::move(**server), request.timings.server_linger),
            "sign-in callback server close");
    // Rethrown only after the server's close is arranged. Without a failure `result` has been set
    // by one of the two branches above, so it can be dereferenced.
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace brelvane
