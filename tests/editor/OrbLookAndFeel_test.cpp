/*
 * Tests OrbLookAndFeel's colour table, fonts and popup item heights, its drawing of combo boxes,
 * linear sliders and menu items, and how it installs itself as JUCE's default look and feel. It
 * also checks that typefaceFromFontData rejects data it cannot read. The drawing tests render into
 * transparent images and probe single pixels, allowing some tolerance for anti-aliased edges.
 */
#include "editor/EmbeddedTypeface.h"
#include "editor/OrbLookAndFeel.h"

#include "OrbiphonResources.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrin::test {
namespace {

class LookAndFeel : public testing::Test {
protected:
    // Each test gets its own GUI framework setup, which fonts, images and the default look and
    // feel need.
    juce::ScopedJuceInitialiser_GUI framework;
};

// Draws with `paint` into a transparent image and returns it.
template <typename Paint>
juce::Image render(int width, int height, Paint&& paint)
{
    // The image starts cleared to full transparency, so a pixel with alpha near zero was never
    // drawn on.
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    paint(g);
    return image;
}

bool isOpaque(const juce::Image& image, int x, int y, juce::Colour colour)
{
    const auto pixel = image.getPixelAt(x, y);
    // Near full alpha and each channel within 8 of the target, enough slack for blending at shape
    // edges.
    return pixel.getAlpha() > 240 && std::abs(pixel.getRed() - colour.getRed()) < 8 &&
           std::abs(pixel.getGreen() - colour.getGreen()) < 8 && std::abs(pixel.getBlue() - colour.getBlue()) < 8;
}

bool isClear(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getAlpha() < 16; }

TEST_F(LookAndFeel, SetsTheColourTable)
{
    OrbLookAndFeel look;
    const std::pair<int, juce::uint32> table[] = {
        {juce::ResizableWindow::backgroundColourId, 0xff222222}, {juce::Slider::thumbColourId, 0xffd3d3d3},
        {juce::Slider::trackColourId, 0xffd3d3d3},               {juce::Slider::textBoxTextColourId, 0xff000000},
        {juce::Slider::textBoxBackgroundColourId, 0xffd3d3d3},   {juce::Slider::rotarySliderFillColourId, 0xffd3d3d3},
        {juce::ComboBox::textColourId, 0xff000000},              {juce::ComboBox::backgroundColourId, 0xffd3d3d3},
        {juce::Label::textColourId, 0xffffffff},                 {juce::PopupMenu::backgroundColourId, 0xffd3d3d3},
        {juce::PopupMenu::highlightedBackgroundColourId, 0xff222222},
        {juce::PopupMenu::textColourId, 0xff000000},             {juce::PopupMenu::highlightedTextColourId, 0xffffffff},
        {juce::TextButton::buttonColourId, 0xff555555},          {juce::TextButton::buttonOnColourId, 0xffd3d3d3},
    };
    // The colour id is printed in hex when it fails, so the failing entry is easy to find.
    for (const auto& [id, argb] : table) EXPECT_EQ(look.findColour(id).getARGB(), argb) << std::hex << id;
}

TEST_F(LookAndFeel, TextsUseTheEmbeddedTypefaceAtTheirHeights)
{
    OrbLookAndFeel look;
    ASSERT_TRUE(look.hasEmbeddedTypeface());
    juce::Label label;
    // The label asks for 18, so the check below shows that getLabelFont swaps in the embedded
    // typeface but keeps the label's own height.
    label.setFont(juce::Font(18.0f));
    juce::ComboBox box;
    juce::Slider slider;
    EXPECT_EQ(look.getLabelFont(label).getTypefaceName(), "Comfortaa");
    EXPECT_FLOAT_EQ(look.getLabelFont(label).getHeight(), 18.0f);
    EXPECT_FLOAT_EQ(look.getPopupMenuFont().getHeight(), 15.0f);
    EXPECT_FLOAT_EQ(look.getComboBoxFont(box).getHeight(), 14.0f);
    EXPECT_FLOAT_EQ(look.getSliderPopupFont(slider).getHeight(), 14.0f);
    EXPECT_EQ(look.getPopupMenuFont().getTypefaceName(), "Comfortaa");
}

TEST_F(LookAndFeel, PopupItemsAreFourFifthsOfTheFrameworksHeight)
{
    OrbLookAndFeel look;
    // Four fifths of 24 is 19.2 and gives 19, and of 30 gives 24. Of 1 it is 0.8, yet 1 is
    // expected, so a one-pixel item keeps a height of one.
    const std::pair<int, int> cases[] = {{24, 19}, {30, 24}, {1, 1}};
    for (const auto& [standard, expected] : cases) {
        int width = 0, height = 0;
        look.getIdealPopupMenuItemSize("item", false, standard, width, height);
        EXPECT_EQ(height, expected) << standard;
        EXPECT_GT(width, 0);
    }
}

TEST_F(LookAndFeel, AComboBoxIsARoundedGreyFieldWithADownArrowNearItsRightEdge)
{
    OrbLookAndFeel look;
    juce::ComboBox box;
    const auto image = render(330, 30, [&](juce::Graphics& g) { look.drawComboBox(g, 330, 30, false, 0, 0, 0, 0, box); });
    const auto grey = juce::Colours::lightgrey;
    EXPECT_TRUE(isOpaque(image, 318, 13, juce::Colours::black));  // inside the arrow (314..322, 11..19)
    EXPECT_TRUE(isOpaque(image, 312, 13, grey));                  // left of it
    EXPECT_TRUE(isOpaque(image, 318, 22, grey));                  // below its tip
    EXPECT_TRUE(isOpaque(image, 100, 15, grey));
    // The corner pixel is left transparent because the field's corners are rounded.
    EXPECT_TRUE(isClear(image, 0, 0));  // rounded corner
    EXPECT_TRUE(isOpaque(image, 3, 15, grey));
}

TEST_F(LookAndFeel, ASliderHasAThinTrackAndATallThumbAtItsPosition)
{
    OrbLookAndFeel look;
    juce::Slider slider;
    const auto image = render(200, 30, [&](juce::Graphics& g) {
        // Slider position 100 in a 0 to 200 range puts the thumb's centre at x 100, halfway along
        // the 200-pixel width.
        look.drawLinearSlider(g, 0, 0, 200, 30, 100.0f, 0.0f, 200.0f, juce::Slider::LinearHorizontal, slider);
    });
    const auto grey = juce::Colours::lightgrey;
    EXPECT_TRUE(isOpaque(image, 40, 12, grey));  // track from y 12 to 18
    EXPECT_TRUE(isOpaque(image, 40, 17, grey));
    // Rows 10 and 19 lie just outside the six-pixel track centred on row 15, so they must stay
    // clear.
    EXPECT_TRUE(isClear(image, 40, 10));
    EXPECT_TRUE(isClear(image, 40, 19));
    EXPECT_TRUE(isOpaque(image, 100, 7, grey));  // thumb 16 x 20 from (92, 5)
    EXPECT_TRUE(isOpaque(image, 100, 23, grey));
    // Rows 2 and 28 lie just outside the thumb's 20-pixel height, centred in the 30-pixel slider.
    EXPECT_TRUE(isClear(image, 100, 2));
    EXPECT_TRUE(isClear(image, 100, 28));
}

TEST_F(LookAndFeel, MenuSeparatorsAreFaintLinesAndTicksAreDots)
{
    OrbLookAndFeel look;
    const auto separator = render(100, 20, [&](juce::Graphics& g) {
        // The arguments mark this item as an active separator with no text or icon. The second
        // render below passes isTicked instead.
        look.drawPopupMenuItem(g, {0, 0, 100, 20}, true, true, false, false, false, {}, {}, nullptr, nullptr);
    });
    // A 1-px line centred on the boundary at y = 10 covers half of rows 9 and 10.
    const auto above = separator.getPixelAt(50, 9);
    const auto below = separator.getPixelAt(50, 10);
    // The two half-covered rows together should add up to about the line's full alpha.
    EXPECT_NEAR(above.getAlpha() + below.getAlpha(), 0x4c, 6);
    EXPECT_LT(below.getRed(), 20);
    EXPECT_TRUE(isClear(separator, 50, 5));
    EXPECT_TRUE(isClear(separator, 50, 15));

    struct Tick {
        int height, reach;  // the dot's radius is min(height / 8, 8)
    };
    // A height of 20 gives a radius of about 2.5. Heights 64 and 100 both hit the cap of 8 and
    // must reach equally far, which shows the cap is applied.
    for (const Tick tick : {Tick{20, 2}, Tick{64, 7}, Tick{100, 7}}) {
        const auto item = render(100, tick.height, [&](juce::Graphics& g) {
            look.drawPopupMenuItem(g, {0, 0, 100, tick.height}, false, true, false, true, false, {}, {}, nullptr, nullptr);
        });
        const int middle = tick.height / 2;
        EXPECT_TRUE(isOpaque(item, 12, middle, juce::Colours::black)) << tick.height;
        // The dot is centred at x 12. Just inside its reach coverage must be over half, and two
        // pixels beyond it nothing may be drawn.
        EXPECT_GT(item.getPixelAt(12 + tick.reach - 1, middle).getAlpha(), 128) << tick.height;
        EXPECT_TRUE(isClear(item, 12 + tick.reach + 2, middle)) << tick.height;
    }
}

TEST_F(LookAndFeel, ItIsTheDefaultWhileItExistsAndWithdrawsOnlyItself)
{
    // Each new instance becomes the default. Destroying one that is not the current default must
    // leave the default alone, and destroying the last hands the default back to one that is not
    // an OrbLookAndFeel.
    auto first = std::make_unique<OrbLookAndFeel>();
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), first.get());
    auto second = std::make_unique<OrbLookAndFeel>();
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), second.get());
    first.reset();
    EXPECT_EQ(&juce::LookAndFeel::getDefaultLookAndFeel(), second.get());
    second.reset();
    EXPECT_EQ(dynamic_cast<OrbLookAndFeel*>(&juce::LookAndFeel::getDefaultLookAndFeel()), nullptr);
}

TEST_F(LookAndFeel, FontDataFreeTypeCannotOpenGivesNoTypefaceInsteadOfACrash)
{
    const std::vector<char> garbage(4096, '\x5a');
    // A buffer of one repeated byte, a null pointer, and the real font cut to 12 bytes must each
    // give nullptr and not crash. The full embedded font must still load.
    EXPECT_EQ(typefaceFromFontData(garbage.data(), garbage.size()), nullptr);
    EXPECT_EQ(typefaceFromFontData(nullptr, 100), nullptr);
    EXPECT_EQ(typefaceFromFontData(OrbiphonResources::ComfortaaBold_ttf, 12), nullptr);  // cut inside the header
    EXPECT_NE(embeddedTypeface(), nullptr);
}

}  // namespace
}  // namespace tavrin::test
