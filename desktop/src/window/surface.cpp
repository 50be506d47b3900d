/*
 * Hands out the pixels of SDL's window surface for drawing and then shows them. No surface pointer
 * is kept between calls, since SDL replaces the surface when the window changes size; a pointer
 * from buffer must not outlive a resize. A frame takes the pixels from buffer, fills them and
 * calls present. Errors come back as text, and an empty optional means success.
 */
#include "window/surface.h"

#include <fmt/format.h>

namespace brelvane {

namespace {

std::string sdl_error(std::string_view what)
{
    // The text is copied into the returned string, so later SDL calls cannot change it.
    const char* text = SDL_GetError();
    if (text && *text)
        return fmt::format("{}: {}", what, text);
    return std::string(what);
}

}  // namespace

std::optional<std::string> Surface::check() const
{
    SDL_Surface* surface = SDL_GetWindowSurface(m_window);
    if (!surface)
        return sdl_error("the window has no frame-buffer surface");
    // Only 32-bit 0x00RRGGBB pixels are drawn into.
    if (surface->format->format != SDL_PIXELFORMAT_RGB888 || surface->format->BytesPerPixel != 4)
        return fmt::format("the window's surface has the pixel format {}, not 0x00RRGGBB",
            SDL_GetPixelFormatName(surface->format->format));
    return std::nullopt;
}

std::optional<std::string> Surface::resize(uint32_t width, uint32_t height)
{
    SDL_Surface* surface = SDL_GetWindowSurface(m_window);
    if (!surface)
        return sdl_error("the window's surface cannot be resized");
    if (static_cast<uint32_t>(surface->w) == width && static_cast<uint32_t>(surface->h) == height)
        return std::nullopt;
    // SDL makes a new surface of the window's current size when asked again
    // after a resize.
    surface = SDL_GetWindowSurface(m_window);
    if (!surface)
        return sdl_error("the window's surface cannot be resized");
    return check();
}

std::optional<std::string> Surface::buffer(Buffer& out)
{
    SDL_Surface* surface = SDL_GetWindowSurface(m_window);
    if (!surface)
        return sdl_error("the window's surface has no pixels");
    if (surface->format->BytesPerPixel != 4 || surface->pitch % 4 != 0)
        return std::string("the window's surface has no 32-bit pixels");
    out.pixels = static_cast<uint32_t*>(surface->pixels);
    out.width = static_cast<uint32_t>(surface->w);
    out.height = static_cast<uint32_t>(surface->h);
    // SDL counts the pitch in bytes, padding included: 416 bytes make a stride of 104 pixels even
    // when the width is 101.
    out.stride = static_cast<uint32_t>(surface->pitch / 4);
    if (!out.pixels)
        return std::string("the window's surface has no pixels");
    return std::nullopt;
}

std::optional<std::string> Surface::present()
{
    if (SDL_UpdateWindowSurface(m_window) != 0)
        return sdl_error("presenting the frame failed");
    // Reached only after SDL took the frame, so failures are not counted.
    ++m_presents;
    return std::nullopt;
}

}  // namespace brelvane
