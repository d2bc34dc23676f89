// The two tone notches (8 kHz and 16 kHz, 24-bin kernels) behind the analysis of 84 channels,
// per hop, against the analysis alone (the baseline the notches must stay within 10 % of).
// Steady tones with per-channel amplitude and phase plus weak noise, so that frames are learned,
// the frequency lock measures and both kernels are subtracted. Inline, no pool threads.

#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr std::size_t channels = 84;
constexpr std::size_t cycleBlocks = 64;
constexpr int kernelBins = 24;

void flushDenormals()
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

// cycleBlocks blocks of n frames: both tones in every channel, and noise 40 dB below them.
std::vector<float> toneBlocks(double fs, std::size_t n)
{
    std::mt19937 rng(1);
    std::uniform_real_distribution<double> amplitude(0.1, 1.0), phase(0.0, 2.0 * std::numbers::pi);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<std::complex<double>> tones;
    for (std::size_t i = 0; i < 2 * channels; ++i) tones.push_back(std::polar(amplitude(rng), phase(rng)));
    std::vector<float> blocks(cycleBlocks * n * channels);
    for (std::size_t t = 0; t < cycleBlocks * n; ++t)
        for (std::size_t c = 0; c < channels; ++c) {
            const double time = static_cast<double>(t) / fs;
            const double x = (tones[c] * std::polar(1.0, 2.0 * std::numbers::pi * 8000.0 * time)).real() +
                             (tones[channels + c] * std::polar(1.0, 2.0 * std::numbers::pi * 16000.0 * time)).real();
            blocks[t * channels + c] = static_cast<float>(x + noise(rng));
        }
    return blocks;
}

// One hop: a block of n frames of 84 channels through the analysis, and the notches if asked.
void hop(benchmark::State& state, bool withNotches)
{
    flushDenormals();
    const auto fs = static_cast<double>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    tavrin::AudioSource source;
    tavrin::OverlapAddInHann analysis(nullptr, 0.003f);
    tavrin::FFTNotchFilter low(8000.0, 0.1f, kernelBins), high(16000.0, 0.1f, kernelBins);
    tavrin::AudioSink sink;
    source.setFs(fs, nullptr);
    source.setN(static_cast<int>(n), nullptr);
    source.setNch(static_cast<int>(channels), nullptr);
    tavrin::connect(source, analysis);
    if (withNotches) {
        tavrin::connect(analysis, low);
        tavrin::connect(low, high);
        tavrin::connect(high, sink);
    } else {
        tavrin::connect(analysis, sink);
    }
    source.prepare(nullptr);
    std::vector<float> blocks = toneBlocks(fs, n);
    // Past the estimate's build-up and the frequency lock's first measurements.
    std::size_t b = 0;
    for (; b < cycleBlocks; ++b) source.audio({blocks.data() + b * n * channels, {n, channels}}, nullptr);
    for (auto _ : state) {
        source.audio({blocks.data() + (b % cycleBlocks) * n * channels, {n, channels}}, nullptr);
        ++b;
    }
    state.counters["fft_size"] = analysis.out.fftSize;
    state.counters["hop_share"] = benchmark::Counter(static_cast<double>(n) / fs,
                                                     benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Analysis(benchmark::State& state) { hop(state, false); }
void BM_AnalysisAndTwoNotches(benchmark::State& state) { hop(state, true); }

// The notches alone, on frames the analysis made of the tone blocks. A notch corrects its
// frame in place, so each iteration first restores the kernel bins it touched from a pristine
// copy; BM_RestoreOnly times that copy alone, to be taken off.
void notchesOnFrames(benchmark::State& state, bool withNotches)
{
    flushDenormals();
    const auto fs = static_cast<double>(state.range(0));
    const auto n = static_cast<std::size_t>(state.range(1));
    const int fftSize = tavrin::OverlapAddInHann::fftLength(static_cast<int>(n), fs, 0.003f);
    const std::size_t bins = static_cast<std::size_t>(fftSize) / 2 + 1;

    // Capture the analysis' frames of the cycle.
    struct Capture : tavrin::AudioNode {
        void FFTAudio(tavrin::cmtrixref<float, 2> spectrum, int, tavrin::AudioNodeBase*) override
        {
            for (std::size_t c = 0; c < spectrum.dim[0]; ++c) {
                frames.insert(frames.end(), spectrum.realRow(c), spectrum.realRow(c) + spectrum.dim[1]);
                imag.insert(imag.end(), spectrum.imagRow(c), spectrum.imagRow(c) + spectrum.dim[1]);
            }
        }
        void prepare(tavrin::AudioNodeBase* caller) override
        {
            prepared = true;
            floodPrepare(caller);
        }
        std::vector<float> frames, imag;
    } capture;
    {
        tavrin::AudioSource source;
        tavrin::OverlapAddInHann analysis(nullptr, 0.003f);
        source.setFs(fs, nullptr);
        source.setN(static_cast<int>(n), nullptr);
        source.setNch(static_cast<int>(channels), nullptr);
        tavrin::connect(source, analysis);
        tavrin::connect(analysis, capture);
        source.prepare(nullptr);
        std::vector<float> blocks = toneBlocks(fs, n);
        for (std::size_t b = 0; b <= cycleBlocks; ++b)
            source.audio({blocks.data() + (b % cycleBlocks) * n * channels, {n, channels}}, nullptr);
    }
    const std::size_t frameSize = channels * bins;
    // The first captured frame (position 0, half a block) is left out.
    const auto skip = static_cast<std::ptrdiff_t>(frameSize);
    const std::vector<float> pristineRe(capture.frames.begin() + skip, capture.frames.end());
    const std::vector<float> pristineIm(capture.imag.begin() + skip, capture.imag.end());
    std::vector<float> re = pristineRe, im = pristineIm;

    tavrin::AudioSource source;
    tavrin::FFTNotchFilter low(8000.0, 0.1f, kernelBins), high(16000.0, 0.1f, kernelBins);
    source.setFs(fs, nullptr);
    source.setFFTSize(fftSize, static_cast<int>(n), nullptr);
    source.setNch(static_cast<int>(channels), nullptr);
    tavrin::connect(source, low);
    tavrin::connect(low, high);
    source.prepare(nullptr);
    const std::size_t spans[2] = {static_cast<std::size_t>(low.notchState()->firstBin),
                                  static_cast<std::size_t>(high.notchState()->firstBin)};
    auto frame = [&](std::size_t f) {
        const std::size_t at = (f % cycleBlocks) * frameSize;
        for (std::size_t c = 0; c < channels; ++c)
            for (const std::size_t first : spans) {
                const std::size_t from = at + c * bins + first;
                std::copy_n(pristineRe.data() + from, kernelBins, re.data() + from);
                std::copy_n(pristineIm.data() + from, kernelBins, im.data() + from);
            }
        const tavrin::cmtrixref<float, 2> spectrum{re.data() + at, im.data() + at, {channels, bins}, {bins, 1}};
        if (withNotches) low.in.FFTAudio(spectrum, static_cast<int>(n), nullptr);
        benchmark::DoNotOptimize(re.data());
    };
    std::size_t f = 0;
    for (; f < cycleBlocks; ++f) frame(f);
    for (auto _ : state) frame(f++);
}

void BM_TwoNotches(benchmark::State& state) { notchesOnFrames(state, true); }
void BM_RestoreOnly(benchmark::State& state) { notchesOnFrames(state, false); }

// {fs, n}: F/n from 2.9 (44.1 kHz, n = 176, F = 512) to 8 (96 kHz, n = 64, F = 512).
void rates(benchmark::internal::Benchmark* b)
{
    b->Args({48000, 192})->Args({44100, 176})->Args({44100, 512})->Args({96000, 64})->Args({96000, 512});
}

BENCHMARK(BM_Analysis)->Apply(rates);
BENCHMARK(BM_AnalysisAndTwoNotches)->Apply(rates);
BENCHMARK(BM_TwoNotches)->Apply(rates);
BENCHMARK(BM_RestoreOnly)->Apply(rates);

}  // namespace
