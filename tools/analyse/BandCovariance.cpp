/*
 * Estimates how strongly each pair of channels varies together within a band of frequencies. The
 * signal is cut into half-overlapping frames, each frame is shaped by a Hann window and
 * transformed, and the products of the spectra over the band's bins are summed. The sums are then
 * scaled so that the diagonal holds each channel's mean square within the band.
 */
#include "BandCovariance.h"

#include "Fft.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>

namespace tavrin::analyse {

Covariance bandCovariance(const std::vector<float>& interleaved, int channels, double sampleRate, Band band,
                          std::size_t skipFrames, std::size_t frameSize)
{
    // frameSize & (frameSize - 1) is zero only for a power of two; 1024 gives 0x400 & 0x3ff = 0,
    // while 1000 is rejected.
    if (channels <= 0 || frameSize < 4 || (frameSize & (frameSize - 1)) != 0)
        throw std::invalid_argument("bandCovariance: bad channel count or frame size");
    const auto width = static_cast<std::size_t>(channels);
    const std::size_t frames = interleaved.size() / width;
    // Worked example for the band 3000 to 12000 Hz at 48 kHz with 1024-point frames: the first bin
    // is ceil(64) = 64 and the last is floor(256) = 256, so 193 bins are used. Bin 0 (DC) and bin
    // frameSize / 2 (Nyquist) are always left out.
    const auto firstBin = static_cast<std::size_t>(std::max(1.0, std::ceil(band.lowHz * frameSize / sampleRate)));
    const auto lastBin =
        std::min(frameSize / 2 - 1, static_cast<std::size_t>(std::floor(band.highHz * frameSize / sampleRate)));

    std::vector<double> window(frameSize);
    double windowEnergy = 0.0;
    for (std::size_t t = 0; t < frameSize; ++t) {
        const double phase = 2.0 * std::numbers::pi * static_cast<double>(t) / static_cast<double>(frameSize);
        // This is the periodic Hann window. Its summed square, windowEnergy, is used later to undo
        // the loss of level the window causes.
        window[t] = 0.5 - 0.5 * std::cos(phase);
        windowEnergy += window[t] * window[t];
    }

    Covariance result{channels, std::vector<double>(width * width, 0.0)};
    // A band holding no whole bin gives a zero matrix.
    if (firstBin > lastBin) return result;
    const std::size_t bins = lastBin - firstBin + 1;
    std::vector<std::complex<double>> spectra(width * bins);  // channel-major
    std::vector<std::complex<double>> buffer(frameSize);
    std::size_t blocks = 0;
    // The hop is half a frame. With fewer than skipFrames + frameSize frames no block runs, blocks
    // stays 0 and the scale becomes 0, so the result is again all zeros.
    for (std::size_t start = skipFrames; start + frameSize <= frames; start += frameSize / 2, ++blocks) {
        for (std::size_t c = 0; c < width; ++c) {
            for (std::size_t t = 0; t < frameSize; ++t) buffer[t] = window[t] * interleaved[(start + t) * width + c];
            arraysim::fft(buffer, false);
            std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(firstBin),
                      buffer.begin() + static_cast<std::ptrdiff_t>(lastBin + 1),
                      spectra.begin() + static_cast<std::ptrdiff_t>(c * bins));
        }
        // Only the upper triangle is summed; the loop at the end mirrors it into the lower one.
        for (std::size_t a = 0; a < width; ++a)
            for (std::size_t b = a; b < width; ++b) {
                double sum = 0.0;
                for (std::size_t k = 0; k < bins; ++k)
                    sum += (spectra[a * bins + k] * std::conj(spectra[b * bins + k])).real();
                result.values[a * width + b] += sum;
            }
    }
    // Parseval over one-sided bins (each stands for itself and its mirror), per windowed frame.
    const double scale =
        blocks == 0 ? 0.0 : 2.0 / (static_cast<double>(frameSize) * windowEnergy * static_cast<double>(blocks));
    for (std::size_t a = 0; a < width; ++a)
        for (std::size_t b = a; b < width; ++b) {
            result.values[a * width + b] *= scale;
            result.values[b * width + a] = result.values[a * width + b];
        }
    return result;
}

}  // namespace tavrin::analyse
