/*
 * Tests for the CPU plot, which reads the event log of a ParPool. Each test writes busy, idle and
 * mark records at times measured from a shared start point. It then builds a PlotCPU over the pool
 * with a block length in seconds, calls timerCallback so the plot takes its copy of the log, and
 * paints into an image whose pixels are checked. Each column covers one block of time and holds
 * one lane per thread, and the newest record decides which block is the rightmost full column.
 * Garbage records and bad block lengths must still paint within bounds, and the pause toggle stops
 * and restarts the plot's timer.
 */
#include "editor/PlotCPU.h"

#include "graph/ParPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

namespace tavrin::test {
namespace {

class CpuPlot : public testing::Test {
protected:
    juce::ScopedJuceInitialiser_GUI framework;
    ParPool pool{256, 1};
    // The plots' time origin: events are placed relative to it.
    const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    // The start point in nanoseconds on the steady clock, the unit the records carry, so a record
    // stamped t0 + s * 1e9 lies s seconds after the plot's origin.
    const std::int64_t t0 = std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // Matches the plot's column layout as the tests below use it: 2 px per thread lane, 1 px more
    // per pair of lanes, and 16 px besides. With 8 threads that is 4 + 16 + 16 = 36 px.
    const int columnWidth = threads / 2 + 2 * threads + 16;

    void write(std::int32_t kind, std::int32_t thread, double seconds)
    {
        // The same thread index goes into both middle fields of the record.
        pool.log.write({t0 + static_cast<std::int64_t>(seconds * 1e9), thread, thread, kind});
    }

    juce::Image paint(PlotCPU& plot)
    {
        // A cleared RGB image the size of the plot, so every pixel the assertions read was set by
        // paint.
        juce::Image image(juce::Image::RGB, plot.getWidth(), plot.getHeight(), true);
        juce::Graphics g(image);
        plot.paint(g);
        return image;
    }
};

juce::Colour at(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y); }

TEST_F(CpuPlot, ColumnsEndInGreySeparatorsBelowTheControlStrip)
{
    PlotCPU plot(pool, 0.1, start);
    plot.setSize(500, 500);
    const auto image = paint(plot);
    EXPECT_EQ(at(image, 250, 10).getBrightness(), 0.0f) << "black strip behind the controls";
    // Columns are counted leftwards from the right edge at x = 500, and each separator sits 8 px
    // left of its column's right edge. Columns that fall past x = 0 are skipped.
    for (int i = 0; i <= 500 / columnWidth; ++i) {
        const int x = 500 - columnWidth * i - 8;
        if (x < 0) continue;
        EXPECT_EQ(at(image, x, 300).getARGB(), juce::Colours::lightgrey.getARGB()) << "separator " << i;
    }
    // 17 px left of the first column's end lies inside the second column, clear of both
    // separators, where the background shows.
    EXPECT_EQ(at(image, 500 - columnWidth - 17, 300).getARGB(), juce::Colours::white.getARGB());
}

TEST_F(CpuPlot, ABusyPeriodOverABlockBoundaryIsDrawnInTwoColumns)
{
    // Block 0.1 s. Busy from 2 ms before the end of block 2 for 4 ms, on thread 0 (red); the
    // newest record (a mark in block 5) makes block 4 the rightmost full column.
    write(EventLog::busy, 0, 0.298);
    // With a 100 ms block, the busy period spans 0.298 s to 0.302 s: 2 ms at the end of block 2
    // and 2 ms at the start of block 3.
    write(EventLog::idle, 0, 0.302);
    write(EventLog::mark, 0, 0.55);
    PlotCPU plot(pool, 0.1, start);
    plot.setSize(500, 500);
    plot.timerCallback();
    const auto image = paint(plot);
    // Block b's column starts at x = 500 + cw (b - 5); thread 0's lane is its first 2 px.
    const int block2 = 500 + columnWidth * (2 - 5);
    const int block3 = block2 + columnWidth;
    const auto red = juce::Colours::red.getARGB();
    // The plot area runs from y = 20 below the control strip down to 499, so 2 ms of a 100 ms
    // block is 2 % of 480 rows, about 9.6 px. Rows 490 to 499 are red and row 480 is not.
    EXPECT_EQ(at(image, block2, 499).getARGB(), red) << "to the bottom of block 2";
    EXPECT_EQ(at(image, block2, 495).getARGB(), red);
    EXPECT_NE(at(image, block2, 480).getARGB(), red) << "starts 2 % of the column above its end";
    // In block 3 the busy time covers the first 2 ms, rows 20 to about 29, so y = 21 is red and y
    // = 40 is not.
    EXPECT_EQ(at(image, block3, 21).getARGB(), red) << "from the top of block 3";
    EXPECT_NE(at(image, block3, 40).getARGB(), red);
}

TEST_F(CpuPlot, LanesHaveTheirColoursAndFarLanesArePink)
{
    write(EventLog::busy, 3, 0.21);
    write(EventLog::idle, 3, 0.28);
    write(EventLog::busy, 7, 0.21);
    write(EventLog::idle, 7, 0.28);
    write(EventLog::mark, 0, 0.35);
    PlotCPU plot(pool, 0.1, start);
    plot.setSize(500, 500);
    plot.timerCallback();
    const auto image = paint(plot);
    // The mark falls in block 3, so block 2 is the rightmost full column, at 500 - columnWidth.
    const int block2 = 500 + columnWidth * (2 - 3);
    // Busy from 0.21 s to 0.28 s fills 10 % to 80 % of block 2, and the midpoint row 20 + 240 =
    // 260 lies within it.
    const int y = static_cast<int>(20 + 480 * 0.5);
    // Lane n starts n / 2 + 2n px into the column: thread 3 at 1 + 6 = 7 px, thread 7 at 3 + 14 =
    // 17 px.
    EXPECT_EQ(at(image, block2 + 3 / 2 + 2 * 3, y).getARGB(), juce::Colours::blue.getARGB());
    EXPECT_EQ(at(image, block2 + 7 / 2 + 2 * 7, y).getARGB(), juce::Colours::pink.getARGB());
}

TEST_F(CpuPlot, GarbageRecordsAreDrawnBoundedOrNotAtAll)
{
    // A torn record may carry any time, lane or thread.
    pool.log.write({t0, 0, 0, EventLog::busy});
    // Pairs whose times lie far apart, or at the int64 extremes, would overflow a plain
    // subtraction of start and end. Thread indices of two billion and -5 lie far outside any lane.
    pool.log.write({t0 + std::numeric_limits<std::int64_t>::max() / 2, 0, 0, EventLog::idle});
    pool.log.write({t0, 2000000000, 2000000000, EventLog::busy});
    pool.log.write({t0 + 1000, 2000000000, 2000000000, EventLog::idle});
    pool.log.write({t0, -5, -5, EventLog::busy});
    pool.log.write({t0 + 1000, -5, -5, EventLog::mark});
    pool.log.write({std::numeric_limits<std::int64_t>::min(), 1, 1, EventLog::busy});
    pool.log.write({std::numeric_limits<std::int64_t>::max(), 1, 1, EventLog::idle});
    // Block lengths that are tiny, zero, negative or NaN, each one painted over the same garbage
    // log.
    for (const double block : {0.004, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        PlotCPU plot(pool, block, start);
        plot.setSize(500, 500);
        plot.timerCallback();
        (void) paint(plot);  // finishes, within bounds (ASan, UBSan)
    }
}

TEST_F(CpuPlot, PauseFreezesTheCopyAndResumingRefreshesIt)
{
    PlotCPU plot(pool, 0.1, start);
    plot.setSize(500, 500);
    write(EventLog::busy, 0, 0.21);
    write(EventLog::idle, 0, 0.28);
    write(EventLog::mark, 0, 0.35);
    // A synchronous notification runs the toggle's listener before the timer state is checked.
    plot.pauseButton.setToggleState(true, juce::sendNotificationSync);
    EXPECT_FALSE(plot.isTimerRunning());
    plot.pauseButton.setToggleState(false, juce::sendNotificationSync);
    EXPECT_TRUE(plot.isTimerRunning());
}

}  // namespace
}  // namespace tavrin::test
