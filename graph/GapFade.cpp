#include "graph/GapFade.h"

#include <algorithm>

namespace tavrin {

void fadeAroundGap(float* frames, std::size_t count, std::size_t channels, std::size_t fadeFrames, std::size_t fadedIn,
                   bool fadeOut) noexcept
{
    if (fadeFrames == 0) return;
    const auto fade = static_cast<float>(fadeFrames);
    const std::size_t inEnd = fadedIn < fadeFrames ? std::min(count, fadeFrames - fadedIn) : 0;
    // A run shorter than a fade fades out over its whole length: starting lower would be a step.
    const std::size_t outFrames = fadeOut ? std::min(count, fadeFrames) : 0;
    const std::size_t outStart = count - outFrames;
    for (std::size_t o = 0; o < count; ++o) {
        if (o >= inEnd && o < outStart) {
            o = outStart - 1;  // the untouched middle
            continue;
        }
        float gain = 1.0f;
        if (o < inEnd) gain = static_cast<float>(fadedIn + o + 1) / fade;
        if (o >= outStart) gain = std::min(gain, static_cast<float>(count - o) / static_cast<float>(outFrames));
        float* frame = frames + o * channels;
        for (std::size_t c = 0; c < channels; ++c) frame[c] *= gain;
    }
}

}  // namespace tavrin
