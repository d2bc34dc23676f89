// The stream metadata on the threads a chain runs it on: the device thread taps the input, the
// metadata thread decodes, the host audio thread re-stamps, and the graph thread prepares the
// extract while all three run. The device alternates two headers whose temperature words differ
// in nine bits (0x18FF and 0x1900): a frame mixed from both reads as 0x19FF or 0x1800 (26.0 or
// 24.0 °C), which neither the decode nor the inject may ever produce.
#include <gtest/gtest.h>

#include "StreamHeader.h"
#include "array/MetadataDecode.h"
#include "array/MetadataExtract.h"
#include "array/MetadataInject.h"
#include "graph/AudioSource.h"
#include "graph/connect.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace tavrin;

constexpr int arrayChannels = 84;
constexpr std::size_t blockFrames = 64;
constexpr double k24 = 8388608.0;
constexpr std::uint16_t wordA = 0x18FF;  // 24.99609375 °C
constexpr std::uint16_t wordB = 0x1900;  // 25.0 °C

std::array<std::uint16_t, arraysim::headerWords> headerWith(std::uint16_t temperatureWord)
{
    return {2, temperatureWord, 0xA5A5, 0x0FF0, 0x7001};
}

// Counts frames whose header is neither of the two the device sends (nor all zero: no frame).
class HeaderChecker : public AudioNode {
public:
    void prepare(AudioNodeBase* caller) override
    {
        prepared = true;
        floodPrepare(caller);
    }
    void audio(mtrixref<float, 2> block, AudioNodeBase*) override
    {
        for (std::size_t f = 0; f < block.dim[0]; ++f) {
            const std::span<const float> carriers(block.row(f), block.dim[1]);
            std::array<std::uint16_t, arraysim::headerWords> words{};
            for (int w = 0; w < arraysim::headerWords; ++w)
                words[static_cast<std::size_t>(w)] = readHeaderWord(carriers, block.dim[1], w, k24);
            if (words == headerWith(wordA) || words == headerWith(wordB))
                ++stampedFrames;
            else if (words != decltype(words){})
                ++mixedFrames;
        }
    }
    std::size_t stampedFrames = 0;
    std::size_t mixedFrames = 0;
};

struct TemperatureLog : TemperatureSink {
    void setTemperature(double degreesCelsius) override
    {
        if (degreesCelsius == 25.0 || degreesCelsius == 24.99609375)
            ++expected;
        else
            ++unexpected;
    }
    std::size_t expected = 0;
    std::size_t unexpected = 0;
};

TEST(StreamMetadataThreads, DeviceDecodeHostAndPrepareRunTogetherWithoutMixingFrames)
{
    const unsigned seed = std::random_device{}();
    std::printf("seed %u\n", seed);
    std::mt19937 rng(seed);

    // Blocks on the 24-bit grid with either header, in a sequence whose period (3, over 16
    // blocks) does not follow the writer's two frame halves, so each half sees both headers.
    std::normal_distribution<double> noise(0.0, 2000.0 / k24);
    std::vector<std::vector<float>> blocks(16, std::vector<float>(blockFrames * arrayChannels));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        for (auto& x : blocks[b]) x = static_cast<float>(noise(rng));
        arraysim::stampHeader(blocks[b], arrayChannels, headerWith(b % 3 == 0 ? wordA : wordB));
    }

    MetadataExtract extract(true);
    extract.setNch(arrayChannels, nullptr);
    extract.prepare(nullptr);

    // The host side: a source only to size the inject's output, then the checker downstream.
    AudioSource hostSource;
    MetadataInject inject(&extract);
    HeaderChecker checker;
    hostSource.setN(static_cast<int>(blockFrames), nullptr);
    hostSource.setNch(arrayChannels, nullptr);
    hostSource.setFs(48000.0, nullptr);
    connect(hostSource, inject);
    connect(inject, checker);
    hostSource.prepare(nullptr);
    std::vector<float> hostBlock(blockFrames * arrayChannels);
    for (auto& x : hostBlock) x = static_cast<float>(noise(rng));

    std::atomic<bool> readersDone{false};
    std::atomic<std::size_t> published{0};
    std::thread device([&, deviceSeed = seed + 1] {
        std::mt19937 sizes(deviceSeed);
        std::uniform_int_distribution<std::size_t> frames(1, blockFrames);
        for (std::size_t i = 0; !readersDone.load(std::memory_order_relaxed); ++i) {
            auto& block = blocks[i % blocks.size()];
            const std::size_t n = frames(sizes);
            // The last n frames, so that the published frame keeps the block's header.
            extract.audio({block.data() + (blockFrames - n) * arrayChannels, {n, arrayChannels}}, nullptr);
            published.fetch_add(1, std::memory_order_relaxed);
        }
    });
    while (published.load(std::memory_order_relaxed) == 0) std::this_thread::yield();

    TemperatureLog log;
    std::size_t skippedPasses = 0;
    std::thread metadata([&] {
        for (int pass = 0; pass < 400; ++pass)
            if (!decodeStreamMetadata(extract, log)) ++skippedPasses;
    });
    std::thread host([&] {
        std::mt19937 sizes(seed + 2);
        std::uniform_int_distribution<std::size_t> frames(0, blockFrames);
        for (int b = 0; b < 20000; ++b) inject.audio({hostBlock.data(), {frames(sizes), arrayChannels}}, &inject.in);
    });
    for (int i = 0; i < 200; ++i) {
        extract.prepare(nullptr);
        std::this_thread::yield();
    }
    metadata.join();
    host.join();
    readersDone = true;
    device.join();

    EXPECT_EQ(log.unexpected, 0u) << "seed " << seed;
    EXPECT_EQ(log.expected + skippedPasses, 400u);
    EXPECT_GT(log.expected, 0u);
    EXPECT_EQ(checker.mixedFrames, 0u) << "seed " << seed;
    EXPECT_GT(checker.stampedFrames, 0u);
}

TEST(StreamMetadataThreads, FrameReadsNeverMixTwoPublishedFrames)
{
    // The tightest race: single-frame blocks published back to back while more readers than
    // cores copy, so that readers are pre-empted in the middle of a copy and the writer laps them.
    // The headers follow a period of 3, so each of the writer's two frame halves holds both.
    std::vector<std::vector<float>> frames(2, std::vector<float>(arrayChannels, 0.0f));
    arraysim::stampHeader(frames[0], arrayChannels, headerWith(wordA));
    arraysim::stampHeader(frames[1], arrayChannels, headerWith(wordB));
    MetadataExtract extract(false);
    extract.setNch(arrayChannels, nullptr);
    extract.prepare(nullptr);
    extract.audio({frames[0].data(), {1, arrayChannels}}, nullptr);

    std::atomic<bool> done{false};
    std::thread device([&] {
        for (std::size_t i = 0; !done.load(std::memory_order_relaxed); ++i)
            extract.audio({frames[i % 3 == 0 ? 0 : 1].data(), {1, arrayChannels}}, nullptr);
    });
    const unsigned readerCount = 2 * std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::size_t> stable(readerCount, 0);
    std::vector<std::size_t> mixed(readerCount, 0);
    std::vector<std::size_t> reread(readerCount, 0);
    std::vector<std::thread> readers;
    for (unsigned r = 0; r < readerCount; ++r)
        readers.emplace_back([&, r] {
            HeaderFrame frame;
            for (int i = 0; i < 100000; ++i) {
                if (extract.readLatestFrame(frame, 1) != Metadata::FrameRead::stable) {
                    ++reread[r];
                    continue;
                }
                ++stable[r];
                const auto word = readHeaderWord(frame.validCarriers(), frame.channels, 1, k24);
                mixed[r] += word != wordA && word != wordB;
            }
        });
    for (auto& reader : readers) reader.join();
    done = true;
    device.join();

    std::size_t totalStable = 0;
    std::size_t totalMixed = 0;
    std::size_t totalReread = 0;
    for (unsigned r = 0; r < readerCount; ++r) {
        totalStable += stable[r];
        totalMixed += mixed[r];
        totalReread += reread[r];
    }
    std::printf("%u readers: %zu stable reads, %zu refused as torn\n", readerCount, totalStable, totalReread);
    EXPECT_EQ(totalMixed, 0u);
    EXPECT_GT(totalStable, 0u);
}

}  // namespace
