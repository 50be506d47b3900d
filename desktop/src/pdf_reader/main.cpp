// brelvane-pdf-reader: the tool bridge's PDF reader child, the one program
// that loads the PDF library. It reads a PDF on standard input and writes
// "T" and its text, or "E" and the failure's reason, on standard output.
#include "bridge/pdf_pages.h"

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>

// The sanitizers that keep shadow memory reserve terabytes of address space
// before main: under them the address-space limit below would leave the
// reader no room for a single allocation. g++ names them with
// __SANITIZE_*__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRELVANE_LARGE_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define BRELVANE_LARGE_ADDRESS_SPACE 1
#endif
#endif

namespace {

// A malformed file may make the reader loop or grow without end.
constexpr rlim_t kReaderCpuSeconds = 120;

void quiet_poppler(const std::string&, void*) {}

}  // namespace

int main()
{
    struct rlimit core { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &core);
    struct rlimit cpu { kReaderCpuSeconds, kReaderCpuSeconds };
    ::setrlimit(RLIMIT_CPU, &cpu);
#ifndef BRELVANE_LARGE_ADDRESS_SPACE
    constexpr rlim_t kReaderMemoryBytes = rlim_t(1) << 30;
    struct rlimit memory { kReaderMemoryBytes, kReaderMemoryBytes };
    ::setrlimit(RLIMIT_AS, &memory);
#endif
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return 1;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    poppler::set_debug_error_function(quiet_poppler, nullptr);
    std::string answer;
    std::unique_ptr<poppler::document> document;
    if (bytes.size() <= static_cast<size_t>(INT32_MAX))
        document.reset(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        answer = "EPDF error: the file is not a PDF, or it is damaged";
    } else if (document->is_locked()) {
        answer = "EPDF error: the PDF is protected by a password";
    } else {
        int pages = document->pages();
        auto page_text = [&](size_t index) -> std::string {
            std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(index)));
            if (!page)
                return {};
            auto utf8 = page->text().to_utf8();
            return std::string(utf8.begin(), utf8.end());
        };
        answer = "T" + brelvane::pdf_text_from_pages(pages > 0 ? static_cast<size_t>(pages) : 0, page_text);
    }
    std::string_view rest = answer;
    while (!rest.empty()) {
        ssize_t n = ::write(1, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 1;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}
