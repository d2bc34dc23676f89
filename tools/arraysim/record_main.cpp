// orbiphon-arraysim: writes a simulated recording of the array as an 84-channel float WAV
// file (noise sources as plane waves from known directions, capsule self-noise, the array's
// header with the temperature in the least significant bits), the pressure the sources make
// at the sphere centre as a one-channel WAV file (the reference for latency and level), and
// the true directions as a text file the analysis reads.

#include "Recording.h"
#include "WavFile.h"
#include "array/metadata.h"
#include "tools/CommandLine.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace {

using tavrin::tools::parseNumber;

struct Arguments {
    std::string out = "arraysim.wav";
    // An empty name is replaced after parsing by one derived from the final --out.
    std::string omni;     // default: derived from `out`
    std::string sources;  // default: derived from `out`
    arraysim::RecordingSpec spec;
    double seconds = 5.0;
    bool selfNoise = true;
    // The first --source replaces the default sources instead of adding to them.
    bool sourcesGiven = false;
};

// Azimuth and elevation in degrees, then the rms level in dBFS at the centre.
const std::vector<arraysim::Source> defaultSources = {
    {30.0, 10.0, -26.0}, {150.0, -20.0, -29.0}, {-100.0, 45.0, -32.0}};

std::string stem(const std::string& path)
{
    // The extension is removed only when the last dot lies after the last slash. For example,
    // "a/b.wav" gives "a/b", while "runs.1/take" stays as it is.
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    return (dot == std::string::npos || (slash != std::string::npos && dot < slash)) ? path : path.substr(0, dot);
}

// The temperature default is printed as a literal 31, because parse, not Arguments, sets it.
void printUsage(std::ostream& out)
{
    const Arguments defaults;
    out << "usage: orbiphon-arraysim [options]\n"
           "Writes a simulated recording of the 84-capsule array (as built: position, gain and phase\n"
           "tolerances) as a 32-bit float WAV file: uncorrelated white-noise sources as plane waves,\n"
           "each capsule's self-noise, 24-bit samples with the array's header (marker 2, temperature)\n"
           "in their least significant bits.\n"
           "  --out FILE.wav       the recording (default " << defaults.out << ")\n"
           "  --omni FILE.wav      the sources' summed pressure at the sphere centre\n"
           "                       (default OUT-omni.wav)\n"
           "  --sources FILE.txt   the true sources, one 'azimuth elevation level' line each\n"
           "                       (default OUT-sources.txt)\n"
           "  --source AZ,EL,DB    a source: azimuth and elevation in degrees, rms level in dBFS at\n"
           "                       the centre; repeat for more (default 30,10,-26 150,-20,-29\n"
           "                       -100,45,-32)\n"
           "  --seconds S          length, rounded up to whole periods of 2^16 frames (default "
        << defaults.seconds << ")\n"
           "  --rate HZ            sample rate (default " << defaults.spec.sampleRate << ")\n"
           "  --temperature C      air temperature, simulated and stamped (default 31)\n"
           "  --no-self-noise      leave out the capsules' self-noise\n"
           "  --seed N             seed of the noise (default " << defaults.spec.seed << ")\n";
}

std::optional<arraysim::Source> parseSource(const std::string& text)
{
    arraysim::Source source;
    char comma1 = 0, comma2 = 0;
    std::istringstream in(text);
    // Requires exactly "AZ,EL,DB" with nothing after it but whitespace, and an elevation within
    // ±90 degrees. "30 10 -26" fails, because the first comma read is '1'.
    if (!(in >> source.azimuthDeg >> comma1 >> source.elevationDeg >> comma2 >> source.levelDbfs) || comma1 != ',' ||
        comma2 != ',' || !(in >> std::ws).eof() || std::abs(source.elevationDeg) > 90.0)
        return std::nullopt;
    return source;
}

// Fills `arguments`; returns an error message naming the bad argument, or "".
std::string parse(int argc, char** argv, Arguments& arguments)
{
    // Set before the flags, so --temperature overrides it.
    arguments.spec.temperatureC = 31.0;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--no-self-noise") {
            arguments.selfNoise = false;
            continue;
        }
        // Every flag except --no-self-noise takes the next argument as its value, so a
        // value-taking flag at the end is an error.
        if (i + 1 >= argc) return flag + " needs a value";
        const std::string value = argv[++i];
        const auto number = parseNumber(value);
        const auto badValue = [&] { return "bad value for " + flag + ": " + value; };
        if (flag == "--out") arguments.out = value;
        else if (flag == "--omni") arguments.omni = value;
        else if (flag == "--sources") arguments.sources = value;
        else if (flag == "--source") {
            const auto source = parseSource(value);
            if (!source) return badValue();
            arguments.spec.sources.push_back(*source);
            arguments.sourcesGiven = true;
        } else if (flag == "--seconds") {
            if (!number || *number <= 0.0 || *number > 3600.0) return badValue();
            arguments.seconds = *number;
        } else if (flag == "--rate") {
            if (!number || *number < 8000.0 || *number > 384000.0) return badValue();
            arguments.spec.sampleRate = *number;
        } else if (flag == "--temperature") {
            if (!number || *number < -40.0 || *number > 60.0) return badValue();
            arguments.spec.temperatureC = *number;
        } else if (flag == "--seed") {
            if (!number || *number < 0.0) return badValue();
            // Any fractional part of the seed is dropped by the cast.
            arguments.spec.seed = static_cast<std::uint64_t>(*number);
        } else
            return "unknown option " + flag;
    }
    // Filled in after the loop, so the derived names follow the final --out whatever the order of
    // flags. For example, --out take.wav gives take-omni.wav and take-sources.txt.
    if (!arguments.sourcesGiven) arguments.spec.sources = defaultSources;
    if (arguments.omni.empty()) arguments.omni = stem(arguments.out) + "-omni.wav";
    if (arguments.sources.empty()) arguments.sources = stem(arguments.out) + "-sources.txt";
    return {};
}

void writeSources(const std::string& path, const std::vector<arraysim::Source>& sources)
{
    std::ofstream out(path);
    out << "# azimuth_deg elevation_deg level_dbfs\n";
    for (const auto& s : sources) out << s.azimuthDeg << ' ' << s.elevationDeg << ' ' << s.levelDbfs << '\n';
    // Checked after all writes, so a file that could not be opened is reported here as well.
    if (!out) throw std::runtime_error("cannot write " + path);
}

int record(Arguments& arguments)
{
    auto& spec = arguments.spec;
    if (arguments.selfNoise) {
        // The self-noise curve comes from productRecord(2) only when self-noise is wanted.
        // Otherwise the spec keeps whatever curve it already has.
        const auto& product = tavrin::productRecord(2);
        spec.noiseCurve = product.spectrumCurve;
        spec.noiseStepHz = product.curveStepHz;
    }
    // One period is simulated once and written repeatedly below.
    const auto recording = arraysim::simulateRecording(spec);
    const auto period = static_cast<double>(spec.periodFrames);
    // Rounded up to whole periods. For example, 5 s at 48000 Hz with 65536-frame periods gives
    // ceil(3.66) = 4 periods, which is 5.46 s.
    const auto periods = static_cast<int>(std::ceil(arguments.seconds * spec.sampleRate / period));

    arraysim::WavWriter capsules(arguments.out, 84, spec.sampleRate);
    arraysim::WavWriter omni(arguments.omni, 1, spec.sampleRate);
    for (int p = 0; p < periods; ++p) {
        // The signals are the steady state of a periodic input, so repeating the period joins
        // without a seam.
        capsules.write(recording.capsules);
        omni.write(recording.omni);
    }
    // Closed explicitly so that write errors throw, since the destructors would swallow them.
    capsules.close();
    omni.close();
    writeSources(arguments.sources, spec.sources);

    // Reports the length actually written in whole periods, not the requested seconds.
    std::printf("recording: %s (84 channels, %.2f s at %.0f Hz, %.2f degC stamped%s)\n", arguments.out.c_str(),
                periods * period / spec.sampleRate, spec.sampleRate, spec.temperatureC,
                arguments.selfNoise ? ", capsule self-noise" : "");
    for (std::size_t i = 0; i < spec.sources.size(); ++i) {
        const auto& s = spec.sources[i];
        std::printf("source %zu: azimuth %.1f deg, elevation %.1f deg, %.1f dBFS\n", i + 1, s.azimuthDeg,
                    s.elevationDeg, s.levelDbfs);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    // Hands the usage text, the parser and the recorder to runCommand under the tool's name.
    return tavrin::tools::runCommand<Arguments>("orbiphon-arraysim", argc, argv, printUsage, parse, record);
}
