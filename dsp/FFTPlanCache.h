#pragma once
// Process-wide cache of FFTW plans for real transforms, one set per power-of-two length.
//
// FFTW's planner and plan destruction are not thread-safe, while executing a plan is: every
// plan is made and destroyed under one process-wide mutex, on private scratch arrays (measuring
// overwrites them), and shared by every transform object of that length.
//
// Measured plans (FFTW_MEASURE) run up to twice as fast as estimated ones, but measuring one
// length takes a fifth of a second or more. A length is therefore planned the quickest way
// that gives the plans the audio path deserves:
//   - from FFTW's wisdom, when this process measured the length before or read it from the
//     wisdom file (FFTWisdomFile): measured plans at once;
//   - otherwise, for a length used on an audio path (FFTUse::steady), measured on the spot,
//     unless a plan upgrader is attached (FftPlanUpgrader, held by the plug-in): then estimated
//     plans at once, queued to be measured in the background and handed over when they are;
//   - for a length used only while preparing or off the audio path (FFTUse::occasional),
//     estimated: never worth a measurement.
//
// Other plug-ins in the same host may use the same FFTW library without our mutex: before the
// first plan, FFTW's own planner lock is switched on (fftwf_make_planner_thread_safe), which
// serialises every planner call in the process, ours and theirs.

#include <fftw3.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>

namespace tavrin {

// How a transform object runs the plans it asks for.
enum class FFTUse {
    steady,      // on an audio path, block after block: worth measured plans
    occasional,  // while preparing, or off the audio path: estimated plans serve
};

// The plans for a real transform of `length` samples, to and from the interleaved half
// spectrum of length/2 + 1 complex bins (FFTW's split-array real transforms measured about
// 1.8 times slower than these). All were planned out of place on arrays aligned for FFTW's
// SIMD code: they must only be executed out of place on arrays whose fftwf_alignment_of is 0.
class RealFFTPlan {
public:
    struct Pair {
        fftwf_plan forward = nullptr;  // r2c: time[length] -> spectrum[length/2 + 1]; keeps its input
        fftwf_plan inverse = nullptr;  // c2r: spectrum -> time[length]; overwrites the spectrum
    };

    // Takes ownership of `plans`, measured or estimated.
    RealFFTPlan(int length, Pair plans, bool measured) noexcept;
    RealFFTPlan(const RealFFTPlan&) = delete;
    RealFFTPlan& operator=(const RealFFTPlan&) = delete;
    // Destroys every plan it owns under the planner mutex. Never on the audio thread: transform
    // objects drop their plans in prepare and in their destructors.
    ~RealFFTPlan();

    [[nodiscard]] int length() const noexcept { return size; }

    // [any thread] The best plans made so far; wait-free. A plan returned stays valid while this
    // object lives, also after an upgrade.
    [[nodiscard]] fftwf_plan forward() const noexcept { return current.load(std::memory_order_acquire)->forward; }
    [[nodiscard]] fftwf_plan inverse() const noexcept { return current.load(std::memory_order_acquire)->inverse; }
    [[nodiscard]] bool measured() const noexcept { return current.load(std::memory_order_acquire) == &measuredPlans; }

    // [planner thread, under the planner mutex, once] Takes ownership of measured plans and hands
    // them to every transform from its next call on (release store). The estimated plans stay
    // until this object goes: a transform may be running them.
    void upgrade(Pair plans) noexcept;

private:
    int size;
    Pair estimatedPlans;
    Pair measuredPlans;  // written once, before `current` points at it
    // The pair transforms run: `measuredPlans` once they exist (written by the planner thread,
    // read by every transform).
    std::atomic<const Pair*> current;
};

class FFTPlanCache {
public:
    // [message, host or metadata thread; never the audio thread] The plans for `length`, a
    // power of two >= 2, shared with every other holder (see the header's rules for which
    // plans). May take a fifth of a second when it measures. Throws std::bad_alloc when FFTW
    // cannot make them, std::invalid_argument for any other length.
    [[nodiscard]] static std::shared_ptr<const RealFFTPlan> get(int length, FFTUse use = FFTUse::steady);

    // [any thread but the audio thread] Whether plans for `length` exist now, and whether they
    // are measured.
    [[nodiscard]] static bool planned(int length);
    [[nodiscard]] static bool measured(int length);

    // --- the background upgrade (FftPlanUpgrader) ---

    // [any thread] While at least one upgrader is attached, get() defers measuring to it.
    static void attachUpgrader() noexcept;
    static void detachUpgrader() noexcept;
    // [upgrader thread] Waits until a length is queued for measuring or `stop` is requested;
    // true when a length is queued and no stop was requested.
    [[nodiscard]] static bool waitForQueued(std::stop_token stop);
    // [upgrader thread] Measures one queued length and hands its plans over; false when none
    // was queued or its plans were dropped meanwhile. Throws what get throws.
    static bool measureQueued();
    // [any thread] Whether lengths wait to be measured.
    [[nodiscard]] static bool queued() noexcept;

    // Serialises every call of FFTW's planner, wisdom and plan destruction in the process.
    // Recursive, so that plans dropped while it is held (a failed make) can destroy themselves.
    [[nodiscard]] static std::recursive_mutex& plannerMutex() noexcept;
};

}  // namespace tavrin
