#pragma once
// The "IR mag" window: every element of the parametric stage's band matrices, weighted by the
// band's noise weights, taken as a frequency response over the processor's bins (columns of
// orders 0 and 1 and rows above a band's usable order left out), turned into impulse
// responses; drawn is their root-sum-square envelope over time, normalised to its peak. The
// slider limits the bands that take part (bins below the first bin of the slider's band).
// Refreshes every 33 ms; nothing is drawn while the envelope is all zero (always at order 1).
//
// Threads: message thread. The array state is held in shared ownership; its band matrices are
// copied under its mutex, and every size of the picture comes from that copy and the state's
// fixed tables, never from sizes captured earlier.

#include "dsp/REALFFT.h"
#include "dsp/mtrix.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

namespace tavrin {

struct Zuro;

class PlotIRmag : public juce::Component, public juce::Timer {
public:
    explicit PlotIRmag(std::shared_ptr<Zuro> state);
    ~PlotIRmag() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    // Copies the band matrices and repaints.
    void timerCallback() override;
    // Copies the band matrices under the state's mutex.
    void copyMatrices();

    // The envelope of the last paint, one value per sample of the impulse responses.
    [[nodiscard]] const std::vector<float>& envelope() const noexcept { return magnitude; }

    juce::Slider bandSlider;

private:
    // Fills `magnitude` from `matrices`; false when it is all zero (or nothing takes part).
    bool computeEnvelope();

    std::shared_ptr<Zuro> zuro;
    mtrix<float, 3> matrices;  // B × M × M
    REALFFT<float> fft;
    std::size_t length = 0;  // N of the inverse transforms
    // Working rows, kept between paints: E = M × M spectra of N/2 + 1 bins and responses of N.
    std::vector<float> spectrumRe, spectrumIm, responses;
    std::vector<float> magnitude;
};

}  // namespace tavrin
