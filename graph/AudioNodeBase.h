#pragma once
// The abstract node of the processing graph. Nodes are joined by undirected links and every
// message names its sender (`caller`); a node passes a message on to all its links but the
// sender. Every message is a synchronous call: when it returns, the flood it started has run.
//
// Threads: linking, unlinking, parameters, prepare and release change the graph and are
// serialised by the graph's owner (the processor's graph mutex). `audio`, `FFTAudio`,
// `requestAudio` and `timestamp` are the audio paths: they compute, never allocate or wait.

#include "graph/mtrixref.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin {

class AudioNodeBase {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    AudioNodeBase() = default;
    AudioNodeBase(const AudioNodeBase&) = delete;
    AudioNodeBase& operator=(const AudioNodeBase&) = delete;

    // Unlinks this node from every neighbour (one entry per link), so a destroyed node
    // leaves no dangling link behind.
    virtual ~AudioNodeBase();

    // Delay this node adds, in seconds; empty when unknown.
    [[nodiscard]] virtual std::optional<double> getLatency() const { return 0.0; }

    virtual bool onSetN(AudioNodeBase* caller) = 0;
    virtual bool onSetNch(AudioNodeBase* caller) = 0;
    virtual bool onSetFs(AudioNodeBase* caller) = 0;
    virtual bool onSetFFTSize(AudioNodeBase* caller) = 0;

    // [audio thread] push of one time-domain block {data, frames, channels}.
    virtual void audio(mtrixref<float, 2> block, AudioNodeBase* caller) = 0;
    // [audio thread] pull request for `seconds` of audio.
    virtual void requestAudio(double seconds, AudioNodeBase* caller) = 0;
    // [audio thread] push of one spectral frame; `position` is the hop since the last frame.
    virtual void FFTAudio(cmtrixref<float, 2> spectrum, int position, AudioNodeBase* caller) = 0;

    virtual void prepare(AudioNodeBase* caller) = 0;
    virtual void release(AudioNodeBase* caller) = 0;

    // The base setters store nothing: they only report the (unchanged) state onward.
    virtual bool setFFTSize(int fftSize, int n, AudioNodeBase* caller);
    virtual bool setN(int n, AudioNodeBase* caller);
    // [audio or device thread] arrival time of the block that follows.
    virtual void timestamp(TimePoint t, AudioNodeBase* caller) = 0;
    // [device thread] the source's stream breaks ahead of the block that follows (periods it
    // lost). A message of its own rather than a block, so that what consumers count of the
    // blocks stays true. Ports pass it on and filters downstream; the node that acts on it
    // (the buffer tracker) does not.
    virtual void streamBreak(AudioNodeBase* /*caller*/) {}
    virtual bool setNch(int nch, AudioNodeBase* caller);
    virtual bool setFs(double fs, AudioNodeBase* caller);

    // Linked nodes in the order the links were made; symmetric, not owning.
    std::vector<AudioNodeBase*> links;

    // Appends a symmetric link between a and b: on both sides, or (when memory runs out,
    // std::bad_alloc) on neither.
    static void link(AudioNodeBase& a, AudioNodeBase& b);
    // Counts every link change anywhere, so cached routes know when to search again.
    [[nodiscard]] static std::uint64_t linkGeneration() noexcept
    {
        return linkChanges.load(std::memory_order_acquire);
    }

protected:
    static void noteLinkChange() noexcept { linkChanges.fetch_add(1, std::memory_order_acq_rel); }

    // Calls `message(node)` on every link but `caller`, in link order.
    template <typename Message>
    void forEachOther(const AudioNodeBase* caller, Message&& message) const
    {
        for (std::size_t i = 0; i < links.size(); ++i)
            if (links[i] != caller) message(*links[i]);
    }

    // Like forEachOther for setters: stops at the first refusal and reports it.
    template <typename Setter>
    bool floodUntilRefused(const AudioNodeBase* caller, Setter&& setter) const
    {
        for (std::size_t i = 0; i < links.size(); ++i)
            if (links[i] != caller && !setter(*links[i])) return false;
        return true;
    }

private:
    static inline std::atomic<std::uint64_t> linkChanges{0};
};

}  // namespace tavrin
