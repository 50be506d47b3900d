#include "providers/antigravity/antigravity_unpack.h"

#include "base/files.h"

#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

namespace brelvane {

namespace {

constexpr size_t kArchiveBlockBytes = 32768;
constexpr size_t kCopyBytes = 8192;

std::string archive_text(archive* reader)
{
    const char* text = archive_error_string(reader);
    return text ? text : "The archive could not be read.";
}

// The program's entry: named "antigravity" at the top of the archive, and a
// regular file with content. A link of that name would install whatever it
// points at, and a folder, device or empty file is no program.
bool is_program_entry(archive_entry* entry)
{
    const char* pathname = archive_entry_pathname(entry);
    if (!pathname)
        return false;
    std::string_view name(pathname);
    while (name.starts_with("./"))
        name.remove_prefix(2);
    return name == "antigravity" && archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)
        && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0;
}

Result<void> copy_entry(archive* reader, const std::filesystem::path& destination)
{
    auto file = create_fresh_file(destination);
    if (!file)
        return std::move(file).error();
    char buffer[kCopyBytes];
    for (;;) {
        la_ssize_t n = archive_read_data(reader, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0)
            return Error(archive_text(reader));
        if (auto written = write_whole(file->get(), std::string_view(buffer, static_cast<size_t>(n))); !written)
            return written;
    }
    // Set on the descriptor, exactly, whatever the umask took away at creation.
    if (::fchmod(file->get(), 0755) != 0)
        return Error(os_error_text(errno));
    return file->close();
}

}  // namespace

Result<void> unpack_antigravity_archive(const std::filesystem::path& archive_path, const std::filesystem::path& destination)
{
    struct ReaderFree {
        void operator()(archive* reader) const { archive_read_free(reader); }
    };
    std::unique_ptr<archive, ReaderFree> reader(archive_read_new());
    if (!reader)
        return Error("The archive reader could not be made.");
    if (archive_read_support_filter_gzip(reader.get()) != ARCHIVE_OK
        || archive_read_support_format_tar(reader.get()) != ARCHIVE_OK)
        return Error(archive_text(reader.get()));
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), kArchiveBlockBytes) != ARCHIVE_OK)
        return Error(archive_text(reader.get()));
    for (;;) {
        archive_entry* entry = nullptr;
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return Error("The archive has no \"antigravity\" program.");
        if (status < ARCHIVE_WARN)
            return Error(archive_text(reader.get()));
        // A plain tar would be read as well (libarchive always passes
        // uncompressed data through); the published archive is gzip.
        if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP)
            return Error("The archive is not gzip-compressed.");
        if (is_program_entry(entry))
            return copy_entry(reader.get(), destination);
    }
}

}  // namespace brelvane
