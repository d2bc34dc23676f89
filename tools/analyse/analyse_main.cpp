// orbiphon-analyse: reads an ambisonic WAV file (ACN, SN3D) and prints, per source, the
// direction it finds against the true one, the level of each order, and the latency against
// the simulated pressure at the array centre.

#include "BandCovariance.h"
#include "DelaySearch.h"
#include "Dropouts.h"
#include "OrderLevels.h"
#include "SourceSearch.h"

#include "Recording.h"
#include "WavFile.h"
#include "tools/CommandLine.h"
#include "tools/PluginRates.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using namespace tavrin::analyse;
using tavrin::tools::parseNumber;

// The shortest stretch after the lead-in that is judged: one frame of the band covariance.
constexpr std::size_t shortestJudgedFrames = 1024;
// Below the step of a 24-bit file: no rendering of a scene, however quiet, stays under it.
constexpr float silenceBelow = 1.0f / 16777216.0f;

// Defaults used when an option is not given; printUsage prints them from a default instance, so
// the help text follows any change here.
struct Arguments {
    std::string input;
    std::string sources;
    std::string reference;
    // Without it, latency is not compared with anything; only the sign of the correlation counts
    // (see reportLatency).
    std::optional<long> reportedLatency;
    std::optional<int> order;
    Band band{3000.0, 12000.0};
    double skipSeconds = 0.5;
    int count = 3;
    double maxLagSeconds = 0.5;
    double maxErrorDeg = 5.0;
    // No option sets this; the usage text prints it.
    int latencyTolerance = 2;
    bool directionsOnly = false;
};

void printUsage(std::ostream& out)
{
    const Arguments d;
    out << "usage: orbiphon-analyse --in FILE.wav [options]\n"
           "Finds the sources in an ambisonic recording (ACN channel order, SN3D) with a max-rE beam\n"
           "steered over the sphere, and measures the level per order and the latency.\n"
           "  --in FILE.wav          the ambisonic file; its first (order + 1)^2 channels are used\n"
           "  --order N              ambisonic order (default: the highest the channels hold, at most 5)\n"
           "  --sources FILE.txt     true sources ('azimuth elevation level' lines, as orbiphon-arraysim\n"
           "                         writes them): found directions are paired with them\n"
           "  --count N              sources to look for without --sources (default " << d.count << ")\n"
           "  --reference FILE.wav   the sources' pressure at the array centre: latency and gain are\n"
           "                         measured against it\n"
           "  --reported-latency N   the latency the plug-in reported, in frames\n"
           "  --band LO,HI           band of the direction search and the levels, Hz (default "
        << d.band.lowHz << ',' << d.band.highHz << ")\n"
           "  --skip S               seconds left out at the start (default " << d.skipSeconds << ")\n"
           "  --max-lag S            longest latency searched, seconds (default " << d.maxLagSeconds << ")\n"
           "  --max-error DEG        a source found further off than this fails (default " << d.maxErrorDeg << ")\n"
           "  --directions-only      pass or fail on the directions alone (latency and dropouts depend\n"
           "                         on how the rendering was scheduled)\n"
           "Exit status 0 when every true source (--sources) is found within --max-error, channel 0 has no\n"
           "dropouts (runs of digital silence after --skip) and the measured latency is within "
        << d.latencyTolerance << " frames of\nthe reported one; 1 otherwise (also for a file that is silent, not finite, or too short\n"
           "after --skip); 2 for bad arguments.\n";
}

// Returns an empty string on success, or else the message to show. Every flag except
// --directions-only takes the next argument as its value.
std::string parse(int argc, char** argv, Arguments& a)
{
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--directions-only") {
            a.directionsOnly = true;
            continue;
        }
        if (i + 1 >= argc) return flag + " needs a value";
        const std::string value = argv[++i];
        // Parsed for every flag, path flags included; it is used only by the numeric ones.
        const auto number = parseNumber(value);
        const std::string bad = "bad value for " + flag + ": " + value;
        if (flag == "--in") a.input = value;
        else if (flag == "--sources") a.sources = value;
        else if (flag == "--reference") a.reference = value;
        else if (flag == "--reported-latency") {
            if (!number || *number < 0) return bad;
            // Rounded to the nearest frame: 2.5 becomes 3.
            a.reportedLatency = std::lround(*number);
        } else if (flag == "--order") {
            if (!number || *number < 1 || *number > 7) return bad;
            // The range is checked before truncation: 2.9 becomes order 2, 0.5 is refused.
            a.order = static_cast<int>(*number);
        } else if (flag == "--count") {
            if (!number || *number < 1 || *number > 8) return bad;
            a.count = static_cast<int>(*number);
        } else if (flag == "--band") {
            // Split at the first comma, as in "3000,12000"; without a comma the high edge is
            // missing and the value is refused.
            const auto comma = value.find(',');
            const auto low = parseNumber(value.substr(0, comma));
            const auto high = comma == std::string::npos ? std::nullopt : parseNumber(value.substr(comma + 1));
            if (!low || !high || *low < 0 || *high <= *low) return bad;
            a.band = {*low, *high};
        } else if (flag == "--skip") {
            if (!number || *number < 0) return bad;
            a.skipSeconds = *number;
        } else if (flag == "--max-lag") {
            if (!number || *number < 0) return bad;
            a.maxLagSeconds = *number;
        } else if (flag == "--max-error") {
            if (!number || *number <= 0) return bad;
            a.maxErrorDeg = *number;
        } else
            return "unknown option " + flag;
    }
    // Checked after the loop, so the flags may come in any order.
    if (a.input.empty()) return "--in is required";
    return {};
}

// Empty lines and lines starting with '#' are skipped, and fields after the third are ignored. The
// limit of 8 sources keeps the permutation search in pairSources to at most 8! = 40320 orders.
std::vector<arraysim::Source> readSources(const std::string& path)
{
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::vector<arraysim::Source> sources;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        arraysim::Source s;
        if (!(fields >> s.azimuthDeg >> s.elevationDeg >> s.levelDbfs))
            throw std::runtime_error(path + ": bad line: " + line);
        sources.push_back(s);
    }
    if (sources.empty() || sources.size() > 8) throw std::runtime_error(path + ": expected 1 to 8 sources");
    return sources;
}

std::vector<float> channel(const arraysim::WavData& wav, int c)
{
    std::vector<float> out(wav.frames());
    const auto width = static_cast<std::size_t>(wav.channels);
    // Deinterleaves channel c: frame t lies at t × channels + c.
    for (std::size_t t = 0; t < out.size(); ++t) out[t] = wav.interleaved[t * width + static_cast<std::size_t>(c)];
    return out;
}

// `length` samples from `from` (fewer at the end).
std::vector<float> slice(const std::vector<float>& signal, std::size_t from, std::size_t length)
{
    // Both ends are clamped. For a size of 10, from = 8 and length = 5 give 2 samples; a start
    // past the end gives none.
    from = std::min(from, signal.size());
    return {signal.begin() + static_cast<std::ptrdiff_t>(from),
            signal.begin() + static_cast<std::ptrdiff_t>(std::min(signal.size(), from + length))};
}

// Keeps the first `channels` channels of an interleaved file.
std::vector<float> firstChannels(const arraysim::WavData& wav, int channels)
{
    // When every channel is kept, the interleaved data is returned as it is.
    if (channels == wav.channels) return wav.interleaved;
    std::vector<float> out;
    out.reserve(wav.frames() * static_cast<std::size_t>(channels));
    for (std::size_t t = 0; t < wav.frames(); ++t)
        for (int c = 0; c < channels; ++c)
            out.push_back(wav.interleaved[t * static_cast<std::size_t>(wav.channels) + static_cast<std::size_t>(c)]);
    return out;
}

// Prints the silent runs in channel 0 after `skip` frames (the start-up is left out, as for the
// other measures); true when there are none.
bool reportDropouts(const std::vector<float>& omni, double sampleRate, std::size_t skip)
{
    // A length of the whole signal reaches the end, because slice clamps it.
    const auto judged = slice(omni, skip, omni.size());
    // This is checked first because silentRuns ignores leading zeros: an all-zero stretch yields
    // no runs and would otherwise be reported as "none".
    if (std::all_of(judged.begin(), judged.end(), [](float v) { return v == 0.0f; })) {
        std::printf("dropouts: channel 0 is silent after the lead-in\n");
        return false;
    }
    const auto runs = silentRuns(judged);
    if (runs.empty()) {
        std::printf("dropouts: none\n");
        return true;
    }
    std::size_t frames = 0;
    for (const auto& r : runs) frames += r.frames;
    std::printf("dropouts: %zu silent runs, %zu frames in all, the first at %.3f s\n", runs.size(), frames,
                static_cast<double>(runs[0].start + skip) / sampleRate);
    return false;
}

// Prints the sources found, paired with the true ones when they are known; true when every
// true source is found within the allowed error.
bool reportDirections(const Arguments& a, const Covariance& covariance, int order)
{
    // With no true sources the found ones are only printed; run still fails the result because it
    // requires --sources.
    if (a.sources.empty()) {
        const auto found = findSources(covariance, order, a.count);
        for (std::size_t i = 0; i < found.size(); ++i)
            std::printf("source %zu: found azimuth %.1f, elevation %.1f deg (beam %.1f dBFS)\n", i + 1,
                        azimuthDeg(found[i].direction), elevationDeg(found[i].direction), found[i].powerDb);
        return true;
    }
    const auto sources = readSources(a.sources);
    std::vector<arraysim::Vec3> truth;
    for (const auto& s : sources) truth.push_back(arraysim::directionOf(s.azimuthDeg, s.elevationDeg));
    // Searches for exactly as many sources as there are true ones.
    const auto found = findSources(covariance, order, static_cast<int>(truth.size()));
    const auto pairs = pairSources(truth, found);
    bool passed = true;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        std::printf("source %zu: true azimuth %.1f, elevation %.1f deg; ", i + 1, sources[i].azimuthDeg,
                    sources[i].elevationDeg);
        if (pairs[i] < 0) {
            std::printf("not found\n");
            passed = false;
            continue;
        }
        const auto& f = found[static_cast<std::size_t>(pairs[i])];
        const double error = angleDeg(truth[i], f.direction);
        std::printf("found %.1f, %.1f deg: error %.2f deg\n", azimuthDeg(f.direction), elevationDeg(f.direction),
                    error);
        // Every source is still printed after one has failed.
        passed = passed && error <= a.maxErrorDeg;
    }
    return passed;
}

// Prints the level of each order against order 0, and order 0 against the sources at the
// centre when their signal is given (the line ends here).
void reportLevels(const Arguments& a, const Covariance& covariance, int order, const arraysim::WavData* reference,
                  std::size_t skip)
{
    // Order 0 is channel 0 alone; the other orders are printed as differences from it.
    const auto levels = orderLevelsDb(covariance, order);
    std::printf("level per order, dB against order 0 (equal for a correct encoding):");
    for (int n = 1; n <= order; ++n) std::printf(" %d: %+.1f", n, levels[static_cast<std::size_t>(n)] - levels[0]);
    std::printf("; order 0: %.1f dBFS", levels[0]);
    if (reference != nullptr) {
        // The reference gets the same band and lead-in, so its level compares like with like
        // against order 0.
        const auto centre =
            bandCovariance(reference->interleaved, reference->channels, reference->sampleRate, a.band, skip);
        std::printf(", %+.1f dB against the sources at the centre", levels[0] - orderLevelsDb(centre, 0)[0]);
    }
    std::printf("\n");
}

// Prints the latency measured against the sources at the centre (over the whole file, and
// whether it grows from its start to its end) and the reported one; true when they agree and
// the output is not inverted.
bool reportLatency(const Arguments& a, const std::vector<float>& centre, const std::vector<float>& omni,
                   double sampleRate, std::size_t skip)
{
    // For example, 0.5 s at 48 kHz gives 24000 frames, and the window is 48000 + 24000 = 72000
    // frames.
    const long maxLag = std::lround(a.maxLagSeconds * sampleRate);
    const std::size_t window = static_cast<std::size_t>(sampleRate) + static_cast<std::size_t>(maxLag);
    const auto delay = findDelay(centre, omni, maxLag);
    const auto start = findDelay(slice(centre, skip, window), slice(omni, skip, window), maxLag);
    // This is the last window that ends at the file's end. For 480000 frames it starts at 408000;
    // a file shorter than window + skip starts at skip, so the start and end windows then
    // coincide.
    const std::size_t lastFrom = omni.size() > window + skip ? omni.size() - window : skip;
    const auto end = findDelay(slice(centre, lastFrom, window), slice(omni, lastFrom, window), maxLag);
    std::printf("latency: ");
    if (a.reportedLatency) std::printf("%ld frames reported, ", *a.reportedLatency);
    std::printf("%ld measured (correlation %.2f)", delay.frames, delay.correlation);
    // A delay that grows during the file means silence went in on the way (dropouts).
    if (start.frames != end.frames)
        std::printf(", growing from %ld at the start to %ld at the end", start.frames, end.frames);
    std::printf("\n");
    // Without a reported latency, value_or makes the difference zero, so every delay counts as
    // near.
    const auto near = [&](long frames) {
        return std::abs(frames - a.reportedLatency.value_or(frames)) <= a.latencyTolerance;
    };
    // The start window is only printed; the verdict needs a positive correlation (not inverted)
    // and both the whole-file delay and the end delay within tolerance.
    return delay.correlation > 0.0 && near(delay.frames) && near(end.frames);
}

std::string secondsText(double seconds)
{
    char text[32];
    // snprintf truncates to the 32 bytes rather than overrunning.
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

// The order analysed: --order, or the highest the channels hold (at most 5).
int orderFor(const Arguments& a, const arraysim::WavReader& reader)
{
    // Defaults to the highest full order, at most 5; for example, 36 or more channels give 5.
    const int order = a.order.value_or(std::min(orderOfChannelCount(reader.channels()), 5));
    // It uses at least order 1, so a 3-channel file (order 0) gets the message "order 1 needs at
    // least 4".
    const int needed = (std::max(order, 1) + 1) * (std::max(order, 1) + 1);
    if (order < 1 || needed > reader.channels())
        throw std::runtime_error(a.input + ": " + std::to_string(reader.channels()) + " channels; order " +
                                 std::to_string(std::max(order, 1)) + " needs at least " + std::to_string(needed));
    return order;
}

// Reads the rendering, refusing what cannot be judged: a rate the plug-in does not run at, too
// few channels, nothing (or too little) after the lead-in, silence. Non-finite samples are
// refused by the reader.
arraysim::WavData readRendering(const Arguments& a, int& order, std::size_t& skip)
{
    arraysim::WavReader reader(a.input);
    // The rate and the order come from the header, so a file is refused before its samples are
    // read.
    if (!tavrin::tools::isPluginRate(reader.sampleRate()))
        throw std::runtime_error(tavrin::tools::rateProblem(a.input, reader.sampleRate()));
    order = orderFor(a, reader);
    auto wav = arraysim::readWav(reader);
    const double rate = wav.sampleRate;
    // In double precision: a long --skip is no frame count.
    const double leadIn = std::floor(a.skipSeconds * rate);
    // For example, 48 kHz with --skip 0.5 needs at least 24000 + 1024 = 25024 frames.
    if (static_cast<double>(wav.frames()) < leadIn + static_cast<double>(shortestJudgedFrames))
        throw std::runtime_error(a.input + ": " + std::to_string(wav.frames()) + " frames (" +
                                 secondsText(static_cast<double>(wav.frames()) / rate) + "); after the " +
                                 secondsText(a.skipSeconds) + " left out at the start the analysis needs at least " +
                                 std::to_string(shortestJudgedFrames) + " frames to judge");
    skip = static_cast<std::size_t>(leadIn);
    const auto channels = static_cast<std::size_t>(wav.channels);
    const auto used = static_cast<std::size_t>((order + 1) * (order + 1));
    float peak = 0.0f;
    // The peak is taken only over the analysed channels and only after the lead-in.
    for (std::size_t t = skip; t < wav.frames(); ++t)
        for (std::size_t c = 0; c < used; ++c) peak = std::max(peak, std::abs(wav.interleaved[t * channels + c]));
    if (peak < silenceBelow)
        throw std::runtime_error(a.input + ": silent after the first " + secondsText(a.skipSeconds) +
                                 " (no sample of the " + std::to_string(used) + " channels analysed above -144 dBFS)");
    return wav;
}

// The sources' pressure at the array centre: one channel at the rendering's rate.
arraysim::WavData readReference(const std::string& path, double rate)
{
    arraysim::WavReader reader(path);
    if (reader.channels() != 1)
        throw std::runtime_error(path + ": " + std::to_string(reader.channels()) +
                                 " channels; the reference is one channel, the pressure at the array centre");
    // The rates must match exactly; no resampling is done.
    if (reader.sampleRate() != rate)
        throw std::runtime_error(path + ": " + std::to_string(static_cast<long>(reader.sampleRate())) +
                                 " Hz; the rendering is at " + std::to_string(static_cast<long>(rate)) + " Hz");
    return arraysim::readWav(reader);
}

// Says which measures had nothing to be judged against.
void reportUnchecked(const Arguments& a)
{
    // Prints nothing when both the sources and the reference are given.
    if (!a.sources.empty() && !a.reference.empty()) return;
    std::printf("not checked:");
    // The semicolon is printed only when the latency clause follows.
    if (a.sources.empty()) std::printf(" the directions (no --sources to judge them against; the result fails)%s",
                                       a.reference.empty() ? ";" : "");
    if (a.reference.empty()) std::printf(" the latency and the level at the centre (no --reference)");
    std::printf("\n");
}

// The steps run in this order: readRendering sets the order and the lead-in, the reference is read
// next so its rate can be checked against the rendering, then the covariance is computed and each
// report uses it. A thrown error ends the run before any verdict is printed.
int run(const Arguments& a)
{
    int order = 0;
    std::size_t skip = 0;
    const auto wav = readRendering(a, order, skip);
    std::optional<arraysim::WavData> reference;
    if (!a.reference.empty()) reference = readReference(a.reference, wav.sampleRate);
    const int channels = (order + 1) * (order + 1);
    // Extra channels are dropped, so the covariance is exactly channels by channels.
    const auto covariance = bandCovariance(firstChannels(wav, channels), channels, wav.sampleRate, a.band, skip);
    std::printf("analysed: %s (order %d, %.2f s at %.0f Hz; band %.0f to %.0f Hz, first %.2f s left out)\n",
                a.input.c_str(), order, static_cast<double>(wav.frames()) / wav.sampleRate, wav.sampleRate,
                a.band.lowHz, a.band.highHz, a.skipSeconds);

    // Without true sources nothing says whether the directions found are right.
    const bool directions = reportDirections(a, covariance, order) && !a.sources.empty();
    reportLevels(a, covariance, order, reference ? &*reference : nullptr, skip);
    const auto omni = channel(wav, 0);
    // Dropouts are judged even when no reference is given.
    bool timely = reportDropouts(omni, wav.sampleRate, skip);
    // reportLatency is called before `&& timely`, so it still runs and prints after dropouts have
    // failed.
    if (reference) timely = reportLatency(a, channel(*reference, 0), omni, wav.sampleRate, skip) && timely;
    reportUnchecked(a);

    // --directions-only waives the dropout and latency checks, but the directions must still pass.
    const bool passed = directions && (timely || a.directionsOnly);
    std::printf("%s\n", passed ? "result: pass" : "result: FAIL");
    return passed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    return tavrin::tools::runCommand<Arguments>("orbiphon-analyse", argc, argv, printUsage, parse, run);
}
