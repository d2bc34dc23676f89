/*
 * Implements Reblock's FIFO as a ring addressed by two ever-growing counts of floats, wrapped
 * modulo its size on each copy. `prepare` sizes the ring and, in pull mode, primes it with
 * silence. `audio` writes each block, under `writeMutex` in pull mode, and in push mode then
 * delivers complete blocks through `deliverComplete`. `requestAudio` reads one output block and,
 * when too little is stored, asks upstream and tops up through `fillShortfall`. That silence
 * becomes `lateDebt`, which `lateFramesToDrop` pays back from the next arriving frames.
 */
#include "dsp/Reblock.h"

#include "graph/SizeArithmetic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin {

std::optional<double> Reblock::getLatency() const
{
    if (in.n <= 0 || !(in.fs > 0.0)) return std::nullopt;
    if (pullMode) return static_cast<double>(primeFrames) / in.fs;
    // Whole input blocks by integer division: with in.n = 256 and out.n = 1000, (1000 − 1) / 256 =
    // 3 blocks, so 768 frames of latency.
    const int blocks = (out.n - 1) / in.n;
    return static_cast<double>(blocks) * in.n / in.fs;
}

void Reblock::resetFifo(std::size_t capacity)
{
    fifo.writer.resize(capacity);
    if (capacity == 0) {
        std::vector<float> none;
        fifo.writer.adopt(none);  // frees the old slots
    }
    fifo.writer.consumeWith(fifo.reader);
    fifo.reader.count.store(0, std::memory_order_relaxed);
}

void Reblock::prepare(AudioNodeBase* caller)
{
    const std::size_t channels = positive(in.nch);
    const std::size_t prime = pullMode ? positive(primeFrames) * channels : 0;
    // Default sizing, e.g. out.n = 1000, in.n = 256, 2 channels: (2·1000 + 256)·2 = 4512 floats,
    // before the priming is added.
    const std::size_t frames = capacityFrames != 0 ? positive(capacityFrames) : 2 * positive(out.n) + positive(in.n);
    const std::size_t capacity = frames * channels + prime;
    resetFifo(capacity);
    lateDebt = 0;
    if (prime > 0) {
        // The priming is written from slot 0, and the write count is set to it by hand, so the
        // first requests read that silence.
        writeZeros(prime, 0);
        fifo.writer.count.store(prime, std::memory_order_relaxed);
    }
    reportOverflows();
    Filter::prepare(caller);
}

void Reblock::release(AudioNodeBase* caller)
{
    resetFifo(0);
    reportOverflows();
    Filter::release(caller);
}

void Reblock::write(const float* source, std::size_t count, std::size_t at) noexcept
{
    // Wraps at the ring's end: size 10, at 23, count 9 gives start 3, first 7, then 2 floats at
    // slot 0. The count must not exceed the ring size.
    const std::size_t start = at % fifo.writer.size();
    const std::size_t first = std::min(count, fifo.writer.size() - start);
    std::copy_n(source, first, fifo.writer.data() + start);
    std::copy_n(source + first, count - first, fifo.writer.data());
}

void Reblock::writeZeros(std::size_t count, std::size_t at) noexcept
{
    const std::size_t start = at % fifo.writer.size();
    const std::size_t first = std::min(count, fifo.writer.size() - start);
    std::fill_n(fifo.writer.data() + start, first, 0.0f);
    std::fill_n(fifo.writer.data(), count - first, 0.0f);
}

void Reblock::read(float* destination, std::size_t count, std::size_t at) const noexcept
{
    const std::size_t start = at % fifo.reader.size();
    const std::size_t first = std::min(count, fifo.reader.size() - start);
    std::copy_n(fifo.reader.data() + start, first, destination);
    std::copy_n(fifo.reader.data(), count - first, destination + first);
}

// Pull mode, under the writer's lock: how many leading frames of an arriving block of `frames`
// frames repay silence put in for them.
std::size_t Reblock::lateFramesToDrop(std::size_t frames) noexcept
{
    // At most this block's frames are dropped; the rest of the debt carries over to the next
    // block.
    const std::size_t drop = static_cast<std::size_t>(std::min<std::uint64_t>(frames, lateDebt));
    lateDebt -= drop;
    droppedLate.fetch_add(drop, std::memory_order_relaxed);
    return drop;
}

void Reblock::audio(mtrixref<float, 2> block, AudioNodeBase*)
{
    // Before prepare or after release the ring is empty and every block is discarded.
    if (fifo.writer.size() == 0) return;
    {
        std::unique_lock lock(writeMutex, std::defer_lock);
        // Push mode takes no lock, since there the reader never moves the writer's count.
        if (pullMode) lock.lock();
        const std::size_t written = fifo.writer.count.load(std::memory_order_relaxed);
        const std::size_t readFrom = fifo.reader.count.load(std::memory_order_acquire);
        const std::size_t skipped = pullMode ? lateFramesToDrop(block.dim[0]) * block.dim[1] : 0;
        // Unsigned differences of the two counts stay correct even if the counts wrap around
        // size_t.
        const std::size_t room = fifo.writer.size() - (written - readFrom);
        std::size_t count = block.dim[0] * block.dim[1] - skipped;
        if (count > room) {
            const long roomFrames = in.nch > 0 ? static_cast<long>(room) / in.nch : 0;
            overflows.record({static_cast<long>(block.dim[0]), roomFrames, in.n, out.n});
            // Cut to whole frames: room 7 with 2 channels keeps 6 floats.
            count = block.dim[1] > 0 ? room / block.dim[1] * block.dim[1] : 0;
        }
        write(block.data + skipped, count, written);
        fifo.writer.count.store(written + count, std::memory_order_release);
    }
    // Delivery happens after the lock scope, so the downstream call runs without `writeMutex`
    // held.
    if (!pullMode) deliverComplete();
}

void Reblock::deliverComplete()
{
    const std::size_t blockFloats = positive(out.n) * positive(out.nch);
    // A buffer sized below one output block delivers nothing.
    if (blockFloats == 0 || blockFloats > out.buffer.size()) return;
    for (;;) {
        const std::size_t readFrom = fifo.reader.count.load(std::memory_order_relaxed);
        // Stops once less than a whole block is stored; the remainder waits for later writes.
        if (fifo.writer.count.load(std::memory_order_acquire) - readFrom < blockFloats) return;
        read(out.buffer.data(), blockFloats, readFrom);
        fifo.reader.count.store(readFrom + blockFloats, std::memory_order_release);
        out.audio({out.buffer.data(), {positive(out.n), positive(out.nch)}}, out.owner);
    }
}

// Under the writer's lock: the surplus beyond `expected` dropped, or silence up to `needed` when
// less arrived (owed by what arrives next). Returns the new write count.
std::size_t Reblock::fillShortfall(std::size_t expected, std::size_t needed)
{
    const std::lock_guard lock(writeMutex);
    const std::size_t written = fifo.writer.count.load(std::memory_order_relaxed);
    const std::size_t readFrom = fifo.reader.count.load(std::memory_order_relaxed);
    // Never beyond what upstream was asked for (nothing, when in.n is unknown), nor beyond the ring.
    needed = std::min({needed, expected, readFrom + fifo.writer.size()});
    // Moving the write count back to `expected` discards any surplus that upstream brought beyond
    // what was asked.
    std::size_t count = std::min(written, expected);
    if (count < needed) {
        writeZeros(needed - count, count);
        // Floats are converted to frames for the debt, so dropping later works in whole frames.
        const std::size_t frames = (needed - count) / std::max<std::size_t>(positive(in.nch), 1);
        lateDebt += frames;
        silenced.fetch_add(frames, std::memory_order_relaxed);
        count = needed;
    }
    if (written != count) fifo.writer.count.store(count, std::memory_order_release);
    return count;
}

void Reblock::requestAudio(double seconds, AudioNodeBase*)
{
    if (fifo.reader.size() == 0) return;
    const std::size_t outFrames = positive(out.n);
    const std::size_t channels = positive(out.nch);
    const std::size_t blockFloats = std::min(outFrames * channels, out.buffer.size());
    // Rounded to the nearest frame: 0.01 s at 48 kHz is 480 frames, capped at out.n.
    const double wanted = std::floor(seconds * out.fs + 0.5);
    const std::size_t frames = wanted > 0.0 ? static_cast<std::size_t>(std::min(wanted, static_cast<double>(outFrames))) : 0;
    const std::size_t wantedFloats = std::min(frames * channels, blockFloats);

    const std::size_t readFrom = fifo.reader.count.load(std::memory_order_relaxed);
    std::size_t written = fifo.writer.count.load(std::memory_order_acquire);
    if (written - readFrom < wantedFloats) {
        // Without asking upstream there is no surplus limit, so only the ring bounds the fill.
        std::size_t expected = std::numeric_limits<std::size_t>::max();
        if (askUpstream) {
            const std::size_t inFrames = positive(in.n);
            // Ceiling division: 480 frames with in.n = 256 makes 2 requests.
            const std::size_t requests = inFrames > 0 && in.fs > 0.0 ? (frames + inFrames - 1) / inFrames : 0;
            expected = written + channels * inFrames * requests;
            for (std::size_t k = 0; k < requests; ++k) in.requestAudio(static_cast<double>(in.n) / in.fs, this);
        }
        written = fillShortfall(expected, readFrom + wantedFloats);
    }
    // Still short only when `needed` was capped by the ring's room or by `expected`.
    if (written - readFrom < wantedFloats) return;
    read(out.buffer.data(), wantedFloats, readFrom);
    // The frames beyond those asked for go out as silence, so the block keeps its full length.
    std::fill(out.buffer.begin() + static_cast<std::ptrdiff_t>(wantedFloats),
              out.buffer.begin() + static_cast<std::ptrdiff_t>(blockFloats), 0.0f);
    fifo.reader.count.store(readFrom + wantedFloats, std::memory_order_release);
    // The block always claims out.n frames (fewer only when the buffer was prepared smaller).
    out.audio({out.buffer.data(), {channels > 0 ? blockFloats / channels : 0, channels}}, out.owner);
}

}  // namespace tavrin
