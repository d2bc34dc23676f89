/*
 * Draws the pool's event log as columns, one per host block. `timerCallback` copies the log into
 * `events`; `paint` derives a `Geometry` from the newest record and the slider, then draws busy
 * bars and marks from that copy. Each column holds one 2-px lane per thread and ends in a 16-px
 * grey gap. Invalid lane or thread numbers and non-finite block lengths are filtered out before
 * any arithmetic can run away.
 */
#include "editor/PlotCPU.h"

#include "graph/ParPool.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace tavrin {

// The picture's coordinates for one paint.
struct PlotCPU::Geometry {
    double w = 0.0;
    double h = 0.0;
    int columnWidth = 0;
    std::int32_t lastBlock = 0;
    double blockSeconds = 1.0;
    double offset = 0.0;
    std::int64_t startNanoseconds = 0;

    // Seconds since the plot's start, shifted by the slider.
    [[nodiscard]] double seconds(std::int64_t time) const
    {
        // In double: a torn record's time must not overflow the subtraction.
        return (static_cast<double>(time) - static_cast<double>(startNanoseconds)) * 1e-9 + offset;
    }
    // Two pixels per thread plus a 1-px gap after every pair: threads 0–4 start at 0, 2, 5, 7 and
    // 10.
    [[nodiscard]] static int laneOffset(std::int32_t thread) { return thread / 2 + 2 * thread; }
    [[nodiscard]] double columnStart(double s) const
    {
        const double block = std::floor(s / blockSeconds);
        // Block `lastBlock` starts at x = w, just past the right edge, and each older block sits
        // one column further left. With w = 800 and width 36, block `lastBlock − 2` starts at 728.
        return w + columnWidth * (block - lastBlock);
    }
    // Position within the block, scaled between the header (y = 20) and the bottom. With a 0.01-s
    // block, s = 0.0125 and h = 420, the result is 20 + 400 × 0.25 = 120.
    [[nodiscard]] double y(double s) const { return 20.0 + (h - 20.0) * std::fmod(s, blockSeconds) / blockSeconds; }
};

namespace {

// Lanes 0 to 4 get fixed colours; every other lane is pink.
juce::Colour laneColour(std::int32_t lane)
{
    switch (lane) {
        case 0: return juce::Colours::red;
        case 1: return juce::Colours::black;
        case 2: return juce::Colours::brown;
        case 3: return juce::Colours::blue;
        case 4: return juce::Colours::green;
        default: return juce::Colours::pink;
    }
}

void fillSpanned(juce::Graphics& g, double x1, double y1, double x2, double y2)
{
    g.fillRect(juce::Rectangle<float>(juce::Point<float>(static_cast<float>(x1), static_cast<float>(y1)),
                                      juce::Point<float>(static_cast<float>(x2), static_cast<float>(y2))));
}

std::int64_t nanosecondsOf(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// `hardware_concurrency` may report 0, so at least one thread lane is assumed.
PlotCPU::PlotCPU(ParPool& taskPool, double block, std::chrono::steady_clock::time_point start)
    : threadCount(static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()))),
      pool(&taskPool),
      blockSeconds(block),
      startTime(start)
{
    startTimer(33);
    addAndMakeVisible(pauseButton);
    pauseButton.setBounds(0, 0, 100, 20);
    // Pausing stops the timer, so `events` stays frozen; the slider still repaints that frozen
    // copy.
    pauseButton.onClick = [this] {
        if (pauseButton.getToggleState())
            stopTimer();
        else
            startTimer(33);
    };
    addAndMakeVisible(offsetSlider);
    const bool usable = std::isfinite(blockSeconds) && blockSeconds > 0.0;
    // An unusable block length still gets a non-empty 0 to 1 range; `paint` draws no events in
    // that case anyway.
    offsetSlider.setRange(0.0, usable ? blockSeconds : 1.0, 0.0);
    offsetSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    offsetSlider.onValueChange = [this] { repaint(); };
    resized();
}

PlotCPU::~PlotCPU() { stopTimer(); }

void PlotCPU::resized()
{
    offsetSlider.setBounds(100, 0, getWidth(), 20);
    repaint();
}

void PlotCPU::timerCallback()
{
    // Replaces the whole copy; `eventCount` is the index from which the loops below read, oldest
    // record first.
    eventCount = pool->log.snapshot(events);
    repaint();
}

void PlotCPU::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::black);
    g.fillRect(0, 0, w, 20);

    // Lane space for every thread plus the 16-px grey gap. For 8 threads: 4 + 16 + 16 = 36. The
    // stripes below are drawn at each column's right end, counted from the window's right edge.
    const int columnWidth = threadCount / 2 + 2 * threadCount + 16;
    g.setColour(juce::Colours::lightgrey);
    for (int i = 0; i <= w / columnWidth; ++i) g.fillRect(w - columnWidth * i - 16, 20, 16, h - 20);

    if (events.empty() || !(std::isfinite(blockSeconds) && blockSeconds > 0.0)) return;

    Geometry geometry;
    geometry.w = w;
    geometry.h = h;
    geometry.columnWidth = columnWidth;
    geometry.blockSeconds = blockSeconds;
    geometry.startNanoseconds = nanosecondsOf(startTime);
    geometry.offset = 0.0;
    // The record read as newest is the slot just before index `eventCount` modulo the copy's size.
    const auto& newest = events[(eventCount + events.size() - 1) % events.size()];
    const double newestBlock = std::floor(geometry.seconds(newest.time) / blockSeconds);
    // A torn or garbage time must not overflow the block number.
    lastBlock = static_cast<std::int32_t>(std::clamp(newestBlock, -1e9, 1e9));
    geometry.lastBlock = lastBlock;
    geometry.offset = offsetSlider.getValue();  // the newest block is found without the offset

    drawBusyBars(g, geometry);
    drawMarks(g, geometry);
}

void PlotCPU::drawBusyBars(juce::Graphics& g, const Geometry& geometry) const
{
    std::vector<EventLog::event> begins;
    const std::size_t size = events.size();
    // Columns the picture can show, plus two on either side for the partial ones.
    const double visibleColumns = geometry.w / geometry.columnWidth + 2.0;
    for (std::size_t visited = 0; visited < size; ++visited) {
        const auto& record = events[(eventCount + visited) % size];
        if (record.lane < 0 || record.lane >= maxLanes || record.thread < 0 || record.thread >= maxLanes) continue;
        const auto lane = static_cast<std::size_t>(record.lane);
        // A busy record waits in its lane's slot for the next idle record in that lane; a second
        // busy record replaces an unmatched first one.
        if (record.kind == EventLog::busy) {
            if (begins.size() <= lane) begins.resize(lane + 1);
            begins[lane] = record;
            continue;
        }
        if (record.kind != EventLog::idle || lane >= begins.size()) continue;
        const auto& begin = begins[lane];
        // Kind 0 marks a slot that holds no busy record. An end earlier than its start is skipped
        // instead of being drawn backwards.
        if (begin.kind == 0 || begin.time > record.time) continue;

        const double s1 = geometry.seconds(begin.time);
        const double s2 = geometry.seconds(record.time);
        const int laneX = Geometry::laneOffset(begin.thread);
        double x1 = geometry.columnStart(s1) + laneX;
        double y1 = geometry.y(s1);
        // The end edge is pushed 2 px right so the last piece covers the lane's full width.
        const double xe = geometry.columnStart(s2) + laneX + 2.0;
        const double ye = geometry.y(s2);
        g.setColour(laneColour(begin.lane));
        // A busy period spanning more columns than the picture shows starts at the first one
        // visible: the walk below is bounded by the picture's width whatever the times say.
        if (xe - x1 > visibleColumns * geometry.columnWidth) {
            // Example: with width 36 and 24 visible columns, a bar spanning 3600 px skips
            // floor(100) − 24 = 76 columns and starts at the top of the 77th.
            const double skip = std::floor((xe - x1) / geometry.columnWidth) - visibleColumns;
            x1 += skip * geometry.columnWidth;
            y1 = 20.0;
        }
        // Every column the period crosses is filled from y1 down to the bottom; drawing then
        // continues from the top of the next column.
        while (x1 + 2.0 < xe) {
            fillSpanned(g, x1, y1, x1 + 2.0, geometry.h);
            x1 += geometry.columnWidth;
            y1 = 20.0;
        }
        // The final piece runs from the top of the end column, or from the start when both fall in
        // one column, down to the end time.
        fillSpanned(g, x1, y1, xe, ye);
    }
}

void PlotCPU::drawMarks(juce::Graphics& g, const Geometry& geometry) const
{
    g.setColour(juce::Colours::white);
    const std::size_t size = events.size();
    for (std::size_t visited = 0; visited < size; ++visited) {
        const auto& record = events[(eventCount + visited) % size];
        // Marks are placed by thread only; their lane value is not checked or used.
        if (record.kind != EventLog::mark || record.thread < 0 || record.thread >= maxLanes) continue;
        const double s = geometry.seconds(record.time);
        const double x = geometry.columnStart(s) + Geometry::laneOffset(record.thread);
        // A 2 × 1 px tick centred on the mark's time.
        g.fillRect(juce::Rectangle<float>(static_cast<float>(x), static_cast<float>(geometry.y(s) - 0.5), 2.0f, 1.0f));
    }
}

}  // namespace tavrin
