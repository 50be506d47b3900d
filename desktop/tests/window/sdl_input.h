// Input events pushed into SDL's queue as the window system delivers them,
// for the tests that drive a window through its real event handler.
#pragma once

#include <SDL.h>

namespace brelvane {

// A key going down or up in `window`.
inline void push_key_event(SDL_Window* window, SDL_Keycode sym, SDL_Scancode code, bool pressed, Uint16 mod = KMOD_NONE)
{
    SDL_Event event {};
    event.type = pressed ? SDL_KEYDOWN : SDL_KEYUP;
    event.key.state = pressed ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = sym;
    event.key.keysym.scancode = code;
    event.key.keysym.mod = mod;
    event.key.windowID = SDL_GetWindowID(window);
    SDL_PushEvent(&event);
}

}  // namespace brelvane
