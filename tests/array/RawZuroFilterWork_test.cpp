// The array processor's per-frame encoding, fed capsule spectra of plane waves on the simulated
// as-built array with capsule self-noise: the plain bins and the first-order channels are the
// direct encoding, the re-estimated channels of bands whose higher orders drown in noise come
// out close to S Y(u), work shared by several pool threads gives the bits of one, frames
// allocate nothing, and frames that cannot be processed or carry non-finite values leave
// nothing behind.

#include "EncodingRig.h"
#include "array/SliceGrid.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <limits>
#include <numbers>
#include <thread>

namespace {

using Complex = std::complex<double>;
using tavrin::test::EncodingRig;
using tavrin::test::PlaneWaveSource;
using tavrin::test::Spectra;

constexpr double pi = std::numbers::pi;
constexpr double fs = 48000.0;
constexpr int fftSize = 512;

// The de-emphasis the encoding divides by, at the table's slice position s (angle pi s / 97).
Complex deemphasisAtSlice(double s)
{
    const double zero = std::exp(-2.0 * pi * 1000.0 / 39191.863);
    auto shape = [&](Complex z) { return (z - zero) / (z - 1.0); };
    return shape(std::polar(1.0, pi * s / 97.0)) / std::abs(shape(-1.0));
}

// What an ideal encoder outputs for amplitude S at bin k: S Y(u) / H, in every channel.
Complex idealScale(Complex s, std::size_t k)
{
    const double slice = k * fs / fftSize * tavrin::sliceWavelengthMetres / tavrin::speedOfSound(25.0);
    return s / deemphasisAtSlice(slice);
}

struct Energy {
    double error = 0.0, reference = 0.0;
    [[nodiscard]] double nmseDb() const { return 10.0 * std::log10(error / reference); }
};

struct Accuracy {
    Energy reestimated, directOfSame, firstOrderDeviation, plainBinDeviation, lowBandsAll;
};

// Frames of one plane wave (or several) through a processor; errors of its output against the
// ideal encoding, counted from frame `settle` on.
Accuracy encodeWaves(int order, const std::vector<arraysim::Vec3>& directions, int frames, int settle,
                     std::uint64_t seed)
{
    EncodingRig rig(fs, fftSize, order);
    PlaneWaveSource source(fs, fftSize, directions, 0.05, seed);
    const auto zuro = rig.filter.getZuro();
    const std::size_t m = rig.outputs(), bins = rig.bins(), used = zuro->binBands.size();
    std::vector<std::vector<double>> harmonics;
    for (const auto& v : directions) harmonics.push_back(arraysim::sn3d(order, v));

    Accuracy a;
    std::vector<std::vector<Complex>> amplitudes;
    for (int f = 0; f < frames; ++f) {
        const Spectra x = source.next(amplitudes);
        rig.push(x, fftSize / 4);
        if (f < settle) continue;
        for (std::size_t k = 1; k < bins; ++k) {
            const auto direct = rig.directEncoding(x, k);
            if (k >= used) {
                for (std::size_t c = 0; c < m; ++c) {
                    a.plainBinDeviation.error += std::norm(Complex(rig.output(c, k)) - direct[c]);
                    a.plainBinDeviation.reference += std::norm(direct[c]);
                }
                continue;
            }
            const std::size_t band = static_cast<std::size_t>(zuro->binBands[k]);
            const std::size_t nb = static_cast<std::size_t>(zuro->bandChannels[band]);
            for (std::size_t c = 0; c < std::min<std::size_t>(4, nb); ++c) {
                a.firstOrderDeviation.error += std::norm(Complex(rig.output(c, k)) - direct[c]);
                a.firstOrderDeviation.reference += std::norm(direct[c]);
            }
            // Below the top bands, where the array aliases and even the reliable channels are
            // no better than -8 to -15 dB.
            const bool low = k * fs / fftSize < 15500.0;
            for (std::size_t c = 0; c < m; ++c) {
                Complex ideal = 0.0;
                for (std::size_t w = 0; w < directions.size(); ++w)
                    ideal += idealScale(amplitudes[w][k], k) * harmonics[w][c];
                const Complex out(rig.output(c, k));
                if (low) {
                    a.lowBandsAll.error += std::norm(out - ideal);
                    a.lowBandsAll.reference += std::norm(ideal);
                }
                if (c >= nb && band > 0 && low) {
                    a.reestimated.error += std::norm(out - ideal);
                    a.reestimated.reference += std::norm(ideal);
                    a.directOfSame.error += std::norm(direct[c] - ideal);
                    a.directOfSame.reference += std::norm(ideal);
                }
            }
        }
    }
    return a;
}

TEST(ArrayProcessorEncoding, PlaneWavesComeOutAsTheirSphericalHarmonicsAtOrders1To5)
{
    const std::uint64_t seed = 0x5eed14;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    const arraysim::Vec3 u{0.48, -0.62, 0.62};
    const double norm = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    const std::vector<arraysim::Vec3> wave{{u[0] / norm, u[1] / norm, u[2] / norm}};
    for (int order : {1, 3, 5}) {
        const Accuracy a = encodeWaves(order, wave, 12, 4, seed + static_cast<std::uint64_t>(order));
        std::printf("order %d: channels 0-3 vs direct %.1f dB, plain bins vs direct %.1f dB, all channels below 15.5 kHz "
                    "%.1f dB\n",
                    order, a.firstOrderDeviation.nmseDb(), a.plainBinDeviation.nmseDb(), a.lowBandsAll.nmseDb());
        if (a.reestimated.reference > 0)
            std::printf("  re-estimated channels %.1f dB where direct encoding gives %.1f dB\n", a.reestimated.nmseDb(),
                        a.directOfSame.nmseDb());
        EXPECT_LT(a.firstOrderDeviation.nmseDb(), -100.0) << order;
        EXPECT_LT(a.plainBinDeviation.nmseDb(), -100.0) << order;
        EXPECT_LT(a.lowBandsAll.nmseDb(), -15.0) << order;
        if (order > 1) {
            EXPECT_LT(a.reestimated.nmseDb(), -15.0) << order;
            EXPECT_GT(a.directOfSame.nmseDb(), a.reestimated.nmseDb() + 10.0) << order;
        }
    }
}

}  // namespace

namespace {

// Two uncorrelated waves in the same bins: each bin's segments see both, the model holds both
// directions, and the re-estimated channels stay within a measured bound of the ideal.
TEST(ArrayProcessorEncoding, TwoUncorrelatedWavesAtOrder5StayWithinTheirMeasuredBound)
{
    const std::uint64_t seed = 0x2a11e5;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    const std::vector<arraysim::Vec3> waves{{0.8, 0.6, 0.0}, {-0.36, 0.48, 0.8}};
    const Accuracy a = encodeWaves(5, waves, 12, 4, seed);
    std::printf("two waves, order 5: all channels below 15.5 kHz %.1f dB; re-estimated channels %.1f dB where direct "
                "encoding gives %.1f dB\n",
                a.lowBandsAll.nmseDb(), a.reestimated.nmseDb(), a.directOfSame.nmseDb());
    EXPECT_LT(a.firstOrderDeviation.nmseDb(), -100.0);
    EXPECT_LT(a.reestimated.nmseDb(), -8.0);  // measured -10.4 dB
    EXPECT_LT(a.reestimated.nmseDb(), a.directOfSame.nmseDb());
}

}  // namespace

namespace {

std::vector<float> outputCopy(const EncodingRig& rig)
{
    const auto& s = rig.spy.lastSpectrum;
    std::vector<float> values(s.re, s.re + s.dim[0] * s.stride[0]);
    values.insert(values.end(), s.im, s.im + s.dim[0] * s.stride[0]);
    return values;
}

TEST(ArrayProcessorEncoding, SeveralPoolThreadsGiveTheBitsOfOneAndFramesAllocateNothing)
{
    const std::uint64_t seed = 0xb175;
    std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
    for (int order : {1, 3, 5}) {
        tavrin::ParPool single(256, 1), several(256, 4);
        EncodingRig inline_(fs, fftSize, order), one(fs, fftSize, order, &single), four(fs, fftSize, order, &several);
        PlaneWaveSource source(fs, fftSize, {{0.0, 0.6, 0.8}, {0.6, -0.8, 0.0}}, 0.05, seed);
        std::vector<std::vector<Complex>> amplitudes;
        for (int f = 0; f < 6; ++f) {
            const Spectra x = source.next(amplitudes);
            inline_.push(x, fftSize / 4);
            EXPECT_NO_ALLOCATION(one.push(x, fftSize / 4));
            EXPECT_NO_ALLOCATION(four.push(x, fftSize / 4));
            const auto reference = outputCopy(inline_);
            EXPECT_EQ(std::memcmp(reference.data(), outputCopy(one).data(), reference.size() * sizeof(float)), 0)
                << "order " << order << ", frame " << f;
            EXPECT_EQ(std::memcmp(reference.data(), outputCopy(four).data(), reference.size() * sizeof(float)), 0)
                << "order " << order << ", frame " << f;
        }
        EXPECT_GT(several.log.written(), 0u);  // the band marks reach the pool's event log
    }
}

TEST(ArrayProcessorEncoding, AFrameOfPositionZeroPassesTheLastOutputOnWithoutTakingALock)
{
    EncodingRig rig(fs, fftSize, 3);
    PlaneWaveSource source(fs, fftSize, {{0.0, 0.0, 1.0}}, 0.05, 7);
    std::vector<std::vector<Complex>> amplitudes;
    rig.push(source.next(amplitudes), fftSize / 4);
    const auto before = outputCopy(rig);

    std::unique_lock held(rig.filter.mutex);
    auto frame = std::async(std::launch::async, [&] { rig.push(source.next(amplitudes), 0); });
    const bool finished = frame.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    held.unlock();
    frame.wait();
    EXPECT_TRUE(finished) << "the frame waited for the processor's lock";
    EXPECT_EQ(rig.spy.received("FFTAudio").back().value, 0.0);
    EXPECT_EQ(outputCopy(rig), before);
}

// Rows of a band's solution from its reliable channels on are never written: they must still
// hold the zeros of the preparation, whatever the frames brought.
void expectRowsBeyondEachBandZero(const tavrin::Zuro& zuro, const char* when)
{
    const std::size_t m = zuro.binMatrices.view.dim[1];
    for (std::size_t band = 0; band < static_cast<std::size_t>(zuro.bandCount); ++band) {
        const std::size_t nb = static_cast<std::size_t>(zuro.bandChannels[band]);
        const float* solution = &zuro.binMatrices.view(band, 0, 0);
        for (std::size_t i = nb * m; i < m * m; ++i)
            ASSERT_EQ(solution[i], 0.0f) << when << ", band " << band << ", row " << i / m << ", column " << i % m;
    }
}

// A frame with a non-finite capsule value, or one so loud that its model overflows, must not
// leave anything behind: the frames after it are encoded as well as before.
TEST(ArrayProcessorEncoding, NonFiniteOrOverflowingFramesLeaveNoTraceInLaterFrames)
{
    struct Case {
        const char* name;
        float value;
    };
    for (const Case c : {Case{"NaN", std::numeric_limits<float>::quiet_NaN()},
                         Case{"infinity", std::numeric_limits<float>::infinity()}, Case{"1e12", 1e12f}, Case{"1e14", 1e14f},
                         Case{"1e16", 1e16f}, Case{"1e30", 1e30f}}) {
        EncodingRig rig(fs, fftSize, 5);
        PlaneWaveSource source(fs, fftSize, {{0.48, -0.62, 0.62}}, 0.05, 99);
        std::vector<std::vector<Complex>> amplitudes;
        for (int f = 0; f < 3; ++f) rig.push(source.next(amplitudes), fftSize / 4);
        Spectra bad = source.next(amplitudes);
        for (std::size_t k = 1; k < 100; k += 3) bad.set(static_cast<std::size_t>(k % 84), k, {c.value, c.value});
        rig.push(bad, fftSize / 4);
        expectRowsBeyondEachBandZero(*rig.filter.getZuro(), c.name);
        for (int f = 0; f < 3; ++f) {
            const Spectra x = source.next(amplitudes);
            rig.push(x, fftSize / 4);
            std::size_t nonFinite = 0;
            for (float v : outputCopy(rig)) nonFinite += std::isfinite(v) ? 0 : 1;
            EXPECT_EQ(nonFinite, 0u) << c.name << ", frame " << f << " after";
        }
        const auto zuro = rig.filter.getZuro();
        expectRowsBeyondEachBandZero(*zuro, c.name);
        for (float v : zuro->smoother.lastValue) ASSERT_TRUE(std::isfinite(v)) << c.name;
        for (float v : zuro->smoother.lastLevel) ASSERT_TRUE(std::isfinite(v)) << c.name;
    }
}

}  // namespace

namespace {

// A band whose whitened model overflows cannot be factored: it keeps its last good solution
// instead of mixing NaN into the average.
TEST(ArrayProcessorEncoding, ABandThatCannotBeFactoredKeepsItsLastGoodSolution)
{
    EncodingRig rig(fs, fftSize, 5);
    PlaneWaveSource source(fs, fftSize, {{0.48, -0.62, 0.62}}, 0.05, 5);
    std::vector<std::vector<Complex>> amplitudes;
    for (int f = 0; f < 3; ++f) rig.push(source.next(amplitudes), fftSize / 4);
    const auto zuro = rig.filter.getZuro();
    const std::size_t band = 20, m = rig.outputs();
    const std::vector<float> lastGood(zuro->smoother.value(band), zuro->smoother.value(band) + m * m);

    std::vector<float> weights(&zuro->noiseWeights.view(band, 0), &zuro->noiseWeights.view(band, 0) + m);
    std::fill(&zuro->noiseWeights.view(band, 0), &zuro->noiseWeights.view(band, 0) + m, 1e30f);
    rig.push(source.next(amplitudes), fftSize / 4);
    const float* solution = &zuro->binMatrices.view(band, 0, 0);
    EXPECT_EQ(std::vector<float>(solution, solution + m * m), lastGood);
    expectRowsBeyondEachBandZero(*zuro, "after the failed factor");
    std::copy(weights.begin(), weights.end(), &zuro->noiseWeights.view(band, 0));

    for (int f = 0; f < 3; ++f) {
        rig.push(source.next(amplitudes), fftSize / 4);
        for (float v : outputCopy(rig)) ASSERT_TRUE(std::isfinite(v)) << "frame " << f << " after";
    }
}

}  // namespace

namespace {

double angleDeg(const float* u, const arraysim::Vec3& v)
{
    const double c = u[0] * v[0] + u[1] * v[1] + u[2] * v[2];
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / pi;
}

// An attached ring gets one record per processed frame (none for a frame of position 0), each
// bin's directions pointing at the wave; a record shorter than the band plan is filled as far as
// it goes; detached, nothing more is written.
TEST(ArrayProcessorEncoding, AnAttachedDirectionRingReceivesOneRecordPerFrame)
{
    EncodingRig rig(fs, fftSize, 3);
    const arraysim::Vec3 u{0.0, 0.6, 0.8};
    PlaneWaveSource source(fs, fftSize, {u}, 0.05, 11);
    const std::size_t used = rig.filter.getZuro()->binBands.size(), shortRecord = 40;
    auto ring = std::make_shared<tavrin::ring_buffer<tavrin::Dir>>(3);
    ring->at(0) = tavrin::Dir(used);
    ring->at(1) = tavrin::Dir(used);
    ring->at(2) = tavrin::Dir(shortRecord);
    rig.filter.attachDirectionRing(ring);

    std::vector<std::vector<Complex>> amplitudes;
    rig.push(source.next(amplitudes), fftSize / 4);
    rig.push(source.next(amplitudes), 0);
    rig.push(source.next(amplitudes), fftSize / 4);
    rig.push(source.next(amplitudes), fftSize / 4);
    EXPECT_EQ(ring->written(), 3u);

    for (std::size_t slot = 0; slot < 3; ++slot) {
        const tavrin::Dir& record = ring->at(slot);
        std::size_t pointing = 0, bins = 0;
        for (std::size_t k = 20; k < std::min<std::size_t>(record.bins(), 150); ++k) {
            ASSERT_GE(record.counts.view(k), 1) << "slot " << slot << ", bin " << k;
            ASSERT_LE(record.counts.view(k), 16);
            // The heaviest direction of the bin is the wave's.
            std::size_t best = 0;
            for (std::size_t d = 1; d < static_cast<std::size_t>(record.counts.view(k)); ++d)
                if (record.weights.view(k, d) > record.weights.view(k, best)) best = d;
            pointing += angleDeg(&record.directions.view(k, best, 0), u) < 10.0 ? 1 : 0;
            ++bins;
        }
        EXPECT_GE(pointing, bins * 9 / 10) << "slot " << slot;
    }

    rig.filter.attachDirectionRing(nullptr);
    rig.push(source.next(amplitudes), fftSize / 4);
    EXPECT_EQ(ring->written(), 3u);
}

}  // namespace
