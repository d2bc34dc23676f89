/*
 * Drives a juce::AudioProcessor as a host would. Bus layout and the offline flag go to the message
 * thread through callFunctionOnMessageThread, while prepare and the state calls run on the
 * caller's thread. Each render starts one audio thread and joins it before returning. On that
 * thread a BlockPlan yields block sizes, a BlockSource fills one preallocated buffer, processOne
 * runs processBlock under the callback lock, and a BlockSink takes the result. The buffer overload
 * adapts its buffers with BufferSource and BufferSink.
 */
#include "tools/harness/HostHarness.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <type_traits>

namespace tavrin::harness {

namespace {

// Runs `call` on the message thread and waits for it (or runs it here on the message thread).
template <typename Call>
void onMessageThread(Call&& call)
{
    // The captureless lambda converts to the plain function pointer the call expects; `call` is
    // passed by address and stays valid because callFunctionOnMessageThread waits for the function
    // to return.
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* context) -> void* {
            (*static_cast<std::remove_reference_t<Call>*>(context))();
            return nullptr;
        },
        &call);
}

}  // namespace

HostHarness::HostHarness(juce::AudioProcessor& hosted) : processor(hosted) {}

HostHarness::~HostHarness()
{
    if (prepared) release();
}

bool HostHarness::setLayout(const juce::AudioProcessor::BusesLayout& layout)
{
    bool accepted = false;
    // `accepted` is written on the message thread and read here only after that call has returned.
    onMessageThread([&] { accepted = processor.setBusesLayout(layout); });
    return accepted;
}

void HostHarness::followPace(const RenderOptions& options)
{
    const bool offline = options.speed <= 0.0;
    // Any speed of 0 or below counts as offline, and the message thread is only involved when the
    // flag actually changes.
    if (processor.isNonRealtime() != offline) onMessageThread([&] { processor.setNonRealtime(offline); });
}

void HostHarness::prepare(double sampleRate, int maxBlockSize)
{
    rate = sampleRate;
    preparedBlockSize = maxBlockSize;
    processor.setRateAndBufferSizeDetails(sampleRate, maxBlockSize);
    processor.prepareToPlay(sampleRate, maxBlockSize);
    prepared = true;
}

void HostHarness::release()
{
    processor.releaseResources();
    prepared = false;
}

juce::MemoryBlock HostHarness::saveState()
{
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    return state;
}

void HostHarness::restoreState(const juce::MemoryBlock& state)
{
    processor.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
}

class HostHarness::BlockPlan {
public:
    // `largest` is at least 1, so the size range [1, largest] stays valid even before any
    // prepare().
    BlockPlan(int preparedSize, const RenderOptions& options, std::int64_t totalFrames)
        : largest(std::max(preparedSize, 1)), variable(options.variableBlocks), random(options.seed), size(1, largest),
          remaining(totalFrames)
    {
    }

    // The next block's size, 0 when the signal is done.
    int next()
    {
        if (remaining <= 0) return 0;
        // With a prepared size of 512 and 1000 frames in fixed mode, the sizes are 512, then 488
        // (cut by the min below), then 0. In variable mode the first is still 512 and later ones
        // are drawn from [1, 512].
        const int wanted = (!variable || first) ? largest : size(random);
        first = false;
        const auto frames = static_cast<int>(std::min<std::int64_t>(wanted, remaining));
        remaining -= frames;
        return frames;
    }

private:
    int largest;
    bool variable;
    std::mt19937 random;
    std::uniform_int_distribution<int> size;
    std::int64_t remaining;
    bool first = true;
};

namespace {

class BufferSource final : public BlockSource {
public:
    explicit BufferSource(const juce::AudioBuffer<float>& signal) : input(signal) {}
    void read(juce::AudioBuffer<float>& block, int frames) override
    {
        for (int c = 0; c < block.getNumChannels(); ++c) {
            // Output channels that the input lacks get silence, and `done` carries the read
            // position through `input` across calls.
            if (c < input.getNumChannels())
                block.copyFrom(c, 0, input, c, done, frames);
            else
                block.clear(c, 0, frames);
        }
        done += frames;
    }

private:
    const juce::AudioBuffer<float>& input;
    int done = 0;
};

class BufferSink final : public BlockSink {
public:
    explicit BufferSink(juce::AudioBuffer<float>& signal) : output(signal) {}
    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        // Copies every output channel; the audio block always has at least as many channels as the
        // processor has outputs.
        for (int c = 0; c < output.getNumChannels(); ++c) output.copyFrom(c, done, block, c, 0, frames);
        done += frames;
    }

private:
    juce::AudioBuffer<float>& output;
    int done = 0;
};

}  // namespace

juce::AudioBuffer<float> HostHarness::render(const juce::AudioBuffer<float>& input, const RenderOptions& options)
{
    juce::AudioBuffer<float> output(processor.getTotalNumOutputChannels(), input.getNumSamples());
    output.clear();
    BufferSource source(input);
    BufferSink sink(output);
    // The same plan twice: once to record the sizes here, once on the audio thread.
    sizes.clear();
    BlockPlan plan(preparedBlockSize, options, input.getNumSamples());
    // This plan has the same options and seed as the audio thread's plan, so `sizes` lists exactly
    // the blocks that thread will process.
    for (int frames = plan.next(); frames > 0; frames = plan.next()) sizes.push_back(frames);
    followPace(options);
    // The thread is joined before returning, so its by-reference captures of source, sink and
    // output outlive it.
    std::thread audioThread([&] { runAudioThread(source, sink, input.getNumSamples(), options); });
    audioThread.join();
    return output;
}

std::int64_t HostHarness::render(BlockSource& source, BlockSink& sink, std::int64_t totalFrames,
                                 const RenderOptions& options)
{
    sizes.clear();
    followPace(options);
    std::int64_t blocks = 0;
    std::thread audioThread([&] { blocks = runAudioThread(source, sink, totalFrames, options); });
    audioThread.join();
    return blocks;
}

// Everything the audio thread needs is allocated before its first block, as a host does.
std::int64_t HostHarness::runAudioThread(BlockSource& source, BlockSink& sink, std::int64_t totalFrames,
                                         const RenderOptions& options)
{
    // Processing happens in place in one buffer, so it needs room for the larger of inputs and
    // outputs, and at least one channel.
    const int channels = std::max({processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels(), 1});
    // Allocated once at the prepared size; no planned block is larger, and setSize below passes
    // avoidReallocating.
    juce::AudioBuffer<float> block(channels, std::max(preparedBlockSize, 1));
    juce::MidiBuffer midi;
    BlockPlan plan(preparedBlockSize, options, totalFrames);

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    // Cleared so that firstBlockTime reports this render only.
    firstBlock.reset();
    std::int64_t done = 0;
    std::int64_t blocks = 0;
    for (int frames = plan.next(); frames > 0; frames = plan.next()) {
        if (options.speed > 0.0) {
            // Block start times follow the audio position: at 48000 Hz and speed 2, the block
            // starting at frame 96000 waits until 1 s after start. Sleeping to an absolute time
            // keeps processing time from adding up as drift.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(static_cast<double>(done) / (rate * options.speed)));
            std::this_thread::sleep_until(due);
        }
        block.setSize(channels, frames, false, false, true);
        source.read(block, frames);
        // Inputs beyond the processor's are not the host's to fill.
        for (int c = processor.getTotalNumInputChannels(); c < channels; ++c) block.clear(c, 0, frames);
        processOne(block, midi);
        if (!firstBlock) firstBlock = Clock::now();
        sink.write(block, frames);
        done += frames;
        ++blocks;
    }
    return blocks;
}

void HostHarness::processOne(juce::AudioBuffer<float>& block, juce::MidiBuffer& midi)
{
    // Cleared each block so that MIDI left by the processor does not reach the next block.
    midi.clear();
    // Wrappers hold the callback lock around every block, and skip suspended ones.
    const juce::ScopedLock lock(processor.getCallbackLock());
    // A suspended processor yields a silent block instead of being called.
    if (processor.isSuspended())
        block.clear();
    else
        processor.processBlock(block, midi);
}

}  // namespace tavrin::harness
