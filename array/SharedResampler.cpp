#include "array/SharedResampler.h"

#include "array/SliceMatrices.h"

#include <mutex>
#include <utility>

namespace tavrin {

namespace {

struct LastBuilt {
    // Expired when those tables are gone: a new set at the same address is another set.
    std::weak_ptr<const ArrayTableSet> tables;
    std::size_t outputs = 0;
    std::size_t inputs = 0;
    std::shared_ptr<const Resample_tf> resampler;
};

std::mutex lastBuiltMutex;
LastBuilt lastBuilt;  // guarded by lastBuiltMutex

}  // namespace

std::shared_ptr<const Resample_tf> sharedResampler(const std::shared_ptr<const ArrayTableSet>& tables,
                                                   std::size_t outputs, std::size_t inputs)
{
    {
        const std::lock_guard lock(lastBuiltMutex);
        if (lastBuilt.resampler != nullptr && lastBuilt.outputs == outputs && lastBuilt.inputs == inputs &&
            lastBuilt.tables.lock() == tables)
            return lastBuilt.resampler;
    }
    // Built without the lock: another preparation may take a resampler meanwhile.
    auto built = std::make_shared<const Resample_tf>(SliceMatrices(*tables, outputs, inputs));
    std::shared_ptr<const Resample_tf> replaced;
    {
        const std::lock_guard lock(lastBuiltMutex);
        replaced = std::move(lastBuilt.resampler);
        lastBuilt = {tables, outputs, inputs, built};
    }
    // A replaced resampler without other holders is freed here, outside the lock.
    return built;
}

}  // namespace tavrin
