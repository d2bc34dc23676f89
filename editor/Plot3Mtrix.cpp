/*
 * Builds the matrix view around one buffer, `slice`, which is sized once to M × M and lent to
 * `matrixPlot`. The timer calls `updateMatrix` every 33 ms; it copies the slider's band under the
 * state's mutex, weighting each row, then repaints. A slider change only repaints, so the new band
 * appears with the next timer refresh.
 */
#include "editor/Plot3Mtrix.h"

#include "array/Zuro.h"

#include <algorithm>
#include <mutex>

namespace tavrin {
namespace {

// The slider's range must not be empty even without bands.
double lastBand(const Zuro& state) { return static_cast<double>(std::max<std::size_t>(state.binMatrices.view.dim[0], 1) - 1); }

}  // namespace

Plot3Mtrix::Plot3Mtrix(std::shared_ptr<Zuro> state) : zuro(std::move(state))
{
    const std::size_t m = zuro->binMatrices.view.dim[1];
    slice.assign(m * m, 0.0f);
    // The plot reads `slice`'s storage directly; `slice` is never resized afterwards, so this
    // pointer stays valid for the component's life.
    matrixPlot.matrix = {slice.data(), {m, m}};
    addAndMakeVisible(bandSlider);
    bandSlider.setSliderStyle(juce::Slider::IncDecButtons);
    // The range is at least 0 to 1 so it is never empty. With a single band the slider can still
    // reach 1, which `updateMatrix` rejects.
    bandSlider.setRange(0.0, std::max(lastBand(*zuro), 1.0), 1.0);
    bandSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    bandSlider.onValueChange = [this] {
        // Points the plot back at `slice` with the current dimensions and repaints; the slice
        // itself is refilled only by `updateMatrix`.
        matrixPlot.matrix = {slice.data(), {matrixPlot.matrix.dim[0], matrixPlot.matrix.dim[1]}};
        matrixPlot.repaint();
    };
    bandSlider.onValueChange();
    addAndMakeVisible(matrixPlot);
    resized();
    updateMatrix();
    startTimer(33);
}

Plot3Mtrix::~Plot3Mtrix() { stopTimer(); }

void Plot3Mtrix::resized()
{
    const int sliderHeight = std::min(getHeight(), 20);
    bandSlider.setBounds(0, 0, getWidth(), sliderHeight);
    matrixPlot.setBounds(0, sliderHeight, getWidth(), getHeight() - sliderHeight);
}

void Plot3Mtrix::timerCallback() { updateMatrix(); }

void Plot3Mtrix::updateMatrix()
{
    {
        const std::lock_guard lock(zuro->mutex);
        const auto& matrices = zuro->binMatrices.view;
        const std::size_t bands = matrices.dim[0];
        const std::size_t m = matrices.dim[1];
        const double value = bandSlider.getValue();
        // Every index checked against the state itself: the slider may hold any value.
        const auto& weights = zuro->noiseWeights.view;
        // When any check fails, `slice` keeps its previous contents, so the last good picture (or
        // zeros) stays on screen.
        if (bands > 0 && m > 0 && slice.size() == m * m && value >= 0.0 && value < static_cast<double>(bands) &&
            weights.dim[0] >= bands && weights.dim[1] >= m) {
            const auto band = static_cast<std::size_t>(value);
            for (std::size_t r = 0; r < m; ++r) {
                const float weight = weights(band, r);
                // Element (r, c) becomes `matrices(band, r, c) × weights(band, r)`, so every
                // column of row r shares the same weight.
                for (std::size_t c = 0; c < m; ++c) slice[r * m + c] = matrices(band, r, c) * weight;
            }
        }
    }
    matrixPlot.repaint();
}

}  // namespace tavrin
