// orbiphon-arraysim-jack: plays the 84-capsule array as a JACK client (see --help and README).

#include "CapsuleSignal.h"
#include "Options.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using tavrin::jacksim::CapsuleSignal;

// Set by the SIGINT and SIGTERM handler, which does nothing but store it; main's wait loop polls
// it.
std::atomic<bool> interrupted{false};
extern "C" void onSignal(int) { interrupted.store(true); }

// Frames rendered per step of the process callback: the scratch block is sized for it once, so
// any period is played without allocating.
constexpr int chunkFrames = 1024;

// State shared between main and the JACK callbacks through the context pointer. main fills it in
// before jack_activate, and it lives on main's stack for the whole run.
struct Simulator {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> ports;
    std::unique_ptr<CapsuleSignal> signal;
    std::vector<float> scratch;            // chunkFrames × ports, capacity reserved once
    std::vector<float*> outputs;           // per port, the period's buffer
    std::atomic<bool> serverGone{false};   // set by the shutdown callback
};

// Runs on the JACK thread once per period. It fetches each port's buffer, renders the period in
// chunks of at most chunkFrames into the interleaved scratch block, and spreads each chunk out to
// the per-port buffers. A 2048-frame period is two chunks of 1024, and a 256-frame period is one
// chunk of 256. Returning 0 keeps the client active.
int process(jack_nframes_t frames, void* context)
{
    auto& sim = *static_cast<Simulator*>(context);
    const std::size_t width = sim.ports.size();
    // Port buffers are valid only within this callback, so they are fetched again each period into
    // the vector that main sized in advance.
    for (std::size_t p = 0; p < width; ++p) sim.outputs[p] = static_cast<float*>(jack_port_get_buffer(sim.ports[p], frames));
    for (jack_nframes_t done = 0; done < frames;) {
        // count never exceeds chunkFrames, so the block that render resizes stays within the
        // capacity main reserved.
        const int count = static_cast<int>(std::min<jack_nframes_t>(frames - done, chunkFrames));
        sim.signal->render(sim.scratch, count);
        // scratch is frame-major (frame f, port p at f·width + p) while each JACK buffer holds one
        // port; done offsets the chunk within the period.
        for (int f = 0; f < count; ++f)
            for (std::size_t p = 0; p < width; ++p)
                sim.outputs[p][done + static_cast<jack_nframes_t>(f)] = sim.scratch[static_cast<std::size_t>(f) * width + p];
        done += static_cast<jack_nframes_t>(count);
    }
    return 0;
}

// Only raises a flag; main's loop sees it within one 10 ms sleep.
void onShutdown(void* context) { static_cast<Simulator*>(context)->serverGone.store(true); }

}  // namespace

// Exits with 2 for bad options, 1 when connecting, building the signal, registering ports or
// activating fails or the server goes away, and 0 after a normal stop.
int main(int argc, char** argv)
{
    tavrin::jacksim::Options options;
    try {
        options = tavrin::jacksim::parseOptions(argc, argv);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "orbiphon-arraysim-jack: %s\n(see --help)\n", e.what());
        return 2;
    }
    if (options.help) {
        std::fputs(tavrin::jacksim::usage().c_str(), stdout);
        return 0;
    }

    Simulator sim;
    jack_status_t status{};
    sim.client = jack_client_open(options.name.c_str(),
                                  static_cast<jack_options_t>(JackNoStartServer | JackUseExactName), &status);
    if (sim.client == nullptr) {
        if ((status & JackNameNotUnique) != 0)
            std::fprintf(stderr, "orbiphon-arraysim-jack: the JACK client name \"%s\" is taken\n", options.name.c_str());
        else
            std::fprintf(stderr, "orbiphon-arraysim-jack: cannot connect to the JACK server (status 0x%x)\n",
                         static_cast<unsigned>(status));
        return 1;
    }

    // The signal is built at the server's rate and before activation, because CapsuleSignal
    // computes its whole loop in its constructor.
    const double rate = jack_get_sample_rate(sim.client);
    try {
        sim.signal = std::make_unique<CapsuleSignal>(options, rate);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "orbiphon-arraysim-jack: %s\n", e.what());
        jack_client_close(sim.client);
        return 1;
    }
    // Reserved once here so that render's resize inside the process callback fits the capacity;
    // outputs is sized to the port count so process only assigns into it.
    sim.scratch.reserve(static_cast<std::size_t>(chunkFrames) * static_cast<std::size_t>(options.ports));
    sim.outputs.resize(static_cast<std::size_t>(options.ports));

    // Registered in capsule order; zero-padded so that name order is capsule order too.
    for (int p = 0; p < options.ports; ++p) {
        char portName[32];
        std::snprintf(portName, sizeof portName, "capsule_%02d", p + 1);
        jack_port_t* port = jack_port_register(sim.client, portName, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (port == nullptr) {
            std::fprintf(stderr, "orbiphon-arraysim-jack: cannot register port %s\n", portName);
            jack_client_close(sim.client);
            return 1;
        }
        sim.ports.push_back(port);
    }
    // The callbacks and signal handlers are installed before jack_activate, because process may
    // run at any moment after it.
    jack_set_process_callback(sim.client, process, &sim);
    jack_on_shutdown(sim.client, onShutdown, &sim);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    if (jack_activate(sim.client) != 0) {
        std::fprintf(stderr, "orbiphon-arraysim-jack: cannot activate the client\n");
        jack_client_close(sim.client);
        return 1;
    }
    std::printf("orbiphon-arraysim-jack: \"%s\" plays %d ports at %.0f Hz, period %u\n", options.name.c_str(),
                options.ports, rate, jack_get_buffer_size(sim.client));
    std::fflush(stdout);

    // Polls every 10 ms for an interrupt, a server shutdown or the --seconds limit, timed on the
    // steady clock from just after activation.
    const auto start = std::chrono::steady_clock::now();
    while (!interrupted.load() && !sim.serverGone.load()) {
        if (options.seconds &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= *options.seconds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // When the server has gone, the program reports it and exits with status 1 here, without
    // deactivating or closing the client.
    if (sim.serverGone.load()) {
        std::fprintf(stderr, "orbiphon-arraysim-jack: the JACK server went away\n");
        return 1;
    }
    // Deactivating first stops the process callbacks before the client and its ports are closed.
    jack_deactivate(sim.client);
    jack_client_close(sim.client);
    return 0;
}
