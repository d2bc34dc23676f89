/*
 * Colours each element of the viewed matrix by a seven-stop scale and paints the cells, then a
 * black grid over them. `toByte` turns one interpolated channel into a byte, `colormap` mixes the
 * two stops around a value and packs the bytes into an opaque colour, and `paint` calls `colormap`
 * once per cell.
 */
#include "editor/PlotMtrix.h"

#include <array>
#include <cmath>

namespace tavrin {
namespace {

// Clamps a 0..1 channel to 0..255; the negated comparison sends negative values and NaN to 0.
std::uint32_t toByte(float channel)
{
    if (!(channel > 0.0f)) return 0;
    if (channel >= 1.0f) return 255;
    return static_cast<std::uint32_t>(std::nearbyint(channel * 255.0f));  // ties to even
}

}  // namespace

juce::Colour PlotMtrix::colormap(float value)
{
    static constexpr std::array<std::array<float, 3>, 7> cm{{{0.2081f, 0.1663f, 0.5292f},
                                                             {0.0592f, 0.3599f, 0.8684f},
                                                             {0.1182f, 0.6141f, 0.8993f},
                                                             {0.2166f, 0.7404f, 0.6785f},
                                                             {0.4416f, 0.8116f, 0.3499f},
                                                             {0.7419f, 0.8734f, 0.1496f},
                                                             {0.9932f, 0.9062f, 0.1439f}}};
    // NaN compares false and so takes the bottom of the scale, like negative values.
    const float x = value >= 0.0f ? 6.0f * std::min(1.0f, value) : 0.0f;
    // x runs from 0 to 6, so i picks the lower stop and f the share of the next one: a value of
    // 0.25 gives x = 1.5, i = 1, f = 0.5, halfway between the second and third stops. Only a value
    // at or above 1 gives i = 6, where `cm[i + 1]` would be past the table, so that case returns
    // the last colour directly.
    const auto i = static_cast<std::size_t>(x);
    if (i > 5) return juce::Colour(0xFFFDE725);
    const float f = x - static_cast<float>(i);
    // Alpha is full; red goes to bits 16-23, green to 8-15 and blue to 0-7.
    std::uint32_t argb = 0xFF000000;
    for (std::size_t channel = 0; channel < 3; ++channel) {
        const float mixed = cm[i][channel] * (1.0f - f) + cm[i + 1][channel] * f;
        argb |= toByte(mixed) << (8 * (2 - channel));
    }
    return juce::Colour(argb);
}

void PlotMtrix::paint(juce::Graphics& g)
{
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    const std::size_t rows = matrix.dim[0];
    const std::size_t cols = matrix.dim[1];
    // An empty or unset view draws nothing at all, not even the grid.
    if (rows == 0 || cols == 0 || matrix.data == nullptr) return;
    // Fractional cell sizes make the cells tile the component exactly: 500 px over 3 columns gives
    // 166.67 px each.
    const float cw = w / static_cast<float>(cols);
    const float ch = h / static_cast<float>(rows);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c) {
            g.setColour(colormap(matrix(r, c)));
            g.fillRect(juce::Rectangle<float>(static_cast<float>(c) * cw, static_cast<float>(r) * ch, cw, ch));
        }
    // rows + 1 horizontal and cols + 1 vertical lines, so the outer border is drawn too, all
    // stroked in one pass.
    juce::Path grid;
    for (std::size_t r = 0; r <= rows; ++r) {
        const float y = static_cast<float>(r) * ch;
        grid.startNewSubPath(0.0f, y);
        grid.lineTo(w, y);
    }
    for (std::size_t c = 0; c <= cols; ++c) {
        const float x = static_cast<float>(c) * cw;
        grid.startNewSubPath(x, 0.0f);
        grid.lineTo(x, h);
    }
    g.setColour(juce::Colours::black);
    g.strokePath(grid, juce::PathStrokeType(1.0f));
}

}  // namespace tavrin
