#include "editor/PlotIRmag.h"

#include "array/Zuro.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>

namespace tavrin {
namespace {

// The inverse transforms span twice the bins: the smallest power of two ≥ 2 (K − 1).
std::size_t transformLength(std::size_t bins)
{
    return bins <= 1 ? 1 : std::bit_ceil(2 * (bins - 1));
}

}  // namespace

PlotIRmag::PlotIRmag(std::shared_ptr<Zuro> state) : zuro(std::move(state))
{
    const std::size_t m = zuro->binMatrices.view.dim[1];
    length = transformLength(zuro->binBands.size());
    if (length >= 2 && m > 0) fft = REALFFT<float>(length, m * m, FFTUse::occasional);
    addAndMakeVisible(bandSlider);
    bandSlider.setSliderStyle(juce::Slider::IncDecButtons);
    const auto bands = static_cast<double>(zuro->binMatrices.view.dim[0]);
    bandSlider.setRange(0.0, std::max(bands - 1.0, 1.0), 1.0);
    bandSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    bandSlider.setValue(std::max(bands - 1.0, 0.0), juce::dontSendNotification);
    bandSlider.onValueChange = [this] { copyMatrices(); };
    bandSlider.onValueChange();
    resized();
    startTimer(33);
}

PlotIRmag::~PlotIRmag() { stopTimer(); }

void PlotIRmag::resized() { bandSlider.setBounds(0, 0, getWidth(), std::min(getHeight(), 20)); }

void PlotIRmag::copyMatrices()
{
    const std::lock_guard lock(zuro->mutex);
    matrices = zuro->binMatrices;
}

void PlotIRmag::timerCallback()
{
    copyMatrices();
    repaint();
}

bool PlotIRmag::computeEnvelope()
{
    const auto& view = matrices.view;
    const std::size_t bands = view.dim[0];
    const std::size_t m = view.dim[1];
    const std::size_t bins = zuro->binBands.size();
    const std::size_t n = length;
    const std::size_t binsOut = n / 2 + 1;
    const std::size_t elements = m * m;
    magnitude.assign(n, 0.0f);
    if (m < 5 || n < 2 || fft.rows() < elements || bands == 0 || zuro->bandEdges.size() < bands + 1) return false;

    spectrumRe.assign(elements * binsOut, 0.0f);
    spectrumIm.assign(elements * binsOut, 0.0f);
    responses.assign(elements * n, 0.0f);
    const double sliderValue = std::clamp(bandSlider.getValue(), 0.0, static_cast<double>(bands));
    const auto limitBand = static_cast<std::size_t>(sliderValue);
    const auto endBin = std::min<std::size_t>(static_cast<std::size_t>(std::max(zuro->bandEdges[limitBand], 0)),
                                              std::min(bins, binsOut));
    const auto& weights = zuro->noiseWeights.view;
    for (std::size_t k = 0; k < endBin; ++k) {
        const auto band = zuro->binBands[k];
        if (band < 0 || static_cast<std::size_t>(band) >= bands) continue;
        const auto b = static_cast<std::size_t>(band);
        const int order = zuro->bandOrder[b];
        if (order < 0) continue;
        const std::size_t rows = std::min(static_cast<std::size_t>((order + 1) * (order + 1)), m);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = 4; c < m; ++c)
                spectrumRe[(r * m + c) * binsOut + k] = weights(b, r) * view(b, r, c);
    }

    const cmtrixref<float, 2> spectra{spectrumRe.data(), spectrumIm.data(), {elements, binsOut}, {binsOut, 1}};
    const mtrixref<float, 2> time{responses.data(), {elements, n}};
    for (std::size_t e = 0; e < elements; ++e) (void) fft.ifft(spectra, time, static_cast<int>(e));

    float peak = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        double sum = 0.0;
        for (std::size_t e = 0; e < elements; ++e) sum += static_cast<double>(responses[e * n + t]) * responses[e * n + t];
        magnitude[t] = static_cast<float>(std::sqrt(sum));
        peak = std::max(peak, magnitude[t]);
    }
    if (!(peak > 0.0f) || !std::isfinite(peak)) return false;
    for (auto& v : magnitude) v /= peak;
    return true;
}

void PlotIRmag::paint(juce::Graphics& g)
{
    // Nothing at all while no bin takes part: the window's background shows behind the slider.
    if (!computeEnvelope()) return;
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    g.fillAll(juce::Colours::white);
    juce::Path path;
    path.startNewSubPath(0.0f, h);
    const auto n = static_cast<float>(magnitude.size());
    for (std::size_t t = 0; t < magnitude.size(); ++t) path.lineTo(w * static_cast<float>(t) / n, h - magnitude[t] * h);
    path.lineTo(w, h);
    path.closeSubPath();
    g.setColour(juce::Colours::darkgrey);
    g.fillPath(path);
}

}  // namespace tavrin
