#pragma once
// The array processor: turns each spectral frame of the array's capsule signals (Q channels)
// into (order + 1)^2 ambisonic channels (ACN, SN3D), bin by bin, with one complex encoding
// matrix per FFT bin. This file holds its set-up: the channel counts it imposes on its ports,
// the preparation that derives the per-bin matrices from the coefficient tables (de-emphasis
// division, level limiting, a rebuilt 0 Hz slice, doubling of the tables' frequency resolution,
// mapping of bins onto the tables' axis for the speed of sound) and the per-band state of the
// parametric stage (Zuro: band plan, grid, noise model). The per-frame encoding lives in
// RawZuroFilterWork.cpp (frame protocol, plain bins) and RawZuroFilterBand.cpp (one band of the
// parametric stage).
//
// Threads and locks:
// - prepare [graph thread, under the graph mutex; no frames flow] builds everything into locals
//   and installs it at the end, so a failing preparation (bad input, allocation) leaves the
//   previous state whole.
// - setTemperature [metadata thread] builds new matrices for the prepared format and installs
//   them under `mutex`, so a frame sees either the old or the new set, never a mix.
// - prepare and setTemperature exclude each other for their whole run (`setupMutex`), so a
//   temperature change never installs matrices of a format that a preparation has replaced.
// - Frames [audio thread] hold `mutex`, then the Zuro's mutex, from beforeWork to afterWork,
//   and release both before pushing downstream.
// - getZuro [any thread] hands out the current Zuro in shared ownership.

#include "array/ArrayTableSet.h"
#include "array/Dir.h"
#include "array/EncoderColumns.h"
#include "array/Resample_tf.h"
#include "array/Zuro.h"
#include "dsp/HugePageAllocator.h"
#include "graph/ring_buffer.h"
#include "graph/ParFilter.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavrin {

class DeemphasisFilter;

class RawZuroFilter : public ParFilter {
public:
    // order 1..5 (std::invalid_argument otherwise); `tables` complete (std::invalid_argument
    // otherwise). Imposes the channel counts on both ports.
    RawZuroFilter(int order, ProductId id, float maxFrequency, float smoothingTime, float auxParam1, float auxParam2,
                  ParPool* pool, DeemphasisFilter* deemphasisFilter,
                  std::shared_ptr<const ArrayTableSet> tables = ArrayTableSet::builtIn());
    ~RawZuroFilter() override;

    // [graph thread] Ignores the offered count and re-imposes (order + 1)^2 outputs and the
    // product's capsule count as inputs; returns false.
    bool onSetNch(AudioNodeBase* caller) override;
    // [graph thread] Rebuilds the matrices (for 25 °C), the resampler and the Zuro for the
    // input port's FFT size and rate, then prepares onward. Throws std::invalid_argument when
    // the ports' channel counts are not the ones this filter imposes or exceed the tables, and
    // whatever allocation throws; the previous state then stays in force. An FFT size below 2
    // or a rate that is not positive and finite prepares an empty state (no bins).
    void prepare(AudioNodeBase* caller) override;
    // Per frame (RawZuroFilterWork.cpp). A frame of position 0 is passed on unchanged with
    // position 0 and takes no lock. Otherwise beforeWork [delivering thread] takes `mutex`, then
    // the Zuro's mutex, and transposes the input; work [every pool thread] claims bands (highest
    // first), then runs of plain bins above usedBins; afterWork [delivering thread] releases both
    // locks and only then transposes and pushes the result, so the push never runs under them.
    void beforeWork() override;
    void work() override;
    void afterWork() override;

    // [any thread] Attaches a ring that receives one direction record per frame (null
    // detaches). Its records must hold usedBins rows (fewer rows are filled as far as they
    // go). The holder keeps the ring alive; the filter only locks the reference per frame.
    void attachDirectionRing(const std::shared_ptr<ring_buffer<Dir>>& ring);

    // [metadata thread] Rebuilds the per-bin matrices for the speed of sound at `celsius` and
    // the prepared format, unless they are for `celsius` already. Before the first preparation
    // it only stores the temperature.
    void setTemperature(double celsius);
    // [any thread] The temperature last given to setTemperature (25 after each preparation).
    [[nodiscard]] double getTemperature() const;
    // [any thread] The current Zuro; a holder keeps it alive after the next preparation.
    [[nodiscard]] std::shared_ptr<Zuro> getZuro() const;

    // Table position step per bin: (float)(2 pi fs / (N c)) * 0.54537374 (= 2 * 1.713342059
    // fs / (N c), two table rows per slice).
    [[nodiscard]] static float binPositionStep(double sampleRateHz, int fftSize, float speedOfSoundMs) noexcept;

    // Stored, not used by the array processor.
    DeemphasisFilter* deemphasisFilter;

    // Storage of the per-bin matrices: some 12 MB at order 5, built anew by every preparation and
    // temperature change; on huge pages, where fresh memory costs one page fault per 2 MB.
    using Matrices = std::vector<float, HugePageAllocator<float>>;
    // Written by prepare and setTemperature under `mutex`, both together.
    // One complex Q-column, M-row matrix per bin, split complex (all real parts, then all
    // imaginary parts), view {nbins, M, Q} with strides {QM, Q, 1}.
    Matrices encoderMatrices;
    cmtrixref<float, 3> encoderView{};
    // The rows of the same matrices a frame reads, in the order it streams them; frames read
    // only these, under `mutex`.
    EncoderColumns encoderColumns;
    // Written by prepare; read by setTemperature under setupMutex. Shared with every processor of
    // the same tables and channels (sharedResampler); null until a format with bins is prepared.
    std::shared_ptr<const Resample_tf> tfResampler;
    // Bins from 0 Hz handled by the parametric stage: min(nbins, trunc(N maxFrequency / fs)).
    std::int32_t usedBins = 0;
    // Frame buffers, sized by prepare, used by frames only: nbins x Q, nbins x M and the output
    // port's bins x channels, split complex.
    std::vector<float> inSpectrum;
    std::vector<float> directSpectrum;
    std::vector<float> resultSpectrum;
    // Optional direction ring: the reference is set under `mutex`; dirRing holds it locked
    // from beforeWork to afterWork of one frame.
    std::weak_ptr<ring_buffer<Dir>> dirRingRef;
    std::shared_ptr<ring_buffer<Dir>> dirRing;
    // Hands out a frame's work items.
    std::atomic<std::int32_t> workCounter{0};
    // Held by a frame from its first to its last read of the matrices, and by the installation
    // of new matrices.
    std::mutex mutex;

    const std::int32_t order;
    const float maxFrequency;  // Hz: upper limit of the parametric stage
    const ProductId productId;
    const float smoothingTime;  // seconds: band matrix smoother
    const float auxParam1;      // stored, not used
    const float auxParam2;      // stored, not used

private:
    struct Format {
        std::int32_t inputs = 0;   // Q
        std::int32_t outputs = 0;  // M
        std::int32_t fftSize = 0;  // N
        double sampleRateHz = 0.0;
        std::size_t bins = 0;  // N/2 + 1, or 0 when the format is unusable
    };
    struct Prepared;

    void imposeChannelCounts();
    [[nodiscard]] Format readFormat() const;
    [[nodiscard]] Prepared build(const Format& format) const;
    void install(Prepared& next) noexcept;
    void installMatrices(Matrices& matrices, EncoderColumns& columns, const Format& format) noexcept;

    // Per-frame work (RawZuroFilterWork.cpp).
    struct FrameGeometry;
    [[nodiscard]] FrameGeometry frameGeometry() noexcept;
    void transposeInput(const FrameGeometry& g) noexcept;
    void encodePlainBins(const FrameGeometry& g, std::size_t first, std::size_t end) noexcept;
    // A band's item: its reliable channels encoded directly (the linear part), then the
    // parametric stage from its directions to the apply (RawZuroFilterBand.cpp).
    void encodeBand(const FrameGeometry& g, Zuro& z, std::size_t band) noexcept;
    void encodeReliableChannels(const FrameGeometry& g, Zuro& z, std::size_t band) noexcept;
    void estimateBand(const FrameGeometry& g, Zuro& z, std::size_t band) noexcept;
    void finishFrame() noexcept;

    // State of the frame in progress, written by beforeWork before the pool starts and read by
    // the pool threads and afterWork: whether both locks are held (the frame is processed),
    // the Zuro locked for it and the direction record being written (or null).
    bool frameLocked = false;
    Zuro* frameZuro = nullptr;
    Dir* frameRecord = nullptr;

    const std::shared_ptr<const ArrayTableSet> tables;

    // The encoding benchmark times the frame's stages apart.
    friend struct RawZuroFilterStages;

    // Serialises prepare and setTemperature; guards `temperature` and `format`.
    mutable std::mutex setupMutex;
    double temperature = 25.0;
    std::optional<Format> format;  // the format of the last preparation

    // Guards the `zuro` pointer (not the Zuro: that has its own mutex).
    mutable std::mutex zuroPointerMutex;
    std::shared_ptr<Zuro> zuro;
};

}  // namespace tavrin
