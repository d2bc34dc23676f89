#pragma once
// A matrix drawn as a grid of coloured cells: one cell per element, row 0 at the top, coloured
// by `colormap` on a fixed 0..1 scale (no normalisation), with a black grid over it.
//
// Threads: message thread. The view's storage belongs to the owner, which changes it only on
// the message thread.

#include "graph/mtrixref.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavrin {

class PlotMtrix : public juce::Component {
public:
    ~PlotMtrix() override = default;

    void paint(juce::Graphics& g) override;

    // Seven-step blue-green-yellow scale: values at or below 0 (and NaN) take the first colour,
    // values at or above 1 the last.
    virtual juce::Colour colormap(float value);

    // The values to draw, row-major {data, rows, cols}.
    mtrixref<float, 2> matrix;
};

}  // namespace tavrin
