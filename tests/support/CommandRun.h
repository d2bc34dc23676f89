#pragma once
// Runs a built command as a user would, for the tests of the command-line tools: standard
// output and error together, the exit status, the peak resident memory, and a time limit after
// which the command is killed (so a tool that hangs fails its test instead of stalling it).

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::test {

struct CommandResult {
    int exitStatus = -1;  // -1 when the command did not exit by itself
    bool timedOut = false;
    std::string output;
    long peakResidentKiB = 0;
};

// Environment changes for the command: a value sets a variable, none unsets it.
using EnvironmentChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline CommandResult runCommand(const std::vector<std::string>& arguments, std::chrono::seconds limit,
                                const EnvironmentChanges& environment = {})
{
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeEnds[1], 1);
        ::dup2(pipeEnds[1], 2);
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        for (const auto& [name, value] : environment) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        std::vector<char*> argv;
        for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    CommandResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (char buffer[4096];;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd request{pipeEnds[0], POLLIN, 0};
        const int ready = left.count() > 0 ? ::poll(&request, 1, static_cast<int>(left.count())) : 0;
        if (ready < 0) continue;  // a signal
        if (ready == 0) {
            result.timedOut = true;
            ::kill(child, SIGKILL);
            break;
        }
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipeEnds[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    result.peakResidentKiB = usage.ru_maxrss;
    return result;
}

}  // namespace tavrin::test
