// What the open plot windows cost the audio thread: a device-fed order-5 chain at 48 kHz with
// 256-frame host blocks runs in real time on an audio thread (host requests paced by the
// clock, each only trying the graph lock as the host bridge does), once with no plot window
// and once with all six open on the message thread (Xvfb), each for the same number of
// blocks. The audio thread records each block as a busy period in the CPU event log (its own
// lane); the per-block times are read back from the log. Also counted: blocks lost to the
// graph lock being held elsewhere (the host bridge outputs silence for those).
//
// Also: what the "IR mag" plot costs the message thread at order 5 (a paint, and a tick whose
// copy finds new matrices), against the previous plot, which ran M² inverse transforms in
// every paint.
//
// Run by hand under a display: build/release/bench/PlotCost_bench (results in RESULTS.md).

#include "array/Zuro.h"
#include "editor/PlotIRmag.h"
#include "editor/PlotWindows.h"
#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/ParPool.h"
#include "graph/TrackerClock.h"
#include "graph/connect.h"
#include "input/HardwareInputZuro2.h"

#include "../tests/editor/MessageLoop.h"
#include "../tests/editor/TestDisplay.h"
#include "ArrayGeometry.h"
#include "Signals.h"

#include <benchmark/benchmark.h>
#include <pmmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;
constexpr int capsules = 84;
constexpr double fs = 48000.0;
constexpr int hostN = 256;
constexpr int order = 5;
constexpr std::size_t fieldFrames = 1 << 15;
constexpr int blocks = 1500;  // 8 s of audio
constexpr std::int32_t audioLane = 9;

// Moved by the audio thread alone: a request waiting for device data times out at once.
class BenchClock final : public TrackerClock {
public:
    [[nodiscard]] TimePoint now() const override { return current; }
    std::cv_status waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint) const override
    {
        return std::cv_status::timeout;
    }
    TimePoint current{std::chrono::seconds(100)};
};

const std::vector<float>& diffuseField()
{
    static const std::vector<float> field = arraysim::diffuseNoiseSignals(
        arraysim::ArrayGeometry::asBuilt(), static_cast<int>(fieldFrames), fs, 25.0, 0.05, 84018, 48);
    return field;
}

// The processor's part that the plots see: a chain between a source and a sink behind a graph
// lock, its pool and its block duration.
class Rig final : public PlotSource {
public:
    Rig() : chain(std::make_unique<HardwareInputZuro2>(order, &parPool, clock))
    {
        connect(*chain, sink);
        sink.setFs(fs, nullptr);
        sink.setN(hostN, nullptr);
        sink.setNch((order + 1) * (order + 1), nullptr);
        sink.prepare(nullptr);
        input.resize(static_cast<std::size_t>(std::max(hostN, chain->in.n)) * capsules);
    }

    bool tryWithGraph(const std::function<void(PluginProc*, AudioNodeBase&)>& visit) override
    {
        std::unique_lock lock(graphMutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        visit(chain.get(), sink);
        return true;
    }
    // The chain is never replaced here; the lock stands for the processor's chain lock, which
    // the audio thread never takes.
    bool tryWithChainKept(const std::function<void(PluginProc*)>& visit) override
    {
        std::unique_lock lock(chainMutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        visit(chain.get());
        return true;
    }
    ParPool& pool() override { return parPool; }
    double blockSeconds() override { return hostN / fs; }

    // [audio thread] One host block: the device blocks due by its end arrive, then the host
    // requests its block. False when the graph lock was busy (the bridge's silent block).
    bool processBlock()
    {
        std::unique_lock lock(graphMutex, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        const int deviceN = chain->in.n;
        while ((deviceFrames + deviceN) / fs <= (hostFrames + hostN) / fs + 0.006) {
            for (int f = 0; f < deviceN; ++f)
                std::copy_n(&field[static_cast<std::size_t>((deviceFrames + f) % static_cast<std::int64_t>(fieldFrames)) * capsules],
                            capsules, &input[static_cast<std::size_t>(f) * capsules]);
            deviceFrames += deviceN;
            clock.current = at(deviceFrames / fs);
            chain->in.timestamp(clock.current, nullptr);
            chain->in.audio({input.data(), {static_cast<std::size_t>(deviceN), capsules}}, nullptr);
        }
        clock.current = at((hostFrames + hostN) / fs + 0.006);
        sink.clearReceived();
        for (AudioNodeBase* link : sink.links) link->requestAudio(hostN / fs, &sink);
        hostFrames += hostN;
        return true;
    }

    ParPool parPool{1 << 16, 1};

private:
    static TrackerClock::TimePoint at(double seconds)
    {
        return TrackerClock::TimePoint(std::chrono::seconds(100)) +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }

    BenchClock clock;
    std::mutex graphMutex;
    std::mutex chainMutex;
    AudioSink sink;
    std::unique_ptr<PluginProc> chain;
    const std::vector<float>& field = diffuseField();
    std::vector<float> input;
    std::int64_t hostFrames = 0, deviceFrames = 0;
};

std::int64_t nanosecondsNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Arg: the open plot windows, one bit per kind in the order of PlotKind (0: none, 63: all).
void AudioThreadPerBlock(benchmark::State& state)
{
    const auto openWindows = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        auto rig = std::make_shared<Rig>();
        std::array<std::unique_ptr<ComponentWindow>, plotKindCount> slots;
        auto windows = std::make_unique<PlotWindows>(
            PlotWindows::Slots{&slots[0], &slots[1], &slots[2], &slots[3], &slots[4], &slots[5]}, rig);
        for (std::size_t k = 0; k < plotKindCount; ++k)
            if ((openWindows >> k & 1u) != 0) windows->open(static_cast<PlotKind>(k));

        std::atomic<int> lost{0};
        std::atomic<bool> done{false};
        std::thread audio([&] {
            _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
            _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
            const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(hostN / fs));
            auto next = Clock::now();
            for (int b = 0; b < blocks; ++b) {
                next += period;
                rig->parPool.log.write({nanosecondsNow(), 0, audioLane, EventLog::busy});
                if (!rig->processBlock()) ++lost;
                rig->parPool.log.write({nanosecondsNow(), 0, audioLane, EventLog::idle});
                std::this_thread::sleep_until(next);
            }
            done = true;
        });
        (void) test::runMessagesUntil([&] { return done.load(); }, std::chrono::seconds(120));
        audio.join();

        std::vector<EventLog::event> events;
        const std::size_t count = rig->parPool.log.snapshot(events);
        std::vector<double> seconds;
        std::int64_t begin = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto& e = events[(count + i) % events.size()];
            if (e.lane != audioLane) continue;
            if (e.kind == EventLog::busy) begin = e.time;
            if (e.kind == EventLog::idle && begin >= 0) seconds.push_back((e.time - begin) * 1e-9);
        }
        // The first second warms the chain up (tracker start, smoothing).
        seconds.erase(seconds.begin(), seconds.begin() + std::min<std::ptrdiff_t>(187, static_cast<std::ptrdiff_t>(seconds.size())));
        std::sort(seconds.begin(), seconds.end());
        double sum = 0.0;
        for (double s : seconds) sum += s;
        const double mean = sum / static_cast<double>(seconds.size());
        state.SetIterationTime(mean);
        state.counters["mean_us"] = mean * 1e6;
        state.counters["median_us"] = seconds[seconds.size() / 2] * 1e6;
        state.counters["p99_us"] = seconds[seconds.size() * 99 / 100] * 1e6;
        state.counters["mean_share"] = mean / (hostN / fs);
        state.counters["lost_blocks"] = lost.load();
        state.counters["blocks"] = static_cast<double>(seconds.size());

        windows.reset();
        for (auto it = slots.rbegin(); it != slots.rend(); ++it) it->reset();
    }
}
// None, all, then the clock plots, the matrix plots and the CPU plot alone; none and all twice
// more (the machine is shared: alternating runs show the noise).
BENCHMARK(AudioThreadPerBlock)->Arg(0)->Arg(63)->Arg(7)->Arg(24)->Arg(32)->Arg(0)->Arg(63)->Arg(0)->Arg(63)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- the "IR mag" plot on the message thread ---------------------------------------------

// The order-5 array state of a prepared chain, its band matrices filled with noise.
std::shared_ptr<Zuro> order5State(std::mt19937& random)
{
    static Rig rig;  // prepared once; the plots only read its state's tables
    std::shared_ptr<Zuro> state;
    (void) rig.tryWithChainKept([&state](PluginProc* chain) { state = chain->getZuro(); });
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    const std::lock_guard lock(state->mutex);
    for (auto& v : state->binMatrices.storage) v = value(random);
    return state;
}

void paintOnce(juce::Component& plot, juce::Image& image)
{
    juce::Graphics g(image);
    plot.paint(g);
}

// The previous plot's paint: M² inverse transforms of the weighted band matrices, their
// root-sum-square envelope, and the drawing.
class PreviousIRmag {
public:
    explicit PreviousIRmag(std::shared_ptr<Zuro> s) : state(std::move(s))
    {
        const std::size_t m = state->binMatrices.view.dim[1];
        n = std::bit_ceil(2 * (state->binBands.size() - 1));
        fft = REALFFT<float>(n, m * m);
        matrices = state->binMatrices;
    }
    void paint(juce::Image& image)
    {
        const auto& view = matrices.view;
        const std::size_t bands = view.dim[0], m = view.dim[1], binsOut = n / 2 + 1, elements = m * m;
        std::vector<float> re(elements * binsOut, 0.0f), im(elements * binsOut, 0.0f), responses(elements * n, 0.0f);
        std::vector<float> magnitude(n, 0.0f);
        const auto endBin = std::min<std::size_t>(static_cast<std::size_t>(state->bandEdges[bands - 1]), binsOut);
        for (std::size_t k = 0; k < endBin; ++k) {
            const auto b = static_cast<std::size_t>(state->binBands[k]);
            const int order = state->bandOrder[b];
            if (order < 0) continue;
            for (std::size_t r = 0; r < std::min<std::size_t>(static_cast<std::size_t>((order + 1) * (order + 1)), m); ++r)
                for (std::size_t c = 4; c < m; ++c) re[(r * m + c) * binsOut + k] = state->noiseWeights.view(b, r) * view(b, r, c);
        }
        const cmtrixref<float, 2> spectra{re.data(), im.data(), {elements, binsOut}, {binsOut, 1}};
        const mtrixref<float, 2> time{responses.data(), {elements, n}};
        for (std::size_t e = 0; e < elements; ++e) (void) fft.ifft(spectra, time, static_cast<int>(e));
        float peak = 0.0f;
        for (std::size_t t = 0; t < n; ++t) {
            double sum = 0.0;
            for (std::size_t e = 0; e < elements; ++e) sum += static_cast<double>(responses[e * n + t]) * responses[e * n + t];
            magnitude[t] = static_cast<float>(std::sqrt(sum));
            peak = std::max(peak, magnitude[t]);
        }
        juce::Graphics g(image);
        const auto w = static_cast<float>(image.getWidth()), h = static_cast<float>(image.getHeight());
        g.fillAll(juce::Colours::white);
        juce::Path path;
        path.startNewSubPath(0.0f, h);
        for (std::size_t t = 0; t < n; ++t) path.lineTo(w * static_cast<float>(t) / static_cast<float>(n), h - magnitude[t] * h / peak);
        path.lineTo(w, h);
        path.closeSubPath();
        g.setColour(juce::Colours::darkgrey);
        g.fillPath(path);
    }

private:
    std::shared_ptr<Zuro> state;
    std::size_t n = 0;
    REALFFT<float> fft;
    mtrix<float, 3> matrices;
};

// Baseline: the previous plot's paint, which computed everything.
void IRmagPreviousPaint(benchmark::State& state)
{
    std::mt19937 random(5);
    PreviousIRmag plot(order5State(random));
    juce::Image image(juce::Image::RGB, 500, 500, true);
    for (auto _ : state) plot.paint(image);
}
BENCHMARK(IRmagPreviousPaint)->Unit(benchmark::kMicrosecond);

// A paint now: the envelope computed at the last change is drawn.
void IRmagPaint(benchmark::State& state)
{
    std::mt19937 random(5);
    const auto zuro = order5State(random);
    PlotIRmag plot(zuro);
    plot.stopTimer();
    plot.setSize(500, 500);
    juce::Image image(juce::Image::RGB, 500, 500, true);
    for (auto _ : state) paintOnce(plot, image);
    state.counters["bands"] = static_cast<double>(zuro->binMatrices.view.dim[0]);
    state.counters["bins"] = static_cast<double>(zuro->binBands.size());
    state.counters["samples"] = static_cast<double>(plot.envelope().size());
}
BENCHMARK(IRmagPaint)->Unit(benchmark::kMicrosecond);

// A tick while audio runs: the copy finds new matrices and the envelope is computed again,
// then painted (the whole message-thread cost of one 33 ms tick).
void IRmagTickWithNewMatrices(benchmark::State& state)
{
    std::mt19937 random(5);
    auto zuro = order5State(random);
    PlotIRmag plot(zuro);
    plot.stopTimer();
    plot.setSize(500, 500);
    juce::Image image(juce::Image::RGB, 500, 500, true);
    for (auto _ : state) {
        state.PauseTiming();
        {
            const std::lock_guard lock(zuro->mutex);
            zuro->binMatrices.storage[random() % zuro->binMatrices.storage.size()] += 0.01f;
        }
        state.ResumeTiming();
        plot.copyMatrices();
        paintOnce(plot, image);
    }
}
BENCHMARK(IRmagTickWithNewMatrices)->Unit(benchmark::kMicrosecond);

// Baseline again after the others (the machine is shared: noise shows as a spread).
BENCHMARK(IRmagPreviousPaint)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    tavrin::test::prepareTestDisplay();
    juce::ScopedJuceInitialiser_GUI framework;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
