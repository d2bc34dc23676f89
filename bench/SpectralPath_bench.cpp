// The spectral hot path per 4 ms hop at 48 kHz (192 samples): the real FFT layer against raw
// FFTW on aligned arrays (on measured plans, and on the estimated ones of a first load), and
// the overlap-add analysis of 84 channels and synthesis of 36 channels at F = 1024, with their
// share of the hop's real time ("hop_share").

#include "dsp/FFTPlanCache.h"
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "dsp/Oversample.h"
#include "dsp/REALFFT.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>
#include <xmmintrin.h>
#include <pmmintrin.h>

#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace {

constexpr double hopSeconds = 0.004;

void flushDenormals()
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
}

void shareOfHop(benchmark::State& state)
{
    state.counters["hop_share"] =
        benchmark::Counter(hopSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

std::vector<float> noise(std::size_t count)
{
    std::mt19937 rng(1);
    std::normal_distribution<float> g;
    std::vector<float> v(count);
    for (auto& x : v) x = g(rng);
    return v;
}

// Which plans a transform object runs: measured ones, as always after the first seconds of the
// first load on a machine, or the estimated ones a chain prepares with before (FftPlanUpgrader).
enum class Plans { measured, estimated };

tavrin::REALFFT<float> twoRows(std::size_t n, Plans plans)
{
    if (plans == Plans::measured) return tavrin::REALFFT<float>(n, 2);
    {
        const std::lock_guard lock(tavrin::FFTPlanCache::plannerMutex());
        fftwf_forget_wisdom();
    }
    // With an upgrader attached the cache estimates; nothing here ever measures them.
    tavrin::FFTPlanCache::attachUpgrader();
    tavrin::REALFFT<float> fft(n, 2);
    tavrin::FFTPlanCache::detachUpgrader();
    return fft;
}

// Row 1 of a two-row spectral frame: the odd stride every frame row but the first has.
void BM_RealFFTForward(benchmark::State& state, Plans plans)
{
    flushDenormals();
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t bins = n / 2 + 1;
    tavrin::REALFFT<float> fft = twoRows(n, plans);
    std::vector<float> x = noise(2 * n), re(2 * bins), im(2 * bins);
    const tavrin::cmtrixref<float, 2> y{re.data(), im.data(), {2, bins}, {bins, 1}};
    for (auto _ : state) {
        fft.fft({x.data(), {2, n}}, y, 1);
        benchmark::DoNotOptimize(re.data());
    }
}

void BM_RealFFTInverse(benchmark::State& state, Plans plans)
{
    flushDenormals();
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t bins = n / 2 + 1;
    tavrin::REALFFT<float> fft = twoRows(n, plans);
    std::vector<float> z(2 * n), re = noise(2 * bins), im = noise(2 * bins);
    const tavrin::cmtrixref<float, 2> y{re.data(), im.data(), {2, bins}, {bins, 1}};
    for (auto _ : state) {
        fft.ifft(y, {z.data(), {2, n}}, 1);
        benchmark::DoNotOptimize(z.data());
    }
}

struct RawFFTW {
    explicit RawFFTW(int n)
        : time(fftwf_alloc_real(static_cast<std::size_t>(n))),
          spectrum(fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1)))
    {
        const std::lock_guard lock(tavrin::FFTPlanCache::plannerMutex());
        forward = fftwf_plan_dft_r2c_1d(n, time, spectrum, FFTW_MEASURE);
        inverse = fftwf_plan_dft_c2r_1d(n, spectrum, time, FFTW_MEASURE);
        const std::vector<float> v = noise(static_cast<std::size_t>(n));
        std::copy(v.begin(), v.end(), time);
        fftwf_execute(forward);
    }
    ~RawFFTW()
    {
        const std::lock_guard lock(tavrin::FFTPlanCache::plannerMutex());
        fftwf_destroy_plan(forward);
        fftwf_destroy_plan(inverse);
        fftwf_free(time);
        fftwf_free(spectrum);
    }
    float* time;
    fftwf_complex* spectrum;
    fftwf_plan forward, inverse;
};

void BM_RawFFTWForward(benchmark::State& state)
{
    flushDenormals();
    RawFFTW raw(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(raw.forward);
        benchmark::DoNotOptimize(raw.spectrum);
    }
}

// c2r overwrites its input; with denormals flushed the changing values cost the same.
void BM_RawFFTWInverse(benchmark::State& state)
{
    flushDenormals();
    RawFFTW raw(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        fftwf_execute(raw.inverse);
        benchmark::DoNotOptimize(raw.time);
    }
}

BENCHMARK_CAPTURE(BM_RealFFTForward, measured, Plans::measured)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_RealFFTForward, estimated, Plans::estimated)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_RawFFTWForward)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_RealFFTInverse, measured, Plans::measured)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK_CAPTURE(BM_RealFFTInverse, estimated, Plans::estimated)->RangeMultiplier(2)->Range(256, 4096);
BENCHMARK(BM_RawFFTWInverse)->RangeMultiplier(2)->Range(256, 4096);

// One hop of the analysis: 192 frames of 84 channels in, one spectral frame (F = 1024) out.
void BM_Analysis84Channels(benchmark::State& state)
{
    flushDenormals();
    constexpr std::size_t nch = 84;
    tavrin::AudioSource source;
    tavrin::OverlapAddInHann analysis(nullptr, 0.003f);
    tavrin::AudioSink sink;
    source.setFs(48000, nullptr);
    source.setN(192, nullptr);
    source.setNch(nch, nullptr);
    tavrin::connect(source, analysis);
    tavrin::connect(analysis, sink);
    source.prepare(nullptr);
    source.buffer = noise(192 * nch);
    for (auto _ : state) source.push();
    state.counters["fft_size"] = analysis.out.fftSize;
    shareOfHop(state);
}

// One hop of the synthesis: a spectral frame (F = 1024) of 36 channels in, 192 frames out.
void BM_Synthesis36Channels(benchmark::State& state)
{
    flushDenormals();
    constexpr int nch = 36;
    tavrin::AudioSource source;
    tavrin::OverlapAddOutTukey synthesis(nullptr);
    tavrin::AudioSink sink;
    source.setFs(48000, nullptr);
    source.setFFTSize(1024, 192, nullptr);
    source.setNch(nch, nullptr);
    tavrin::connect(source, synthesis);
    tavrin::connect(synthesis, sink);
    source.prepare(nullptr);
    source.buffer = noise(source.buffer.size());
    for (auto _ : state) source.pushSpectrum(192);
    shareOfHop(state);
}

// One frame through the oversampler: F = 1024 to 2048, 36 channels (the device chains' case
// below 88.2 kHz).
void BM_Oversample36Channels(benchmark::State& state)
{
    flushDenormals();
    constexpr int nch = 36;
    tavrin::AudioSource source;
    tavrin::Oversample oversample;
    tavrin::AudioSink sink;
    oversample.factor = 2;
    source.setFs(48000, nullptr);
    source.setFFTSize(1024, 192, nullptr);
    source.setNch(nch, nullptr);
    tavrin::connect(source, oversample);
    tavrin::connect(oversample, sink);
    source.prepare(nullptr);
    source.buffer = noise(source.buffer.size());
    for (auto _ : state) source.pushSpectrum(192);
    shareOfHop(state);
}

// Floor for the oversampler: one memcpy of the frame's floats.
void BM_CopyFloorOversample36Channels(benchmark::State& state)
{
    const std::vector<float> from = noise(2 * 36 * 513);
    std::vector<float> to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size() * sizeof(float));
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_Analysis84Channels);
BENCHMARK(BM_Synthesis36Channels);
BENCHMARK(BM_Oversample36Channels);
BENCHMARK(BM_CopyFloorOversample36Channels);

}  // namespace
