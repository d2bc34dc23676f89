#pragma once
// Shortest chain of linked nodes between two nodes (breadth-first). Among chains of equal
// length the one found first wins: through nodes queued earlier, following each node's `links`
// order. No chain passes through `avoid`, though `avoid` may itself be the end.

#include "graph/AudioNodeBase.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tavrin {

// [any thread that may read the graph] Allocates its search state; for set-up and tests.
[[nodiscard]] std::vector<AudioNodeBase*> route(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid);

// The same search with search state owned by the caller and reserved ahead, for the audio
// thread, which asks for the same route once per host block. The result is kept until a link
// changes anywhere in the process (AudioNodeBase::linkGeneration), so a steady graph costs one
// comparison per call. Searching again allocates nothing unless the graph has outgrown the
// reserve.
class RouteFinder {
public:
    explicit RouteFinder(std::size_t reservedNodes = 256) { reserve(reservedNodes); }

    // [set-up] Room for searches through graphs of up to `nodes` reachable nodes.
    void reserve(std::size_t nodes);

    // [audio thread] The route, valid until the next call.
    [[nodiscard]] std::span<AudioNodeBase* const> find(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid);

private:
    struct Visit {
        AudioNodeBase* node;
        std::size_t predecessor;  // index into `queue`; the start has itself
    };

    void search(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid);
    bool markSeen(const AudioNodeBase* node);
    void growSeenTable();

    std::vector<Visit> queue;                  // queued nodes, each seen once, in visit order
    std::vector<const AudioNodeBase*> seen;    // open-addressing set, size a power of two
    std::vector<AudioNodeBase*> path;

    AudioNodeBase* lastFrom = nullptr;
    AudioNodeBase* lastTo = nullptr;
    AudioNodeBase* lastAvoid = nullptr;
    std::uint64_t lastGeneration = ~std::uint64_t{0};
};

}  // namespace tavrin
