#include "Dropouts.h"

namespace tavrin::analyse {

std::vector<SilentRun> silentRuns(const std::vector<float>& signal, std::size_t minFrames)
{
    std::vector<SilentRun> runs;
    std::size_t t = 0;
    while (t < signal.size() && signal[t] == 0.0f) ++t;
    for (SilentRun current; t < signal.size(); ++t) {
        if (signal[t] == 0.0f) {
            if (current.frames++ == 0) current.start = t;
            continue;
        }
        // A run ends at a sound: a silent tail (the file ends first) is not a gap.
        if (current.frames >= minFrames) runs.push_back(current);
        current = {};
    }
    return runs;
}

}  // namespace tavrin::analyse
