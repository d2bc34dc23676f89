// The host-fed ambisonic chain in real time with its worker held late: the worker is stopped
// inside the array processor by holding the processor state's mutex (as a plot copying the
// matrices holds it), for chosen host blocks or at random from another thread. Judged frame by
// frame against the same chain without a worker: every output frame is that frame or a silent
// frame, and the silent frames are exactly those the chain counts as put in for late ones.

#include "ChainHost.h"

#include "array/Zuro.h"
#include "graph/ParPool.h"
#include "input/PluginRawInputZuro2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace tavrin::test {
namespace {

constexpr int capsules = 84;
constexpr int order = 1;
constexpr std::size_t channels = 4;

bool waitFor(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

std::vector<float> capsuleNoise(std::size_t frames)
{
    std::vector<float> input(frames * capsules);
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    for (float& x : input) x = noise(random);
    return input;
}

std::vector<int> blockSizes(std::size_t frames, int hostN, std::uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(1, hostN);
    std::vector<int> sizes;
    for (std::size_t at = 0; at < frames;) {
        const int n = std::min<int>(sizes.empty() ? hostN : size(random), static_cast<int>(frames - at));
        sizes.push_back(n);
        at += static_cast<std::size_t>(n);
    }
    return sizes;
}

struct HostRig {
    HostRig(double fs, int hostN) : chain(order, &pool)
    {
        host.wire(chain, true);
        host.prepare(fs, hostN, capsules, chain.out.nch);
    }
    bool drained() const { return chain.threadFilter.sampleFifo.readable() == 0; }
    std::mutex& processorState() { return chain.getZuro()->mutex; }

    // Runs the input through in blocks of `sizes`; `beforeBlock(k)` runs before block k is
    // pushed, `afterPush(k)` between its push and its pull.
    std::vector<float> run(const std::vector<float>& input, const std::vector<int>& sizes,
                           const std::function<void(std::size_t)>& beforeBlock = {},
                           const std::function<void(std::size_t)>& afterPush = {})
    {
        std::vector<float> output;
        std::size_t at = 0;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            if (beforeBlock) beforeBlock(k);
            host.afterPush = afterPush ? std::function<void()>([&] { afterPush(k); }) : std::function<void()>();
            const auto out = host.process(input.data() + at * capsules, sizes[k]);
            EXPECT_EQ(out.dim[1], channels);
            output.insert(output.end(), out.data, out.data + static_cast<std::size_t>(sizes[k]) * channels);
            at += static_cast<std::size_t>(sizes[k]);
        }
        return output;
    }

    ParPool pool{64, 1};
    PluginRawInputZuro2 chain;
    ChainHost host;
};

// The chain without its worker: the same hop, priming and latency, everything on the host thread.
std::vector<float> withoutWorker(double fs, int hostN, const std::vector<float>& input, const std::vector<int>& sizes)
{
    HostRig rig(fs, hostN);
    rig.chain.threadFilter.stopThread();
    return rig.run(input, sizes);
}

struct Verdict {
    std::size_t silent = 0;  // frames silent where the chain without a worker has signal
    // Frames after the priming that are silent in the chain without a worker too (the first
    // frame its synthesis puts out is): silence put in there does not show.
    std::size_t silentAnyway = 0;
    std::size_t wrong = 0;
    std::size_t firstWrong = 0;

    [[nodiscard]] bool accountsFor(std::uint64_t silenced) const
    {
        return silenced >= silent && silenced <= silent + silentAnyway;
    }
};

// `primeFrames`: the silence the output starts with, which no request ever has to stand in for.
Verdict judge(const std::vector<float>& output, const std::vector<float>& reference, int primeFrames)
{
    Verdict verdict;
    for (std::size_t f = 0; f < reference.size() / channels; ++f) {
        bool same = true, silence = true, silentReference = true;
        for (std::size_t c = 0; c < channels; ++c) {
            same = same && output[f * channels + c] == reference[f * channels + c];
            silence = silence && output[f * channels + c] == 0.0f;
            silentReference = silentReference && reference[f * channels + c] == 0.0f;
        }
        if (silentReference && f >= static_cast<std::size_t>(primeFrames)) ++verdict.silentAnyway;
        if (same) continue;
        if (silence) {
            ++verdict.silent;
        } else if (verdict.wrong++ == 0) {
            verdict.firstWrong = f;
        }
    }
    return verdict;
}

TEST(HostAmbisonicChainThreads, AWorkerHeldForChosenHostBlocksCostsOnlyCountedSilence)
{
    struct Case {
        double fs;
        int hostN;
        std::size_t heldFrames;  // the worker is held until the host has sent this many frames
        bool gap;                // beyond what the priming leaves the worker (but within its ring)
    };
    for (const Case c : {Case{48000.0, 64, 100, false}, Case{48000.0, 64, 600, true}, Case{48000.0, 128, 800, true},
                         Case{44100.0, 64, 600, true}, Case{96000.0, 256, 1500, true}}) {
        const auto frames = static_cast<std::size_t>(0.15 * c.fs);
        const auto input = capsuleNoise(frames);
        const auto sizes = blockSizes(frames, c.hostN, 5 + static_cast<std::uint32_t>(c.hostN));
        const auto reference = withoutWorker(c.fs, c.hostN, input, sizes);

        HostRig rig(c.fs, c.hostN);
        ASSERT_TRUE(rig.chain.threadFilter.threadRunning());
        std::unique_lock held(rig.processorState(), std::defer_lock);
        constexpr std::size_t holdFrom = 40;
        std::size_t sentWhileHeld = 0;
        const auto output = rig.run(
            input, sizes,
            [&](std::size_t k) {
                if (k == holdFrom) held.lock();
                if (held.owns_lock() && sentWhileHeld >= c.heldFrames) held.unlock();
                if (held.owns_lock()) sentWhileHeld += static_cast<std::size_t>(sizes[k]);
            },
            // Outside the hold each block waits for the worker, so only the hold makes it late.
            [&](std::size_t) {
                if (!held.owns_lock()) {
                    ASSERT_TRUE(waitFor([&] { return rig.drained(); }));
                }
            });
        const Verdict verdict = judge(output, reference, rig.chain.output.primeFrames);
        const std::uint64_t silenced = rig.chain.output.silencedFrames();
        std::printf("%.0f Hz, blocks of 1..%d, worker held for %zu frames: %zu silent frames, %llu counted, %zu wrong\n",
                    c.fs, c.hostN, sentWhileHeld, verdict.silent, static_cast<unsigned long long>(silenced),
                    verdict.wrong);
        EXPECT_EQ(verdict.wrong, 0u) << "first wrong frame " << verdict.firstWrong;
        EXPECT_EQ(verdict.silent, silenced);
        EXPECT_EQ(rig.chain.output.droppedLateFrames(), silenced) << "every late frame dropped, none played late";
        EXPECT_EQ(rig.chain.threadFilter.droppedBlocks(), 0u);
        EXPECT_EQ(silenced > 0, c.gap);
    }
}

// Another thread holds the worker at random moments for random times while the host goes on; the
// host waits for the worker only now and then, and when its ring would overflow.
TEST(HostAmbisonicChainThreads, AWorkerHeldLateAtRandomCostsOnlyCountedSilence)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    constexpr double fs = 48000.0;
    constexpr int hostN = 64;
    constexpr auto frames = static_cast<std::size_t>(0.5 * fs);
    const auto input = capsuleNoise(frames);
    const auto sizes = blockSizes(frames, hostN, seed);
    const auto reference = withoutWorker(fs, hostN, input, sizes);

    HostRig rig(fs, hostN);
    std::atomic<bool> done{false};
    std::thread holder([&, holderSeed = seed + 1] {
        std::mt19937 random(holderSeed);
        std::uniform_int_distribution<int> pause(0, 3000), hold(0, 8000);  // microseconds
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
            const std::lock_guard lock(rig.processorState());
            std::this_thread::sleep_for(std::chrono::microseconds(hold(random)));
        }
    });
    std::mt19937 random(seed + 2);
    const std::size_t blockFloats = static_cast<std::size_t>(hostN) * capsules;
    const auto output = rig.run(input, sizes, [&](std::size_t) {
        auto& ring = rig.chain.threadFilter.sampleFifo;
        if (random() % 4 == 0) {
            ASSERT_TRUE(waitFor([&] { return rig.drained(); }));
        }
        ASSERT_TRUE(waitFor([&] { return ring.capacity() - ring.readable() >= 2 * blockFloats; }));
    });
    done = true;
    holder.join();

    const Verdict verdict = judge(output, reference, rig.chain.output.primeFrames);
    const std::uint64_t silenced = rig.chain.output.silencedFrames();
    std::printf("%zu silent frames of %zu, %llu counted, %zu wrong\n", verdict.silent, frames,
                static_cast<unsigned long long>(silenced), verdict.wrong);
    EXPECT_EQ(verdict.wrong, 0u) << "first wrong frame " << verdict.firstWrong;
    EXPECT_TRUE(verdict.accountsFor(silenced)) << verdict.silent << " silent frames, " << silenced << " counted";
    EXPECT_EQ(rig.chain.threadFilter.droppedBlocks(), 0u);
}

}  // namespace
}  // namespace tavrin::test
