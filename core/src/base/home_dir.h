// The user's home folder as the environment names it.
#pragma once

#include <filesystem>

namespace brelvane {

// HOME as a path; empty when it is unset or not valid UTF-8.
std::filesystem::path home_dir();

}  // namespace brelvane
