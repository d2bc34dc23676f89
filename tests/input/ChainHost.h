#pragma once
// The host side of an input chain without the framework: the host bridge's two stubs and its
// order of work. `prepare` hands rate, block length and channel counts to the stubs and
// prepares from `sink`; `process` pushes one interleaved host block into `source` (host-fed
// chains), pulls one host block's duration when nothing arrived at `sink`, and returns the
// output block.

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/Filter.h"
#include "graph/connect.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace tavrin::test {

class ChainHost {
public:
    // Links `chain` between the stubs (or only to `sink`, for a chain fed by a device).
    void wire(Filter& chain, bool fedFromHost)
    {
        if (fedFromHost) connect(source, chain);
        connect(chain, sink);
    }

    void prepare(double fs, int n, int inputs, int outputs)
    {
        if (sink.prepared) release();
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(inputs, nullptr);
        sink.setFs(fs, nullptr);
        sink.setN(n, nullptr);
        sink.setNch(outputs, nullptr);
        sink.prepare(nullptr);
    }

    void release()
    {
        sink.prepared = false;
        for (std::size_t i = 0; i < sink.links.size(); ++i) sink.links[i]->release(&sink);
    }

    // One host block of `frames` frames (`input` interleaved, source.nch channels; ignored when
    // the chain is not fed by the host). The view stays valid until the next block.
    mtrixref<float, 2> process(const float* input, int frames)
    {
        sink.clearReceived();
        if (!source.links.empty() && input != nullptr) {
            const auto count = static_cast<std::size_t>(frames) * static_cast<std::size_t>(source.nch);
            std::copy_n(input, count, source.buffer.begin());
            source.audio({source.buffer.data(), {static_cast<std::size_t>(frames), static_cast<std::size_t>(source.nch)}},
                         nullptr);
            if (afterPush) afterPush();
        }
        if (sink.block.empty()) {
            const double seconds = frames / sink.fs;
            for (std::size_t i = 0; i < sink.links.size(); ++i) sink.links[i]->requestAudio(seconds, &sink);
        }
        return sink.block;
    }

    AudioSource source;
    AudioSink sink;
    // Runs between the push and the pull of a host-fed block.
    std::function<void()> afterPush;
};

}  // namespace tavrin::test
