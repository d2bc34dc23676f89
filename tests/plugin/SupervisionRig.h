#pragma once
// A processor whose array devices are fakes and whose clock the test moves, for driving device
// supervision turn by turn. Every fake device records how it ended: a device destroyed while
// still linked, or while the graph mutex was held, is a fault the tests look for.

#include "plugin/ZuroProcessor.h"
#include "tests/input/FakeDevice.h"
#include "tests/support/TrackerRig.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavrin {

class ZuroProcessorTestAccess {
public:
    static void turn(ZuroProcessor& p) { p.timerCallback(); }
    static DeviceInput* device(ZuroProcessor& p) { return p.device.get(); }
    static PluginProc* chain(ZuroProcessor& p) { return p.chain.get(); }
    static bool timerRunning(ZuroProcessor& p) { return p.isTimerRunning(); }
    static std::mutex& graphMutex(ZuroProcessor& p) { return p.graphMutex; }
    // What setInput stores before it takes the graph mutex for its rebuild.
    static void storeInputOnly(ZuroProcessor& p, const std::string& name)
    {
        const std::lock_guard lock(p.inputMutex);
        p.input = name;
    }
};

namespace test {

using Access = ZuroProcessorTestAccess;

inline const std::string arrayName = "orbiphon 0a1b2c";

// Whether another thread could take `mutex` now (a thread may not try a mutex it holds).
inline bool heldByAnyone(std::mutex& mutex)
{
    return std::async(std::launch::async, [&mutex] {
               if (!mutex.try_lock()) return true;
               mutex.unlock();
               return false;
           }).get();
}

struct DeviceFates {
    int created = 0;
    int started = 0;
    int destroyed = 0;
    int destroyedLinked = 0;
    int destroyedUnderGraphMutex = 0;
};

class SupervisionRig;

class SupervisedDevice : public FakeDevice {
public:
    explicit SupervisedDevice(SupervisionRig& rig);
    ~SupervisedDevice() override;

protected:
    void startDevice() override;

private:
    SupervisionRig& rig;
};

class SupervisionRig {
public:
    static constexpr double defaultRate = 48000.0;
    static constexpr int defaultBlock = 256;

    // A processor at 89 in and 89 out whose one attached array is `arrayName`, at `order`.
    explicit SupervisionRig(int order = -1)
    {
        ZuroProcessor::Environment environment;
        environment.listArrays = [] { return std::vector<std::string>{arrayName}; };
        environment.openDevice = [this](const std::string& name) { return open(name); };
        environment.nowNanos = [this] { return nowNanos.load(); };
        environment.postToMessageThread = [](std::function<void()>) {};
        processor = std::make_unique<ZuroProcessor>(std::move(environment));
        processor->setOrder(order);
    }
    ~SupervisionRig()
    {
        processor.reset();
    }

    void prepare(double rate = defaultRate, int block = defaultBlock)
    {
        processor->setRateAndBufferSizeDetails(rate, block);
        processor->prepareToPlay(rate, block);
    }
    // One host callback of the prepared size, at the rig's current time.
    void hostBlock()
    {
        juce::AudioBuffer<float> buffer(processor->getTotalNumInputChannels(), processor->getBlockSize());
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
    }
    void advanceMs(double ms) { nowNanos += static_cast<std::int64_t>(ms * 1e6); }
    void turn() { Access::turn(*processor); }

    [[nodiscard]] SupervisedDevice* device() const
    {
        return dynamic_cast<SupervisedDevice*>(Access::device(*processor));
    }
    [[nodiscard]] PluginProc* chain() const { return Access::chain(*processor); }
    [[nodiscard]] bool timerRunning() const { return Access::timerRunning(*processor); }
    // The device is linked to the current chain's input port and nothing else.
    [[nodiscard]] bool deviceFeedsChain() const
    {
        const DeviceInput* d = Access::device(*processor);
        return d != nullptr && chain() != nullptr && d->links.size() == 1 && d->links.front() == &chain()->in;
    }
    // Every device ended unlinked and outside the graph mutex.
    [[nodiscard]] bool everyDeviceClosedCleanly() const
    {
        return fates.destroyedLinked == 0 && fates.destroyedUnderGraphMutex == 0;
    }

    // What the next openings do.
    std::function<void(const std::string& name)> onOpen;  // runs before the device exists; may throw
    std::function<void()> onStart;                        // runs inside the device's start
    std::vector<double> offeredRates{44100.0, 48000.0, 96000.0};
    double runningRate = defaultRate;
    bool opens = true;

    DeviceFates fates;
    ManualClock deviceClock;
    std::atomic<std::int64_t> nowNanos{1'000'000'000'000};
    std::unique_ptr<ZuroProcessor> processor;

private:
    std::unique_ptr<DeviceInput> open(const std::string& name)
    {
        if (onOpen) onOpen(name);
        auto made = std::make_unique<SupervisedDevice>(*this);
        made->rates = offeredRates;
        made->running = runningRate;
        made->opens = opens;
        return made;
    }

    juce::ScopedJuceInitialiser_GUI juce;
};

inline SupervisedDevice::SupervisedDevice(SupervisionRig& rig) : FakeDevice(rig.deviceClock), rig(rig)
{
    ++rig.fates.created;
}

inline SupervisedDevice::~SupervisedDevice()
{
    ++rig.fates.destroyed;
    if (!links.empty()) ++rig.fates.destroyedLinked;
    if (rig.processor && heldByAnyone(Access::graphMutex(*rig.processor))) ++rig.fates.destroyedUnderGraphMutex;
}

inline void SupervisedDevice::startDevice()
{
    ++rig.fates.started;
    if (rig.onStart) rig.onStart();
    FakeDevice::startDevice();
}

}  // namespace test
}  // namespace tavrin
