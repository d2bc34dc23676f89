#pragma once
// The clock-synchronisation plots of a device chain's buffer tracker, 500 × 500 windows that
// repaint every 16 ms:
//  - PlotSync ("Sync"): each recent request's lag against the smoothed estimate of its own
//    request (black) and the newest estimate relative to it (red), ±10 ms around the latency
//    offset band (grey);
//  - PlotDist ("Dist"): the recent lags (black) and the estimator's three quantiles (blue),
//    ±20 ms around the newest estimate;
//  - PlotBufferFill ("Buffer"): the FIFO fill at each recent request, one column per request,
//    newest at the right; a full FIFO reaches half the height.
// Time runs right to left: the newest request at the right edge, two seconds of host time
// across the width.
//
// Threads: message thread. Each tick fetches a fresh ClockSnapshot through `fetch` (which
// keeps the tracker alive while it copies, or reports that it could not); paints read only
// the snapshot, never the tracker.

#include "editor/ClockSnapshot.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace tavrin {

class ClockPlot : public juce::Component, public juce::Timer {
public:
    // Fills the snapshot; false when there is nothing new to show (the previous one stays).
    using Fetch = std::function<bool(ClockSnapshot&)>;

    explicit ClockPlot(Fetch fetchSnapshot) : fetch(std::move(fetchSnapshot)) {}
    ~ClockPlot() override = default;

    // Fetches a snapshot and repaints when one arrived.
    void timerCallback() override;

    [[nodiscard]] const ClockSnapshot& current() const noexcept { return snapshot; }

protected:
    // Requests shown by the lag plots: min(lags in the window, latency history), at least 0.
    [[nodiscard]] long shownRequests() const noexcept;
    // x of the k-th newest request.
    [[nodiscard]] double requestX(long k) const noexcept;
    // The scale ticks (8 px with a label "i ms" at the multiples of `labelEvery`, else 4 px),
    // then "Input" at the bottom right and "Output" at the top right.
    void drawScaleAndLegend(juce::Graphics& g, int lowest, int highest, int labelEvery,
                            const std::function<double(int)>& tickY) const;

    ClockSnapshot snapshot;

private:
    Fetch fetch;
};

class PlotSync : public ClockPlot {
public:
    using ClockPlot::ClockPlot;
    void paint(juce::Graphics& g) override;
};

class PlotDist : public ClockPlot {
public:
    using ClockPlot::ClockPlot;
    void paint(juce::Graphics& g) override;
};

class PlotBufferFill : public ClockPlot {
public:
    using ClockPlot::ClockPlot;
    void paint(juce::Graphics& g) override;
};

}  // namespace tavrin
