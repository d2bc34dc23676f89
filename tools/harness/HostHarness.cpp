#include "tools/harness/HostHarness.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

namespace tavrin::harness {

HostHarness::HostHarness(juce::AudioProcessor& hosted) : processor(hosted) {}

HostHarness::~HostHarness()
{
    if (prepared) release();
}

bool HostHarness::setLayout(const juce::AudioProcessor::BusesLayout& layout)
{
    struct Request {
        juce::AudioProcessor& processor;
        const juce::AudioProcessor::BusesLayout& layout;
        bool accepted;
    } request{processor, layout, false};
    // Blocks until the message thread has run it (or runs it here on the message thread).
    juce::MessageManager::getInstance()->callFunctionOnMessageThread(
        [](void* context) -> void* {
            auto& call = *static_cast<Request*>(context);
            call.accepted = call.processor.setBusesLayout(call.layout);
            return nullptr;
        },
        &request);
    return request.accepted;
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

juce::AudioBuffer<float> HostHarness::render(const juce::AudioBuffer<float>& input, const RenderOptions& options)
{
    sizes = planBlocks(input.getNumSamples(), options);
    juce::AudioBuffer<float> output(processor.getTotalNumOutputChannels(), input.getNumSamples());
    output.clear();
    std::thread audioThread([&] { runAudioThread(input, output, options.speed); });
    audioThread.join();
    return output;
}

std::vector<int> HostHarness::planBlocks(int totalFrames, const RenderOptions& options) const
{
    std::vector<int> plan;
    const int largest = std::max(preparedBlockSize, 1);
    std::mt19937 random(options.seed);
    std::uniform_int_distribution<int> size(1, largest);
    for (int done = 0; done < totalFrames;) {
        const int wanted = (!options.variableBlocks || plan.empty()) ? largest : size(random);
        const int frames = std::min(wanted, totalFrames - done);
        plan.push_back(frames);
        done += frames;
    }
    return plan;
}

// Everything the audio thread needs is allocated before its first block, as a host does.
void HostHarness::runAudioThread(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, double speed)
{
    const int inputs = processor.getTotalNumInputChannels();
    const int outputs = processor.getTotalNumOutputChannels();
    const int channels = std::max({inputs, outputs, 1});
    juce::AudioBuffer<float> block(channels, std::max(preparedBlockSize, 1));
    juce::MidiBuffer midi;

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    int done = 0;
    for (const int frames : sizes) {
        if (speed > 0.0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(done / (rate * speed)));
            std::this_thread::sleep_until(due);
        }
        block.setSize(channels, frames, false, false, true);
        for (int c = 0; c < channels; ++c) {
            if (c < inputs && c < input.getNumChannels())
                block.copyFrom(c, 0, input, c, done, frames);
            else
                block.clear(c, 0, frames);
        }
        midi.clear();
        {
            // Wrappers hold the callback lock around every block, and skip suspended ones.
            const juce::ScopedLock lock(processor.getCallbackLock());
            if (processor.isSuspended())
                block.clear();
            else
                processor.processBlock(block, midi);
        }
        for (int c = 0; c < outputs; ++c) output.copyFrom(c, done, block, c, 0, frames);
        done += frames;
    }
}

}  // namespace tavrin::harness
