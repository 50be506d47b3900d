// Unpacking the Antigravity program from its downloaded archive. Only the
// unpacking program (brelvane-unpack, installed beside the executable) links
// this module and the archive library with it, so that the app, which
// installs the program rarely, never maps the archive library and the
// libraries it pulls in.
#pragma once

#include "base/result.h"

#include <filesystem>
#include <string_view>

namespace brelvane {

// The unpacking program's file name, in the directory of the executable.
// It is started as `brelvane-unpack ARCHIVE DESTINATION`; it ends with status
// 0 once the program is in place, else with one line on standard error
// ("antigravity install: " and the reason) and status 1.
inline constexpr std::string_view kUnpackProgram = "brelvane-unpack";

// Writes the first regular, non-empty entry named "antigravity" (after any
// leading "./") of a gzip tar archive to `destination` with mode 0755; links,
// folders, devices and empty files of that name are passed over. Whatever is
// at `destination` is unlinked first and the file is created anew, so a
// planted link cannot redirect the write. Blocking. Fails when there is no
// such entry, when the file is not gzip, or when anything cannot be read or
// written (a partly written destination is left for the caller to remove).
Result<void> unpack_antigravity_archive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace brelvane
