#pragma once
// Plans every transform length the input chains use once per process, off the audio path.
//
// FFTW_MEASURE planning takes up to about a second the first time a process meets the lengths
// (FFTPlanCache). A chain prepares under the graph mutex, during which the host callback
// outputs silence; with the plans made ahead, a chain rebuilt while audio runs finds them in
// the cache. The lengths: the overlap-add transforms of 4 ms hops (512 to 2048 from 44.1 to
// 96 kHz, 4096 up to 192 kHz), their 2x oversampled synthesis, and the interpolator's
// convolution (64 to 512). Every REALFFT of length n holds the plans of all powers of two up to
// n, so all of them, 2 to 4096, are made and kept for the life of the process.

#include <stop_token>
#include <thread>

namespace tavrin {

// The longest transform the chains use (the analysis of 4 ms hops at 192 kHz).
inline constexpr int longestChainFftLength = 4096;

// [background thread] Makes and keeps the plans of every power of two from 2 to
// longestChainFftLength, shortest first. Returns early, between two lengths, once `stop` is
// requested. Throws what FFTPlanCache::get throws.
void prewarmFftPlans(std::stop_token stop = {});

// Runs prewarmFftPlans on its own thread from construction [message thread]. Destruction asks
// it to stop after the length being planned and joins it. A failure to plan is swallowed here:
// the chain's own prepare will meet it again and report it.
//
// The plug-in processor holds one as a member, so that creating the plug-in starts the planning
// and destroying it never leaves the thread running; later instances in the same process find
// the plans made and the thread ends at once.
class FftPlanPrewarm {
public:
    FftPlanPrewarm();
    FftPlanPrewarm(const FftPlanPrewarm&) = delete;
    FftPlanPrewarm& operator=(const FftPlanPrewarm&) = delete;
    ~FftPlanPrewarm() = default;

private:
    std::jthread thread;
};

}  // namespace tavrin
