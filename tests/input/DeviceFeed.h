#pragma once
// A device-fed chain driven on a manual clock: the device delivers blocks of n frames at its
// rate, each stamped with the time its last frame arrived, into the chain's `in`; the host pulls
// one block per host period. A host request that waits for late data lets the device deliver
// up to the request's deadline, as real time would.

#include "ChainHost.h"
#include "support/TrackerRig.h"

#include "graph/Filter.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace tavrin::test {

class DeviceFeed {
public:
    // `sample(frame, channel)`: the device stream, 84 channels.
    DeviceFeed(Filter& chain, ManualClock& clock, double deviceFs, int deviceN,
               std::function<float(std::int64_t, int)> sample, int channels = 84)
        : chain(chain), clock(clock), deviceFs(deviceFs), deviceN(deviceN), channels(channels), sample(std::move(sample)),
          block(static_cast<std::size_t>(deviceN) * static_cast<std::size_t>(channels))
    {
        clock.whileWaiting = [this](TimePoint deadline) {
            const bool delivered = deliverUntil(deadline);
            this->clock.set(deadline);
            return delivered ? std::cv_status::no_timeout : std::cv_status::timeout;
        };
    }
    ~DeviceFeed() { clock.whileWaiting = nullptr; }

    // Time the next device block's last frame arrives.
    [[nodiscard]] TimePoint nextDeviceTime() const
    {
        return at(static_cast<double>(blocks + 1) * deviceN / deviceFs);
    }
    // Delivers every device block due by `t`; true when one was delivered.
    bool deliverUntil(TimePoint t)
    {
        bool any = false;
        while (nextDeviceTime() <= t) {
            deliverOne();
            any = true;
        }
        return any;
    }
    void deliverOne()
    {
        const TimePoint t = nextDeviceTime();
        for (int f = 0; f < deviceN; ++f)
            for (int c = 0; c < channels; ++c)
                block[static_cast<std::size_t>(f * channels + c)] = sample(blocks * deviceN + f, c);
        clock.set(t);
        chain.in.timestamp(t, nullptr);
        chain.in.audio({block.data(), {static_cast<std::size_t>(deviceN), static_cast<std::size_t>(channels)}}, nullptr);
        ++blocks;
    }

    // Runs host periods of hostN frames at hostFs (host period j at (j + 1) · hostN / hostFs plus
    // `hostOffset` seconds) for `hostBlocks` periods; appends each output block to `output`.
    void run(ChainHost& host, double hostFs, int hostN, int hostBlocks, std::vector<float>& output,
             double hostOffset = 0.0005)
    {
        for (int j = 0; j < hostBlocks; ++j, ++hostPeriods) {
            const TimePoint t = at(static_cast<double>(hostPeriods + 1) * hostN / hostFs + hostOffset);
            deliverUntil(t);
            clock.set(t);
            const mtrixref<float, 2> out = host.process(nullptr, hostN);
            output.insert(output.end(), out.data, out.data + out.size());
            if (out.size() < static_cast<std::size_t>(hostN) * static_cast<std::size_t>(host.sink.nch))
                output.resize(output.size() + static_cast<std::size_t>(hostN) * static_cast<std::size_t>(host.sink.nch) -
                              out.size());
        }
    }

    Filter& chain;
    ManualClock& clock;
    double deviceFs;
    int deviceN;
    int channels;
    std::function<float(std::int64_t, int)> sample;
    std::vector<float> block;
    std::int64_t blocks = 0;
    std::int64_t hostPeriods = 0;
};

}  // namespace tavrin::test
