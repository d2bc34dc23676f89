#pragma once
// Host-fed raw chain: the 84 capsule signals from the host's input pass on, scaled by the
// chain's gain. in → Gain → out.

#include "graph/Gain.h"
#include "input/PluginProc.h"

namespace tavrin {

class PluginRawInputRaw : public PluginProc {
public:
    PluginRawInputRaw();
    ~PluginRawInputRaw() override = default;

    void setGain(float value) override { gain.targetGain.store(value, std::memory_order_relaxed); }
    [[nodiscard]] float getGain() const override { return gain.targetGain.load(std::memory_order_relaxed); }

    Gain gain;
};

}  // namespace tavrin
