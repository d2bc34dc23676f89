#include "dsp/FFTPlanCache.h"

#include <bit>
#include <new>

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

// Called with plannerMutex() held.
std::shared_ptr<const RealFFTPlan> makePlan(int length)
{
    const std::size_t separation = RealFFTPlan::separationFor(length);
    FFTWArray time(static_cast<std::size_t>(length));
    FFTWArray spectrum(2 * separation);
    float* re = spectrum.data;
    float* im = spectrum.data + separation;

    auto plan = std::make_shared<RealFFTPlan>();
    plan->length = length;
    plan->separation = separation;
    const fftwf_iodim dim{length, 1, 1};
    plan->forward = fftwf_plan_guru_split_dft_r2c(1, &dim, 0, nullptr, time.data, re, im, FFTW_MEASURE);
    plan->inverse = fftwf_plan_guru_split_dft_c2r(1, &dim, 0, nullptr, re, im, time.data, FFTW_MEASURE);
    if (plan->forward == nullptr || plan->inverse == nullptr) throw std::bad_alloc();
    return plan;
}

}  // namespace

std::size_t RealFFTPlan::separationFor(int length) noexcept
{
    constexpr std::size_t floatsPerLine = 16;
    const auto bins = static_cast<std::size_t>(length / 2 + 1);
    return (bins + floatsPerLine - 1) / floatsPerLine * floatsPerLine;
}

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

}  // namespace tavrin
