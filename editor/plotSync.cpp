/*
 * Draws the buffer tracker's clock histories as scatter and step plots. Each tick, `ClockPlot`
 * asks its fetch callback for a new snapshot and repaints only when one arrives. The three plots
 * read the snapshot's rings through `slot`, counting back from the newest entry. Each request is
 * placed at the same x, the newest at the right edge. `PlotSync` shows each request's lag against
 * the estimate in force at that time, `PlotDist` shows lags and quantiles against the newest
 * estimate, and `PlotBufferFill` shows the FIFO fill history.
 */
#include "editor/plotSync.h"

#include <algorithm>
#include <cmath>

namespace tavrin {
namespace {

// Dots far off the picture (a torn or non-finite value, an unlatched period) are left out: the
// rasteriser turns coordinates into fixed-point integers, which such values overflow.
void addDot(juce::Path& path, double x, double y)
{
    constexpr double far = 1e5;
    if (!(std::abs(x) < far && std::abs(y) < far)) return;
    path.addEllipse(static_cast<float>(x - 1.0), static_cast<float>(y - 1.0), 2.0f, 2.0f);
}

// Reads a ring entry from a running count: with 4 slots, count 9 reads slot 1. An empty ring gives
// a default value, and an unsigned count that has wrapped still lands inside the ring.
template <typename T>
T slot(const std::vector<T>& slots, std::uint64_t k)
{
    return slots.empty() ? T{} : slots[static_cast<std::size_t>(k % slots.size())];
}

}  // namespace

// A failed fetch (no tracker, or a busy lock) keeps the previous snapshot on screen.
void ClockPlot::timerCallback()
{
    if (fetch && fetch(snapshot)) repaint();
}

long ClockPlot::shownRequests() const noexcept
{
    // Entries held are those added minus those removed, clamped to the ring size and to zero: 130
    // added, 10 removed and 100 slots show 100.
    const auto held = static_cast<long>(snapshot.lagsAdded) - static_cast<long>(snapshot.lagsRemoved);
    const auto shown = std::min(held, static_cast<long>(snapshot.latencySlots.size()));
    return std::max(shown, 0L);
}

double ClockPlot::requestX(long k) const noexcept
{
    // w/2 pixels per second of host time: with w = 500 and a 10 ms period, request 10 sits at 500
    // − 10 × 0.01 × 250 = 475.
    const int w = getWidth();
    return static_cast<double>(w) - static_cast<double>(k) * snapshot.hostPeriodSeconds * static_cast<double>(w / 2);
}

void ClockPlot::drawScaleAndLegend(juce::Graphics& g, int lowest, int highest, int labelEvery,
                                   const std::function<double(int)>& tickY) const
{
    g.setFont(10.0f);
    g.setColour(juce::Colours::black);
    juce::Path ticks;
    for (int i = lowest; i <= highest; ++i) {
        const double y = tickY(i);
        const bool labelled = i % labelEvery == 0;
        ticks.startNewSubPath(0.0f, static_cast<float>(y));
        ticks.lineTo(labelled ? 8.0f : 4.0f, static_cast<float>(y));
        if (labelled) g.drawSingleLineText(juce::String(i) + " ms", 10, static_cast<int>(y));
    }
    g.strokePath(ticks, juce::PathStrokeType(1.0f));
    g.setColour(juce::Colours::darkred);
    g.drawSingleLineText("Input", getWidth(), getHeight(), juce::Justification::right);
    g.setColour(juce::Colours::darkblue);
    g.drawSingleLineText("Output", getWidth(), 10, juce::Justification::right);
}

void PlotSync::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    // The vertical scale is 50·h pixels per second: with h = 500, 1 ms spans 25 px.
    const double centre = static_cast<double>(h / 2);
    const double offset = snapshot.latencyOffsetSeconds;
    g.fillAll(juce::Colours::white);

    // The latency-offset band from the centre line up to the offset (a 1-px line without one).
    const double offsetY = centre - 50.0 * offset * h;
    const double top = centre + (offset == 0.0 ? 1.0 : 0.0);
    g.setColour(juce::Colours::lightgrey);
    g.fillRect(juce::Rectangle<float>(juce::Point<float>(0.0f, static_cast<float>(top)),
                                      juce::Point<float>(static_cast<float>(w), static_cast<float>(offsetY))));

    juce::Path lags, estimates;
    const long shown = shownRequests();
    // The newest estimate, read at index requests − 1.
    const double newest = slot(snapshot.latencySlots, snapshot.requests - 1);
    for (long k = 0; k < shown; ++k) {
        const std::uint64_t j = snapshot.requests - 1 - static_cast<std::uint64_t>(k);
        const double lag = slot(snapshot.lagSlots, j);
        const double estimate = slot(snapshot.latencySlots, j);
        const double x = requestX(k);
        // Black dots are each lag against the estimate of its own request. Red dots show how far
        // the newest estimate has moved from that older one.
        addDot(lags, x, centre - 50.0 * h * (lag + offset - estimate));
        addDot(estimates, x, centre - 50.0 * h * (newest + offset - estimate));
    }
    g.setColour(juce::Colours::black);
    g.fillPath(lags);
    g.setColour(juce::Colours::red);
    g.fillPath(estimates);

    // Ticks run from −10 to 9 ms, labelled at −10 and 0, measured from the offset line, so 0 ms
    // lies on the band's edge.
    drawScaleAndLegend(g, -10, 9, 10, [&](int i) { return centre - 50.0 * h * (0.001 * i + offset); });
}

void PlotDist::paint(juce::Graphics& g)
{
    const int h = getHeight();
    const double centre = static_cast<double>(h / 2);
    g.fillAll(juce::Colours::white);

    // Half the scale of the sync plot, and everything is relative to the newest latency estimate:
    // h = 500 gives 12.5 px per ms.
    const double newest = slot(snapshot.latencySlots, snapshot.latencyCount - 1);
    const long shown = shownRequests();
    juce::Path lags, quantiles;
    for (long k = 0; k < shown; ++k) {
        const double x = requestX(k);
        const double lag = slot(snapshot.lagSlots, snapshot.lagsAdded - 1 - static_cast<std::size_t>(k));
        addDot(lags, x, centre - 25.0 * h * (lag - newest));
        // Each request holds p quantiles in one block; the k-th request back starts p·(k + 1)
        // entries before the newest.
        const std::size_t p = snapshot.probabilityCount;
        for (std::size_t i = 0; i < p; ++i) {
            const double q = slot(snapshot.quantileSlots, snapshot.quantileCount - p * static_cast<std::size_t>(k + 1) + i);
            addDot(quantiles, x, centre - 25.0 * h * (q - newest));
        }
    }
    g.setColour(juce::Colours::blue);
    g.fillPath(quantiles);
    g.setColour(juce::Colours::black);
    g.fillPath(lags);

    drawScaleAndLegend(g, -20, 19, 10, [&](int i) { return centre - 0.025 * i * h; });
}

void PlotBufferFill::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    g.fillAll(juce::Colours::white);
    const auto channels = static_cast<std::size_t>(std::max(snapshot.deviceChannels, 0));
    // No capacity in frames while the stream format is unknown.
    if (channels == 0 || snapshot.fifoFloats < channels) return;
    // Frames of capacity are floats per channel; a full FIFO reaches half the height above the
    // baseline.
    const double capacityFrames = static_cast<double>(snapshot.fifoFloats / channels);

    const long recorded = static_cast<long>(std::min(snapshot.fillCount, snapshot.fillSlots.size()));
    // At most one column per pixel.
    const long shown = std::min(recorded, static_cast<long>(w));
    const double baseline = h - 10;
    juce::Path bars;
    double x = w;
    bars.startNewSubPath(static_cast<float>(x), static_cast<float>(baseline));
    // A step outline: each fill value is a one-pixel-wide flat segment, and the columns move left
    // from the right edge.
    for (long k = 0; k < shown; ++k) {
        const auto fill = slot(snapshot.fillSlots, snapshot.fillCount - 1 - static_cast<std::size_t>(k));
        const double y = baseline - static_cast<double>(fill) * (h * 0.5) / capacityFrames;
        bars.lineTo(static_cast<float>(x), static_cast<float>(y));
        x = w - 1 - k;
        bars.lineTo(static_cast<float>(x), static_cast<float>(y));
    }
    // Drops back to the baseline so the filled shape is the area under the steps.
    bars.lineTo(static_cast<float>(x), static_cast<float>(baseline));
    bars.closeSubPath();
    g.setColour(juce::Colours::black);
    g.fillPath(bars);
}

}  // namespace tavrin
