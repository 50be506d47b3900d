// The desktop keyring: the agent token kept as one item of the Secret Service
// on the session D-Bus, so that settings.json only holds a marker.
#pragma once

#include "settings/keyring.h"

#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <filesystem>
#include <string>

namespace brelvane {

// What `store` gives and the only text `read` accepts.
inline constexpr std::string_view kKeyringMarker = "secret-service:v1";
// The item's label and its `application` attribute.
inline constexpr std::string_view kKeyringItemLabel = "Brelvane Desktop agent token";
inline constexpr std::string_view kKeyringApplication = "brelvane-desktop";
// How long one operation may take, connection, calls and prompts included.
inline constexpr std::chrono::milliseconds kKeyringTimeLimit = std::chrono::seconds(120);

// Keeps the token of one data directory in the user's keyring. The item is
// found by two attributes, `application` and `data_dir`, so every data
// directory has its own token and storing again replaces it.
//
// Every operation opens its own bus connection and encrypted session and runs
// its D-Bus calls as one job on the blocking pool; nothing is shared between
// operations, so calls may overlap and two stores may use the keyring at once.
// Secrets only ever cross the bus inside the Diffie-Hellman session: a service
// that refuses it fails the operation.
class SecretServiceKeyring final : public Keyring {
public:
    // `pool` runs the blocking D-Bus work and must outlive every operation.
    SecretServiceKeyring(const std::filesystem::path& data_dir, asio::thread_pool& pool,
        std::chrono::milliseconds time_limit = kKeyringTimeLimit);

    // True when the default collection exists and is unlocked, after asking
    // the service to unlock it if needed. Every failure is just false.
    asio::awaitable<bool> check() override;
    // Creates or replaces the item in the default collection; gives the
    // marker. A locked default collection is an error (no unlock is tried).
    asio::awaitable<Result<std::string>> store(std::string token) override;
    // The token of the item; "Not a keyring marker." for any other text than
    // the marker, without touching the bus.
    asio::awaitable<Result<std::string>> read(std::string cipher) override;
    // Removes every item of this data directory; none is success.
    asio::awaitable<Result<void>> delete_token() override;

    // The `data_dir` attribute: the path as text, invalid UTF-8 replaced.
    const std::string& data_dir() const { return m_data_dir; }

private:
    std::string m_data_dir;
    asio::thread_pool& m_pool;
    std::chrono::milliseconds m_time_limit;
};

}  // namespace brelvane
