/*
 * Renders the three clock plots (sync, distribution, buffer fill) into 500 by 500 images from
 * hand-built clock snapshots and checks chosen pixels for the background, the grey offset band,
 * the lag dots, the quantiles and the fill bars. Each plot is built with a fetch function that
 * fills a snapshot and returns whether it succeeded; timerCallback pulls the snapshot and paint
 * draws it, so no tracker or window is needed. Pixels are judged by brightness and colour
 * thresholds, not exact colours. One test takes its snapshot from a fresh BufferTracker, and a
 * disabled one writes the pictures to files for a look.
 */
#include "editor/plotSync.h"

#include "graph/buffertracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace tavrin::test {
namespace {

// Keeps the framework initialised for each test, so the plots, which are components, can be built
// and painted.
class ClockPlots : public testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI framework;
};

// A tracker's history after `requests` requests whose lags all equal the estimate.
ClockSnapshot steadySnapshot(std::uint64_t requests, double hostPeriod, double offset)
{
    ClockSnapshot s;
    s.lagSlots.assign(128, 0.010);
    s.lagsAdded = requests;
    // The lag window holds at most 128 values; past that each new lag removes one, so 800 requests
    // give 672 removed and 128 left.
    s.lagsRemoved = requests > 128 ? requests - 128 : 0;
    s.probabilityCount = 3;
    // Each estimate is the lag plus the latency offset.
    s.latencySlots.assign(128, 0.010 + offset);
    s.latencyCount = requests;
    // Three quantiles per request, hence 384 slots and three times the request count.
    s.quantileSlots.assign(384, 0.010);
    s.quantileCount = 3 * requests;
    s.fillSlots.assign(1024, 0);
    s.fillCount = requests;
    s.requests = requests;
    s.hostPeriodSeconds = hostPeriod;
    s.latencyOffsetSeconds = offset;
    // 84 channels of 4800 frames: the fill tests take 4800 frames as the capacity.
    s.fifoFloats = 84 * 4800;
    s.deviceChannels = 84;
    return s;
}

template <typename Plot>
juce::Image paintWith(const ClockSnapshot& snapshot, int w = 500, int h = 500)
{
    // The fetch copies the same snapshot on every call and always succeeds, so one timerCallback
    // loads it before painting.
    Plot plot([snapshot](ClockSnapshot& out) {
        out = snapshot;
        return true;
    });
    plot.setSize(w, h);
    plot.timerCallback();
    juce::Image image(juce::Image::RGB, w, h, true);
    juce::Graphics g(image);
    plot.paint(g);
    return image;
}

bool isWhite(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getBrightness() > 0.98f; }
bool isDark(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getBrightness() < 0.5f; }
// A red or black dot (not the white background or the grey band).
bool isDot(const juce::Image& image, int x, int y)
{
    const auto p = image.getPixelAt(x, y);
    // Red means strong red with little green; any very dark pixel also counts, as a black dot.
    return (p.getRed() > 150 && p.getGreen() < 120) || p.getBrightness() < 0.3f;
}
bool isGrey(const juce::Image& image, int x, int y)
{
    const auto p = image.getPixelAt(x, y);
    // Grey 0xd3 in red and green within 5 either way; blue is not checked.
    return std::abs(p.getRed() - 0xd3) < 6 && std::abs(p.getGreen() - 0xd3) < 6;
}

TEST_F(ClockPlots, TheSyncPlotsOffsetBandReachesFromTheCentreUpToTheOffset)
{
    // With a 2 ms offset and no requests, grey runs from just below y = 200 to just above the
    // centre at 250, so 2 ms spans about 50 px here; with no offset the band shrinks to a line on
    // the centre.
    const auto banded = paintWith<PlotSync>(steadySnapshot(0, 0.0, 0.002));
    EXPECT_TRUE(isGrey(banded, 250, 201));
    EXPECT_TRUE(isGrey(banded, 250, 249));
    EXPECT_TRUE(isWhite(banded, 250, 198));
    EXPECT_TRUE(isWhite(banded, 250, 252));

    const auto line = paintWith<PlotSync>(steadySnapshot(0, 0.0, 0.0));
    EXPECT_TRUE(isGrey(line, 250, 250));
    EXPECT_TRUE(isWhite(line, 250, 248));
    EXPECT_TRUE(isWhite(line, 250, 252));
}

TEST_F(ClockPlots, LagDotsRunFromTheRightEdgeTwoSecondsAcross)
{
    // 100 requests of 10 ms: the oldest at x = 500 - 99 * 0.01 * 250.
    const auto spread = paintWith<PlotSync>(steadySnapshot(100, 0.01, 0.0));
    // Lag equals its estimate: black dots on the centre line; the newest estimate against
    // each request's is 0 too, so red dots cover them.
    EXPECT_TRUE(isDot(spread, 499, 250));
    // 500 - static_cast<int>(247.5) = 253: the oldest of 100 lags, spaced one host period (2.5 px)
    // apart.
    EXPECT_TRUE(isDot(spread, 500 - static_cast<int>(99 * 2.5), 250));
    // 20 px above the centre stays empty, since every lag equals its estimate.
    EXPECT_FALSE(isDot(spread, 200, 230));
    EXPECT_FALSE(isDot(spread, 240, 250)) << "no request older than the oldest";

    // Before the host period is latched every dot stands on the right edge.
    const auto stacked = paintWith<PlotSync>(steadySnapshot(100, 0.0, 0.0));
    // A host period of 0 gives every request zero age, so all dots stack at x = 499.
    EXPECT_TRUE(isDot(stacked, 499, 250));
    EXPECT_FALSE(isDot(stacked, 400, 250));
}

TEST_F(ClockPlots, AnEmptyLagWindowDrawsTheScaleButNoDots)
{
    for (const auto& image : {paintWith<PlotSync>(steadySnapshot(0, 0.01, 0.0)), paintWith<PlotDist>(steadySnapshot(0, 0.01, 0.0))}) {
        // With lagsAdded 0 both plots still draw their scale, but nothing where dots would go.
        EXPECT_TRUE(isDark(image, 4, 250)) << "the 0 ms tick";
        EXPECT_TRUE(isWhite(image, 499, 245));
        EXPECT_TRUE(isWhite(image, 300, 240));
    }
}

TEST_F(ClockPlots, TheDistPlotPutsTheQuantilesAroundTheNewestEstimate)
{
    auto snapshot = steadySnapshot(50, 0.01, 0.0);
    // Quantiles 2 ms above the estimate: 25 * 500 * 0.002 = 25 px up.
    snapshot.quantileSlots.assign(384, 0.012);
    const auto image = paintWith<PlotDist>(snapshot);
    // Estimate 10 ms, quantiles 12 ms: the newest quantiles land 25 px above the centre at the
    // right edge, drawn blue.
    const auto blue = image.getPixelAt(499, 225);
    EXPECT_GT(blue.getBlue(), 200);
    EXPECT_LT(blue.getRed(), 100);
    EXPECT_TRUE(isDark(image, 499, 250)) << "lags on the estimate";
}

TEST_F(ClockPlots, TheBufferPlotShowsTheNewestFillsAsBarsOnABaseline)
{
    auto snapshot = steadySnapshot(800, 0.01, 0.0);
    // Fill half the capacity (2400 of 4800 frames): a bar h / 4 above the baseline at y = 490.
    for (std::size_t k = 0; k < 1024; ++k) snapshot.fillSlots[k] = 2400;
    const auto half = paintWith<PlotBufferFill>(snapshot);
    // Bar top at 490 - 500 / 4 = 365: y = 366 is inside the bar and y = 363 just above it.
    EXPECT_TRUE(isDark(half, 450, 490 - 124));
    EXPECT_TRUE(isWhite(half, 450, 490 - 127));
    // Below the baseline the background shows.
    EXPECT_TRUE(isWhite(half, 450, 495));
    // More requests than columns: the whole width is covered, by the newest 500.
    EXPECT_TRUE(isDark(half, 1, 480));

    auto few = steadySnapshot(100, 0.01, 0.0);
    for (auto& v : few.fillSlots) v = 2400;
    // 100 requests give 100 one-pixel bars ending at the right edge, from about x = 400, so x =
    // 350 stays white.
    const auto short100 = paintWith<PlotBufferFill>(few);
    EXPECT_TRUE(isDark(short100, 450, 480));
    EXPECT_TRUE(isWhite(short100, 350, 480)) << "only 100 bars";
}

TEST_F(ClockPlots, ABufferPlotWithoutAStreamFormatDrawsOnlyTheBackground)
{
    auto snapshot = steadySnapshot(100, 0.01, 0.0);
    // With no channels the fills have no capacity to be scaled against, and no bars are drawn.
    snapshot.deviceChannels = 0;
    const auto image = paintWith<PlotBufferFill>(snapshot);
    EXPECT_TRUE(isWhite(image, 450, 485));
}

TEST_F(ClockPlots, ASnapshotOfAFreshTrackerIsEmptyAndSafeToDraw)
{
    // A tracker that saw no request still yields a snapshot with its 128 lag slots, and all three
    // plots leave the middle white.
    BufferTracker tracker;
    ClockSnapshot snapshot;
    takeClockSnapshot(tracker, snapshot);
    EXPECT_EQ(snapshot.lagsAdded, 0u);
    EXPECT_EQ(snapshot.lagSlots.size(), 128u);
    for (const auto& image :
         {paintWith<PlotSync>(snapshot), paintWith<PlotDist>(snapshot), paintWith<PlotBufferFill>(snapshot)})
        EXPECT_TRUE(isWhite(image, 300, 300));
}

TEST_F(ClockPlots, NonFiniteOrHugeNumbersDrawNoDotsAndStayInBounds)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        double hostPeriod, lag, estimate;
    };
    const Case cases[] = {
        {"NaN host period", nan, 0.010, 0.010},
        {"infinite host period", inf, 0.010, 0.010},
        {"NaN lags", 0.01, nan, 0.010},
        {"huge lags", 0.01, 1e30, 0.010},
        {"NaN estimates", 0.01, 0.010, nan},
    };
    // Each case spoils one input: the host period, the lags (the quantiles copy them) or the
    // estimates; neither plot may draw in the middle or put a dot at the right edge.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto snapshot = steadySnapshot(100, c.hostPeriod, 0.0);
        snapshot.lagSlots.assign(128, c.lag);
        snapshot.latencySlots.assign(128, c.estimate);
        snapshot.quantileSlots.assign(384, c.lag);
        for (const auto& image : {paintWith<PlotSync>(snapshot), paintWith<PlotDist>(snapshot)}) {
            EXPECT_TRUE(isWhite(image, 300, 300));
            EXPECT_TRUE(isWhite(image, 499, 240)) << "no dot at the right edge";
        }
    }
}

TEST_F(ClockPlots, AFailedFetchKeepsThePreviousPicture)
{
    int calls = 0;
    PlotSync plot([&calls](ClockSnapshot& out) {
        // The first fetch succeeds; every later one returns false and leaves out untouched.
        if (++calls > 1) return false;
        out = steadySnapshot(10, 0.01, 0.001);
        return true;
    });
    plot.timerCallback();
    plot.timerCallback();
    // The plot keeps the snapshot of the last good fetch.
    EXPECT_EQ(plot.current().requests, 10u);
    EXPECT_DOUBLE_EQ(plot.current().latencyOffsetSeconds, 0.001);
}

}  // namespace
}  // namespace tavrin::test

namespace tavrin::test {
namespace {

// Run with --gtest_also_run_disabled_tests to look at the three plots on a wandering lag.
TEST_F(ClockPlots, DISABLED_WritesPicturesForALook)
{
    // 600 requests at 4 ms with a 2 ms offset: the lag wanders by 1 ms slowly with a faster 0.3 ms
    // ripple, the quantiles sit 0.5 ms apart, and the fill swings 300 frames about 1200.
    auto snapshot = steadySnapshot(600, 0.004, 0.002);
    // Indices wrap at the ring sizes (128, 384, 1024), so only the newest values remain.
    for (std::size_t j = 0; j < 600; ++j) {
        const double wander = 0.001 * std::sin(0.05 * static_cast<double>(j));
        snapshot.lagSlots[j % 128] = 0.010 + wander + 0.0003 * std::sin(1.7 * static_cast<double>(j));
        snapshot.latencySlots[j % 128] = 0.010 + wander + 0.002;
        for (std::size_t i = 0; i < 3; ++i) snapshot.quantileSlots[(3 * j + i) % 384] = 0.010 + wander + 0.0005 * static_cast<double>(i);
        snapshot.fillSlots[j % 1024] = 1200 + static_cast<std::int64_t>(300 * std::sin(0.02 * static_cast<double>(j)));
    }
    const std::pair<const char*, juce::Image> pictures[] = {{"sync.png", paintWith<PlotSync>(snapshot)},
                                                            {"dist.png", paintWith<PlotDist>(snapshot)},
                                                            {"buffer.png", paintWith<PlotBufferFill>(snapshot)}};
    for (const auto& [name, image] : pictures) {
        juce::FileOutputStream out(juce::File::getCurrentWorkingDirectory().getChildFile(name));
        // Without rewinding and truncating, the stream would append to an existing file.
        out.setPosition(0);
        out.truncate();
        juce::PNGImageFormat().writeImageToStream(image, out);
    }
}

}  // namespace
}  // namespace tavrin::test
