// connect's reconciliation, route's search and tie-break, and containers.

#include "graph/ContainerFilter.h"
#include "graph/connect.h"
#include "graph/route.h"
#include "support/AllocationCounter.h"
#include "support/SpyNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

namespace tavrin {
namespace {

using test::SpyNode;
using Path = std::vector<AudioNodeBase*>;

// A Filter whose reported latency is whatever it was built with; std::nullopt stands for an
// unknown latency, which the Container tests use to make a sum unknown.
class DelayFilter : public Filter {
public:
    explicit DelayFilter(std::optional<double> delay) : delay(delay) {}
    std::optional<double> getLatency() const override { return delay; }
    std::optional<double> delay;
};

// The constructor wires in → g1 → g2 → out, so the container's own ports bracket a chain of two
// DelayFilters whose latencies are the two constructor arguments.
class TwoStageContainer : public ContainerFilter {
public:
    TwoStageContainer(std::optional<double> a, std::optional<double> b) : g1(a), g2(b)
    {
        connect(in, g1);
        connect(g1, g2);
        connect(g2, out);
    }
    DelayFilter g1, g2;
};

TEST(Route, FindsTheShortestChainBothEndsIncluded)
{
    AudioSource s;
    AudioSink t;
    Filter f;
    connect(s, f);
    connect(f, t);
    // The start may itself be the avoided node: a one-node route is returned, since avoidance only
    // forbids passing through.
    EXPECT_EQ(route(s, s, &s), Path{&s});
    // A Filter appears as three entries (its in port, itself, its out port), so s → f → t gives
    // five.
    EXPECT_EQ(route(s, t, nullptr), (Path{&s, &f.in, &f, &f.out, &t}));
    // Routes may also run against the link direction: from the sink back to the source the same
    // chain comes out reversed.
    EXPECT_EQ(route(t, s, nullptr), (Path{&t, &f.out, &f, &f.in, &s}));
}

TEST(Route, TwoStubsLinkedDirectly)
{
    AudioSource s;
    AudioSink t;
    connect(s, t);
    EXPECT_EQ(route(s, t, nullptr), (Path{&s, &t}));
}

TEST(Route, NeverPassesThroughTheAvoidedNodeButMayEndThere)
{
    AudioSource s;
    AudioSink t;
    Filter f;
    connect(s, f);
    connect(f, t);
    EXPECT_TRUE(route(s, t, &f).empty());
    EXPECT_EQ(route(s, f, &f), (Path{&s, &f.in, &f}));
}

TEST(Route, IsEmptyWhenTheTargetIsUnreachable)
{
    AudioSource s;
    AudioSink t;
    EXPECT_TRUE(route(s, t, nullptr).empty());
}

TEST(Route, AmongEqualLengthsTheChainThroughEarlierLinksWins)
{
    AudioSink a, b1, b2, target;
    AudioNodeBase::link(a, b1);
    AudioNodeBase::link(a, b2);
    AudioNodeBase::link(b2, target);
    AudioNodeBase::link(b1, target);
    // Both chains take two hops; a → b1 was linked before a → b2, so b1 wins even though b2 →
    // target was linked first. The tie-break follows the start node's link order.
    EXPECT_EQ(route(a, target, nullptr), (Path{&a, &b1, &target}));
}

TEST(Route, CrossesAContainerAsThreeNodesAndFindsItsInnerChainAvoidingIt)
{
    AudioSource s;
    AudioSink t;
    TwoStageContainer c(0.001, 0.002);
    connect(s, c);
    connect(c, t);
    EXPECT_EQ(route(s, t, nullptr), (Path{&s, &c.in, &c, &c.out, &t}));
    // Avoiding the container node forces the search into its inner chain: eight entries, three for
    // each member plus the container's two ports.
    EXPECT_EQ(route(c.in, c.out, &c),
              (Path{&c.in, &c.g1.in, &c.g1, &c.g1.out, &c.g2.in, &c.g2, &c.g2.out, &c.out}));
}

TEST(RouteFinder, MatchesRouteAndAllocatesNothingOnceReserved)
{
    AudioSource s;
    AudioSink t;
    TwoStageContainer c(0.001, 0.002);
    connect(s, c);
    connect(c, t);
    RouteFinder finder;
    std::span<AudioNodeBase* const> found;
    // A default RouteFinder is expected to have reserved enough for this graph, so find must not
    // allocate; its result is checked against route.
    EXPECT_NO_ALLOCATION(found = finder.find(s, t, nullptr));
    EXPECT_EQ(Path(found.begin(), found.end()), route(s, t, nullptr));
    EXPECT_NO_ALLOCATION(found = finder.find(c.in, c.out, &c));
    EXPECT_EQ(Path(found.begin(), found.end()), route(c.in, c.out, &c));
}

TEST(RouteFinder, SearchesAgainAfterAnyLinkChange)
{
    AudioSource s;
    AudioSink t;
    RouteFinder finder;
    EXPECT_TRUE(finder.find(s, t, nullptr).empty());
    {
        Filter f;
        connect(s, f);
        connect(f, t);
        // Five entries: s, f.in, f, f.out, t. The links made after the first find must not leave
        // the earlier empty answer in use.
        EXPECT_EQ(finder.find(s, t, nullptr).size(), 5u);
    }
    // Leaving the scope destroys f, and the next find must see that its links are gone.
    EXPECT_TRUE(finder.find(s, t, nullptr).empty()) << "the destroyed filter's route must not be served";
}

TEST(RouteFinder, GrowsBeyondItsReserveWithTheSameResult)
{
    std::vector<std::unique_ptr<Filter>> filters;
    AudioSource s;
    AudioSink t;
    AudioNodeBase* previous = &s;
    for (int i = 0; i < 40; ++i) {
        filters.push_back(std::make_unique<Filter>());
        connect(*previous, *filters.back());
        previous = filters.back().get();
    }
    connect(*previous, t);
    // A reserve of 4 is far below what this chain needs, so find has to grow its storage and must
    // still agree with route.
    RouteFinder small(4);
    auto found = small.find(s, t, nullptr);
    EXPECT_EQ(Path(found.begin(), found.end()), route(s, t, nullptr));
    // The source and sink plus three entries per filter: 2 + 3 × 40 = 122.
    EXPECT_EQ(found.size(), 2u + 3u * 40u);
}

TEST(Connect, HandsParametersOverInTheOrderRateBlockFFTSizeChannels)
{
    AudioSource up;
    up.fs = 48000.0;
    up.n = 64;
    up.fftSize = 128;
    up.nch = 2;
    SpyNode down;
    down.terminal = true;
    // down is terminal, so each parameter call it logs comes straight from up, as the caller check
    // below requires.
    connect(up, down);
    std::vector<std::string_view> order;
    for (const auto& r : down.log) {
        order.push_back(r.message);
        EXPECT_EQ(r.caller, &up);
    }
    EXPECT_EQ(order, (std::vector<std::string_view>{"setFs", "setN", "setFFTSize", "setNch"}));
}

TEST(Connect, TheUpstreamSideWinsAndTheDownstreamSideFillsIn)
{
    AudioSource a;
    Filter upstreamFilter;
    connect(a, upstreamFilter);
    upstreamFilter.out.setFs(48000.0, nullptr);
    Filter b;
    b.in.fs = 44100.0;
    b.in.nch = 84;
    // fs, set on the upstream side, overrides b's 44100; nch, set only on b, travels back up
    // through upstreamFilter to the source.
    connect(upstreamFilter, b);
    EXPECT_EQ(b.in.fs, 48000.0);
    EXPECT_EQ(b.out.fs, 48000.0);
    EXPECT_EQ(upstreamFilter.out.nch, 84);
    EXPECT_EQ(upstreamFilter.in.nch, 84) << "a filter carries the channel count back to its input";
    EXPECT_EQ(a.nch, 84);
}

TEST(Connect, LinksAPlainNodeByAnnouncingTheUpstreamParameters)
{
    AudioSource up;
    up.fs = 96000.0;
    up.nch = 3;
    Filter downstream;
    // A Filter given as the downstream side stands for its input port.
    connect(up, downstream);
    EXPECT_EQ(downstream.in.fs, 96000.0);
    EXPECT_EQ(downstream.out.nch, 3);
    // The source's new link points at the filter's input port, not at the filter node.
    EXPECT_EQ(up.links.back(), &downstream.in);
}

TEST(Connect, TheDownstreamSideTakesTheUpstreamPreparedState)
{
    AudioSource up;
    up.nch = 1;
    up.n = 8;
    up.prepare(nullptr);
    Filter f;
    SpyNode tail;
    connect(f, tail);
    // f is linked to tail before up is connected, so the prepared state must pass on through f:
    // f.out gets up's 8-frame buffer and tail is prepared exactly once.
    connect(up, f);
    EXPECT_TRUE(f.out.prepared);
    EXPECT_EQ(f.out.buffer.size(), 8u);
    EXPECT_EQ(tail.count("prepare"), 1u);

    AudioSource unprepared;
    SpyNode preparedTail;
    preparedTail.prepared = true;
    // An unprepared upstream releases an already prepared downstream.
    connect(unprepared, preparedTail);
    EXPECT_FALSE(preparedTail.prepared);
    EXPECT_EQ(preparedTail.count("release"), 1u);
}

TEST(Connect, RefusesASecondLinkBetweenTheSamePorts)
{
    AudioSource up;
    Filter f;
    SpyNode down;
    EXPECT_TRUE(connect(up, f));
    EXPECT_TRUE(connect(f, down));
    // The repeated connect returns false and adds no link, so up keeps one link.
    EXPECT_FALSE(connect(up, f));
    EXPECT_EQ(up.links.size(), 1u);
    EXPECT_EQ(f.in.links.size(), 2u);

    up.nch = 1;
    up.n = 4;
    up.prepare(nullptr);
    up.push();
    // A second link between the same ports would deliver each pushed block twice.
    EXPECT_EQ(down.count("audio"), 1u) << "a block must be delivered once";
}

TEST(Container, LatencyIsKnownOnlyWhilePreparedAndSumsItsMembers)
{
    AudioSource s;
    AudioSink t;
    TwoStageContainer c(0.001, 0.0025);
    connect(s, c);
    connect(c, t);
    EXPECT_FALSE(c.getLatency().has_value());
    s.prepare(nullptr);
    ASSERT_TRUE(c.getLatency().has_value());
    // While prepared, the latency is the sum of the members: 0.001 + 0.0025 = 0.0035 s.
    EXPECT_DOUBLE_EQ(*c.getLatency(), 0.0035);
    s.release(nullptr);
    EXPECT_FALSE(c.getLatency().has_value());
}

TEST(Container, AMemberWithUnknownLatencyMakesTheSumUnknown)
{
    AudioSource s;
    TwoStageContainer c(0.001, std::nullopt);
    connect(s, c);
    s.prepare(nullptr);
    // g1's known 0.001 s does not count: one unknown member makes the whole sum unknown.
    EXPECT_FALSE(c.getLatency().has_value());
}

TEST(Container, BlocksTravelThroughItsMembersNotThroughTheContainerNode)
{
    AudioSource s;
    SpyNode t;
    TwoStageContainer c(0.0, 0.0);
    connect(s, c);
    connect(c, t);
    s.setNch(2, nullptr);
    s.setN(3, nullptr);
    // The parameters are set after both connects, and they still reach t.
    EXPECT_EQ(t.nch, 2) << "parameters reach the far side through the members";
    s.prepare(nullptr);
    s.push();
    ASSERT_EQ(t.count("audio"), 1u);
    // t receives s's own buffer pointer, so the block reaches t through g1 and g2 without being
    // copied, and the last hop comes from the container's out port.
    EXPECT_EQ(t.lastBlock.data, s.buffer.data());
    EXPECT_EQ(c.g2.in.block.data, s.buffer.data()) << "the members carried the block";
    EXPECT_EQ(t.received("audio")[0].caller, &c.out);
}

}  // namespace
}  // namespace tavrin
