// The two tone notches as the ambisonic chains place them: analysis → notch 8 kHz → notch
// 16 kHz → synthesis, 84 channels, each with its own tone amplitude and phase. The figures are
// measured in the resynthesised output, where a listener hears what the notches leave.

#include "dsp/FFTNotchFilter.h"
#include "dsp/OverlapAddInHann.h"
#include "dsp/OverlapAddOutTukey.h"
#include "dsp/REALFFT.h"
#include "graph/connect.h"
#include "support/BlockCollector.h"
#include "support/SpectrumCollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <utility>
#include <vector>

using tavrin::FFTNotchFilter;

namespace {

constexpr std::size_t capsules = 84;
constexpr int kernelBins = 24;
constexpr double toneFrequencies[] = {8000.0, 16000.0};

// source → analysis → [notch 8 kHz → notch 16 kHz] → synthesis → collector
struct Chain {
    Chain(double fs, int n, bool withNotches) : analysis(nullptr, 0.003f), synthesis(nullptr)
    {
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(static_cast<int>(capsules), nullptr);
        tavrin::connect(source, analysis);
        if (withNotches) {
            low = std::make_unique<FFTNotchFilter>(toneFrequencies[0], 0.1f, kernelBins);
            high = std::make_unique<FFTNotchFilter>(toneFrequencies[1], 0.1f, kernelBins);
            tavrin::connect(analysis, *low);
            tavrin::connect(*low, *high);
            tavrin::connect(*high, synthesis);
        } else {
            tavrin::connect(analysis, synthesis);
        }
        tavrin::connect(synthesis, out);
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    tavrin::OverlapAddInHann analysis;
    std::unique_ptr<FFTNotchFilter> low, high;
    tavrin::OverlapAddOutTukey synthesis;
    tavrin::test::BlockCollector out;
};

// The test signal, generated block by block so that runs with and without parts of it see the
// same samples: the two tones (per channel amplitude and phase, a common frequency error in
// ppm), optionally a louder stretch of the tones (a burst), and a music-like signal.
struct Signal {
    // Tone amplitudes are drawn from [lowestAmplitude, 1] per channel and tone.
    Signal(double fs, double ppm, std::uint32_t seed, double lowestAmplitude = 0.1) : fs(fs), rng(seed)
    {
        std::uniform_real_distribution<double> amplitude(lowestAmplitude, 1.0), phase(0.0, 2.0 * std::numbers::pi);
        for (std::size_t t = 0; t < 2; ++t) {
            step[t] = std::polar(1.0, 2.0 * std::numbers::pi * toneFrequencies[t] * (1.0 + ppm * 1e-6) / fs);
            for (std::size_t c = 0; c < capsules; ++c) tones[t].push_back(std::polar(amplitude(rng), phase(rng)));
        }
        for (std::size_t c = 0; c < capsules; ++c) noiseGain.push_back(amplitude(rng));
    }
    // The frequency of tone t, radians per sample.
    [[nodiscard]] double toneOmega(std::size_t t) const { return std::arg(step[t]); }

    void fill(std::vector<float>& block, std::size_t frames)
    {
        std::normal_distribution<double> g;
        for (std::size_t f = 0; f < frames; ++f, ++at) {
            const double seconds = static_cast<double>(at) / fs;
            const bool inBurst = seconds >= burstStart && seconds < burstStart + burstSeconds;
            const double toneScale = withTones && seconds < tonesUntil ? (inBurst ? burstGain : 1.0) : 0.0;
            // Music: noise bursts of 60 ms every 150 ms (or steady noise), and a logarithmic
            // sweep over the band.
            const double burstEnvelope = steadyNoise || std::fmod(seconds, 0.15) < 0.06 ? 1.0 : 0.0;
            const double sweepHz = 100.0 * std::pow(200.0, std::fmod(seconds, sweepSeconds) / sweepSeconds);
            sweepPhase = std::remainder(sweepPhase + 2.0 * std::numbers::pi * sweepHz / fs, 2.0 * std::numbers::pi);
            const double common = g(rng);
            for (std::size_t c = 0; c < capsules; ++c) {
                double x = 0.0;
                for (std::size_t t = 0; t < 2; ++t) x += toneScale * (tones[t][c] * phasor[t]).real();
                const double own = g(rng);  // drawn always, so both runs see the same stream
                const double noise = commonNoise ? common : own;
                x += noiseGain[c] * (noiseLevel * burstEnvelope * noise + sweepLevel * std::sin(sweepPhase + 0.1 * c));
                block[f * capsules + c] = static_cast<float>(x);
            }
            for (std::size_t t = 0; t < 2; ++t) {
                phasor[t] *= step[t];
                phasor[t] /= std::abs(phasor[t]);
            }
        }
    }

    double fs;
    std::mt19937 rng;
    std::complex<double> step[2];
    std::complex<double> phasor[2] = {1.0, 1.0};
    std::vector<std::complex<double>> tones[2];
    std::vector<double> noiseGain;
    std::size_t at = 0;
    bool withTones = true;
    double tonesUntil = 1e9;  // seconds
    double noiseLevel = 0.0, sweepLevel = 0.0;  // of the music
    bool steadyNoise = false;
    bool commonNoise = false;  // one noise source in every channel (at its gain), not one per channel
    double sweepPhase = 0.0;
    double sweepSeconds = 0.7;
    double burstStart = 1e9, burstSeconds = 0.0, burstGain = 1.0;
};

// Changes a block of the signal: (block, its first frame, frames).
using Disturb = std::function<void(std::vector<float>&, std::size_t, std::size_t)>;

void run(Chain& chain, Signal& signal, int n, double seconds, const Disturb& disturb = {})
{
    std::vector<float> block(static_cast<std::size_t>(n) * capsules);
    const auto blocks = static_cast<std::size_t>(seconds * signal.fs / n);
    chain.out.reserveFrames(blocks * static_cast<std::size_t>(n), capsules, blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
        signal.fill(block, static_cast<std::size_t>(n));
        if (disturb) disturb(block, b * static_cast<std::size_t>(n), static_cast<std::size_t>(n));
        chain.source.audio({block.data(), {static_cast<std::size_t>(n), capsules}}, nullptr);
    }
}

// Amplitude of the component at omega in channel c of a stream, over input time [from, to)
// seconds, by a Hann-weighted projection. The stream's sample j is input sample j − delay.
double toneAmplitude(const std::vector<float>& stream, std::size_t c, double omega, double fs, std::size_t delay,
                     double from, double to)
{
    const auto first = static_cast<std::size_t>(from * fs) + delay;
    const auto last = static_cast<std::size_t>(to * fs) + delay;
    std::complex<double> sum = 0.0;
    double weight = 0.0;
    const std::complex<double> step = std::polar(1.0, -omega);
    std::complex<double> turn = std::polar(1.0, -omega * static_cast<double>(first - delay));
    for (std::size_t j = first; j < last; ++j) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j - first) /
                                              static_cast<double>(last - first));
        sum += w * static_cast<double>(stream[j * capsules + c]) * turn;
        weight += w;
        turn *= step;
    }
    return 2.0 * std::abs(sum) / weight;
}

// The worst level, over channels and both tones, of the tone line left in a stream relative
// to the channel's tone, in 0.1 s windows of input time [from, to), in dB.
double worstToneLineDb(const std::vector<float>& stream, const Signal& signal, std::size_t delay, double from,
                       double to)
{
    double worst = 0.0;
    for (double start = from; start + 0.1 <= to + 1e-9; start += 0.1)
        for (std::size_t t = 0; t < 2; ++t)
            for (std::size_t c = 0; c < capsules; ++c)
                worst = std::max(worst, toneAmplitude(stream, c, signal.toneOmega(t), signal.fs, delay, start,
                                                      start + 0.1) /
                                            std::abs(signal.tones[t][c]));
    return 20.0 * std::log10(worst);
}

// Everything a stream holds over input time [from, to), relative to the energy of the two
// tones over the same time, in dB: with only the tones at the input, all that the notches
// leave of them, at any frequency.
double residualDb(const std::vector<float>& stream, const Signal& signal, std::size_t delay, double from, double to)
{
    const auto first = static_cast<std::size_t>(from * signal.fs) + delay;
    const auto last = static_cast<std::size_t>(to * signal.fs) + delay;
    double energy = 0.0, tones = 0.0;
    for (std::size_t j = first * capsules; j < last * capsules; ++j)
        energy += static_cast<double>(stream[j]) * static_cast<double>(stream[j]);
    for (std::size_t c = 0; c < capsules; ++c)
        tones += 0.5 * (std::norm(signal.tones[0][c]) + std::norm(signal.tones[1][c])) *
                 static_cast<double>(last - first);
    return 10.0 * std::log10(energy / tones);
}

// Energy of a stream over all channels in the band [lowHz, highHz] and input time [from, to),
// from Hann-windowed transforms of 2048 samples overlapping by half.
double bandEnergy(const std::vector<float>& stream, double fs, std::size_t delay, double from, double to, double lowHz,
                  double highHz)
{
    constexpr std::size_t length = 2048;
    tavrin::REALFFT<float> fft(length, 1);
    std::vector<float> segment(length), re(length / 2 + 1), im(length / 2 + 1);
    const tavrin::cmtrixref<float, 2> spectrum{re.data(), im.data(), {1, length / 2 + 1}, {length / 2 + 1, 1}};
    const auto first = static_cast<std::size_t>(from * fs) + delay;
    const auto last = static_cast<std::size_t>(to * fs) + delay;
    const auto lowBin = static_cast<std::size_t>(std::ceil(lowHz * length / fs));
    const auto highBin = static_cast<std::size_t>(std::floor(highHz * length / fs));
    std::vector<float> hann(length);
    for (std::size_t j = 0; j < length; ++j)
        hann[j] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(j) / length));
    double energy = 0.0;
    for (std::size_t start = first; start + length <= last; start += length / 2)
        for (std::size_t c = 0; c < capsules; ++c) {
            for (std::size_t j = 0; j < length; ++j)
                segment[j] = hann[j] * stream[(start + j) * capsules + c];
            fft.fft({segment.data(), {1, length}}, spectrum, 0);
            for (std::size_t k = lowBin; k <= highBin; ++k)
                energy += static_cast<double>(re[k]) * re[k] + static_cast<double>(im[k]) * im[k];
        }
    return energy;
}

// The frequencies a notch corrects: its kernel's bins.
std::pair<double, double> kernelBand(const FFTNotchFilter& notch, double fs)
{
    const auto* s = notch.notchState();
    const double binHz = fs / s->fftSize;
    return {static_cast<double>(s->firstBin) * binHz, static_cast<double>(s->firstBin + notch.kernelBins - 1) * binHz};
}

std::size_t synthesisDelay(const Chain& chain, int n)
{
    return static_cast<std::size_t>((chain.analysis.out.fftSize - 2 * n) / 2);
}

struct Case {
    double fs;
    int n;
};

// Every FFT size to block length ratio the chains produce (F/n = 2.9 … 8), at the three rates.
constexpr Case cases[] = {{44100, 64}, {44100, 176}, {44100, 512}, {48000, 64}, {48000, 128}, {48000, 192},
                          {48000, 256}, {48000, 512}, {96000, 64},  {96000, 192}, {96000, 512}};

// With only the tones at the input, all the output holds is what the notches leave of them:
// the whole of it must be 60 dB down, at the tones' own frequency and anywhere else.
TEST(FFTNotchFilterResynthesis, SteadyTonesAreSixtyDecibelsDownWithinHalfASecondAlsoOffTheirNominalFrequency)
{
    for (const double ppm : {0.0, 100.0, -100.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm");
            Signal signal(c.fs, ppm, 1);
            Chain chain(c.fs, c.n, true);
            run(chain, signal, c.n, 1.0);
            const std::size_t delay = synthesisDelay(chain, c.n);
            const double residual = residualDb(chain.out.samples, signal, delay, 0.5, 0.9);
            const double line = worstToneLineDb(chain.out.samples, signal, delay, 0.5, 0.9);
            std::cout << "[          ] " << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm: residual " << residual
                      << " dB, tone line " << line << " dB\n";
            EXPECT_LT(residual, -60.0);
            EXPECT_LT(line, -60.0);
        }
    }
}

TEST(FFTNotchFilterResynthesis, TonesOneHundredAndFiftyPpmOffAreFollowed)
{
    for (const double ppm : {150.0, -150.0}) {
        for (const Case& c : {Case{44100, 512}, Case{96000, 64}}) {
            SCOPED_TRACE(::testing::Message() << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm");
            Signal signal(c.fs, ppm, 2);
            Chain chain(c.fs, c.n, true);
            run(chain, signal, c.n, 1.0);
            const double residual = residualDb(chain.out.samples, signal, synthesisDelay(chain, c.n), 0.5, 0.9);
            std::cout << "[          ] " << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm: residual " << residual
                      << " dB\n";
            EXPECT_LT(residual, -60.0);
        }
    }
}

// Music over the tones: noise bursts and a sweep through both tone frequencies. Compared with
// the music alone through the plain analysis and synthesis, the notched output must lose the
// tones and keep the music, also in the bins the notches correct.
TEST(FFTNotchFilterResynthesis, WithMusicTheTonesGoAndTheMusicStays)
{
    // Tones of 0.3 … 1 per channel; noise bursts of 9 … 30 RMS (20 to 40 dB above the tones:
    // loud in the tone bins at every hop, so the gate must keep them out) and a sweep of
    // amplitude 0.9 … 3 (up to 20 dB above them), which crosses the tones' bins every 0.7 s.
    constexpr double lowestToneAmplitude = 0.3, noiseLevel = 30.0, sweepLevel = 3.0;
    for (const double ppm : {0.0, 100.0}) {
        for (const Case& c : {Case{44100, 176}, Case{48000, 192}, Case{96000, 512}}) {
            SCOPED_TRACE(::testing::Message() << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm");
            Signal withTones(c.fs, ppm, 4, lowestToneAmplitude), musicAlone(c.fs, ppm, 4, lowestToneAmplitude);
            withTones.noiseLevel = musicAlone.noiseLevel = noiseLevel;
            withTones.sweepLevel = musicAlone.sweepLevel = sweepLevel;
            musicAlone.withTones = false;
            Chain notched(c.fs, c.n, true), plain(c.fs, c.n, false);
            constexpr double seconds = 1.5;
            run(notched, withTones, c.n, seconds);
            run(plain, musicAlone, c.n, seconds);
            std::vector<float> difference(notched.out.samples.size());
            for (std::size_t j = 0; j < difference.size(); ++j)
                difference[j] = notched.out.samples[j] - plain.out.samples[j];

            const std::size_t delay = synthesisDelay(notched, c.n);
            const double line = worstToneLineDb(difference, withTones, delay, 0.5, seconds - 0.1);
            std::cout << "[          ] " << c.fs << " Hz, n = " << c.n << ", " << ppm << " ppm: tone line " << line
                      << " dB";
            EXPECT_LT(line, -50.0);
            for (const FFTNotchFilter* notch : {notched.low.get(), notched.high.get()}) {
                const auto [low, high] = kernelBand(*notch, c.fs);
                const double music = bandEnergy(plain.out.samples, c.fs, delay, 0.5, seconds - 0.1, low, high);
                const double changed = bandEnergy(difference, c.fs, delay, 0.5, seconds - 0.1, low, high);
                const double changeDb = 10.0 * std::log10(changed / music);
                std::cout << ", " << notch->frequency << " Hz band changed " << changeDb << " dB";
                EXPECT_LT(changeDb, -40.0) << notch->frequency << " Hz";
            }
            std::cout << "\n";
        }
    }
}

// Without tones the notches have nothing to take out: on noise alone, also right after a
// disturbance that leaves the learning in a state of its own (one second of full-scale 1 kHz
// squares in four capsules, a stretch 30 dB louder), the notched output keeps the noise in the
// notches' bands, as the plain analysis and synthesis do. The noise is one source heard in every
// channel, as an array hears a sound. A notch that subtracts what it learned from noise adds a
// tone that is not in the input; one whose frequency lock kept what the disturbance made it
// measure adds it off the tone's frequency.
TEST(FFTNotchFilterResynthesis, WithoutTonesNoiseComesThroughUnchangedAlsoAfterADisturbance)
{
    constexpr double fs = 48000.0, disturbedFrom = 0.3, disturbedUntil = 1.3, seconds = 2.5;
    constexpr int n = 192;
    const auto first = static_cast<std::size_t>(disturbedFrom * fs), last = static_cast<std::size_t>(disturbedUntil * fs);
    const auto within = [=](std::size_t frame) { return frame >= first && frame < last; };
    struct Case {
        const char* name;
        Disturb disturb;
    };
    const Case cases[] = {
        {"none", {}},
        {"squares in four capsules",
         [=](std::vector<float>& block, std::size_t start, std::size_t frames) {
             for (std::size_t f = 0; f < frames; ++f)
                 if (within(start + f))
                     for (const std::size_t c : {5, 17, 40, 71}) block[f * capsules + c] = (start + f) / 24 % 2 ? 1.0f : -1.0f;
         }},
        {"30 dB louder",
         [=](std::vector<float>& block, std::size_t start, std::size_t frames) {
             for (std::size_t f = 0; f < frames; ++f)
                 if (within(start + f))
                     for (std::size_t c = 0; c < capsules; ++c) block[f * capsules + c] *= 31.6f;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Signal notchedNoise(fs, 0.0, 5), plainNoise(fs, 0.0, 5);
        for (Signal* noise : {&notchedNoise, &plainNoise}) {
            noise->withTones = false;
            noise->noiseLevel = 0.3;
            noise->steadyNoise = noise->commonNoise = true;
        }
        Chain notched(fs, n, true), plain(fs, n, false);
        run(notched, notchedNoise, n, seconds, c.disturb);
        run(plain, plainNoise, n, seconds, c.disturb);
        std::vector<float> difference(notched.out.samples.size());
        for (std::size_t j = 0; j < difference.size(); ++j) difference[j] = notched.out.samples[j] - plain.out.samples[j];
        const std::size_t delay = synthesisDelay(notched, n);
        for (const FFTNotchFilter* notch : {notched.low.get(), notched.high.get()}) {
            const auto [low, high] = kernelBand(*notch, fs);
            const double from = c.disturb ? disturbedUntil + 0.2 : 0.2;
            const double noise = bandEnergy(plain.out.samples, fs, delay, from, seconds - 0.1, low, high);
            const double changed = bandEnergy(difference, fs, delay, from, seconds - 0.1, low, high);
            const double changeDb = 10.0 * std::log10(changed / noise);
            std::cout << "[          ] " << c.name << ": " << notch->frequency << " Hz band changed " << changeDb << " dB\n";
            EXPECT_LT(changeDb, -40.0) << notch->frequency << " Hz";
        }
    }
}

// A tone that stops while louder noise sets in and stays: every frame is too loud to learn
// from, and nothing confirms the estimate any more. Subtracted on, it would put the tone back
// in with the opposite sign; after a few averaging times it is forgotten.
TEST(FFTNotchFilterResynthesis, AToneThatStopsUnderLouderNoiseIsNotPutBack)
{
    constexpr double fs = 48000.0, seconds = 2.0;
    constexpr int n = 192;
    Signal withTones(fs, 0.0, 7), plainSignal(fs, 0.0, 7);
    for (Signal* signal : {&withTones, &plainSignal}) {
        signal->tonesUntil = 0.5;
        signal->steadyNoise = true;
        signal->noiseLevel = 0.0;
    }
    Chain notched(fs, n, true), plain(fs, n, false);
    // The noise, 20 dB above the tones, sets in as they stop.
    const Disturb noiseFromHalfASecond = [fs](std::vector<float>& block, std::size_t start, std::size_t frames) {
        std::mt19937 random(static_cast<std::uint32_t>(start));
        std::normal_distribution<float> noise(0.0f, 10.0f);
        for (std::size_t f = 0; f < frames; ++f)
            if (static_cast<double>(start + f) >= 0.5 * fs)
                for (std::size_t c = 0; c < capsules; ++c) block[f * capsules + c] += noise(random);
    };
    run(notched, withTones, n, seconds, noiseFromHalfASecond);
    run(plain, plainSignal, n, seconds, noiseFromHalfASecond);
    std::vector<float> difference(notched.out.samples.size());
    for (std::size_t j = 0; j < difference.size(); ++j) difference[j] = notched.out.samples[j] - plain.out.samples[j];
    const double line = worstToneLineDb(difference, withTones, synthesisDelay(notched, n), 1.2, seconds - 0.1);
    std::cout << "[          ] tone line the notches put in, 0.7 s after the tones stopped: " << line << " dB\n";
    EXPECT_LT(line, -30.0);
}

}  // namespace

namespace {

// A burst of the tone 30 dB louder for 20 ms, starting anywhere within a block: the frames that
// hold part of it must not enter the estimate, or the residual stays raised long after it.
TEST(FFTNotchFilterResynthesis, AToneBurstDoesNotRaiseTheResidualAfterIt)
{
    for (const Case& c : {Case{48000, 192}, Case{44100, 512}, Case{96000, 64}}) {
        for (const double offset : {0.0, 0.3, 0.9, 0.995}) {
            SCOPED_TRACE(::testing::Message() << c.fs << " Hz, n = " << c.n << ", burst at " << offset << " block");
            Signal signal(c.fs, 0.0, 3);
            signal.burstStart = (std::floor(0.6 * c.fs / c.n) + offset) * c.n / c.fs;
            signal.burstSeconds = 0.02;
            signal.burstGain = std::pow(10.0, 30.0 / 20.0);
            Chain chain(c.fs, c.n, true);
            run(chain, signal, c.n, 1.3);
            const std::size_t delay = synthesisDelay(chain, c.n);
            const double frameSeconds = chain.analysis.out.fftSize / c.fs;
            const double before = residualDb(chain.out.samples, signal, delay, signal.burstStart - frameSeconds - 0.3,
                                             signal.burstStart - frameSeconds);
            const double burstEnd = signal.burstStart + signal.burstSeconds;
            const double after =
                residualDb(chain.out.samples, signal, delay, burstEnd + frameSeconds, burstEnd + frameSeconds + 0.3);
            std::cout << "[          ] " << c.fs << " Hz, n = " << c.n << ", burst at " << offset
                      << " block: residual " << before << " dB before, " << after << " dB after\n";
            EXPECT_LT(after, before + 3.0);
        }
    }
}

}  // namespace

namespace {

// source → analysis → [notch 8 kHz → notch 16 kHz] → spectrum collector
struct SpectralChain {
    SpectralChain(double fs, int n, bool withNotches) : analysis(nullptr, 0.003f)
    {
        source.setFs(fs, nullptr);
        source.setN(n, nullptr);
        source.setNch(static_cast<int>(capsules), nullptr);
        tavrin::connect(source, analysis);
        if (withNotches) {
            low = std::make_unique<FFTNotchFilter>(toneFrequencies[0], 0.1f, kernelBins);
            high = std::make_unique<FFTNotchFilter>(toneFrequencies[1], 0.1f, kernelBins);
            tavrin::connect(analysis, *low);
            tavrin::connect(*low, *high);
            tavrin::connect(*high, collector);
        } else {
            tavrin::connect(analysis, collector);
        }
        source.prepare(nullptr);
    }
    tavrin::AudioSource source;
    tavrin::OverlapAddInHann analysis;
    std::unique_ptr<FFTNotchFilter> low, high;
    tavrin::test::SpectrumCollector collector;
};

TEST(FFTNotchFilterResynthesis, EveryFrameKeepsTheBinsOutsideBothKernelsBitIdentical)
{
    constexpr double fs = 48000;
    constexpr int n = 192;
    Signal signal(fs, 100.0, 5, 0.3);
    signal.noiseLevel = 30.0;
    signal.sweepLevel = 3.0;
    SpectralChain plain(fs, n, false), notched(fs, n, true);
    std::vector<float> block(static_cast<std::size_t>(n) * capsules);
    std::vector<bool> corrected(notched.analysis.out.fftSize / 2 + 1, false);
    for (const FFTNotchFilter* notch : {notched.low.get(), notched.high.get()})
        for (int j = 0; j < kernelBins; ++j)
            corrected[static_cast<std::size_t>(notch->notchState()->firstBin + j)] = true;
    std::size_t changedFrames = 0;
    for (std::size_t b = 0; b < 250; ++b) {
        signal.fill(block, n);
        plain.source.audio({block.data(), {static_cast<std::size_t>(n), capsules}}, nullptr);
        notched.source.audio({block.data(), {static_cast<std::size_t>(n), capsules}}, nullptr);
        const auto& before = plain.collector.frames.back();
        const auto& after = notched.collector.frames.back();
        bool changed = false;
        for (std::size_t c = 0; c < capsules; ++c)
            for (std::size_t k = 0; k < before.bins; ++k) {
                if (corrected[k]) {
                    changed = changed || after.real(c, k) != before.real(c, k);
                    continue;
                }
                ASSERT_EQ(after.real(c, k), before.real(c, k)) << "block " << b << " channel " << c << " bin " << k;
                ASSERT_EQ(after.imag(c, k), before.imag(c, k)) << "block " << b << " channel " << c << " bin " << k;
            }
        changedFrames += changed ? 1 : 0;
        plain.collector.frames.clear();
        notched.collector.frames.clear();
    }
    EXPECT_GT(changedFrames, 200u) << "the notches were at work";
}

}  // namespace
