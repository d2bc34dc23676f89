#pragma once
// Measures in the background the transform lengths that chains planned by estimate, hands the
// measured plans over to them (FFTPlanCache: wait-free for the audio path) and keeps what it
// measured in the wisdom file for the next process (FFTWisdomFile), which then plans measured
// plans at once.
//
// The plug-in processor holds one, so that a plug-in prepares in milliseconds instead of
// waiting a fifth of a second or more per transform length for FFTW to measure. Nothing is
// measured before the host streams audio: until then a host loading a project creates,
// prepares and destroys instances, and a measurement, which holds FFTW's planner, would only
// hold them up.

#include "dsp/FFTWisdomFile.h"

#include <atomic>
#include <filesystem>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <thread>

namespace tavrin {

class FftPlanUpgrader {
public:
    // [message or host thread] Adds the wisdom file's plans (when there is a file), makes chains
    // plan by estimate from now on, and starts the thread, which waits for audioRunning().
    explicit FftPlanUpgrader(std::optional<std::filesystem::path> wisdomFile = wisdomFilePath());
    // Stops the thread after the length it is measuring, saves what it measured and joins it.
    ~FftPlanUpgrader();
    FftPlanUpgrader(const FftPlanUpgrader&) = delete;
    FftPlanUpgrader& operator=(const FftPlanUpgrader&) = delete;

    // [audio thread] Lets the measuring begin. Wait-free: after the first call, one relaxed load.
    void audioRunning() noexcept;

private:
    void run(std::stop_token stop);
    void save() const noexcept;

    const std::optional<std::filesystem::path> file;
    // Set by the first audioRunning (audio thread), read by it alone.
    std::atomic<bool> started{false};
    // Released once by the first audioRunning and once by the destructor.
    std::counting_semaphore<2> go{0};
    std::jthread thread;  // last: starts once everything above exists
};

}  // namespace tavrin
