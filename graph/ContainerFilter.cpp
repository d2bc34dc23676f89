/*
 * Sums the latencies along the inner route found at prepare.
 */
#include "graph/ContainerFilter.h"

#include "graph/route.h"

namespace tavrin {

std::optional<double> ContainerFilter::getLatency() const
{
    // No route means the latency is unknown.
    if (path.empty()) return std::nullopt;
    double sum = 0.0;
    for (const AudioNodeBase* node : path) {
        const auto latency = node->getLatency();
        // A single unknown member makes the whole sum unknown.
        if (!latency) return std::nullopt;
        sum += *latency;
    }
    return sum;
}

void ContainerFilter::prepare(AudioNodeBase*)
{
    // The route is found again at each prepare, so it follows the links as they stand at that
    // moment.
    path = route(in, out, this);
}

void ContainerFilter::release(AudioNodeBase*)
{
    path.clear();
}

}  // namespace tavrin
