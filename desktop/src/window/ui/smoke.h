// Smoke mode: the window without an app, filled from built-in sample data,
// walks through its eight screens and writes a PNG screenshot of each.
#pragma once

#include "protocol/window_messages.h"
#include "window/events.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brelvane {

struct WindowApp;
class UiFrame;

// The screens in the order they are taken; each name is also its file name.
inline constexpr std::array<std::string_view, 8> kSmokeScreens = {
    "agent", "install", "signin", "connect", "connect-manual", "app", "models", "settings"};

// Frames drawn of a screen before its screenshot: the first screen waits
// longer, while the fonts and the logo settle.
inline constexpr uint32_t kSmokeFirstFrames = 20;
inline constexpr uint32_t kSmokeLaterFrames = 4;

// The sample state, its times relative to `now_ms` (Unix milliseconds).
Snapshot smoke_fixture(uint64_t now_ms);
// The same at the current time.
Snapshot smoke_fixture();

// The default smoke folder: `TMPDIR` (when set, even empty) else "/tmp",
// joined with "brelvane-desktop-smoke"; or the given folder.
std::filesystem::path smoke_dir(const std::optional<std::string>& given);

// Makes the smoke folder with its missing parents. A folder in the shared
// temporary folder must be a real directory of this user: another user's
// folder or a symbolic link there is refused. The failure as "{path}: {why}".
std::optional<std::string> prepare_smoke_dir(const std::filesystem::path& dir, bool shared_folder);

// Encodes the image as an opaque 8-bit RGBA PNG.
std::optional<std::string> encode_png(const ScreenshotImage& image, std::string& png);

// Writes `dir`/`name`.png, replacing an older file; never follows a symbolic
// link. The failure as "window smoke: {path}: {why}" without a line feed.
std::optional<std::string> write_smoke_png(const std::filesystem::path& dir, std::string_view name,
    const ScreenshotImage& image);

// The smoke part of one UI pass: writes the screenshot that arrived, moves
// to the next screen, sets the view for it, asks for its screenshot and for
// the next frame, and closes the window after the last one.
void smoke_step(WindowApp& app, UiFrame& frame);

}  // namespace brelvane
