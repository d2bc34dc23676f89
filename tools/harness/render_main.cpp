// orbiphon-render: loads an LV2 plug-in through the framework's LV2 hosting, renders a
// multichannel signal through it with the host harness and writes the result as a WAV file.
// Without --in it generates an identity signal (independent noise per channel) and checks
// that every channel arrives, in order, in the WAV it wrote; the exit status says whether it
// did.

#include "tools/harness/HostHarness.h"
#include "tools/harness/IdentitySignal.h"
#include "tools/harness/MessageThread.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

namespace {

struct Arguments {
    juce::String uri = ORBIPHON_LV2_URI;
    juce::String lv2Path;
    juce::String inputFile;
    juce::String outputFile = "orbiphon-render.wav";
    int channels = 84;
    double seconds = 2.0;
    double sampleRate = 48000.0;
    int blockSize = 256;
    std::uint32_t seed = 1;
    double speed = 1.0;
};

void printUsage()
{
    std::cout << "usage: orbiphon-render [--uri URI] [--lv2-path DIR] [--in FILE.wav] [--out FILE.wav]\n"
                 "                       [--channels N] [--seconds S] [--rate HZ] [--block FRAMES]\n"
                 "                       [--seed N] [--speed X (1 = real time, 0 = unpaced)]\n";
}

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return std::nullopt;
        const juce::String value = argv[++i];
        if (flag == "--uri") arguments.uri = value;
        else if (flag == "--lv2-path") arguments.lv2Path = value;
        else if (flag == "--in") arguments.inputFile = value;
        else if (flag == "--out") arguments.outputFile = value;
        else if (flag == "--channels") arguments.channels = value.getIntValue();
        else if (flag == "--seconds") arguments.seconds = value.getDoubleValue();
        else if (flag == "--rate") arguments.sampleRate = value.getDoubleValue();
        else if (flag == "--block") arguments.blockSize = value.getIntValue();
        else if (flag == "--seed") arguments.seed = static_cast<std::uint32_t>(value.getLargeIntValue());
        else if (flag == "--speed") arguments.speed = value.getDoubleValue();
        else return std::nullopt;
    }
    if (arguments.channels <= 0 || arguments.seconds <= 0.0 || arguments.sampleRate <= 0.0 || arguments.blockSize <= 0)
        return std::nullopt;
    return arguments;
}

std::optional<juce::AudioBuffer<float>> readWav(const juce::File& file, double* sampleRate = nullptr)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr) return std::nullopt;
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    if (sampleRate != nullptr) *sampleRate = reader->sampleRate;
    return buffer;
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    if (!stream->openedOk()) return false;
    juce::WavAudioFormat wav;
    // 32 bits: float samples, so the file carries the rendering exactly.
    const std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned int>(buffer.getNumChannels()), 32, {}, 0));
    if (writer == nullptr) return false;
    stream.release();  // the writer owns it now
    return writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

std::unique_ptr<juce::AudioPluginInstance> loadPlugin(const Arguments& arguments, juce::String& error)
{
    juce::LV2PluginFormat format;
    if (arguments.lv2Path.isNotEmpty())
        (void) format.searchPathsForPlugins(juce::FileSearchPath(arguments.lv2Path), true, false);
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, arguments.uri);
    if (types.isEmpty()) {
        error = "no LV2 plug-in with URI " + arguments.uri;
        return nullptr;
    }
    return format.createInstanceFromDescription(*types[0], arguments.sampleRate, arguments.blockSize, error);
}

double peakDb(const juce::AudioBuffer<float>& buffer)
{
    const float peak = buffer.getMagnitude(0, buffer.getNumSamples());
    return peak > 0.0f ? 20.0 * std::log10(peak) : -200.0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--help") {
        printUsage();
        return 0;
    }
    const auto parsed = parse(argc, argv);
    if (!parsed) {
        printUsage();
        return 2;
    }
    Arguments arguments = *parsed;
    tavrin::harness::MessageThread messageThread;

    const bool generated = arguments.inputFile.isEmpty();
    juce::AudioBuffer<float> input;
    if (generated) {
        input = tavrin::harness::identitySignal(arguments.channels, static_cast<int>(arguments.seconds * arguments.sampleRate));
    } else {
        auto read = readWav(juce::File::getCurrentWorkingDirectory().getChildFile(arguments.inputFile), &arguments.sampleRate);
        if (!read) {
            std::cerr << "orbiphon-render: cannot read " << arguments.inputFile << '\n';
            return 1;
        }
        input = std::move(*read);
    }

    juce::String error;
    auto plugin = loadPlugin(arguments, error);
    if (plugin == nullptr) {
        std::cerr << "orbiphon-render: " << error << '\n';
        return 1;
    }
    std::cout << "plug-in: " << plugin->getName() << " (" << arguments.uri << ", LV2), "
              << plugin->getTotalNumInputChannels() << " inputs, " << plugin->getTotalNumOutputChannels() << " outputs\n";

    juce::AudioBuffer<float> output;
    int reportedLatency = 0;
    std::size_t blocks = 0;
    {
        tavrin::harness::HostHarness harness(*plugin);
        if (!harness.setLayout(plugin->getBusesLayout())) std::cout << "the plug-in refused its own layout\n";
        harness.restoreState(harness.saveState());
        harness.prepare(arguments.sampleRate, arguments.blockSize);
        output = harness.render(input, {.variableBlocks = true, .seed = arguments.seed, .speed = arguments.speed});
        reportedLatency = plugin->getLatencySamples();
        blocks = harness.blockSizes().size();
        harness.release();
    }
    std::cout << "rendered: " << input.getNumChannels() << " channels, " << input.getNumSamples() << " frames at "
              << arguments.sampleRate << " Hz in " << blocks << " blocks of 1 to " << arguments.blockSize
              << " frames (seed " << arguments.seed << ")\n";

    const juce::File outputFile = juce::File::getCurrentWorkingDirectory().getChildFile(arguments.outputFile);
    if (!writeWav(outputFile, output, arguments.sampleRate)) {
        std::cerr << "orbiphon-render: cannot write " << outputFile.getFullPathName() << '\n';
        return 1;
    }
    // Everything below is measured on the file as written.
    const auto written = readWav(outputFile);
    if (!written) {
        std::cerr << "orbiphon-render: cannot read back " << outputFile.getFullPathName() << '\n';
        return 1;
    }
    std::cout << "wrote: " << outputFile.getFullPathName() << " (" << written->getNumChannels() << " channels, "
              << written->getNumSamples() << " frames, 32-bit float)\n";

    if (!generated) {
        std::printf("level: input peak %.1f dBFS, output peak %.1f dBFS\nlatency: %d samples reported\n", peakDb(input),
                    peakDb(*written), reportedLatency);
        return 0;
    }

    const auto report = tavrin::harness::checkIdentity(input, *written, 8192);
    std::printf("channels: %d of %d arrive in order (output k carries input k sample for sample)", report.inOrder,
                report.channels);
    if (report.extraOutputs > 0)
        std::printf("; the %d further outputs: %d silent", report.extraOutputs, report.silentExtraOutputs);
    std::printf("\n");
    if (!report.misplaced.empty()) {
        std::printf("not in order:");
        for (const int k : report.misplaced) std::printf(" %d", k + 1);
        std::printf("\n");
    }
    std::printf("level: input %.1f dBFS RMS, output %.1f dBFS RMS\n", report.inputRmsDb, report.outputRmsDb);
    std::printf("latency: %d samples reported, %d measured\n", reportedLatency, report.latency);
    const bool passed = report.passed() && report.latency == reportedLatency;
    std::printf("%s\n", passed ? "result: pass" : "result: FAIL");
    return passed ? 0 : 1;
}
