// A screen reader's session for the window tests: a private session bus
// (dbus-run-session, which starts the accessibility bus on demand) and X
// server, in which a python reader script starts the window process and
// prints one JSON report as its last line.
#pragma once

#include "test_support.h"
#include "x_server.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brelvane::testing {

// Why a reader cannot run here (a missing program or module); none when it
// can.
inline std::optional<std::string> atspi_reader_missing()
{
    for (const char* program : {"/usr/bin/dbus-run-session", "/usr/libexec/at-spi-bus-launcher", "/usr/bin/python3"})
        if (!have_program(program))
            return std::string(program) + " is missing (scripts/install-deps installs it)";
    if (run_command("/usr/bin/python3 -c 'import pyatspi' 2>/dev/null").status != 0)
        return std::string("python3-pyatspi is missing (scripts/install-deps installs it)");
    if (!have_program("/usr/bin/Xvfb"))
        return std::string("Xvfb is not installed (/usr/bin/Xvfb)");
    return std::nullopt;
}

struct ReaderRun {
    int status = -1;
    std::string out, err;
    // The script's report; discarded when its last line is not JSON.
    nlohmann::json report;
};

// Runs the reader script `script` (in the window tests' folder) with
// `args` after it on a bus and X server of its own.
inline ReaderRun run_atspi_reader(const std::string& script, const std::vector<std::string>& args)
{
    ReaderRun run;
    XServer x;
    if (x.display().empty())
        return run;
    TempDir home;
    std::filesystem::create_directories(home.path() / "run");
    std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);
    std::vector<std::string> env {"PATH=/usr/bin:/bin", "DISPLAY=" + x.display(), "HOME=" + home.path().string(),
        "XDG_RUNTIME_DIR=" + (home.path() / "run").string()};
    for (const auto& [name, value] : sanitizer_options())
        env.push_back(name + "=" + value);
    std::vector<std::string> command {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3",
        std::string(BRELVANE_WINDOW_TESTS_DIR) + "/" + script};
    command.insert(command.end(), args.begin(), args.end());
    Child reader(command, env);
    run.status = reader.wait(&run.out, &run.err);
    // The report is the last line; the accessibility registry may have
    // written before it.
    std::string last = run.out.substr(0, run.out.find_last_not_of('\n') + 1);
    last = last.substr(last.find_last_of('\n') + 1);
    run.report = nlohmann::json::parse(last, nullptr, false);
    return run;
}

}  // namespace brelvane::testing
