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
// Locks, in the order they may nest: graphMutex, then chainGainMutex or inputMutex (never
// both); AudioDevice::listmutex and a device's quiesce mutex only inside graphMutex.

#include "graph/ParPool.h"
#include "input/DeviceInput.h"
#include "input/PluginProc.h"
#include "plugin/Filter_AudioProcessor.h"
#include "plugin/StateChunk.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {

class EditorComponent;

class ZuroProcessor : public Filter_AudioProcessor, private juce::Timer {
public:
    // What the processor takes from the world, replaceable in tests.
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
    };
    // Bus "1" a discrete 64-channel set (the framework has no 7th-order ambisonic set),
    // bus "2" ambisonic(4): 89 in and 89 out.
    static BusesProperties defaultBuses();
    // The production environment: OrbPhon_list, AudioDevice, std::chrono::steady_clock.
    static Environment productionEnvironment();

    ZuroProcessor();
    explicit ZuroProcessor(Environment environment);
    ~ZuroProcessor() override;

    // --- the selection ---------------------------------------------------------------------
    // [message or host thread] Store a new selection and rebuild the chain when prepared;
    // each posts its editor refresh. Unchanged values do nothing. setInput normalises "" to
    // "none" and "DAW" to "none" below 84 inputs; setOrder refuses orders other than -1 and
    // 1..5; setGain ignores NaN and takes no graph lock.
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
    // it is owned (shared_ptr) or copied.
    bool tryWithChain(const std::function<void(PluginProc* chain)>& visit);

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

private:
    // [message thread] Device supervision, every 200 ms while a device input is built
    // (plugin/DeviceSupervision.cpp).
    void timerCallback() override;

    // [under graphMutex] Replace the chain to match the selection and stream format.
    void buildGraph();

    Environment environment;

    std::atomic<float> gain{1.0f};
    mutable std::mutex inputMutex;  // guards `input` only
    std::string input{"DAW"};
    std::atomic<std::int64_t> lastProcessBlockTime{0};
    std::atomic<std::int64_t> lastPrepareTime{0};
    bool buildingGraph = false;  // under graphMutex
    std::atomic<int> order{0};
    ParPool parPool;
    // Held while `chain` is replaced and while setGain hands the gain to it.
    std::mutex chainGainMutex;
    std::unique_ptr<PluginProc> chain;    // under graphMutex (and chainGainMutex to replace)
    std::unique_ptr<DeviceInput> device;  // under graphMutex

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

    friend class ZuroProcessorTestAccess;
};

}  // namespace tavrin
