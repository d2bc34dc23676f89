// orbiphon-wav-match: whether two renderings of the same input carry the same signal once each
// is shifted back by the latency its plug-in reported. Per channel it prints the energy of the
// difference relative to the second file's, and fails when any channel exceeds the bound or
// either file is too short to compare.
//
// usage: orbiphon-wav-match A.wav LATENCY_A B.wav LATENCY_B MAX_DB

#include "WavFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: orbiphon-wav-match A.wav LATENCY_A B.wav LATENCY_B MAX_DB\n");
        return 2;
    }
    try {
        const arraysim::WavData a = arraysim::readWav(argv[1]);
        const auto latencyA = static_cast<std::size_t>(std::stoul(argv[2]));
        const arraysim::WavData b = arraysim::readWav(argv[3]);
        const auto latencyB = static_cast<std::size_t>(std::stoul(argv[4]));
        const double maxDb = std::stod(argv[5]);
        if (a.channels != b.channels || a.sampleRate != b.sampleRate) {
            std::printf("different formats: %d and %d channels, %.0f and %.0f Hz\n", a.channels, b.channels, a.sampleRate,
                        b.sampleRate);
            return 1;
        }
        const std::size_t framesA = a.frames() > latencyA ? a.frames() - latencyA : 0;
        const std::size_t framesB = b.frames() > latencyB ? b.frames() - latencyB : 0;
        const std::size_t frames = std::min(framesA, framesB);
        if (frames < static_cast<std::size_t>(a.sampleRate / 10)) {
            std::printf("too short to compare: %zu frames after the latencies\n", frames);
            return 1;
        }
        const auto channels = static_cast<std::size_t>(a.channels);
        double worst = -INFINITY;
        bool silentChannel = false;
        for (std::size_t c = 0; c < channels; ++c) {
            double difference = 0.0, energy = 0.0;
            for (std::size_t t = 0; t < frames; ++t) {
                const double x = a.interleaved[(t + latencyA) * channels + c];
                const double y = b.interleaved[(t + latencyB) * channels + c];
                difference += (x - y) * (x - y);
                energy += y * y;
            }
            silentChannel = silentChannel || energy == 0.0;
            const double db = difference == 0.0 ? -INFINITY : 10.0 * std::log10(difference / energy);
            worst = std::max(worst, db);
        }
        std::printf("compared %zu channels over %zu frames: worst channel %.1f dB\n", channels, frames, worst);
        if (silentChannel) {
            std::printf("a channel of %s is silent\n", argv[3]);
            return 1;
        }
        const bool match = worst <= maxDb;
        std::printf("%s\n", match ? "match" : "MISMATCH");
        return match ? 0 : 1;
    } catch (const std::exception& error) {
        std::printf("%s\n", error.what());
        return 2;
    }
}
