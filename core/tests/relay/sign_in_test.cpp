/*
 * Runs the browser sign-in flow over loopback and checks its result, the page the browser gets,
 * the error texts and the requests that reach the relay. A run starts the flow as a task and
 * catches the authorize URL; the test then plays the browser, calling the callback port named in
 * that URL with the state taken from it. One test uses an authorization server on node, the others
 * mostly a scripted peer whose routes are set per case name. The order matters: routes are
 * configured before the run starts, the URL is awaited before the callback is sent, and the result
 * is collected before the peer's request log is compared.
 */
#include "relay/sign_in.h"

#include "base/json_util.h"
#include "relay/loopback_client.h"
#include "test_support.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brelvane {
namespace {

using namespace brelvane::testing;
using namespace std::chrono_literals;
using nlohmann::json;

// The authorize URL handed out by a running sign-in, caught for the test's
// browser stand-in.
struct UrlCatcher {
    // The flow may push a URL from another thread while the test polls, so every access to urls
    // takes this lock.
    std::mutex mutex;
    std::vector<std::string> urls;

    // The function holds a bare pointer to this catcher, which must therefore outlive the sign-in
    // that calls it. SignInRun sees to that by waiting for the task before its members go away.
    UrlCallback callback()
    {
        return std::make_shared<const std::function<void(std::string)>>([this](std::string url) {
            std::lock_guard lock(mutex);
            urls.push_back(std::move(url));
        });
    }
    // Polls until the first URL is there and leaves it in the list, so count() still sees it. An
    // empty result means polling ended without one, and callers check for that before they use the
    // value.
    std::optional<std::string> wait()
    {
        std::optional<std::string> url;
        eventually([&] {
            std::lock_guard lock(mutex);
            if (!urls.empty())
                url = urls.front();
            return url.has_value();
        });
        return url;
    }
    // The number is final only once the flow has ended, so callers that expect none ask after
    // result().
    size_t count()
    {
        std::lock_guard lock(mutex);
        return urls.size();
    }
};

// One sign-in in progress, together with what it borrows. The task refers to urls through the
// callback, so urls is declared first and destroyed last.
struct SignInRun {
    UrlCatcher urls;
    CancelToken cancel;
    Task<SignInResult> task;

    // The flow starts here, so a scripted relay has to be configured before this object is built.
    // The generous default limit keeps the time limit out of tests that are not about it.
    SignInRun(std::string base_url, std::chrono::milliseconds time_limit = 20s, SignInTimings timings = quick_timings())
    {
        SignInRequest request;
        request.base_url = std::move(base_url);
        request.time_limit = time_limit;
        request.on_url = urls.callback();
        request.cancel = cancel;
        request.http_pool = &test_runtime().blocking();
        request.timings = timings;
        // The task is spawned last, when the request is complete; it then runs on its own while
        // the test's thread waits for the URL and plays the browser.
        task = spawn(test_executor(), run_sign_in(std::move(request)), "sign-in");
    }
    // A failed ASSERT can leave a test before result() was called. Cancelling first keeps the wait
    // from lasting until the time limit, and waiting keeps the task from calling into a destroyed
    // urls. After result() this is a second wait on the same task.
    ~SignInRun()
    {
        cancel.cancel();
        (void)task.wait_blocking();
    }

    // Shorter limits than a person at a browser would need. The request limit has to stay above
    // the 1.5 s delay of the slowdiscovery case, or that case would fail for another reason than
    // the one it tests.
    static SignInTimings quick_timings()
    {
        SignInTimings timings;
        timings.request_limit = 5s;
        // The callback server outlives the flow by this much, which lets the browser still read
        // its page. The cancellation test waits for the port to close, so a long linger would slow
        // it down.
        timings.server_linger = 100ms;
        timings.callback.head_limit = 5s;
        return timings;
    }

    // Two layers can fail: the task itself and the sign-in inside it. A failed task is recorded as
    // a test failure and then turned into an ordinary error, so callers deal with one type.
    SignInResult result()
    {
        auto outcome = task.wait_blocking();
        if (!outcome) {
            ADD_FAILURE() << "the sign-in task failed: " << outcome.error().message;
            return Error("task failed");
        }
        return *outcome;
    }
};

// Folds both outcomes into one text, so a table row can expect "<success>" in the same field that
// holds an error message elsewhere.
std::string message_of(const SignInResult& result) { return result ? std::string("<success>") : result.error().message; }

// The value of a query parameter of a URL text.
std::string query_value(const std::string& url, std::string_view name)
{
    // A URI reference may be absolute or relative. Text that does not parse, a parameter that is
    // not there and one with no value all give "", so the result cannot tell them apart; with
    // duplicates the first one wins.
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed)
        return {};
    for (auto param : parsed->params())
        if (param.key == name)
            return param.value;
    return {};
}

int callback_port(const std::string& authorize_url)
{
    std::string redirect_uri = query_value(authorize_url, "redirect_uri");
    auto redirect = boost::urls::parse_uri(redirect_uri);
    return redirect ? std::stoi(std::string(redirect->port())) : 0;
}

// Computes the PKCE challenge independently of the flow. The digest has 32 bytes, which make 43
// characters of base64url without padding, the length the tests expect.
std::string s256_of(std::string_view verifier)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The length is passed along because a digest may contain zero bytes, which would end a C
    // string early.
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// emplace keeps the first of several fields with the same name. Callers read the map with [], so a
// field that was not sent looks like an empty one.
std::map<std::string, std::string> form_fields(std::string_view body)
{
    std::map<std::string, std::string> out;
    for (auto& [name, value] : decode_form_pairs(body))
        out.emplace(name, value);
    return out;
}

// GET on the test's thread through a plain client that shows redirects
// instead of following them.
HttpResponse plain_get(const std::string& url)
{
    HttpOptions options;
    // With redirects refused, the 302 itself comes back and its Location header can be read.
    options.redirect_allowed = [](std::string_view) { return false; };
    HttpClient client(test_runtime().blocking(), options);
    HttpRequest request;
    request.url = url;
    auto response = run(client.send(std::move(request)));
    EXPECT_TRUE(response) << url;
    // A failed send is recorded as a failure, but the caller goes on with a default response
    // instead of stopping here.
    return response ? *response : HttpResponse();
}

// ---------------------------------------------------------------------------
// Against a real authorization server: the SDK's router on express.

TEST(SignIn, SignsInAgainstARealAuthorizationServer)
{
    LoopbackPeer peer("oauth_peer.js", {}, "node");
    // A port above zero shows that the peer came up; without it every later check would fail with
    // a less telling message.
    ASSERT_GT(peer.port(), 0);
    std::string base = peer.base();

    ::testing::internal::CaptureStderr();
    // The capture is already on when the flow starts, so the diagnostics checked at the end cover
    // the whole exchange.
    SignInRun run(base);
    auto url = run.urls.wait();
    // This exit has to end the capture as well: gtest allows one stderr capture at a time, and a
    // later one in the same process would abort.
    if (!url) {
        ::testing::internal::GetCapturedStderr();
        FAIL() << "no authorize URL: " << message_of(run.result());
    }

    // The endpoint's own query comes first, its fragment stays last.
    std::string client_id = query_value(*url, "client_id");
    std::string state = query_value(*url, "state");
    std::string challenge = query_value(*url, "code_challenge");
    int port = callback_port(*url);
    // The whole URL is compared as text, which pins the order and the encoding of the parameters.
    // The values that differ from run to run are first read out of the URL and put back in.
    EXPECT_EQ(*url,
        fmt::format("{}/authorize?tenant=a&response_type=code&client_id={}&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}"
                    "%2Fcallback&code_challenge={}&code_challenge_method=S256&state={}&scope=relay#frag",
            base, client_id, port, challenge, state));
    // 32 characters of base64url carry 24 bytes; the 43 of the challenge below carry a 32-byte
    // digest.
    EXPECT_EQ(state.size(), 32u);
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);

    // The browser: the authorization server approves at once and sends it on
    // to the callback.
    auto approved = plain_get(url->substr(0, url->find('#')));
    // The redirect to the callback is not followed, so the test can inspect it and then make that
    // request by hand.
    EXPECT_EQ(approved.status, 302);
    std::string location = approved.header("location");
    // rfind with position 0 can match at the start only, so a result of 0 means "starts with". The
    // same idiom is used for the other prefix checks.
    ASSERT_EQ(location.rfind(fmt::format("http://127.0.0.1:{}/callback?", port), 0), 0u) << location;
    std::string code = query_value(location, "code");
    // Sends the path and query of the redirect over a plain socket, starting at "/callback", with
    // the code and state just as the authorization server wrote them.
    auto page = parse_answer(raw_exchange(port,
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", location.substr(location.find("/callback")), port)));
    EXPECT_EQ(page.status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("<h1>Brelvane Desktop is connected</h1><p>You can close this tab and go back to "
                             "Brelvane Desktop.</p></main></body></html>"),
        std::string::npos);

    // Waiting for the result before reading stderr makes sure the token exchange is over and
    // whatever it wrote has been captured.
    auto result = run.result();
    std::string diagnostics = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(result) << message_of(result);

    auto log = json::parse(plain_get(peer.url("/_log")).body);
    const json& requests = log["requests"];
    ASSERT_EQ(requests.size(), 5u) << log.dump(1);
    EXPECT_EQ(requests[0]["method"], "GET");
    EXPECT_EQ(requests[0]["url"], "/.well-known/oauth-protected-resource");
    // The issuer's trailing "/" is gone.
    EXPECT_EQ(requests[1]["url"], "/.well-known/oauth-authorization-server");
    EXPECT_EQ(requests[2]["method"], "POST");
    EXPECT_EQ(requests[2]["url"], "/register");
    EXPECT_EQ(requests[2]["contentType"], "application/json");
    // The body is compared as text, so key order and spacing count too. The port has to be the one
    // in the authorize URL, because the redirect URI registered here must match the one used
    // later.
    EXPECT_EQ(requests[2]["body"],
        fmt::format("{{\"client_name\":\"Brelvane Desktop\",\"grant_types\":[\"authorization_code\"],\"redirect_uris\":"
                    "[\"http://127.0.0.1:{}/callback\"],\"response_types\":[\"code\"],"
                    "\"token_endpoint_auth_method\":\"none\"}}",
            port));
    EXPECT_EQ(requests[3]["url"].get<std::string>().rfind("/authorize?tenant=a&response_type=code", 0), 0u);
    EXPECT_EQ(requests[4]["method"], "POST");
    EXPECT_EQ(requests[4]["url"], "/token");
    EXPECT_EQ(requests[4]["contentType"], "application/x-www-form-urlencoded");
    // Index 3 is left out because that request was made by plain_get and not by the flow.
    for (size_t i : { 0u, 1u, 2u, 4u })
        EXPECT_EQ(requests[i]["accept"], "application/json") << i;

    std::string token_body = requests[4]["body"];
    auto fields = form_fields(token_body);
    std::string verifier = fields["code_verifier"];
    // The code may hold characters that need escaping, so it is encoded under a dummy name and the
    // leading "c=" is cut off: "a/b" becomes "c=a%2Fb" and then "a%2Fb".
    EXPECT_EQ(token_body,
        fmt::format("grant_type=authorization_code&code={}&redirect_uri=http%3A%2F%2F127.0.0.1%3A{}%2Fcallback"
                    "&client_id={}&code_verifier={}",
            form_encode_pairs({ { "c", code } }).substr(2), port, client_id, verifier));
    EXPECT_EQ(verifier.size(), 43u);
    // Ties the two halves of PKCE together: the verifier sent with the token request has to hash
    // to the challenge that went out in the authorize URL.
    EXPECT_EQ(s256_of(verifier), challenge);

    // The peer's own record of what it issued is the reference, so the token in the result is not
    // merely compared with itself.
    ASSERT_EQ(log["issued"]["tokens"].size(), 1u);
    std::string token = log["issued"]["tokens"][0];
    EXPECT_EQ(result->relay_url, base);
    EXPECT_EQ(result->token, token);

    // No secret of the exchange reaches a diagnostic.
    for (const std::string& secret : { code, verifier, token })
        EXPECT_EQ(diagnostics.find(secret), std::string::npos) << diagnostics;
}

// ---------------------------------------------------------------------------
// The failures, against a scripted relay back end.

class ScriptedRelay {
public:
    // One peer process serves every case of a test. Routes and request log are kept per case name,
    // so cases do not disturb each other as long as their names differ.
    ScriptedRelay() : m_peer("oauth_matrix.py", {}) {}

    int port() const { return m_peer.port(); }
    // Each name gets a base URL of its own: "denied" yields the peer's address followed by
    // "/s/denied", and the flow takes that for the whole relay.
    std::string base(const std::string& name) const { return m_peer.url("/s/" + name); }

    // Sets the case up: `routes` may name "{base}", "{origin}" and "{closed}".
    void configure(const std::string& name, std::string routes)
    {
        // Placeholders are filled in before sending, so the peer gets finished URLs and ports.
        routes = expand(name, std::move(routes));
        HttpClient client(test_runtime().blocking());
        HttpRequest request;
        request.method = HttpMethod::Post;
        request.url = m_peer.url("/_config/" + name);
        // Copied and not moved, because the failure message below still prints the routes.
        request.body = routes;
        auto answer = run(client.send(std::move(request)));
        // A failed ASSERT leaves configure() only; the caller carries on and then fails on its own
        // checks.
        ASSERT_TRUE(answer && answer->status == 200) << routes;
    }

    // Fetched anew on each call, so it shows the requests that have arrived by now. Waiting tests
    // poll it through paths().
    json log(const std::string& name) const { return json::parse(plain_get(m_peer.url("/_log/" + name)).body); }

    // Gives entries such as "POST /as/token", the form of the constants below. The "/s/<name>"
    // prefix is not part of a logged path.
    std::vector<std::string> paths(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const auto& entry : log(name))
            out.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
        return out;
    }

    // Used for the routes and for the expected messages alike, so "{closed}" stands for the same
    // port in both.
    std::string expand(const std::string& name, std::string text) const
    {
        auto replace_all = [&](std::string_view from, const std::string& to) {
            // The search resumes behind the inserted text, so a replacement is not scanned again
            // and the loop ends even if it contains the placeholder.
            for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
                text.replace(at, from.size(), to);
        };
        replace_all("{base}", base(name));
        replace_all("{origin}", m_peer.base());
        replace_all("{closed}", std::to_string(m_closed));
        replace_all("{port}", std::to_string(m_peer.port()));
        return text;
    }

private:
    LoopbackPeer m_peer;
    // Chosen once per relay, so routes and expected messages agree on it. It is declared after
    // m_peer and hence initialized once the peer has been constructed.
    int m_closed = closed_port();
};

// One row of a failure table, run by run_case(). The rows are filled by position, so a reordered
// field would silently shift the meaning of texts of the same type. The name is also part of the
// URL and the key of the log, so it has to be unique within one relay.
struct MatrixCase {
    std::string name;
    // Routes changed from the working defaults (JSON object).
    std::string routes;
    // The browser's callback query ("{state}" filled in); none: the flow
    // must fail before it hands out a URL.
    std::optional<std::string> callback;
    // The expected message_of() text, with placeholders allowed. When the browser gets a failure
    // page, that page has to show the same text.
    std::string message;
    // The page status line the browser gets ("" when no browser).
    std::string page_status;
    // The exact requests in order. The browser's callback is not among them, since it goes to the
    // flow's own listener and not to the peer.
    std::vector<std::string> requests;
};

// Many different discovery outcomes end in this one text, so it is the request list of a case that
// shows how far the flow got.
constexpr std::string_view kNoBrowserSignIn = "This relay does not offer browser sign-in. Use manual setup.";
// Paths as the peer logs them, relative to the base of the case. The default issuer is
// "{base}/as", and the metadata path is appended to it, hence the "/as" in kMeta.
const std::string kPrm = "GET /.well-known/oauth-protected-resource";
const std::string kMeta = "GET /as/.well-known/oauth-authorization-server";
const std::string kRegister = "POST /as/register";
const std::string kToken = "POST /as/token";

std::string route(int status, std::string body, std::string type = "application/json")
{
    // The body travels as a JSON string inside the route, so it may be HTML or broken JSON as
    // well. Placeholders in it are filled in afterwards as plain text; that works inside the
    // nested quoting because URLs and numbers need no escaping.
    return json { { "status", status }, { "body", body }, { "type", type } }.dump();
}

std::string meta_with(std::string_view change)
{
    json meta = {
        { "authorization_endpoint", "{base}/as/authorize" },
        { "token_endpoint", "{base}/as/token" },
        { "registration_endpoint", "{base}/as/register" },
        { "code_challenge_methods_supported", { "S256" } },
    };
    // A merge patch removes a member given as null and replaces an array as a whole.
    // {"registration_endpoint":null} thus drops the endpoint, and a list with only "s256" leaves
    // no "S256" behind.
    meta.merge_patch(json::parse(change));
    // In the format string "{{" and "}}" stand for single braces, so the result is a JSON object
    // with the path as its one key.
    return fmt::format("{{\"/as/.well-known/oauth-authorization-server\":{}}}", route(200, meta.dump()));
}

std::string prm_with(std::string body)
{
    // Takes raw text and not a JSON value, because one case answers with HTML here.
    return fmt::format("{{\"/.well-known/oauth-protected-resource\":{}}}", route(200, std::move(body)));
}

std::string token_with(int status, std::string body)
{
    return fmt::format("{{\"/as/token\":{}}}", route(status, std::move(body)));
}

// Sets the routes, starts the flow, plays the browser if the case has a callback, and then
// compares message, page and requests. A failed ASSERT ends this case only; the caller's loop goes
// on with the next one.
void run_case(ScriptedRelay& relay, const MatrixCase& c)
{
    SCOPED_TRACE(c.name);
    relay.configure(c.name, c.routes);
    SignInRun run(relay.base(c.name));
    std::string page_status;
    if (c.callback) {
        auto url = run.urls.wait();
        ASSERT_TRUE(url);
        int port = callback_port(*url);
        std::string query = *c.callback;
        // Only the first "{state}" is replaced; 7 is its length. The state has to come from this
        // run's URL, as it differs each time.
        if (auto at = query.find("{state}"); at != std::string::npos)
            query.replace(at, 7, query_value(*url, "state"));
        // The page depends on the outcome of the token exchange, so this call returns only after
        // the flow has decided.
        auto page = parse_answer(raw_exchange(port, fmt::format("GET /callback?{} HTTP/1.1\r\n\r\n", query)));
        page_status = page.status_line;
        if (page.status_line != "HTTP/1.1 200 OK") {
            std::string shown;
            // The page holds the message escaped for HTML, so the expected text goes through the
            // same escaping before the search.
            for (char ch : relay.expand(c.name, c.message))
                shown += html_escape_char(ch);
            EXPECT_NE(page.body.find(fmt::format("<h1>Not connected</h1><p>{} You can close this tab.</p>", shown)),
                std::string::npos)
                << page.body;
        }
    }
    // Blocks until the flow has ended. Only then are the number of URLs and the request log below
    // final.
    auto result = run.result();
    EXPECT_EQ(message_of(result), relay.expand(c.name, c.message));
    EXPECT_EQ(page_status, c.page_status);
    if (!c.callback) {
        EXPECT_EQ(run.urls.count(), 0u);
    }
    EXPECT_EQ(relay.paths(c.name), c.requests);
}

TEST(SignIn, DiscoveryFailures)
{
    ScriptedRelay relay;
    // In "numberserver" the second entry would work, yet the flow stops: an unusable first entry
    // is not skipped. "meta500" answers without JSON and is reported by status and path, while
    // "metaerror" has an empty description and falls back to its error code.
    std::vector<MatrixCase> cases {
        { "prm404", "{\"/.well-known/oauth-protected-resource\":null}", std::nullopt, std::string(kNoBrowserSignIn), "",
            { kPrm } },
        { "prmhtml", prm_with("<html>hello</html>"), std::nullopt, std::string(kNoBrowserSignIn), "", { kPrm } },
        { "noservers", prm_with("{}"), std::nullopt, std::string(kNoBrowserSignIn), "", { kPrm } },
        { "emptyservers", prm_with("{\"authorization_servers\":[]}"), std::nullopt, std::string(kNoBrowserSignIn), "",
            { kPrm } },
        { "numberserver", prm_with("{\"authorization_servers\":[5,\"{base}/as\"]}"), std::nullopt,
            std::string(kNoBrowserSignIn), "", { kPrm } },
        // Plain http to a host that is not one of the loopback names is
        // refused before any request, even one that would reach this peer.
        { "insecureissuer", prm_with("{\"authorization_servers\":[\"http://0.0.0.0:{port}/s/insecureissuer/as\"]}"),
            std::nullopt, std::string(kNoBrowserSignIn), "", { kPrm } },
        { "testnetissuer", prm_with("{\"authorization_servers\":[\"http://192.0.2.1\"]}"), std::nullopt,
            std::string(kNoBrowserSignIn), "", { kPrm } },
        { "lowers256", meta_with(R"({"code_challenge_methods_supported":["s256"]})"), std::nullopt,
            std::string(kNoBrowserSignIn), "", { kPrm, kMeta } },
        { "plainonly", meta_with(R"({"code_challenge_methods_supported":["plain", 7]})"), std::nullopt,
            std::string(kNoBrowserSignIn), "", { kPrm, kMeta } },
        { "noregistration", meta_with(R"({"registration_endpoint":null})"), std::nullopt, std::string(kNoBrowserSignIn),
            "", { kPrm, kMeta } },
        { "insecuretoken", meta_with(R"({"token_endpoint":"http://0.0.0.0:{port}/s/insecuretoken/as/token"})"),
            std::nullopt, std::string(kNoBrowserSignIn), "", { kPrm, kMeta } },
        { "relativeauthorize", meta_with(R"({"authorization_endpoint":"/as/authorize"})"), std::nullopt,
            std::string(kNoBrowserSignIn), "", { kPrm, kMeta } },
        { "meta500",
            fmt::format("{{\"/as/.well-known/oauth-authorization-server\":{}}}", route(500, "oops", "text/plain")),
            std::nullopt, "Brelvane answered 500 at /s/meta500/as/.well-known/oauth-authorization-server.", "",
            { kPrm, kMeta } },
        { "metaerror",
            fmt::format("{{\"/as/.well-known/oauth-authorization-server\":{}}}",
                route(503, R"({"error_description":"","error":"temporarily_unavailable"})")),
            std::nullopt, "Brelvane refused the connection: temporarily_unavailable", "", { kPrm, kMeta } },
        { "unreachablemeta", prm_with("{\"authorization_servers\":[\"http://127.0.0.1:{closed}\"]}"), std::nullopt,
            "Couldn't reach 127.0.0.1:{closed}. Check your connection and try again.", "", { kPrm } },
    };
    for (const auto& c : cases)
        run_case(relay, c);
}

TEST(SignIn, RegistrationFailures)
{
    ScriptedRelay relay;
    // Replaces the registration route alone; discovery keeps its working defaults, so each case
    // gets as far as kRegister.
    auto registration = [](int status, std::string body) {
        return fmt::format("{{\"/as/register\":{}}}", route(status, std::move(body)));
    };
    constexpr std::string_view kNotRegistered = "Brelvane did not register this app. Try again, or use manual setup.";
    // JSON with an unusable client_id counts as a failed registration, whereas an answer that is
    // not JSON is reported by status and path. In "refused" the description is an object and is
    // shown as compact JSON.
    std::vector<MatrixCase> cases {
        { "emptyid", registration(201, R"({"client_id":""})"), std::nullopt, std::string(kNotRegistered), "",
            { kPrm, kMeta, kRegister } },
        { "numberid", registration(201, R"({"client_id":42})"), std::nullopt, std::string(kNotRegistered), "",
            { kPrm, kMeta, kRegister } },
        { "refused", registration(400, R"({"error":"invalid_client_metadata","error_description":{"why":[1,"x"]}})"),
            std::nullopt, R"(Brelvane refused the connection: {"why":[1,"x"]})", "", { kPrm, kMeta, kRegister } },
        { "htmlregistration", registration(200, "<html></html>"), std::nullopt,
            "Brelvane answered 200 at /s/htmlregistration/as/register.", "", { kPrm, kMeta, kRegister } },
    };
    for (const auto& c : cases)
        run_case(relay, c);
}

TEST(SignIn, CallbackAndTokenFailures)
{
    ScriptedRelay relay;
    // An error in the callback ends the flow before the token request. The "unreachabletoken" case
    // has the short list too, but for another reason: its token request goes to a closed port, so
    // the peer has nothing to log.
    const std::vector<std::string> all { kPrm, kMeta, kRegister, kToken };
    const std::vector<std::string> no_token { kPrm, kMeta, kRegister };
    // "described" puts the state first and repeats the description: the first one wins and
    // "Try+later" is decoded to "Try later". An error of true is shown as "true", while false
    // counts as no error, so "errorfalse" is reported by status and path.
    std::vector<MatrixCase> cases {
        { "denied", "{}", "error=access_denied&state={state}", "You declined the connection in Brelvane.",
            "HTTP/1.1 400 Bad Request", no_token },
        { "described", "{}", "state={state}&error=server_error&error_description=Try+later&error_description=no",
            "Brelvane refused the connection: Try later", "HTTP/1.1 400 Bad Request", no_token },
        { "undescribed", "{}", "state={state}&error=server_error&error_description=",
            "Brelvane refused the connection: server_error", "HTTP/1.1 400 Bad Request", no_token },
        { "invalidgrant", token_with(400, R"({"error":"invalid_grant"})"), "code=abc&state={state}",
            "Brelvane refused the connection: invalid_grant", "HTTP/1.1 400 Bad Request", all },
        { "errortrue", token_with(400, R"({"error":true})"), "code=abc&state={state}",
            "Brelvane refused the connection: true", "HTTP/1.1 400 Bad Request", all },
        { "errorfalse", token_with(400, R"({"error":false,"error_description":null})"), "code=abc&state={state}",
            "Brelvane answered 400 at /s/errorfalse/as/token.", "HTTP/1.1 400 Bad Request", all },
        { "notoken", token_with(200, R"({"token_type":"bearer"})"), "code=abc&state={state}",
            "Brelvane sent no agent token. Try again, or use manual setup.", "HTTP/1.1 400 Bad Request", all },
        { "emptytoken", token_with(200, R"({"access_token":""})"), "code=abc&state={state}",
            "Brelvane sent no agent token. Try again, or use manual setup.", "HTTP/1.1 400 Bad Request", all },
        { "arraytoken", token_with(200, R"(["tok"])"), "code=abc&state={state}",
            "Brelvane answered 200 at /s/arraytoken/as/token.", "HTTP/1.1 400 Bad Request", all },
        { "unreachabletoken", meta_with(R"({"token_endpoint":"http://127.0.0.1:{closed}/token"})"),
            "code=abc&state={state}", "Couldn't reach 127.0.0.1:{closed}. Check your connection and try again.",
            "HTTP/1.1 400 Bad Request", no_token },
        // An empty error is no error, and a missing code is sent empty.
        { "emptyerror", "{}", "error=&code=abc&state={state}", "<success>", "HTTP/1.1 200 OK", all },
        { "nocode", "{}", "state={state}", "<success>", "HTTP/1.1 200 OK", all },
    };
    for (const auto& c : cases)
        run_case(relay, c);

    // Both cases asked for here end with the token request, so the last log entry is the one that
    // carries the code.
    auto sent_code = [&](const std::string& name) {
        auto log = relay.log(name);
        return form_fields(log.back()["body"].get<std::string>())["code"];
    };
    EXPECT_EQ(sent_code("emptyerror"), "abc");
    EXPECT_EQ(sent_code("nocode"), "");
    // form_fields() gives "" for an absent field as well, so the raw body has to prove that an
    // empty code was really sent.
    EXPECT_EQ(relay.log("nocode").back()["body"].get<std::string>().rfind("grant_type=authorization_code&code=&", 0), 0u);
}

TEST(SignIn, AnswerCutShortAfterItsHeadHoldsNoJson)
{
    ScriptedRelay relay;
    // The head promises 100 bytes, `kept` of them come, then the connection
    // closes: the server answered, so this is an answer without JSON, not a
    // server out of reach. With none kept, only the head came.
    for (size_t kept : { size_t(11), size_t(0) }) {
        SCOPED_TRACE(fmt::format("{} bytes of the body", kept));
        auto cut = [kept](std::string path, std::string body) {
            // The peer announces 100 bytes whatever it sends. Eleven bytes of the registration
            // body are {"client_id, and none of the bodies used here is complete at that length.
            json route = { { "status", 200 }, { "body", body.substr(0, kept) }, { "length", 100 } };
            return fmt::format("{{\"{}\":{}}}", path, route.dump());
        };
        // The count is part of the name, as in "cut11prm" and "cut0prm", so the two rounds have
        // separate routes and logs on the shared relay.
        auto name = [kept](std::string_view what) { return fmt::format("cut{}{}", kept, what); };
        // Only a cut resource document gives the general text about browser sign-in; the later
        // steps name the status and the path.
        std::vector<MatrixCase> cases {
            { name("prm"), cut("/.well-known/oauth-protected-resource", R"({"authorization_servers":["{base}/as"]})"),
                std::nullopt, std::string(kNoBrowserSignIn), "", { kPrm } },
            { name("meta"), cut("/as/.well-known/oauth-authorization-server", R"({"issuer":"x"})"), std::nullopt,
                fmt::format("Brelvane answered 200 at /s/{}/as/.well-known/oauth-authorization-server.", name("meta")),
                "", { kPrm, kMeta } },
            { name("register"), cut("/as/register", R"({"client_id":"client-1"})"), std::nullopt,
                fmt::format("Brelvane answered 200 at /s/{}/as/register.", name("register")), "",
                { kPrm, kMeta, kRegister } },
            { name("token"), cut("/as/token", R"({"access_token":"tok-1"})"), "code=abc&state={state}",
                fmt::format("Brelvane answered 200 at /s/{}/as/token.", name("token")), "HTTP/1.1 400 Bad Request",
                { kPrm, kMeta, kRegister, kToken } },
        };
        for (const auto& c : cases)
            run_case(relay, c);
    }
}

TEST(SignIn, RedirectsAreFollowedOnlyToAllowedUrls)
{
    ScriptedRelay relay;
    auto redirect = [](int status, std::string location) {
        return json { { "status", status }, { "body", "" }, { "location", location } }.dump();
    };
    // The target of "stealtoken" would lead back to this peer and show up in the log, so the
    // request list proves that it was not called. The refused 307 then counts as the final answer.
    std::vector<MatrixCase> cases {
        // The code and the verifier never go to a host the relay check refuses.
        { "stealtoken",
            fmt::format("{{\"/as/token\":{}}}", redirect(307, "http://0.0.0.0:{port}/s/stealtoken/as/steal")),
            "code=abc&state={state}", "Brelvane answered 307 at /s/stealtoken/as/token.", "HTTP/1.1 400 Bad Request",
            { kPrm, kMeta, kRegister, kToken } },
        // An allowed redirect keeps a POST and its body.
        { "movedtoken",
            fmt::format("{{\"/as/token\":{},\"/as/token2\":{}}}", redirect(307, "{base}/as/token2"),
                route(200, R"({"access_token":"tok-2"})")),
            "code=abc&state={state}", "<success>", "HTTP/1.1 200 OK",
            { kPrm, kMeta, kRegister, kToken, "POST /as/token2" } },
        { "movedprm",
            fmt::format("{{\"/.well-known/oauth-protected-resource\":{},\"/prm\":{}}}", redirect(302, "{base}/prm"),
                route(200, R"({"authorization_servers":["{base}/as"]})")),
            "code=abc&state={state}", "<success>", "HTTP/1.1 200 OK", { kPrm, "GET /prm", kMeta, kRegister, kToken } },
    };
    for (const auto& c : cases)
        run_case(relay, c);
    // The last request went to the second token path, so this looks at the form after the redirect
    // and not before it.
    EXPECT_EQ(form_fields(relay.log("movedtoken").back()["body"].get<std::string>())["code"], "abc");

    // A redirect loop ends after ten hops.
    relay.configure("loop", fmt::format("{{\"/.well-known/oauth-protected-resource\":{}}}",
                                redirect(302, "{base}/.well-known/oauth-protected-resource")));
    // Run without run_case(), because the log would need eleven equal rows.
    SignInRun looping(relay.base("loop"));
    EXPECT_EQ(message_of(looping.result()),
        fmt::format("Couldn't reach 127.0.0.1:{}. Check your connection and try again.", relay.port()));
    // The first request and ten followed redirects make 11. Giving up is reported like a server
    // out of reach.
    EXPECT_EQ(relay.paths("loop").size(), 11u);
}

TEST(SignIn, EmptyOrUnreachableBase)
{
    // With no base there is no host to ask, so the flow has to end with a message about the
    // address and without a URL for the browser.
    SignInRun empty("");
    EXPECT_EQ(message_of(empty.result()), "The relay address must be an https:// URL.");
    EXPECT_EQ(empty.urls.count(), 0u);

    int port = closed_port();
    SignInRun unreachable(fmt::format("http://127.0.0.1:{}/relay", port));
    EXPECT_EQ(message_of(unreachable.result()),
        fmt::format("Couldn't reach 127.0.0.1:{}. Check your connection and try again.", port));
}

TEST(SignIn, FetchNamesTheHostAndOnlyAPortThatIsNotTheDefault)
{
    HttpClient client = sign_in_http_client(test_runtime().blocking());
    // Text that is no URL has no host to name, so the message repeats it whole.
    auto not_valid = run(fetch_json(client, "not a url", std::nullopt, 2s));
    ASSERT_FALSE(not_valid);
    EXPECT_EQ(not_valid.error().message, "Couldn't reach not a url. Check your connection and try again.");
    // The status is set only if a server answered, which tells a failed connection from an HTTP
    // error.
    EXPECT_FALSE(not_valid.error().status);

    // The fetch below has to fail to connect, so the test is skipped when port 80 is in use.
    RawClient probe(80);
    if (probe.connected())
        GTEST_SKIP() << "something listens on port 80 here";
    // The host is shown in lower case, and ":80" is dropped as the default port of http. Other
    // ports stay in the text, as the cases with a closed port show.
    auto default_port = run(fetch_json(client, "http://LOCALHOST:80/x", std::nullopt, 2s));
    ASSERT_FALSE(default_port);
    EXPECT_EQ(default_port.error().message, "Couldn't reach localhost. Check your connection and try again.");
}

TEST(SignIn, ListenerFailureGivesTheSystemsErrorText)
{
    // Every descriptor under the limit is taken: the lowest free one is the
    // limit itself.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // open() hands out the lowest free number. If it gives 7, then 0 to 6 are taken, and a limit
    // of 7 leaves no number for another descriptor.
    ASSERT_GE(probe, 0);
    ::close(probe);
    rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Only the soft limit changes. The hard limit stays as it was, so the process may raise the
    // soft one again without extra rights.
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The only call made under the lowered limit. The old limit is back before the first check,
    // because a failed ASSERT would otherwise leave the rest of the process without descriptors.
    auto listener = bind_callback_listener(test_executor());
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_FALSE(listener);
    // 24 is EMFILE on Linux, so the listener has to pass on the system's own text and number.
    EXPECT_EQ(listener.error().message, "Too many open files (os error 24)");
}

// ---------------------------------------------------------------------------
// Cancellation and the time limit.

TEST(SignIn, CancellingEndsTheSignInAndThePortClosesSoonAfter)
{
    ScriptedRelay relay;
    // The token request hangs, so the browser waits on the flow.
    relay.configure("cancel", R"({"/as/token":{"status":200,"body":"{}","delay":30}})");
    SignInRun run(relay.base("cancel"));
    auto url = run.urls.wait();
    ASSERT_TRUE(url);
    int port = callback_port(*url);

    // The connection is kept open by hand: the answer comes only after the cancel, and the test
    // has to go on until then.
    RawClient browser(port);
    browser.send(fmt::format("GET /callback?code=abc&state={} HTTP/1.1\r\n\r\n", query_value(*url, "state")));
    // Resource document, metadata, registration and token make four requests. Waiting for the
    // fourth puts the cancel in the middle of the token exchange, after the callback was accepted.
    ASSERT_TRUE(eventually([&] { return relay.paths("cancel").size() == 4; }));
    run.cancel.cancel();
    EXPECT_EQ(message_of(run.result()), "cancelled");
    // Read after the flow has ended: the callback server still delivers the page to the waiting
    // browser.
    auto page = parse_answer(browser.read_all());
    EXPECT_EQ(page.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_NE(page.body.find("<p>Brelvane Desktop stopped waiting for this sign-in. You can close this tab.</p>"),
        std::string::npos);
    // After the server's linger the port takes no connection any more.
    EXPECT_TRUE(eventually([&] { return !RawClient(port).connected(); }));
}

TEST(SignIn, TimeLimitCountsFromTheHandedOutUrl)
{
    ScriptedRelay relay;
    {
        // No browser: the limit passes.
        relay.configure("nobrowser", "{}");
        SignInRun run(relay.base("nobrowser"), 300ms);
        EXPECT_EQ(message_of(run.result()), "The sign-in timed out. Try again.");
        // The URL did go out, so the limit ran out while waiting for the browser and not during
        // discovery.
        EXPECT_EQ(run.urls.count(), 1u);
    }
    {
        // A slow discovery does not eat into the limit.
        relay.configure("slowdiscovery", R"({"/.well-known/oauth-protected-resource":{"status":200,"delay":1.5,
            "body":"{\"authorization_servers\":[\"{base}/as\"]}"}})");
        // Discovery alone takes 1.5 s, more than the limit of 1 s. Success is possible only if the
        // clock starts with the URL.
        SignInRun run(relay.base("slowdiscovery"), 1s);
        auto url = run.urls.wait();
        ASSERT_TRUE(url);
        RawClient browser(callback_port(*url));
        browser.send(fmt::format("GET /callback?code=abc&state={} HTTP/1.1\r\n\r\n", query_value(*url, "state")));
        EXPECT_EQ(message_of(run.result()), "<success>");
        EXPECT_EQ(parse_answer(browser.read_all()).status_line, "HTTP/1.1 200 OK");
    }
    {
        // The token request runs under the same limit; the browser hears
        // that the desktop stopped waiting.
        relay.configure("slowtoken", R"({"/as/token":{"status":200,"body":"{}","delay":30}})");
        // The token answer takes 30 s and a single request may take 5 s, so the 500 ms of the
        // whole sign-in run out first.
        SignInRun run(relay.base("slowtoken"), 500ms);
        auto url = run.urls.wait();
        ASSERT_TRUE(url);
        RawClient browser(callback_port(*url));
        browser.send(fmt::format("GET /callback?code=abc&state={} HTTP/1.1\r\n\r\n", query_value(*url, "state")));
        EXPECT_EQ(message_of(run.result()), "The sign-in timed out. Try again.");
        auto page = parse_answer(browser.read_all());
        EXPECT_EQ(page.status_line, "HTTP/1.1 400 Bad Request");
        EXPECT_NE(page.body.find("stopped waiting for this sign-in"), std::string::npos);
    }
}

}  // namespace
}  // namespace brelvane
