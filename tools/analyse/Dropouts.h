#pragma once
// Dropouts in a rendering: runs of exact digital silence after the signal has begun. A stage
// that cannot deliver fills its block with zeros, while a noise signal never holds a run of
// zeros of any length, so each run is a gap the listener hears (and the delay grows by it).

#include <cstddef>
#include <vector>

namespace tavrin::analyse {

struct SilentRun {
    std::size_t start = 0;   // frame
    std::size_t frames = 0;
};

// Runs of at least `minFrames` zeros between the first and the last non-zero sample.
std::vector<SilentRun> silentRuns(const std::vector<float>& signal, std::size_t minFrames = 8);

}  // namespace tavrin::analyse
