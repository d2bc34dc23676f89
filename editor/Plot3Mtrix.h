#pragma once
// The "Matrix" window: the M × M solution matrix of one band of the array processor's
// parametric stage, each row weighted by the band's noise weights, as a coloured grid; a
// slider above it chooses the band. Refreshes every 33 ms.
//
// Threads: message thread. The array state is held in shared ownership, so a re-prepared array
// processor (which builds a new state) never leaves this plot reading a freed one; the band
// matrices are copied under the state's mutex, everything else of the state is fixed once it
// is built.

#include "editor/PlotMtrix.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace tavrin {

struct Zuro;

class Plot3Mtrix : public juce::Component, public juce::Timer {
public:
    explicit Plot3Mtrix(std::shared_ptr<Zuro> state);
    ~Plot3Mtrix() override;

    void resized() override;
    void timerCallback() override;
    // Copies the slider's band, weights its rows and repaints the grid.
    void updateMatrix();

    juce::Slider bandSlider;
    PlotMtrix matrixPlot;

private:
    std::shared_ptr<Zuro> zuro;
    std::vector<float> slice;  // M × M
};

}  // namespace tavrin
