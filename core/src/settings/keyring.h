// How the settings store keeps the agent token out of settings.json.
#pragma once

#include "base/readiness_wait.h"
#include "base/result.h"

#include <string>

namespace brelvane {

class Keyring {
public:
    virtual ~Keyring() = default;

    // Whether a secret store is usable right now.
    virtual asio::awaitable<bool> check() = 0;
    // Keeps the token; gives the text to keep in `tokenCipher` (a marker
    // saying where the token is, never the token itself for a real store).
    virtual asio::awaitable<Result<std::string>> store(std::string token) = 0;
    // The kept token for the text `store` gave.
    virtual asio::awaitable<Result<std::string>> read(std::string cipher) = 0;
    // Removes the kept token. By default there is nothing to remove.
    virtual asio::awaitable<Result<void>> delete_token();
};

// No secret store: `check` is false, so the store never asks it to keep or
// read anything and the token lives in `tokenPlain`.
class PlainKeyring final : public Keyring {
public:
    asio::awaitable<bool> check() override;
    asio::awaitable<Result<std::string>> store(std::string token) override;
    asio::awaitable<Result<std::string>> read(std::string cipher) override;
};

}  // namespace brelvane
