// The per-direction share of the array processor's parametric stage, over one frame's band bins
// (diffuse noise on the simulated array, the FFT sizes and hops the chains use with 4 ms blocks):
// direction estimation alone, the steering vectors alone, both, and both with the band models'
// rank-k updates, as the frame runs them (neighbouring bins' directions estimated in pairs; the
// differences are each step's cost), besides whole frames through the processor. The model
// updates also alone (ModelUpdate), from one frame's steering vectors stored beforehand (813 KB at
// 48 kHz order 5, so read from the L2 where the frame reads them from the L1), beside the same row
// groups through sgemmAtB and the previous form from register boundaries, each with the 8-lane
// FMAs it spends. In the same run: the machine's multiply-add peak (FmaRate, the floor of the
// model update's 8-lane FMAs) and its sgemm rate. Every timed benchmark reports p10, the fastest
// tenth's bound over its iterations, besides the mean.

#include "array/BandModel.h"
#include "array/RawZuroFilter.h"
#include "array/SteeringVector.h"
#include "array/direst.h"
#include "dsp/Blas.h"
#include "dsp/RankUpdate.h"
#include "dsp/OverlapAddInHann.h"
#include "graph/AudioSource.h"
#include "graph/HotLoop.h"
#include "graph/connect.h"

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <algorithm>
#include <array>
#include <chrono>

#pragma GCC diagnostic ignored "-Wpsabi"

#include <complex>
#include <optional>
#include <random>
#include <vector>

#include "DiffuseFrame.h"
#include "MachineRates.h"

namespace {

using bench::chainFftSize;
using bench::hopOf;

// One frame's direct encodings of the band bins (the reliable rows of each), with the band plan
// and grid of a prepared processor.
struct BandFrame {
    BandFrame(double fs, int order) : filter(order, 2, 20000.0f, 0.05f, 0.1f, 1000.0f, nullptr, nullptr)
    {
        source.setFs(fs, nullptr);
        source.setFFTSize(chainFftSize(fs), hopOf(fs), nullptr);
        tavrin::connect(source, filter);
        source.prepare(nullptr);
        zuro = filter.getZuro();
        const auto x = bench::diffuseCapsuleSpectra(fs);
        std::copy(x.begin(), x.end(), source.buffer.begin());
        const std::size_t bins = filter.encoderView.dim[0], q = filter.encoderView.dim[2];
        m = filter.encoderView.dim[1];
        std::vector<float> xr(q), xi(q);
        y.assign(2 * zuro->binBands.size() * m, 0.0f);
        for (std::size_t k = 0; k < zuro->binBands.size(); ++k) {
            for (std::size_t c = 0; c < q; ++c) xr[c] = x[c * bins + k], xi[c] = x[(q + c) * bins + k];
            const std::size_t at = k * m * q;
            tavrin::blas::cgemvSplit(reliable(binBand(k)), q, filter.encoderView.re + at, filter.encoderView.im + at, q,
                                     xr.data(), xi.data(), yRe(k), yIm(k));
        }
    }

    // One whole frame through the processor.
    void push() { source.pushSpectrum(hopOf(static_cast<double>(source.fs))); }

    [[nodiscard]] std::size_t bands() const { return static_cast<std::size_t>(zuro->bandCount); }
    [[nodiscard]] std::size_t first(std::size_t b) const { return static_cast<std::size_t>(zuro->bandEdges[b]); }
    [[nodiscard]] std::size_t end(std::size_t b) const { return static_cast<std::size_t>(zuro->bandEdges[b + 1]); }
    [[nodiscard]] std::size_t reliable(std::size_t b) const { return static_cast<std::size_t>(zuro->bandChannels[b]); }
    [[nodiscard]] std::size_t binBand(std::size_t k) const { return static_cast<std::size_t>(zuro->binBands[k]); }
    [[nodiscard]] float* yRe(std::size_t k) { return y.data() + k * m; }
    [[nodiscard]] float* yIm(std::size_t k) { return y.data() + (zuro->binBands.size() + k) * m; }

    // Bin k's directions.
    std::int32_t estimate(std::size_t k, tavrin::DirectionWeights& w, tavrin::DirectionVectors& u)
    {
        return tavrin::direst(channelsOf(k), 0.0f, w, u);
    }
    // The directions of `count` (1 or 2) bins from k, estimated together when there are two.
    std::array<std::int32_t, 2> estimate(std::size_t k, std::size_t count, tavrin::DirectionWeights (&w)[2],
                                         tavrin::DirectionVectors (&u)[2])
    {
        if (count < 2) return {estimate(k, w[0], u[0]), 0};
        return tavrin::direstPair(channelsOf(k), channelsOf(k + 1), w[0], u[0], w[1], u[1]);
    }
    [[nodiscard]] tavrin::cmtrixref<const float, 1> channelsOf(std::size_t k)
    {
        return {yRe(k), yIm(k), {reliable(binBand(k))}, {1}};
    }

    tavrin::AudioSource source;
    tavrin::RawZuroFilter filter;
    std::shared_ptr<tavrin::Zuro> zuro;
    std::size_t m = 0;
    std::vector<float> y;
};

// Times each iteration of `body` and reports the fastest tenth's bound (p10) besides the mean: on
// the shared machine the low percentiles move least with other processes' load.
template <typename Body>
void timed(benchmark::State& state, Body&& body)
{
    std::vector<double> times;
    times.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    state.counters["p10_us"] = times[times.size() / 10];
}

void setLabel(benchmark::State& state, double fs, int order)
{
    state.SetLabel(std::to_string(static_cast<int>(fs)) + " Hz, N = " + std::to_string(chainFftSize(fs)) + ", order " +
                   std::to_string(order));
}

enum class Steps { directions, steering, model };

// One frame's band bins through the steps up to `last`; the model's rows land in one matrix
// reused by every band.
void run(benchmark::State& state, Steps last)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    BandFrame frame(fs, order);
    const std::size_t m = frame.m, stride = (m + 7) / 8 * 8;
    std::vector<float> matrix(m * m), rows(tavrin::maxDirections * stride);
    double directions = 0.0, modelFlops = 0.0, modelFmas = 0.0, bins = 0.0;
    for (std::size_t b = 0; b < frame.bands(); ++b)
        for (std::size_t k = frame.first(b); k < frame.end(b); ++k) {
            tavrin::DirectionWeights w;
            tavrin::DirectionVectors u;
            const double found = std::max(frame.estimate(k, w, u), 0);
            directions += found;
            bins += 1.0;
            modelFlops += 2.0 * double(frame.reliable(b)) * double(m) * found;
            // The 8-lane tiles on and right of the diagonal that the update computes.
            for (std::size_t i = 0; i < frame.reliable(b); ++i) modelFmas += found * double((stride - i / 8 * 8) / 8);
        }
    timed(state, [&] {
        for (std::size_t b = 0; b < frame.bands(); ++b) {
            tavrin::BandModel model(m, frame.reliable(b));
            // Neighbouring bins in pairs, as the frame estimates them.
            tavrin::DirectionWeights w[2];
            tavrin::DirectionVectors u[2];
            for (std::size_t k = frame.first(b); k < frame.end(b); k += 2) {
                const std::size_t pair = std::min<std::size_t>(2, frame.end(b) - k);
                const auto found = frame.estimate(k, pair, w, u);
                benchmark::DoNotOptimize(w[0].data());
                benchmark::DoNotOptimize(w[1].data());
                for (std::size_t i = 0; i < pair; ++i) {
                    if (last == Steps::directions || found[i] <= 0) continue;
                    const auto count = static_cast<std::size_t>(found[i]);
                    if (last == Steps::steering) {
                        benchmark::DoNotOptimize(
                            tavrin::steeringVectors(frame.zuro->grid, m, w[i], u[i], count, rows.data(), stride));
                        continue;
                    }
                    model.collect(tavrin::steeringVectors(frame.zuro->grid, m, w[i], u[i], count, model.nextRows(),
                                                          model.rowStride()));
                }
            }
            if (last == Steps::model) model.finishInto(matrix.data());
        }
        benchmark::DoNotOptimize(matrix.data());
        benchmark::ClobberMemory();
    });
    state.counters["bins"] = bins;
    state.counters["directions"] = directions;
    state.counters["model_MFLOP"] = modelFlops / 1e6;
    state.counters["model_vector_FMAs"] = modelFmas;
    setLabel(state, fs, order);
}

// Whole frames through the processor (no pool), as the encoding benchmark runs them; p10 besides
// the mean, for comparing builds on the shared machine.
void WholeFrame(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    BandFrame frame(fs, order);
    for (int i = 0; i < 20; ++i) frame.push();  // past the first frames of the smoother
    timed(state, [&] { frame.push(); });
    setLabel(state, fs, order);
}

// The steering vectors alone, from one frame's directions found beforehand.
void SteeringVectors(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    BandFrame frame(fs, order);
    struct Found {
        tavrin::DirectionWeights w;
        tavrin::DirectionVectors u;
        std::size_t count;
    };
    std::vector<Found> found;
    for (std::size_t b = 0; b < frame.bands(); ++b)
        for (std::size_t k = frame.first(b); k < frame.end(b); ++k) {
            Found f{};
            f.count = static_cast<std::size_t>(std::max(frame.estimate(k, f.w, f.u), 0));
            found.push_back(f);
        }
    const std::size_t m = frame.m, stride = (m + 7) / 8 * 8;
    std::vector<float> rows(tavrin::maxDirections * stride);
    timed(state, [&] {
        for (const Found& f : found)
            benchmark::DoNotOptimize(tavrin::steeringVectors(frame.zuro->grid, m, f.w, f.u, f.count, rows.data(), stride));
        benchmark::ClobberMemory();
    });
    setLabel(state, fs, order);
}

// One frame's steering vectors in the batches a BandModel adds them in, per band.
struct ModelBatches {
    explicit ModelBatches(BandFrame& frame) : m(frame.m), stride((frame.m + 7) / 8 * 8)
    {
        for (std::size_t b = 0; b < frame.bands(); ++b) {
            Batch batch{b, frame.reliable(b), vectors.size() / stride, 0};
            for (std::size_t k = frame.first(b); k < frame.end(b); ++k) {
                if (batch.count + tavrin::maxDirections > tavrin::BandModel::batchRows) {
                    batches.push_back(batch);
                    batch.first += batch.count;
                    batch.count = 0;
                }
                tavrin::DirectionWeights w;
                tavrin::DirectionVectors u;
                const std::int32_t found = frame.estimate(k, w, u);
                if (found <= 0) continue;
                vectors.resize(vectors.size() + std::size_t(found) * stride, 0.0f);
                batch.count += tavrin::steeringVectors(frame.zuro->grid, m, w, u, std::size_t(found),
                                                       vectors.data() + (batch.first + batch.count) * stride, stride);
            }
            if (batch.count > 0) batches.push_back(batch);
        }
    }

    struct Batch {
        std::size_t band, nb, first, count;
    };
    std::size_t m, stride;
    std::vector<float> vectors;  // rows of `stride` floats, zero padded
    std::vector<Batch> batches;
};

// The frame's model updates alone, each band's model zeroed before its first batch; `update`
// adds one batch into it and returns the 8-lane multiply-adds it spent.
template <typename Update>
void modelUpdates(benchmark::State& state, Update&& update)
{
    BandFrame frame(static_cast<double>(state.range(0)), static_cast<int>(state.range(1)));
    const ModelBatches frameBatches(frame);
    const std::size_t stride = frameBatches.stride;
    std::vector<float> model(stride * stride);
    double fmas = 0.0;
    timed(state, [&] {
        std::size_t band = frame.bands();
        fmas = 0.0;
        for (const ModelBatches::Batch& batch : frameBatches.batches) {
            if (batch.band != band) std::fill(model.begin(), model.end(), 0.0f);
            band = batch.band;
            fmas += update(batch.nb, frameBatches.m, stride, batch.count,
                           frameBatches.vectors.data() + batch.first * stride, model.data());
        }
        benchmark::DoNotOptimize(model.data());
        benchmark::ClobberMemory();
    });
    state.counters["vector_FMAs"] = fmas;
    setLabel(state, static_cast<double>(state.range(0)), static_cast<int>(state.range(1)));
}

// The update as the frame runs it: each band's passes planned once, for all its batches.
void ModelUpdate(benchmark::State& state)
{
    std::optional<tavrin::blas::RankUpdatePlan> plan;
    modelUpdates(state, [&plan](std::size_t nb, std::size_t m, std::size_t stride, std::size_t k, const float* s,
                                float* c) {
        if (!plan || plan->rows != nb) plan.emplace(nb, m, stride);
        tavrin::blas::rankUpdateRows(*plan, k, s, stride, c, stride);
        double registers = 0.0;
        for (std::size_t i = 0; i < nb; ++i) registers += double(tavrin::blas::rankUpdateRegisters(i / 4 * 4, m));
        return double(k) * registers;
    });
}

// The same row groups through sgemmAtB's 4 x 2-register tiles, as CPUs without AVX-512 run it:
// the share of the gain that comes from starting each group at its diagonal.
void ModelUpdateBySgemmAtB(benchmark::State& state)
{
    modelUpdates(state, [](std::size_t nb, std::size_t m, std::size_t stride, std::size_t k, const float* s, float* c) {
        double registers = 0.0;
        for (std::size_t i = 0; i < nb; i += 4) {
            const std::size_t rows = std::min<std::size_t>(4, nb - i);
            const std::size_t j = tavrin::blas::rankUpdateFirstColumn(i, m, stride);
            const std::size_t n = 8 * tavrin::blas::rankUpdateRegisters(i, m);
            tavrin::blas::sgemmAtB(rows, n, k, 1.0f, s + i, stride, s + j, stride, 1.0f, c + i * stride + j, stride);
            registers += double(rows * n / 8);
        }
        return double(k) * registers;
    });
}

// The baseline: sgemmAtB per group of 4 rows, from the register boundary at or left of the
// group's first row to the end of the padded rows.
void ModelUpdateFromRegisterBoundaries(benchmark::State& state)
{
    modelUpdates(state, [](std::size_t nb, std::size_t, std::size_t stride, std::size_t k, const float* s, float* c) {
        double registers = 0.0;
        for (std::size_t i = 0; i < nb; i += 4) {
            const std::size_t rows = std::min<std::size_t>(4, nb - i), j = i / 8 * 8;
            tavrin::blas::sgemmAtB(rows, stride - j, k, 1.0f, s + i, stride, s + j, stride, 1.0f, c + i * stride + j,
                                   stride);
            registers += double(rows * (stride - j) / 8);
        }
        return double(k) * registers;
    });
}

void Directions(benchmark::State& state) { run(state, Steps::directions); }
void DirectionsSteering(benchmark::State& state) { run(state, Steps::steering); }
void DirectionsSteeringModel(benchmark::State& state) { run(state, Steps::model); }

// The machine's peak multiply-add rate: 8-lane FMAs in twelve independent chains, nothing read.
void FmaRate(benchmark::State& state)
{
    const std::size_t count = 1200000;
    timed(state, [&] { benchmark::DoNotOptimize(bench::multiplyAddOnly(count, 0.999f, 1e-3f)); });
    state.counters["GFLOPs"] =
        benchmark::Counter(16.0 * double(count) * static_cast<double>(state.iterations()) / 1e9, benchmark::Counter::kIsRate);
}

using bench::SgemmRate;

void configurations(benchmark::internal::Benchmark* b)
{
    for (int fs : {44100, 48000, 96000})
        for (int order : {3, 5}) b->Args({fs, order});
}

BENCHMARK(WholeFrame)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(Directions)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(SteeringVectors)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectionsSteering)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(DirectionsSteeringModel)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModelUpdate)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModelUpdateBySgemmAtB)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(ModelUpdateFromRegisterBoundaries)->Apply(configurations)->Unit(benchmark::kMicrosecond);
BENCHMARK(SgemmRate)->Unit(benchmark::kMicrosecond);
BENCHMARK(FmaRate)->Unit(benchmark::kMicrosecond);

// direst alone over one frame's band bins, neighbouring bins in pairs as the frame estimates
// them: the segment projections, the segment algebra and the writes, without the model's set-up
// per band that Directions also times.
void DirectionPairs(benchmark::State& state)
{
    const auto fs = static_cast<double>(state.range(0));
    const auto order = static_cast<int>(state.range(1));
    BandFrame frame(fs, order);
    tavrin::DirectionWeights w[2];
    tavrin::DirectionVectors u[2];
    timed(state, [&] {
        for (std::size_t b = 0; b < frame.bands(); ++b)
            for (std::size_t k = frame.first(b); k < frame.end(b); k += 2) {
                const auto found = frame.estimate(k, std::min<std::size_t>(2, frame.end(b) - k), w, u);
                benchmark::DoNotOptimize(found);
                benchmark::DoNotOptimize(w[0].data());
                benchmark::DoNotOptimize(w[1].data());
            }
        benchmark::ClobberMemory();
    });
    setLabel(state, fs, order);
}

BENCHMARK(DirectionPairs)->Apply(configurations)->Unit(benchmark::kMicrosecond);

}  // namespace
