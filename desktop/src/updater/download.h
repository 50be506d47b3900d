// The pieces of a verified download that touch no network: the whole
// percent of its progress, the SHA-512 taken while the bytes stream past,
// and the partial file they go to. All of it is blocking work for the
// runtime's blocking pool.
#pragma once

#include "base/files.h"
#include "base/result.h"

#include <openssl/evp.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

// Standard Base64 with "=" padding, as the feed writes digests.
std::string encode_base64(std::string_view bytes);

// The whole percent of a download of `size` bytes. Reports a percent only
// when it changed, so a large download causes at most 100 reports.
class DownloadProgress {
public:
    explicit DownloadProgress(uint64_t size) : m_size(size) {}

    // The new whole percent after `total` bytes, when it differs from the
    // last one reported. Never more than 100; a size of 0 counts as done.
    std::optional<uint32_t> advance(uint64_t total);

private:
    uint64_t m_size;
    uint32_t m_last = 0;
};

// A SHA-512 digest fed piece by piece.
class Sha512 {
public:
    Sha512();
    void update(std::string_view piece);
    // The 64 bytes of the digest; empty when OpenSSL failed.
    std::string finish();

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_ctx;
    bool m_ok = false;
};

// A regular file's size and SHA-512 (64 raw bytes), read in pieces; a
// failure's text when it cannot be read.
struct FileDigest {
    uint64_t size = 0;
    std::string sha512;
};
Result<FileDigest> file_sha512(const std::filesystem::path& path);

// A download in progress, written straight to its file: created close-on-exec
// (mode 0666 less the umask, emptied when it exists), each piece written
// whole, flushed to disk before it may take its final name.
class PartFile {
public:
    static Result<PartFile> create(const std::filesystem::path& path);

    Result<void> write(std::string_view piece);
    // fsync, then close; a failure of either is the file system's text.
    Result<void> finish();

private:
    PartFile(Fd fd, std::filesystem::path path) : m_fd(std::move(fd)), m_path(std::move(path)) {}
    Fd m_fd;
    std::filesystem::path m_path;
};

// Empties `dir` and makes it again with its missing parents, mode 0700.
Result<void> renew_private_dir(const std::filesystem::path& dir);

// Renames `from` to `to` and flushes the folder, so the new name survives a
// power loss.
Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brelvane
