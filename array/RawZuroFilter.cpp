/*
 * Sets up the array processor: it checks the constructor's arguments, imposes the channel counts
 * on both ports and builds the per-bin encoding matrices, the shared resampler, the noise model
 * input and the Zuro for the input port's format. prepare runs readFormat, then build into a
 * Prepared of locals, then install, which swaps everything into the members under `mutex`, all
 * while holding setupMutex. setTemperature reuses the prepared format, resampler and Zuro, and
 * rebuilds only the matrices and their columns. In both paths the replaced storage ends up in
 * locals and is freed after the frame lock is released.
 */
#include "array/RawZuroFilter.h"

#include "array/NoiseModel.h"
#include "array/SharedResampler.h"
#include "array/SliceGrid.h"
#include "array/SliceMatrices.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tavrin {

namespace {

// Order 1 gives 4 channels; order 5 gives 36.
std::int32_t channelsOfOrder(int order) { return (order + 1) * (order + 1); }

// Returns the same reference so the `tables` member can be initialised from it; a null or
// incomplete set throws before the constructor body runs.
const std::shared_ptr<const ArrayTableSet>& checkedTables(const std::shared_ptr<const ArrayTableSet>& tables)
{
    if (tables == nullptr || !tables->complete())
        throw std::invalid_argument("RawZuroFilter: the coefficient tables are missing or incomplete");
    return tables;
}

int checkedOrder(int order)
{
    if (order < 1 || order > 5) throw std::invalid_argument("RawZuroFilter: order " + std::to_string(order) + " is not 1 to 5");
    return order;
}

// Example: N 1024, maxFrequency 8000 Hz, fs 48000 Hz gives trunc(170.67) = 170, below 513 bins, so
// 170. A limit that is not positive, including NaN, gives 0.
std::int32_t usedBinsFor(std::size_t bins, int fftSize, float maxFrequency, double sampleRateHz)
{
    const double limit = std::trunc(fftSize * static_cast<double>(maxFrequency) / sampleRateHz);
    if (!(limit > 0.0)) return 0;
    return static_cast<std::int32_t>(std::min(static_cast<double>(bins), limit));
}

}  // namespace

// Everything one preparation builds before any of it is installed.
struct RawZuroFilter::Prepared {
    Format format;
    Matrices encoderMatrices;
    EncoderColumns encoderColumns;
    std::shared_ptr<const Resample_tf> tfResampler;
    std::int32_t usedBins = 0;
    std::shared_ptr<Zuro> zuro;
    std::vector<float> inSpectrum;
    std::vector<float> directSpectrum;
    std::vector<float> resultSpectrum;
};

RawZuroFilter::RawZuroFilter(int orderIn, ProductId id, float maxFrequencyHz, float smoothingSeconds, float aux1,
                             float aux2, ParPool* poolIn, DeemphasisFilter* deemphasis,
                             std::shared_ptr<const ArrayTableSet> tableSet)
    : ParFilter(poolIn), deemphasisFilter(deemphasis), order(checkedOrder(orderIn)), maxFrequency(maxFrequencyHz),
      productId(id), smoothingTime(smoothingSeconds), auxParam1(aux1), auxParam2(aux2),
      tables(checkedTables(tableSet))
{
    // Called here so that the ports carry the imposed counts before the first preparation reads
    // them.
    imposeChannelCounts();
}

RawZuroFilter::~RawZuroFilter() = default;

void RawZuroFilter::imposeChannelCounts()
{
    const std::int32_t outputs = channelsOfOrder(order);
    // Each count is set before notifying, so a call back through onSetNch finds it equal and does
    // not notify again.
    if (out.nch != outputs) {
        out.nch = outputs;
        out.onSetNch(this);
    }
    const std::int32_t inputs = tables->record(productId).capsuleCount;
    if (in.nch != inputs) {
        in.nch = inputs;
        in.onSetNch(this);
    }
}

bool RawZuroFilter::onSetNch(AudioNodeBase*)
{
    imposeChannelCounts();
    return false;
}

float RawZuroFilter::binPositionStep(double sampleRateHz, int fftSize, float speedOfSoundMs) noexcept
{
    // The step is rounded to float before the scale is applied, matching the header's formula.
    // Example: fs 48000, N 1024, c 343 gives 0.85867, then about 0.46830.
    const double step = 2.0 * 3.141592653589793 * sampleRateHz / (fftSize * static_cast<double>(speedOfSoundMs));
    return static_cast<float>(step) * 0.54537374f;
}

RawZuroFilter::Format RawZuroFilter::readFormat() const
{
    Format f;
    f.inputs = in.nch;
    f.outputs = out.nch;
    f.fftSize = in.fftSize;
    f.sampleRateHz = in.fs;
    // Checked before anything is built, so a mismatch throws while the previous state is still in
    // force.
    if (f.outputs != channelsOfOrder(order) || f.inputs != tables->record(productId).capsuleCount || f.inputs < 0 ||
        f.inputs > static_cast<std::int32_t>(tableCapsules))
        throw std::invalid_argument("RawZuroFilter: channel counts " + std::to_string(f.inputs) + " in, " +
                                    std::to_string(f.outputs) + " out do not match the array and the order");
    // Example: N 1024 gives 513 bins; bins of 0 marks a format with nothing to encode.
    const bool usable = f.fftSize >= 2 && std::isfinite(f.sampleRateHz) && f.sampleRateHz > 0.0;
    f.bins = usable ? static_cast<std::size_t>(f.fftSize / 2 + 1) : 0;
    return f;
}

namespace {

// Matrices of every bin for the speed of sound at `celsius`, split complex.
RawZuroFilter::Matrices encoderMatricesFor(const Resample_tf& resampler, std::size_t bins, double sampleRateHz,
                                           int fftSize, double celsius)
{
    const std::size_t elements = resampler.elements();
    // Layout: all real parts for bins x elements, then all imaginary parts; zero-filled, and empty
    // when bins or elements is 0.
    RawZuroFilter::Matrices matrices(2 * bins * elements, 0.0f);
    if (bins == 0 || elements == 0) return matrices;
    const float step = RawZuroFilter::binPositionStep(sampleRateHz, fftSize, speedOfSound(celsius));
    resampler.resample(step, bins, matrices.data(), matrices.data() + bins * elements);
    return matrices;
}

}  // namespace

RawZuroFilter::Prepared RawZuroFilter::build(const Format& f) const
{
    Prepared next;
    next.format = f;
    const auto q = static_cast<std::size_t>(f.inputs);
    const auto m = static_cast<std::size_t>(f.outputs);
    // Without bins, no resampler or matrices are made and usedBins stays 0; a Zuro is still built.
    if (f.bins > 0) {
        next.usedBins = usedBinsFor(f.bins, f.fftSize, maxFrequency, f.sampleRateHz);
        next.tfResampler = sharedResampler(tables, m, q);
        next.encoderMatrices =
            encoderMatricesFor(*next.tfResampler, f.bins, f.sampleRateHz, f.fftSize, referenceTemperatureC);
    }
    const float* re = next.encoderMatrices.data();
    NoiseModelInput noise;
    // The imaginary parts start bins*m*q floats after the real parts; strides {m*q, q, 1} give
    // element [bin][output][capsule].
    noise.encoder = {re, re + f.bins * m * q, {f.bins, m, q}, {m * q, q, 1}};
    noise.usedBins = next.usedBins;
    noise.sampleRateHz = f.sampleRateHz;
    noise.fftSize = f.fftSize;
    noise.temperatureC = referenceTemperatureC;
    noise.levels = tables->levels;
    noise.product = &tables->record(productId);
    // The noise model reads the 25 °C matrices through `noise`, a local that outlives only this
    // call.
    next.zuro = buildZuro({order, pool, smoothingTime, &noise});
    next.encoderColumns = EncoderColumns::of(next.encoderMatrices, f.bins, m, q, next.zuro.get());

    next.inSpectrum.assign(2 * f.bins * q, 0.0f);
    next.directSpectrum.assign(2 * f.bins * m, 0.0f);
    // Sized from the output port, with a negative channel count treated as 0.
    next.resultSpectrum.assign(2 * out.bins() * static_cast<std::size_t>(std::max(out.nch, 0)), 0.0f);
    return next;
}

void RawZuroFilter::installMatrices(Matrices& matrices, EncoderColumns& columns, const Format& f) noexcept
{
    const auto q = static_cast<std::size_t>(f.inputs);
    const auto m = static_cast<std::size_t>(f.outputs);
    // An empty vector gives the view no extent, so it never reaches past the storage.
    const std::size_t bins = matrices.empty() ? 0 : f.bins;
    // Swapping hands the previous matrices back to the caller, who frees them outside the frame
    // lock.
    encoderMatrices.swap(matrices);
    float* re = encoderMatrices.data();
    encoderView = {re, re + bins * m * q, {bins, m, q}, {m * q, q, 1}};
    std::swap(encoderColumns, columns);
}

void RawZuroFilter::install(Prepared& next) noexcept
{
    {
        // Everything a frame reads changes inside this one lock, so a frame sees either the old
        // set or the new set.
        std::lock_guard frame(mutex);
        installMatrices(next.encoderMatrices, next.encoderColumns, next.format);
        std::swap(tfResampler, next.tfResampler);
        usedBins = next.usedBins;
        inSpectrum.swap(next.inSpectrum);
        directSpectrum.swap(next.directSpectrum);
        resultSpectrum.swap(next.resultSpectrum);
        // The pointer is also guarded by zuroPointerMutex, so getZuro sees either the old Zuro or
        // the new one.
        std::lock_guard pointer(zuroPointerMutex);
        zuro.swap(next.zuro);
    }
    // These are written under setupMutex, which the caller holds; frames do not read them.
    format = next.format;
    temperature = referenceTemperatureC;
}

void RawZuroFilter::prepare(AudioNodeBase* caller)
{
    {
        std::lock_guard setup(setupMutex);
        // If readFormat or build throws, nothing has been swapped in yet.
        Prepared next = build(readFormat());
        install(next);
        // The previous state leaves with `next`, outside the frame lock.
    }
    // Runs after setupMutex is released.
    Filter::prepare(caller);
}

void RawZuroFilter::setTemperature(double celsius)
{
    std::lock_guard setup(setupMutex);
    // The matrices in force are for `temperature` once a format is prepared: asked for again (a
    // chain's preparation asks for the 25 °C its preparation built, the metadata thread for the
    // same reading every second), they stand as they are.
    if (format.has_value() && celsius == temperature) return;
    temperature = celsius;
    // The temperature is stored even when nothing is rebuilt; the next preparation resets it to
    // 25.
    if (!format.has_value() || format->bins == 0) return;
    // Built without the frame lock, so frames keep using the old matrices meanwhile. tfResampler
    // and zuro are read without their pointer lock because only prepare writes them, and
    // setupMutex excludes it.
    Matrices matrices =
        encoderMatricesFor(*tfResampler, format->bins, format->sampleRateHz, format->fftSize, celsius);
    // The band plan stays until the next preparation, which this one excludes.
    EncoderColumns columns = EncoderColumns::of(matrices, format->bins, static_cast<std::size_t>(format->outputs),
                                                static_cast<std::size_t>(format->inputs), zuro.get());
    {
        std::lock_guard frame(mutex);
        installMatrices(matrices, columns, *format);
    }
    // The previous matrices are freed here, outside the frame lock.
}

double RawZuroFilter::getTemperature() const
{
    // Waits for a running prepare or setTemperature to finish.
    std::lock_guard setup(setupMutex);
    return temperature;
}

std::shared_ptr<Zuro> RawZuroFilter::getZuro() const
{
    std::lock_guard pointer(zuroPointerMutex);
    // The copy taken under the lock keeps the Zuro alive for the caller after a later install.
    return zuro;
}

}  // namespace tavrin
