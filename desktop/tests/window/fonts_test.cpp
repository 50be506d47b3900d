// The weight of strong text against plain text in a real window on SDL's
// offscreen driver.
#include "window/ui/fonts.h"
#include "window_driver.h"

namespace brelvane {
namespace {

class TextWeightTest : public WindowDriverTest {};

// Black text on white: each pixel's darkness is the text's alpha there.
uint32_t darkness(const ScreenshotImage& image, size_t i) { return 255 - (image.pixels[i] & 0xFF); }

double ink(const ScreenshotImage& image)
{
    double total = 0;
    for (size_t i = 0; i < image.pixels.size(); ++i)
        total += darkness(image, i) / 255.0;
    return total;
}

TEST_F(TextWeightTest, StrongTextIsClearlyHeavierThanPlainAtEveryScale)
{
    constexpr std::string_view text = "Brelvane Desktop keeps your agents ready";
    for (float scale : {1.0f, 2.0f}) {
        SCOPED_TRACE(scale);
        TearDown();
        SetUp();
        bool strong = false;
        scene = [&] {
            ImGui::SetCursorScreenPos(ImVec2(20, 20));
            if (strong)
                strong_label(text, 0x000000, kBodySize);
            else
                colored_label(text, 0x000000, kBodySize);
        };
        create(scale);
        frames(2);
        auto plain = screenshot();
        strong = true;
        frames(2);
        auto bold = screenshot();
        ASSERT_TRUE(plain && bold);
        ASSERT_EQ(plain->pixels.size(), bold->pixels.size());
        ASSERT_GT(ink(*plain), 0);
        EXPECT_GT(ink(*bold), ink(*plain) * 1.25) << ink(*plain) << " " << ink(*bold);
        // The second copy lies half a point to the right, so the strong
        // text inks pixels that the plain one leaves (nearly) white; a copy
        // on the same pixels would at most double their faint ink.
        size_t inked = 0, spread = 0;
        for (size_t i = 0; i < plain->pixels.size(); ++i) {
            inked += darkness(*plain, i) > 40;
            spread += darkness(*plain, i) <= 16 && darkness(*bold, i) > 40;
        }
        EXPECT_GT(spread, inked / 10) << inked << " " << spread;
    }
}

}  // namespace
}  // namespace brelvane
