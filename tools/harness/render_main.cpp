// orbiphon-render: loads an LV2 plug-in through the framework's LV2 hosting, restores a
// selection (input, order, gain) as a host restores a project, renders a multichannel signal
// through it with the host harness and writes the result as a WAV file. With --in it streams
// the file block by block. Without it, it generates an identity signal (independent noise per
// channel), selects the raw capsules from the host, and checks that every channel arrives, in
// order, in the WAV it wrote; the exit status says whether it did. The output is written beside
// its target under a temporary name and put in place only when the render succeeded.

#include "array/tables.h"
#include "WavFile.h"
#include "tools/CommandLine.h"
#include "tools/PluginRates.h"
#include "tools/harness/HostHarness.h"
#include "tools/harness/IdentitySignal.h"
#include "tools/harness/Lv2StateChunk.h"
#include "tools/harness/MessageThread.h"
#include "plugin/StateChunk.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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
    // The selection restored before rendering a file; the identity check selects raw capsules.
    tavrin::Selection selection{.order = 5, .gain = 1.0f, .input = "DAW"};
    bool restoreSelection = true;
    bool variableBlocks = true;
    int outputChannels = 0;  // 0: all the plug-in has
};

// The identity check passes the capsules through: input from the host, no array processing.
constexpr int rawOrder = -1;

void printUsage(std::ostream& out)
{
    const Arguments defaults;
    out << "usage: orbiphon-render [options]\n"
           "Renders a multichannel signal through an LV2 plug-in, as a host would, and writes the\n"
           "output as a 32-bit float WAV file.\n"
           "  --uri URI          plug-in to load (default " << defaults.uri << ")\n"
           "  --lv2-path DIR     also search this LV2 folder (default: the LV2 search path)\n"
           "  --in FILE.wav      render this file, streamed block by block: the array's capsules first,\n"
           "                     at most the plug-in's inputs, 44.1 to 192 kHz (default: a generated\n"
           "                     identity signal, rendered with --order raw and checked channel by\n"
           "                     channel afterwards)\n"
           "  --input NAME       input of the restored selection (default " << defaults.selection.input << ")\n"
           "  --order N          order of the restored selection: 1 to 5, or raw (default "
        << defaults.selection.order << ")\n"
           "  --gain G           linear gain of the restored selection (default " << defaults.selection.gain << ")\n"
           "  --keep-state       restore nothing: render with the plug-in's own start-up selection\n"
           "  --out-channels N   with --in, write only the first N output channels (default: all)\n"
           "  --out FILE.wav     output file, replaced only by a finished render (default "
        << defaults.outputFile << ")\n"
           "  --channels N       channels of the generated signal (default " << defaults.channels << ")\n"
           "  --seconds S        length of the generated signal (default " << defaults.seconds << ")\n"
           "  --rate HZ          sample rate of the generated signal (default " << defaults.sampleRate << ")\n"
           "  --block FRAMES     largest host block; blocks vary from 1 to it (default " << defaults.blockSize << ")\n"
           "  --fixed-blocks     every block has the --block size\n"
           "  --seed N           seed of the block sizes (default " << defaults.seed << ")\n"
           "  --speed X          pace: 1 = real time, 0 = as fast as possible (default " << defaults.speed << ")\n";
}

struct ParseResult {
    std::optional<Arguments> arguments;
    std::string error;
};

std::optional<double> parseNumber(const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || !trimmed.containsOnly("0123456789+-.eE")) return std::nullopt;
    const double value = trimmed.getDoubleValue();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<int> parseInteger(const juce::String& text)
{
    const auto value = parseNumber(text);
    if (!value || *value != std::floor(*value) || std::abs(*value) > 1e9) return std::nullopt;
    return static_cast<int>(*value);
}

ParseResult parse(int argc, char** argv)
{
    Arguments arguments;
    bool orderGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (flag == "--keep-state") {
            arguments.restoreSelection = false;
            continue;
        }
        if (flag == "--fixed-blocks") {
            arguments.variableBlocks = false;
            continue;
        }
        if (i + 1 >= argc) return {std::nullopt, flag + " needs a value"};
        const juce::String value = argv[++i];
        const auto number = parseNumber(value);
        const auto integer = parseInteger(value);
        const std::string bad = "bad value for " + flag + ": " + value.toStdString();
        if (flag == "--uri") arguments.uri = value;
        // The framework's LV2 hosting takes the folder as a file URI: a relative one is not a URI.
        else if (flag == "--lv2-path") arguments.lv2Path = juce::File::getCurrentWorkingDirectory().getChildFile(value).getFullPathName();
        else if (flag == "--in") arguments.inputFile = value;
        else if (flag == "--out") arguments.outputFile = value;
        else if (flag == "--input") arguments.selection.input = value.toStdString();
        else if (flag == "--order") {
            const auto order = value == "raw" ? std::optional<int>(rawOrder) : integer;
            if (!order || !tavrin::isValidOrder(*order)) return {std::nullopt, bad};
            arguments.selection.order = *order;
            orderGiven = true;
        } else if (flag == "--gain") {
            if (!number || *number < 0.0) return {std::nullopt, bad};
            arguments.selection.gain = static_cast<float>(*number);
        } else if (flag == "--out-channels") {
            if (!integer || *integer <= 0) return {std::nullopt, bad};
            arguments.outputChannels = *integer;
        } else if (flag == "--channels") {
            if (!integer || *integer <= 0) return {std::nullopt, bad};
            arguments.channels = *integer;
        } else if (flag == "--seconds") {
            if (!number || *number <= 0.0) return {std::nullopt, bad};
            arguments.seconds = *number;
        } else if (flag == "--rate") {
            if (!number || *number <= 0.0) return {std::nullopt, bad};
            arguments.sampleRate = *number;
        } else if (flag == "--block") {
            if (!integer || *integer <= 0) return {std::nullopt, bad};
            arguments.blockSize = *integer;
        } else if (flag == "--seed") {
            if (!integer || *integer < 0) return {std::nullopt, bad};
            arguments.seed = static_cast<std::uint32_t>(*integer);
        } else if (flag == "--speed") {
            if (!number || *number < 0.0) return {std::nullopt, bad};
            arguments.speed = *number;
        } else
            return {std::nullopt, "unknown option " + flag};
    }
    if (arguments.inputFile.isEmpty() && !orderGiven) arguments.selection.order = rawOrder;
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

// Why `target` cannot take the output, or "" when it can: it must be a regular file or not
// exist yet, in a folder that exists. Nothing there is deleted to make room.
std::string outputProblem(const std::filesystem::path& target)
{
    std::error_code error;
    const auto status = std::filesystem::status(target, error);
    if (std::filesystem::is_directory(status)) return target.string() + " is a directory";
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return target.string() + " is not a regular file";
    if (!std::filesystem::is_directory(target.parent_path(), error))
        return "cannot write " + target.string() + ": no folder " + target.parent_path().string();
    return {};
}

// The output target as an absolute path, through a symbolic link to the file it names.
juce::File outputTarget(const juce::String& path)
{
    const auto absolute = juce::File::getCurrentWorkingDirectory().getChildFile(path).getFullPathName();
    std::error_code error;
    const auto resolved = std::filesystem::weakly_canonical(absolute.toStdString(), error);
    return error ? juce::File(absolute) : juce::File(resolved.string());
}

// A WAV file (32-bit float: it carries the rendering exactly) written under a temporary name
// beside its target; commit() puts it in place. Destroyed without a commit it leaves the
// target as it was and removes its own file.
class PendingWav {
public:
    // Throws std::runtime_error when the file cannot be created.
    PendingWav(const juce::File& target, int channels, double sampleRate) : temporary(target)
    {
        auto stream = std::make_unique<juce::FileOutputStream>(temporary.getFile());
        juce::WavAudioFormat wav;
        if (stream->openedOk())
            writer.reset(wav.createWriterFor(stream.get(), sampleRate, static_cast<unsigned int>(channels), 32, {}, 0));
        if (writer == nullptr) throw std::runtime_error("cannot write " + target.getFullPathName().toStdString());
        stream.release();  // the writer owns it now
    }
    [[nodiscard]] juce::AudioFormatWriter& output() { return *writer; }
    // Completes the header and renames the file onto the target; false when either fails.
    [[nodiscard]] bool commit()
    {
        const bool written = writer->flush();
        writer.reset();
        return written && temporary.overwriteTargetFileWithTemporary();
    }

private:
    juce::TemporaryFile temporary;
    std::unique_ptr<juce::AudioFormatWriter> writer;  // destroyed first: it writes into `temporary`
};

bool writeWav(const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate)
{
    try {
        PendingWav written(file, buffer.getNumChannels(), sampleRate);
        return written.output().writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples()) && written.commit();
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Streams the input file into the host's input blocks on the audio thread, keeping its peak.
// When the file fails (a sample that is not a finite number, a stream that stalls or ends
// early) the failure is kept for the host thread and silence follows.
class WavSource final : public tavrin::harness::BlockSource {
public:
    WavSource(arraysim::WavReader& wavReader, int maxBlockFrames)
        : reader(wavReader),
          interleaved(static_cast<std::size_t>(maxBlockFrames) * static_cast<std::size_t>(wavReader.channels()))
    {
    }
    void read(juce::AudioBuffer<float>& block, int frames) override
    {
        block.clear();
        if (!intact) return;
        std::size_t got = 0;
        try {
            got = reader.read(interleaved.data(), static_cast<std::size_t>(frames));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        intact = failure.empty() && got == static_cast<std::size_t>(frames);
        const auto width = static_cast<std::size_t>(reader.channels());
        const int channels = std::min(block.getNumChannels(), reader.channels());
        for (int c = 0; c < channels; ++c) {
            float* samples = block.getWritePointer(c);
            for (std::size_t t = 0; t < got; ++t) {
                samples[t] = interleaved[t * width + static_cast<std::size_t>(c)];
                peak = std::max(peak, std::abs(samples[t]));
            }
        }
    }
    // [host thread, after the render] What went wrong with the file, or "".
    [[nodiscard]] std::string problem() const
    {
        if (!failure.empty()) return failure;
        try {
            reader.expectComplete();
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    // False from the block where the file failed on.
    [[nodiscard]] bool delivering() const noexcept { return intact; }
    float peak = 0.0f;

private:
    arraysim::WavReader& reader;
    std::vector<float> interleaved;  // one block as read
    std::string failure;
    bool intact = true;
};

// Writes the first `channels` channels of every output block to a WAV file while the source
// delivers (a failed render is not written on), keeping track of their peak and of write
// failures.
class WavSink final : public tavrin::harness::BlockSink {
public:
    WavSink(juce::AudioFormatWriter& wavWriter, int outputChannels, const WavSource& input)
        : writer(wavWriter), channels(outputChannels), source(input),
          pointers(static_cast<std::size_t>(outputChannels) + 1, nullptr)
    {
    }
    void write(const juce::AudioBuffer<float>& block, int frames) override
    {
        if (!source.delivering()) return;
        for (int c = 0; c < channels; ++c) pointers[static_cast<std::size_t>(c)] = block.getReadPointer(c);
        ok = writer.writeFromFloatArrays(pointers.data(), channels, frames) && ok;
        for (int c = 0; c < channels; ++c) peak = std::max(peak, block.getMagnitude(c, 0, frames));
    }
    float peak = 0.0f;
    bool ok = true;

private:
    juce::AudioFormatWriter& writer;
    int channels;
    const WavSource& source;
    std::vector<const float*> pointers;  // null-terminated, as the writers expect
};

std::string describe(const tavrin::Selection& selection)
{
    const auto order = selection.order == rawOrder ? std::string("raw") : std::to_string(selection.order);
    return "input \"" + selection.input + "\", order " + order + ", gain " + juce::String(selection.gain).toStdString();
}

// Hands the plug-in the chunk a host would restore from a project holding `arguments.selection`
// (or, with --keep-state, its own state back, as a host does on reload), then says what the
// plug-in holds afterwards. The hosted plug-in's state is an LV2 preset carrying the chunk.
void restoreSelection(tavrin::harness::HostHarness& harness, const Arguments& arguments)
{
    const auto preset = harness.saveState();
    if (!arguments.restoreSelection) {
        harness.restoreState(preset);
        return;
    }
    juce::MemoryBlock chunk;
    tavrin::writeStateChunk(chunk, arguments.selection);
    const auto restored = tavrin::harness::withPluginChunk(preset, chunk);
    if (!restored) {
        std::cout << "selection: the plug-in's state carries no chunk; nothing restored\n";
        return;
    }
    harness.restoreState(*restored);
    const auto held = tavrin::harness::pluginChunkOf(harness.saveState());
    const auto selection = held ? tavrin::readStateChunk(held->getData(), static_cast<int>(held->getSize()))
                                : std::optional<tavrin::Selection>();
    if (selection == arguments.selection)
        std::cout << "selection restored: " << describe(arguments.selection) << '\n';
    else
        std::cout << "selection: asked for " << describe(arguments.selection) << ", the plug-in holds "
                  << (selection ? describe(*selection) : std::string("no selection")) << '\n';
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

double peakDb(float peak) { return peak > 0.0f ? 20.0 * std::log10(peak) : -200.0; }

using Clock = std::chrono::steady_clock;

// What a host's user waits for: the plug-in loading, and its first block coming back.
struct StartUp {
    Clock::time_point started = Clock::now();
    Clock::time_point loaded{};
    std::optional<Clock::time_point> firstBlock;

    void print() const
    {
        const auto seconds = [this](Clock::time_point t) { return std::chrono::duration<double>(t - started).count(); };
        std::printf("start-up: plug-in loaded after %.3f s", seconds(loaded));
        if (firstBlock) std::printf(", first block rendered after %.3f s", seconds(*firstBlock));
        std::printf("\n");
    }
};

// Why the plug-in cannot render `input`, or "": the host input must carry the array's capsules
// and fit the plug-in's input buses.
std::string inputProblem(const arraysim::WavReader& input, const juce::AudioPluginInstance& plugin)
{
    const int inputs = plugin.getTotalNumInputChannels();
    const int least = std::min(static_cast<int>(tavrin::tableCapsules), inputs);
    if (input.channels() >= least && input.channels() <= inputs) return {};
    const auto expected = least == inputs ? std::to_string(inputs) : std::to_string(least) + " to " + std::to_string(inputs);
    return input.path() + ": " + std::to_string(input.channels()) + " channels; the plug-in's input takes " + expected +
           " (the array's " + std::to_string(tavrin::tableCapsules) + " capsules first)";
}

int failure(const std::string& message)
{
    std::cerr << "orbiphon-render: " << message << '\n';
    return 1;
}

// Opens the file to render and checks what needs no plug-in: a WAV file the reader takes, at a
// rate the plug-in runs at. Throws std::runtime_error saying what is wrong.
std::unique_ptr<arraysim::WavReader> openInput(const juce::String& path)
{
    auto input = std::make_unique<arraysim::WavReader>(path.toStdString());
    if (!tavrin::tools::isPluginRate(input->sampleRate()))
        throw std::runtime_error(tavrin::tools::rateProblem(input->path(), input->sampleRate()));
    return input;
}

// Streams `input` through the plug-in into `outputFile`: memory does not grow with length.
int renderFile(juce::AudioPluginInstance& plugin, const Arguments& arguments, arraysim::WavReader& input,
               const juce::File& outputFile, StartUp& startUp)
{
    if (const auto problem = inputProblem(input, plugin); !problem.empty()) return failure(problem);
    const int outputChannels = arguments.outputChannels > 0
                                   ? std::min(arguments.outputChannels, plugin.getTotalNumOutputChannels())
                                   : plugin.getTotalNumOutputChannels();
    PendingWav output(outputFile, outputChannels, input.sampleRate());

    WavSource source(input, arguments.blockSize);
    WavSink sink(output.output(), outputChannels, source);
    std::int64_t blocks = 0;
    int reportedLatency = 0;
    {
        tavrin::harness::HostHarness harness(plugin);
        if (!harness.setLayout(plugin.getBusesLayout())) std::cout << "the plug-in refused its own layout\n";
        restoreSelection(harness, arguments);
        harness.prepare(input.sampleRate(), arguments.blockSize);
        blocks = harness.render(
            source, sink, static_cast<std::int64_t>(input.frames()),
            {.variableBlocks = arguments.variableBlocks, .seed = arguments.seed, .speed = arguments.speed});
        reportedLatency = plugin.getLatencySamples();
        startUp.firstBlock = harness.firstBlockTime();
        harness.release();
    }
    if (const auto problem = source.problem(); !problem.empty()) return failure(problem + "; nothing written");
    if (!sink.ok || !output.commit()) return failure("cannot write " + outputFile.getFullPathName().toStdString());
    std::cout << "rendered: " << input.channels() << " channels, " << input.frames() << " frames at "
              << input.sampleRate() << " Hz in " << blocks << " blocks of "
              << (arguments.variableBlocks ? "1 to " : "") << arguments.blockSize << " frames\n";
    startUp.print();
    std::cout << "wrote: " << outputFile.getFullPathName() << " (" << outputChannels << " of "
              << plugin.getTotalNumOutputChannels() << " output channels, 32-bit float)\n";
    std::printf("level: input peak %.1f dBFS, output peak %.1f dBFS\nlatency: %d samples reported\n",
                peakDb(source.peak), peakDb(sink.peak), reportedLatency);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (tavrin::tools::asksForHelp(argc, argv)) {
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
    const juce::File outputFile = outputTarget(arguments.outputFile);
    if (const auto problem = outputProblem(outputFile.getFullPathName().toStdString()); !problem.empty())
        return failure(problem);
    std::unique_ptr<arraysim::WavReader> inputWav;
    try {
        if (arguments.inputFile.isNotEmpty()) inputWav = openInput(arguments.inputFile);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    StartUp startUp;
    tavrin::harness::MessageThread messageThread;

    juce::String error;
    auto plugin = loadPlugin(arguments, error);
    if (plugin == nullptr) {
        std::cerr << "orbiphon-render: " << error << '\n';
        return 1;
    }
    startUp.loaded = Clock::now();
    std::cout << "plug-in: " << plugin->getName() << " (" << arguments.uri << ", LV2), "
              << plugin->getTotalNumInputChannels() << " inputs, " << plugin->getTotalNumOutputChannels() << " outputs\n";
    if (inputWav) {
        try {
            return renderFile(*plugin, arguments, *inputWav, outputFile, startUp);
        } catch (const std::exception& e) {
            return failure(e.what());
        }
    }

    // The generated identity signal is checked against the whole output, so it is held in memory.
    const auto input =
        tavrin::harness::identitySignal(arguments.channels, static_cast<int>(arguments.seconds * arguments.sampleRate));

    juce::AudioBuffer<float> output;
    int reportedLatency = 0;
    std::size_t blocks = 0;
    {
        tavrin::harness::HostHarness harness(*plugin);
        if (!harness.setLayout(plugin->getBusesLayout())) std::cout << "the plug-in refused its own layout\n";
        restoreSelection(harness, arguments);
        harness.prepare(arguments.sampleRate, arguments.blockSize);
        output = harness.render(
            input, {.variableBlocks = arguments.variableBlocks, .seed = arguments.seed, .speed = arguments.speed});
        reportedLatency = plugin->getLatencySamples();
        blocks = harness.blockSizes().size();
        startUp.firstBlock = harness.firstBlockTime();
        harness.release();
    }
    std::cout << "rendered: " << input.getNumChannels() << " channels, " << input.getNumSamples() << " frames at "
              << arguments.sampleRate << " Hz in " << blocks << " blocks of "
              << (arguments.variableBlocks ? "1 to " : "") << arguments.blockSize
              << " frames (seed " << arguments.seed << ")\n";
    startUp.print();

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
