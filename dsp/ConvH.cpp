#include "dsp/ConvH.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {
std::size_t positive(int v) { return v > 0 ? static_cast<std::size_t>(v) : 0; }

std::size_t powerOfTwoAtLeast(long v)
{
    if (v <= 0) return 0;
    std::size_t p = 2;
    while (static_cast<long>(p) < v) p *= 2;
    return p;
}

cmtrixref<float, 2> splitRows(std::vector<float>& storage, std::size_t rows, std::size_t bins)
{
    storage.resize(2 * rows * bins);
    return {storage.data(), storage.data() + rows * bins, {rows, bins}, {bins, 1}};
}

mtrixref<float, 2> rows(std::vector<float>& storage, std::size_t count, std::size_t length)
{
    storage.resize(count * length);
    return {storage.data(), {count, length}};
}
}  // namespace

ConvH::ConvH(int upFactor, int irLength) : upFactor(upFactor), irLength(irLength)
{
    if (upFactor < 1 || !std::has_single_bit(static_cast<unsigned>(upFactor)))
        throw std::invalid_argument("ConvH: the up-factor must be a power of two >= 1, not " + std::to_string(upFactor));
    if (irLength < 0)
        throw std::invalid_argument("ConvH: the impulse response length must not be negative, not " + std::to_string(irLength));
}

int ConvH::bestSize(int n, int l)
{
    const std::size_t lo = powerOfTwoAtLeast(l);
    const std::size_t hi = powerOfTwoAtLeast(static_cast<long>(n) + l - 1);
    if (lo == 0) return 0;
    float bestCost = FLT_MAX;
    std::size_t best = 0;
    for (std::size_t m = lo; m <= hi; m *= 2) {
        const float cost = log2f(static_cast<float>(m)) * static_cast<float>(m) / static_cast<float>(static_cast<long>(m) - l + 1);
        if (cost < bestCost) {
            bestCost = cost;
            best = m;
        }
    }
    return static_cast<int>(best);
}

int ConvH::fftSizeFor(int n, int l, int h)
{
    const int best = bestSize(n, l);
    if (best == 0) return 0;
    const auto least = powerOfTwoAtLeast(std::max(2L * h, static_cast<long>(l) - 1 + h));
    return std::max(best, static_cast<int>(least));
}

bool ConvH::onSetN(AudioNodeBase* caller)
{
    if (fromInput(caller)) {
        if (out.n == upFactor * in.n) return true;
        out.n = upFactor * in.n;
        return out.onSetN(this);
    }
    const int inputFrames = out.n / upFactor;
    if (in.n != inputFrames) {
        in.n = inputFrames;
        if (!in.onSetN(this)) return false;
    }
    if (out.n == upFactor * in.n) return true;
    out.n = upFactor * in.n;
    return out.onSetN(this);
}

bool ConvH::onSetFs(AudioNodeBase* caller)
{
    if (fromInput(caller)) {
        const double rate = upFactor * in.fs;
        if (sameRate(out.fs, rate)) return true;
        out.fs = rate;
        return out.onSetFs(this);
    }
    const double rate = out.fs / upFactor;
    if (sameRate(in.fs, rate)) return true;
    in.fs = rate;
    return in.onSetFs(this);
}

bool ConvH::onSetNch(AudioNodeBase* caller)
{
    if (channelMode == 0 || irSpectrum.empty()) return false;
    return Filter::onSetNch(caller);
}

void ConvH::prepare(AudioNodeBase* caller)
{
    const std::size_t inChannels = positive(in.nch);
    const std::size_t outChannels = positive(out.nch);
    const std::size_t taps = positive(irLength);
    if (inChannels != 0 && outChannels != 0 && out.n > 0 && taps != 0) {
        const auto m = static_cast<std::size_t>(fftSizeFor(out.n, irLength, upFactor));
        const std::size_t h = static_cast<std::size_t>(upFactor);
        segment = rows(segmentStorage, inChannels, m);
        inputSpectrum = splitRows(inputSpectrumStorage, inChannels, m / 2 / h + 1);
        if (h >= 2) upSpectrum = splitRows(upSpectrumStorage, inChannels, m / 2 + 1);
        timeRows = rows(timeRowsStorage, outChannels, m);
        interleaved = rows(interleavedStorage, m, outChannels);
        outputSpectrum = splitRows(outputSpectrumStorage, outChannels, m / 2 + 1);
        tailStorage.assign((taps - 1) * outChannels, 0.0f);
        tail = {tailStorage.data(), {taps - 1, outChannels}};
        inputFFT = REALFFT<float>(m / h, std::max(inChannels, outChannels));
        outputFFT = REALFFT<float>(m, std::max(inChannels, outChannels));
        prepared = {inChannels, outChannels, m, taps};
    }
    Filter::prepare(caller);
}

void ConvH::installSpectrum(std::vector<float> spectrum, std::size_t d1, std::size_t d2)
{
    const std::lock_guard lock(mutex);
    irSpectrumStorage = std::move(spectrum);
    const std::size_t bins = fftLength() / 2 + 1;
    if (irSpectrumStorage.empty()) {
        irSpectrum = {};
        return;
    }
    float* re = irSpectrumStorage.data();
    irSpectrum = {re, re + d1 * d2 * bins, {d1, d2, bins}, {d2 * bins, bins, 1}};
}

void ConvH::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    const std::lock_guard lock(mutex);
    const std::size_t m = prepared.fftSize;
    const std::size_t outChannels = prepared.outChannels;
    if (prepared.taps == 0 || in.nch <= 0 || out.nch <= 0 || m == 0 || irSpectrum.empty()) return;
    if (irSpectrum.dim[2] != m / 2 + 1) return;  // a spectrum for another length: nothing fits
    const std::size_t h = static_cast<std::size_t>(upFactor);
    const std::size_t segmentIn = (m - prepared.taps + 1) / h;
    // A block longer than in.n would not fit the output buffer.
    const std::size_t frames = std::min({block.dim[0], positive(in.n), out.buffer.size() / outChannels / h});
    if (frames == 0) {
        out.audio({out.buffer.data(), {0, outChannels}}, out.owner);
        return;
    }
    for (std::size_t p = 0; p < frames; p += segmentIn)
        convolveSegment(block, p, std::min(segmentIn, frames - p), p * h);
    out.audio({out.buffer.data(), {frames * h, outChannels}}, out.owner);
}

void ConvH::loadSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count)
{
    const std::size_t length = fftLength() / static_cast<std::size_t>(upFactor);
    const std::size_t readable = std::min(segment.dim[0], block.dim[1]);
    for (std::size_t c = 0; c < segment.dim[0]; ++c) {
        float* row = segment.data + c * length;
        std::size_t t = 0;
        if (c < readable)
            for (; t < count; ++t) row[t] = block.data[(first + t) * block.dim[1] + c];
        std::fill(row + t, row + length, 0.0f);
    }
}

// Bin k of the zero-stuffed segment's M-point spectrum is bin k mod M_in of the segment's
// conjugate-symmetric M_in-point spectrum.
void ConvH::stuffSpectrum(std::size_t c)
{
    const std::size_t shortLength = fftLength() / static_cast<std::size_t>(upFactor);
    const float* re = inputSpectrum.realRow(c);
    const float* im = inputSpectrum.imagRow(c);
    float* upRe = upSpectrum.realRow(c);
    float* upIm = upSpectrum.imagRow(c);
    const std::size_t bins = upSpectrum.dim[1];
    const std::size_t half = shortLength / 2;
    for (std::size_t period = 0; period < bins; period += shortLength) {
        const std::size_t direct = std::min(half + 1, bins - period);
        std::copy_n(re, direct, upRe + period);
        std::copy_n(im, direct, upIm + period);
        for (std::size_t j = half + 1; j < shortLength && period + j < bins; ++j) {
            upRe[period + j] = re[shortLength - j];
            upIm[period + j] = -im[shortLength - j];
        }
    }
}

void ConvH::multiplyByResponse(const cmtrixref<float, 2>& spectrum, std::size_t c)
{
    const float* xr = spectrum.realRow(c);
    const float* xi = spectrum.imagRow(c);
    const float* hr = irSpectrum.re;
    const float* hi = irSpectrum.im;
    float* yr = outputSpectrum.realRow(c);
    float* yi = outputSpectrum.imagRow(c);
    for (std::size_t k = 0; k < outputSpectrum.dim[1]; ++k) {
        yr[k] = xr[k] * hr[k] - xi[k] * hi[k];
        yi[k] = xi[k] * hr[k] + xr[k] * hi[k];
    }
}

void ConvH::convolveSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count, std::size_t outputFrame)
{
    const std::size_t h = static_cast<std::size_t>(upFactor);
    const std::size_t m = prepared.fftSize;
    const std::size_t taps = prepared.taps;
    const std::size_t inChannels = prepared.inChannels;
    const std::size_t outChannels = prepared.outChannels;

    loadSegment(block, first, count);
    const mtrixref<float, 2> shortRows{segment.data, {inChannels, m / h}};
    for (std::size_t c = 0; c < inChannels; ++c) {
        inputFFT.fft(shortRows, inputSpectrum, static_cast<int>(c));
        if (h >= 2) stuffSpectrum(c);
    }
    const cmtrixref<float, 2>& spectrum = h >= 2 ? upSpectrum : inputSpectrum;
    for (std::size_t c = 0; c < outChannels; ++c) {
        if (c < inChannels) {
            multiplyByResponse(spectrum, c);
        } else {
            std::fill_n(outputSpectrum.realRow(c), outputSpectrum.dim[1], 0.0f);
            std::fill_n(outputSpectrum.imagRow(c), outputSpectrum.dim[1], 0.0f);
        }
        outputFFT.ifft(outputSpectrum, timeRows, static_cast<int>(c));
    }
    // Only the frames that leave now or go to the tail are transposed, in tiles of 16 frames
    // so that the strided writes stay in cache.
    const std::size_t used = count * h + taps - 1;
    constexpr std::size_t tile = 16;
    for (std::size_t f0 = 0; f0 < used; f0 += tile) {
        const std::size_t f1 = std::min(used, f0 + tile);
        for (std::size_t c = 0; c < outChannels; ++c) {
            const float* row = timeRows.data + c * m;
            for (std::size_t f = f0; f < f1; ++f) interleaved.data[f * outChannels + c] = row[f];
        }
    }
    for (std::size_t i = 0; i < tailStorage.size(); ++i) interleaved.data[i] += tailStorage[i];
    std::copy_n(interleaved.data, count * h * outChannels, out.buffer.data() + outputFrame * outChannels);
    std::copy_n(interleaved.data + count * h * outChannels, tailStorage.size(), tailStorage.data());
}

}  // namespace tavrin
