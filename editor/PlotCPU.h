#pragma once
// The CPU timeline ("CPU" window): the task pool's event log folded by host blocks. Every
// column is one host block, time running down from its start (y = 20) to its end (y = h);
// inside a column each thread has a 2-px lane in which its busy periods are bars (coloured by
// lane) and its marks small white ticks. The newest complete block is the rightmost column.
// "Pause" freezes the copy; the slider shifts every event by up to one block.
//
// Threads: message thread. Every 33 ms the log is copied whole (`snapshot`); paints read only
// the copy. The pool belongs to the processor and outlives the editor and its plots.

#include "graph/EventLog.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <vector>

namespace tavrin {

class ParPool;

class PlotCPU : public juce::Component, public juce::Timer {
public:
    // `blockSeconds`: the duration of one host block; a picture needs it positive and finite,
    // otherwise only the background is drawn. `start` is the time origin of the block grid.
    // Starts the 33 ms refresh.
    PlotCPU(ParPool& pool, double blockSeconds,
            std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now());
    ~PlotCPU() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // Copies the whole event log and repaints.
    void timerCallback() override;

    juce::ToggleButton pauseButton{"Pause"};
    juce::Slider offsetSlider;

    // Lanes and threads beyond this many are not drawn (a torn record can carry any number).
    static constexpr std::int32_t maxLanes = 64;

private:
    struct Geometry;
    void drawBusyBars(juce::Graphics& g, const Geometry& geometry) const;
    void drawMarks(juce::Graphics& g, const Geometry& geometry) const;

    std::vector<EventLog::event> events;
    std::size_t eventCount = 0;  // the log's count when `events` was copied
    std::int32_t threadCount;
    std::int32_t lastBlock = 0;
    ParPool* pool;
    double blockSeconds;
    std::chrono::steady_clock::time_point startTime;
};

}  // namespace tavrin
