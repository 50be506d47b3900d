// The window's look: the light style installed once on the UI context.
#pragma once

#include <imgui.h>

#include <cstdint>

namespace brelvane {

// An opaque #RRGGBB colour for the UI library.
constexpr ImU32 rgb(uint32_t hex)
{
    return IM_COL32((hex >> 16) & 0xFF, (hex >> 8) & 0xFF, hex & 0xFF, 0xFF);
}
ImVec4 rgb_vec(uint32_t hex);

// The widget states' colours and strokes (the library keeps only colours;
// the rounded, thin-bordered, non-growing look is the widgets' own).
struct WidgetVisuals {
    uint32_t fill;
    uint32_t border;
    float border_width;
    uint32_t foreground;
    float foreground_width;
    float rounding;
    float expansion;
};
struct WindowVisuals {
    WidgetVisuals noninteractive {0xF8F8F8, 0xE4E7EB, 1.0f, 0x333A44, 1.0f, 2.0f, 0.0f};
    WidgetVisuals inactive {0xFFFFFF, 0xE4E7EB, 1.0f, 0x1F86DC, 1.5f, 8.0f, 0.0f};
    WidgetVisuals hovered {0xFFFFFF, 0xC3C8D0, 1.0f, 0x1768B0, 1.5f, 8.0f, 0.0f};
    WidgetVisuals active {0xFFFFFF, 0x1F86DC, 1.0f, 0x1768B0, 1.5f, 8.0f, 0.0f};
    WidgetVisuals open {0xFFFFFF, 0xA0A0A0, 1.0f, 0x000000, 1.0f, 8.0f, 0.0f};
};
inline constexpr WindowVisuals kVisuals {};

// The shadow of floating areas and popups: offset, blur, spread and colour
// (unpremultiplied).
struct Shadow {
    float offset_x = 0, offset_y = 8, blur = 24, spread = 0;
    uint8_t r = 20, g = 30, b = 45, a = 36;
};
inline constexpr Shadow kFloatingShadow {};

// The text cursor: 2 points wide, #00537D, on for half a second and off for
// half a second; it starts on when a field is entered and after every edit.
struct CaretLook {
    float width = 2.0f;
    uint32_t colour = 0x00537D;
    float on = 0.5f;
    float off = 0.5f;
};
inline constexpr CaretLook kCaret {};
// Whether the caret shows `phase` seconds into its blink, and the seconds
// until that changes.
bool caret_shown(float phase);
float caret_next_change(float phase);

// The window's style built from `base` (the library's current one).
ImGuiStyle window_style(const ImGuiStyle& base);

// Installs the style on the current context.
void install_window_style();

// Paints the shadow of a floating rectangle beneath it.
void draw_shadow(ImDrawList* draw, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow = kFloatingShadow);

}  // namespace brelvane
