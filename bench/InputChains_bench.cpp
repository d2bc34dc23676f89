// Whole input chains per host block: the host-fed chains (order 5 and raw) and the device-fed
// ones (order 5 and raw), at 48 and 96 kHz, host blocks 64 to 1024, fed with a diffuse field
// on the simulated array. Reported per host block as a share of the block period: the mean
// ("mean_share") and the 99th percentile ("p99_share"); device-fed chains include the work the
// device blocks due in that period start (with copying them in). The ThreadFilter's worker is held
// stopped so that the host thread's time covers the whole chain. Baseline: the array
// processor alone on the same analysis frames ("EncoderAlone"), one frame per hop.

#include "array/RawZuroFilter.h"
#include "dsp/DeemphasisFilter.h"
#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/ParPool.h"
#include "graph/TrackerClock.h"
#include "graph/connect.h"
#include "input/HardwareInputRaw.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/PluginRawInputRaw.h"
#include "input/PluginRawInputZuro2.h"

#include "ArrayGeometry.h"
#include "Signals.h"

#include <benchmark/benchmark.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
constexpr int capsules = 84;
constexpr std::size_t period = 1 << 15;

const std::vector<float>& diffuseField(double fs)
{
    static std::vector<float> at48, at96;
    auto& field = fs > 50000.0 ? at96 : at48;
    if (field.empty())
        field = arraysim::diffuseNoiseSignals(arraysim::ArrayGeometry::asBuilt(), static_cast<int>(period), fs, 25.0,
                                              0.05, 84018, 48);
    return field;
}

// A clock the bench moves itself: a request waiting for device data times out at once.
class BenchClock final : public TrackerClock {
public:
    [[nodiscard]] TimePoint now() const override { return current; }
    std::cv_status waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint) const override
    {
        return std::cv_status::timeout;
    }
    TimePoint current{std::chrono::seconds(100)};
};

struct Host {
    void prepare(Filter& chain, bool fedFromHost, double fs, int n, int outputs)
    {
        if (fedFromHost) connect(source, chain);
        connect(chain, sink);
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(fedFromHost ? capsules : 0, nullptr);
        sink.setFs(fs, nullptr);
        sink.setN(n, nullptr);
        sink.setNch(outputs, nullptr);
        sink.prepare(nullptr);
    }
    void process(const float* input, int frames)
    {
        sink.clearReceived();
        if (!source.links.empty()) {
            std::copy_n(input, static_cast<std::size_t>(frames) * capsules, source.buffer.begin());
            source.audio({source.buffer.data(), {static_cast<std::size_t>(frames), capsules}}, nullptr);
        }
        if (sink.block.empty())
            for (AudioNodeBase* link : sink.links) link->requestAudio(frames / sink.fs, &sink);
    }
    AudioSource source;
    AudioSink sink;
};

void recordShares(benchmark::State& state, std::vector<double>& seconds, double blockSeconds)
{
    std::sort(seconds.begin(), seconds.end());
    double sum = 0.0;
    for (double s : seconds) sum += s;
    state.counters["mean_share"] = sum / static_cast<double>(seconds.size()) / blockSeconds;
    state.counters["p99_share"] = seconds[seconds.size() * 99 / 100] / blockSeconds;
}

// Args: order (0 = raw), rate, host block, fed from the device (0/1).
void Chain(benchmark::State& state)
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    const auto order = static_cast<int>(state.range(0));
    const auto fs = static_cast<double>(state.range(1));
    const auto n = static_cast<int>(state.range(2));
    const bool fromDevice = state.range(3) != 0;
    ParPool pool(256, 1);
    BenchClock clock;
    std::unique_ptr<PluginProc> chain;
    if (!fromDevice && order == 0) chain = std::make_unique<PluginRawInputRaw>();
    if (!fromDevice && order > 0) chain = std::make_unique<PluginRawInputZuro2>(order, &pool);
    if (fromDevice && order == 0) chain = std::make_unique<HardwareInputRaw>(clock);
    if (fromDevice && order > 0 && n < 0.004 * fs) chain = std::make_unique<HardwareInputZuroPre2>(order, &pool, clock);
    if (fromDevice && order > 0 && n >= 0.004 * fs) chain = std::make_unique<HardwareInputZuro2>(order, &pool, clock);
    Host host;
    host.prepare(*chain, !fromDevice, fs, n, order > 0 ? (order + 1) * (order + 1) : capsules);
    if (auto* hostFed = dynamic_cast<PluginRawInputZuro2*>(chain.get())) hostFed->threadFilter.stopThread();

    const std::vector<float>& field = diffuseField(fs);
    const int deviceN = chain->in.n;
    std::vector<float> input(static_cast<std::size_t>(std::max(n, deviceN)) * capsules);
    std::int64_t hostFrames = 0, deviceFrames = 0;
    auto fill = [&](std::int64_t start, int frames) {
        for (int f = 0; f < frames; ++f)
            std::copy_n(&field[static_cast<std::size_t>((start + f) % static_cast<std::int64_t>(period)) * capsules], capsules,
                        &input[static_cast<std::size_t>(f) * capsules]);
    };
    std::vector<double> seconds;
    seconds.reserve(1 << 20);
    for (auto _ : state) {
        // Device blocks due by the end of this host block arrive first: the work they start on
        // the device thread is the chain's too.
        const auto start = Clock::now();
        if (fromDevice) {
            while ((deviceFrames + deviceN) * 1.0 / fs <= (hostFrames + n) * 1.0 / fs + 0.006) {
                fill(deviceFrames, deviceN);
                deviceFrames += deviceN;
                clock.current = TrackerClock::TimePoint(std::chrono::seconds(100)) +
                                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deviceFrames / fs));
                chain->in.timestamp(clock.current, nullptr);
                chain->in.audio({input.data(), {static_cast<std::size_t>(deviceN), capsules}}, nullptr);
            }
            clock.current = TrackerClock::TimePoint(std::chrono::seconds(100)) +
                            std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((hostFrames + n) / fs + 0.006));
        } else {
            fill(hostFrames, n);
        }
        host.process(input.data(), n);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        hostFrames += n;
    }
    recordShares(state, seconds, n / fs);
}

// The array processor alone: one analysis frame of the diffuse field per iteration, hop 256
// at 48 kHz (F = 1024) or the given hop.
void EncoderAlone(benchmark::State& state)
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    const auto order = static_cast<int>(state.range(0));
    const auto fs = static_cast<double>(state.range(1));
    const auto hop = static_cast<int>(state.range(2));
    ParPool pool(256, 1);
    AudioSource time;
    OverlapAddInHann analysis(&pool, 0.003f);
    AudioSink spectra;
    time.setFs(fs, nullptr);
    time.setN(hop, nullptr);
    time.setNch(capsules, nullptr);
    connect(time, analysis);
    connect(analysis, spectra);
    time.prepare(nullptr);

    AudioSource frames;
    RawZuroFilter zuro(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, &pool, nullptr);
    AudioSink out;
    frames.setFs(fs, nullptr);
    frames.setFFTSize(analysis.out.fftSize, hop, nullptr);
    connect(frames, zuro);
    connect(zuro, out);
    frames.prepare(nullptr);

    // A cycle of analysis frames of the field, encoded in turn.
    const std::vector<float>& field = diffuseField(fs);
    std::vector<std::vector<float>> cycle;
    for (int j = 0; j < 32; ++j) {
        std::copy_n(&field[static_cast<std::size_t>(j * hop) * capsules], static_cast<std::size_t>(hop) * capsules,
                    time.buffer.begin());
        time.push();
        if (j > 0) cycle.emplace_back(spectra.spectrum.re, spectra.spectrum.re + frames.buffer.size());
    }
    std::vector<double> seconds;
    seconds.reserve(1 << 20);
    std::size_t j = 0;
    for (auto _ : state) {
        std::copy(cycle[j].begin(), cycle[j].end(), frames.buffer.begin());
        j = (j + 1) % cycle.size();
        const auto start = Clock::now();
        frames.pushSpectrum(hop);
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    recordShares(state, seconds, hop / fs);
}

// The host-fed order-5 path cut after stage `depth` (1 analysis, 2 + both notches, 3 + array
// processor, 4 + synthesis, 5 + de-emphasis), one hop per iteration: consecutive depths give
// each stage's cost. Args: rate, hop.
void Stages(benchmark::State& state)
{
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
    const auto depth = static_cast<int>(state.range(0));
    const auto fs = static_cast<double>(state.range(1));
    const auto hop = static_cast<int>(state.range(2));
    ParPool pool(256, 1);
    AudioSource source;
    OverlapAddInHann analysis(&pool, 0.003f);
    FFTNotchFilter notch8k(8000.0, 0.1f, 24), notch16k(16000.0, 0.1f, 24);
    DeemphasisFilter deemphasis(5.0f, 1000.0f);
    RawZuroFilter zuro(5, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, &pool, &deemphasis);
    OverlapAddOutTukey synthesis(nullptr);
    AudioSink sink;
    source.setFs(fs, nullptr);
    source.setN(hop, nullptr);
    source.setNch(capsules, nullptr);
    std::vector<Filter*> stages{&analysis, &notch8k, &notch16k, &zuro, &synthesis, &deemphasis};
    const std::size_t used = depth == 1 ? 1 : static_cast<std::size_t>(depth + 1);
    connect(source, *stages[0]);
    for (std::size_t i = 1; i < used; ++i) connect(*stages[i - 1], *stages[i]);
    connect(*stages[used - 1], sink);
    source.prepare(nullptr);

    const std::vector<float>& field = diffuseField(fs);
    std::vector<double> seconds;
    seconds.reserve(1 << 20);
    std::int64_t frames = 0;
    for (auto _ : state) {
        for (int f = 0; f < hop; ++f)
            std::copy_n(&field[static_cast<std::size_t>((frames + f) % static_cast<std::int64_t>(period)) * capsules],
                        capsules, &source.buffer[static_cast<std::size_t>(f) * capsules]);
        frames += hop;
        const auto start = Clock::now();
        source.push();
        seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    recordShares(state, seconds, hop / fs);
}

void chainConfigurations(benchmark::internal::Benchmark* b)
{
    for (int device : {0, 1})
        for (int order : {5, 0})
            for (int fs : {48000, 96000})
                for (int n : {64, 256, 1024}) b->Args({order, fs, n, device});
}

BENCHMARK(Chain)->Apply(chainConfigurations)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(Stages)->ArgsProduct({{1, 2, 3, 4, 5}, {48000}, {256}})->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(EncoderAlone)->Args({5, 48000, 256})->Args({5, 48000, 192})->Args({5, 96000, 256})->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
