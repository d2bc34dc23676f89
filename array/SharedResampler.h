#pragma once
// The slice-axis resampler of a table set, built once and shared by every array processor that
// asks for the same channels. It depends on nothing but the tables and the channel counts, and
// building it is the largest part of a preparation (at order 5: 6048 transforms and 12.6 MB of
// fresh memory, 10-20 ms). The last one built stays with the process after its holders are gone:
// a host that replaces a plug-in instance by a new one (as the framework's LV2 host does when it
// prepares) destroys the old chain before it prepares the new one.
//
// Threads: [any thread but the audio thread]; preparations of several processors may ask at
// once (two asking for a resampler not yet built may both build it; one is kept).

#include "array/ArrayTableSet.h"
#include "array/Resample_tf.h"

#include <cstddef>
#include <memory>

namespace tavrin {

// The resampler of `tables`' first `outputs` ambisonic channels and `inputs` capsules (as
// Resample_tf(SliceMatrices(*tables, outputs, inputs)) builds it). Throws what building throws.
[[nodiscard]] std::shared_ptr<const Resample_tf> sharedResampler(const std::shared_ptr<const ArrayTableSet>& tables,
                                                                 std::size_t outputs, std::size_t inputs);

}  // namespace tavrin
