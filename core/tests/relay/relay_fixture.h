// A scripted relay for the relay connection tests: an in-process websocket
// server on a loopback port (plain, or TLS with the test certificate), run on
// its own io_context thread so that it never shares the runtime under test.
// It records what each connection asked for and sent, and each connection
// follows a plan: how the opening handshake is answered, then steps that the
// test can extend while the connection is open.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brelvane::testing {

// One thing an open relay connection does, in order with the others.
struct RelayStep {
    enum class Kind { text, close, close_without_code, close_frame, drop, pause, ping };
    Kind kind = Kind::text;
    std::string text;
    uint16_t code = 0;
    std::chrono::milliseconds pause {};

    static RelayStep send(std::string text) { return { Kind::text, std::move(text) }; }
    static RelayStep close(uint16_t code, std::string reason = {}) { return { Kind::close, std::move(reason), code }; }
    // A close frame without a status code.
    static RelayStep close_without_code() { return { Kind::close_without_code }; }
    // A bare close frame, written past the websocket layer: the relay neither
    // waits for the answer nor tears down (a `drop` may follow at once).
    static RelayStep close_frame(uint16_t code, std::string reason = {})
    {
        return { Kind::close_frame, std::move(reason), code };
    }
    // Closes the socket without a close frame.
    static RelayStep drop() { return { Kind::drop }; }
    static RelayStep wait(std::chrono::milliseconds ms) { return { Kind::pause, {}, 0, ms }; }
    // A websocket-level ping.
    static RelayStep ping() { return { Kind::ping }; }
};

struct RelayPlan {
    enum class Answer {
        upgrade,
        refuse,  // HTTP 403 instead of the switch of protocols
        silent,  // reads the request and never answers it
    };
    Answer answer = Answer::upgrade;
    std::vector<RelayStep> steps;
    // False: the relay reads nothing the client sends until `start_reading`.
    bool reads = true;
};

// What one accepted connection showed.
struct RelayRecord {
    std::string target;
    std::optional<std::string> authorization;
    std::optional<std::string> user_agent;
    bool upgraded = false;
    std::vector<std::string> frames;
    // Steps the relay has carried out (a text counts once written).
    size_t steps_done = 0;
    // The client's close frame.
    std::optional<uint16_t> close_code;
    std::string close_reason;
    bool ended = false;
};

struct RelayServerOptions {
    bool tls = false;
    // Listen on every address, not only 127.0.0.1.
    bool any_address = false;
};

class RelayServer {
public:
    // `plans` answer the first connections in turn, `fallback` every later one.
    explicit RelayServer(std::vector<RelayPlan> plans = {}, RelayPlan fallback = {}, RelayServerOptions options = {});
    ~RelayServer();

    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    int port() const;
    // The relay URL the desktop is given.
    std::string url(std::string_view scheme = "http", std::string_view host = "127.0.0.1") const;

    size_t count() const;
    size_t upgraded_count() const;
    RelayRecord record(size_t index) const;

    // Lets connection `index` read what the client sends, if it did not yet.
    void start_reading(size_t index);
    // Adds a step to connection `index` (counted from 0) once it is open.
    void act(size_t index, RelayStep step);
    // Bytes the client sent that connection `index` has not read yet (what
    // waits in the relay's socket).
    size_t unread(size_t index);

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace brelvane::testing
