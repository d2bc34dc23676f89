/*
 * Draws the normalised time envelope of the bands up to the slider's band. Each responding band's
 * bin indicator is inverse-transformed once into a time response, and the responses are cached
 * until the bin limit changes. The weighted matrix columns from 4 up form A, and the envelope at
 * sample t is √(h(t)ᵀ AᵀA h(t)), scaled to a peak of 1. The timer copies the matrices under the
 * state's mutex and recomputes only when they or the slider changed.
 */
#include "editor/PlotIRmag.h"

#include "array/Zuro.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

namespace tavrin {
namespace {

// The inverse transforms span twice the bins: the smallest power of two ≥ 2 (K − 1).
std::size_t transformLength(std::size_t bins)
{
    // Example: 257 bins give 2 × 256 = 512, which is already a power of two; 300 bins give 598,
    // rounded up to 1024. With 0 or 1 bins the length is 1, and no transform is made.
    return bins <= 1 ? 1 : std::bit_ceil(2 * (bins - 1));
}

// Band matrices' columns of orders 0 and 1 take no part.
constexpr std::size_t firstColumn = 4;

}  // namespace

PlotIRmag::PlotIRmag(std::shared_ptr<Zuro> state) : zuro(std::move(state))
{
    length = transformLength(zuro->binBands.size());
    // One band's response at a time: a single row.
    if (length >= 2) fft = REALFFT<float>(length, 1, FFTUse::occasional);
    addAndMakeVisible(bandSlider);
    bandSlider.setSliderStyle(juce::Slider::IncDecButtons);
    const auto bands = static_cast<double>(zuro->binMatrices.view.dim[0]);
    bandSlider.setRange(0.0, std::max(bands - 1.0, 1.0), 1.0);
    bandSlider.setTextBoxStyle(juce::Slider::TextBoxRight, false, 60, 20);
    // The plot opens at the last band, which includes every band.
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
    {
        const std::lock_guard lock(zuro->mutex);
        // Only the copy is taken under the lock; all computing happens on the copy.
        incoming = zuro->binMatrices;
    }
    const double limit = bandSlider.getValue();
    // Skips the recompute when the slider and the matrix shape and contents equal those last
    // computed.
    const bool same = computed && limit == computedLimit && incoming.view.dim == matrices.view.dim &&
                      incoming.storage == matrices.storage;
    if (same) return;
    // After the swap, the older matrices sit in `incoming`, where the next copy overwrites them.
    std::swap(matrices, incoming);
    drawable = computeEnvelope();
    computed = true;
    computedLimit = limit;
}

void PlotIRmag::timerCallback()
{
    copyMatrices();
    repaint();
}

void PlotIRmag::computeBandResponses(std::size_t endBin)
{
    const std::size_t bands = matrices.view.dim[0];
    const std::size_t n = length;
    const std::size_t binsOut = n / 2 + 1;
    constexpr auto absent = std::numeric_limits<std::size_t>::max();
    std::vector<std::size_t> slotOfBand(bands, absent);
    respondingBands.clear();
    for (std::size_t k = 0; k < endBin; ++k) {
        const auto band = zuro->binBands[k];
        if (band < 0 || static_cast<std::size_t>(band) >= bands) continue;
        const auto b = static_cast<std::size_t>(band);
        // A band with a negative order is left out, and a band already listed is not added again.
        if (zuro->bandOrder[b] < 0 || slotOfBand[b] != absent) continue;
        slotOfBand[b] = respondingBands.size();
        respondingBands.push_back(b);
    }

    // Time-major (N × bands), so that one sample of every band's response is contiguous.
    const std::size_t count = respondingBands.size();
    bandResponses.assign(n * count, 0.0f);
    std::vector<float> response(n);
    spectrumRe.resize(binsOut);
    spectrumIm.resize(binsOut);
    for (std::size_t p = 0; p < count; ++p) {
        std::fill(spectrumRe.begin(), spectrumRe.end(), 0.0f);
        std::fill(spectrumIm.begin(), spectrumIm.end(), 0.0f);
        // An indicator spectrum: 1 at each bin of the band below `endBin`, with the imaginary part
        // zero.
        for (std::size_t k = 0; k < endBin; ++k)
            if (zuro->binBands[k] >= 0 && static_cast<std::size_t>(zuro->binBands[k]) == respondingBands[p])
                spectrumRe[k] = 1.0f;
        // A 1 × binsOut view over the two spectrum arrays, matching the single-row transform.
        const cmtrixref<float, 2> spectrum{spectrumRe.data(), spectrumIm.data(), {1, binsOut}, {binsOut, 1}};
        (void) fft.ifft(spectrum, mtrixref<float, 2>{response.data(), {1, n}}, 0);
        for (std::size_t t = 0; t < n; ++t) bandResponses[t * count + p] = response[t];
    }
    responsesEndBin = endBin;
    responsesValid = true;
}

bool PlotIRmag::computeEnvelope()
{
    const auto& view = matrices.view;
    const std::size_t bands = view.dim[0];
    const std::size_t m = view.dim[1];
    const std::size_t bins = zuro->binBands.size();
    const std::size_t n = length;
    const std::size_t binsOut = n / 2 + 1;
    magnitude.assign(n, 0.0f);
    // Returning false leaves `drawable` false, so `paint` draws nothing.
    if (m <= firstColumn || n < 2 || fft.rows() < 1 || bands == 0 || zuro->bandEdges.size() < bands + 1 ||
        zuro->bandOrder.size() < bands || zuro->noiseWeights.view.dim[0] < bands || zuro->noiseWeights.view.dim[1] < m)
        return false;

    // `bandEdges` has at least bands + 1 entries, so an index of `bands` is in range. Slider 2
    // with edges {0, 4, 10, 30} limits the bins to those below 10.
    const double sliderValue = std::clamp(bandSlider.getValue(), 0.0, static_cast<double>(bands));
    const auto limitBand = static_cast<std::size_t>(sliderValue);
    const auto endBin = std::min<std::size_t>(static_cast<std::size_t>(std::max(zuro->bandEdges[limitBand], 0)),
                                              std::min(bins, binsOut));
    // The band responses depend only on `endBin`, so a new matrix alone reuses them.
    if (!responsesValid || endBin != responsesEndBin) computeBandResponses(endBin);
    const std::size_t count = respondingBands.size();
    if (count == 0) return false;

    // A: each element's weighted value in each band taking part (element-major).
    const auto& weights = zuro->noiseWeights.view;
    coefficients.assign(m * m * count, 0.0);
    for (std::size_t p = 0; p < count; ++p) {
        const std::size_t b = respondingBands[p];
        const auto usable = static_cast<std::size_t>(zuro->bandOrder[b] + 1);
        // Only the first (order + 1)² rows carry values, capped at M; order 2 gives 9 rows.
        const std::size_t rows = std::min(usable * usable, m);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t c = firstColumn; c < m; ++c)
                coefficients[(r * m + c) * count + p] = static_cast<double>(weights(b, r)) * view(b, r, c);
    }
    // G = AᵀA, upper triangle.
    gram.assign(count * count, 0.0);
    for (std::size_t e = 0; e < m * m; ++e) {
        const double* a = &coefficients[e * count];
        for (std::size_t p = 0; p < count; ++p) {
            if (a[p] == 0.0) continue;
            for (std::size_t q = p; q < count; ++q) gram[p * count + q] += a[p] * a[q];
        }
    }

    float peak = 0.0f;
    for (std::size_t t = 0; t < n; ++t) {
        const float* h = &bandResponses[t * count];
        double sum = 0.0;
        for (std::size_t p = 0; p < count; ++p) {
            const double* g = &gram[p * count];
            double inner = g[p] * h[p];
            // Uses G's symmetry: the diagonal term plus twice each upper term. With G = [[1, 0.5],
            // [·, 4]] and h = (1, 1): 2 + 4 = 6 = hᵀGh.
            for (std::size_t q = p + 1; q < count; ++q) inner += 2.0 * g[q] * h[q];
            sum += h[p] * inner;
        }
        // Rounding can leave a zero of the envelope a hair below 0.
        magnitude[t] = static_cast<float>(std::sqrt(std::max(sum, 0.0)));
        peak = std::max(peak, magnitude[t]);
    }
    // A zero or non-finite peak cannot be normalised, so the envelope is cleared and reported as
    // not drawable.
    if (!(peak > 0.0f) || !std::isfinite(peak)) {
        std::fill(magnitude.begin(), magnitude.end(), 0.0f);
        return false;
    }
    for (auto& v : magnitude) v /= peak;
    return true;
}

void PlotIRmag::paint(juce::Graphics& g)
{
    // Nothing at all while no bin takes part: the window's background shows behind the slider.
    if (!drawable) return;
    const auto w = static_cast<float>(getWidth());
    const auto h = static_cast<float>(getHeight());
    g.fillAll(juce::Colours::white);
    juce::Path path;
    path.startNewSubPath(0.0f, h);
    const auto n = static_cast<float>(magnitude.size());
    // Sample t sits at x = w·t/n, so the last one falls one step short of w, where the path closes
    // down to the baseline.
    for (std::size_t t = 0; t < magnitude.size(); ++t) path.lineTo(w * static_cast<float>(t) / n, h - magnitude[t] * h);
    path.lineTo(w, h);
    path.closeSubPath();
    g.setColour(juce::Colours::darkgrey);
    g.fillPath(path);
}

}  // namespace tavrin
