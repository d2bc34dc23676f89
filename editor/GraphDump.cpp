/*
 * Writes the audio node network reachable from a root as DOT graph text, and saves text to a file
 * by replacing it in one step. whole_network collects the nodes through their links. GraphPicture
 * maps each filter's in and out ports to the filter, so a filter is drawn as one box labelled with
 * both ports' attributes. Edges that touch a port attach to the top or bottom of that box.
 * writeFileReplacing writes a temporary file beside the target and renames it over the target.
 */
#include "editor/GraphDump.h"

#include "graph/Filter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <locale>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace tavrin {

void whole_network(AudioNodeBase& node, std::unordered_set<AudioNodeBase*>& seen)
{
    // insert reports false for a node already visited, so cycles in the links end and each node is
    // visited once.
    if (!seen.insert(&node).second) return;
    for (AudioNodeBase* linked : node.links) whole_network(*linked, seen);
}

void printattrib(AudioNode* node, std::ostream& os)
{
    if (node == nullptr) return;
    // An fftSize of 0 is left out of the label.
    if (node->fftSize != 0) os << "fftSize = " << node->fftSize << ' ';
    os << "n = " << node->n << " fs = " << node->fs << " nch = " << node->nch;
}

namespace {

// The pieces of the picture: which nodes are ports of which filter.
class GraphPicture {
public:
    explicit GraphPicture(const std::vector<AudioNodeBase*>& nodes)
    {
        // A node counts as a port only through a filter found among the collected nodes.
        for (AudioNodeBase* node : nodes)
            if (auto* filter = dynamic_cast<Filter*>(node)) {
                filterOfIn[&filter->in] = filter;
                filterOfOut[&filter->out] = filter;
            }
    }

    [[nodiscard]] bool isInPort(const AudioNodeBase* node) const { return filterOfIn.contains(node); }
    [[nodiscard]] bool isOutPort(const AudioNodeBase* node) const { return filterOfOut.contains(node); }
    [[nodiscard]] bool isPort(const AudioNodeBase* node) const { return isInPort(node) || isOutPort(node); }

    // The box or ellipse that stands for `node`: its filter for a port, itself otherwise.
    [[nodiscard]] AudioNodeBase* drawn(AudioNodeBase* node) const
    {
        if (const auto in = filterOfIn.find(node); in != filterOfIn.end()) return in->second;
        if (const auto out = filterOfOut.find(node); out != filterOfOut.end()) return out->second;
        return node;
    }

private:
    std::unordered_map<const AudioNodeBase*, Filter*> filterOfIn;
    std::unordered_map<const AudioNodeBase*, Filter*> filterOfOut;
};

// The identifier of a drawn node: its address as a signed 64-bit number.
std::int64_t identifier(const AudioNodeBase* node)
{
    // Distinct live nodes have distinct addresses, so these numbers serve as node names within one
    // dump.
    return static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(node));
}

void writeNodeEntry(std::ostream& os, AudioNodeBase* node)
{
    // The box label stacks the in-port attributes, the class name and the out-port attributes,
    // separated by DOT line breaks.
    if (auto* filter = dynamic_cast<Filter*>(node)) {
        os << identifier(node) << " [\n" << "label = \"";
        printattrib(&filter->in, os);
        os << "\\n" << demangledClassName<AudioNodeBase>(*filter) << "\\n";
        printattrib(&filter->out, os);
        os << "\"\nshape = box\n]\n";
        return;
    }
    // Other nodes keep the default shape; printattrib writes nothing when the node is not an
    // AudioNode.
    os << identifier(node) << " [\n" << "label = \"" << demangledClassName<AudioNodeBase>(*node) << "\\n";
    printattrib(dynamic_cast<AudioNode*>(node), os);
    os << "\"\n]\n";
}

void writeEdgeEntries(std::ostream& os, const GraphPicture& picture, AudioNodeBase* node)
{
    // A filter writes no edges of its own; its links appear through its ports.
    if (dynamic_cast<Filter*>(node) != nullptr) return;
    const bool plainNode = !picture.isPort(node);
    const auto* own = picture.drawn(node);
    for (AudioNodeBase* linked : node->links) {
        if (dynamic_cast<Filter*>(linked) != nullptr) continue;
        const auto* other = picture.drawn(linked);
        // Each link is written once, from the drawn node with the lower address. This also drops a
        // link between two ports of the same filter, whose drawn nodes are equal.
        if (reinterpret_cast<std::uintptr_t>(own) >= reinterpret_cast<std::uintptr_t>(other)) continue;
        // An arrow is drawn only when both ends are ports; any other link is undirected.
        const char* attr = (!picture.isPort(linked) || plainNode) ? "dir = none, " : "";
        const auto a = identifier(own);
        const auto b = identifier(other);
        // Two in-ports are joined at their tops and kept on one rank; two out-ports are joined at
        // their bottoms.
        if (picture.isInPort(node) && picture.isInPort(linked)) {
            os << a << ":n -> " << b << ":n [dir = none]\n" << "{ rank = same; " << a << "; " << b << "}\n";
        } else if (picture.isOutPort(node) && picture.isOutPort(linked)) {
            os << a << ":s -> " << b << ":s [dir = none]\n";
        } else if (picture.isOutPort(linked) || picture.isInPort(node)) {
            os << b << ":s -> " << a << ":n [" << attr << " weight = 10]\n";
        } else if (picture.isInPort(linked) || picture.isOutPort(node)) {
            os << a << ":s -> " << b << ":n [" << attr << " weight = 10]\n";
        }
    }
}

}  // namespace

std::string graphDumpText(AudioNodeBase& root)
{
    std::unordered_set<AudioNodeBase*> seen;
    whole_network(root, seen);
    // Copied once so GraphPicture and the output loop share one order; that order follows the hash
    // set and can differ between runs.
    const std::vector<AudioNodeBase*> nodes(seen.begin(), seen.end());
    const GraphPicture picture(nodes);

    std::ostringstream os;
    // The classic locale keeps digit grouping out of the long numeric node names.
    os.imbue(std::locale::classic());
    os << "#!dot -Tsvg\n" << "#view with qlmanage -p <filename>\n" << "digraph {\n";
    for (AudioNodeBase* node : nodes) {
        // Ports get no entry of their own, but their edges are still written.
        if (!picture.isPort(node)) writeNodeEntry(os, node);
        writeEdgeEntries(os, picture, node);
    }
    os << "}\n";
    return os.str();
}

namespace {

std::string systemError(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool writeAll(int fd, const std::string& text)
{
    for (std::size_t done = 0; done < text.size();) {
        const auto written = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal is retried; a zero or negative result stops with
        // failure.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        // After a short write, the loop continues with the remaining bytes.
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

bool writeFileReplacing(const std::string& path, const std::string& text, std::string& error)
{
    // mkstemp replaces the six X characters in place, so afterwards temporary holds the created
    // file's name.
    std::string temporary = path + ".XXXXXX";
    // mkstemp creates the file exclusively (O_EXCL), mode 0600, in the same directory, so the
    // rename below is atomic and never crosses a file system.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        error = systemError(("cannot create a file beside " + path).c_str());
        return false;
    }
    // Widens the 0600 mode that mkstemp gives to 0644, so the replacing file has ordinary
    // permissions.
    const bool written = writeAll(fd, text) && ::fchmod(fd, 0644) == 0;
    // Saved because close can overwrite errno. A write or fchmod failure is reported with its own
    // errno, and a close failure with close's.
    const int writeErrno = errno;
    if (::close(fd) != 0 || !written) {
        errno = written ? errno : writeErrno;
        error = systemError(("cannot write " + temporary).c_str());
        ::unlink(temporary.c_str());
        return false;
    }
    // On failure the target file stays as it was and the temporary is removed.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = systemError(("cannot replace " + path).c_str());
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace tavrin
