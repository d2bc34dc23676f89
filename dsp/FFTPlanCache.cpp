#include "dsp/FFTPlanCache.h"

#include <bit>
#include <new>
#include <stdexcept>
#include <vector>

namespace tavrin {

namespace {

// One slot per log2 of the length (2 ... 2^30). Slots hold weak references: plans live as long
// as some transform object holds them. Guarded by plannerMutex().
std::weak_ptr<const RealFFTPlan> cached[31];

struct FFTWArray {
    explicit FFTWArray(std::size_t count) : data(fftwf_alloc_real(count))
    {
        if (data == nullptr) throw std::bad_alloc();
    }
    ~FFTWArray() { fftwf_free(data); }
    FFTWArray(const FFTWArray&) = delete;
    FFTWArray& operator=(const FFTWArray&) = delete;
    float* data;
};

// Plans held for the life of the process (keep). Never destroyed: plans must not outlive the
// planner mutex at exit, and the process's end frees them. Guarded by plannerMutex().
std::vector<std::shared_ptr<const RealFFTPlan>>& keptPlans()
{
    static auto* kept = new std::vector<std::shared_ptr<const RealFFTPlan>>();
    return *kept;
}

// Called with plannerMutex() held.
std::shared_ptr<const RealFFTPlan> makePlan(int length)
{
    // Once per process and before our first plan; FFTW ignores repeated calls anyway.
    static const bool plannerThreadSafe = [] {
        fftwf_make_planner_thread_safe();
        return true;
    }();
    (void)plannerThreadSafe;

    FFTWArray time(static_cast<std::size_t>(length));
    FFTWArray spectrum(2 * static_cast<std::size_t>(length / 2 + 1));
    auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data);

    auto plan = std::make_shared<RealFFTPlan>();
    plan->length = length;
    plan->forward = fftwf_plan_dft_r2c_1d(length, time.data, bins, FFTW_MEASURE);
    plan->inverse = fftwf_plan_dft_c2r_1d(length, bins, time.data, FFTW_MEASURE);
    if (plan->forward == nullptr || plan->inverse == nullptr) throw std::bad_alloc();
    return plan;
}

}  // namespace

RealFFTPlan::~RealFFTPlan()
{
    const std::lock_guard lock(FFTPlanCache::plannerMutex());
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (inverse != nullptr) fftwf_destroy_plan(inverse);
}

std::recursive_mutex& FFTPlanCache::plannerMutex() noexcept
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::shared_ptr<const RealFFTPlan> FFTPlanCache::get(int length)
{
    if (length < 2 || !std::has_single_bit(static_cast<unsigned>(length)))
        throw std::invalid_argument("FFTPlanCache: no plans for a length that is not a power of two >= 2");
    const auto slot = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(length)));
    std::shared_ptr<const RealFFTPlan> plan;
    {
        const std::lock_guard lock(plannerMutex());
        plan = cached[slot].lock();
        if (plan) return plan;
        plan = makePlan(length);
        cached[slot] = plan;
    }
    return plan;
}

void FFTPlanCache::keep(int length)
{
    auto plan = get(length);
    const std::lock_guard lock(plannerMutex());
    for (const auto& kept : keptPlans())
        if (kept == plan) return;
    keptPlans().push_back(std::move(plan));
}

bool FFTPlanCache::planned(int length)
{
    if (length < 2 || !std::has_single_bit(static_cast<unsigned>(length))) return false;
    const auto slot = static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(length)));
    const std::lock_guard lock(plannerMutex());
    return !cached[slot].expired();
}

}  // namespace tavrin
