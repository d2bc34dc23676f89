#include "plugin/Filter_AudioProcessor.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>

namespace tavrin {

namespace {
// A reported latency moves only when the graph's latency moves by more than this.
constexpr double latencyToleranceSeconds = 0.001;
}  // namespace

Filter_AudioProcessor::Filter_AudioProcessor(const BusesProperties& buses) : juce::AudioProcessor(buses) {}

Filter_AudioProcessor::~Filter_AudioProcessor() = default;

void Filter_AudioProcessor::prepareToPlay(double sampleRate, int blockSize)
{
    const std::lock_guard lock(graphMutex);
    prepareLocked(sampleRate, blockSize);
}

void Filter_AudioProcessor::prepareLocked(double sampleRate, int blockSize)
{
    try {
        prepareGraph(sampleRate, blockSize);
    } catch (const std::exception& error) {
        std::cerr << "orbiphon: preparing the processing graph failed: " << error.what() << '\n';
        releaseGraph();
    } catch (...) {
        std::cerr << "orbiphon: preparing the processing graph failed\n";
        releaseGraph();
    }
}

void Filter_AudioProcessor::prepareGraph(double sampleRate, int blockSize)
{
    if (sink.prepared.load(std::memory_order_acquire)) releaseGraph();

    // Unchanged values are not announced; changed ones flood from the stub to the graph.
    source.setFs(sampleRate, nullptr);
    source.setN(blockSize, nullptr);
    source.setNch(getTotalNumInputChannels(), nullptr);
    sink.setFs(sampleRate, nullptr);
    sink.setN(blockSize, nullptr);
    sink.setNch(getTotalNumOutputChannels(), nullptr);

    sink.prepare(nullptr);

    latency = routeLatency();
    if (latency) reportLatency(*latency);
}

void Filter_AudioProcessor::releaseResources()
{
    if (!sink.prepared.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(graphMutex);
    // Another host thread may have released it while this one waited.
    if (!sink.prepared.load(std::memory_order_acquire)) return;
    releaseGraph();
}

void Filter_AudioProcessor::releaseGraph()
{
    sink.prepared.store(false, std::memory_order_release);
    for (std::size_t i = 0; i < sink.links.size(); ++i) sink.links[i]->release(&sink);
}

void Filter_AudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    std::unique_lock lock(graphMutex, std::try_to_lock);
    if (!lock.owns_lock() || !sink.prepared.load(std::memory_order_acquire) || source.n <= 0) {
        buffer.clear();
        return;
    }
    fftPlans.audioRunning();
    const int pieceFrames = source.n;
    followNonRealtime(isNonRealtime());

    // `source.buffer` holds one prepared block: a longer host block goes through in pieces.
    // (Re-preparing here would allocate on the audio thread.)
    const int totalFrames = buffer.getNumSamples();
    int offset = 0;
    do {
        const int frames = std::min(pieceFrames, totalFrames - offset);
        processPiece(buffer, offset, frames);
        offset += frames;
    } while (offset < totalFrames);

    followLatency();
}

void Filter_AudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void Filter_AudioProcessor::processPiece(juce::AudioBuffer<float>& buffer, int offset, int frames)
{
    sink.block = {};  // empty afterwards unless this piece produced output

    const bool fedFromHost = !source.links.empty();
    if (fedFromHost) pushInput(buffer, offset, frames);
    if (!fedFromHost || sink.block.empty()) {
        const double seconds = frames / getSampleRate();
        for (std::size_t i = 0; i < sink.links.size(); ++i) sink.links[i]->requestAudio(seconds, &sink);
    }
    writeOutput(buffer, offset, frames);
}

void Filter_AudioProcessor::pushInput(const juce::AudioBuffer<float>& buffer, int offset, int frames)
{
    const auto channels = static_cast<std::size_t>(std::max(source.nch, 0));
    const auto count = static_cast<std::size_t>(frames);
    // A source that the preparation did not reach has no storage to push from.
    if (source.buffer.size() < count * channels) return;

    const auto hostChannels =
        static_cast<std::size_t>(std::min(getTotalNumInputChannels(), buffer.getNumChannels()));
    float* interleaved = source.buffer.data();
    // An empty host buffer has no samples to point at: fetching its channels would only trip
    // the framework's bounds checks. The empty block still goes through.
    for (std::size_t c = 0; c < channels && count > 0; ++c) {
        if (c < hostChannels) {
            const float* input = buffer.getReadPointer(static_cast<int>(c), offset);
            for (std::size_t f = 0; f < count; ++f) interleaved[f * channels + c] = input[f];
        } else {
            for (std::size_t f = 0; f < count; ++f) interleaved[f * channels + c] = 0.0f;
        }
    }
    source.audio({interleaved, {count, channels}}, nullptr);
}

void Filter_AudioProcessor::writeOutput(juce::AudioBuffer<float>& buffer, int offset, int frames)
{
    if (frames <= 0) return;  // nothing to write, and no channel to point at
    const int outputs = std::min(getTotalNumOutputChannels(), buffer.getNumChannels());
    int written = 0;
    if (!sink.links.empty()) {
        const mtrixref<float, 2> block = sink.block;
        const std::size_t blockChannels = block.dim[1];
        const std::size_t copied = std::min(block.dim[0], static_cast<std::size_t>(frames));
        written = static_cast<int>(std::min(blockChannels, static_cast<std::size_t>(outputs)));
        for (int c = 0; c < written; ++c) {
            float* output = buffer.getWritePointer(c, offset);
            for (std::size_t f = 0; f < copied; ++f) output[f] = block.data[f * blockChannels + static_cast<std::size_t>(c)];
            // A block shorter than the piece: the rest of the channel still holds host input
            // (the buffer works in place), which must not reach the output.
            std::fill(output + copied, output + frames, 0.0f);
        }
    }
    for (int c = written; c < outputs; ++c) std::fill_n(buffer.getWritePointer(c, offset), frames, 0.0f);
}

void Filter_AudioProcessor::followLatency()
{
    const std::optional<double> sum = routeLatency();
    if (latency) {
        if (sum && std::abs(*sum - *latency) > latencyToleranceSeconds) {
            latency = sum;
            reportLatency(*sum);
        }
        return;
    }
    latency = sum;
    if (sum) reportLatency(*sum);
}

std::optional<double> Filter_AudioProcessor::routeLatency()
{
    const auto path = routeFinder.find(source, sink, nullptr);
    if (path.empty()) return std::nullopt;
    double total = 0.0;
    for (const AudioNodeBase* node : path) {
        const std::optional<double> nodeLatency = node->getLatency();
        if (!nodeLatency) return std::nullopt;
        total += *nodeLatency;
    }
    return total;
}

void Filter_AudioProcessor::reportLatency(double seconds)
{
    // Truncated, but a whole number of frames summed in seconds may land a rounding error below
    // itself (27 / 48000 · 48000 = 26.999…): that error must not cost a frame.
    constexpr double roundingTolerance = 1e-6;
    setLatencySamples(static_cast<int>(seconds * getSampleRate() + roundingTolerance));
}

}  // namespace tavrin
