// Device supervision: while a device input is selected, the processor opens the array's device
// once the host processes, feeds the device chain from it, and closes it again when the host
// stops, when a rebuild unlinked it, or when it stops delivering (then the input falls back to
// "none").
//
// Every close unlinks the device under the graph mutex, so its I/O thread no longer pushes into
// the chain, and destroys it only after the mutex is released: closing a JACK client can block,
// and under the mutex it would silence the host's audio and hold up prepareToPlay and the
// setters.

#include "plugin/ZuroProcessor.h"

#include "graph/buffertracker.h"

#include <exception>
#include <iostream>
#include <string>
#include <utility>

namespace tavrin {
namespace {

// [graphMutex held] Removes every link of the device, each under its quiesce mutex.
void unlinkAll(DeviceInput& device)
{
    while (!device.links.empty()) device.unlink(*device.links.front());
}

// The text of whatever left a turn, for the standard error stream.
std::string describe(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::string& text) {
        return text;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Device supervision failed";
    }
}

}  // namespace

void ZuroProcessor::timerCallback()
{
    // Nothing may escape into the event loop: a failure is reported and the input falls back.
    std::string name;
    try {
        name = getInput();
        superviseDevice(name);
        return;
    } catch (...) {
        std::cerr << describe(std::current_exception()) << "\n" << std::flush;
    }
    abandonDevice(name);
}

void ZuroProcessor::superviseDevice(const std::string& name)
{
    // Most turns find nothing to do, and need not touch the graph mutex for that: the audio
    // callback only tries it, so a turn holding it five times a second would now and then
    // silence a host block, and the chain's tracker, missing that request, would count the
    // host a block behind (a step it then slews off for some 45 s).
    if (deviceRunsUndisturbed()) return;
    std::unique_lock lock(graphMutex, std::try_to_lock);
    if (!lock.owns_lock() || buildingGraph) return;

    // A rebuild unlinked the device from the chain it fed.
    if (device && device->links.empty()) {
        closeDevice(lock);
        lock.lock();
    }
    if (!useHardwareInput()) {
        // The input changed to a non-device one: close what is left, then rest.
        if (device)
            closeDevice(lock);
        else
            stopTimer();
        return;
    }
    const bool active = sink.prepared && hostActive();
    if (device) {
        if (!active) {
            closeDevice(lock);
        } else if (device->isStalled()) {
            closeDevice(lock);
            abandonDevice(name);
        }
        return;
    }
    if (active) openDevice(lock, name);
}

void ZuroProcessor::openDevice(std::unique_lock<std::mutex>& lock, const std::string& name)
{
    PluginProc* const target = chain.get();
    BufferTracker* const tracker = target != nullptr ? target->getBufferTracker() : nullptr;
    // No tracker: the chain is still a host-fed one (the setter stores the device name before
    // its rebuild), and a device pushing into it would race the host's own pushes.
    if (tracker == nullptr) return;
    tracker->resetTimers();
    const std::uint64_t generation = graphGeneration;
    lock.unlock();

    std::unique_ptr<DeviceInput> opened = environment.openDevice(name);
    if (!opened) throw std::string("Unable to create device " + name);

    // While the mutex was free the chain may have been rebuilt or removed (a new chain may
    // even sit at the old one's address), the input changed or the host released.
    lock.lock();
    if (graphGeneration != generation || chain.get() != target || !sink.prepared || device || getInput() != name) {
        lock.unlock();
        return;  // `opened` closes outside the mutex; the next turn tries again
    }
    opened->link(target->in);
    linkedGeneration = generation;
    DeviceInput* const starting = opened.get();
    device = std::move(opened);
    lock.unlock();

    const std::int64_t preparedAt = lastPrepareTime.load();
    const bool started = starting->start();

    lock.lock();
    const bool graphChanged = preparedAt != lastPrepareTime.load() || starting->links.empty();
    if (started && !graphChanged) return;  // running: it pushes into the chain on its own thread
    closeDevice(lock);
    // A re-prepare or rebuild during the start leaves the selection alone: the next turn opens
    // the device for the new graph.
    if (!started && !graphChanged) throw std::string("Unable to start " + name);
}

void ZuroProcessor::closeDevice(std::unique_lock<std::mutex>& lock)
{
    std::unique_ptr<DeviceInput> closing = std::move(device);
    if (closing) unlinkAll(*closing);
    lock.unlock();
    closing.reset();
}

void ZuroProcessor::abandonDevice(const std::string& name) noexcept
{
    try {
        std::unique_lock lock(graphMutex);
        closeDevice(lock);
        if (name.empty() || getInput() == name) setInput("none");
    } catch (...) {
        std::cerr << describe(std::current_exception()) << "\n" << std::flush;
    }
}

bool ZuroProcessor::deviceRunsUndisturbed()
{
    // Only this thread sets `device` (the destructor closes the timer first), so it reads it
    // without the mutex; a rebuild, the one thing that unlinks the device elsewhere, raises
    // the generation.
    return device && linkedGeneration == graphGeneration.load() && useHardwareInput() &&
           sink.prepared.load(std::memory_order_acquire) && hostActive() && !device->isStalled();
}

bool ZuroProcessor::hostActive() const
{
    const std::int64_t last = lastProcessBlockTime.load();
    if (last == 0) return false;
    const double window = static_cast<double>(8 * getBlockSize()) / getSampleRate();
    return static_cast<double>(environment.nowNanos() - last) * 1e-9 < window;
}

}  // namespace tavrin
