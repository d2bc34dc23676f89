#pragma once
// The bridge between the host's audio callback and the node graph. The host's input block
// enters the graph at `source` (interleaved), the graph's output arrives at `sink` and is
// copied to the host's output channels. A subclass builds its chain between the two stubs
// under `graphMutex`; with no chain in place the output is silent.
//
// Threads: prepareToPlay and releaseResources run on host threads and wait for
// `graphMutex`; processBlock runs on the host's real-time thread and only tries it, giving
// silence when it is busy. Everything that touches the graph (links, parameters, prepare,
// release, blocks) runs under `graphMutex`.

#include "dsp/FFTPlanUpgrader.h"
#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/route.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <mutex>
#include <optional>

namespace tavrin {

class Filter_AudioProcessor : public juce::AudioProcessor {
public:
    explicit Filter_AudioProcessor(const BusesProperties& buses);
    ~Filter_AudioProcessor() override;

    // [host thread] Releases the graph, hands rate, block size and channel counts to the two
    // stubs, prepares the graph from `sink` and reports its latency. An exception from the
    // graph's preparation does not reach the host (the LV2 wrapper calls this from a C
    // callback): it is printed to stderr and the graph is left released, so every block is
    // silent until the next successful preparation.
    void prepareToPlay(double sampleRate, int blockSize) override;
    // [host thread] Releases the graph; does nothing when it is not prepared.
    void releaseResources() override;
    // [audio thread] One host block, in place. A block longer than the prepared size is cut
    // into pieces of at most that size, each pushed and pulled on its own.
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // [audio thread] The host's own bypass: silence. Copying inputs to outputs, the
    // framework's default, would put raw capsule signals on ambisonic channels.
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    using juce::AudioProcessor::processBlockBypassed;

protected:
    // Where the host input enters the graph: fs, n and nch are the host's rate, prepared
    // block size and total input channels; `buffer` holds one interleaved host block.
    AudioSource source;
    // Where the graph's output arrives: fs, n, nch of the host output. `sink.prepared` is the
    // ready state (written under graphMutex, read by the audio thread without it).
    AudioSink sink;
    // Guards the graph: every link, preparation and release runs under it.
    std::mutex graphMutex;
    // Latency in seconds last reported to the host; empty until known. Guarded by graphMutex.
    std::optional<double> latency;

    // [under graphMutex] Marks `sink` unprepared and releases every node connected to it.
    void releaseGraph();
    // [under graphMutex] prepareToPlay's work, for a subclass that holds the mutex around
    // more than the preparation.
    void prepareLocked(double sampleRate, int blockSize);
    // [audio thread, under graphMutex] Before each host block that reaches the graph: whether
    // the host renders offline now (isNonRealtime, which LV2 hosts set per run through the
    // freeWheeling port). A subclass hands it to its chain; allocation-free, never waits.
    virtual void followNonRealtime(bool) noexcept {}

private:
    // [under graphMutex] Sum of the latencies along the route from `source` to `sink`; empty
    // when there is no route or a node on it does not know its latency.
    [[nodiscard]] std::optional<double> routeLatency();
    void reportLatency(double seconds);
    void prepareGraph(double sampleRate, int blockSize);
    // [audio thread, under graphMutex] Pushes and pulls `frames` frames starting at `offset`
    // and writes the outputs there.
    void processPiece(juce::AudioBuffer<float>& buffer, int offset, int frames);
    void pushInput(const juce::AudioBuffer<float>& buffer, int offset, int frames);
    void writeOutput(juce::AudioBuffer<float>& buffer, int offset, int frames);
    void followLatency();

    // Reserved at construction; finds the source-to-sink route without allocating while the
    // graph stays as it is. Used under graphMutex only.
    RouteFinder routeFinder;
    // Lets chains prepare with estimated FFT plans and measures them on a thread of its own once
    // the graph processes audio, so that no preparation waits for FFTW's measuring under
    // graphMutex; keeps the measured plans in the user's cache for the next load.
    FftPlanUpgrader fftPlans;
};

}  // namespace tavrin
