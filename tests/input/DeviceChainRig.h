#pragma once
// A device-fed chain on the manual clock, between a fake device that plays it periods of
// `devicePeriod` frames and a host that asks for `hostN`-frame blocks: built, prepared, linked
// and started, as the device-path tests run it.

#include "ChainHost.h"
#include "FakeDevice.h"
#include "support/TrackerRig.h"

#include "graph/ParPool.h"
#include "input/PluginProc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace tavrin::test {

struct DeviceChainRig {
    using MakeChain = std::function<std::unique_ptr<PluginProc>(ParPool&, const TrackerClock&)>;

    DeviceChainRig(const MakeChain& make, double fs, int hostN, int outputs, int devicePeriod)
        : chain((clock.set(at(0.0)), make(pool, clock))), device(clock, {fs})
    {
        host.wire(*chain, false);
        host.prepare(fs, hostN, 0, outputs);
        device.running = fs;
        device.period = devicePeriod;
        device.link(chain->in);
        EXPECT_TRUE(device.start());
    }

    ParPool pool{64, 2};
    ManualClock clock;
    std::unique_ptr<PluginProc> chain;
    ChainHost host;
    FakeDevice device;
};

}  // namespace tavrin::test
