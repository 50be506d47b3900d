/*
 * Lays out a fixed Dear ImGui scene without a window and turns it into textures and meshes that a
 * renderer can draw. The constructor prepares the context and fills the store with the font atlas
 * and the logo; build() then runs scene_ui for several frames and converts the last one. The pixel
 * sizes follow the scale of the latest build, so read them after it. OwnedFrame supplies a pixel
 * buffer to draw into.
 */
#include "text_scene.h"

#include <cmath>

namespace brelvane::testing {
namespace {

// Used twice: the constructor stores the logo under this key and build() turns it into the ImGui
// texture id, so both must name the same key.
const TextureKey logo_key{TextureKey::Kind::User, 1};

const char* const paragraphs[] = {
    "The relay keeps one session per paired browser. Messages wait in order while the agent works, "
    "and each reply is sent as soon as its turn ends.",
    "Accounts are checked when the window opens and every six hours after that. A check that fails "
    "leaves the account as it was and shows the reason beside it.",
    "Updates are downloaded in the background, verified and installed when nothing is running. "
    "You can also restart at once from the settings.",
    "Chats started from the browser show up here with their agent, their model and the time of the "
    "last message. Select one to read its activity.",
};

void scene_ui(ImTextureID logo)
{
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(ImGui::GetIO().DisplaySize.x * 0.62f, ImGui::GetIO().DisplaySize.y),
                             ImGuiCond_Always);
    ImGui::Begin("Chats", nullptr, ImGuiWindowFlags_NoCollapse);
    ImGui::Image(logo, ImVec2(48, 48));
    ImGui::SameLine();
    ImGui::TextUnformatted("Brelvane Desktop\nThree agents ready, one chat running.");
    ImGui::Separator();
    // Six sections share four paragraphs, so sections 5 and 6 repeat the first two.
    for (int i = 0; i < 6; ++i) {
        ImGui::TextColored(ImVec4(0.12f, 0.53f, 0.86f, 1.0f), "Section %d", i + 1);
        ImGui::TextWrapped("%s", paragraphs[i % 4]);
    }
    // The widget values are static, so they carry over between frames and are shared by all scenes
    // in the process.
    static bool autostart = true;
    ImGui::Checkbox("Start with the session", &autostart);
    ImGui::SameLine();
    ImGui::Button("Connect");
    ImGui::SameLine();
    ImGui::SmallButton("Remove account");
    static float level = 0.4f;
    ImGui::SliderFloat("Volume", &level, 0.0f, 1.0f);
    static char name[64] = "workstation-7";
    ImGui::InputText("Device name", name, sizeof name);
    if (ImGui::BeginTable("models", 3, ImGuiTableFlags_Borders | ImGuiTableFlags_RowBg)) {
        ImGui::TableSetupColumn("Agent");
        ImGui::TableSetupColumn("Model");
        ImGui::TableSetupColumn("Last used");
        ImGui::TableHeadersRow();
        for (int row = 0; row < 12; ++row) {
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::Text("agent-%02d", row);
            ImGui::TableNextColumn();
            // Row 6 reads "model b.4": 'a' + 6 % 5 and 18 % 7.
            ImGui::Text("model %c.%d large context", 'a' + row % 5, row * 3 % 7);
            ImGui::TableNextColumn();
            ImGui::Text("%d minutes ago", row * 7 + 2);
        }
        ImGui::EndTable();
    }
    ImGui::End();

    // This window starts at 55% of the width while the first ends at 62%, so at 900 points they
    // overlap from 495 to 558. With the background alpha below, that strip blends over the text
    // underneath.
    ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().DisplaySize.x * 0.55f, 40), ImGuiCond_Always);
    ImGui::SetNextWindowSize(ImVec2(ImGui::GetIO().DisplaySize.x * 0.43f, ImGui::GetIO().DisplaySize.y - 80),
                             ImGuiCond_Always);
    ImGui::SetNextWindowBgAlpha(0.8f);
    ImGui::Begin("Activity");
    for (int i = 0; i < 40; ++i) {
        ImGui::Bullet();
        ImGui::Text("12:%02d  tool call %d finished in %d ms", i, i * 13 % 97, i * 37 % 1000);
    }
    ImGui::End();

    // The foreground list is drawn after all windows, so these translucent and thick shapes lie on
    // top of both.
    ImDrawList* overlay = ImGui::GetForegroundDrawList();
    const ImVec2 size = ImGui::GetIO().DisplaySize;
    overlay->AddCircleFilled(ImVec2(size.x - 40, size.y - 40), 22, IM_COL32(31, 134, 220, 160));
    overlay->AddLine(ImVec2(10, size.y - 10), ImVec2(size.x * 0.5f, size.y - 30), IM_COL32(51, 58, 68, 255), 2.5f);
}

} // namespace

TextScene::TextScene(float width, float height) : m_width(width), m_height(height)
{
    m_context = ImGui::CreateContext();
    // CreateContext leaves an already current context in place, so without this call GetIO could
    // return another scene's settings.
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    // Null file names keep ImGui from loading or saving window settings, which could change the
    // layout between runs.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    // Lets ImGui emit draw commands with a vertex offset, so one list can pass 64K vertices with
    // 16-bit indices.
    io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;

    TextureDelta delta;
    m_uploader.collect(*io.Fonts, delta);
    if (auto logo = decode_logo(builtin_logo_png()))
        delta.set.emplace_back(logo_key, logo_image_delta(downscale_logo(*logo)));
    update_textures(store, delta.set);
}

TextScene::~TextScene()
{
    ImGui::DestroyContext(m_context);
}

void TextScene::build(float new_scale)
{
    scale = new_scale;
    // Another scene may have made its own context current since the constructor ran.
    ImGui::SetCurrentContext(m_context);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplayFramebufferScale = ImVec2(scale, scale);
    // ImGui sizes parts of a frame from what the previous one measured, so early frames may
    // differ. Atlas changes are collected before each NewFrame, so the store keeps up with the
    // glyphs in use.
    for (int frame = 0; frame < 3; ++frame) {
        TextureDelta delta;
        m_uploader.collect(*io.Fonts, delta);
        update_textures(store, delta.set);
        ImGui::NewFrame();
        scene_ui(imgui_texture_id(logo_key));
        ImGui::Render();
    }
    // The draw data is valid only until the next NewFrame, so it is converted here, once, after
    // the loop.
    build_meshes(*ImGui::GetDrawData(), meshes);
}

uint32_t TextScene::pixel_width() const
{
    // Halves round away from zero: 901 points at scale 1.5 give 1351.5, so 1352 pixels.
    return static_cast<uint32_t>(std::lround(m_width * scale));
}

uint32_t TextScene::pixel_height() const
{
    return static_cast<uint32_t>(std::lround(m_height * scale));
}

// The frame refers to the vector's memory, so `pixels` must stay declared before `frame` and must
// not be resized. The size_t cast keeps the product from wrapping at 32 bits.
OwnedFrame::OwnedFrame(uint32_t width, uint32_t height)
    : pixels(size_t(width) * height), frame{pixels, width, height, width}
{
}

} // namespace brelvane::testing
