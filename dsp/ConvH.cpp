/*
 * Upsamples by a power-of-two factor H and convolves with an impulse response, using overlap-add
 * FFT segments. prepare picks the longest FFT length M and a ladder of halving lengths, each with
 * its plans, builds every buffer aside and swaps them in under the mutex. installSpectrum stores
 * the response's spectrum for M, and deriveResponses rescales it for each length on the ladder.
 * audio cuts a block into segments, and each segment is transformed at M'/H, zero-stuffed by
 * repeating its spectrum, multiplied, inverted at M' and emitted with the overlapping tail.
 * prepare, installSpectrum and audio all hold the same mutex.
 */
#include "dsp/ConvH.h"

#include "dsp/ConvolutionKernels.h"
#include "graph/SizeArithmetic.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {
// Returns the smallest power of two that is at least v, starting from 2, so v = 1 gives 2 and v =
// 5 gives 8; zero or negative input gives 0.
std::size_t powerOfTwoAtLeast(long v)
{
    if (v <= 0) return 0;
    std::size_t p = 2;
    while (static_cast<long>(p) < v) p *= 2;
    return p;
}

// Floats rounded up to whole 64-byte lines, so rows laid end to end stay aligned for FFTW.
std::size_t wholeLines(std::size_t floats) { return (floats + 15) / 16 * 16; }

// Treats pairs of interleaved floats (re, im) as FFTW complex bins.
fftwf_complex* complexBins(float* interleaved) { return reinterpret_cast<fftwf_complex*>(interleaved); }
}  // namespace

ConvH::ConvH(int upFactor, int irLength) : upFactor(upFactor), irLength(irLength)
{
    // Factors such as 3 or 0 throw; a response length of zero is allowed.
    if (upFactor < 1 || !std::has_single_bit(static_cast<unsigned>(upFactor)))
        throw std::invalid_argument("ConvH: the up-factor must be a power of two >= 1, not " + std::to_string(upFactor));
    if (irLength < 0)
        throw std::invalid_argument("ConvH: the impulse response length must not be negative, not " + std::to_string(irLength));
}

// Cost per output sample is log2 m · m / (m − l + 1) over powers of two from lo to hi; on a tie
// the smaller size wins. For n = 64 and l = 33: 64 costs 12 and 128 costs about 9.33, so 128 is
// chosen.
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
    // At least max(2H, L − 1 + H), rounded up, so that M/H ≥ 2 and (M − L + 1)/H ≥ 1 input frame;
    // for H = 4 and L = 33 that is 36, rounded up to 64.
    const auto least = powerOfTwoAtLeast(std::max(2L * h, static_cast<long>(l) - 1 + h));
    return std::max(best, static_cast<int>(least));
}

bool ConvH::onSetN(AudioNodeBase* caller)
{
    // From the input, out.n becomes H·in.n; the change is refused if that would overflow an int,
    // and nothing is propagated when out.n is unchanged.
    if (fromInput(caller)) {
        // An output block of H·in.n frames must stay an int.
        if (in.n > std::numeric_limits<int>::max() / upFactor) return false;
        if (out.n == upFactor * in.n) return true;
        out.n = upFactor * in.n;
        return out.onSetN(this);
    }
    // From the output, in.n is out.n / H rounded down, and out.n is then reset to a multiple of H:
    // out.n = 10 with H = 4 gives in.n = 2 and out.n = 8.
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
        // The output rate is kept at H times the input rate in both directions; sameRate stops
        // propagation when the rate already matches.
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
    // The channel count is refused while no spectrum is installed or channelMode is 0.
    if (channelMode == 0 || irSpectrum.empty()) return false;
    return Filter::onSetNch(caller);
}

void ConvH::prepare(AudioNodeBase* caller)
{
    const std::size_t inChannels = positive(in.nch);
    const std::size_t outChannels = positive(out.nch);
    const std::size_t taps = positive(irLength);
    // The buffers are rebuilt only when both channel counts, the block length and the tap count
    // are all nonzero; Filter::prepare runs in every case.
    if (inChannels != 0 && outChannels != 0 && out.n > 0 && taps != 0) {
        const auto m = static_cast<std::size_t>(fftSizeFor(out.n, irLength, upFactor));
        const auto h = static_cast<std::size_t>(upFactor);
        // Planning and allocation may throw: everything is built aside and swapped in after.
        std::vector<SegmentTransform> lengths;
        // Uses the same lower bound as fftSizeFor, so every length on the ladder has at least one
        // input frame; the lengths run from M down, for example 256, 128, 64.
        const std::size_t shortest = powerOfTwoAtLeast(static_cast<long>(std::max(2 * h, taps - 1 + h)));
        for (std::size_t length = m; length >= shortest; length /= 2) {
            SegmentTransform transform;
            transform.length = length;
            // These are the input frames whose upsampled convolution with the taps fits the length
            // without wrapping: length 64, 33 taps and H = 4 give (64 − 32)/4 = 8.
            transform.inputFrames = (length - taps + 1) / h;
            // The forward transform runs on the segment before zero-stuffing, at length/H; the
            // inverse runs at the full length, and that plan's forward direction is also used by
            // deriveResponses.
            transform.forward = FFTPlanCache::get(static_cast<int>(length / h));
            transform.inverse = FFTPlanCache::get(static_cast<int>(length));
            lengths.push_back(std::move(transform));
        }
        const std::size_t newSegmentStride = wholeLines(m / h);
        const std::size_t newTimeStride = wholeLines(m);
        AlignedFloats newSegment(inChannels * newSegmentStride, 0.0f);
        AlignedFloats newInputSpectrum(wholeLines(2 * (m / h / 2 + 1)), 0.0f);
        AlignedFloats newOutputSpectrum(wholeLines(2 * (m / 2 + 1)), 0.0f);
        AlignedFloats newTimeRows(outChannels * newTimeStride, 0.0f);
        // Holds L − 1 frames per output channel that overlap into the next segment.
        std::vector<float> newTail((taps - 1) * outChannels, 0.0f);

        // The lock is taken only after every step that can throw, so a failed prepare leaves the
        // old state whole and audio waits only for the moves.
        const std::lock_guard lock(mutex);
        transforms = std::move(lengths);
        segment = std::move(newSegment);
        segmentStride = newSegmentStride;
        inputSpectrum = std::move(newInputSpectrum);
        outputSpectrum = std::move(newOutputSpectrum);
        timeRows = std::move(newTimeRows);
        timeStride = newTimeStride;
        tail = std::move(newTail);
        prepared = {inChannels, outChannels, m, taps};
        // Each new length needs its response, derived from whatever spectrum is already installed.
        deriveResponses();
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
    } else {
        float* re = irSpectrumStorage.data();
        // Split view: the real parts of all d1·d2 responses come first, followed by the imaginary
        // parts at re + d1·d2·bins.
        irSpectrum = {re, re + d1 * d2 * bins, {d1, d2, bins}, {d2 * bins, bins, 1}};
    }
    deriveResponses();
}

// `irSpectrum` is 2·DFT_M(h)·H/(4M); FFTW's r2c and c2r are unscaled, so a segment at length
// M' needs DFT_M'(h)·H/M': twice the installed spectrum at M. Shorter lengths come from the
// response in time, c2r_M(irSpectrum) = h·H/2, whose r2c at M' times 2/M' is DFT_M'(h)·H/M'
// (exact, since the L taps fit every M').
void ConvH::deriveResponses()
{
    // Responses are cleared first, so a spectrum whose bin count does not match M leaves all of
    // them empty; audio then returns early.
    for (SegmentTransform& transform : transforms) transform.response.clear();
    const std::size_t m = prepared.fftSize;
    if (transforms.empty() || irSpectrum.empty() || irSpectrum.dim[2] != m / 2 + 1) return;
    const std::size_t bins = m / 2 + 1;
    AlignedFloats full(wholeLines(2 * bins), 0.0f);
    for (std::size_t k = 0; k < bins; ++k) {
        full[2 * k] = 2.0f * irSpectrum.re[k];
        full[2 * k + 1] = 2.0f * irSpectrum.im[k];
    }
    // The imaginary parts of the DC and Nyquist bins are zeroed, since a real signal's transform
    // has none there.
    full[1] = 0.0f;
    full[2 * bins - 1] = 0.0f;
    transforms.front().response.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(2 * bins));
    if (transforms.size() == 1) return;

    AlignedFloats time(wholeLines(m), 0.0f);
    // The samples after the L taps are zero, so the first M' samples of this result hold the whole
    // response for every shorter length.
    fftwf_execute_dft_c2r(transforms.front().inverse->inverse(), complexBins(full.data()), time.data());  // 2·(h·H/2)
    for (std::size_t i = 1; i < transforms.size(); ++i) {
        SegmentTransform& transform = transforms[i];
        const std::size_t shortBins = transform.length / 2 + 1;
        // The buffer is padded to whole lines while FFTW writes into it, then trimmed to 2·bins
        // floats.
        transform.response.assign(wholeLines(2 * shortBins), 0.0f);
        fftwf_execute_dft_r2c(transform.inverse->forward(), time.data(), complexBins(transform.response.data()));
        transform.response.resize(2 * shortBins);
        const float scale = 1.0f / static_cast<float>(transform.length);
        for (float& v : transform.response) v *= scale;
    }
}

void ConvH::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    const std::lock_guard lock(mutex);
    const std::size_t m = prepared.fftSize;
    const std::size_t outChannels = prepared.outChannels;
    if (prepared.taps == 0 || in.nch <= 0 || out.nch <= 0 || m == 0 || transforms.empty() ||
        transforms.front().response.empty())
        return;
    const auto h = static_cast<std::size_t>(upFactor);
    const std::size_t segmentIn = transforms.front().inputFrames;
    // A block longer than in.n would not fit the output buffer.
    const std::size_t frames = std::min({block.dim[0], positive(in.n), out.buffer.size() / outChannels / h});
    if (frames == 0) {
        // An empty block is still passed downstream.
        out.audio({out.buffer.data(), {0, outChannels}}, out.owner);
        return;
    }
    // Segments of the longest length's input frames; the last one may be shorter, and each writes
    // its output at p·H.
    for (std::size_t p = 0; p < frames; p += segmentIn)
        convolveSegment(block, p, std::min(segmentIn, frames - p), p * h);
    out.audio({out.buffer.data(), {frames * h, outChannels}}, out.owner);
}

const ConvH::SegmentTransform& ConvH::transformFor(std::size_t count) const noexcept
{
    // Searches from the shortest length up for the first one that fits; with inputFrames 8, 24 and
    // 56 (lengths 64, 128 and 256, 33 taps, H = 4), a 10-frame segment takes length 128.
    for (auto t = transforms.rbegin(); t != transforms.rend(); ++t)
        if (t->inputFrames >= count) return *t;
    return transforms.front();
}

void ConvH::convolveSegment(mtrixref<float, 2> block, std::size_t first, std::size_t count, std::size_t outputFrame)
{
    const SegmentTransform& transform = transformFor(count);
    const std::size_t shortLength = transform.length / static_cast<std::size_t>(upFactor);
    const std::size_t inChannels = prepared.inChannels;
    const std::size_t readable = std::min(inChannels, block.dim[1]);

    // Moves interleaved frames into channel rows; only channels that are both prepared and present
    // in the block are read.
    kernels::framesToRows(block.data + first * block.dim[1], block.dim[1], readable, count, segment.data(), segmentStride);
    for (std::size_t c = 0; c < inChannels; ++c) {
        float* row = segment.data() + c * segmentStride;
        // The rest of each row up to M'/H is zeroed, and input channels missing from the block are
        // zeroed entirely.
        std::fill(row + (c < readable ? count : 0), row + shortLength, 0.0f);
    }
    for (std::size_t c = 0; c < prepared.outChannels; ++c) {
        float* time = timeRows.data() + c * timeStride;
        // Output channels with no matching input get silence, but still pass through emit so their
        // tail keeps moving.
        if (c >= inChannels) {
            std::fill_n(time, transform.length, 0.0f);
            continue;
        }
        // inputSpectrum and outputSpectrum are shared scratch space, reused by each channel in
        // turn.
        fftwf_execute_dft_r2c(transform.forward->forward(), segment.data() + c * segmentStride, complexBins(inputSpectrum.data()));
        upsampleAndMultiply(inputSpectrum.data(), transform, outputSpectrum.data());
        fftwf_execute_dft_c2r(transform.inverse->inverse(), complexBins(outputSpectrum.data()), time);
    }
    emit(count, outputFrame);
}

// Bin k of the zero-stuffed segment's M'-point spectrum is bin k mod M'/H of the segment's
// conjugate-symmetric (M'/H)-point spectrum x; each is multiplied by the response.
void ConvH::upsampleAndMultiply(const float* x, const SegmentTransform& transform, float* y) const noexcept
{
    const std::size_t bins = transform.length / 2 + 1;
    const std::size_t shortLength = transform.length / static_cast<std::size_t>(upFactor);
    const std::size_t half = shortLength / 2;
    const float* r = transform.response.data();
    // Each period of M'/H bins takes bins 0 to half directly and the rest as conjugates mirrored
    // from x[half − 1] downward. For M' = 64 and H = 4 (33 bins, periods of 16, half = 8), bins 0
    // to 8 are direct and 9 to 15 are mirrored, then 16 to 24 and 25 to 31, and the last period
    // holds only bin 32.
    for (std::size_t period = 0; period < bins; period += shortLength) {
        kernels::multiplySpectra(x, r + 2 * period, y + 2 * period, std::min(half + 1, bins - period));
        const std::size_t mirrored = period + half + 1;
        if (mirrored < bins && half >= 1)
            kernels::multiplyMirroredSpectra(x + 2 * (half - 1), r + 2 * mirrored, y + 2 * mirrored,
                                             std::min(shortLength - half - 1, bins - mirrored));
    }
    // The imaginary parts of DC and Nyquist are forced to zero for the c2r transform.
    y[1] = 0.0f;
    y[2 * bins - 1] = 0.0f;
}

// Frames 0 … count·H − 1 of the inverse transforms, plus the tail, leave at `outputFrame`;
// the next L − 1 frames, plus what is left of the old tail, become the new tail.
void ConvH::emit(std::size_t count, std::size_t outputFrame) noexcept
{
    const std::size_t channels = prepared.outChannels;
    const std::size_t leaving = count * static_cast<std::size_t>(upFactor);
    const std::size_t overlap = prepared.taps - 1;
    // Only the first min(count·H, L − 1) output frames receive the old tail.
    const std::size_t withTail = std::min(leaving, overlap);
    float* target = out.buffer.data() + outputFrame * channels;
    const float* rows = timeRows.data();
    kernels::rowsToFrames(rows, timeStride, channels, withTail, target, channels, tail.data());
    kernels::rowsToFrames(rows + withTail, timeStride, channels, leaving - withTail, target + withTail * channels, channels,
                          nullptr);
    // The old tail's frames past `leaving` are read before being overwritten (ascending frames).
    const std::size_t carried = overlap - withTail;
    kernels::rowsToFrames(rows + leaving, timeStride, channels, carried, tail.data(), channels,
                          tail.data() + withTail * channels);
    // The last L − 1 − carried rows start the newest part of the tail; in the example above these
    // are rows 32 to 39, stored as tail frames 24 to 31.
    kernels::rowsToFrames(rows + leaving + carried, timeStride, channels, overlap - carried, tail.data() + carried * channels,
                          channels, nullptr);
}

}  // namespace tavrin
