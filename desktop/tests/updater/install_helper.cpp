// The process the install tests start, in two roles.
//
// "install RESULT MODE KIND PATH DOWNLOAD AUTOSTART": builds an updater whose
// ready file is DOWNLOAD (with its true size and SHA-512) for an AppImage at
// PATH (KIND "appimage") or a Debian package whose executable lies in the
// folder PATH (KIND "deb"), holds descriptors a library could have left
// inheritable, runs apply_update with MODE ("none", "hidden", "shown"), writes
// "ok" or "error: TEXT" to RESULT and ends once its standard input closes.
//
// Anything else: the restarted program. It writes to BRELVANE_TEST_RECORD
// what it was given: its arguments, its descriptors above 2, whether its
// three streams are the null device, whether it leads its own process group
// and whether the installing process still ran when it started (an ended
// process that nobody has reaped yet does not run).
#include "updater/install.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace brelvane;

namespace {

void write_whole(const std::string& path, const std::string& text)
{
    std::string temporary = path + ".tmp";
    std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
    std::rename(temporary.c_str(), path.c_str());
}

std::string sha512_of(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha512(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

bool is_null_device(int fd)
{
    struct stat st {};
    struct stat null {};
    return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode)
        && st.st_rdev == null.st_rdev;
}

int record(int argc, char** argv)
{
    std::string args;
    for (int i = 1; i < argc; ++i)
        args += fmt::format("{}{}", i > 1 ? " " : "", argv[i]);

    std::string fds;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != ::dirfd(dir))
                fds += fmt::format("{} ", fd);
        }
        ::closedir(dir);
    }

    bool old_running = false;
    if (const char* old = std::getenv("BRELVANE_TEST_OLD_PID")) {
        std::ifstream stat(fmt::format("/proc/{}/stat", std::atoi(old)));
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        old_running = close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z'
            && text[close + 2] != 'X';
    }

    const char* path = std::getenv("BRELVANE_TEST_RECORD");
    if (!path)
        return 1;
    write_whole(path,
        fmt::format("args=[{}]\nfds=[{}]\nnull_streams={}\nown_group={}\nold_running={}\n", args, fds,
            is_null_device(0) && is_null_device(1) && is_null_device(2), ::getpgrp() == ::getpid(), old_running));
    return 0;
}

// Descriptors a library could have opened without close-on-exec, one of them
// far above the range of the first thousand.
void leave_inheritable_descriptors()
{
    int fd = ::open("/dev/null", O_RDONLY);
    rlimit limit {};
    if (fd >= 0 && ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_max > 2048) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::dup2(fd, 2000);
    }
}

int install(char** argv)
{
    const std::string result_path = argv[2];
    const std::string mode_name = argv[3];
    const std::string kind = argv[4];
    const std::filesystem::path path = argv[5];
    const std::filesystem::path download = argv[6];
    const bool autostart = std::string(argv[7]) == "1";

    UpdaterEnvironment environment;
    if (kind == "appimage") {
        environment.appdir = (path.parent_path() / "squashfs-root").string();
        environment.exe_path = path.parent_path() / "squashfs-root" / "usr" / "bin" / "brelvane-desktop";
        environment.appimage = path.string();
    } else {
        environment.exe_path = path / "brelvane-desktop";
        environment.package_type = read_package_type(*environment.exe_path);
    }
    auto updater = Updater::create(path.parent_path() / "data", "0.7.1", nullptr, environment);
    std::ifstream in(download, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    updater->set_ready(download, "0.8.0", bytes.size(), sha512_of(bytes));

    RestartMode mode = RestartMode::NoRestart;
    if (mode_name == "hidden")
        mode = RestartMode::RestartHidden;
    else if (mode_name == "shown")
        mode = RestartMode::RestartShown;

    leave_inheritable_descriptors();
    ::setenv("BRELVANE_TEST_OLD_PID", std::to_string(::getpid()).c_str(), 1);
    auto installed = apply_update(*updater, mode, autostart);
    write_whole(result_path, installed ? std::string("ok") : "error: " + installed.error().message);

    char c;
    while (::read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 8 && std::string(argv[1]) == "install")
        return install(argv);
    return record(argc, argv);
}
