#pragma once
// Links an upstream node to a downstream node and reconciles their stream parameters and
// prepared state. A Filter given as `a` stands for its `out` port, one given as `b` for its
// `in` port.
//
// The upstream side wins wherever it has a value; the downstream side fills in what it lacks,
// one parameter at a time in the order fs, n, (fftSize, n), nch, each read after the floods of
// the earlier ones. Then the downstream side takes the upstream side's prepared state.
// A pair that is already linked is left alone: a second link would deliver every block twice.
// [message or host thread, under the graph mutex]

#include "graph/AudioNodeBase.h"

namespace tavrin {

// Returns false, adding nothing, when the two ports are already linked.
bool connect(AudioNodeBase& a, AudioNodeBase& b);

}  // namespace tavrin
