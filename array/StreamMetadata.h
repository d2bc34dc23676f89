#pragma once
// The metadata state of one input chain: the latest frame of header carriers, the latest 2048
// samples of channel 0 (to measure the quantisation step) and the multiplier the header bits
// are read with. `MetadataExtract` writes it from the chain's input; the metadata thread's
// decode pass and `MetadataInject` read it.
//
// Threads. One writer thread at a time (the thread that pushes the chain's input: the device's
// I/O thread or the host's audio thread) publishes frames and appends samples; `prepare` (graph
// thread) may reset the state while that writer runs; the metadata thread and the host audio
// thread read at any time. Nothing locks, nothing is ever resized, every shared value is an
// atomic:
//  - Frames: two halves of fixed size, the writer fills the one not published. Each half
//    carries a generation counter (odd while written), so a reader that the writer lapped
//    (it came back to the same half during the copy) sees the counter move and reads again:
//    a frame is never mixed from two writes, even when both writes carry the same values.
//  - Samples: a ring of atomic slots; a snapshot may mix old and new samples, which only
//    delays a measurement (the grid is a statistical property of the set).
// Only the carriers (channels 0..79) are kept: nothing reads further channels.

#include "array/ScaleDetector.h"
#include "array/StreamHeaderFormat.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrin {

// A copy of one published frame.
struct HeaderFrame {
    std::array<float, headerChannels> carriers{};  // the first min(channels, 80) are valid
    std::size_t channels = 0;                      // the tapped stream's channel count

    [[nodiscard]] std::span<const float> validCarriers() const noexcept
    {
        return std::span<const float>(carriers).first(std::min(channels, headerChannels));
    }
};

class Metadata {
public:
    static constexpr std::int32_t arrayMarker = 2;
    static constexpr double multiplier24Bit = 8388608.0;  // 2^23 codes per unit of full scale
    static constexpr std::size_t ringLength = 2048;       // channel-0 samples per measurement
    static constexpr std::size_t detectorLength = 1024;   // histogram length of the step detector

    // captureRing: whether channel 0 is collected for the step measurement (ambisonic chains).
    // Allocates the detector (plans its FFT); the frame and the ring live inside the object.
    explicit Metadata(bool captureRing, std::int32_t marker = arrayMarker,
                      double defaultMultiplier = multiplier24Bit);

    Metadata(const Metadata&) = delete;
    Metadata& operator=(const Metadata&) = delete;

    enum class FrameRead {
        none,    // nothing published since the last reset
        stable,  // `frame` holds one whole published frame
        torn,    // the writer lapped every attempt; `frame` is unusable
    };
    // [any thread] Copies the latest published frame, reading again (at most `attempts` times)
    // while the writer overwrites the half being copied. Bounded: safe on an audio thread.
    FrameRead readLatestFrame(HeaderFrame& frame, int attempts) const noexcept;

    // [any thread] How many channel-0 samples arrived since the last reset.
    [[nodiscard]] std::uint64_t samplesWritten() const noexcept { return sampleCount.load(std::memory_order_acquire); }
    // [metadata thread] Copies the latest ringLength samples of channel 0, oldest first; false
    // (nothing copied) while fewer have arrived since the last reset.
    bool snapshotSamples(std::span<float, ringLength> out) const noexcept;

    const std::int32_t marker;
    const bool captureRing;
    const double defaultMultiplier;

    // k of the bit reading: 1.0 when built, defaultMultiplier after a reset, then set by the
    // decode pass. Written by the graph thread (reset) and the metadata thread; read by the
    // metadata thread and MetadataInject (host audio thread). Relaxed: a lone value.
    std::atomic<double> multiplier{1.0};
    // Whether the last measurement found a plausible step. [metadata thread] writes; relaxed.
    std::atomic<bool> stepFound{false};
    // Measures the step of the sample ring. [metadata thread] only (not re-entrant).
    ScaleDetector scaleDetector{detectorLength};

protected:
    // [graph thread] A new stream of `channels` channels: no frame, no samples, the default
    // multiplier. Safe while the writer runs (it may publish right after).
    void resetStream(std::size_t channels) noexcept;
    // [writer thread] The prepared channel count (0 before the first reset).
    [[nodiscard]] std::size_t streamChannels() const noexcept { return frameChannels.load(std::memory_order_relaxed); }
    // [writer thread] Publishes `values` (the carriers of one frame, at most 80 are kept) as the
    // latest frame of a stream of `channels` channels. Carriers beyond values.size() keep what
    // the half held.
    void publishFrame(std::span<const float> values, std::size_t channels) noexcept;
    // [writer thread] Appends channel 0 of every frame of an interleaved block (frames ×
    // channels, channels ≥ 1) to the ring.
    void appendChannelZero(const float* interleaved, std::size_t frames, std::size_t channels) noexcept;

private:
    struct alignas(64) FrameHalf {
        // Even when the half is whole, odd while the writer fills it; +2 per write.
        std::atomic<std::uint64_t> generation{0};
        std::atomic<std::size_t> channels{0};
        std::array<std::atomic<float>, headerChannels> values{};
    };

    bool copyIfStable(const FrameHalf& half, HeaderFrame& frame) const noexcept;

    // The two halves; `latestFrame` points to the published one, null when none is.
    std::array<FrameHalf, 2> frameBuffer{};
    std::atomic<const FrameHalf*> latestFrame{nullptr};
    std::atomic<std::size_t> frameChannels{0};  // [graph thread] writes at reset, writer reads

    std::array<std::atomic<float>, ringLength> sampleRing{};
    // Samples appended since the reset; the writer stores the slots, then publishes (release).
    alignas(64) std::atomic<std::uint64_t> sampleCount{0};
};

}  // namespace tavrin
