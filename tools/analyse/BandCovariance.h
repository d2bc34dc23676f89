#pragma once
// The covariance of a multichannel signal within a frequency band, from a Hann-windowed
// short-time Fourier transform: the real part of the summed cross-spectra, scaled so that the
// diagonal is each channel's mean square within the band (full scale 1).

#include <cstddef>
#include <vector>

namespace tavrin::analyse {

struct Band {
    double lowHz = 0.0;
    double highHz = 0.0;
};

struct Covariance {
    int channels = 0;
    std::vector<double> values;  // channels x channels, row-major, symmetric

    [[nodiscard]] double at(int row, int column) const
    {
        return values[static_cast<std::size_t>(row) * static_cast<std::size_t>(channels) +
                      static_cast<std::size_t>(column)];
    }
};

// `interleaved` holds frames x `channels`; the first `skipFrames` frames (a start-up) are left
// out. Uses frames of `frameSize` (a power of two) with half overlap.
Covariance bandCovariance(const std::vector<float>& interleaved, int channels, double sampleRate, Band band,
                          std::size_t skipFrames = 0, std::size_t frameSize = 1024);

}  // namespace tavrin::analyse
