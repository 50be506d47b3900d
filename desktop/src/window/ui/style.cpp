/*
 * Builds the window's light look for the UI library and holds two drawing aids that go with it,
 * the caret's blink timing and a layered shadow. window_style works on a copy of the style it is
 * given, and install_window_style writes the result back to the current context, which must exist
 * by then. Button colours, frame rounding and several others come from kVisuals, so widgets that
 * paint themselves from that table match the library's own.
 */
#include "window/ui/style.h"

#include <algorithm>
#include <cmath>

namespace brelvane {

ImVec4 rgb_vec(uint32_t hex)
{
    // The bytes are taken from the top down: 0x333A44 starts with red 0x33 = 51, and 51 / 255 =
    // 0.2.
    return ImVec4(static_cast<float>((hex >> 16) & 0xFF) / 255.0f, static_cast<float>((hex >> 8) & 0xFF) / 255.0f,
        static_cast<float>(hex & 0xFF) / 255.0f, 1.0f);
}

ImGuiStyle window_style(const ImGuiStyle& base)
{
    // StyleColorsLight replaces just the colours, so a size that is not set below keeps its value
    // from the base style.
    ImGuiStyle style = base;
    ImGui::StyleColorsLight(&style);
    style.ItemSpacing = ImVec2(8.0f, 8.0f);
    style.FramePadding.y = std::max(style.FramePadding.y, 3.0f);
    // Icons of check boxes and radio buttons follow the font; their spacing
    // to the text is the inner spacing.
    style.ItemInnerSpacing.x = 8.0f;
    style.WindowBorderSize = 0.0f;
    style.ChildBorderSize = 0.0f;
    style.PopupBorderSize = 1.0f;
    style.FrameBorderSize = 1.0f;
    style.WindowRounding = 6.0f;
    style.PopupRounding = 6.0f;
    style.ChildRounding = 0.0f;
    style.FrameRounding = kVisuals.inactive.rounding;
    style.GrabRounding = 8.0f;
    style.ScrollbarRounding = 8.0f;
    style.DisplaySafeAreaPadding = ImVec2(0, 0);
    // The thin top panel is a window of its own.
    style.WindowMinSize = ImVec2(1.0f, 1.0f);

    ImVec4* c = style.Colors;
    const ImVec4 text = rgb_vec(0x333A44);
    c[ImGuiCol_Text] = text;
    c[ImGuiCol_TextDisabled] = ImVec4(text.x, text.y, text.z, 0.5f);
    c[ImGuiCol_WindowBg] = rgb_vec(0xFFFFFF);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = rgb_vec(0xFFFFFF);
    c[ImGuiCol_Border] = rgb_vec(0xBEBEBE);
    c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
    // Text fields: the extreme background with the idle widget's border.
    c[ImGuiCol_FrameBg] = rgb_vec(0xFFFFFF);
    c[ImGuiCol_FrameBgHovered] = rgb_vec(kVisuals.hovered.fill);
    c[ImGuiCol_FrameBgActive] = rgb_vec(kVisuals.active.fill);
    c[ImGuiCol_Button] = rgb_vec(kVisuals.inactive.fill);
    c[ImGuiCol_ButtonHovered] = rgb_vec(kVisuals.hovered.fill);
    c[ImGuiCol_ButtonActive] = rgb_vec(kVisuals.active.fill);
    c[ImGuiCol_Header] = rgb_vec(0xEAF4FE);
    c[ImGuiCol_HeaderHovered] = rgb_vec(0xF7F8FA);
    c[ImGuiCol_HeaderActive] = rgb_vec(0xEAF4FE);
    c[ImGuiCol_CheckMark] = rgb_vec(kVisuals.inactive.foreground);
    c[ImGuiCol_SliderGrab] = rgb_vec(kVisuals.inactive.foreground);
    c[ImGuiCol_SliderGrabActive] = rgb_vec(kVisuals.active.foreground);
    c[ImGuiCol_Separator] = rgb_vec(kVisuals.noninteractive.border);
    c[ImGuiCol_ScrollbarBg] = rgb_vec(0xFFFFFF);
    c[ImGuiCol_TableRowBgAlt] = rgb_vec(0xF7F8FA);
    c[ImGuiCol_TextSelectedBg] = rgb_vec(0xEAF4FE);
    c[ImGuiCol_NavHighlight] = rgb_vec(0x1F86DC);
    return style;
}

bool caret_shown(float phase)
{
    if (phase < 0)
        return true;
    // A phase of 1.2 wraps to 0.2, below 0.5, so the caret shows; 0.7 falls in the off half.
    return std::fmod(phase, kCaret.on + kCaret.off) < kCaret.on;
}

float caret_next_change(float phase)
{
    // Below zero the way up to zero is added: at -0.2 the change comes in 0.5 + 0.2 = 0.7 seconds.
    if (phase < 0)
        return kCaret.on - phase;
    float t = std::fmod(phase, kCaret.on + kCaret.off);
    return t < kCaret.on ? kCaret.on - t : kCaret.on + kCaret.off - t;
}

void install_window_style()
{
    ImGuiStyle& style = ImGui::GetStyle();
    // The argument is copied before the assignment, so reading and overwriting the same style is
    // fine.
    style = window_style(style);
}

void draw_shadow(ImDrawList* draw, ImVec2 min, ImVec2 max, float rounding, const Shadow& shadow)
{
    // Layered, growing rectangles whose alphas add up to the shadow's.
    constexpr int kLayers = 8;
    // With the default shadow the step is 24 / 8 = 3, so the layers reach from 12 points outside
    // the rectangle down to 1.5. The alpha of one layer is 36 / 8 * 0.9 = 4.05, rounded to 4, and
    // the overlap darkens towards the rectangle.
    float step = shadow.blur / static_cast<float>(kLayers);
    for (int i = kLayers; i >= 1; --i) {
        float grow = shadow.spread + step * static_cast<float>(i) * 0.5f;
        float alpha = static_cast<float>(shadow.a) / static_cast<float>(kLayers) * 0.9f;
        draw->AddRectFilled(ImVec2(min.x + shadow.offset_x - grow, min.y + shadow.offset_y - grow),
            ImVec2(max.x + shadow.offset_x + grow, max.y + shadow.offset_y + grow),
            IM_COL32(shadow.r, shadow.g, shadow.b, static_cast<int>(std::lround(alpha))), rounding + grow);
    }
}

}  // namespace brelvane
