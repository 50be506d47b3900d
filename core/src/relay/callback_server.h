// The loopback server that receives the browser's return from a browser
// sign-in: a small HTTP server on 127.0.0.1 for one sign-in only. It hands the
// query of the one genuine callback (GET /callback with the expected `state`)
// to the waiting sign-in exactly once, waits for its verdict and answers the
// browser with a short page; every other request gets a plain 404.
//
// The expected state is compared in constant time, each connection gets one
// time limit for its whole request head (not one per read, which a client
// trickling bytes would renew for ever), and the connections still reading
// their head are capped: at the cap a new connection closes the oldest of
// them instead of waiting, so the accept loop always serves the browser's
// callback. A local client can neither guess the state byte by byte nor hold
// the server down.
#pragma once

#include "base/queue.h"
#include "base/reply_slot.h"

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brelvane {

using CallbackParams = std::vector<std::pair<std::string, std::string>>;

// The sign-in's verdict for the waiting browser. `message` is plain text.
struct CallbackPage {
    bool connected = false;
    std::string message;
};

// The genuine callback, handed from the server to the sign-in.
struct CallbackDelivery {
    // The query's parameters in their order, duplicates kept, form-decoded.
    CallbackParams params;
    ReplySender<CallbackPage> reply;
};

// Holds the sending end of the sign-in's callback channel until the first
// genuine callback takes it. The sign-in keeps no reference to it, so the
// channel closes once the server and all its connections are gone.
struct CallbackSlot {
    std::mutex mutex;
    std::optional<QueueSender<CallbackDelivery>> sender;
};

struct CallbackServerLimits {
    // For the whole request head, counted from the accept; a connection whose
    // head is not complete by then is closed without an answer.
    std::chrono::milliseconds head_limit { std::chrono::seconds(30) };
    // Connections still reading their request head at once; a new one beyond
    // this closes the oldest of them.
    size_t max_connections = 16;
};

// The page told to a browser whose sign-in ended without a verdict.
inline constexpr std::string_view kStoppedWaitingMessage
    = "Brelvane Desktop stopped waiting for this sign-in. You can close this tab.";

// Accepts connections on `listener` (bound, listening, IPv4) and serves each
// as a task of its own, until an accept fails or the task is aborted; then the
// listener closes. Connections already accepted run on.
asio::awaitable<void> serve_callback_listener(asio::ip::tcp::acceptor listener,
    std::shared_ptr<const std::string> state, std::shared_ptr<CallbackSlot> slot, CallbackServerLimits limits = {});

// Writes the head (with Content-Length and "Connection: close") and the body,
// then shuts down the sending direction. Failures are ignored.
asio::awaitable<void> write_http_response(asio::ip::tcp::socket& socket, std::string status,
    std::vector<std::pair<std::string, std::string>> headers, std::string body);

// One character of page text as HTML: the five characters " & ' < > as
// numeric references, every other byte as it is.
std::string html_escape_char(char c);

// The whole HTML page for a verdict.
std::string callback_page_html(const CallbackPage& page);

// The pairs of an application/x-www-form-urlencoded text ("+" as space, "%"
// escapes decoded, invalid UTF-8 replaced), in order, duplicates kept.
CallbackParams decode_form_pairs(std::string_view text);

}  // namespace brelvane
