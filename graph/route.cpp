/*
 * Finds the shortest chain of links between two nodes by breadth-first search. find reruns search
 * only when the process-wide link generation or any of its three arguments changed, and otherwise
 * returns the kept path. search records each queued node with its predecessor's queue index and
 * rebuilds the path by walking those indices back. Visited nodes go into an open-addressing set
 * that is grown and rehashed whenever it would pass half full.
 */
#include "graph/route.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace tavrin {

namespace {
// Node addresses are aligned, so their low bits carry nothing: mix before masking.
std::size_t slotHash(const void* node)
{
    // Shift, multiply and shift again spread the high bits into the low bits that the mask keeps.
    auto x = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node));
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    return static_cast<std::size_t>(x);
}
}  // namespace

std::vector<AudioNodeBase*> route(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid)
{
    RouteFinder finder(64);
    auto found = finder.find(from, to, avoid);
    // Copied out because the finder and its path die with this call.
    return {found.begin(), found.end()};
}

void RouteFinder::reserve(std::size_t nodes)
{
    queue.reserve(nodes);
    path.reserve(nodes);
    // Keep the table at most half full so probe runs stay short.
    const std::size_t tableSize = std::bit_ceil(std::max<std::size_t>(16, 2 * nodes));
    // Example: nodes 64 gives 128 slots; nodes 5 gives max(16, 10) = 16. The table only grows
    // here.
    if (seen.size() < tableSize) seen.assign(tableSize, nullptr);
}

std::span<AudioNodeBase* const> RouteFinder::find(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid)
{
    const std::uint64_t generation = AudioNodeBase::linkGeneration();
    if (generation != lastGeneration || &from != lastFrom || &to != lastTo || avoid != lastAvoid) {
        search(from, to, avoid);
        lastFrom = &from;
        lastTo = &to;
        lastAvoid = avoid;
        lastGeneration = generation;
    }
    return path;
}

void RouteFinder::search(AudioNodeBase& from, AudioNodeBase& to, AudioNodeBase* avoid)
{
    path.clear();
    if (&from == &to) {
        path.push_back(&from);
        return;
    }
    queue.clear();
    // Clearing costs the full table size on every search, however small the graph reached.
    std::fill(seen.begin(), seen.end(), nullptr);

    markSeen(&from);
    queue.push_back({&from, 0});
    for (std::size_t head = 0; head < queue.size(); ++head) {
        AudioNodeBase* current = queue[head].node;
        // `avoid` is queued, so it can be the end, but its links are never followed; if `avoid` is
        // `from`, only from == to yields a path.
        if (current == avoid) continue;
        for (AudioNodeBase* next : current->links) {
            if (next == nullptr || !markSeen(next)) continue;
            queue.push_back({next, head});
            if (next != &to) continue;
            // Index 0 is `from`, so the walk stops there and `from` is added after it; an
            // unreachable `to` leaves the path empty.
            for (std::size_t at = queue.size() - 1; at != 0; at = queue[at].predecessor) path.push_back(queue[at].node);
            path.push_back(&from);
            std::reverse(path.begin(), path.end());
            return;
        }
    }
}

// Inserts `node`; false when it was already there.
bool RouteFinder::markSeen(const AudioNodeBase* node)
{
    // The new node makes queue.size() + 1 entries. Example: 16 slots with 7 queued gives 16, no
    // growth; 8 queued gives 18 and grows to 32.
    if (2 * (queue.size() + 1) > seen.size()) growSeenTable();
    const std::size_t mask = seen.size() - 1;
    // Linear probing always ends, since the table is kept under half full.
    for (std::size_t slot = slotHash(node) & mask;; slot = (slot + 1) & mask) {
        if (seen[slot] == node) return false;
        if (seen[slot] == nullptr) {
            seen[slot] = node;
            return true;
        }
    }
}

// Only when the graph has outgrown the reserve: allocates, then rehashes the queued nodes.
void RouteFinder::growSeenTable()
{
    std::vector<const AudioNodeBase*> larger(seen.size() * 2, nullptr);
    const std::size_t mask = larger.size() - 1;
    // Only queued nodes are rehashed: at this point the set holds exactly the nodes in `queue`.
    for (const Visit& visit : queue) {
        std::size_t slot = slotHash(visit.node) & mask;
        while (larger[slot] != nullptr) slot = (slot + 1) & mask;
        larger[slot] = visit.node;
    }
    seen.swap(larger);
}

}  // namespace tavrin
