/*
 * Tests graphDumpText, which turns the audio node graph reachable from a node into Graphviz dot
 * text, and writeFileReplacing, which writes that text to a path. Nodes appear in the dump under
 * their address printed as a decimal integer, which the id helper rebuilds so that expected lines
 * can be spelled out exactly. Filters are drawn as boxes with their class name and stream
 * parameters in the label. Edges between boxes are plain arrows, edges touching other nodes have
 * no arrowhead, and a container's ports are drawn inside it. The file tests cover symlinks,
 * leftover files and unwritable paths.
 */
#include "editor/GraphDump.h"

#include "graph/AudioSink.h"
#include "graph/AudioSource.h"
#include "graph/ContainerFilter.h"
#include "graph/Filter.h"
#include "graph/connect.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <locale>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace tavrin::test {
namespace {

// std::getline drops each newline, and a trailing newline yields no empty last element, so
// "a\n}\n" gives two lines.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Signed 64-bit decimal of the address, the same spelling the dump uses for node names, so the
// expected lines below can be built from the objects themselves.
std::string id(const AudioNodeBase& node)
{
    return std::to_string(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(&node)));
}

// A Filter that adds nothing, so only its own class name tells it apart in the labels.
class Stage : public Filter {};

// A container whose input port feeds first, first feeds second, and second feeds the output port,
// giving the in-to-first and second-to-out lines checked below.
class TwoStages : public ContainerFilter {
public:
    TwoStages()
    {
        connect(in, first);
        connect(first, second);
        connect(second, out);
    }
    Stage first, second;
};

// source -> a -> container{first -> second} -> b -> sink, with a plain tap on a's output.
struct Chain {
    // The tap is linked straight to a's output port with AudioNodeBase::link, so a has two
    // consumers and the tap adds one more edge out of a.
    Chain()
    {
        connect(source, a);
        connect(a, box);
        connect(box, b);
        connect(b, sink);
        AudioNodeBase::link(a.out, tap);
        source.setFs(48000.0, nullptr);
        source.setN(256, nullptr);
        source.setNch(3, nullptr);
    }
    AudioSource source;
    Stage a;
    TwoStages box;
    Stage b;
    AudioSink sink;
    AudioSink tap;
};

TEST(GraphDump, ASinkAloneIsOnePlainNodeBetweenTheHeaderAndTheClosingLine)
{
    AudioSink sink;
    sink.setFs(48000.0, nullptr);
    sink.setN(512, nullptr);
    sink.setNch(36, nullptr);
    const auto lines = linesOf(graphDumpText(sink));
    // The "\\n" in the label is a backslash and an n in the output, the dot escape for a line
    // break inside a label, not a real newline.
    const std::vector<std::string> expected{"#!dot -Tsvg",
                                            "#view with qlmanage -p <filename>",
                                            "digraph {",
                                            id(sink) + " [",
                                            "label = \"tavrin::AudioSink\\nn = 512 fs = 48000 nch = 36\"",
                                            "]",
                                            "}"};
    EXPECT_EQ(lines, expected);
}

TEST(GraphDump, ParametersAreWrittenInTheClassicLocaleWithSixSignificantDigits)
{
    // A global locale that groups thousands and writes a decimal comma must not leak in.
    struct Grouping : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        std::string do_grouping() const override { return "\3"; }
    };
    // The replaced facet writes a decimal comma and groups digits in threes. If it reached the
    // dump, 1411200 would be written with separators or a comma instead of the classic form.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new Grouping));
    AudioSink spectral;
    spectral.setFs(1411200.0, nullptr);
    spectral.setFFTSize(512, 256, nullptr);
    spectral.setNch(2, nullptr);
    const auto text = graphDumpText(spectral);
    // The previous global locale is put back before asserting, so a failed check still leaves
    // other tests with the old locale.
    std::locale::global(previous);
    // Six significant digits make 1411200 come out in exponent form as 1.4112e+06.
    EXPECT_NE(text.find("\\nfftSize = 512 n = 256 fs = 1.4112e+06 nch = 2\""), std::string::npos) << text;
}

TEST(GraphDump, EveryLinkBetweenBoxesIsWrittenOnceAndFiltersAreBoxes)
{
    Chain chain;
    const auto text = graphDumpText(chain.sink);
    const auto lines = linesOf(text);
    std::map<std::string, int> count;
    // Each line is mapped to how often it occurs, so a duplicated edge shows up as 2 instead of
    // passing unnoticed.
    for (const auto& line : lines) ++count[line];

    const auto plainEdge = [](const AudioNodeBase& from, const AudioNodeBase& to) {
        return id(from) + ":s -> " + id(to) + ":n [ weight = 10]";
    };
    // Every expected edge touching the source, the sink or the tap carries dir = none. Edges
    // between two filters are plain arrows.
    const auto looseEdge = [](const AudioNodeBase& from, const AudioNodeBase& to) {
        return id(from) + ":s -> " + id(to) + ":n [dir = none,  weight = 10]";
    };
    EXPECT_EQ(count[looseEdge(chain.source, chain.a)], 1);
    EXPECT_EQ(count[plainEdge(chain.a, chain.box)], 1);
    EXPECT_EQ(count[plainEdge(chain.box, chain.b)], 1);
    EXPECT_EQ(count[looseEdge(chain.b, chain.sink)], 1);
    EXPECT_EQ(count[looseEdge(chain.a, chain.tap)], 1);
    EXPECT_EQ(count[plainEdge(chain.box.first, chain.box.second)], 1);
    // Inside the container: in to first on one rank, second to out south to south.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(":n [dir = none]") != std::string::npos; }), 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find(":s [dir = none]") != std::string::npos; }), 1);
    // Exactly one same-rank group is expected, the one for the container's input port and its
    // first stage.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("{ rank = same; ", 0) == 0; }), 1);

    const std::vector<const Filter*> boxes{&chain.a, &chain.box, &chain.box.first, &chain.box.second, &chain.b};
    for (const Filter* filter : boxes) EXPECT_EQ(count[id(*filter) + " ["], 1);
    // Five is the number of filters listed above, so none of the source, sink or tap may be drawn
    // as a box.
    EXPECT_EQ(count["shape = box"], 5);
    for (const AudioNodeBase* plain : std::vector<const AudioNodeBase*>{&chain.source, &chain.sink, &chain.tap})
        EXPECT_EQ(count[id(*plain) + " ["], 1);
    // Ports have no entries of their own.
    EXPECT_EQ(count[id(chain.a.in) + " ["], 0);
    // The label carries the demangled class name, including the anonymous namespace this test
    // defines Stage in.
    EXPECT_NE(text.find("\\ntavrin::test::(anonymous namespace)::Stage\\n"), std::string::npos);

    // The same graph dumped twice gives the same lines.
    auto again = linesOf(graphDumpText(chain.sink));
    auto sortedLines = lines;
    // Both dumps are sorted before comparing, so the lines may come out in a different order but
    // none may be added, lost or repeated.
    std::sort(again.begin(), again.end());
    std::sort(sortedLines.begin(), sortedLines.end());
    EXPECT_EQ(again, sortedLines);
}

TEST(GraphDump, GraphvizReadsTheDump)
{
    Chain chain;
    // The process id in the directory name keeps concurrent test runs from sharing files.
    const auto dir = std::filesystem::temp_directory_path() / ("orbiphon-dump-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string error;
    ASSERT_TRUE(writeFileReplacing((dir / "graph").string(), graphDumpText(chain.sink), error)) << error;
    const auto command = "dot -Tsvg " + (dir / "graph").string() + " -o " + (dir / "graph.svg").string();
    // This needs the dot program on the PATH. A zero exit status and an SVG over 500 bytes show
    // that Graphviz parsed the dump and drew something.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_GT(std::filesystem::file_size(dir / "graph.svg"), 500u);
    std::filesystem::remove_all(dir);
}

// The destination is a symlink to another file. Writing must replace the link itself with a
// regular file holding the new text, leave the link's target unchanged, and leave only those two
// entries in the directory.
TEST(GraphDump, WritingReplacesAPlantedSymlinkInsteadOfFollowingIt)
{
    const auto dir = std::filesystem::temp_directory_path() / ("orbiphon-link-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto victim = dir / "victim";
    { std::ofstream(victim) << "precious\n"; }
    const auto path = dir / "graph";
    std::filesystem::create_symlink(victim, path);

    std::string error;
    ASSERT_TRUE(writeFileReplacing(path.string(), "digraph {\n}\n", error)) << error;
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    std::ifstream victimFile(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(victimFile), {}), "precious\n");
    std::ifstream dumped(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(dumped), {}), "digraph {\n}\n");
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);
    std::filesystem::remove_all(dir);
}

TEST(GraphDump, AnUnwritablePlaceIsReportedNotIgnored)
{
    std::string error;
    EXPECT_FALSE(writeFileReplacing("/nonexistent-orbiphon-dir/graph", "x", error));
    // The failure message has to name the path that could not be written.
    EXPECT_NE(error.find("/nonexistent-orbiphon-dir/graph"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavrin::test
