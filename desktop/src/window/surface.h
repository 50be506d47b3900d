// The frame-buffer presenter: the window's SDL surface, 32-bit 0x00RRGGBB
// pixels that the frame fills and presents whole.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>
#include <string>

namespace brelvane {

class Surface {
public:
    Surface() = default;
    explicit Surface(SDL_Window* window) : m_window(window) { }

    // Checks that the window's surface holds 0x00RRGGBB pixels; an error as
    // text.
    std::optional<std::string> check() const;
    // Fits the surface to width x height pixels (nothing when unchanged).
    std::optional<std::string> resize(uint32_t width, uint32_t height);
    // The pixels, rows from the top, `stride` pixels apart; null on failure.
    struct Buffer {
        uint32_t* pixels = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
    };
    std::optional<std::string> buffer(Buffer& out);
    std::optional<std::string> present();
    // Frames presented so far.
    uint64_t presents() const { return m_presents; }

private:
    SDL_Window* m_window = nullptr;
    uint64_t m_presents = 0;
};

}  // namespace brelvane
