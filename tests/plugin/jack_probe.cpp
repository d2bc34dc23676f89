// orbiphon-jack-probe: a JACK client that feeds a hosted plug-in's audio inputs with known
// signals and checks what comes back on its audio outputs. Input k carries a constant code of
// its own, (k+1)/128, so every output shows which input reached it; a second phase negates the
// codes to show that the outputs follow the inputs live. Outputs beyond the inputs must be
// silent. Exit status 0 when every output carried what it should.
//
// usage: orbiphon-jack-probe CLIENT INPUTS OUTPUTS [IN_PORT OUT_PORT]
//   CLIENT   the JACK client name of the host (ports CLIENT:audio_in_N and CLIENT:audio_out_N)
//   IN_PORT, OUT_PORT   other port names before N (the Standalone's: in_ and out_)

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Probe {
    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> feeds;
    std::vector<jack_port_t*> taps;
    // Written by the main thread, read by the process callback.
    std::atomic<float> sign{1.0f};
    std::atomic<bool> snapshotWanted{false};
    // Written by the process callback, read by the main thread after `snapshotTaken`.
    std::atomic<long> cycles{0};
    std::atomic<bool> snapshotTaken{false};
    std::vector<float> lowest, highest;  // per tap, over one whole period
};

float code(std::size_t input, float sign) { return sign * static_cast<float>(input + 1) / 128.0f; }

int process(jack_nframes_t frames, void* context)
{
    auto& probe = *static_cast<Probe*>(context);
    const float sign = probe.sign.load(std::memory_order_acquire);
    for (std::size_t k = 0; k < probe.feeds.size(); ++k) {
        auto* out = static_cast<float*>(jack_port_get_buffer(probe.feeds[k], frames));
        for (jack_nframes_t f = 0; f < frames; ++f) out[f] = code(k, sign);
    }
    if (probe.snapshotWanted.load(std::memory_order_acquire) && !probe.snapshotTaken.load(std::memory_order_relaxed)) {
        for (std::size_t k = 0; k < probe.taps.size(); ++k) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(probe.taps[k], frames));
            float low = in[0], high = in[0];
            for (jack_nframes_t f = 1; f < frames; ++f) {
                low = std::min(low, in[f]);
                high = std::max(high, in[f]);
            }
            probe.lowest[k] = low;
            probe.highest[k] = high;
        }
        probe.snapshotWanted.store(false, std::memory_order_relaxed);
        probe.snapshotTaken.store(true, std::memory_order_release);
    }
    probe.cycles.fetch_add(1, std::memory_order_release);
    return 0;
}

bool waitCycles(Probe& probe, long count)
{
    const long target = probe.cycles.load(std::memory_order_acquire) + count;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (probe.cycles.load(std::memory_order_acquire) < target) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool takeSnapshot(Probe& probe)
{
    probe.snapshotTaken.store(false, std::memory_order_relaxed);
    probe.snapshotWanted.store(true, std::memory_order_release);
    return waitCycles(probe, 2) && probe.snapshotTaken.load(std::memory_order_acquire);
}

// Outputs of the last snapshot that do not carry what they should; printed when `report`.
int wrongOutputs(const Probe& probe, float sign, const char* name, bool report)
{
    int wrong = 0;
    for (std::size_t k = 0; k < probe.taps.size(); ++k) {
        const float expected = k < probe.feeds.size() ? code(k, sign) : 0.0f;
        if (probe.lowest[k] == expected && probe.highest[k] == expected) continue;
        ++wrong;
        if (report && wrong <= 10)
            std::fprintf(stderr, "jack-probe: %s: output %zu carries %g..%g, expected %g\n", name, k + 1,
                         static_cast<double>(probe.lowest[k]), static_cast<double>(probe.highest[k]),
                         static_cast<double>(expected));
    }
    return wrong;
}

// Waits until one whole period carries the codes on every output. A host that misses a cycle
// on a loaded machine delivers a stale or silent period now and then; a wrong mapping never
// passes.
int checkPhase(Probe& probe, float sign, const char* name)
{
    constexpr int attempts = 500;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (!takeSnapshot(probe)) {
            std::fprintf(stderr, "jack-probe: the JACK server stopped running cycles\n");
            return -1;
        }
        if (wrongOutputs(probe, sign, name, false) == 0) return 0;
    }
    return wrongOutputs(probe, sign, name, true);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: orbiphon-jack-probe CLIENT INPUTS OUTPUTS [IN_PORT OUT_PORT]\n");
        return 2;
    }
    const std::string host = argv[1];
    const int inputs = std::atoi(argv[2]);
    const int outputs = std::atoi(argv[3]);
    const std::string inPort = argc == 6 ? argv[4] : "audio_in_";
    const std::string outPort = argc == 6 ? argv[5] : "audio_out_";

    Probe probe;
    jack_status_t status{};
    probe.client = jack_client_open("orbiphon-probe", JackNoStartServer, &status);
    if (probe.client == nullptr) {
        std::fprintf(stderr, "jack-probe: cannot connect to the JACK server (status 0x%x)\n", static_cast<unsigned>(status));
        return 1;
    }
    for (int k = 0; k < inputs; ++k)
        probe.feeds.push_back(jack_port_register(probe.client, ("feed_" + std::to_string(k + 1)).c_str(),
                                                 JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0));
    for (int k = 0; k < outputs; ++k)
        probe.taps.push_back(jack_port_register(probe.client, ("tap_" + std::to_string(k + 1)).c_str(),
                                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    probe.lowest.assign(static_cast<std::size_t>(outputs), 0.0f);
    probe.highest.assign(static_cast<std::size_t>(outputs), 0.0f);
    jack_set_process_callback(probe.client, process, &probe);
    if (jack_activate(probe.client) != 0) {
        std::fprintf(stderr, "jack-probe: cannot activate\n");
        return 1;
    }

    const std::string self = jack_get_client_name(probe.client);
    int failed = 0;
    for (int k = 0; k < inputs; ++k) {
        const std::string from = self + ":feed_" + std::to_string(k + 1);
        const std::string to = host + ":" + inPort + std::to_string(k + 1);
        if (jack_connect(probe.client, from.c_str(), to.c_str()) != 0) {
            std::fprintf(stderr, "jack-probe: cannot connect %s to %s\n", from.c_str(), to.c_str());
            ++failed;
        }
    }
    for (int k = 0; k < outputs; ++k) {
        const std::string from = host + ":" + outPort + std::to_string(k + 1);
        const std::string to = self + ":tap_" + std::to_string(k + 1);
        if (jack_connect(probe.client, from.c_str(), to.c_str()) != 0) {
            std::fprintf(stderr, "jack-probe: cannot connect %s to %s\n", from.c_str(), to.c_str());
            ++failed;
        }
    }

    int wrong = failed > 0 ? -1 : checkPhase(probe, 1.0f, "codes");
    if (wrong == 0) {
        probe.sign.store(-1.0f, std::memory_order_release);
        wrong = checkPhase(probe, -1.0f, "negated codes");
    }
    jack_deactivate(probe.client);
    jack_client_close(probe.client);

    if (wrong != 0) {
        std::printf("jack-probe: FAIL (%d wrong outputs)\n", wrong);
        return 1;
    }
    std::printf("jack-probe: %d inputs arrive in order on the first %d of %d outputs, the rest silent; "
                "both phases pass\n",
                inputs, inputs, outputs);
    return 0;
}
