// What the project's command-line tools share: the number syntax of their options, and the
// outer frame of `main` (usage on --help, usage and exit status 2 on bad arguments, exit
// status 1 with the message on a failure).
#pragma once

#include <cmath>
#include <exception>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace tavrin::tools {

// A finite number and nothing else around it but white space.
inline std::optional<double> parseNumber(const std::string& text)
{
    std::istringstream in(text);
    double value = 0.0;
    if (!(in >> value) || !(in >> std::ws).eof() || !std::isfinite(value)) return std::nullopt;
    return value;
}

inline bool asksForHelp(int argc, char** argv)
{
    return argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h");
}

// `parse(argc, argv, arguments)` returns an error message or ""; `run(arguments)` returns the
// exit status.
template <class Arguments, class Parse, class Run>
int runCommand(const char* name, int argc, char** argv, void (*printUsage)(std::ostream&), Parse parse, Run run)
{
    if (asksForHelp(argc, argv)) {
        printUsage(std::cout);
        return 0;
    }
    Arguments arguments;
    if (const std::string error = parse(argc, argv, arguments); !error.empty()) {
        std::cerr << name << ": " << error << '\n';
        printUsage(std::cerr);
        return 2;
    }
    try {
        return run(arguments);
    } catch (const std::exception& e) {
        std::cerr << name << ": " << e.what() << '\n';
        return 1;
    }
}

}  // namespace tavrin::tools
