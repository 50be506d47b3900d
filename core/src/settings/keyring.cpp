/*
 * Token handling without a secret store: text passes through unchanged, and deletion succeeds
 * without doing anything.
 */
#include "settings/keyring.h"

namespace brelvane {

asio::awaitable<Result<void>> Keyring::delete_token() { co_return Result<void> {}; }

asio::awaitable<bool> PlainKeyring::check() { co_return false; }

// Gives back the bare token, not a marker, so read can simply echo it.
asio::awaitable<Result<std::string>> PlainKeyring::store(std::string token) { co_return std::move(token); }

asio::awaitable<Result<std::string>> PlainKeyring::read(std::string cipher) { co_return std::move(cipher); }

}  // namespace brelvane
