#pragma once
// The "Save graph" diagnostic: the processing graph reachable from a node, written in the DOT
// language of the graphviz tools. A filter is drawn as one box standing for itself and its two
// ports; links between ports become edges between boxes (each link once), plain nodes (the
// processor's source and sink, a device) hang on them. Labels name the class and the stream
// parameters.
//
// Threads: `graphDumpText` reads links and stream parameters, so its caller excludes graph
// changes (the processor's graph mutex) while it runs; the file is written afterwards, outside
// that lock.

#include "graph/AudioNode.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <typeinfo>
#include <unordered_set>

// The demangled, fully qualified name of the dynamic type of `object` (the mangled name when
// demangling fails).
template <typename T>
std::string demangledClassName(const T& object)
{
    const char* mangled = typeid(object).name();
    int status = 0;
    const std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                           std::free);
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

namespace tavrin {

// Adds every node reachable from `node` through the links to `seen`.
void whole_network(AudioNodeBase& node, std::unordered_set<AudioNodeBase*>& seen);

// Writes "[fftSize = F ]n = N fs = R nch = C" for `node` (numbers in the classic locale).
void printattrib(AudioNode* node, std::ostream& os);

// [message thread, graph changes excluded] The DOT text of the graph reachable from `root`.
[[nodiscard]] std::string graphDumpText(AudioNodeBase& root);

// Where "Save graph" writes the dump.
inline constexpr const char* graphDumpPath = "/tmp/graph";

// [message thread] Replaces the file at `path` with `text` without ever following or writing
// through what is at `path`: the text goes to a new file created exclusively beside it, which
// is then renamed into place. A symlink planted at `path` is replaced, never followed. Returns
// false (and the reason in `error`) when the file could not be written.
bool writeFileReplacing(const std::string& path, const std::string& text, std::string& error);

}  // namespace tavrin
