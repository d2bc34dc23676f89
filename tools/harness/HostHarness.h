#pragma once
// Drives a processor the way a host's plug-in wrapper does: bus layout on the message thread,
// rate and block size, prepareToPlay, processBlock on a separate, paced audio thread with
// block sizes that vary up to the prepared size, state calls, releaseResources. Works on any
// juce::AudioProcessor: ours in-process (tests) or a hosted plug-in (the render command).
//
// Threads: the harness is used from one thread (the "host thread"); a MessageThread must be
// running. render() starts and joins its own audio thread.

#include <juce_audio_processors/juce_audio_processors.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavrin::harness {

struct RenderOptions {
    // Block sizes are drawn from [1, prepared size] with this seed; the first block always
    // has the prepared size. With `variableBlocks` off every block has the prepared size.
    bool variableBlocks = true;
    std::uint32_t seed = 1;
    // Pace of the audio thread relative to real time (1 = real time; 0 = as fast as possible,
    // which the processor is told as a host tells it while it renders offline:
    // setNonRealtime(true), for an LV2 plug-in its freeWheeling port).
    double speed = 1.0;
};

// Supplies the host input block by block: fills channels [0, block.getNumChannels()) with
// `frames` frames of the signal, continuing where the previous call stopped.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual void read(juce::AudioBuffer<float>& block, int frames) = 0;
};

// Takes the host output block by block, in order.
class BlockSink {
public:
    virtual ~BlockSink() = default;
    virtual void write(const juce::AudioBuffer<float>& block, int frames) = 0;
};

class HostHarness {
public:
    // Not owning; `processor` must outlive the harness.
    explicit HostHarness(juce::AudioProcessor& processor);
    // Releases the processor when it is still prepared.
    ~HostHarness();
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    // Asks the processor for `layout` on the message thread, as a host does while it
    // negotiates buses; false when the processor refuses it.
    [[nodiscard]] bool setLayout(const juce::AudioProcessor::BusesLayout& layout);
    // setRateAndBufferSizeDetails, then prepareToPlay.
    void prepare(double sampleRate, int maxBlockSize);
    void release();

    // Feeds `input` (host input channels x frames; missing channels are silent, surplus ones
    // unused) through processBlock on a paced audio thread and returns the output channels
    // (total output channels x the same frames).
    [[nodiscard]] juce::AudioBuffer<float> render(const juce::AudioBuffer<float>& input, const RenderOptions& options);

    // Streams `totalFrames` frames from `source` through processBlock into `sink`, holding no
    // more than one block in memory, so a long file costs no more than a short one. The source
    // and sink run on the audio thread between blocks, as a host's disk streaming would.
    // Returns the number of blocks; blockSizes() is left empty.
    std::int64_t render(BlockSource& source, BlockSink& sink, std::int64_t totalFrames, const RenderOptions& options);

    [[nodiscard]] juce::MemoryBlock saveState();
    void restoreState(const juce::MemoryBlock& state);

    // The block sizes of the last render, in order.
    [[nodiscard]] const std::vector<int>& blockSizes() const noexcept { return sizes; }
    // When the processor returned the first block of the last render; empty before one.
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> firstBlockTime() const noexcept
    {
        return firstBlock;
    }

private:
    // Draws the block sizes of one render: the first block has the prepared size, the others
    // are drawn from [1, prepared size] (or all the prepared size), the last one cut to fit.
    class BlockPlan;

    // On the message thread, as hosts do (JUCE's LV2 hosting expects it there): tells the
    // processor whether this render runs offline, when that changes.
    void followPace(const RenderOptions& options);
    std::int64_t runAudioThread(BlockSource& source, BlockSink& sink, std::int64_t totalFrames,
                                const RenderOptions& options);
    void processOne(juce::AudioBuffer<float>& block, juce::MidiBuffer& midi);

    juce::AudioProcessor& processor;
    double rate = 0.0;
    int preparedBlockSize = 0;
    bool prepared = false;
    std::vector<int> sizes;
    // Written by the audio thread of a render, read after it is joined.
    std::optional<std::chrono::steady_clock::time_point> firstBlock;
};

}  // namespace tavrin::harness
