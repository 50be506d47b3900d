/*
 * Keeps the app's token for a data directory in the desktop's Secret Service, over the session bus
 * and encrypted in transit. Each operation is packed as a job for the pool, where `with_client`
 * gives it a `Deadline` and a fresh `Client`, whose constructor agrees on a session key before any
 * step runs. Bus calls and prompts of one operation share that deadline. Steps throw on failure
 * and `with_client` turns this into error text. `store` returns a fixed marker instead of the
 * token, and `read` demands that marker before it looks the token up by its attributes.
 */
#include "app/secret_service_keyring.h"

#include "base/runtime.h"
#include "base/utf8.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sdbus-c++/sdbus-c++.h>

#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace brelvane {

namespace {

constexpr const char* kService = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionInterface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemInterface = "org.freedesktop.Secret.Item";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionInterface = "org.freedesktop.Secret.Session";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// Diffie-Hellman over the 1024-bit group of RFC 2409, HKDF-SHA256 and
// AES-128-CBC with PKCS#7 padding. The only session this keyring opens.
constexpr const char* kAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr size_t kGroupBytes = 128;
constexpr size_t kKeyBytes = 16;
constexpr size_t kBlockBytes = 16;

constexpr const char* kNoAnswer = "The keyring did not answer.";
constexpr const char* kNotMarker = "Not a keyring marker.";
constexpr const char* kNoToken = "No token in the keyring.";
constexpr const char* kStillLocked = "The keyring is locked.";

using Bytes = std::vector<uint8_t>;
// (session, parameters, value, content type)
using Secret = sdbus::Struct<sdbus::ObjectPath, Bytes, Bytes, std::string>;
using Paths = std::vector<sdbus::ObjectPath>;

// The operation's time is up.
struct OutOfTime {};

// An error of this client, with its text.
struct Failure {
    std::string text;
};

// Bytes wiped when dropped.
struct SecretBytes {
    Bytes bytes;
    SecretBytes() = default;
    explicit SecretBytes(size_t size) : bytes(size) {}
    ~SecretBytes() { wipe(); }
    // Not copyable, so a key has one buffer to wipe; a move hands that buffer over and leaves the
    // source empty.
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept
    {
        // Self-assignment has to skip the wipe, which would zero the very key that is to be kept.
        if (this != &other) {
            wipe();
            bytes = std::move(other.bytes);
            other.bytes.clear();
        }
        return *this;
    }
    void wipe()
    {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

void wipe(std::string& text)
{
    if (!text.empty())
        OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

struct BnFree {
    // Zeroes the number before freeing it, because the private exponent and the shared secret are
    // held in this type too.
    void operator()(BIGNUM* n) const { BN_clear_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn new_bn()
{
    Bn n(BN_new());
    if (!n)
        throw Failure { "Out of memory for the keyring session." };
    return n;
}

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : m_end(std::chrono::steady_clock::now() + limit) {}

    bool passed() const { return std::chrono::steady_clock::now() >= m_end; }

    // What is left, at least one microsecond (a zero timeout would mean the
    // bus library's default); OutOfTime when nothing is left.
    std::chrono::microseconds remaining() const
    {
        // The cast truncates, so 900 nanoseconds left become 0 and already count as out of time.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(m_end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw OutOfTime {};
        return left;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// The client side of the key agreement.
class KeyAgreement {
public:
    KeyAgreement()
    {
        BN_CTX* raw = BN_CTX_new();
        if (!raw)
            throw Failure { "Out of memory for the keyring session." };
        m_ctx.reset(raw);
        m_prime.reset(BN_get_rfc2409_prime_1024(nullptr));
        if (!m_prime)
            throw Failure { "Could not set up the keyring session." };
        m_private = new_bn();
        // A private exponent in [2, p - 2].
        Bn range = new_bn();
        // `BN_priv_rand_range` draws from 0 up to but not including `range`, here p - 3, and
        // adding 2 shifts the result to 2 to p - 2. With p = 23 the range is 20, the draw 0 to 19
        // and the exponent 2 to 21.
        if (!BN_sub(range.get(), m_prime.get(), BN_value_one()) || !BN_sub_word(range.get(), 2)
            || !BN_priv_rand_range(m_private.get(), range.get()) || !BN_add_word(m_private.get(), 2))
            throw Failure { "Could not set up the keyring session." };
        Bn generator = new_bn();
        m_public = new_bn();
        if (!BN_set_word(generator.get(), 2)
            || !BN_mod_exp(m_public.get(), generator.get(), m_private.get(), m_prime.get(), m_ctx.get()))
            throw Failure { "Could not set up the keyring session." };
    }

    Bytes public_key() const
    {
        Bytes out(kGroupBytes);
        if (BN_bn2binpad(m_public.get(), out.data(), static_cast<int>(out.size())) < 0)
            throw Failure { "Could not set up the keyring session." };
        return out;
    }

    // The AES key from the service's public key.
    SecretBytes session_key(const Bytes& peer) const
    {
        if (peer.empty() || peer.size() > kGroupBytes)
            throw Failure { "The keyring answered with an invalid session key." };
        Bn y(BN_bin2bn(peer.data(), static_cast<int>(peer.size()), nullptr));
        if (!y)
            throw Failure { "Out of memory for the keyring session." };
        // 1 < y < p - 1: anything else would give a guessable shared secret.
        Bn upper = new_bn();
        if (!BN_sub(upper.get(), m_prime.get(), BN_value_one()))
            throw Failure { "Could not set up the keyring session." };
        // With p = 23 this accepts 2 to 21. A peer value of 1 stays 1 under any exponent, and 22
        // gives either 1 or 22, whatever the private number is.
        if (BN_cmp(y.get(), BN_value_one()) <= 0 || BN_cmp(y.get(), upper.get()) >= 0)
            throw Failure { "The keyring answered with an invalid session key." };
        Bn shared = new_bn();
        if (!BN_mod_exp(shared.get(), y.get(), m_private.get(), m_prime.get(), m_ctx.get()))
            throw Failure { "Could not set up the keyring session." };
        SecretBytes ikm(kGroupBytes);
        // Padded with zeros to the full 128 bytes: a shared secret that happens to start with a
        // zero byte would otherwise feed HKDF a shorter input and yield a different key.
        if (BN_bn2binpad(shared.get(), ikm.bytes.data(), static_cast<int>(ikm.bytes.size())) < 0)
            throw Failure { "Could not set up the keyring session." };

        // HKDF-SHA256 without salt and info.
        std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> kdf(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
        SecretBytes key(kKeyBytes);
        size_t key_size = key.bytes.size();
        if (!kdf || EVP_PKEY_derive_init(kdf.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(kdf.get(), EVP_sha256()) <= 0
            || EVP_PKEY_CTX_set1_hkdf_key(kdf.get(), ikm.bytes.data(), static_cast<int>(ikm.bytes.size())) <= 0
            || EVP_PKEY_derive(kdf.get(), key.bytes.data(), &key_size) <= 0 || key_size != kKeyBytes)
            throw Failure { "Could not set up the keyring session." };
        return key;
    }

private:
    std::unique_ptr<BN_CTX, BnCtxFree> m_ctx;
    Bn m_prime;
    Bn m_private;
    Bn m_public;
};

// AES-128-CBC with PKCS#7 padding.
Bytes aes_cbc(const SecretBytes& key, const Bytes& iv, const uint8_t* data, size_t size, bool encrypt)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.bytes.data(), iv.data(), encrypt ? 1 : 0) != 1)
        throw Failure { "Could not set up the keyring cipher." };
    // Leaves room for the padding, which adds 1 to 16 bytes: a 20-byte token encrypts to 32 bytes
    // and a 32-byte one to 48. The `resize` below cuts the buffer to what was written.
    Bytes out(size + kBlockBytes);
    int written = 0;
    int last = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &written, data, static_cast<int>(size)) != 1
        || EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) {
        // When decrypting, the update step may have written plaintext before the final step
        // rejects the padding, so the buffer is wiped before the throw.
        OPENSSL_cleanse(out.data(), out.size());
        throw Failure { encrypt ? "Could not encrypt the secret for the keyring."
                                : "The keyring's secret could not be decrypted." };
    }
    out.resize(static_cast<size_t>(written + last));
    return out;
}

// `create_item` stores these attributes and `search` looks for the same ones, so a change to a key
// or value here leaves tokens stored earlier out of reach. The directory keeps the tokens of
// separate data directories apart.
std::map<std::string, std::string> item_attributes(const std::string& data_dir)
{
    return { { "application", std::string(kKeyringApplication) }, { "data_dir", data_dir } };
}

// The service answers "/" where it has no object to name, for instance when no prompt is needed.
// An empty path is one that was not filled in, like `m_session` before the session opens.
bool no_object(const sdbus::ObjectPath& path) { return path.empty() || path == "/"; }

// One operation's bus connection and encrypted session with the service.
class Client {
public:
    explicit Client(const Deadline& deadline) : m_deadline(deadline)
    {
        // If anything from here to `open_session` throws, the destructor does not run and no Close
        // is sent; the members built so far still clean up after themselves.
        m_connection = sdbus::createSessionBusConnection();
        m_service = sdbus::createProxy(*m_connection, kService, kServicePath);
        m_service->finishRegistration();
        open_session();
    }

    ~Client()
    {
        // Closing is a courtesy that must not outlast the operation's time limit. The time can
        // still run out between this test and `remaining`, whose exception the catch below takes,
        // since a destructor must not throw.
        if (no_object(m_session) || m_deadline.passed())
            return;
        try {
            auto session = sdbus::createProxy(*m_connection, kService, m_session);
            session->callMethod("Close").onInterface(kSessionInterface).withTimeout(m_deadline.remaining());
        } catch (...) {
            // The service drops the session with the connection anyway.
        }
    }

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    sdbus::ObjectPath default_collection()
    {
        sdbus::ObjectPath path;
        m_service->callMethod("ReadAlias")
            .onInterface(kServiceInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(std::string("default"))
            .storeResultsTo(path);
        if (no_object(path))
            throw Failure { "The keyring has no default collection." };
        return path;
    }

    bool collection_locked(const sdbus::ObjectPath& collection)
    {
        auto proxy = object(collection);
        sdbus::Variant value;
        proxy->callMethod("Get")
            .onInterface(kPropertiesInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(std::string(kCollectionInterface), std::string("Locked"))
            .storeResultsTo(value);
        return value.get<bool>();
    }

    // Asks the service to unlock the objects and waits for its prompt.
    void unlock(const Paths& objects)
    {
        Paths unlocked;
        sdbus::ObjectPath prompt;
        // The list of objects unlocked at once is not looked at. A dismissed prompt throws in
        // `run_prompt`; a caller that needs certainty reads the lock state again, as `check` does.
        m_service->callMethod("Unlock")
            .onInterface(kServiceInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(objects)
            .storeResultsTo(unlocked, prompt);
        if (!no_object(prompt))
            (void)run_prompt(prompt);
    }

    // Items of every collection with these attributes: (unlocked, locked).
    std::pair<Paths, Paths> search(const std::map<std::string, std::string>& attributes)
    {
        Paths unlocked;
        Paths locked;
        m_service->callMethod("SearchItems")
            .onInterface(kServiceInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(attributes)
            .storeResultsTo(unlocked, locked);
        return { std::move(unlocked), std::move(locked) };
    }

    void create_item(const sdbus::ObjectPath& collection, const std::string& data_dir, const std::string& token)
    {
        std::map<std::string, sdbus::Variant> properties;
        properties.emplace("org.freedesktop.Secret.Item.Label", sdbus::Variant(std::string(kKeyringItemLabel)));
        properties.emplace("org.freedesktop.Secret.Item.Attributes", sdbus::Variant(item_attributes(data_dir)));

        // A fresh random vector for each stored item, so equal tokens do not encrypt alike. It is
        // sent in the clear beside the value, and encryption has to come before the line that
        // moves it away.
        Bytes iv(kBlockBytes);
        if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1)
            throw Failure { "Could not set up the keyring cipher." };
        Bytes value = aes_cbc(m_key, iv, reinterpret_cast<const uint8_t*>(token.data()), token.size(), true);
        Secret secret(m_session, std::move(iv), std::move(value), std::string("text/plain"));

        auto proxy = object(collection);
        sdbus::ObjectPath item;
        sdbus::ObjectPath prompt;
        // The last argument, true, asks the service to replace an item with the same attributes,
        // so storing again in this collection does not pile up tokens.
        proxy->callMethod("CreateItem")
            .onInterface(kCollectionInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(properties, secret, true)
            .storeResultsTo(item, prompt);
        // An item path means the item exists already. With "/" and a prompt, creation waits for
        // the user, and a dismissal throws, so `store` reports no success.
        if (no_object(item) && !no_object(prompt))
            (void)run_prompt(prompt);
    }

    // The item's secret, decrypted.
    std::string secret_of(const sdbus::ObjectPath& item)
    {
        auto proxy = object(item);
        Secret secret;
        proxy->callMethod("GetSecret")
            .onInterface(kItemInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(m_session)
            .storeResultsTo(secret);
        const Bytes& iv = secret.get<1>();
        Bytes& value = secret.get<2>();
        // The cipher takes a bare pointer and reads 16 bytes from it, so a shorter vector from the
        // service would be read past its end.
        if (iv.size() != kBlockBytes)
            throw Failure { "The keyring's secret could not be decrypted." };
        Bytes plain = aes_cbc(m_key, iv, value.data(), value.size(), false);
        std::string text(plain.begin(), plain.end());
        OPENSSL_cleanse(plain.data(), plain.size());
        return text;
    }

    void delete_item(const sdbus::ObjectPath& item)
    {
        auto proxy = object(item);
        sdbus::ObjectPath prompt;
        proxy->callMethod("Delete")
            .onInterface(kItemInterface)
            .withTimeout(m_deadline.remaining())
            .storeResultsTo(prompt);
        if (!no_object(prompt))
            (void)run_prompt(prompt);
    }

private:
    std::unique_ptr<sdbus::IProxy> object(const sdbus::ObjectPath& path)
    {
        auto proxy = sdbus::createProxy(*m_connection, kService, path);
        proxy->finishRegistration();
        return proxy;
    }

    void open_session()
    {
        // Lives for this call alone: the private exponent is cleared on return, and `m_key` is
        // what remains of the agreement.
        KeyAgreement agreement;
        sdbus::Variant output;
        m_service->callMethod("OpenSession")
            .onInterface(kServiceInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(std::string(kAlgorithm), sdbus::Variant(agreement.public_key()))
            .storeResultsTo(output, m_session);
        if (no_object(m_session))
            throw Failure { "The keyring did not open an encrypted session." };
        m_key = agreement.session_key(output.get<Bytes>());
    }

    // Shows the service's prompt and waits for its Completed signal; a
    // dismissed prompt is an error.
    sdbus::Variant run_prompt(const sdbus::ObjectPath& path)
    {
        auto proxy = sdbus::createProxy(*m_connection, kService, path);
        bool completed = false;
        bool dismissed = false;
        sdbus::Variant result;
        // The handler is registered before "Prompt" is called, so a quick answer is not missed. No
        // event loop thread is started on this connection; the handler runs inside
        // `processPendingRequest` on this thread, which is why plain locals captured by reference
        // are enough.
        proxy->uponSignal("Completed").onInterface(kPromptInterface).call([&](bool was_dismissed, sdbus::Variant value) {
            completed = true;
            dismissed = was_dismissed;
            result = std::move(value);
        });
        proxy->finishRegistration();
        proxy->callMethod("Prompt")
            .onInterface(kPromptInterface)
            .withTimeout(m_deadline.remaining())
            .withArguments(std::string());
        while (!completed) {
            // Drains the library's queue before sleeping. A message it has already read from the
            // socket no longer makes the descriptor readable, so `poll` could sleep through the
            // answer.
            if (m_connection->processPendingRequest())
                continue;
            const auto poll_data = m_connection->getEventLoopPollData();
            // Rounded up, since 300 microseconds cut down to 0 milliseconds would make the loop
            // spin until the deadline. `remaining` is also what ends the wait: it throws once the
            // time is up.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline.remaining()).count();
            // The cap keeps the value within an int and costs nothing but an extra turn: 90
            // seconds left are waited as 60 and then 30.
            int wait = left > 60000 ? 60000 : static_cast<int>(left);
            // Negative means the library has no timer pending; a shorter wait than ours wakes the
            // loop in time for it.
            const int bus_wait = poll_data.getPollTimeout();
            if (bus_wait >= 0 && bus_wait < wait)
                wait = bus_wait;
            pollfd fd { poll_data.fd, poll_data.events, 0 };
            // A timeout or an interrupting signal is no failure: the loop goes round and checks
            // the deadline again.
            if (::poll(&fd, 1, wait) < 0 && errno != EINTR)
                throw Failure { "Waiting for the keyring prompt failed." };
        }
        if (dismissed)
            throw Failure { "The keyring prompt was dismissed." };
        return result;
    }

    // Held by reference, so the deadline must outlive the client. The order of the next two
    // members matters as well: the proxy is destroyed before the connection it was created on.
    const Deadline& m_deadline;
    std::unique_ptr<sdbus::IConnection> m_connection;
    std::unique_ptr<sdbus::IProxy> m_service;
    sdbus::ObjectPath m_session;
    SecretBytes m_key;
};

std::string client_text(const sdbus::Error& error)
{
    if (!error.getMessage().empty())
        return error.getMessage();
    if (!error.getName().empty())
        return error.getName();
    return "The keyring call failed.";
}

// Runs one operation against a fresh client within the time limit; every
// failure becomes its error text.
template <class T, class Steps>
Result<T> with_client(std::chrono::milliseconds limit, Steps steps)
{
    // Declared outside the try block, so that it outlives the client and the handlers below can
    // still ask whether the time is up.
    const Deadline deadline(limit);
    try {
        Client client(deadline);
        return steps(client);
    } catch (const OutOfTime&) {
        return Error(kNoAnswer);
    } catch (const Failure& failure) {
        if (deadline.passed())
            return Error(kNoAnswer);
        return Error(failure.text);
    } catch (const sdbus::Error& error) {
        // A call that used up its timeout arrives here as a bus error. By then the deadline has
        // passed, so it gets the same text as `OutOfTime`. This clause must stand before the one
        // for `std::exception`, the base of the bus library's error type.
        if (deadline.passed())
            return Error(kNoAnswer);
        return Error(client_text(error));
    } catch (const std::exception& error) {
        if (deadline.passed())
            return Error(kNoAnswer);
        return Error(error.what());
    }
}

}  // namespace

// The pool is not copied and must outlive this object. The directory is turned into valid UTF-8
// because it travels as a bus string, which allows nothing else.
SecretServiceKeyring::SecretServiceKeyring(
    const std::filesystem::path& data_dir, asio::thread_pool& pool, std::chrono::milliseconds time_limit)
    : m_data_dir(lossy_utf8(data_dir.native()))
    , m_pool(pool)
    , m_time_limit(time_limit)
{
}

asio::awaitable<bool> SecretServiceKeyring::check()
{
    // The job captures copies and not `this`, so the pool thread does not touch the keyring
    // object; the other operations do the same.
    auto job = [limit = m_time_limit] {
        return with_client<bool>(limit, [](Client& client) -> Result<bool> {
            const sdbus::ObjectPath collection = client.default_collection();
            if (client.collection_locked(collection)) {
                client.unlock({ collection });
                // Read again, since `unlock` returns normally even if the collection stayed
                // locked.
                if (client.collection_locked(collection))
                    return Error(kStillLocked);
            }
            return true;
        });
    };
    auto checking = run_blocking(m_pool, std::move(job));
    auto usable = co_await std::move(checking);
    // Any failure counts as an unusable keyring; its text is dropped here.
    co_return usable.has_value() && *usable;
}

asio::awaitable<Result<std::string>> SecretServiceKeyring::store(std::string token)
{
    auto job = [limit = m_time_limit, data_dir = m_data_dir, token = std::move(token)]() mutable {
        auto stored = with_client<std::string>(limit, [&](Client& client) -> Result<std::string> {
            const sdbus::ObjectPath collection = client.default_collection();
            // Unlike `check`, this does not try to unlock: a locked collection is an error, and no
            // unlock prompt appears while storing.
            if (client.collection_locked(collection))
                return Error("The keyring's default collection is locked.");
            client.create_item(collection, data_dir, token);
            return std::string(kKeyringMarker);
        });
        // Reached after a failure too, since `with_client` returns errors as values. The lambda is
        // mutable so that its own copy of the token can be overwritten.
        wipe(token);
        return stored;
    };
    auto storing = run_blocking(m_pool, std::move(job));
    co_return co_await std::move(storing);
}

asio::awaitable<Result<std::string>> SecretServiceKeyring::read(std::string cipher)
{
    if (cipher != kKeyringMarker)
        co_return Error(kNotMarker);
    auto job = [limit = m_time_limit, data_dir = m_data_dir] {
        return with_client<std::string>(limit, [&](Client& client) -> Result<std::string> {
            auto [unlocked, locked] = client.search(item_attributes(data_dir));
            sdbus::ObjectPath item;
            // An unlocked match is preferred because it needs no prompt; further matches are
            // ignored.
            if (!unlocked.empty()) {
                item = unlocked.front();
            } else if (!locked.empty()) {
                item = locked.front();
                client.unlock({ item });
            } else {
                return Error(kNoToken);
            }
            std::string token = client.secret_of(item);
            if (!is_valid_utf8(token)) {
                wipe(token);
                return Error("The token in the keyring is not valid UTF-8.");
            }
            return token;
        });
    };
    auto reading = run_blocking(m_pool, std::move(job));
    co_return co_await std::move(reading);
}

asio::awaitable<Result<void>> SecretServiceKeyring::delete_token()
{
    auto job = [limit = m_time_limit, data_dir = m_data_dir] {
        return with_client<void>(limit, [&](Client& client) -> Result<void> {
            auto [unlocked, locked] = client.search(item_attributes(data_dir));
            // Each match is deleted, not just the one `read` would pick, and finding none is a
            // success. A failure ends the operation midway: if the prompt for the second of two
            // locked items is dismissed, the first is already gone and the unlocked ones remain.
            for (const auto& item : locked) {
                client.unlock({ item });
                client.delete_item(item);
            }
            for (const auto& item : unlocked)
                client.delete_item(item);
            return {};
        });
    };
    auto deleting = run_blocking(m_pool, std::move(job));
    co_return co_await std::move(deleting);
}

}  // namespace brelvane
