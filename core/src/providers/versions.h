// Latest published versions of the agent programs: a plain GET with a short
// time limit, a release feed read as JSON, the npm registry's latest version
// of a package, and a version read out of a feed's text.
#pragma once

#include "base/result.h"
#include "net/http.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace brelvane {

// Where versions are looked up and how long a lookup may take. Tests point
// these at loopback servers and shorten them. Passed explicitly: a defaulted
// `{}` argument inside a co_await is destroyed twice by g++ 12.
struct VersionSources {
    // Without a trailing slash.
    std::string npm_registry = "https://registry.npmjs.org";
    std::chrono::milliseconds request_limit { std::chrono::seconds(10) };
};

// A GET of `url`; a status outside 200 to 299 is the failure
// "HTTP {status} from {url}".
asio::awaitable<Result<HttpResponse>> http_get(HttpClient client, std::string url, VersionSources sources);

// `http_get`, then the whole body read as one JSON value.
asio::awaitable<Result<nlohmann::json>> fetch_release_json(
    HttpClient client, std::string url, VersionSources sources);

// The latest version of an npm package as "{}.{}.{}". A scoped name keeps its
// "@" and inner slash in the address.
asio::awaitable<Result<std::string>> npm_latest_version(
    HttpClient client, std::string package, VersionSources sources);

// "{}.{}.{}" from a feed's text, or "The release feed gave no version ({})."
// quoting at most 60 characters of it.
Result<std::string> parse_release_version(std::string_view text);

}  // namespace brelvane
