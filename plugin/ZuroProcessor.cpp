#include "plugin/ZuroProcessor.h"

#include "editor/EditorComponent.h"
#include "graph/buffertracker.h"
#include "graph/connect.h"
#include "input/AudioDevice.h"
#include "input/HardwareInputRaw.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/PluginRawInputRaw.h"
#include "input/PluginRawInputZuro2.h"

#include <chrono>
#include <exception>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace tavrin {

// What a posted editor call reaches the processor through. The destructor clears `processor`
// under the mutex, so a call either finishes before the processor goes or finds it gone.
struct EditorGate {
    std::recursive_mutex mutex;
    ZuroProcessor* processor = nullptr;
};

namespace {

constexpr std::size_t eventLogRecords = 5000;
constexpr int supervisionPeriodMs = 200;
constexpr int overflowReportPeriodMs = 1000;
// Host input channels the "DAW" input needs: the array's capsules.
constexpr int capsuleChannels = 84;

int totalChannels(const juce::Array<juce::AudioChannelSet>& buses)
{
    int total = 0;
    for (const auto& set : buses) total += set.size();
    return total;
}

void reportFailure(const char* what) noexcept
{
    try {
        throw;
    } catch (const std::exception& error) {
        std::cerr << "orbiphon: " << what << " failed: " << error.what() << '\n';
    } catch (const std::string& message) {
        std::cerr << "orbiphon: " << what << " failed: " << message << '\n';
    } catch (...) {
        std::cerr << "orbiphon: " << what << " failed\n";
    }
}

// Clears a flag on every way out of a scope.
class FlagGuard {
public:
    explicit FlagGuard(bool& flag) : flag(flag) { flag = true; }
    ~FlagGuard() { flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    bool& flag;
};

ZuroProcessor::Environment completed(ZuroProcessor::Environment environment)
{
    auto production = ZuroProcessor::productionEnvironment();
    if (!environment.listArrays) environment.listArrays = std::move(production.listArrays);
    if (!environment.openDevice) environment.openDevice = std::move(production.openDevice);
    if (!environment.nowNanos) environment.nowNanos = std::move(production.nowNanos);
    if (!environment.postToMessageThread) environment.postToMessageThread = std::move(production.postToMessageThread);
    if (!environment.buildChain) environment.buildChain = std::move(production.buildChain);
    return environment;
}

}  // namespace

juce::AudioProcessor::BusesProperties ZuroProcessor::defaultBuses()
{
    return BusesProperties()
        .withInput("1", juce::AudioChannelSet::discreteChannels(64), true)
        .withInput("2", juce::AudioChannelSet::ambisonic(4), true)
        .withOutput("1", juce::AudioChannelSet::discreteChannels(64), true)
        .withOutput("2", juce::AudioChannelSet::ambisonic(4), true);
}

ZuroProcessor::Environment ZuroProcessor::productionEnvironment()
{
    Environment environment;
    environment.listArrays = [] { return OrbPhon_list(); };
    environment.openDevice = [](const std::string& name) -> std::unique_ptr<DeviceInput> {
        return std::make_unique<AudioDevice>(name);
    };
    environment.nowNanos = [] {
        return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now().time_since_epoch())
                                             .count());
    };
    environment.postToMessageThread = [](std::function<void()> call) {
        juce::MessageManager::callAsync(std::move(call));
    };
    environment.buildChain = &ZuroProcessor::standardChain;
    return environment;
}

ZuroProcessor::ZuroProcessor() : ZuroProcessor(productionEnvironment()) {}

ZuroProcessor::ZuroProcessor(Environment environmentToUse)
    : Filter_AudioProcessor(environmentToUse.buses),
      environment(completed(std::move(environmentToUse))),
      parPool(eventLogRecords, 1),
      editorGate(std::make_shared<EditorGate>())
{
    editorGate->processor = this;

    const int inputs = getTotalNumInputChannels();
    const int outputs = getTotalNumOutputChannels();
    if (inputs == 2 && outputs == 2) {
        setOrder(1);
        setInput(std::string(inputDaw));
    } else {
        setOrder(startupOrder(outputs));
        std::string first(inputNone);
        try {
            const auto arrays = environment.listArrays();
            if (!arrays.empty()) first = arrays.front();
        } catch (...) {
            reportFailure("listing the attached arrays");
        }
        setInput(std::move(first));
    }
    overflowTimer.start(overflowReportPeriodMs);
}

ZuroProcessor::~ZuroProcessor()
{
    // No timer turn and no posted editor call may start on a processor being destroyed (under
    // LV2 this runs on a host thread while the message thread goes on).
    supervisionTimer.close();
    overflowTimer.close();
    {
        const std::lock_guard gateLock(editorGate->mutex);
        editorGate->processor = nullptr;
    }

    std::unique_ptr<DeviceInput> closing;
    {
        const std::lock_guard lock(graphMutex);
        {
            const auto quiet = quiesceDevice();
            // A device chain's threads must be stopped by the release before it dies.
            if (sink.prepared.load(std::memory_order_acquire)) releaseGraph();
            if (device) {
                const auto ports = device->links;
                for (AudioNodeBase* port : ports) device->unlink(*port);
            }
            installChain(nullptr);
        }
        closing = std::move(device);
    }
    // Closing the device waits for its callbacks to end: never under the graph mutex.
    closing.reset();
}

// --- the selection ---------------------------------------------------------------------------

void ZuroProcessor::setInput(std::string name)
{
    changeSelection(std::nullopt, std::move(name));
}

void ZuroProcessor::setOrder(int newOrder)
{
    changeSelection(newOrder, std::nullopt);
}

void ZuroProcessor::changeSelection(std::optional<int> newOrder, std::optional<std::string> newInput)
{
    bool orderAsked = false;
    bool inputAsked = false;
    bool changed = false;
    try {
        if (newOrder && *newOrder != order.load()) {
            if (isValidOrder(*newOrder)) {
                orderAsked = true;
                order.store(*newOrder);
                changed = true;
            } else {
                std::cerr << "orbiphon: order " << *newOrder << " refused\n";
            }
        }
        if (newInput) {
            std::string name = newInput->empty() ? std::string(inputNone) : std::move(*newInput);
            const std::lock_guard lock(inputMutex);
            if (name != input) {
                inputAsked = true;
                if (name == inputDaw && getTotalNumInputChannels() < capsuleChannels) name = inputNone;
                // The refresh is still posted: the editor must show what was stored instead.
                if (name != input) {
                    input = std::move(name);
                    changed = true;
                }
            }
        }
        if (changed) {
            const std::lock_guard lock(graphMutex);
            if (sink.prepared.load(std::memory_order_acquire)) rebuildReportingFailure(sink.fs, hostBlockFrames);
        }
    } catch (...) {
        reportFailure("changing the selection");
    }
    if (orderAsked) postToEditor(&EditorComponent::refreshOrderBox);
    if (inputAsked) postToEditor(&EditorComponent::refreshInputBox);
}

void ZuroProcessor::setGain(float newGain)
{
    if (!isValidGain(newGain)) return;  // NaN, negative, infinite or beyond the slider's +50 dB
    const float current = gain.load();
    if (!(newGain < current || newGain > current)) return;
    {
        const std::lock_guard lock(chainGainMutex);
        gain.store(newGain);
        if (chain) chain->setGain(newGain);
    }
    postToEditor(&EditorComponent::refreshGainSlider);
}

std::string ZuroProcessor::getInput() const
{
    const std::lock_guard lock(inputMutex);
    return input;
}

Selection ZuroProcessor::getSelection() const
{
    return {order.load(), gain.load(), getInput()};
}

bool ZuroProcessor::useHardwareInput() const
{
    const std::lock_guard lock(inputMutex);
    return tavrin::useHardwareInput(input);
}

// --- diagnostics -----------------------------------------------------------------------------

double ZuroProcessor::blockSeconds() const
{
    return preparedBlockSeconds.load();
}

bool ZuroProcessor::tryWithChain(const std::function<void(PluginProc* chain)>& visit)
{
    const std::unique_lock lock(graphMutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    visit(chain.get());
    return true;
}

void ZuroProcessor::reportOverflows()
{
    std::ostringstream lines;
    {
        // Not the graph mutex, which the audio callback only tries: a report must never
        // silence a block. The chain cannot be replaced meanwhile, and its overflow logs take
        // their own lock against a preparation printing them.
        const std::lock_guard lock(chainGainMutex);
        if (chain) (void) chain->reportOverflows(lines);
    }
    const auto text = lines.str();
    if (!text.empty()) std::cout << text << std::flush;
}

// --- chain building --------------------------------------------------------------------------

void ZuroProcessor::buildGraph(double rate, int blockSize)
{
    if (buildingGraph) return;
    const FlagGuard building(buildingGraph);

    const bool wasPrepared = sink.prepared.load(std::memory_order_acquire);
    {
        // The old chain is released, cut off from the device and destroyed in one hold of the
        // graph mutex: nothing may prepare it in between (its threads would outlive it).
        const auto quiet = quiesceDevice();
        if (wasPrepared) releaseGraph();
        if (device) {
            const auto ports = device->links;
            for (AudioNodeBase* port : ports) device->unlink(*port);
        }
        installChain(nullptr);
    }
    // An unlinked device is left for supervision to close off the graph mutex: its timer runs
    // on until then.
    if (!device) stopTimer();
    ++graphGeneration;

    const std::string selectedInput = getInput();
    const ChainKind kind = chooseChain(selectedInput, order.load(), rate, blockSize);
    // The stubs hand the chain its block length when they are connected.
    source.setN(graphBlockFrames(kind, blockSize), nullptr);
    sink.setN(graphBlockFrames(kind, blockSize), nullptr);
    try {
        if (kind != ChainKind::none) {
            auto built = environment.buildChain(kind, order.load(), parPool);
            if (!built) throw std::logic_error("no chain was built");
            installChain(std::move(built));
            connect(*chain, sink);
            if (kind == ChainKind::pluginRawInputRaw || kind == ChainKind::pluginRawInputZuro2) connect(source, *chain);
            // A device chain waits for supervision to open the device and link it.
            if (tavrin::useHardwareInput(selectedInput)) startTimer(supervisionPeriodMs);
        }
        if (wasPrepared) sink.prepare(nullptr);
    } catch (...) {
        // No half-prepared chain stays behind: the sink alone (silent) keeps the prepared
        // state, so the next change or preparation builds again.
        stopTimer();
        releaseGraph();
        installChain(nullptr);
        if (wasPrepared) sink.prepare(nullptr);
        postToEditor(&EditorComponent::updateGraph);
        throw;
    }
    postToEditor(&EditorComponent::updateGraph);
}

void ZuroProcessor::rebuildReportingFailure(double rate, int blockSize) noexcept
{
    try {
        buildGraph(rate, blockSize);
    } catch (...) {
        reportFailure("building the input chain");
    }
}

std::unique_ptr<PluginProc> ZuroProcessor::standardChain(ChainKind kind, int selectedOrder, ParPool& parPool)
{
    switch (kind) {
    case ChainKind::pluginRawInputRaw: return std::make_unique<PluginRawInputRaw>();
    case ChainKind::pluginRawInputZuro2: return std::make_unique<PluginRawInputZuro2>(selectedOrder, &parPool);
    case ChainKind::hardwareInputRaw: return std::make_unique<HardwareInputRaw>();
    case ChainKind::hardwareInputZuro2: return std::make_unique<HardwareInputZuro2>(selectedOrder, &parPool);
    case ChainKind::hardwareInputZuroPre2: return std::make_unique<HardwareInputZuroPre2>(selectedOrder, &parPool);
    case ChainKind::none: break;
    }
    return nullptr;
}

void ZuroProcessor::installChain(std::unique_ptr<PluginProc> newChain)
{
    std::unique_ptr<PluginProc> old;
    {
        const std::lock_guard lock(chainGainMutex);
        old = std::exchange(chain, std::move(newChain));
        if (chain) chain->setGain(gain.load());
    }
    // Destroying a chain joins its threads: not while a slider waits to set the gain.
    old.reset();
}

std::unique_lock<std::recursive_mutex> ZuroProcessor::quiesceDevice()
{
    if (!device) return {};
    return device->quiesce();
}

void ZuroProcessor::resetTracker()
{
    if (!chain) return;
    if (BufferTracker* tracker = chain->getBufferTracker()) {
        tracker->resetTimers();
        tracker->resetFifoCounts();
    }
}

// --- editor calls ----------------------------------------------------------------------------

void ZuroProcessor::postToEditor(void (EditorComponent::*refresh)())
{
    try {
        environment.postToMessageThread([gate = editorGate, refresh] {
            const std::lock_guard lock(gate->mutex);
            if (gate->processor == nullptr) return;
            // The framework's lock is held only while the editor is looked up.
            auto* editor = dynamic_cast<EditorComponent*>(gate->processor->getActiveEditor());
            if (editor != nullptr) (editor->*refresh)();
        });
    } catch (...) {
        reportFailure("posting an editor refresh");
    }
}

juce::AudioProcessorEditor* ZuroProcessor::createEditor()
{
    return new EditorComponent(*this);
}

// --- host calls ------------------------------------------------------------------------------

void ZuroProcessor::prepareToPlay(double sampleRate, int blockSize)
{
    {
        const std::lock_guard lock(graphMutex);
        const auto quiet = quiesceDevice();
        const ChainKind kind = chooseChain(getInput(), order.load(), sampleRate, blockSize);
        const int graphBlock = graphBlockFrames(kind, blockSize);
        // Host-fed chains are prepared for pieces of the host's block: another block size with
        // the same pieces keeps the chain.
        const bool formatChanged = sampleRate != sink.fs || graphBlock != sink.n;
        hostBlockFrames = blockSize;
        if (!chain || formatChanged) {
            // Released first: the chain is built for the coming format and prepared once, below.
            if (sink.prepared.load(std::memory_order_acquire)) releaseGraph();
            rebuildReportingFailure(sampleRate, blockSize);
        }
        prepareLocked(sampleRate, graphBlock);
        // A re-prepared device chain starts with an empty FIFO and fresh clocks.
        resetTracker();
    }
    preparedBlockSeconds.store(sampleRate > 0.0 ? blockSize / sampleRate : 0.0);
    lastPrepareTime.store(environment.nowNanos());
}

void ZuroProcessor::releaseResources()
{
    lastProcessBlockTime.store(0);
    if (!sink.prepared.load(std::memory_order_acquire)) return;
    const std::lock_guard lock(graphMutex);
    const auto quiet = quiesceDevice();
    if (sink.prepared.load(std::memory_order_acquire)) releaseGraph();
}

void ZuroProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    parPool.logEvent(EventLog::busy);
    lastProcessBlockTime.store(environment.nowNanos());
    Filter_AudioProcessor::processBlock(buffer, midi);
    parPool.logEvent(EventLog::idle);
}

void ZuroProcessor::followNonRealtime(bool offline) noexcept
{
    if (chain) chain->setNonRealtime(offline);
}

void ZuroProcessor::getStateInformation(juce::MemoryBlock& dest)
{
    try {
        writeStateChunk(dest, getSelection());
    } catch (...) {
        reportFailure("saving the state");
    }
}

void ZuroProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    try {
        auto selection = readStateChunk(data, sizeInBytes);
        if (!selection) {
            std::cerr << "orbiphon: a damaged state was ignored\n";
            return;
        }
        // Order and input in one rebuild.
        changeSelection(selection->order, std::move(selection->input));
        setGain(selection->gain);
    } catch (...) {
        reportFailure("restoring the state");
    }
}

bool ZuroProcessor::applyBusLayouts(const BusesLayout& layouts)
{
    if (wrapperType == wrapperType_Standalone)
        for (const bool isInput : {true, false})
            for (int i = 0; i < getBusCount(isInput); ++i)
                if (layouts.getChannelSet(isInput, i) != getBus(isInput, i)->getDefaultLayout()) return false;
    return Filter_AudioProcessor::applyBusLayouts(layouts);
}

bool ZuroProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const int inputs = totalChannels(layouts.inputBuses);
    const int outputs = totalChannels(layouts.outputBuses);
    return inputs == outputs && outputs > 3;
}

}  // namespace tavrin

// The framework's factory: the only place a processor is built.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new tavrin::ZuroProcessor();
}
