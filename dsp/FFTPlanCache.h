#pragma once
// Process-wide cache of FFTW plans for real transforms, one pair per power-of-two length.
//
// FFTW's planner and plan destruction are not thread-safe, while executing a plan is: every
// plan is made and destroyed under one process-wide mutex, on private scratch arrays (measuring
// overwrites them), and shared by every transform object of that length. Plans are made with
// FFTW_MEASURE once per length and process; the planner's in-memory wisdom makes a later
// re-plan of a length whose plans were dropped cheap.

#include <fftw3.h>

#include <cstddef>
#include <memory>
#include <mutex>

namespace tavrin {

// The two plans for a real transform of `length` samples in split-complex form (separate
// real and imaginary rows of length/2 + 1 bins). FFTW runs a plan on new arrays only when they
// match the planned ones in what the plan was specialised for, so both plans must only be
// executed on arrays whose fftwf_alignment_of is 0 and whose imaginary row starts exactly
// `separation` floats after the real row.
struct RealFFTPlan {
    RealFFTPlan() = default;
    RealFFTPlan(const RealFFTPlan&) = delete;
    RealFFTPlan& operator=(const RealFFTPlan&) = delete;
    // Destroys both plans under the planner mutex.
    ~RealFFTPlan();

    // Floats from the start of the real row to the start of the imaginary row: length/2 + 1
    // rounded up to whole cache lines.
    [[nodiscard]] static std::size_t separationFor(int length) noexcept;

    int length = 0;
    std::size_t separation = 0;
    fftwf_plan forward = nullptr;  // r2c: time[length] -> re[length/2 + 1], im[length/2 + 1]
    fftwf_plan inverse = nullptr;  // c2r: re, im -> time[length]; overwrites re and im
};

class FFTPlanCache {
public:
    // [message, host or metadata thread; never the audio thread] The plans for `length`, a
    // power of two >= 2: shared with every other holder, made on first use (may take
    // milliseconds). Throws std::bad_alloc when FFTW cannot make them.
    [[nodiscard]] static std::shared_ptr<const RealFFTPlan> get(int length);

    // Serialises every call of FFTW's planner and of plan destruction in the process.
    // Recursive, so that plans dropped while it is held (a failed make) can destroy themselves.
    [[nodiscard]] static std::recursive_mutex& plannerMutex() noexcept;
};

}  // namespace tavrin
