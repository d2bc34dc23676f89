// The array processor's per-frame encoding, for the FFT sizes and hops the chains use with 4 ms
// blocks, on diffuse noise (24 uncorrelated plane waves from spread directions plus capsule
// self-noise): the whole frame (mean, p99, max), its linear part alone (fused split-complex
// products and, for comparison, four serial OpenBLAS sgemv calls per bin), the frame's
// transposes and push alone (so that frame - linear part - those bounds the parametric stage
// from above), the stages timed apart within whole frames, and in the same run the floors:
// (a) reading once the matrix bytes a frame touches, with a plain summing loop; (arith.) the
// linear part's multiply-adds without memory; (b) the parametric stage's floating-point
// operations at this machine's measured sgemm rate. The linear part and
// floor (a) also with the matrices coming from memory instead of the L3, as a frame finds them
// when other processes keep the shared L3 busy.

#include "array/RawZuroFilter.h"
#include "array/RawZuroFrameGeometry.h"
#include "array/Zuro.h"
#include "dsp/Blas.h"
#include "graph/HotLoop.h"
#include "dsp/OverlapAddInHann.h"
#include "graph/AudioSource.h"
#include "graph/ParPool.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "DiffuseFrame.h"
#include "MachineRates.h"

namespace tavrin {

// One frame run on the calling thread as work() runs it (bands from the highest, then the plain
// bins), with the stages timed apart: the bands' parametric stage (directions to apply), the
// linear part (the bands' direct encodings and the plain bins) and the rest (locks, transposes,
// push). Each stage sees the caches the others leave it, as in a frame.
struct RawZuroFilterStages {
    struct Seconds {
        double parametric = 0.0, linear = 0.0, rest = 0.0;
    };

    static Seconds frame(RawZuroFilter& f)
    {
        using Clock = std::chrono::steady_clock;
        Seconds spent;
        const auto lap = [](Clock::time_point& from, double& into) {
            const auto now = Clock::now();
            into += std::chrono::duration<double>(now - from).count();
            from = now;
        };
        auto at = Clock::now();
        f.beforeWork();
        lap(at, spent.rest);
        if (f.frameLocked) {
            const RawZuroFilter::FrameGeometry g = f.frameGeometry();
            Zuro* z = f.frameZuro;
            const std::size_t bands = z == nullptr ? 0 : static_cast<std::size_t>(z->bandCount);
            for (std::size_t item = 0; item < bands; ++item) {
                f.encodeReliableChannels(g, *z, bands - 1 - item);
                lap(at, spent.linear);
                f.estimateBand(g, *z, bands - 1 - item);
                lap(at, spent.parametric);
            }
            f.encodePlainBins(g, g.usedBins, g.bins);
            lap(at, spent.linear);
        }
        f.afterWork();
        lap(at, spent.rest);
        return spent;
    }
};

}  // namespace tavrin

namespace {

using bench::chainFftSize;
using bench::hopOf;

// One frame per sample rate, made once.
const std::vector<float>& diffuseFrame(double fs)
{
    static std::map<double, std::vector<float>> frames;
    auto found = frames.find(fs);
    if (found == frames.end()) found = frames.emplace(fs, bench::diffuseCapsuleSpectra(fs)).first;
    return found->second;
}

// The same spectra bin by bin (bins x capsules, split complex), as the row-major products read
// them.
std::vector<float> binMajor(const std::vector<float>& x, std::size_t bins, std::size_t q)
{
    std::vector<float> t(x.size());
    for (std::size_t part = 0; part < 2; ++part)
        for (std::size_t c = 0; c < q; ++c)
            for (std::size_t k = 0; k < bins; ++k) t[part * bins * q + k * q + c] = x[part * bins * q + c * bins + k];
    return t;
}

struct Rig {
    Rig(double fs, int order, tavrin::ParPool* pool = nullptr)
        : filter(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, pool, nullptr)
    {
        const int size = chainFftSize(fs);
        source.setFs(fs, nullptr);
        source.setFFTSize(size, hopOf(fs), nullptr);
        tavrin::connect(source, filter);
        source.prepare(nullptr);
        const auto& x = diffuseFrame(fs);
        std::copy(x.begin(), x.end(), source.buffer.begin());
        for (int i = 0; i < 20; ++i) push();  // past the first frames of the smoother
    }
    void push() { source.pushSpectrum(hopOf(static_cast<double>(source.fs))); }

    // The rows each bin's linear product reads: nb in band bins, M above usedBins.
    [[nodiscard]] std::vector<std::size_t> rowsPerBin()
    {
        const auto zuro = filter.getZuro();
        const std::size_t bins = filter.encoderView.dim[0], m = filter.encoderView.dim[1];
        std::vector<std::size_t> rows(bins, m);
        for (std::size_t k = 0; k < zuro->binBands.size(); ++k)
            rows[k] = static_cast<std::size_t>(zuro->bandChannels[static_cast<std::size_t>(zuro->binBands[k])]);
        return rows;
    }

    // Floating-point operations of one frame's parametric stage, from the directions it finds
    // (read through a direction ring attached for one frame).
    [[nodiscard]] double parametricFlops()
    {
        const auto zuro = filter.getZuro();
        const std::size_t bins = zuro->binBands.size();
        auto ring = std::make_shared<tavrin::ring_buffer<tavrin::Dir>>(1);
        ring->at(0) = tavrin::Dir(bins);
        filter.attachDirectionRing(ring);
        push();
        filter.attachDirectionRing(nullptr);
        const tavrin::Dir& record = ring->at(0);
        const double m = filter.encoderView.dim[1];
        const double segmentRows[] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 16, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0, 0, 24,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32};
        double flops = 0.0;
        for (std::size_t b = 0; b < static_cast<std::size_t>(zuro->bandCount); ++b) {
            const double nb = zuro->bandChannels[b];
            for (auto k = static_cast<std::size_t>(zuro->bandEdges[b]); k < static_cast<std::size_t>(zuro->bandEdges[b + 1]); ++k) {
                const double nd = record.counts.view(k);
                const double segments = segmentRows[static_cast<std::size_t>(nb)] / 4.0;
                flops += 2.0 * 2.0 * segments * 4.0 * nb + 60.0 * segments;  // direst: projections, segment algebra
                flops += nd * 4.0 * m;                                      // steering vectors
                flops += 2.0 * nb * m * nd;                                 // rank-nd update of the model
                flops += 2.0 * nb + 2.0 * 2.0 * m * nb;                     // weighting and upmix
            }
            flops += nb * m + nb * nb + nb * nb * nb / 3.0 + 2.0 * nb * nb * m + 3.0 * m * m;  // solve, smoothing
        }
        return flops;
    }

    tavrin::AudioSource source;
    tavrin::RawZuroFilter filter;
};

void setLabel(benchmark::State& state, double fs, int order)
{
    state.SetLabel(std::to_string(static_cast<int>(fs)) + " Hz, N = " + std::to_string(chainFftSize(fs)) +
                   ", hop " + std::to_string(hopOf(fs)) + ", order " + std::to_string(order));
}

// Whole frames, one at a time, on the calling thread (no pool): mean, p99 and max in µs, and the
// mean as a share of one core at the 4 ms hop.
void Frame(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    const auto threads = static_cast<int>(state.range(2));
    std::unique_ptr<tavrin::ParPool> pool;
    if (threads > 0) pool = std::make_unique<tavrin::ParPool>(4096, threads);
    Rig rig(fs, order, pool.get());
    state.counters["param_MFLOP"] = rig.parametricFlops() / 1e6;
    std::vector<double> times;
    times.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        rig.push();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    double sum = 0.0;
    for (double t : times) sum += t;
    const double mean = sum / static_cast<double>(times.size());
    state.counters["mean_us"] = mean;
    state.counters["p99_us"] = times[static_cast<std::size_t>(0.99 * static_cast<double>(times.size() - 1))];
    state.counters["max_us"] = times.back();
    state.counters["core_pct"] = 100.0 * mean / 4000.0;
    setLabel(state, fs, order);
    if (threads > 0) state.SetLabel("pool of " + std::to_string(threads) + ", 48000 Hz, order " + std::to_string(order));
}

// The linear part as the frame ran it before: one fused pass over each bin's rows of the
// row-major matrices.
void LinearFused(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    auto& f = rig.filter;
    const std::size_t bins = rows.size(), m = f.encoderView.dim[1], q = f.encoderView.dim[2];
    const auto x = binMajor(diffuseFrame(fs), bins, q);
    const float* xr = x.data();
    const float* xi = xr + bins * q;
    std::vector<float> y(2 * bins * m);
    for (auto _ : state) {
        for (std::size_t k = 0; k < bins; ++k)
            tavrin::blas::cgemvSplit(rows[k], q, f.encoderView.re + k * m * q, f.encoderView.im + k * m * q, q,
                                     xr + k * q, xi + k * q, y.data() + k * m, y.data() + (bins + k) * m);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, fs, order);
}

// The linear part as the frame runs it now, over every bin: the same products from the rows it
// reads, stored in the order they are streamed (bin, capsule, channel), with register-resident
// channel sums; bins read with at most 4 rows along the rows of the row-major matrices.
struct ColumnProducts {
    ColumnProducts(Rig& rig, double fs) : filter(rig.filter), rows(rig.rowsPerBin())
    {
        bins = rows.size();
        m = filter.encoderView.dim[1];
        q = filter.encoderView.dim[2];
        x = binMajor(diffuseFrame(fs), bins, q);
        y.resize(2 * bins * m);
    }
    void run()
    {
        const float* xr = x.data();
        const float* xi = xr + bins * q;
        const auto& columns = filter.encoderColumns;
        for (std::size_t k = 0; k < bins; ++k)
            if (rows[k] < tavrin::fewestColumnRows)
                tavrin::blas::cgemvSplit(rows[k], q, filter.encoderView.re + k * m * q,
                                         filter.encoderView.im + k * m * q, q, xr + k * q, xi + k * q,
                                         y.data() + k * m, y.data() + (bins + k) * m);
            else
                tavrin::blas::cgemvColumns(rows[k], q, columns.data.data() + columns.offsets[k], 2 * columns.rows(k),
                                           columns.rows(k), xr + k * q, xi + k * q, 1, y.data() + k * m,
                                           y.data() + (bins + k) * m);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }

    const tavrin::RawZuroFilter& filter;
    const std::vector<std::size_t> rows;
    std::size_t bins = 0, m = 0, q = 0;
    std::vector<float> x, y;
};

// Run back to back, as here, the products find the matrices in this CPU's 32 MB L3.
void LinearColumns(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    ColumnProducts products(rig, fs);
    for (auto _ : state) products.run();
    setLabel(state, fs, order);
}

// Touches every line of a buffer of its own, twice the L3's size: whatever the caches held
// before is in memory afterwards.
void sweepCaches()
{
    static std::vector<float> sweep(std::size_t{64} << 18);  // 64 MB
    for (std::size_t i = 0; i < sweep.size(); i += 16) sweep[i] += 1.0f;
    benchmark::ClobberMemory();
}

// Times `work` once per iteration, each time after an untimed sweep of the caches, so that what
// it reads comes from memory.
template <typename Work>
void timeAfterSweepingCaches(benchmark::State& state, Work&& work)
{
    for (auto _ : state) {
        sweepCaches();
        const auto start = std::chrono::steady_clock::now();
        work();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

// The same products with the matrices coming from memory: each run follows an untimed sweep of
// 64 MB through the caches. Within a frame the matrices are read once per hop, and when other
// processes on this machine keep its shared L3 busy they no longer find them there: the frame's
// linear part then runs at this pace rather than LinearColumns'.
void LinearColumnsFromMemory(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    ColumnProducts products(rig, fs);
    timeAfterSweepingCaches(state, [&] { products.run(); });
    setLabel(state, fs, order);
}

// The same products as four serial OpenBLAS sgemv calls per bin.
void LinearOpenBlas(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    auto& f = rig.filter;
    const std::size_t bins = rows.size(), m = f.encoderView.dim[1], q = f.encoderView.dim[2];
    const auto x = binMajor(diffuseFrame(fs), bins, q);
    const float* xr = x.data();
    const float* xi = xr + bins * q;
    std::vector<float> y(2 * bins * m);
    const auto n = static_cast<blasint>(q);
    for (auto _ : state) {
        for (std::size_t k = 0; k < bins; ++k) {
            const auto r = static_cast<blasint>(rows[k]);
            const float* wr = f.encoderView.re + k * m * q;
            const float* wi = f.encoderView.im + k * m * q;
            float* yr = y.data() + k * m;
            float* yi = y.data() + (bins + k) * m;
            cblas_sgemv(CblasRowMajor, CblasNoTrans, r, n, 1.0f, wi, n, xi + k * q, 1, 0.0f, yr, 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, r, n, 1.0f, wr, n, xr + k * q, 1, -1.0f, yr, 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, r, n, 1.0f, wr, n, xi + k * q, 1, 0.0f, yi, 1);
            cblas_sgemv(CblasRowMajor, CblasNoTrans, r, n, 1.0f, wi, n, xr + k * q, 1, 1.0f, yi, 1);
        }
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    setLabel(state, fs, order);
}

// Sums two arrays with independent running sums in vector registers, so that the loop runs at
// the memory's pace rather than at one addition's latency.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Sums __attribute__((vector_size(32)));
ORBIPHON_HOT_LOOP
float readAll(const float* a, const float* b, std::size_t count)
{
    Sums s0{}, s1{}, s2{}, s3{};
    std::size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Sums v[4];
        std::memcpy(v, a + i, sizeof(Sums) * 2);
        std::memcpy(v + 2, b + i, sizeof(Sums) * 2);
        s0 += v[0];
        s1 += v[1];
        s2 += v[2];
        s3 += v[3];
    }
    float tail = 0.0f;
    for (; i < count; ++i) tail += a[i] + b[i];
    const Sums s = (s0 + s1) + (s2 + s3);
    return tail + s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

// Reads once every matrix byte the linear part touches (the same rows), summed by a plain loop;
// returns the sum and counts the bytes.
float readTouchedMatrices(const Rig& rig, const std::vector<std::size_t>& rows, std::size_t& bytes)
{
    const auto& view = rig.filter.encoderView;
    const std::size_t m = view.dim[1], q = view.dim[2];
    bytes = 0;
    float sum = 0.0f;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const std::size_t count = rows[k] * q;
        sum += readAll(view.re + k * m * q, view.im + k * m * q, count);
        bytes += 2 * count * sizeof(float);
    }
    return sum;
}

// Floor (a): reading once every matrix byte the linear part touches.
void FloorReadMatrices(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    std::size_t bytes = 0;
    for (auto _ : state) benchmark::DoNotOptimize(readTouchedMatrices(rig, rows, bytes));
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    setLabel(state, fs, order);
}

// Floor (a) with the matrices coming from memory (each read follows an untimed sweep of the
// caches): the floor of LinearColumnsFromMemory.
void FloorReadMatricesFromMemory(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    std::size_t bytes = 0;
    timeAfterSweepingCaches(state, [&] { benchmark::DoNotOptimize(readTouchedMatrices(rig, rows, bytes)); });
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    setLabel(state, fs, order);
}

// The frame's stages timed apart within whole frames (RawZuroFilterStages): the parametric
// stage as the iteration time, and per frame the in-frame linear part and the rest as counters.
// The parametric stage measured so is not charged with the linear part's misses when the shared
// L3 has lost the matrices since the previous frame, as frame - LinearColumns is.
void StagesInFrame(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    tavrin::RawZuroFilterStages::Seconds sum;
    for (auto _ : state) {
        const auto spent = tavrin::RawZuroFilterStages::frame(rig.filter);
        state.SetIterationTime(spent.parametric);
        sum.parametric += spent.parametric;
        sum.linear += spent.linear;
        sum.rest += spent.rest;
    }
    const double frames = static_cast<double>(state.iterations());
    state.counters["parametric_us"] = 1e6 * sum.parametric / frames;
    state.counters["linear_us"] = 1e6 * sum.linear / frames;
    state.counters["rest_us"] = 1e6 * sum.rest / frames;
    setLabel(state, fs, order);
}

// The frame's work around its encoding: taking the locks, the input transpose into
// [bin][capsule], the output transposes back to [channel][bin] and the push downstream (the
// frame's beforeWork and afterWork without its work). Before each, the matrices are read once,
// untimed, as for floor (a), so that the caches hold what they hold in a frame: the spectra in
// the L3, not in the L1 and L2. Frame - linear part - this bounds the parametric stage from above.
void TransposesAndPush(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    auto& f = rig.filter;
    float sum = 0.0f;
    std::size_t bytes = 0;
    for (auto _ : state) {
        sum += readTouchedMatrices(rig, rows, bytes);
        const auto start = std::chrono::steady_clock::now();
        f.beforeWork();
        f.afterWork();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    benchmark::DoNotOptimize(sum);
    setLabel(state, fs, order);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// bench::multiplyAddOnly on 16-lane registers, as the column-stored product runs on AVX-512 CPUs.
__attribute__((target("arch=x86-64-v4"))) float wideMultiplyAddOnly(std::size_t count, float a, float b)
{
    typedef float SixteenLanes __attribute__((vector_size(16 * sizeof(float))));
    return bench::multiplyAddChains<SixteenLanes>(count, a, b);
}
bool wideColumns() { return __builtin_cpu_supports("avx512f"); }
#else
float wideMultiplyAddOnly(std::size_t, float, float) { return 0.0f; }
bool wideColumns() { return false; }
#endif

// The linear part's arithmetic alone: the vector multiply-adds its products issue (four real
// products per complex element, rows padded to whole registers: 16 rows per register in the
// column-stored products of more than 8 rows on AVX-512 CPUs, 8 otherwise), at this CPU's rate
// for each width, without reading the matrices. What the linear part would take if memory were
// free.
void FloorLinearArithmetic(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    Rig rig(fs, order);
    const auto rows = rig.rowsPerBin();
    const std::size_t q = rig.filter.encoderView.dim[2];
    const bool wide = wideColumns();
    std::size_t fmas = 0, wideFmas = 0;
    // 4-row remainders run as partly filled registers: count them as whole ones, as the product does.
    for (std::size_t r : rows)
        if (wide && r > 8)
            wideFmas += (r + 15) / 16 * q * 4;
        else
            fmas += (r + 7) / 8 * q * 4;
    const float a = 0.999f, b = 1e-3f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bench::multiplyAddOnly(fmas, a, b));
        if (wideFmas > 0) benchmark::DoNotOptimize(wideMultiplyAddOnly(wideFmas, a, b));
    }
    state.counters["vector_FMAs_M"] = static_cast<double>(fmas + wideFmas) / 1e6;
    state.counters["of_them_16_lane_M"] = static_cast<double>(wideFmas) / 1e6;
    setLabel(state, fs, order);
}

using bench::SgemmRate;

void configurations(benchmark::internal::Benchmark* b)
{
    for (int fs : {44100, 48000, 96000})
        for (int order : {1, 3, 5}) b->Args({fs, order});
}

void frameConfigurations(benchmark::internal::Benchmark* b)
{
    for (int fs : {44100, 48000, 96000})
        for (int order : {1, 3, 5}) b->Args({fs, order, 0});
    // Band items shared by a pool (the device-fed chains pass theirs).
    for (int threads : {2, 4}) b->Args({48000, 5, threads});
}

BENCHMARK(Frame)->Apply(frameConfigurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(LinearColumns)->Apply(configurations)->Unit(benchmark::kMicrosecond);
// 400 runs: each sweep of the caches takes some 5 ms.
BENCHMARK(LinearColumnsFromMemory)
    ->Apply(configurations)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(LinearFused)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(LinearOpenBlas)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(StagesInFrame)->Apply(configurations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(TransposesAndPush)->Apply(configurations)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorReadMatrices)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorReadMatricesFromMemory)
    ->Apply(configurations)
    ->UseManualTime()
    ->Iterations(400)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(FloorLinearArithmetic)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(SgemmRate)->Unit(benchmark::kMicrosecond);

}  // namespace
