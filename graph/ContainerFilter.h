#pragma once
// A filter whose ports are wired (with `connect`) to an inner sub-graph of member nodes, so a
// whole chain can be linked, prepared and asked for its latency as one filter.
//
// The container node passes nothing on: its members link to both ports, so the node closes a
// cycle (in, container, out, members, in) and a forwarding container would send every flood
// around it without end. Parameters, blocks and prepare floods reach the members through the
// ports' own links. Seen from outside, the shortest route across runs in, container, out, so
// the container's latency stands for the whole sub-graph.

#include "graph/Filter.h"

#include <vector>

namespace tavrin {

class ContainerFilter : public Filter {
public:
    // Empty outside prepare..release; otherwise the sum along `path`, empty at the first
    // member whose latency is unknown.
    [[nodiscard]] std::optional<double> getLatency() const override;

    bool onSetN(AudioNodeBase*) override { return true; }
    bool onSetNch(AudioNodeBase*) override { return true; }
    bool onSetFs(AudioNodeBase*) override { return true; }
    bool onSetFFTSize(AudioNodeBase*) override { return true; }

    void audio(mtrixref<float, 2>, AudioNodeBase*) override {}
    void requestAudio(double, AudioNodeBase*) override {}
    void FFTAudio(cmtrixref<float, 2>, int, AudioNodeBase*) override {}
    void timestamp(TimePoint, AudioNodeBase*) override {}
    void streamBreak(AudioNodeBase*) override {}

    // Finds the inner route from `in` to `out` (reached once from each port; both find the
    // same). No flood from here.
    void prepare(AudioNodeBase* caller) override;
    void release(AudioNodeBase* caller) override;

    // The nodes from `in` to `out` through the sub-graph, both ports included.
    std::vector<AudioNodeBase*> path;
};

}  // namespace tavrin
