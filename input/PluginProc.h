#pragma once
// An input chain: the whole processing between the processor's nodes and the capsule signals,
// as one container filter. Its member nodes link to the chain's `in` and `out` ports, so
// blocks, parameters, prepare and release reach them through the ports; the chain node itself
// reacts only where a chain says so.
//
// Threads: setGain and getGain [any thread]; the rest as the container filter.

#include "graph/ContainerFilter.h"

#include <cstddef>
#include <iosfwd>
#include <memory>

namespace tavrin {

class BufferTracker;
struct Zuro;

class PluginProc : public ContainerFilter {
public:
    ~PluginProc() override = default;

    // [any thread] The chain's linear output gain; a plain store, no lock.
    virtual void setGain(float gain) = 0;
    [[nodiscard]] virtual float getGain() const = 0;
    // The tracker that bridges the device clock to the host clock; null in host-fed chains.
    [[nodiscard]] virtual BufferTracker* getBufferTracker() { return nullptr; }
    // The array processor's working state, for the diagnostic plots; null in raw chains and
    // until the array processor is prepared. Shared: a plot holding it keeps it alive.
    [[nodiscard]] virtual std::shared_ptr<Zuro> getZuro() const { return nullptr; }
    // [audio thread, with each host block] Whether the host renders offline (JUCE's
    // isNonRealtime): a chain that hands work to a thread of its own then finishes it before the
    // host block returns, so nothing is late. May change between any two blocks while prepared.
    virtual void setNonRealtime(bool) noexcept {}
    // [message thread, the chain kept alive] Prints the overflow lines its reblocking stages
    // queued on the audio path; returns how many.
    virtual std::size_t reportOverflows(std::ostream&) { return 0; }
};

}  // namespace tavrin
