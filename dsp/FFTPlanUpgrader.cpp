#include "dsp/FFTPlanUpgrader.h"

#include "dsp/FFTPlanCache.h"

#include <utility>

namespace tavrin {

FftPlanUpgrader::FftPlanUpgrader(std::optional<std::filesystem::path> wisdomFile) : file(std::move(wisdomFile))
{
    if (file) (void) loadWisdom(*file);
    FFTPlanCache::attachUpgrader();
    try {
        thread = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (...) {
        FFTPlanCache::detachUpgrader();
        throw;
    }
}

FftPlanUpgrader::~FftPlanUpgrader()
{
    // Lengths still queued stay queued: another upgrader, or the next preparation, measures them.
    FFTPlanCache::detachUpgrader();
    thread.request_stop();
    go.release();
    thread.join();
}

void FftPlanUpgrader::audioRunning() noexcept
{
    if (started.load(std::memory_order_relaxed)) return;
    started.store(true, std::memory_order_relaxed);
    go.release();
}

void FftPlanUpgrader::run(std::stop_token stop)
{
    go.acquire();
    bool unsaved = false;
    while (FFTPlanCache::waitForQueued(stop)) {
        try {
            unsaved = FFTPlanCache::measureQueued() || unsaved;
        } catch (...) {
            // FFTW could not measure: the estimated plans stay.
        }
        if (unsaved && !FFTPlanCache::queued()) {
            save();
            unsaved = false;
        }
    }
    if (unsaved) save();
}

void FftPlanUpgrader::save() const noexcept
{
    // A cache that cannot be written only costs the next process its measuring again.
    if (file) (void) saveWisdom(*file);
}

}  // namespace tavrin
