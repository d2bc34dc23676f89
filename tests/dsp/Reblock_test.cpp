#include "dsp/PeriodReblock.h"
#include "dsp/Reblock.h"
#include "graph/connect.h"
#include "support/AllocationCounter.h"
#include "support/BlockCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>

namespace {

using tavrin::PeriodReblock;
using tavrin::Reblock;
using tavrin::test::BlockCollector;

// An upstream stub that answers each pull request by pushing its next prepared block(s).
class Feeder : public tavrin::AudioSource {
public:
    Feeder() { requests.reserve(64); }
    void requestAudio(double seconds, AudioNodeBase*) override
    {
        requests.push_back(seconds);
        for (int k = 0; k < blocksPerRequest && next < blocks.size(); ++k, ++next)
            audio({blocks[next].data(), {blocks[next].size() / static_cast<std::size_t>(nch), static_cast<std::size_t>(nch)}}, owner);
    }
    std::vector<std::vector<float>> blocks;
    std::size_t next = 0;
    int blocksPerRequest = 1;
    std::vector<double> requests;
};

struct Chain {
    Chain(bool pull, int capacityFrames, int inN, int outN, int channels, double fs = 48000.0, int primeFrames = 0)
        : reblock(pull, capacityFrames)
    {
        reblock.primeFrames = primeFrames;
        tavrin::connect(source, reblock);
        tavrin::connect(reblock, sink);
        source.setFs(fs, nullptr);
        source.setNch(channels, nullptr);
        source.setN(inN, nullptr);
        sink.setN(outN, nullptr);
        source.prepare(nullptr);
    }
    void push(std::vector<float>& data, std::size_t frames)
    {
        source.audio({data.data(), {frames, static_cast<std::size_t>(source.nch)}}, nullptr);
    }
    void request(int frames) { sink.requestAudio(frames / sink.fs, nullptr); }
    Feeder source;
    Reblock reblock;
    BlockCollector sink;
};

std::vector<float> ramp(std::size_t count, float from = 1.0f)
{
    std::vector<float> x(count);
    for (std::size_t i = 0; i < count; ++i) x[i] = from + static_cast<float>(i);
    return x;
}

TEST(Reblock, PushModeConservesTheStreamForRandomBlockSizesAndLengths)
{
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    for (int trial = 0; trial < 40; ++trial) {
        const int inN = std::uniform_int_distribution(1, 300)(random);
        const int outN = std::uniform_int_distribution(1, 300)(random);
        const int channels = std::uniform_int_distribution(1, 5)(random);
        SCOPED_TRACE(testing::Message() << "in.n " << inN << " out.n " << outN << " nch " << channels);
        Chain chain(false, 0, inN, outN, channels);
        const std::size_t frames = 5000;
        auto x = ramp(frames * channels);
        std::size_t at = 0;
        while (at < frames) {
            const std::size_t count = std::min<std::size_t>(std::uniform_int_distribution(0, inN)(random), frames - at);
            chain.source.audio({x.data() + at * channels, {count, static_cast<std::size_t>(channels)}}, nullptr);
            at += count;
        }
        const std::size_t delivered = chain.sink.samples.size();
        EXPECT_EQ(delivered / (static_cast<std::size_t>(outN) * channels), frames / static_cast<std::size_t>(outN));
        EXPECT_TRUE(std::equal(chain.sink.samples.begin(), chain.sink.samples.end(), x.begin()));
        for (std::size_t f : chain.sink.blockFrames) EXPECT_EQ(f, static_cast<std::size_t>(outN));
        EXPECT_EQ(chain.reblock.overflowCount(), 0u);
    }
}

TEST(Reblock, PushModeCollectsThreeInputBlocksIntoOneOutputBlock)
{
    Chain chain(false, 0, 64, 192, 2);
    auto x = ramp(3 * 64 * 2);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(chain.sink.blockFrames.size(), 0u);
        chain.source.audio({x.data() + k * 128, {64, 2}}, nullptr);
    }
    ASSERT_EQ(chain.sink.blockFrames, std::vector<std::size_t>{192});
    EXPECT_EQ(chain.sink.samples, x);
    EXPECT_DOUBLE_EQ(*chain.reblock.getLatency(), 128.0 / 48000.0);
}

TEST(Reblock, PullModeDeliversStoredFramesThenSilenceWhenUpstreamHasNothing)
{
    Chain chain(true, 0, 4, 8, 2);
    auto x = ramp(12 * 2);
    chain.push(x, 8);
    chain.request(8);
    ASSERT_EQ(chain.sink.blockFrames, std::vector<std::size_t>{8});
    EXPECT_TRUE(std::equal(x.begin(), x.begin() + 16, chain.sink.samples.begin()));
    EXPECT_EQ(chain.reblock.fifo.writer.count - chain.reblock.fifo.reader.count, 0u);

    chain.sink.clear();
    chain.push(x, 3);  // 3 frames stored, upstream delivers nothing: 3 frames then zeros
    chain.request(8);
    EXPECT_EQ(chain.source.requests.size(), 2u) << "⌈8 / in.n⌉ input blocks asked for";
    ASSERT_EQ(chain.sink.samples.size(), 16u);
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(chain.sink.samples[i], i < 6 ? x[i] : 0.0f) << i;
}

// Upstream delivers whole 6-frame blocks, the host asks for 1..5 frames at a time: primed with
// the worst shortfall, every request is answered from stored frames and the stream comes out
// delayed by exactly the priming.
TEST(Reblock, PullModePrimedWithSilenceDelaysTheStreamByThePrimingForAnyRequestSizes)
{
    constexpr int hop = 6;
    constexpr int prime = hop - 1;
    Chain chain(true, 0, hop, 5, 1, 48000.0, prime);
    EXPECT_DOUBLE_EQ(*chain.reblock.getLatency(), prime / 48000.0);
    const std::uint32_t seed = 11;
    std::printf("request-size seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> size(1, 5);
    auto stream = ramp(4000);
    std::size_t asked = 0;
    std::size_t pushed = 0;
    while (asked < 3000) {
        const auto frames = static_cast<std::size_t>(size(random));
        asked += frames;
        for (; pushed + hop <= asked; pushed += hop) {
            std::vector<float> block(stream.begin() + static_cast<std::ptrdiff_t>(pushed),
                                     stream.begin() + static_cast<std::ptrdiff_t>(pushed + hop));
            chain.push(block, hop);
        }
        chain.request(static_cast<int>(frames));
        chain.sink.samples.resize(asked);  // the rest of each block is padding
    }
    ASSERT_EQ(chain.sink.samples.size(), asked);
    for (std::size_t i = 0; i < asked; ++i)
        ASSERT_EQ(chain.sink.samples[i], i < prime ? 0.0f : stream[i - prime]) << "frame " << i;
    EXPECT_TRUE(chain.source.requests.empty()) << "never short";
}

// Upstream stalls for a while at hop 100: the hops held up all come late, in order, once the
// stall ends. Requests during the stall are completed with silence; every frame must be the
// input delayed by the priming or silence, never a frame out of its place, and the frames
// dropped in return make up the silence.
TEST(Reblock, PullModeAfterAStallDropsTheLateFramesAndKeepsThePrimedDelay)
{
    constexpr int hop = 6;
    constexpr int prime = hop - 1;
    for (const int stalledRequests : {1, 4, 40}) {
        const std::uint32_t seed = 29 + static_cast<std::uint32_t>(stalledRequests);
        std::printf("stall of %d requests: request-size seed %u\n", stalledRequests, seed);
        Chain chain(true, 0, hop, 5, 1, 48000.0, prime);
        std::mt19937 random(seed);
        std::uniform_int_distribution<int> size(1, 5);
        auto stream = ramp(4000);
        std::size_t asked = 0;
        std::size_t due = 0;     // frames of the hops complete so far
        std::size_t pushed = 0;  // frames delivered
        int stallLeft = -1;
        for (int request = 0; asked < 3000; ++request) {
            if (due / hop == 100 && stallLeft < 0) stallLeft = stalledRequests;
            const auto frames = static_cast<std::size_t>(size(random));
            asked += frames;
            due = asked / hop * hop;
            if (stallLeft-- <= 0) {
                for (; pushed < due; pushed += hop) {
                    std::vector<float> block(stream.begin() + static_cast<std::ptrdiff_t>(pushed),
                                             stream.begin() + static_cast<std::ptrdiff_t>(pushed + hop));
                    chain.push(block, hop);
                }
            }
            chain.request(static_cast<int>(frames));
            chain.sink.samples.resize(asked);
        }
        std::size_t silent = 0;
        for (std::size_t i = 0; i < asked; ++i) {
            const float expected = i < prime ? 0.0f : stream[i - prime];
            if (chain.sink.samples[i] == expected) continue;
            ASSERT_EQ(chain.sink.samples[i], 0.0f) << "frame " << i << " out of its place";
            ++silent;
        }
        const std::uint64_t silenced = chain.reblock.silencedFrames();
        EXPECT_EQ(silent, silenced);
        EXPECT_GT(silenced, 0u);
        EXPECT_LE(silenced, static_cast<std::uint64_t>(5 * stalledRequests));
        EXPECT_EQ(chain.reblock.droppedLateFrames(), silenced);
    }
}

// A host asking faster than the writer delivers: every request comes up short, and the block
// that arrives afterwards holds frames already answered with silence. They must be dropped, not
// played late: a frame is heard in its own place or not at all.
TEST(Reblock, PullModeNeverPlaysTheFramesOfAWriterThatStaysBehindOutOfPlace)
{
    Chain chain(true, 0, 4, 4, 1, 48000.0, 2);
    auto stream = ramp(400);
    for (std::size_t k = 0; k < 100; ++k) {
        chain.request(4);  // two primed frames, then nothing stored: silence
        std::vector<float> block(stream.begin() + static_cast<std::ptrdiff_t>(4 * k),
                                 stream.begin() + static_cast<std::ptrdiff_t>(4 * k + 4));
        chain.push(block, 4);
    }
    ASSERT_EQ(chain.sink.samples.size(), 400u);
    for (std::size_t i = 0; i < 400; ++i) {
        const float expected = i < 2 ? 0.0f : stream[i - 2];
        EXPECT_TRUE(chain.sink.samples[i] == expected || chain.sink.samples[i] == 0.0f)
            << "frame " << i << " holds " << chain.sink.samples[i];
    }
    EXPECT_EQ(chain.reblock.silencedFrames(), 200u);
    EXPECT_EQ(chain.reblock.droppedLateFrames(), 200u);
}

TEST(Reblock, PullModeCountsBlocksArrivingDuringARequestAndDropsTheSurplus)
{
    Chain chain(true, 0, 4, 4, 1);
    chain.source.blocks = {ramp(4, 1.0f), ramp(4, 101.0f), ramp(4, 201.0f)};
    chain.source.blocksPerRequest = 2;  // one block expected per request, two arrive
    chain.request(4);
    chain.request(4);
    const std::vector<float> expected{1, 2, 3, 4, 201, 202, 203, 204};
    EXPECT_EQ(chain.sink.samples, expected) << "the surplus block 101… is dropped, the next one lands after";
}

// The FIFO holds a few blocks of frames, whatever the channel count: a block of frames per
// channel (84 blocks at 84 channels) is memory the stream never uses. Pull mode at its fullest:
// each request finds a frame less than it wants and asks upstream for the input blocks of a
// whole request, which all arrive before it takes its frames.
TEST(Reblock, HoldsAFewBlocksOfFramesAndAnswersShortRequestsFromUpstreamWithoutOverflow)
{
    struct Case {
        int inN, outN, channels, requestFrames;
    };
    for (const Case c : {Case{4, 8, 1, 7}, Case{256, 4096, 2, 4095}, Case{192, 64, 84, 63}, Case{4096, 256, 84, 256}}) {
        SCOPED_TRACE(testing::Message() << "in.n " << c.inN << " out.n " << c.outN << " nch " << c.channels);
        Chain chain(true, 0, c.inN, c.outN, c.channels);
        const auto channels = static_cast<std::size_t>(c.channels);
        EXPECT_LE(chain.reblock.fifo.writer.size(), std::size_t{3} * static_cast<std::size_t>(c.inN + c.outN) * channels);

        const std::size_t requests = 12;
        const std::size_t asked = requests * static_cast<std::size_t>(c.requestFrames);
        const auto stream = ramp((asked + 2 * static_cast<std::size_t>(c.inN + c.outN)) * channels);
        for (std::size_t at = 0; at + static_cast<std::size_t>(c.inN) * channels <= stream.size();
             at += static_cast<std::size_t>(c.inN) * channels)
            chain.source.blocks.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                             stream.begin() + static_cast<std::ptrdiff_t>(at + static_cast<std::size_t>(c.inN) * channels));
        for (std::size_t k = 0; k < requests; ++k) {
            chain.request(c.requestFrames);
            chain.sink.samples.resize((k + 1) * static_cast<std::size_t>(c.requestFrames) * channels);
        }
        EXPECT_EQ(chain.reblock.overflowCount(), 0u);
        EXPECT_EQ(chain.reblock.silencedFrames(), 0u);
        EXPECT_TRUE(std::equal(chain.sink.samples.begin(), chain.sink.samples.end(), stream.begin()))
            << "every requested frame in order";
    }
}

TEST(Reblock, RequestsAreClampedToTheOutputBlockAndShortOnesEndInSilence)
{
    Chain chain(true, 0, 16, 4, 1);
    auto x = ramp(16);
    chain.push(x, 16);
    chain.request(10);  // longer than out.n: 4 frames
    chain.request(2);   // shorter: 2 frames, then 2 zeros instead of stale ones
    const std::vector<float> expected{1, 2, 3, 4, 5, 6, 0, 0};
    EXPECT_EQ(chain.sink.samples, expected);
    EXPECT_EQ(chain.sink.blockFrames, (std::vector<std::size_t>{4, 4}));
}

TEST(Reblock, AnOverflowingBlockIsCutToTheRoomAndReportedOffTheAudioPath)
{
    Chain chain(true, 10, 512, 10, 2);  // room for 10 frames
    auto x = ramp(20 * 2);
    chain.push(x, 4);
    chain.push(x, 8);  // room for 6 frames only
    chain.push(x, 1);  // no room at all
    EXPECT_EQ(chain.reblock.overflowCount(), 2u);
    std::ostringstream lines;
    EXPECT_EQ(chain.reblock.reportOverflows(lines), 2u);
    EXPECT_EQ(lines.str(), "reblock overflow 8 6 512 10\nreblock overflow 1 0 512 10\n");
    EXPECT_EQ(chain.reblock.reportOverflows(lines), 0u) << "each line printed once";

    chain.request(10);
    std::vector<float> expected(x.begin(), x.begin() + 8);
    expected.insert(expected.end(), x.begin(), x.begin() + 12);
    EXPECT_EQ(chain.sink.samples, expected) << "the unread frames survive, the excess is dropped";

    // A block larger than the whole ring writes nothing out of bounds.
    std::vector<float> huge(1000 * 2, 7.0f);
    chain.push(huge, 1000);
    chain.request(10);
    EXPECT_EQ(std::count(chain.sink.samples.end() - 20, chain.sink.samples.end(), 7.0f), 20);
}

TEST(Reblock, GuardsAgainstEmptyBlocksAndUnpreparedRequests)
{
    Reblock unprepared(true, 0);
    BlockCollector sink;
    tavrin::connect(unprepared, sink);
    sink.setFs(48000.0, nullptr);
    unprepared.requestAudio(0.01, &unprepared.out);  // storage 0, in.n 0
    EXPECT_TRUE(sink.blockFrames.empty());
    EXPECT_FALSE(unprepared.getLatency().has_value()) << "in.n = 0: unknown";

    Chain chain(false, 8, 4, 0, 1);  // push mode with out.n = 0 must not loop forever
    auto x = ramp(4);
    chain.push(x, 4);
    EXPECT_TRUE(chain.sink.blockFrames.empty());

    Chain noUpstream(true, 0, 0, 4, 1);  // in.n = 0: no division, silence
    noUpstream.request(4);
    EXPECT_TRUE(noUpstream.sink.blockFrames.empty());
}

TEST(Reblock, StoresAndDeliversWithoutAllocating)
{
    Chain pull(true, 0, 64, 48, 84);
    auto x = ramp(64 * 84);
    pull.sink.reserveFrames(48 * 4, 84, 4);
    EXPECT_NO_ALLOCATION(pull.push(x, 64));
    EXPECT_NO_ALLOCATION(pull.request(48));
    EXPECT_NO_ALLOCATION(pull.request(48));  // short: asks upstream, fills silence
    EXPECT_NO_ALLOCATION(pull.push(x, 64));  // late: drops what the silence stood in for
    Chain push(false, 0, 64, 48, 84);
    push.sink.reserveFrames(48 * 4, 84, 4);
    EXPECT_NO_ALLOCATION(push.push(x, 64));
    EXPECT_NO_ALLOCATION(push.push(x, 64));
}

TEST(PeriodReblock, ChoosesTheMultipleOrFractionOfTheInputBlockNearestThePeriod)
{
    struct Case {
        int n;
        double fs;
        int expected;
    };
    const Case cases[] = {{64, 48000, 192}, {128, 48000, 256}, {480, 48000, 160}, {1024, 48000, 256},
                          {128, 44100, 128}, {1024, 44100, 128}, {512, 0, 512}, {0, 48000, 0}};
    for (const Case& c : cases) {
        PeriodReblock reblock(0.004f);
        tavrin::AudioSource source;
        BlockCollector sink;
        tavrin::connect(source, reblock);
        tavrin::connect(reblock, sink);
        source.setN(c.n + 1, nullptr);  // the rule follows every change of n and fs
        source.setFs(c.fs, nullptr);
        source.setN(c.n, nullptr);
        EXPECT_EQ(reblock.out.n, c.expected) << c.n << " at " << c.fs;
        EXPECT_EQ(sink.n, c.expected) << "flooded downstream";
        EXPECT_EQ(sink.fs, c.fs);
    }
}

TEST(PeriodReblock, ReportsTheWholeInputBlocksItCollects)
{
    PeriodReblock reblock(0.004f);
    tavrin::AudioSource source;
    tavrin::connect(source, reblock);
    source.setFs(48000.0, nullptr);
    source.setN(64, nullptr);
    EXPECT_DOUBLE_EQ(*reblock.getLatency(), 128.0 / 48000.0);
    source.setN(1024, nullptr);
    EXPECT_DOUBLE_EQ(*reblock.getLatency(), 0.0);
}

TEST(ReblockOverflowLog, OverflowsBeyondWhatItsQueueHoldsAreCountedAndReportedNotLost)
{
    tavrin::ReblockOverflowLog log;
    const std::size_t overflows = tavrin::ReblockOverflowLog::capacity + 6;
    for (std::size_t k = 0; k < overflows; ++k) log.record({static_cast<long>(k), 0, 192, 256});
    std::ostringstream lines;
    EXPECT_EQ(log.print(lines), overflows);
    const std::string text = lines.str();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(tavrin::ReblockOverflowLog::capacity) + 1);
    EXPECT_NE(text.find("reblock overflow 63 0 192 256\nreblock overflow, 6 more not itemised\n"), std::string::npos);
    EXPECT_EQ(log.count(), overflows);

    std::ostringstream later;
    EXPECT_EQ(log.print(later), 0u);
    log.record({5, 1, 192, 256});
    EXPECT_EQ(log.print(later), 1u);
    EXPECT_EQ(later.str(), "reblock overflow 5 1 192 256\n");
}

}  // namespace
