#pragma once
// What the JACK tests share: the array simulator as a child process, an observer client that
// looks at the server's ports and counts its xruns, and waiting on the framework's message
// thread.

#include "tools/harness/MessageThread.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cmath>
#include <exception>
#include <functional>
#include <mutex>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace tavrin::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using harness::onMessageThread;

// Polls `done` until it holds or `limit` passes; true when it held.
inline bool waitFor(const std::function<bool()>& done, Clock::duration limit)
{
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The simulator as a child process (tools/arraysim-jack); `extra` are its options after the
// name.
class Simulator {
public:
    Simulator(const std::string& name, const std::vector<std::string>& extra)
    {
        std::vector<std::string> args{ORBIPHON_ARRAYSIM_JACK, "--name", name};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    ~Simulator() { kill(); }
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // SIGKILL: the client vanishes without closing, as a pulled cable or a crash does.
    void kill()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    [[nodiscard]] bool running() const { return pid > 0; }
    // SIGSTOP, then SIGCONT after `length`: the client stops answering its cycles for a while,
    // as a client starved of the processor does.
    void pause(std::chrono::microseconds length) const
    {
        if (pid <= 0) return;
        ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(length);
        ::kill(pid, SIGCONT);
    }

private:
    pid_t pid = -1;
};

// A JACK client of the test's own, to look at the server's ports.
class Observer {
public:
    Observer()
    {
        client = jack_client_open("device-test-observer", JackNoStartServer, nullptr);
        if (client == nullptr) return;
        jack_set_xrun_callback(
            client, [](void* count) { static_cast<std::atomic<long>*>(count)->fetch_add(1); return 0; }, &xruns);
        jack_set_process_callback(
            client,
            [](jack_nframes_t frames, void* self) {
                static_cast<Observer*>(self)->timeCycle(frames);
                return 0;
            },
            this);
        jack_activate(client);
    }
    ~Observer()
    {
        if (client != nullptr) jack_client_close(client);
    }
    [[nodiscard]] bool connected() const { return client != nullptr; }
    [[nodiscard]] double rate() const { return jack_get_sample_rate(client); }
    // The server's frame counter now (estimated between cycles); wraps at 2^32.
    [[nodiscard]] jack_nframes_t frameTime() const { return jack_frame_time(client); }

    // Input ports of the framework's device clients ("orbiphon", "orbiphon-01", ...).
    [[nodiscard]] int devicePorts() const { return countPorts("^orbiphon(-[0-9]+)?:in_[0-9]+$", JackPortIsInput); }
    [[nodiscard]] int portsOf(const std::string& clientName) const
    {
        return countPorts("^" + clientName + ":", JackPortIsOutput);
    }

    // Disconnects every connection of `port` (full name); the number it cut.
    int disconnectAll(const std::string& port)
    {
        const char** peers = jack_port_get_all_connections(client, jack_port_by_name(client, port.c_str()));
        int cut = 0;
        if (peers != nullptr) {
            for (int i = 0; peers[i] != nullptr; ++i) cut += jack_disconnect(client, port.c_str(), peers[i]) == 0 ? 1 : 0;
            jack_free(peers);
        }
        return cut;
    }

    // Cycles the server did not finish in time: a client that misses one loses that period.
    std::atomic<long> xruns{0};
    // Cycles that began more than half a period late or early by the wall clock: a dummy
    // server without real-time scheduling oversleeps without reporting an xrun, and its
    // clients then get their periods in a burst.
    std::atomic<long> offbeatCycles{0};

    // The server's frames per second of the steady clock, divided by its nominal rate: the
    // slope of a least-squares line through the start times of its cycles since the last
    // `restartClockFit`, pooled over the runs of cycles between off-beat ones (so that periods
    // the server lost do not count as a slower clock); 0 until there are two cycles in a run.
    // The dummy backend keeps time by sleeping, so its rate is what a device on it really runs
    // at.
    [[nodiscard]] double serverSpeed() const
    {
        const std::lock_guard lock(fitMutex);
        const double sxx = fit.pooledXX + fit.run.xx(), sxy = fit.pooledXY + fit.run.xy();
        return sxx > 0.0 ? sxy / sxx / rate() : 0.0;
    }
    void restartClockFit()
    {
        const std::lock_guard lock(fitMutex);
        fit.restart = true;
    }

private:
    // [JACK thread]
    void timeCycle(jack_nframes_t frames)
    {
        const auto now = Clock::now();
        const double period = static_cast<double>(frames) / jack_get_sample_rate(client);
        bool offbeat = false;
        if (lastCycle != Clock::time_point{}) {
            const double gap = std::chrono::duration<double>(now - lastCycle).count();
            offbeat = std::abs(gap - period) > 0.5 * period;
            if (offbeat) offbeatCycles.fetch_add(1);
        }
        lastCycle = now;
        addToClockFit(now, offbeat);
        framesSeen += frames;
    }

    // [JACK thread] Never waits: a cycle that finds the fit being read is left out of it.
    void addToClockFit(Clock::time_point start, bool offbeat)
    {
        const std::unique_lock lock(fitMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (fit.restart) fit = {};
        if (offbeat || fit.run.cycles == 0) {
            fit.pooledXX += fit.run.xx();
            fit.pooledXY += fit.run.xy();
            fit.run = {start, framesSeen};
        }
        fit.run.add(std::chrono::duration<double>(start - fit.run.start).count(),
                    static_cast<double>(framesSeen - fit.run.startFrames));
    }

    int countPorts(const std::string& pattern, unsigned long flags) const
    {
        const char** ports = jack_get_ports(client, pattern.c_str(), nullptr, flags);
        int count = 0;
        if (ports != nullptr) {
            while (ports[count] != nullptr) ++count;
            jack_free(ports);
        }
        return count;
    }
    jack_client_t* client = nullptr;
    Clock::time_point lastCycle{};  // JACK thread only
    std::int64_t framesSeen = 0;    // JACK thread only: frames of the cycles before the current one
    // Sums over the cycles of a run (time and frames since its first cycle) and the centred
    // sums of the runs before it.
    struct CycleRun {
        Clock::time_point start{};
        std::int64_t startFrames = 0;
        double cycles = 0.0, t = 0.0, f = 0.0, tt = 0.0, tf = 0.0;
        void add(double time, double frame) { cycles += 1.0, t += time, f += frame, tt += time * time, tf += time * frame; }
        [[nodiscard]] double xx() const { return cycles > 1.0 ? tt - t * t / cycles : 0.0; }
        [[nodiscard]] double xy() const { return cycles > 1.0 ? tf - t * f / cycles : 0.0; }
    };
    struct ClockFit {
        CycleRun run;
        double pooledXX = 0.0, pooledXY = 0.0;
        bool restart = false;  // set by a reader: the JACK thread starts afresh
    };
    mutable std::mutex fitMutex;
    ClockFit fit;
};

}  // namespace tavrin::test
