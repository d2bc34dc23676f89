#pragma once
// The fades that take a stream into and out of a gap (data that did not come, or came from
// elsewhere): linear over `fadeFrames` frames, so that no gap starts or ends on a step. A step in
// the capsule signals is a click the array processor makes far louder than the signal; a step
// or a held level ahead of the de-emphasis is a slow swing.
//
// [any thread] Scales interleaved frames in place; allocates nothing.

#include <cstddef>

namespace tavrin {

// Length of the fades, in seconds.
inline constexpr double gapFadeSeconds = 0.002;

// Fades the run of `count` interleaved frames (`channels` each) in, continuing a fade-in of
// which `fadedIn` frames are done (nothing to do once fadedIn ≥ fadeFrames), and, with
// `fadeOut`, out towards the run's end over fadeFrames frames (the whole run when it is
// shorter), its last frame at 1/(that length).
void fadeAroundGap(float* frames, std::size_t count, std::size_t channels, std::size_t fadeFrames, std::size_t fadedIn,
                   bool fadeOut) noexcept;

}  // namespace tavrin
