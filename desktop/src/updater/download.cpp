/*
 * Supplies the local steps of a download: measuring progress, hashing, writing the partial file
 * and giving it its final name. A PartFile is created, written piece by piece and finished, and
 * rename_durably belongs after that, since it flushes the folder but not the file's contents. File
 * system failures come back as the system's error text, while Sha512 keeps a failure to itself
 * until finish returns an empty string.
 */
#include "updater/download.h"

#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace brelvane {

std::string encode_base64(std::string_view bytes)
{
    // Four characters for each started group of three bytes: 64 bytes give 4 * 22 = 88.
    // EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

std::optional<uint32_t> DownloadProgress::advance(uint64_t total)
{
    uint32_t percent = 100;
    // 128 bits: total x 100 passes 64 bits for sizes above 184 PB.
    if (m_size > 0 && total < m_size)
        percent = static_cast<uint32_t>(static_cast<unsigned __int128>(total) * 100 / m_size);
    // `m_last` starts at 0, so 0 percent is never reported. With a size of 200, a total of 1 gives
    // nothing and a total of 3 gives 1.
    if (percent == m_last)
        return std::nullopt;
    m_last = percent;
    return percent;
}

Sha512::Sha512() : m_ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free)
{
    m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_sha512(), nullptr) == 1;
}

void Sha512::update(std::string_view piece)
{
    if (m_ok && EVP_DigestUpdate(m_ctx.get(), piece.data(), piece.size()) != 1)
        m_ok = false;
}

std::string Sha512::finish()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_ctx.get(), digest, &size) != 1)
        return {};
    // The context is used up: later updates are ignored and a second finish returns an empty
    // string.
    m_ok = false;
    return std::string(reinterpret_cast<const char*>(digest), size);
}

Result<FileDigest> file_sha512(const std::filesystem::path& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, so the type check below
    // can reject it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return Error(os_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error(os_error_text(errno));
    if (!S_ISREG(st.st_mode))
        return Error("Not a regular file.");
    FileDigest result;
    Sha512 digest;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error(os_error_text(errno));
        }
        if (n == 0)
            break;
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
        // Counts the bytes actually hashed, so size and digest describe the same data even if the
        // file changes during the read.
        result.size += static_cast<uint64_t>(n);
    }
    result.sha512 = digest.finish();
    if (result.sha512.empty())
        return Error("The file's digest could not be computed.");
    return result;
}

Result<PartFile> PartFile::create(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (fd.get() < 0)
        return Error(os_error_text(errno));
    return PartFile(std::move(fd), path);
}

Result<void> PartFile::write(std::string_view piece) { return write_whole(m_fd.get(), piece); }

Result<void> PartFile::finish()
{
    if (const int error = sync_file(m_fd.get(), m_path)) {
        // The error was taken as a value beforehand, so closing here cannot overwrite it.
        m_fd.reset();
        return Error(os_error_text(error));
    }
    return m_fd.close();
}

Result<void> renew_private_dir(const std::filesystem::path& dir)
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    // Each missing folder from the top down, so that the first failure is
    // the one reported.
    std::vector<std::filesystem::path> missing;
    // Collects from the deepest folder up to the first that exists. For /a/b/c with only /a
    // present the list is c, b, and the reverse pass makes b before c.
    for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode))
                return Error(os_error_text(ENOTDIR));
            break;
        }
        if (errno != ENOENT)
            return Error(os_error_text(errno));
        missing.push_back(at);
        // The root is its own parent, so without this check the walk would not end there.
        if (at == at.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST)
            return Error(os_error_text(errno));
    }
    return {};
}

Result<void> rename_durably(const std::filesystem::path& from, const std::filesystem::path& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return Error(os_error_text(errno));
    // A failure here is reported although the new name is already in place.
    if (int error = sync_dir(to.parent_path()); error != 0)
        return Error(os_error_text(error));
    return {};
}

}  // namespace brelvane
