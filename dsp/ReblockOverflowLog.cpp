#include "dsp/ReblockOverflowLog.h"

namespace tavrin {

void ReblockOverflowLog::record(const Record& r) noexcept
{
    total.fetch_add(1, std::memory_order_relaxed);
    const std::size_t w = written.load(std::memory_order_relaxed);
    if (w - consumed.load(std::memory_order_acquire) >= capacity) return;
    records[w % capacity] = r;
    written.store(w + 1, std::memory_order_release);
}

std::size_t ReblockOverflowLog::print(std::ostream& stream)
{
    const std::lock_guard lock(printMutex);
    const std::size_t from = consumed.load(std::memory_order_relaxed);
    const std::size_t to = written.load(std::memory_order_acquire);
    for (std::size_t k = from; k < to; ++k) {
        const Record& r = records[k % capacity];
        stream << "reblock overflow " << r.frames << ' ' << r.roomFrames << ' ' << r.inN << ' ' << r.outN << '\n';
    }
    stream.flush();
    consumed.store(to, std::memory_order_release);
    return to - from;
}

}  // namespace tavrin
