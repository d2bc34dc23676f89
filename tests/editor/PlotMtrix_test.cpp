/*
 * Tests PlotMtrix, which maps a value to a colour and paints a matrix as a grid of coloured cells.
 * The colour map clamps its input to [0, 1], so NaN and values below 0 give the first row and
 * values above 1 give the last. Between rows it blends linearly, and rows lie 1/6 apart, as the
 * quarter-step blend at 1/24 shows. The paint tests check cell centres against that map, dark grid
 * lines on the borders, and a transparent result for an empty matrix.
 */
#include "editor/PlotMtrix.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrin::test {
namespace {

TEST(PlotMtrix, TheColourScaleRunsFromDeepBlueToYellow)
{
    PlotMtrix plot;
    // 1/6 and 0.5 land exactly on rows 1 and 3, so they give table colours with no blend.
    const std::pair<float, juce::uint32> cases[] = {
        {-0.5f, 0xFF352A87}, {0.0f, 0xFF352A87}, {1.0f / 6.0f, 0xFF0F5CDD}, {0.5f, 0xFF37BDAD},
        {1.0f, 0xFFFDE725},  {2.0f, 0xFFFDE725}, {std::numeric_limits<float>::quiet_NaN(), 0xFF352A87},
        {std::numeric_limits<float>::infinity(), 0xFFFDE725}, {-std::numeric_limits<float>::infinity(), 0xFF352A87},
    };
    for (const auto& [value, argb] : cases) EXPECT_EQ(plot.colormap(value).getARGB(), argb) << value;
    // Between two rows the channels blend linearly: a quarter of the way from row 0 to row 1.
    const auto blend = plot.colormap(1.0f / 24.0f);
    EXPECT_EQ(blend.getRed(), 44);   // 255 * (0.2081 * 0.75 + 0.0592 * 0.25) = 43.57
    EXPECT_EQ(blend.getBlue(), 157);  // 255 * (0.5292 * 0.75 + 0.8684 * 0.25) = 156.57
}

TEST(PlotMtrix, EachElementFillsOneCellUnderABlackGrid)
{
    juce::ScopedJuceInitialiser_GUI framework;
    float values[] = {0.0f, 0.5f, 1.0f, 1.0f, 0.5f, 0.0f};
    PlotMtrix plot;
    // Two rows of three, read row-major as values[r * 3 + c]. In a 300 x 200 component each cell
    // is 100 px square.
    plot.matrix = {values, {2, 3}};
    plot.setSize(300, 200);
    juce::Image image(juce::Image::ARGB, 300, 200, true);
    {
        juce::Graphics g(image);
        plot.paint(g);
    }
    // Cell centres carry the element's colour.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(image.getPixelAt(50 + 100 * c, 50 + 100 * r).getARGB(),
                      plot.colormap(values[r * 3 + c]).getARGB())
                << r << ',' << c;
    // Grid lines at the cell borders, none inside a cell.
    EXPECT_LT(image.getPixelAt(100, 50).getBrightness(), 0.45f);
    EXPECT_LT(image.getPixelAt(150, 100).getBrightness(), 0.45f);
    // (120, 120) lies inside row 1, column 1, which holds values[4] = 0.5.
    EXPECT_EQ(image.getPixelAt(120, 120).getARGB(), plot.colormap(0.5f).getARGB());
}

TEST(PlotMtrix, AnEmptyMatrixDrawsNothing)
{
    juce::ScopedJuceInitialiser_GUI framework;
    PlotMtrix plot;
    plot.setSize(100, 100);
    juce::Image image(juce::Image::ARGB, 100, 100, true);
    {
        juce::Graphics g(image);
        plot.paint(g);
    }
    // The image starts fully transparent, so an alpha of 0 at the centre means paint drew nothing
    // there.
    EXPECT_EQ(image.getPixelAt(50, 50).getAlpha(), 0);
}

}  // namespace
}  // namespace tavrin::test
