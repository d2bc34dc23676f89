/*
 * Parses the embedded SVG logo into a JUCE Drawable and checks that it is about 45 by 25 units. It
 * then draws the logo scaled tenfold on a dark fill and requires over 2000 bright pixels, saving
 * the picture as logo.png in the working directory.
 */
#include "OrbiphonResources.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

namespace tavrin::test {
namespace {

TEST(Logo, TheEmbeddedLogoIsADrawableOfItsDeclaredSizeAndDrawsLightOnDark)
{
    // Drawable parsing and Graphics rendering need the JUCE GUI framework set up for the length of
    // the test.
    juce::ScopedJuceInitialiser_GUI framework;
    const auto logo = juce::Drawable::createFromImageData(OrbiphonResources::logo_svg,
                                                          static_cast<std::size_t>(OrbiphonResources::logo_svgSize));
    ASSERT_NE(logo, nullptr);
    EXPECT_NEAR(logo->getWidth(), 45, 1);
    EXPECT_NEAR(logo->getHeight(), 25, 1);

    // Drawn at the editor's scale and more, on the window colour; kept beside the test for a look.
    juce::Image image(juce::Image::RGB, 447, 245, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colour(0xff222222));
        // A scale of 10 turns about 45 by 25 units into about 450 by 250 pixels, so the logo
        // nearly fills the 447 by 245 image.
        logo->draw(g, 1.0f, juce::AffineTransform::scale(10.0f));
    }
    int light = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x) light += image.getPixelAt(x, y).getBrightness() > 0.6f ? 1 : 0;
    // 2000 is a small part of the image's 109515 pixels, enough to show light shapes were drawn on
    // the dark background.
    EXPECT_GT(light, 2000);
    juce::FileOutputStream out(juce::File::getCurrentWorkingDirectory().getChildFile("logo.png"));
    if (out.openedOk()) {
        // JUCE's FileOutputStream opens an existing file at its end, so the stream is rewound and
        // truncated to replace an older logo.png instead of appending to it.
        out.setPosition(0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream(image, out);
    }
}

}  // namespace
}  // namespace tavrin::test
