#include "array/SharedResampler.h"
#include "array/SliceMatrices.h"
#include "ProcessorRig.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tavrin::ArrayTableSet;
using tavrin::Resample_tf;
using tavrin::SliceMatrices;
using tavrin::test::ProcessorRig;
using tavrin::test::SyntheticTables;

bool sameTable(const Resample_tf& a, const Resample_tf& b) { return a.table == b.table && a.last == b.last; }

// Preparations of processors of the same tables and order take one resampler, and the last one
// built is still there for the next processor after every holder has gone (a host replacing an
// instance prepares the new one after destroying the old).
TEST(SharedResampler, ProcessorsOfTheSameTablesAndOrderShareOneThatOutlivesThem)
{
    std::weak_ptr<const Resample_tf> first;
    {
        ProcessorRig a(48000.0, 1024, 3);
        ProcessorRig b(44100.0, 512, 3);
        ASSERT_NE(a.filter.tfResampler, nullptr);
        EXPECT_EQ(a.filter.tfResampler, b.filter.tfResampler) << "the rate and transform size do not matter";
        first = a.filter.tfResampler;
    }
    EXPECT_FALSE(first.expired());
    ProcessorRig again(48000.0, 1024, 3);
    EXPECT_EQ(again.filter.tfResampler, first.lock());
    EXPECT_TRUE(sameTable(*again.filter.tfResampler, Resample_tf(SliceMatrices(*ArrayTableSet::builtIn(), 16, 84))));

    ProcessorRig other(48000.0, 1024, 2);
    EXPECT_NE(other.filter.tfResampler, again.filter.tfResampler);
    EXPECT_TRUE(sameTable(*other.filter.tfResampler, Resample_tf(SliceMatrices(*ArrayTableSet::builtIn(), 9, 84))));
}

// Another table set is other data: it gets a resampler built from it.
TEST(SharedResampler, ATableSetBuildsItsOwn)
{
    for (const float coefficient : {0.5f, -2.0f}) {
        SyntheticTables product(4);
        for (std::size_t j = 0; j < tavrin::tableSlices; ++j) product.coefficient(j, 1, 2) = {coefficient, 0.25f};
        const auto tables = product.set();
        const auto shared = tavrin::sharedResampler(tables, 4, 4);
        EXPECT_TRUE(sameTable(*shared, Resample_tf(SliceMatrices(*tables, 4, 4)))) << coefficient;
        EXPECT_EQ(tavrin::sharedResampler(tables, 4, 4), shared);
    }
}

}  // namespace
