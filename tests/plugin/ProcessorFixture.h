/*
 * Gives tests a way into ZuroProcessor and a world to run it in. ZuroProcessorTestAccess reads or
 * sets private state: the chain, the graph generation, the sink's preparation and the device. It
 * takes the graph mutex wherever that state is guarded. World builds a ZuroProcessor::Environment
 * whose callbacks point back at the World. Listing arrays can be made to throw, opening a device
 * always throws, and posted calls queue until runPosted runs them on the caller's thread. Chain
 * building can be made to fail before it hands over to the standard chain, so a World must outlive
 * every processor built from its environment.
 */
#pragma once
// The processor's world for tests: attached arrays, posted calls kept until a test runs them,
// a chain factory that can be made to fail, and a look at the processor's insides.

#include "input/HardwareInputRaw.h"
#include "input/HardwareInputZuro2.h"
#include "input/HardwareInputZuroPre2.h"
#include "input/PluginRawInputRaw.h"
#include "input/PluginRawInputZuro2.h"
#include "plugin/ZuroProcessor.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <string>
#include <vector>

namespace tavrin {

// Static helpers that reach private members. The ones that take graphMutex block until any rebuild
// or preparation holding it is done.
class ZuroProcessorTestAccess {
public:
    // [test thread, no other thread changing the graph]
    static PluginProc* chain(ZuroProcessor& processor) { return processor.chain.get(); }
    // Read under the graph mutex, so the count is never taken while a rebuild is only half done.
    static std::uint64_t builds(ZuroProcessor& processor)
    {
        const std::lock_guard lock(processor.graphMutex);
        return processor.graphGeneration;
    }
    // The sink's prepared flag is atomic and is read without the lock, unlike the block size
    // below.
    static bool prepared(const ZuroProcessor& processor) { return processor.sink.prepared.load(); }
    static int preparedBlock(ZuroProcessor& processor)
    {
        const std::lock_guard lock(processor.graphMutex);
        return processor.sink.n;
    }
    static bool supervising(const ZuroProcessor& processor) { return processor.isTimerRunning(); }
    static std::mutex& graphMutex(ZuroProcessor& processor) { return processor.graphMutex; }
    // Hands the processor an opened device and links it to the chain, as supervision does.
    static void attachDevice(ZuroProcessor& processor, std::unique_ptr<DeviceInput> device)
    {
        // The lock keeps the device swap and the link from interleaving with a rebuild. With no
        // chain, the device is held but stays unlinked.
        const std::lock_guard lock(processor.graphMutex);
        processor.device = std::move(device);
        if (processor.chain) processor.device->link(processor.chain->in);
    }
    static DeviceInput* device(ZuroProcessor& processor) { return processor.device.get(); }
};

namespace test {

using Access = ZuroProcessorTestAccess;

// Which of the chain classes `chain` is.
inline ChainKind kindOf(PluginProc* chain)
{
    // An unrecognised non-null chain throws logic_error rather than passing as none. The order of
    // the casts matters only if one chain class derives from another.
    if (chain == nullptr) return ChainKind::none;
    if (dynamic_cast<PluginRawInputRaw*>(chain) != nullptr) return ChainKind::pluginRawInputRaw;
    if (dynamic_cast<PluginRawInputZuro2*>(chain) != nullptr) return ChainKind::pluginRawInputZuro2;
    if (dynamic_cast<HardwareInputRaw*>(chain) != nullptr) return ChainKind::hardwareInputRaw;
    if (dynamic_cast<HardwareInputZuroPre2*>(chain) != nullptr) return ChainKind::hardwareInputZuroPre2;
    if (dynamic_cast<HardwareInputZuro2*>(chain) != nullptr) return ChainKind::hardwareInputZuro2;
    throw std::logic_error("unknown chain class");
}

inline const char* nameOf(ChainKind kind)
{
    switch (kind) {
    case ChainKind::none: return "none";
    case ChainKind::pluginRawInputRaw: return "PluginRawInputRaw";
    case ChainKind::pluginRawInputZuro2: return "PluginRawInputZuro2";
    case ChainKind::hardwareInputRaw: return "HardwareInputRaw";
    case ChainKind::hardwareInputZuro2: return "HardwareInputZuro2";
    case ChainKind::hardwareInputZuroPre2: return "HardwareInputZuroPre2";
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to
    // ChainKind.
    return "?";
}

// One discrete bus each way.
inline ZuroProcessor::BusesProperties discreteBuses(int inputs, int outputs)
{
    // Both buses are named "1" and are enabled by default.
    return ZuroProcessor::BusesProperties()
        .withInput("1", juce::AudioChannelSet::discreteChannels(inputs), true)
        .withOutput("1", juce::AudioChannelSet::discreteChannels(outputs), true);
}

inline const std::string arrayName = "orbiphon 1a2b3c";

// Outlives every processor made from it.
class World {
public:
    explicit World(std::vector<std::string> attachedArrays = {}) : arrays(std::move(attachedArrays)) {}

    ZuroProcessor::Environment environment(ZuroProcessor::BusesProperties buses = ZuroProcessor::defaultBuses())
    {
        ZuroProcessor::Environment environment;
        environment.buses = std::move(buses);
        // Captures this, so listing reads arrays and listingFails when it is called. A test may
        // change either after the environment is made.
        environment.listArrays = [this] {
            if (listingFails) throw std::runtime_error("no device type");
            return arrays;
        };
        // Always throws a std::string, so every open fails with that text unless a test replaces
        // openDevice.
        environment.openDevice = [](const std::string& name) -> std::unique_ptr<DeviceInput> {
            throw "Unable to create device " + name;
        };
        // Posting only queues under the mutex. Nothing runs until runPosted, and dropPosted
        // discards the queue.
        environment.postToMessageThread = [this](std::function<void()> call) {
            const std::lock_guard lock(mutex);
            posted.push_back(std::move(call));
        };
        environment.buildChain = [this](ChainKind kind, int order, ParPool& pool) {
            // While failBuilding is set, every build throws a system_error carrying
            // resource_unavailable_try_again, the error code std::thread's constructor reports on
            // failure.
            if (failBuilding.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                             "thread constructor failed");
            return ZuroProcessor::standardChain(kind, order, pool);
        };
        return environment;
    }

    // Calls posted and not yet run.
    std::size_t pending()
    {
        const std::lock_guard lock(mutex);
        return posted.size();
    }
    // Runs the posted calls on this thread, as the message loop would; returns how many.
    std::size_t runPosted()
    {
        // The queue is swapped out under the lock and the calls run outside it. A call may
        // therefore post more calls without deadlocking, and those wait for the next runPosted.
        std::vector<std::function<void()>> calls;
        {
            const std::lock_guard lock(mutex);
            calls.swap(posted);
        }
        for (auto& call : calls) call();
        return calls.size();
    }
    void dropPosted()
    {
        const std::lock_guard lock(mutex);
        posted.clear();
    }

    std::vector<std::string> arrays;
    bool listingFails = false;
    std::atomic<bool> failBuilding{false};

private:
    std::mutex mutex;
    std::vector<std::function<void()>> posted;
};

// As a host wrapper prepares.
inline void prepare(ZuroProcessor& processor, double sampleRate, int blockSize)
{
    // The rate and block size are set first, so getSampleRate and getBlockSize already return the
    // new values inside prepareToPlay.
    processor.setRateAndBufferSizeDetails(sampleRate, blockSize);
    processor.prepareToPlay(sampleRate, blockSize);
}

}  // namespace test
}  // namespace tavrin
