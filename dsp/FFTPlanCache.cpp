#include "dsp/FFTPlanCache.h"

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <new>
#include <stdexcept>

namespace tavrin {

namespace {

// One slot per log2 of the length (2 ... 2^30).
constexpr std::size_t slotCount = 31;

// Slots hold weak references: plans live as long as some transform object holds them (FFTW's
// in-memory wisdom makes measured plans of a length planned again at once). Taken after the
// planner mutex, never before it, and never while a plan may be destroyed.
struct Slots {
    std::mutex mutex;
    std::weak_ptr<RealFFTPlan> plans[slotCount];
};

// The lengths waiting for an upgrader, and the number of upgraders attached.
struct UpgradeQueue {
    std::mutex mutex;
    std::condition_variable_any wake;
    // Bit k: length 2^k waits to be measured. Written under `mutex`, read anywhere.
    std::atomic<std::uint32_t> lengths{0};
    std::atomic<int> upgraders{0};
};

// Never destroyed: an upgrader or a transform object may outlive static destruction (a host
// that exits with plug-ins still loaded), and the process's end frees them.
Slots& slots()
{
    static auto* instance = new Slots();
    return *instance;
}

UpgradeQueue& upgradeQueue()
{
    static auto* instance = new UpgradeQueue();
    return *instance;
}

std::size_t slotOf(int length)
{
    if (length < 2 || !std::has_single_bit(static_cast<unsigned>(length)))
        throw std::invalid_argument("FFTPlanCache: no plans for a length that is not a power of two >= 2");
    return static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(length)));
}

int lengthOf(std::size_t slot) { return 1 << slot; }

std::shared_ptr<RealFFTPlan> lookUp(std::size_t slot)
{
    const std::lock_guard lock(slots().mutex);
    return slots().plans[slot].lock();
}

void store(std::size_t slot, const std::shared_ptr<RealFFTPlan>& plans)
{
    const std::lock_guard lock(slots().mutex);
    slots().plans[slot] = plans;
}

bool deferring() noexcept { return upgradeQueue().upgraders.load(std::memory_order_acquire) > 0; }

void enqueue(std::size_t slot)
{
    auto& queue = upgradeQueue();
    const std::uint32_t bit = std::uint32_t{1} << slot;
    if ((queue.lengths.load(std::memory_order_acquire) & bit) != 0) return;
    {
        const std::lock_guard lock(queue.mutex);
        queue.lengths.fetch_or(bit, std::memory_order_acq_rel);
    }
    queue.wake.notify_all();
}

// The shortest queued length's slot, taken off the queue; slotCount when none is queued.
std::size_t takeQueued()
{
    auto& queue = upgradeQueue();
    const std::lock_guard lock(queue.mutex);
    const std::uint32_t lengths = queue.lengths.load(std::memory_order_acquire);
    if (lengths == 0) return slotCount;
    const auto slot = static_cast<std::size_t>(std::countr_zero(lengths));
    queue.lengths.fetch_and(~(std::uint32_t{1} << slot), std::memory_order_acq_rel);
    return slot;
}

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

void destroy(RealFFTPlan::Pair& plans) noexcept
{
    if (plans.forward != nullptr) fftwf_destroy_plan(plans.forward);
    if (plans.inverse != nullptr) fftwf_destroy_plan(plans.inverse);
    plans = {};
}

// Called with plannerMutex() held. Both plans, or neither (null pair) when FFTW cannot make
// them: with FFTW_WISDOM_ONLY, when the wisdom lacks them.
RealFFTPlan::Pair makePlans(int length, unsigned flags)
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
    RealFFTPlan::Pair plans;
    plans.forward = fftwf_plan_dft_r2c_1d(length, time.data, bins, flags);
    plans.inverse = fftwf_plan_dft_c2r_1d(length, bins, time.data, flags);
    if (plans.forward == nullptr || plans.inverse == nullptr) destroy(plans);
    return plans;
}

RealFFTPlan::Pair makePlansOrThrow(int length, unsigned flags)
{
    const RealFFTPlan::Pair plans = makePlans(length, flags);
    if (plans.forward == nullptr) throw std::bad_alloc();
    return plans;
}

std::shared_ptr<RealFFTPlan> own(int length, RealFFTPlan::Pair plans, bool measured)
{
    try {
        return std::make_shared<RealFFTPlan>(length, plans, measured);
    } catch (...) {
        destroy(plans);
        throw;
    }
}

// Called with plannerMutex() held: new plans for `slot` by the rules of the header, stored.
std::shared_ptr<RealFFTPlan> create(std::size_t slot, FFTUse use)
{
    const int length = lengthOf(slot);
    std::shared_ptr<RealFFTPlan> plans;
    if (const auto known = makePlans(length, FFTW_MEASURE | FFTW_WISDOM_ONLY); known.forward != nullptr) {
        plans = own(length, known, true);
    } else {
        const bool measureNow = use == FFTUse::steady && !deferring();
        plans = own(length, makePlansOrThrow(length, measureNow ? FFTW_MEASURE : FFTW_ESTIMATE), measureNow);
        if (use == FFTUse::steady && !measureNow) enqueue(slot);
    }
    store(slot, plans);
    return plans;
}

}  // namespace

RealFFTPlan::RealFFTPlan(int length, Pair plans, bool measured) noexcept
    : size(length),
      estimatedPlans(measured ? Pair{} : plans),
      measuredPlans(measured ? plans : Pair{}),
      current(measured ? &measuredPlans : &estimatedPlans)
{
}

RealFFTPlan::~RealFFTPlan()
{
    const std::lock_guard lock(FFTPlanCache::plannerMutex());
    destroy(estimatedPlans);
    destroy(measuredPlans);
}

void RealFFTPlan::upgrade(Pair plans) noexcept
{
    if (measured()) {
        destroy(plans);
        return;
    }
    measuredPlans = plans;
    current.store(&measuredPlans, std::memory_order_release);
}

std::recursive_mutex& FFTPlanCache::plannerMutex() noexcept
{
    static std::recursive_mutex mutex;
    return mutex;
}

std::shared_ptr<const RealFFTPlan> FFTPlanCache::get(int length, FFTUse use)
{
    const std::size_t slot = slotOf(length);
    const auto wantsMeasuring = [use](const RealFFTPlan& plans) { return use == FFTUse::steady && !plans.measured(); };
    if (auto plans = lookUp(slot)) {
        if (!wantsMeasuring(*plans)) return plans;
        // Without the planner mutex, which a measurement in the background may hold.
        if (deferring()) {
            enqueue(slot);
            return plans;
        }
    }

    const std::lock_guard lock(plannerMutex());
    auto plans = lookUp(slot);
    if (!plans) return create(slot, use);
    if (wantsMeasuring(*plans)) {
        if (deferring())
            enqueue(slot);
        else
            plans->upgrade(makePlansOrThrow(length, FFTW_MEASURE));
    }
    return plans;
}

bool FFTPlanCache::planned(int length)
{
    if (length < 2 || !std::has_single_bit(static_cast<unsigned>(length))) return false;
    return lookUp(slotOf(length)) != nullptr;
}

bool FFTPlanCache::measured(int length)
{
    if (length < 2 || !std::has_single_bit(static_cast<unsigned>(length))) return false;
    const auto plans = lookUp(slotOf(length));
    return plans && plans->measured();
}

void FFTPlanCache::attachUpgrader() noexcept
{
    upgradeQueue().upgraders.fetch_add(1, std::memory_order_acq_rel);
}

void FFTPlanCache::detachUpgrader() noexcept
{
    upgradeQueue().upgraders.fetch_sub(1, std::memory_order_acq_rel);
}

bool FFTPlanCache::waitForQueued(std::stop_token stop)
{
    auto& queue = upgradeQueue();
    std::unique_lock lock(queue.mutex);
    const bool lengthQueued =
        queue.wake.wait(lock, stop, [&queue] { return queue.lengths.load(std::memory_order_acquire) != 0; });
    return lengthQueued && !stop.stop_requested();
}

bool FFTPlanCache::measureQueued()
{
    const std::size_t slot = takeQueued();
    if (slot == slotCount) return false;
    const std::lock_guard lock(plannerMutex());
    const auto plans = lookUp(slot);
    if (!plans || plans->measured()) return false;
    plans->upgrade(makePlansOrThrow(lengthOf(slot), FFTW_MEASURE));
    return true;
}

bool FFTPlanCache::queued() noexcept
{
    return upgradeQueue().lengths.load(std::memory_order_acquire) != 0;
}

}  // namespace tavrin
