// Saves the settings and the sessions in a loop until it is killed, and
// acknowledges every completed pair of saves with the number it wrote
// ("<n>\n" on standard output). It starts after the number it finds in the
// files, so a run of it continues where the previous one was killed.
#include "base/runtime.h"
#include "settings/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <unistd.h>

using namespace brelvane;

namespace {

uint64_t number_in(const std::string& text)
{
    uint64_t n = 0;
    std::from_chars(text.data(), text.data() + text.size(), n);
    return n;
}

bool write_all(std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: settings_crash_child DATA_DIR\n");
        return 2;
    }
    Runtime runtime(1, 1);
    auto loaded = block_on(runtime, load_store(argv[1], std::make_shared<PlainKeyring>()));
    if (!loaded)
        return 1;
    std::shared_ptr<SettingsStore> store = std::move(*loaded);

    uint64_t n = number_in(store->settings_snapshot().default_model);
    for (;;) {
        ++n;
        const std::string text = std::to_string(n);
        SettingsPatch patch;
        patch.default_model = text;
        store->update_settings(patch);
        store->record_chat_session("chat", text);
        // A parent that is gone closes the pipe: stop then.
        if (!write_all(fmt::format("{}\n", n)))
            return 0;
    }
}
