// Builds a small chain (source -> container of two delaying filters -> sink), prepares it at
// 48 kHz with 84 channels, pushes a second of blocks through and prints what arrived.

#include "graph/ContainerFilter.h"
#include "graph/connect.h"
#include "graph/route.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace {

// Transparent filter that reports a fixed delay and scales the block in place.
class ScaleFilter : public tavrin::Filter {
public:
    ScaleFilter(float gain, double latencySeconds) : gain(gain), latencySeconds(latencySeconds) {}
    // Reports the fixed delay in seconds; main sums these along the route, so first and second add
    // 0.004 and 0.001 where the route passes them.
    std::optional<double> getLatency() const override { return latencySeconds; }
    void audio(tavrin::mtrixref<float, 2> block, tavrin::AudioNodeBase* caller) override
    {
        // Only blocks that fromInput accepts are scaled; every block is then handed on to
        // Filter::audio.
        if (fromInput(caller))
            for (std::size_t i = 0; i < block.size(); ++i) block.data[i] *= gain;
        Filter::audio(block, caller);
    }

private:
    float gain;
    double latencySeconds;
};

class DemoChain : public tavrin::ContainerFilter {
public:
    DemoChain()
    {
        // Wires the container's in through first and second to out, so a block passing both is
        // scaled by 0.5 x 0.5 = 0.25.
        tavrin::connect(in, first);
        tavrin::connect(first, second);
        tavrin::connect(second, out);
    }

private:
    ScaleFilter first{0.5f, 0.004};
    ScaleFilter second{0.5f, 0.001};
};

}  // namespace

int main()
{
    constexpr int channels = 84;
    constexpr int frames = 192;
    constexpr double rate = 48000.0;

    tavrin::AudioSource source;
    tavrin::AudioSink sink;
    auto chain = std::make_unique<DemoChain>();
    tavrin::connect(source, *chain);
    tavrin::connect(*chain, sink);
    source.setFs(rate, nullptr);
    source.setN(frames, nullptr);
    source.setNch(channels, nullptr);
    source.prepare(nullptr);

    double energy = 0.0;
    int blocks = 0;
    // static_cast<int>(48000.0) / 192 = 250 blocks, one second of audio.
    for (int b = 0; b < static_cast<int>(rate) / frames; ++b) {
        // Every channel gets the same 1 kHz sine, interleaved frame by frame at index f * channels
        // + c. The phase counts from b * frames + f, so it continues across blocks.
        for (int f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c)
                source.buffer[static_cast<std::size_t>(f * channels + c)] =
                    static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * (b * frames + f) / rate));
        source.push();
        ++blocks;
        // Sums the squares of whatever the sink holds after each push; the RMS below divides by
        // 250 x 192 x 84 samples.
        for (std::size_t i = 0; i < sink.block.size(); ++i) energy += sink.block.data[i] * sink.block.data[i];
    }

    const auto path = tavrin::route(source, sink, nullptr);
    double latency = 0.0;
    // Nodes that report no latency count as zero.
    for (auto* node : path) latency += node->getLatency().value_or(0.0);
    std::printf("graph demo: %d blocks of %d frames x %d channels at %.0f Hz\n", blocks, frames, sink.nch, sink.fs);
    std::printf("route: %zu nodes, latency %.4f s\n", path.size(), latency);
    std::printf("output RMS %.4f (input RMS 0.7071, chain gain 0.25)\n",
                std::sqrt(energy / (static_cast<double>(blocks) * frames * channels)));
    // Exits with 1 when the sink's channel count is not the 84 the source was given.
    return sink.nch == channels ? 0 : 1;
}
