#pragma once
// The "IR mag" window: every element of the parametric stage's band matrices, weighted by the
// band's noise weights, taken as a frequency response over the processor's bins (columns of
// orders 0 and 1 and rows above a band's usable order left out), turned into impulse
// responses; drawn is their root-sum-square envelope over time, normalised to its peak. The
// slider limits the bands that take part (bins below the first bin of the slider's band).
// Refreshes every 33 ms; nothing is drawn while the envelope is all zero (always at order 1).
//
// The envelope is computed when the copied matrices or the slider's band change, never in a
// paint. An element's response is constant over each band, so it is a sum of band responses
// (the inverse transforms of each band's bins): r_e = Σ_b a_eb h_b. The squared envelope is then
// Σ_e r_e(t)² = Σ_b Σ_b' G_bb' h_b(t) h_b'(t) with G = AᵀA, which costs B inverse transforms
// (only when the band plan or slider changes) and B² (M² + N) sums, instead of M² transforms.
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

    // Draws the envelope computed last; nothing while it is all zero.
    void paint(juce::Graphics& g) override;
    void resized() override;
    // Copies the band matrices and repaints.
    void timerCallback() override;
    // Copies the band matrices under the state's mutex; computes the envelope again when they
    // or the slider's band changed.
    void copyMatrices();

    // The envelope drawn, normalised to its peak, one value per sample of the impulse
    // responses (all zero when nothing takes part).
    [[nodiscard]] const std::vector<float>& envelope() const noexcept { return magnitude; }

    juce::Slider bandSlider;

private:
    // The bins below `endBin` whose band has a usable order, one inverse transform per band.
    void computeBandResponses(std::size_t endBin);
    // Fills `magnitude` from `matrices`; false when it is all zero (or nothing takes part).
    bool computeEnvelope();

    std::shared_ptr<Zuro> zuro;
    mtrix<float, 3> matrices;  // B × M × M, the copy the envelope was computed from
    mtrix<float, 3> incoming;  // the latest copy, compared with `matrices`
    REALFFT<float> fft;
    std::size_t length = 0;  // N of the inverse transforms

    // Band responses for the bins below `responsesEndBin`: rows of N samples, one per band
    // that takes part (`respondingBands`).
    std::size_t responsesEndBin = 0;
    bool responsesValid = false;
    std::vector<std::size_t> respondingBands;
    std::vector<float> bandResponses;
    std::vector<float> spectrumRe, spectrumIm;  // one band's bins
    std::vector<double> coefficients;           // A: M² × bands taking part
    std::vector<double> gram;                   // G = AᵀA

    bool computed = false;       // `magnitude` belongs to `matrices` and `computedLimit`
    double computedLimit = -1;   // the slider value it was computed for
    bool drawable = false;       // the envelope has a positive peak
    std::vector<float> magnitude;
};

}  // namespace tavrin
