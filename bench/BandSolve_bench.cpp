// The array processor's per-band solve: Cholesky factor of the loaded nb x nb model covariance
// and the solve of its nb rows of M = 36 right-hand sides, at the band sizes of order 5
// (nb = 4, 9, 16, 25, 36): through cholesky_notemplate and elim_notemplate_vec, and as the band
// runs it, written straight into a CholeskyFactor (its upper triangle, row by row) and solved
// there; and the band model's whitened finish that writes those rows. Baseline in the same run:
// LAPACK's spotrf + spotrs from the serial OpenBLAS on the same systems (column-major, which for a
// symmetric matrix only swaps which triangle is read). Each iteration copies the system in first;
// the baseline copies as much.

#include "array/BandModel.h"
#include "dsp/cholesky.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

extern "C" {
void spotrf_(const char* uplo, const int* n, float* a, const int* lda, int* info);
void spotrs_(const char* uplo, const int* n, const int* nrhs, const float* a, const int* lda, float* b, const int* ldb,
             int* info);
}

namespace {

constexpr std::size_t rightHandSides = 36;

// G·Gᵀ + n·I with G normal: well conditioned, like the loaded model covariance.
std::vector<float> positiveDefinite(std::size_t n)
{
    std::mt19937 random(static_cast<unsigned>(n));
    std::normal_distribution<float> normal;
    std::vector<float> g(n * n), a(n * n);
    for (auto& v : g) v = normal(random);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) {
            float s = i == j ? static_cast<float>(n) : 0.0f;
            for (std::size_t k = 0; k < n; ++k) s += g[i * n + k] * g[j * n + k];
            a[i * n + j] = s;
        }
    return a;
}

std::vector<float> rightHandSide(std::size_t n)
{
    std::mt19937 random(static_cast<unsigned>(n + 1000));
    std::normal_distribution<float> normal;
    std::vector<float> b(n * rightHandSides);
    for (auto& v : b) v = normal(random);
    return b;
}

void label(benchmark::State& state, std::size_t n)
{
    state.SetLabel("nb = " + std::to_string(n) + ", " + std::to_string(rightHandSides) + " right-hand sides");
}

void Factor(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> original = positiveDefinite(n);
    std::vector<float> a(original.size());
    for (auto _ : state) {
        std::copy(original.begin(), original.end(), a.begin());
        benchmark::DoNotOptimize(tavrin::cholesky_notemplate({a.data(), {n, n}}));
        benchmark::ClobberMemory();
    }
    label(state, n);
}

void FactorAndSolve(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> original = positiveDefinite(n), rhs = rightHandSide(n);
    std::vector<float> a(original.size()), b(rhs.size());
    for (auto _ : state) {
        std::copy(original.begin(), original.end(), a.begin());
        std::copy(rhs.begin(), rhs.end(), b.begin());
        benchmark::DoNotOptimize(tavrin::cholesky_notemplate({a.data(), {n, n}}));
        tavrin::elim_notemplate_vec({a.data(), {n, n}}, {b.data(), {n, rightHandSides}});
        benchmark::ClobberMemory();
    }
    label(state, n);
}

// The upper triangle into the factor's rows (as the band writes it), then the factor.
void writeUpper(const std::vector<float>& a, std::size_t n, tavrin::CholeskyFactor& f)
{
    for (std::size_t j = 0; j < n; ++j) std::copy(a.begin() + static_cast<std::ptrdiff_t>(j * n + j),
                                                  a.begin() + static_cast<std::ptrdiff_t>(j * n + n), f.upperRow(j));
}

void FactorInPlace(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> original = positiveDefinite(n);
    for (auto _ : state) {
        tavrin::CholeskyFactor f(n);
        writeUpper(original, n, f);
        benchmark::DoNotOptimize(f.factor());
        benchmark::ClobberMemory();
    }
    label(state, n);
}

void FactorAndSolveInPlace(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> original = positiveDefinite(n), rhs = rightHandSide(n);
    std::vector<float> b(rhs.size());
    for (auto _ : state) {
        tavrin::CholeskyFactor f(n);
        writeUpper(original, n, f);
        std::copy(rhs.begin(), rhs.end(), b.begin());
        benchmark::DoNotOptimize(f.factor());
        f.solve({b.data(), {n, rightHandSides}});
        benchmark::ClobberMemory();
    }
    label(state, n);
}

// The band's model finished into right-hand sides D C and the factor's rows D C D (nothing left
// to add: the model as the constructor leaves it), as the band does before factoring.
void FinishWhitened(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::size_t m = rightHandSides;
    std::vector<float> d(m, 0.5f), rows(n * m);
    tavrin::BandModel model(m, n);
    for (auto _ : state) {
        tavrin::CholeskyFactor f(n);
        model.finishWhitenedInto(rows.data(), d.data(), f);
        benchmark::DoNotOptimize(f.upperRow(0));
        benchmark::ClobberMemory();
    }
    label(state, n);
}

// The same systems through LAPACK: B is n x 36 row-major, i.e. 36 x n column-major, so it is
// solved as Bᵀ (the systems' matrix is symmetric): spotrs wants the right-hand sides as columns,
// hence a transposed copy each way, counted in the baseline like the copies above.
void FactorAndSolveLapack(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const std::vector<float> original = positiveDefinite(n), rhs = rightHandSide(n);
    std::vector<float> a(original.size()), columns(rhs.size());
    const int order = static_cast<int>(n), count = static_cast<int>(rightHandSides);
    for (auto _ : state) {
        std::copy(original.begin(), original.end(), a.begin());
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < rightHandSides; ++c) columns[c * n + i] = rhs[i * rightHandSides + c];
        int info = 0;
        spotrf_("L", &order, a.data(), &order, &info);
        spotrs_("L", &order, &count, a.data(), &order, columns.data(), &order, &info);
        benchmark::DoNotOptimize(info);
        benchmark::ClobberMemory();
    }
    label(state, n);
}

void bandSizes(benchmark::internal::Benchmark* b)
{
    for (int n : {4, 9, 16, 25, 36}) b->Arg(n);
}

}  // namespace

BENCHMARK(Factor)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
BENCHMARK(FactorAndSolve)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
BENCHMARK(FactorInPlace)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
BENCHMARK(FactorAndSolveInPlace)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
BENCHMARK(FinishWhitened)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
BENCHMARK(FactorAndSolveLapack)->Apply(bandSizes)->Unit(benchmark::kNanosecond);
