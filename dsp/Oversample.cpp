/*
 * Ties a spectral stream's block length, rate and FFT size on both ports by the factor, relaying
 * each change to the other side. Each frame's bins are copied into the low bins of a zeroed frame
 * that is factor times longer. prepare captures the layout and zeroes the buffer once, and
 * FFTAudio relies on that because it writes only the low bins.
 */
#include "dsp/Oversample.h"

#include "dsp/StreamShape.h"

#include <algorithm>

namespace tavrin {

bool Oversample::onSetN(AudioNodeBase* caller)
{
    if (factor < 1) return false;
    if (fromInput(caller)) {
        // Equal values stop the flood here, so a change does not bounce back and forth between the
        // ports.
        if (out.n == factor * in.n) return true;
        out.n = factor * in.n;
        return out.onSetN(this);
    }
    if (in.n == out.n / factor) return true;
    // This is integer division: out.n = 513 at factor 2 gives in.n = 256, which ties back to out.n
    // = 512.
    in.n = out.n / factor;
    return in.onSetN(this);
}

bool Oversample::onSetFs(AudioNodeBase* caller)
{
    if (factor < 1) return false;
    if (fromInput(caller)) {
        const double rate = factor * in.fs;
        if (sameRate(out.fs, rate)) return true;
        out.fs = rate;
        return out.onSetFs(this);
    }
    const double rate = out.fs / factor;
    if (sameRate(in.fs, rate)) return true;
    in.fs = rate;
    return in.onSetFs(this);
}

bool Oversample::onSetFFTSize(AudioNodeBase* caller)
{
    if (factor < 1) return false;
    if (fromInput(caller)) {
        const int size = factor * in.fftSize;
        const int frames = factor * in.n;
        // n travels with the FFT size, so F = 1024 and n = 256 at factor 2 announce F = 2048 and n
        // = 512.
        if (out.fftSize == size && out.n == frames) return true;
        out.fftSize = size;
        out.n = frames;
        return out.onSetFFTSize(this);
    }
    const int size = out.fftSize / factor;
    const int frames = out.n / factor;
    if (in.fftSize == size && in.n == frames) return true;
    in.fftSize = size;
    in.n = frames;
    return in.onSetFFTSize(this);
}

void Oversample::prepare(AudioNodeBase* caller)
{
    Filter::prepare(caller);
    // No frame fits an input of no channels: with a factor below 1 all are dropped.
    prepared.input = factor >= 1 ? StreamShape::ofParameters(in) : StreamShape{};
    prepared.output = StreamShape::ofBuffer(out);  // no bins unless the buffer holds a whole frame
    prepared.factor = factor;
    std::fill(out.buffer.begin(), out.buffer.end(), 0.0f);
}

void Oversample::FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase*)
{
    const std::size_t channels = spectrum.dim[0];
    const std::size_t bins = spectrum.dim[1];
    // Empty frames are neither checked nor counted, and they are still pushed with the scaled
    // position.
    const bool empty = channels == 0 || bins == 0;
    const StreamShape& input = prepared.input;
    const StreamShape& output = prepared.output;
    const bool fits = channels == input.channels && bins == input.bins && channels <= output.channels && bins <= output.bins;
    if (!empty && !fits) {
        droppedFrames.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    float* re = out.buffer.data();
    // The imaginary parts follow all the real rows, and each row holds output.bins floats.
    float* im = re + output.channels * output.bins;
    if (!empty)
        for (std::size_t c = 0; c < channels; ++c) {
            std::copy_n(spectrum.realRow(c), bins, re + c * output.bins);
            std::copy_n(spectrum.imagRow(c), bins, im + c * output.bins);
        }
    // The position counts input-rate samples, so 256 at factor 2 becomes 512.
    out.FFTAudio({re, im, {output.channels, output.bins}, {output.bins, 1}}, position * prepared.factor,
                 out.owner);
}

}  // namespace tavrin
