#pragma once
// Applies a chain's output gain in place, ramping linearly over one block whenever the target
// changes, so a gain change never clicks. The target may be written from any thread; the audio
// thread reads it once per block, ramps to exactly that value and keeps it as the applied gain,
// so a change that lands mid-block waits for the next block instead of bending or skipping the
// ramp.

#include "graph/Filter.h"

#include <atomic>

namespace tavrin {

class Gain : public Filter {
public:
    Gain() = default;
    ~Gain() override = default;

    // [audio thread] Scales the block in the sender's storage (whatever the caller), then
    // pushes it from `out`. Frame f of F is scaled by a + f·(t − a)/F when the target t
    // differs from the applied gain a, by t throughout otherwise (untouched when t is 1).
    void audio(mtrixref<float, 2> block, AudioNodeBase* caller) override;
    // [graph thread] A fresh stream starts at the target: there is nothing to ramp from.
    void prepare(AudioNodeBase* caller) override;

    // Linear gain to apply; 1 at construction. Written by any thread (relaxed: a lone value,
    // nothing else is published with it); read once per block by the audio thread.
    std::atomic<float> targetGain{1.0f};
    // The gain that ended the previous block. Audio thread only.
    float appliedGain = 1.0f;

private:
    static void ramp(mtrixref<float, 2> block, float from, float to) noexcept;
};

}  // namespace tavrin
