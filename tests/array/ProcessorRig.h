#pragma once
// Fixtures of the array processor tests: synthetic table sets (small products, chosen
// coefficients and levels) and a rig that feeds the processor a spectral stream format.

#include "array/ArrayTableSet.h"
#include "array/RawZuroFilter.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"

#include <complex>
#include <memory>
#include <vector>

namespace tavrin::test {

// A table set that owns its data. Element (j, c, q) at (j * 36 + c) * 84 + q, level (j, c) at
// j * 36 + c, whatever the product's capsule count.
struct SyntheticTables {
    explicit SyntheticTables(int capsules, float level = -30.0f)
        : hoabeams(ArrayTableSet::coefficientCount), levels(ArrayTableSet::levelCount, level)
    {
        product.name = "synthetic";
        product.capsuleCount = capsules;
        product.curveStepHz = 500.0;
        product.spectrumCurve.assign(41, 3e-6);
        product.spectrumCurve[0] = 0.0;
    }
    std::complex<float>& coefficient(std::size_t slice, std::size_t channel, std::size_t capsule)
    {
        return hoabeams[(slice * tableChannels + channel) * tableCapsules + capsule];
    }
    float& level(std::size_t slice, std::size_t channel) { return levels[slice * tableChannels + channel]; }

    // A set viewing this data (which must outlive it), with the product as id 2.
    [[nodiscard]] std::shared_ptr<const ArrayTableSet> set() const
    {
        return std::make_shared<const ArrayTableSet>(ArrayTableSet{hoabeams, levels, {{2, product}}});
    }

    std::vector<std::complex<float>> hoabeams;
    std::vector<float> levels;
    ProductInfo product;
};

// source -> processor, prepared for a spectral stream of `fftSize` at `fs`.
struct ProcessorRig {
    ProcessorRig(double fs, int fftSize, int order,
                 std::shared_ptr<const ArrayTableSet> tables = ArrayTableSet::builtIn())
        : filter(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr, std::move(tables))
    {
        source.setFs(fs, nullptr);
        source.setFFTSize(fftSize, fftSize / 4, nullptr);
        connect(source, filter);
        source.prepare(nullptr);
    }
    // Changes the format and prepares again.
    void reformat(double fs, int fftSize)
    {
        source.setFs(fs, nullptr);
        source.setFFTSize(fftSize, fftSize / 4, nullptr);
        source.prepare(nullptr);
    }

    AudioSource source;
    RawZuroFilter filter;
};

}  // namespace tavrin::test
