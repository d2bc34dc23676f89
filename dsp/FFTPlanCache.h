#pragma once
// Process-wide cache of FFTW plans for real transforms, one pair per power-of-two length.
//
// FFTW's planner and plan destruction are not thread-safe, while executing a plan is: every
// plan is made and destroyed under one process-wide mutex, on private scratch arrays (measuring
// overwrites them), and shared by every transform object of that length. Plans are made with
// FFTW_MEASURE once per length and process; the planner's in-memory wisdom makes a later
// re-plan of a length whose plans were dropped cheap.
//
// Other plug-ins in the same host may use the same FFTW library without our mutex: before the
// first plan, FFTW's own planner lock is switched on (fftwf_make_planner_thread_safe), which
// serialises every planner call in the process, ours and theirs.

#include <fftw3.h>

#include <memory>
#include <mutex>

namespace tavrin {

// The two plans for a real transform of `length` samples, to and from the interleaved half
// spectrum of length/2 + 1 complex bins (FFTW's split-array real transforms measured about
// 1.8 times slower than these). Both were planned out of place on arrays aligned for FFTW's
// SIMD code: they must only be executed out of place on arrays whose fftwf_alignment_of is 0.
struct RealFFTPlan {
    RealFFTPlan() = default;
    RealFFTPlan(const RealFFTPlan&) = delete;
    RealFFTPlan& operator=(const RealFFTPlan&) = delete;
    // Destroys both plans under the planner mutex.
    ~RealFFTPlan();

    int length = 0;
    fftwf_plan forward = nullptr;  // r2c: time[length] -> spectrum[length/2 + 1]; keeps its input
    fftwf_plan inverse = nullptr;  // c2r: spectrum -> time[length]; overwrites the spectrum
};

class FFTPlanCache {
public:
    // [message, host or metadata thread; never the audio thread] The plans for `length`, a
    // power of two >= 2: shared with every other holder, made on first use (may take
    // milliseconds). Throws std::bad_alloc when FFTW cannot make them, std::invalid_argument
    // for any other length.
    [[nodiscard]] static std::shared_ptr<const RealFFTPlan> get(int length);

    // [background thread] Makes the plans for `length` like get and holds them for the life of
    // the process, so that later gets find them without planning.
    static void keep(int length);

    // [any thread but the audio thread] Whether plans for `length` exist now.
    [[nodiscard]] static bool planned(int length);

    // Serialises every call of FFTW's planner and of plan destruction in the process.
    // Recursive, so that plans dropped while it is held (a failed make) can destroy themselves.
    [[nodiscard]] static std::recursive_mutex& plannerMutex() noexcept;
};

}  // namespace tavrin
