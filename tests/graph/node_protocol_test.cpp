// Parameter floods, pushes and pulls, preparation and release through stubs and filters.

#include "graph/ContainerFilter.h"
#include "graph/Filter.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <new>
#include <vector>

namespace tavrin {
namespace {

using test::SpyNode;

// Links `a` to `b` while each already has a neighbour, and lets one of the two list growths fail.
// Neither side may keep a half-made link.
TEST(Linking, ALinkThatRunsOutOfMemoryIsMadeOnNeitherSide)
{
    // Each node already holds one link, so both lists must grow for the new one; either growth
    // may fail.
    for (std::size_t failing : {0u, 1u}) {
        SCOPED_TRACE(failing);
        SpyNode a, b, aNeighbour, bNeighbour;
        AudioNodeBase::link(a, aNeighbour);
        AudioNodeBase::link(b, bNeighbour);
        // Kept on the heap, so it can be destroyed partway through the loop body.
        auto c = std::make_unique<SpyNode>();
        {
            // The `failing` index chooses which of the two growths throws `bad_alloc`. `struck`
            // confirms that the failure actually fired.
            test::AllocationFailure failure(failing);
            EXPECT_THROW(AudioNodeBase::link(a, b), std::bad_alloc);
            EXPECT_TRUE(failure.struck());
        }
        EXPECT_EQ(a.links, std::vector<AudioNodeBase*>{&aNeighbour});
        EXPECT_EQ(b.links, std::vector<AudioNodeBase*>{&bNeighbour});

        // A later link is whole, and destroying one side leaves nothing behind on the other.
        AudioNodeBase::link(a, *c);
        EXPECT_EQ(c->links, std::vector<AudioNodeBase*>{&a});
        c.reset();
        EXPECT_EQ(a.links, std::vector<AudioNodeBase*>{&aNeighbour});
    }
}

// Setting a value equal to the stored one still reports success, but floods nothing to the
// neighbours.
TEST(ParameterFlood, AnUnchangedValueIsNotAnnounced)
{
    AudioSink node;
    SpyNode neighbour;
    AudioNodeBase::link(node, neighbour);
    node.n = 256;
    EXPECT_TRUE(node.setN(256, nullptr));
    EXPECT_TRUE(neighbour.log.empty());
}

// The FFT size stays 512 while the block length moves from 128 to 256. The change still floods as
// one `setFFTSize` carrying both values, and never as `setN`.
TEST(ParameterFlood, AChangedBlockLengthInAnFFTSizePairFloodsAsAnFFTSizeChange)
{
    AudioSink node;
    SpyNode neighbour;
    AudioNodeBase::link(node, neighbour);
    node.fftSize = 512;
    node.n = 128;
    EXPECT_TRUE(node.setFFTSize(512, 256, nullptr));
    ASSERT_EQ(neighbour.count("setFFTSize"), 1u);
    EXPECT_EQ(neighbour.received("setFFTSize")[0].value, 512);
    EXPECT_EQ(neighbour.received("setFFTSize")[0].second, 256);
    EXPECT_EQ(neighbour.count("setN"), 0u);
}

// The flood visits the links in the order they were made. `x` stores 6 and accepts, `y` stores 6
// and then refuses, and `z` is never reached. Values stored before the refusal stay in place,
// including the node's own.
TEST(ParameterFlood, StopsAtTheFirstRefusalAndKeepsWhatWasStoredOnTheWay)
{
    AudioSink node;
    SpyNode x, y, z;
    for (SpyNode* s : {&x, &y, &z}) AudioNodeBase::link(node, *s);
    y.refuseNch = 6;

    EXPECT_FALSE(node.setNch(6, nullptr));
    EXPECT_EQ(node.nch, 6);
    EXPECT_EQ(x.nch, 6);
    EXPECT_EQ(y.nch, 6);
    EXPECT_EQ(z.count("setNch"), 0u);
}

// The calling node is skipped when forwarding, so a node whose only link is its caller passes
// nothing on.
TEST(ParameterFlood, ANodeWhoseOnlyLinkIsTheCallerForwardsNothing)
{
    AudioSink node;
    SpyNode caller;
    AudioNodeBase::link(node, caller);
    EXPECT_TRUE(node.setFs(44100.0, &caller));
    EXPECT_TRUE(caller.log.empty());
}

// A NaN rate is treated as no change: the call succeeds, the stored 48000 stays, and nothing
// floods.
TEST(ParameterFlood, NaNSampleRatesCountAsUnchanged)
{
    AudioSink node;
    SpyNode neighbour;
    AudioNodeBase::link(node, neighbour);
    node.fs = 48000.0;
    EXPECT_TRUE(node.setFs(std::nan(""), nullptr));
    EXPECT_EQ(node.fs, 48000.0);
    EXPECT_TRUE(neighbour.log.empty());
}

// Each port forwards into the other one, so a value set on either side reaches the far neighbour.
TEST(ParameterFlood, CrossesAFilterInBothDirections)
{
    SpyNode up, down;
    Filter filter;
    AudioNodeBase::link(up, filter.in);
    AudioNodeBase::link(filter.out, down);

    EXPECT_TRUE(filter.in.setNch(8, &up));
    EXPECT_EQ(filter.out.nch, 8);
    EXPECT_EQ(down.nch, 8);

    EXPECT_TRUE(filter.out.setNch(4, &down));
    EXPECT_EQ(filter.in.nch, 4);
    EXPECT_EQ(up.nch, 4);
}

// The `false` from the downstream refusal travels back through both ports to the source's own
// call.
TEST(ParameterFlood, ARefusalDownstreamOfAFilterReachesTheOriginator)
{
    AudioSource source;
    Filter filter;
    SpyNode down;
    down.refuseN = 64;
    AudioNodeBase::link(source, filter.in);
    AudioNodeBase::link(filter.out, down);
    EXPECT_FALSE(source.setN(64, nullptr));
}

// The filter node forwards only between its ports, and a flood it starts leaves both ports at 0.
TEST(ParameterFlood, SettersOnAFilterNodeStoreNothing)
{
    Filter filter;
    EXPECT_TRUE(filter.setN(128, nullptr));
    EXPECT_EQ(filter.in.n, 0);
    EXPECT_EQ(filter.out.n, 0);
}

// Fixture with a source, a plain filter and a spy in a line, using 4 frames of 2 channels at 48000
// Hz.
struct Chain : ::testing::Test {
    AudioSource source;
    Filter filter;
    SpyNode down;
    Chain()
    {
        AudioNodeBase::link(source, filter.in);
        AudioNodeBase::link(filter.out, down);
        source.setN(4, nullptr);
        source.setNch(2, nullptr);
        source.setFs(48000.0, nullptr);
    }
};

// The block that arrives downstream points at the source's own buffer. The caller it reports is
// the output port, not the source.
TEST_F(Chain, BlocksTravelDownstreamAsViewsOfTheSendersStorage)
{
    source.prepare(nullptr);
    source.push();
    ASSERT_EQ(down.count("audio"), 1u);
    EXPECT_EQ(down.lastBlock.data, source.buffer.data());
    EXPECT_EQ(down.lastBlock.dim[0], 4u);
    EXPECT_EQ(down.lastBlock.dim[1], 2u);
    EXPECT_EQ(down.received("audio")[0].caller, &filter.out);
    EXPECT_EQ(filter.in.block.data, source.buffer.data()) << "the input stub keeps a view of what passed";
}

// A push into the output port runs in reverse: the input port keeps a view of the block and
// forwards it upstream.
TEST_F(Chain, ABlockPushedIntoTheOutputPortIsStoredAtTheInputAndGoesUpstream)
{
    SpyNode up;
    AudioNodeBase::link(up, filter.in);
    float samples[6] = {};
    filter.out.audio({samples, {3, 2}}, &down);
    EXPECT_EQ(filter.in.block.data, samples);
    ASSERT_EQ(up.count("audio"), 1u);
    EXPECT_EQ(up.lastBlock.data, samples);
}

// An FFT size of 8 gives 8/2+1 = 5 bins per channel, so the 2 channels' real parts take 10 floats.
// The imaginary parts therefore start at buffer + 10.
TEST_F(Chain, SpectralFramesAndTheirPositionTravelAsViews)
{
    source.setFFTSize(8, 4, nullptr);
    source.prepare(nullptr);
    source.pushSpectrum(4);
    ASSERT_EQ(down.count("FFTAudio"), 1u);
    EXPECT_EQ(down.lastSpectrum.re, source.buffer.data());
    EXPECT_EQ(down.lastSpectrum.im, source.buffer.data() + 2 * 5);
    EXPECT_EQ(down.received("FFTAudio")[0].value, 4);
}

// Requests run upstream and arrive with the input port as caller. A timestamp 3 s after the
// clock's epoch arrives downstream as 3.0.
TEST_F(Chain, RequestsGoUpstreamAndTimestampsDownstream)
{
    SpyNode up;
    AudioNodeBase::link(up, filter.in);
    filter.out.requestAudio(0.02, &down);
    ASSERT_EQ(up.count("requestAudio"), 1u);
    EXPECT_EQ(up.received("requestAudio")[0].value, 0.02);
    EXPECT_EQ(up.received("requestAudio")[0].caller, &filter.in);

    filter.in.timestamp(AudioNodeBase::TimePoint(std::chrono::seconds(3)), &up);
    ASSERT_EQ(down.count("timestamp"), 1u);
    EXPECT_EQ(down.received("timestamp")[0].value, 3.0);
}

// Once `prepare` has sized the buffers, none of the three paths allocates.
TEST_F(Chain, AudioPathsAllocateNothingAfterPrepare)
{
    source.prepare(nullptr);
    EXPECT_NO_ALLOCATION(source.push());
    EXPECT_NO_ALLOCATION(down.requestAudio(0.01, nullptr));
    EXPECT_NO_ALLOCATION(source.timestamp(AudioNodeBase::TimePoint{}, nullptr));
}

struct SourceSize {
    int nch, n, fftSize;
    std::size_t floats;
};

TEST(AudioSourcePrepare, SizesAndZeroesItsBufferForTheStream)
{
    // The sizes follow from the stream: without FFT the buffer is nch·n, so 3·256 = 768. With FFT
    // it is nch·(fftSize/2+1)·2, so 3·257·2 = 1542, and 3·(7/2+1)·2 = 24 with integer halving.
    // Zero channels give 0.
    const SourceSize cases[] = {{3, 256, 0, 768}, {3, 256, 512, 1542}, {3, 256, 7, 24}, {0, 256, 0, 0}};
    for (const auto& c : cases) {
        AudioSource source;
        source.nch = c.nch;
        source.n = c.n;
        source.fftSize = c.fftSize;
        // Filled with 5000 ones beforehand, so the test shows that `prepare` both resizes and
        // zeroes rather than only growing.
        source.buffer.assign(5000, 1.0f);
        source.prepare(nullptr);
        EXPECT_EQ(source.buffer.size(), c.floats) << c.nch << "x" << c.n << " fft " << c.fftSize;
        for (float v : source.buffer) ASSERT_EQ(v, 0.0f);
        EXPECT_TRUE(source.prepared);
    }
}

// Preparation drops the views of the last block and spectrum and resets the position.
TEST(AudioSinkPrepare, ForgetsWhatItReceived)
{
    AudioSink sink;
    float data[4] = {};
    sink.audio({data, {2, 2}}, nullptr);
    sink.FFTAudio({data, data + 2, {1, 2}, {2, 1}}, 7, nullptr);
    sink.prepare(nullptr);
    EXPECT_TRUE(sink.block.empty());
    EXPECT_TRUE(sink.spectrum.empty());
    EXPECT_EQ(sink.position, 0);
    EXPECT_TRUE(sink.prepared);
}

// Counts how often each of its ports and itself are prepared and released.
class CountingContainer : public ContainerFilter {
public:
    // Putting the member between the container's ports lets floods that enter one port reach the
    // other through it.
    CountingContainer()
    {
        AudioNodeBase::link(in, member);
        AudioNodeBase::link(member, out);
    }
    void prepare(AudioNodeBase* caller) override
    {
        ++prepares;
        ContainerFilter::prepare(caller);
    }
    void release(AudioNodeBase* caller) override
    {
        ++releases;
        ContainerFilter::release(caller);
    }
    SpyNode member;
    int prepares = 0;
    int releases = 0;
};

// Starting from `down`, the flood reaches every node once. The container's own `prepare` runs
// twice, once arriving from each port, while its member is prepared once.
TEST(PrepareAndRelease, ReachEveryNodeOnceAndAContainerOnceFromEachPort)
{
    SpyNode up, down;
    Filter filter;
    CountingContainer container;
    AudioNodeBase::link(up, filter.in);
    AudioNodeBase::link(filter.out, container.in);
    AudioNodeBase::link(container.out, down);

    down.prepare(nullptr);
    EXPECT_EQ(up.count("prepare"), 1u);
    EXPECT_EQ(container.member.count("prepare"), 1u);
    EXPECT_EQ(container.prepares, 2);
    EXPECT_TRUE(filter.in.prepared);
    EXPECT_TRUE(filter.out.prepared);
    EXPECT_TRUE(container.in.prepared && container.out.prepared);

    // A release from the far end undoes the preparation and empties the output port's buffer.
    up.release(nullptr);
    EXPECT_EQ(down.count("release"), 1u);
    EXPECT_EQ(container.member.count("release"), 1u);
    EXPECT_EQ(container.releases, 2);
    EXPECT_FALSE(filter.out.prepared);
    EXPECT_TRUE(filter.out.buffer.empty());
}

// The constructor links the input port first and the output port second, each to the filter alone,
// and sets the output port's owner.
TEST(FilterLifetime, ConstructionLinksTheFilterToItsTwoPorts)
{
    Filter filter;
    ASSERT_EQ(filter.links.size(), 2u);
    EXPECT_EQ(filter.links[0], &filter.in);
    EXPECT_EQ(filter.links[1], &filter.out);
    EXPECT_EQ(filter.in.links, std::vector<AudioNodeBase*>{&filter});
    EXPECT_EQ(filter.out.links, std::vector<AudioNodeBase*>{&filter});
    EXPECT_EQ(filter.out.owner, &filter);
}

// When the filter goes out of scope, it unlinks both ports from their neighbours, and the source
// keeps only its other link.
TEST(FilterLifetime, ADestroyedFilterLeavesNoLinkBehind)
{
    AudioSource source;
    AudioSink sink;
    SpyNode other;
    AudioNodeBase::link(source, other);
    {
        auto filter = std::make_unique<Filter>();
        AudioNodeBase::link(source, filter->in);
        AudioNodeBase::link(filter->out, sink);
    }
    EXPECT_EQ(source.links, std::vector<AudioNodeBase*>{&other});
    EXPECT_TRUE(sink.links.empty());
}

TEST(Latency, APlainFilterReportsAKnownZero)
{
    Filter filter;
    ASSERT_TRUE(filter.getLatency().has_value());
    EXPECT_EQ(*filter.getLatency(), 0.0);
}

// Row-major with 2 channels: element (2,1) sits at 2·2+1 = 5 and row 1 at 2. The spectral view
// with strides {3,1} puts (1,2) at 1·3+2 = 5, and its imaginary row 1 at im + 3.
TEST(ArrayViews, AreRowMajorAndFramesInterleaveTheirChannels)
{
    float data[6] = {0, 1, 2, 3, 4, 5};
    mtrixref<float, 2> view{data, {3, 2}};
    EXPECT_EQ(&view(2, 1), &data[5]);
    EXPECT_EQ(view.row(1), &data[2]);
    EXPECT_FALSE(view.empty());
    EXPECT_TRUE((mtrixref<float, 2>{data, {0, 2}}.empty()));

    float re[6] = {}, im[6] = {};
    cmtrixref<float, 2> frame{re, im, {2, 3}, {3, 1}};
    EXPECT_EQ(frame.offset(1, 2), 5u);
    EXPECT_EQ(frame.imagRow(1), im + 3);
}

}  // namespace
}  // namespace tavrin
