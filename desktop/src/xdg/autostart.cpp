#include "xdg/autostart.h"

#include "base/files.h"
#include "base/home_dir.h"
#include "base/utf8.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace brelvane {

namespace {

constexpr std::string_view kEntryName = "brelvane-desktop.desktop";

// One Exec argument in double quotes. Inside the quotes the Exec rules want
// '"', '`', '$' and '\' behind a backslash, and '%' doubled (it starts a
// field code); the entry's string rules then double every backslash.
std::string quoted_exec_argument(std::string_view text)
{
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"':
        case '`':
        case '$':
            out += "\\\\";
            out += c;
            break;
        case '\\':
            out += "\\\\\\\\";
            break;
        case '%':
            out += "%%";
            break;
        default:
            out += c;
        }
    }
    out += '"';
    return out;
}

bool has_control_character(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return true;
        // U+0080 to U+009F: 0xC2 0x80 to 0xC2 0x9F.
        if (c == 0xc2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9f)
                return true;
        }
        ++i;
    }
    return false;
}

Result<void> os_failure(int error) { return Error(os_error_text(error)); }

// Temporary file beside the target, synced, renamed over it, folder synced:
// a crash leaves the old entry or the new one, never half of one.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes)
{
    std::filesystem::path temporary = target;
    temporary += fmt::format(".{}.tmp", ::getpid());
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return os_failure(errno);
    Fd file(fd);
    while (!bytes.empty()) {
        ssize_t n = ::write(file.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int error = n < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return os_failure(error);
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    if (const int error = sync_file(file.get(), temporary)) {
        ::unlink(temporary.c_str());
        return os_failure(error);
    }
    if (auto closed = file.close(); !closed) {
        ::unlink(temporary.c_str());
        return closed.error();
    }
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return os_failure(error);
    }
    (void)sync_dir(target.parent_path());
    return {};
}

}  // namespace

std::filesystem::path config_dir()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return std::filesystem::path(xdg);
    return home_dir() / ".config";
}

std::filesystem::path autostart_entry_path() { return config_dir() / "autostart" / std::string(kEntryName); }

Result<std::string> autostart_entry(std::string_view program)
{
    std::string path = lossy_utf8(program);
    // A line break would end the Exec line and start a line of its own.
    if (has_control_character(path))
        return Error("The program's path holds a control character and cannot be started at login.");
    return fmt::format("[Desktop Entry]\nType=Application\nName=Brelvane Desktop\nExec={} --hidden\n"
                       "X-GNOME-Autostart-enabled=true\n",
        quoted_exec_argument(path));
}

Result<void> write_autostart(bool enabled, const std::filesystem::path& program)
{
    const std::filesystem::path entry = autostart_entry_path();
    if (!enabled) {
        if (::unlink(entry.c_str()) != 0 && errno != ENOENT)
            return os_failure(errno);
        return {};
    }
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec)
        return Error(error_code_text(ec));
    auto text = autostart_entry(program.native());
    if (!text)
        return text.error();
    return replace_file(entry, *text);
}

}  // namespace brelvane
