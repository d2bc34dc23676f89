#include "dsp/Reblock.h"
#include "graph/connect.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace {

// A pull-mode Reblock written by one thread (like the chain's worker) and read by another
// (the host's audio thread). Frame i of the stream carries i·nch + c + 1 in channel c, so the
// output shows every loss, duplicate, reorder, shift or torn frame: output frame f is stream
// frame f or silence, and the only frames missing are the late ones dropped for the silence
// that stood in for them.
TEST(ReblockThreads, PullModeWriterAndReaderOnTwoThreadsKeepTheStreamInOrder)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    constexpr int channels = 3, inN = 32, outN = 48;
    constexpr std::size_t totalFrames = 20000;

    tavrin::AudioSource source;
    // Room for what the writer below keeps at most: three output blocks, then one input block.
    tavrin::Reblock reblock(true, 3 * outN + inN);
    reblock.askUpstream = false;  // upstream never answers: the writer delivers on its own
    tavrin::test::BlockCollector sink;
    tavrin::connect(source, reblock);
    tavrin::connect(reblock, sink);
    source.setFs(48000.0, nullptr);
    source.setNch(channels, nullptr);
    source.setN(inN, nullptr);
    sink.setN(outN, nullptr);
    source.prepare(nullptr);
    sink.reserveFrames(8 * totalFrames, channels, 8 * totalFrames / outN);

    std::vector<float> stream(totalFrames * channels);
    for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<float>(i + 1);

    std::atomic<bool> writerDone{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::thread writer([&] {
        std::mt19937 random(seed);
        std::size_t at = 0;
        while (at < totalFrames) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "writer stalled (fill never fell)";
                break;
            }
            const std::size_t fill = reblock.fifo.writer.count.load() - reblock.fifo.reader.count.load();
            if (fill > 3u * outN * channels) {
                std::this_thread::yield();
                continue;
            }
            const std::size_t count = std::min<std::size_t>(std::uniform_int_distribution(1, inN)(random), totalFrames - at);
            source.audio({stream.data() + at * channels, {count, channels}}, nullptr);
            at += count;
            if (random() % 4 == 0) std::this_thread::yield();
        }
        writerDone = true;
    });
    std::thread reader([&] {
        std::mt19937 random(seed + 1);
        while (!writerDone) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "writer timed out";
                break;
            }
            // Mostly when data waits, sometimes into an underrun.
            const bool waiting = reblock.fifo.writer.count.load() != reblock.fifo.reader.count.load();
            if (waiting || random() % 8 == 0) sink.requestAudio(outN / 48000.0, nullptr);
            if (random() % 2 == 0) std::this_thread::yield();
        }
        // Drain what is left (silence filled in by underruns may follow it).
        const std::size_t blocksHeld = reblock.fifo.reader.size() / (outN * channels) + 2;
        for (std::size_t k = 0; k < blocksHeld; ++k) sink.requestAudio(outN / 48000.0, nullptr);
    });
    writer.join();
    reader.join();

    const auto& out = sink.samples;
    ASSERT_EQ(out.size() % (outN * channels), 0u);
    std::size_t dataFrames = 0, silentFrames = 0;
    for (std::size_t f = 0; f < out.size() / channels; ++f) {
        const float first = out[f * channels];
        if (first == 0.0f) {
            for (int c = 0; c < channels; ++c) ASSERT_EQ(out[f * channels + c], 0.0f) << "torn silent frame " << f;
            ++silentFrames;
            continue;
        }
        const long frame = (static_cast<long>(first) - 1) / channels;
        ASSERT_EQ(static_cast<long>(first) - 1, frame * channels) << "frame boundary lost at output frame " << f;
        for (int c = 0; c < channels; ++c) ASSERT_EQ(out[f * channels + c], first + static_cast<float>(c)) << "torn frame " << f;
        ASSERT_EQ(frame, static_cast<long>(f)) << "frame out of its place";
        ++dataFrames;
    }
    EXPECT_EQ(reblock.overflowCount(), 0u);
    // Each underrun's silence is paid for by dropping as many frames that came late.
    EXPECT_EQ(silentFrames, reblock.silencedFrames());
    EXPECT_EQ(dataFrames + reblock.droppedLateFrames(), totalFrames);
    std::printf("delivered %zu of %zu frames, %zu silent frames\n", dataFrames, totalFrames, silentFrames);
}

TEST(ReblockThreads, EveryOverflowIsReportedOnceWhileATimerPrintsAsTheyHappen)
{
    // The audio thread records bursts larger than the queue; the message thread's timer
    // prints meanwhile. The counts returned must add up to every overflow, none twice.
    tavrin::ReblockOverflowLog log;
    constexpr std::size_t overflows = 100000;
    std::atomic<bool> done{false};
    std::thread audio([&] {
        for (std::size_t k = 0; k < overflows; ++k) log.record({static_cast<long>(k), 0, 32, 48});
        done.store(true);
    });
    std::ostream discard(nullptr);
    std::size_t reported = 0;
    while (!done.load()) {
        reported += log.print(discard);
        std::this_thread::yield();
    }
    audio.join();
    reported += log.print(discard);
    EXPECT_EQ(reported, overflows);
    EXPECT_EQ(log.count(), overflows);
}

}  // namespace
