// The array processor's per-frame encoding: plain encoding above usedBins, and below it, per
// band, the directly encoded reliable channels, the directions estimated from them, the
// model-based estimate of every channel regularised by the noise model and smoothed over
// frames, with channels 0 to 3 kept as encoded.

#include "array/RawZuroFilter.h"
#include "array/RawZuroFrameGeometry.h"

#include "dsp/Blas.h"

#include <algorithm>

namespace tavrin {

RawZuroFilter::FrameGeometry RawZuroFilter::frameGeometry() noexcept
{
    FrameGeometry g;
    const std::size_t bins = encoderView.dim[0], outputs = encoderView.dim[1], inputs = encoderView.dim[2];
    // A frame whose buffers do not match the installed matrices is not encoded.
    if (inSpectrum.size() != 2 * bins * inputs || directSpectrum.size() != 2 * bins * outputs ||
        resultSpectrum.size() != 2 * bins * outputs || encoderColumns.bins() != bins ||
        (bins > 0 && encoderColumns.capsules != inputs))
        return g;
    g.bins = bins;
    g.outputs = outputs;
    g.inputs = inputs;
    g.usedBins = frameZuro == nullptr ? 0 : std::min(frameZuro->binBands.size(), g.bins);
    g.wRe = encoderView.re;
    g.wIm = encoderView.im;
    g.columns = &encoderColumns;
    g.xRe = inSpectrum.data();
    g.xIm = inSpectrum.data() + g.bins * g.inputs;
    float* direct = directSpectrum.data();
    float* result = resultSpectrum.data();
    g.yRe = direct;
    g.yIm = direct + g.bins * g.outputs;
    g.rRe = result;
    g.rIm = result + g.bins * g.outputs;
    return g;
}

void RawZuroFilter::attachDirectionRing(const std::shared_ptr<ring_buffer<Dir>>& ring)
{
    std::lock_guard frame(mutex);
    dirRingRef = ring;
}

void RawZuroFilter::beforeWork()
{
    workCounter.exchange(0);
    frameLocked = false;
    frameZuro = nullptr;
    frameRecord = nullptr;
    if (in.position == 0) return;

    mutex.lock();
    dirRing = dirRingRef.lock();
    // The processor is the ring's only writer: it fills the next slot in place (records are too
    // large to store atomically) and publishes it with the count in afterWork.
    if (dirRing != nullptr && dirRing->size() > 0) frameRecord = &dirRing->at(dirRing->written());
    frameZuro = zuro.get();
    if (frameZuro != nullptr) {
        for (auto& counter : frameZuro->workCounters) counter.exchange(0);
        frameZuro->mutex.lock();
    }
    frameLocked = true;
    transposeInput(frameGeometry());
}

void RawZuroFilter::transposeInput(const FrameGeometry& g) noexcept
{
    // Bin by bin, so that each bin's capsule values are one short contiguous run: read from the
    // capsule rows, a bin's values share few cache sets and evict each other.
    const cmtrixref<float, 2>& x = in.spectrum;
    if (g.bins == 0) return;
    if (x.dim[0] != g.inputs || x.dim[1] < g.bins || x.re == nullptr || x.im == nullptr || x.stride[1] != 1) {
        std::fill(inSpectrum.begin(), inSpectrum.end(), 0.0f);
        return;
    }
    blas::mtrans(x.re, x.stride[0], inSpectrum.data(), g.inputs, g.bins, g.inputs);
    blas::mtrans(x.im, x.stride[0], inSpectrum.data() + g.bins * g.inputs, g.inputs, g.bins, g.inputs);
}

// Plain bins are handed out in runs: one claim of the counter per run instead of per bin, and
// each run streams its bins' columns back to back (they lie one after another).
constexpr std::size_t plainRunBins = 16;

void RawZuroFilter::work()
{
    if (!frameLocked) return;
    const FrameGeometry g = frameGeometry();
    if (g.bins == 0 || g.matrixSize() == 0) return;
    const std::size_t bands = frameZuro == nullptr ? 0 : static_cast<std::size_t>(frameZuro->bandCount);
    const std::size_t runs = (g.bins - g.usedBins + plainRunBins - 1) / plainRunBins;
    const std::size_t items = bands + runs;
    for (;;) {
        const auto item = static_cast<std::size_t>(workCounter.fetch_add(1));
        if (item >= items) return;
        if (item >= bands) {
            const std::size_t first = g.usedBins + (item - bands) * plainRunBins;
            encodePlainBins(g, first, std::min(first + plainRunBins, g.bins));
        } else {
            encodeBand(g, *frameZuro, bands - 1 - item);
        }
    }
}

void RawZuroFilter::encodePlainBins(const FrameGeometry& g, std::size_t first, std::size_t end) noexcept
{
    // Straight into the result: nothing else reads these rows of the direct encoding.
    for (std::size_t k = first; k < end; ++k) g.encode(k, g.outputs, g.rRe + k * g.outputs, g.rIm + k * g.outputs);
}

void RawZuroFilter::afterWork()
{
    if (!frameLocked) {
        out.pushSpectrum(0);
        return;
    }
    const FrameGeometry g = frameGeometry();
    mutex.unlock();
    if (frameZuro != nullptr) frameZuro->mutex.unlock();
    frameLocked = false;
    frameZuro = nullptr;
    finishFrame();

    // Outside both locks: the push reaches the chain's wake-up, which a metadata thread may hold
    // while it waits for `mutex` in setTemperature.
    const cmtrixref<float, 2> target = out.spectrumView();
    if (target.dim[0] == g.outputs && target.dim[1] == g.bins) {
        blas::mtrans(g.rRe, g.outputs, target.re, target.stride[0], g.outputs, g.bins);
        blas::mtrans(g.rIm, g.outputs, target.im, target.stride[0], g.outputs, g.bins);
    }
    out.pushSpectrum(in.position);
}

void RawZuroFilter::finishFrame() noexcept
{
    if (dirRing == nullptr) return;
    if (frameRecord != nullptr)
        dirRing->count.store(dirRing->count.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    frameRecord = nullptr;
    dirRing.reset();
}

}  // namespace tavrin
