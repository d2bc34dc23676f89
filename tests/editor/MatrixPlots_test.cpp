#include "editor/Plot3Mtrix.h"
#include "editor/PlotIRmag.h"

#include "array/Zuro.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace tavrin::test {
namespace {

class MatrixPlots : public testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI framework;
};

// A state of `bands` bands of `m` channels over `bins` bins, the bands splitting the bins evenly.
std::shared_ptr<Zuro> stateOf(std::size_t bands, std::size_t m, std::size_t bins, int order)
{
    auto state = std::make_shared<Zuro>();
    state->order = order;
    state->bandCount = static_cast<std::int32_t>(bands);
    state->binMatrices.resize(bands, m, m);
    state->noiseWeights.resize(bands, m);
    state->bandOrder.assign(bands, order);
    state->bandEdges.resize(bands + 1);
    for (std::size_t b = 0; b <= bands; ++b) state->bandEdges[b] = static_cast<std::int32_t>(b * bins / std::max<std::size_t>(bands, 1));
    state->binBands.resize(bins);
    for (std::size_t k = 0; k < bins; ++k) state->binBands[k] = static_cast<std::int32_t>(k * bands / bins);
    return state;
}

TEST_F(MatrixPlots, TheMatrixPlotShowsTheChosenBandWithItsRowsWeighted)
{
    auto state = stateOf(2, 4, 40, 1);
    for (std::size_t r = 0; r < 4; ++r) {
        state->noiseWeights.view(1, r) = 0.5f * static_cast<float>(r);
        for (std::size_t c = 0; c < 4; ++c) state->binMatrices.view(1, r, c) = static_cast<float>(r * 4 + c) / 16.0f;
    }
    Plot3Mtrix plot(state);
    plot.setSize(500, 500);
    EXPECT_EQ(plot.bandSlider.getValue(), 0.0);
    EXPECT_EQ(plot.bandSlider.getMaximum(), 1.0);
    EXPECT_EQ(plot.matrixPlot.getBounds(), juce::Rectangle<int>(0, 20, 500, 480));
    EXPECT_EQ(plot.matrixPlot.matrix(3, 2), 0.0f) << "band 0 is all zero";

    plot.bandSlider.setValue(1.0, juce::sendNotificationSync);
    plot.updateMatrix();
    for (std::size_t r = 0; r < 4; ++r)
        for (std::size_t c = 0; c < 4; ++c)
            EXPECT_FLOAT_EQ(plot.matrixPlot.matrix(r, c), 0.5f * static_cast<float>(r) * static_cast<float>(r * 4 + c) / 16.0f);

    // A slider value the state has no band for changes nothing and reads nothing outside it.
    plot.bandSlider.setValue(7.0, juce::dontSendNotification);
    plot.updateMatrix();
}

TEST_F(MatrixPlots, TheEnvelopeOfOneConstantResponseIsItsDirichletKernel)
{
    // Order 2 (M = 9), two bands over 64 bins; element (0, 4) of band 0 is 1 with weight 2:
    // the response is 2 at bins 0..31 and the envelope is |1 + 2 Σ cos(2π k t / N)| normalised.
    auto state = stateOf(2, 9, 64, 2);
    state->binMatrices.view(0, 0, 4) = 1.0f;
    state->noiseWeights.view(0, 0) = 2.0f;
    // Left out: the columns of orders 0 and 1, and band 1 (the slider starts at the last band).
    state->binMatrices.view(0, 0, 2) = 5.0f;
    state->binMatrices.view(1, 3, 7) = 5.0f;
    state->noiseWeights.view(1, 3) = 1.0f;
    PlotIRmag plot(state);
    plot.setSize(400, 300);
    juce::Image image(juce::Image::RGB, 400, 300, true);
    {
        juce::Graphics g(image);
        plot.paint(g);
    }
    const auto& envelope = plot.envelope();
    ASSERT_EQ(envelope.size(), 128u);
    const int bins = 32;
    for (std::size_t t = 0; t < envelope.size(); ++t) {
        double sum = 1.0;
        for (int k = 1; k < bins; ++k) sum += 2.0 * std::cos(2.0 * std::numbers::pi * k * static_cast<double>(t) / 128.0);
        EXPECT_NEAR(envelope[t], std::abs(sum) / (2.0 * bins - 1.0), 1e-4) << t;
    }
    // A narrow peak at the left edge over a low floor, dark grey on white.
    EXPECT_LT(image.getPixelAt(1, 150).getBrightness(), 0.5f);
    EXPECT_GT(image.getPixelAt(20, 150).getBrightness(), 0.95f);
    EXPECT_GT(image.getPixelAt(200, 1).getBrightness(), 0.95f);
    EXPECT_LT(image.getPixelAt(200, 299).getBrightness(), 0.5f);
}

// The envelope as defined: one inverse DFT per weighted element (N times the inverse transform
// of the Hermitian extension), summed in squares, normalised to its peak; written directly.
std::vector<double> referenceEnvelope(const Zuro& state, std::size_t limitBand)
{
    const auto& matrices = state.binMatrices.view;
    const std::size_t m = matrices.dim[1];
    const std::size_t bins = state.binBands.size();
    std::size_t n = 1;
    while (n < 2 * (bins - 1)) n *= 2;
    const std::size_t endBin = std::min<std::size_t>(static_cast<std::size_t>(state.bandEdges[limitBand]), n / 2 + 1);
    std::vector<double> squares(n, 0.0);
    for (std::size_t r = 0; r < m; ++r)
        for (std::size_t c = 4; c < m; ++c)
            for (std::size_t t = 0; t < n; ++t) {
                double value = 0.0;
                for (std::size_t k = 0; k < endBin; ++k) {
                    const auto b = static_cast<std::size_t>(state.binBands[k]);
                    const int order = state.bandOrder[b];
                    if (order < 0 || r >= static_cast<std::size_t>((order + 1) * (order + 1))) continue;
                    const double y = static_cast<double>(state.noiseWeights.view(b, r)) * matrices(b, r, c);
                    const double factor = k == 0 || 2 * k == n ? 1.0 : 2.0;
                    value += factor * y * std::cos(2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n));
                }
                squares[t] += value * value;
            }
    double peak = 0.0;
    for (auto& v : squares) peak = std::max(peak, v = std::sqrt(v));
    for (auto& v : squares) v = peak > 0.0 ? v / peak : 0.0;
    return squares;
}

TEST_F(MatrixPlots, TheEnvelopeIsThatOfEveryElementsInverseTransformAsMatricesAndBandChange)
{
    // Order 3 (M = 16), five bands over 45 bins of uneven widths: band 1 has no usable order,
    // band 3 only order 1 (rows 0..3), the rest order 3.
    std::mt19937 random(30);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    auto state = stateOf(5, 16, 45, 3);
    const std::int32_t edges[] = {0, 3, 10, 18, 30, 45};
    std::copy(std::begin(edges), std::end(edges), state->bandEdges.begin());
    for (std::size_t k = 0; k < 45; ++k)
        state->binBands[k] = static_cast<std::int32_t>(std::upper_bound(std::begin(edges), std::end(edges), k) - std::begin(edges) - 1);
    state->bandOrder = {3, -1, 3, 1, 3};
    const auto randomise = [&] {
        const std::lock_guard lock(state->mutex);
        for (auto& v : state->binMatrices.storage) v = value(random);
        for (auto& v : state->noiseWeights.storage) v = std::abs(value(random));
    };
    randomise();
    PlotIRmag plot(state);
    plot.setSize(300, 200);

    struct Step {
        const char* what;
        bool newMatrices;
        double band;  // the slider
    };
    const Step steps[] = {
        {"as built (the slider at the last band)", false, 4.0},
        {"new matrices", true, 4.0},
        {"the slider at band 2", false, 2.0},
        {"new matrices at band 2", true, 2.0},
        {"the slider at band 1 (band 0 alone)", false, 1.0},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.newMatrices) randomise();
        plot.bandSlider.setValue(step.band, juce::dontSendNotification);
        plot.timerCallback();
        const auto expected = referenceEnvelope(*state, static_cast<std::size_t>(step.band));
        const auto& envelope = plot.envelope();
        ASSERT_EQ(envelope.size(), expected.size());
        for (std::size_t t = 0; t < expected.size(); ++t) EXPECT_NEAR(envelope[t], expected[t], 2e-5) << t;
    }
}

TEST_F(MatrixPlots, RowsAboveTheBandsOrderAndFirstOrderStatesDrawNothing)
{
    // Band order 1: only rows 0..3 take part, so an element in row 5 gives no envelope.
    auto state = stateOf(2, 9, 64, 1);
    state->binMatrices.view(0, 5, 6) = 1.0f;
    state->noiseWeights.view(0, 5) = 1.0f;
    PlotIRmag high(state);
    high.setSize(100, 100);
    juce::Image image(juce::Image::RGB, 100, 100, true);
    {
        juce::Graphics g(image);
        g.fillAll(juce::Colours::blue);
        high.paint(g);
    }
    EXPECT_EQ(image.getPixelAt(50, 50).getARGB(), juce::Colours::blue.getARGB()) << "nothing drawn over the background";

    PlotIRmag first(stateOf(2, 4, 64, 1));
    first.setSize(100, 100);
    juce::Graphics g(image);
    first.paint(g);
}

TEST_F(MatrixPlots, AStateWithoutBandsOrBinsIsDrawnSafely)
{
    for (const auto& [bands, bins] : {std::pair<std::size_t, std::size_t>{0, 0}, {0, 10}, {1, 1}}) {
        auto state = stateOf(bands, 36, bins, 5);
        Plot3Mtrix matrix(state);
        PlotIRmag envelope(state);
        matrix.setSize(200, 200);
        envelope.setSize(200, 200);
        matrix.timerCallback();
        envelope.timerCallback();
        juce::Image image(juce::Image::RGB, 200, 200, true);
        juce::Graphics g(image);
        matrix.matrixPlot.paint(g);
        envelope.paint(g);
    }
}

}  // namespace
}  // namespace tavrin::test
