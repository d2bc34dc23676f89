// The host-fed arrangement with its worker thread: host blocks → ThreadFilter (worker) → 4 ms
// reblocking → pull-mode Reblock answering the host. The worker is held at a gate for a number
// of host blocks, as a missed deadline would hold it. The output is judged frame by frame
// against what the arrangement gives without a worker (the input delayed by the priming): each
// frame must be that frame or silence, the silence put in for the held hops is paid for by
// dropping them, and what the worker's ring refused comes through as silence in its place.
// Each block waits for the worker except during the hold, so nothing depends on speed.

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

constexpr int channels = 2;
// A small ring for the worker, so that the longest holds overflow it.
constexpr float ringSeconds = 0.02f;

struct Rig {
    Rig(double fs, int hostN) : fs(fs)
    {
        connect(source, worker);
        connect(worker, hops);
        connect(hops, gate);
        connect(gate, requests);
        connect(requests, output);
        connect(output, sink);
        output.askUpstream = false;
        worker.bufferSeconds = ringSeconds;
        source.setFs(fs, nullptr);
        source.setN(hostN, nullptr);
        source.setNch(channels, nullptr);
        sink.setFs(fs, nullptr);
        sink.setN(hostN, nullptr);
        sink.setNch(channels, nullptr);
        // As the host-fed chain primes its output (less the hop its overlap-add holds back): a
        // request may need up to H - 1 frames of a hop not yet complete, and the worker may take
        // a hop's time from the start of the host block that completes one.
        const int hop = hops.out.n;
        output.primeFrames = hop - 1 + hop + hostN - 1;
        sink.prepare(nullptr);
        worker.startThread();
    }
    ~Rig() { worker.stopThread(); }
    bool drained() const { return worker.sampleFifo.readable() == 0; }
    void request(std::size_t frames)
    {
        for (auto* link : sink.links) link->requestAudio(static_cast<double>(frames) / fs, &sink);
    }

    double fs;
    AudioSource source;
    ThreadFilter worker{nullptr};
    PeriodReblock hops{0.004f};
    Gate gate;
    BlockRequests requests;
    Reblock output{true, 0};
    test::BlockCollector sink;
};

TEST(ReblockBehindWorker, AHeldWorkerCostsOnlySilenceInPlaceOfTheFramesItWasLateFor)
{
    struct Case {
        double fs;
        int hostN;
        int heldBlocks;  // further host blocks the worker is held for
    };
    for (const Case c : {Case{48000.0, 64, 1}, Case{48000.0, 64, 16}, Case{48000.0, 64, 60}, Case{48000.0, 128, 9},
                         Case{44100.0, 64, 12}, Case{96000.0, 256, 10}, Case{96000.0, 256, 40}}) {
        const std::uint32_t seed = 41 + static_cast<std::uint32_t>(c.heldBlocks + c.hostN);
        std::printf("%.0f Hz, blocks of 1..%d, held for %d host blocks: block-size seed %u\n", c.fs, c.hostN, c.heldBlocks,
                    seed);
        Rig rig(c.fs, c.hostN);
        const int prime = rig.output.primeFrames;
        const int hop = rig.hops.out.n;
        const std::size_t ringFrames = rig.worker.sampleFifo.capacity() / channels;

        std::mt19937 random(seed);
        std::uniform_int_distribution<int> size(1, c.hostN);
        constexpr std::size_t total = 16000;
        std::vector<float> block(static_cast<std::size_t>(c.hostN) * channels);
        std::vector<float> output;
        std::size_t at = 0;
        bool holding = false;
        int holdLeft = 0;
        std::size_t framesInRingWhileHeld = 0;  // the held block and the ones after it
        std::size_t framesAskedWhileHeld = 0;
        for (int call = 0; at + static_cast<std::size_t>(c.hostN) <= total; ++call) {
            const auto frames = static_cast<std::size_t>(call == 0 ? c.hostN : size(random));
            for (std::size_t f = 0; f < frames; ++f) {
                block[f * channels] = static_cast<float>(at + f + 1);
                block[f * channels + 1] = -static_cast<float>(at + f + 1);
            }
            if (call == 40) rig.gate.close();
            rig.source.audio({block.data(), {frames, channels}}, nullptr);
            at += frames;
            if (holding) framesInRingWhileHeld += frames;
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
                    framesInRingWhileHeld = frames;
                }
            }
            if (holding) framesAskedWhileHeld += frames;
            rig.sink.samples.clear();
            rig.request(frames);
            ASSERT_GE(rig.sink.samples.size(), frames * channels);
            output.insert(output.end(), rig.sink.samples.begin(),
                          rig.sink.samples.begin() + static_cast<std::ptrdiff_t>(frames * channels));
        }
        rig.worker.stopThread();

        const std::size_t frames = output.size() / channels;
        std::size_t silent = 0;
        for (std::size_t i = 0; i < frames; ++i) {
            const float expected = i < static_cast<std::size_t>(prime) ? 0.0f : static_cast<float>(i - prime + 1);
            const float got = output[i * channels];
            ASSERT_EQ(output[i * channels + 1], -got) << "torn frame " << i;
            if (got == expected) continue;
            ASSERT_EQ(got, 0.0f) << "frame " << i << " holds input frame " << got - 1 << " instead of " << expected - 1;
            ++silent;
        }
        const std::uint64_t silenced = rig.output.silencedFrames();
        const std::uint64_t lost = rig.worker.droppedFrames().load();
        std::printf("silent %zu: silenced %llu (late frames dropped %llu), lost in the ring %llu\n", silent,
                    static_cast<unsigned long long>(silenced),
                    static_cast<unsigned long long>(rig.output.droppedLateFrames()),
                    static_cast<unsigned long long>(lost));
        EXPECT_EQ(rig.output.droppedLateFrames(), silenced) << "every frame of silence paid for by a late frame";
        EXPECT_GE(silent, silenced);
        EXPECT_LE(silent, silenced + lost) << "silence only where a frame was late or lost";
        EXPECT_EQ(lost > 0, framesInRingWhileHeld > ringFrames) << "the ring refuses only what it cannot hold";
        // The output holds between H - 1 and prime - H frames beyond what the held worker owes.
        if (framesAskedWhileHeld > static_cast<std::size_t>(prime - hop)) {
            EXPECT_GT(silenced, 0u) << "a gap";
        }
        if (framesAskedWhileHeld < static_cast<std::size_t>(hop)) {
            EXPECT_EQ(silenced, 0u) << "within the priming";
        }
    }
}

}  // namespace
}  // namespace tavrin
