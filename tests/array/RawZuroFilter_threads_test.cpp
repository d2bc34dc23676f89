// A metadata thread changes the temperature while the graph thread prepares other formats and
// frames run in between (under the graph mutex's try-lock, as the host callback does), and a plot
// copies the band matrices of whatever Zuro it gets.

#include "array/RawZuroFilter.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

namespace {

using tavrin::test::ProcessorRig;
using tavrin::test::SyntheticTables;

std::uint64_t fingerprint(std::span<const float> values)
{
    std::uint64_t hash = 1469598103934665603ull;
    for (float v : values) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        hash = (hash ^ bits) * 1099511628211ull;
    }
    return hash ^ values.size();
}

SyntheticTables smallProduct()
{
    SyntheticTables tables(4);
    for (std::size_t j = 0; j < 97; ++j)
        for (std::size_t c = 0; c < 36; ++c)
            for (std::size_t q = 0; q < 4; ++q)
                tables.coefficient(j, c, q) = {0.01f * float(q + 1) * std::cos(0.05f * float(j * (c + 1))),
                                               0.01f * std::sin(0.03f * float(j * (q + 1)))};
    return tables;
}

TEST(ArrayProcessorThreads, TemperatureChangesPreparationsAndFramesNeverSeeAMixedOrStaleMatrixSet)
{
    const SyntheticTables tables = smallProduct();
    const std::vector<int> sizes{256, 512, 1024};
    const std::vector<double> temperatures{0.0, 12.5, 25.0, 40.0};

    // Every matrix set that may legitimately be installed, per bin count.
    std::map<std::size_t, std::set<std::uint64_t>> references;
    for (int size : sizes) {
        ProcessorRig reference(48000.0, size, 2, tables.set());
        for (double t : temperatures) {
            reference.filter.setTemperature(t);
            references[static_cast<std::size_t>(size / 2 + 1)].insert(fingerprint(reference.filter.encoderMatrices));
        }
    }

    ProcessorRig rig(48000.0, 512, 2, tables.set());
    std::mutex graphMutex;
    std::atomic<bool> preparing{true};
    std::atomic<int> frames{0}, mismatches{0}, plots{0};

    std::thread metadata([&] {
        for (int i = 0; preparing.load(); ++i) rig.filter.setTemperature(temperatures[static_cast<std::size_t>(i) % temperatures.size()]);
    });
    std::thread audio([&] {
        while (preparing.load()) {
            std::unique_lock graph(graphMutex, std::try_to_lock);
            if (!graph.owns_lock()) continue;
            std::lock_guard frame(rig.filter.mutex);
            const std::size_t bins = rig.filter.inSpectrum.size() / (2 * 4);
            const auto known = references.find(bins);
            const std::uint64_t first = fingerprint(rig.filter.encoderMatrices);
            std::this_thread::yield();
            // Within a frame the set never changes.
            const bool consistent = rig.filter.encoderView.dim[0] == bins &&
                                    rig.filter.encoderMatrices.size() == 2 * bins * 9 * 4 && known != references.end() && known->second.count(first) == 1 &&
                                    fingerprint(rig.filter.encoderMatrices) == first;
            if (!consistent) mismatches.fetch_add(1);
            frames.fetch_add(1);
        }
    });
    std::thread plot([&] {
        while (preparing.load()) {
            const auto zuro = rig.filter.getZuro();
            std::lock_guard lock(zuro->mutex);
            const std::vector<float> copy = zuro->binMatrices.storage;
            if (copy.size() != static_cast<std::size_t>(zuro->bandCount) * 81) mismatches.fetch_add(1);
            plots.fetch_add(1);
        }
    });

    for (int round = 0; round < 30; ++round) {
        std::lock_guard graph(graphMutex);
        const int size = sizes[static_cast<std::size_t>(round) % sizes.size()];
        rig.source.setFFTSize(size, size / 4, nullptr);
        rig.source.prepare(nullptr);
    }
    // Let the other threads run on the last format for a while.
    for (int spins = 0; (frames.load() < 50 || plots.load() < 50) && spins < 100000; ++spins) std::this_thread::yield();
    preparing = false;
    metadata.join();
    audio.join();
    plot.join();

    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(frames.load(), 0);
    EXPECT_GT(plots.load(), 0);
    // Whatever the last temperature, the installed set is one of the references of the last format.
    EXPECT_EQ(references[513].count(fingerprint(rig.filter.encoderMatrices)), 1u);
}

}  // namespace
