#pragma once
// The plug-in's processor: the user's selection (input, order, gain), the input chain built
// between the bridge's `source` and `sink` for it, the array device that feeds a device chain,
// the task pool and CPU event log, the persisted state and the editor.
//
// Threads:
//  - message thread: the editor's setter calls, the posted editor refreshes, timerCallback
//    (device supervision, on the plug-in's own message thread under LV2);
//  - host threads: construction and destruction (under LV2 not the message thread),
//    prepareToPlay, releaseResources, get/setStateInformation and the setters they reach;
//  - host real-time thread: processBlock (the bridge only tries `graphMutex`).
// Locks, in the order they may nest: a posted editor call's gate (EditorGate), then graphMutex,
// then a device's quiesce mutex, then chainGainMutex; inputMutex innermost (never held while
// taking another); AudioDevice::listmutex only inside graphMutex, before the quiesce mutex. A timer
// callback runs inside its CallbackTimer's run mutex, which only the destructor waits for.

#include "graph/ParPool.h"
#include "input/DeviceInput.h"
#include "input/PluginProc.h"
#include "plugin/CallbackTimer.h"
#include "plugin/Filter_AudioProcessor.h"
#include "plugin/Selection.h"
#include "plugin/StateChunk.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {

class EditorComponent;
class PlotSource;
struct EditorGate;

class ZuroProcessor : public Filter_AudioProcessor {
public:
    // The framework keeps its bus declaration protected; the environment hands one over.
    using BusesProperties = juce::AudioProcessor::BusesProperties;

    // What the processor takes from the world, replaceable in tests; a field left empty takes
    // the production one.
    struct Environment {
        // Buses the processor declares (the host may apply another layout later).
        BusesProperties buses = defaultBuses();
        // Names of the attached arrays, in the device type's order (OrbPhon_list).
        std::function<std::vector<std::string>()> listArrays;
        // Opens the named array device without starting it; throws the std::string
        // "Unable to create device " + name when it cannot (AudioDevice).
        std::function<std::unique_ptr<DeviceInput>(const std::string& name)> openDevice;
        // Steady-clock nanoseconds, for the host-activity window of device supervision.
        std::function<std::int64_t()> nowNanos;
        // Runs a call later on the message thread (MessageManager::callAsync: dropped when no
        // message loop runs). The editor refreshes and updateGraph go through it.
        std::function<void(std::function<void()>)> postToMessageThread;
        // Builds the input chain of a kind (never ChainKind::none) for an order (standardChain).
        std::function<std::unique_ptr<PluginProc>(ChainKind kind, int order, ParPool& pool)> buildChain;
    };
    // Bus "1" a discrete 64-channel set (the framework has no 7th-order ambisonic set),
    // bus "2" ambisonic(4): 89 in and 89 out.
    static BusesProperties defaultBuses();
    // The production environment: OrbPhon_list, AudioDevice, std::chrono::steady_clock.
    static Environment productionEnvironment();
    // The chain classes: PluginRawInputRaw, PluginRawInputZuro2, HardwareInputRaw,
    // HardwareInputZuro2, HardwareInputZuroPre2; null for ChainKind::none.
    static std::unique_ptr<PluginProc> standardChain(ChainKind kind, int order, ParPool& pool);

    ZuroProcessor();
    explicit ZuroProcessor(Environment environment);
    ~ZuroProcessor() override;

    // --- the selection ---------------------------------------------------------------------
    // [message or host thread] Store a new selection and rebuild the chain when prepared;
    // each posts its editor refresh. Unchanged values do nothing. setInput normalises "" to
    // "none" and "DAW" to "none" below 84 inputs; setOrder refuses orders other than -1 and
    // 1..5; setGain ignores gains a state chunk may not hold (NaN, negative, above +50 dB) and
    // takes no graph lock.
    void setInput(std::string name);
    void setOrder(int newOrder);
    void setGain(float newGain);
    [[nodiscard]] std::string getInput() const;
    [[nodiscard]] int getOrder() const noexcept { return order.load(); }
    [[nodiscard]] float getGain() const noexcept { return gain.load(); }
    [[nodiscard]] Selection getSelection() const;
    // True when the input names an array device (not "DAW", "none" or "DAW ambisonic").
    [[nodiscard]] bool useHardwareInput() const;

    // --- for the editor's diagnostics (message thread) -------------------------------------
    // The pool whose event log the CPU plot reads.
    [[nodiscard]] ParPool& getParPool() noexcept { return parPool; }
    // Block duration of the prepared stream in seconds; 0 before the first preparation.
    [[nodiscard]] double blockSeconds() const;
    // Runs `visit` with the current chain (or null) while holding the graph mutex, if the
    // mutex is free now; returns false (without calling) when it is busy. What `visit` takes
    // from the chain (a tracker's snapshot, a shared Zuro) must not outlive the call unless
    // it is owned (shared_ptr) or copied. The host's audio callback only tries the same mutex
    // and is silent for a block it cannot take it: keep `visit` to a copy.
    bool tryWithChain(const std::function<void(PluginProc* chain)>& visit);

    // --- for the editor's input selector (message thread) ----------------------------------
    // Names of the attached arrays now, through the environment (OrbPhon_list in production).
    [[nodiscard]] std::vector<std::string> listArrays() const
    {
        return environment.listArrays ? environment.listArrays() : std::vector<std::string>{};
    }

    // --- framework overrides ---------------------------------------------------------------
    const juce::String getName() const override { return "orbiphon"; }
    void prepareToPlay(double sampleRate, int blockSize) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using Filter_AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& dest) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    // Equal input and output totals of at least 4 channels.
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

protected:
    // Takes on a layout, except in the Standalone, where every declared bus keeps its declared
    // layout (89 in, 89 out) and every other layout is refused: the framework's Standalone
    // player gives a processor the device's channel counts on its first buses and disables
    // every other bus, which would leave 64 channels each way, too few for "DAW" (84 capsules)
    // and "raw". A device with fewer channels than the buses reads silence from the missing
    // inputs and drops the missing outputs.
    bool applyBusLayouts(const BusesLayout& layouts) override;

private:
    // [message thread] Device supervision, every 200 ms while a device input is built
    // (plugin/DeviceSupervision.cpp). Runs inside `supervisionTimer`.
    void timerCallback();
    // The supervision timer, as a juce::Timer base would offer it [any thread].
    void startTimer(int milliseconds) { supervisionTimer.start(milliseconds); }
    void stopTimer() { supervisionTimer.stop(); }
    [[nodiscard]] bool isTimerRunning() const { return supervisionTimer.isRunning(); }

    // [under graphMutex] Replace the chain to match the selection and the stream format
    // (rate and host block size: the prepared ones, or those of the preparation under way),
    // and give the stubs the block length the chain is prepared for. On an
    // exception no chain is left, a prepared processor stays prepared (silent) and the
    // exception passes.
    void buildGraph(double sampleRate, int blockSize);
    // [under graphMutex] buildGraph with every exception reported on stderr and stopped: the
    // selection stays, the output is silent until the next change or preparation builds again.
    void rebuildReportingFailure(double sampleRate, int blockSize) noexcept;
    // [any thread but the audio thread] Stores the changed parts of a selection and rebuilds
    // the chain once when prepared; posts the refresh of each part that was asked to change.
    void changeSelection(std::optional<int> newOrder, std::optional<std::string> newInput);
    // [under graphMutex] The device's pushes held off while the graph changes; empty lock
    // when there is no device.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> quiesceDevice();
    // [audio thread, under graphMutex] Hands the host's rendering mode to the chain.
    void followNonRealtime(bool offline) noexcept override;
    // [under graphMutex] Replaces `chain` (its gain handed over under chainGainMutex).
    void installChain(std::unique_ptr<PluginProc> newChain);
    // [under graphMutex] Empties the FIFO of a device chain's tracker and restarts its clocks.
    void resetTracker();
    // [message thread, overflowTimer] Prints the chain's reblocking overflow lines.
    void reportOverflows();
    // Posts `refresh` to run on the message thread with the active editor, if the processor
    // and an editor still exist then.
    void postToEditor(void (EditorComponent::*refresh)());

    Environment environment;

    std::atomic<float> gain{1.0f};
    mutable std::mutex inputMutex;  // guards `input` only
    std::string input{"DAW"};
    std::atomic<std::int64_t> lastProcessBlockTime{0};
    std::atomic<std::int64_t> lastPrepareTime{0};
    bool buildingGraph = false;  // under graphMutex
    std::atomic<int> order{0};
    ParPool parPool;
    // Held while `chain` is replaced, while setGain hands the gain to it and while the
    // overflow report reads it: none of these may wait for the graph mutex.
    std::mutex chainGainMutex;
    std::unique_ptr<PluginProc> chain;    // under graphMutex (and chainGainMutex to replace)
    // Under graphMutex; set only on the message thread, whose quiet supervision turns read it
    // without the mutex.
    std::unique_ptr<DeviceInput> device;

    // Builds so far (raised under graphMutex): tells a rebuild from a kept chain. A quiet
    // supervision turn reads it without the mutex.
    std::atomic<std::uint64_t> graphGeneration{0};
    // [message thread] The build whose chain the device was linked to.
    std::uint64_t linkedGeneration = 0;
    // Block duration of the last preparation, for the editor's plots.
    std::atomic<double> preparedBlockSeconds{0.0};
    // Under graphMutex: the largest block the host prepared for. The graph may be prepared for
    // pieces of it (graphBlockFrames).
    int hostBlockFrames = 0;
    // The posted refreshes reach the processor only through this gate, closed by the
    // destructor (which may run on a host thread while the message thread runs a refresh).
    std::shared_ptr<EditorGate> editorGate;
    CallbackTimer supervisionTimer{[this] { timerCallback(); }};
    // Prints reblocking overflows off the audio thread.
    CallbackTimer overflowTimer{[this] { reportOverflows(); }};

    // --- the editor's plot source (editor/ProcessorPlotSource.cpp): reads `sink` under
    // graphMutex, and `chain` under chainGainMutex (a chain is destroyed only after it has been
    // swapped out under chainGainMutex, and the audio callback never takes that mutex)
    friend std::shared_ptr<PlotSource> processorPlotSource(ZuroProcessor& processor);

    // --- device supervision (plugin/DeviceSupervision.cpp) --------------------------------
    // A device is created, started and destroyed on the message thread without the graph
    // mutex (opening or closing a JACK client can block), and linked, unlinked and swapped
    // into `device` under it.
    // One turn of timerCallback for the input `name`; throws what opening the device throws.
    void superviseDevice(const std::string& name);
    // [graphMutex held by `lock`] Opens the named device, links it to the current chain and
    // starts it; leaves `lock` in either state.
    void openDevice(std::unique_lock<std::mutex>& lock, const std::string& name);
    // [graphMutex held by `lock`] Unlinks the device and takes it out of `device`, releases
    // `lock`, then destroys it.
    void closeDevice(std::unique_lock<std::mutex>& lock);
    // [graphMutex free] After a failure: closes the device and selects "none" unless the
    // user chose another input meanwhile. Never throws.
    void abandonDevice(const std::string& name) noexcept;
    // Whether processBlock ran within the last 8 host blocks.
    [[nodiscard]] bool hostActive() const;
    // [message thread, graphMutex free] True when the device still feeds the chain of the
    // build it was linked to, the host is active and the device delivers: a turn then has
    // nothing to do.
    [[nodiscard]] bool deviceRunsUndisturbed();

    friend class ZuroProcessorTestAccess;
};

}  // namespace tavrin
