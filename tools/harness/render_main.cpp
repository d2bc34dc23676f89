// orbiphon-render: loads an LV2 plug-in through the framework's LV2 hosting, renders a
// multichannel signal through it with the host harness and writes the result as a WAV file.
// With --in it streams the file block by block. Without it, it generates an identity signal
// (independent noise per channel) and checks that every channel arrives, in order, in the WAV
// it wrote; the exit status says whether it did.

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

void printUsage(std::ostream& out)
{
    const Arguments defaults;
    out << "usage: orbiphon-render [options]\n"
           "Renders a multichannel signal through an LV2 plug-in, as a host would, and writes the\n"
           "output as a 32-bit float WAV file.\n"
           "  --uri URI          plug-in to load (default " << defaults.uri << ")\n"
           "  --lv2-path DIR     also search this LV2 folder (default: the LV2 search path)\n"
           "  --in FILE.wav      render this file, streamed block by block (default: a generated\n"
           "                     identity signal, checked channel by channel afterwards)\n"
           "  --out FILE.wav     output file (default " << defaults.outputFile << ")\n"
           "  --channels N       channels of the generated signal (default " << defaults.channels << ")\n"
           "  --seconds S        length of the generated signal (default " << defaults.seconds << ")\n"
           "  --rate HZ          sample rate of the generated signal (default " << defaults.sampleRate << ")\n"
           "  --block FRAMES     largest host block; blocks vary from 1 to it (default " << defaults.blockSize << ")\n"
           "  --seed N           seed of the block sizes (default " << defaults.seed << ")\n"
           "  --speed X          pace: 1 = real time, 0 = as fast as possible (default " << defaults.speed << ")\n";
}

struct ParseResult {
    std::optional<Arguments> arguments;
    std::string error;
};

ParseResult parse(int argc, char** argv)
{
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) return {std::nullopt, flag + " needs a value"};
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
        else return {std::nullopt, "unknown option " + flag};
    }
    if (arguments.channels <= 0) return {std::nullopt, "--channels must be positive"};
    if (!(arguments.seconds > 0.0)) return {std::nullopt, "--seconds must be positive"};
    if (!(arguments.sampleRate > 0.0)) return {std::nullopt, "--rate must be positive"};
    if (arguments.blockSize <= 0) return {std::nullopt, "--block must be positive"};
    if (!(arguments.speed >= 0.0)) return {std::nullopt, "--speed must be 0 or more"};
    return {arguments, {}};
}

std::optional<juce::AudioBuffer<float>> readWav(const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr) return std::nullopt;
    juce::AudioBuffer<float> buffer(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

// 32 bits: float samples, so the file carries the rendering exactly.
std::unique_ptr<juce::AudioFormatWriter> openWavWriter(const juce::File& file, int channels, double sampleRate)
{
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    if (!stream->openedOk()) return nullptr;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned int>(channels), 32, {}, 0));
    if (writer != nullptr) stream.release();  // the writer owns it now
    return writer;
}

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    const auto writer = openWavWriter(file, buffer.getNumChannels(), sampleRate);
    return writer != nullptr && writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

// Reads a WAV file block by block, keeping track of its peak.
class WavSource final : public tavrin::harness::BlockSource {
public:
    explicit WavSource(juce::AudioFormatReader& wavReader) : reader(wavReader) {}
    void read(juce::AudioBuffer<float>& block, int frames) override
    {
        block.clear();
        const int channels = std::min(block.getNumChannels(), static_cast<int>(reader.numChannels));
        (void) reader.read(block.getArrayOfWritePointers(), channels, position, frames);
        position += frames;
        peak = std::max(peak, block.getMagnitude(0, frames));
    }
    float peak = 0.0f;

private:
    juce::AudioFormatReader& reader;
    juce::int64 position = 0;
};

// Writes every output block to a WAV file, keeping track of its peak and of write failures.
class WavSink final : public tavrin::harness::BlockSink {
public:
    WavSink(juce::AudioFormatWriter& wavWriter, int outputChannels) : writer(wavWriter), channels(outputChannels) {}
    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        ok = writer.writeFromAudioSampleBuffer(block, 0, frames) && ok;
        for (int c = 0; c < channels; ++c) peak = std::max(peak, block.getMagnitude(c, 0, frames));
    }
    float peak = 0.0f;
    bool ok = true;

private:
    juce::AudioFormatWriter& writer;
    int channels;
};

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

double peakDb(float peak) { return peak > 0.0f ? 20.0 * std::log10(peak) : -200.0; }

// Streams `inputFile` through the plug-in into `outputFile`: memory does not grow with length.
int renderFile(juce::AudioPluginInstance& plugin, const Arguments& arguments)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const juce::File inputFile = juce::File::getCurrentWorkingDirectory().getChildFile(arguments.inputFile);
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(inputFile));
    if (reader == nullptr) {
        std::cerr << "orbiphon-render: cannot read " << arguments.inputFile << '\n';
        return 1;
    }
    const juce::File outputFile = juce::File::getCurrentWorkingDirectory().getChildFile(arguments.outputFile);
    const auto writer = openWavWriter(outputFile, plugin.getTotalNumOutputChannels(), reader->sampleRate);
    if (writer == nullptr) {
        std::cerr << "orbiphon-render: cannot write " << outputFile.getFullPathName() << '\n';
        return 1;
    }

    WavSource source(*reader);
    WavSink sink(*writer, plugin.getTotalNumOutputChannels());
    std::int64_t blocks = 0;
    int reportedLatency = 0;
    {
        tavrin::harness::HostHarness harness(plugin);
        if (!harness.setLayout(plugin.getBusesLayout())) std::cout << "the plug-in refused its own layout\n";
        harness.restoreState(harness.saveState());
        harness.prepare(reader->sampleRate, arguments.blockSize);
        blocks = harness.render(source, sink, reader->lengthInSamples, {.seed = arguments.seed, .speed = arguments.speed});
        reportedLatency = plugin.getLatencySamples();
        harness.release();
    }
    if (!sink.ok || !writer->flush()) {
        std::cerr << "orbiphon-render: cannot write " << outputFile.getFullPathName() << '\n';
        return 1;
    }
    std::cout << "rendered: " << reader->numChannels << " channels, " << reader->lengthInSamples << " frames at "
              << reader->sampleRate << " Hz in " << blocks << " blocks of 1 to " << arguments.blockSize << " frames\n";
    std::cout << "wrote: " << outputFile.getFullPathName() << " (" << plugin.getTotalNumOutputChannels()
              << " channels, 32-bit float)\n";
    std::printf("level: input peak %.1f dBFS, output peak %.1f dBFS\nlatency: %d samples reported\n",
                peakDb(source.peak), peakDb(sink.peak), reportedLatency);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
        printUsage(std::cout);
        return 0;
    }
    const auto parsed = parse(argc, argv);
    if (!parsed.arguments) {
        std::cerr << "orbiphon-render: " << parsed.error << '\n';
        printUsage(std::cerr);
        return 2;
    }
    const Arguments& arguments = *parsed.arguments;
    tavrin::harness::MessageThread messageThread;

    juce::String error;
    auto plugin = loadPlugin(arguments, error);
    if (plugin == nullptr) {
        std::cerr << "orbiphon-render: " << error << '\n';
        return 1;
    }
    std::cout << "plug-in: " << plugin->getName() << " (" << arguments.uri << ", LV2), "
              << plugin->getTotalNumInputChannels() << " inputs, " << plugin->getTotalNumOutputChannels() << " outputs\n";
    if (arguments.inputFile.isNotEmpty()) return renderFile(*plugin, arguments);

    // The generated identity signal is checked against the whole output, so it is held in memory.
    const auto input =
        tavrin::harness::identitySignal(arguments.channels, static_cast<int>(arguments.seconds * arguments.sampleRate));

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
