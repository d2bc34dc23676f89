#include "dsp/ReblockOverflowLog.h"

namespace tavrin {

void ReblockOverflowLog::record(const Record& r) noexcept
{
    total.fetch_add(1, std::memory_order_relaxed);
    if (!queue.write(&r, 1)) unqueued.fetch_add(1, std::memory_order_relaxed);
}

std::size_t ReblockOverflowLog::print(std::ostream& stream)
{
    const std::lock_guard lock(printMutex);
    const std::size_t itemised = queue.readable();
    const auto runs = queue.peek(itemised);
    const auto printRun = [&stream](const Record* records, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            const Record& r = records[k];
            stream << "reblock overflow " << r.frames << ' ' << r.roomFrames << ' ' << r.inN << ' ' << r.outN << '\n';
        }
    };
    printRun(runs.first, runs.firstCount);
    printRun(runs.second, runs.secondCount);
    queue.consume(itemised);
    // Taken after the queue was read: an overflow counted here came after the queue was full,
    // so it is not among the lines above.
    const std::size_t more = unqueued.exchange(0, std::memory_order_relaxed);
    if (more > 0) stream << "reblock overflow, " << more << " more not itemised\n";
    stream.flush();
    return itemised + more;
}

}  // namespace tavrin
