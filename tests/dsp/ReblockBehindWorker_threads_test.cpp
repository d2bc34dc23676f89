// The host-fed arrangement with its worker thread: host blocks → ThreadFilter (worker) → 4 ms
// reblocking → pull-mode Reblock answering the host. The worker is held at a gate for a number
// of host blocks, as a missed deadline would hold it; the output must come back to the primed
// delay afterwards, with the silence put in for the held hops paid for by dropping them (or
// standing in for what the worker's ring refused). Each block waits for the worker except
// during the hold, so nothing depends on speed.

#include "dsp/PeriodReblock.h"
#include "dsp/Reblock.h"
#include "graph/BlockRequests.h"
#include "graph/ThreadFilter.h"
#include "graph/connect.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <vector>

namespace tavrin {
namespace {

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Passes blocks on; once armed, holds the pushing thread at the next block until opened.
class Gate : public Filter {
public:
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        if (armed.exchange(false)) {
            held = true;
            open.wait(false);
        }
        out.audio(block, this);
    }
    void close()
    {
        open = false;
        armed = true;
    }
    void release()
    {
        open = true;
        open.notify_all();
    }
    std::atomic<bool> armed{false};
    std::atomic<bool> held{false};
    std::atomic<bool> open{true};
};

constexpr double fs = 48000.0;
constexpr int hostN = 64;
constexpr int channels = 2;

struct Rig {
    explicit Rig(int prime)
    {
        connect(source, worker);
        connect(worker, hops);
        connect(hops, gate);
        connect(gate, requests);
        connect(requests, output);
        connect(output, sink);
        output.primeFrames = prime;
        output.askUpstream = false;
        output.upstreamLostFrames = &worker.droppedFrames();
        source.setFs(fs, nullptr);
        source.setN(hostN, nullptr);
        source.setNch(channels, nullptr);
        sink.setFs(fs, nullptr);
        sink.setN(hostN, nullptr);
        sink.setNch(channels, nullptr);
        sink.prepare(nullptr);
        worker.startThread();
    }
    ~Rig() { worker.stopThread(); }
    bool drained() const { return worker.sampleFifo.readable() == 0; }
    void request(std::size_t frames)
    {
        for (auto* link : sink.links) link->requestAudio(static_cast<double>(frames) / fs, &sink);
    }

    AudioSource source;
    ThreadFilter worker{nullptr};
    PeriodReblock hops{0.004f};
    Gate gate;
    BlockRequests requests;
    Reblock output{true, 0};
    test::BlockCollector sink;
};

TEST(ReblockBehindWorker, AHeldWorkerCostsAGapAndTheDelayReturnsToThePriming)
{
    struct Case {
        int heldBlocks;  // further host blocks the worker is held for
        bool gap;
        bool ringOverflows;
    };
    // One block late is within the priming; the worker's ring holds 20 ms (15 blocks of 64
    // frames), so 60 blocks overflow it.
    for (const Case c : {Case{1, false, false}, Case{16, true, false}, Case{60, true, true}}) {
        const std::uint32_t seed = 41 + static_cast<std::uint32_t>(c.heldBlocks);
        std::printf("held for %d host blocks: block-size seed %u\n", c.heldBlocks, seed);
        // As the host-fed chain primes its output (less the hop its overlap-add holds back): a
        // request may need up to H - 1 frames of a hop not yet complete, and the worker may take
        // a hop's time from the start of the host block that completes one.
        constexpr int hop = 192;
        constexpr int prime = hop - 1 + hop + hostN - 1;
        Rig rig(prime);
        ASSERT_EQ(rig.hops.out.n, hop);

        std::mt19937 random(seed);
        std::uniform_int_distribution<int> size(1, hostN);
        constexpr std::size_t total = 16000;
        std::vector<float> block(static_cast<std::size_t>(hostN) * channels);
        std::vector<float> output;
        std::size_t at = 0;
        bool holding = false;
        int holdLeft = 0;
        for (int call = 0; at + hostN <= total; ++call) {
            const auto frames = static_cast<std::size_t>(call == 0 ? hostN : size(random));
            for (std::size_t f = 0; f < frames; ++f) {
                block[f * channels] = static_cast<float>(at + f + 1);
                block[f * channels + 1] = -static_cast<float>(at + f + 1);
            }
            if (call == 40) rig.gate.close();
            rig.source.audio({block.data(), {frames, channels}}, nullptr);
            at += frames;
            if (holding && --holdLeft == 0) {
                holding = false;
                rig.gate.held = false;
                rig.gate.release();
            }
            if (!holding) {
                ASSERT_TRUE(waitFor([&] { return rig.drained() || rig.gate.held; }));
                if (rig.gate.held) {
                    holding = true;
                    holdLeft = c.heldBlocks;
                }
            }
            rig.sink.samples.clear();
            rig.request(frames);
            ASSERT_GE(rig.sink.samples.size(), frames * channels);
            output.insert(output.end(), rig.sink.samples.begin(),
                          rig.sink.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels));
        }
        rig.worker.stopThread();

        const std::size_t frames = output.size() / channels;
        std::size_t silent = 0;
        std::size_t misplaced = 0;
        std::size_t lastWrong = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const float expected = i < static_cast<std::size_t>(prime) ? 0.0f : static_cast<float>(i - prime + 1);
            const float got = output[i * channels];
            ASSERT_EQ(output[i * channels + 1], -got) << "torn frame " << i;
            if (got == expected) continue;
            lastWrong = i;
            if (got == 0.0f)
                ++silent;
            else
                ++misplaced;
        }
        const std::uint64_t silenced = rig.output.silencedFrames();
        const std::uint64_t lost = rig.worker.droppedFrames().load();
        std::printf("silenced %llu, late frames dropped %llu, lost %llu, misplaced %zu, last wrong frame %zu of %zu\n",
                    static_cast<unsigned long long>(silenced),
                    static_cast<unsigned long long>(rig.output.droppedLateFrames()),
                    static_cast<unsigned long long>(lost), misplaced, lastWrong, frames);
        EXPECT_EQ(silenced > 0, c.gap);
        EXPECT_LE(silenced, static_cast<std::uint64_t>((c.heldBlocks + 1) * hostN + hop));
        EXPECT_EQ(rig.output.droppedLateFrames() + lost, silenced) << "every frame of silence accounted for";
        EXPECT_EQ(lost > 0, c.ringOverflows);
        EXPECT_LE(silent, silenced);
        // The first late hop finds the output still behind and is kept; frames still inside the
        // reblocking when the ring refused the rest come after the gap.
        EXPECT_LE(misplaced, static_cast<std::size_t>(c.gap ? hop : 0) + (c.ringOverflows ? hop : 0));
        EXPECT_LT(lastWrong, frames / 2) << "the delay is back to the priming";
    }
}

}  // namespace
}  // namespace tavrin
