/*
 * Prepares the calling thread for audio work: denormal floats are flushed to zero, and SCHED_FIFO
 * is requested at a clamped priority. Every thread start passes through a counter that tests can
 * set so that later starts are refused.
 */
#include "graph/RealtimeThread.h"

#include <pthread.h>
#include <sched.h>

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tavrin {

namespace {

// Above ordinary SCHED_FIFO helpers, below the priorities audio servers give their callbacks.
constexpr int preferredFifoPriority = 40;

// -1: no injected failure; otherwise the number of thread starts still allowed.
std::atomic<int> startsBeforeFailure{-1};

void setFlushToZero() noexcept
{
#if defined(__SSE__) || defined(__x86_64__)
    constexpr unsigned flushToZero = 0x8000;    // MXCSR.FTZ
    constexpr unsigned denormalsAreZero = 0x0040;  // MXCSR.DAZ
    // Denormal operands and results become zero, which avoids the slow arithmetic they cause in
    // decaying signals.
    _mm_setcsr(_mm_getcsr() | flushToZero | denormalsAreZero);
#elif defined(__aarch64__)
    // FPCR.FZ flushes both inputs and results on AArch64.
    unsigned long fpcr = 0;
    asm volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= 1ul << 24;
    asm volatile("msr fpcr, %0" : : "r"(fpcr));
#endif
}

bool askForRealtimeScheduling() noexcept
{
    const int lowest = sched_get_priority_min(SCHED_FIFO);
    const int highest = sched_get_priority_max(SCHED_FIFO);
    if (lowest < 0 || highest < 0) return false;
    sched_param param{};
    // The priority is clamped into the system's range; with the usual range of 1 to 99, 40 stays
    // 40.
    param.sched_priority = preferredFifoPriority < lowest    ? lowest
                           : preferredFifoPriority > highest ? highest
                                                             : preferredFifoPriority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace

bool enterRealtimeThread() noexcept
{
    setFlushToZero();
    // Flushing is set even when the scheduler refuses, which is typical without privilege, so the
    // result reports only on the scheduling.
    return askForRealtimeScheduling();
}

namespace detail {

void throwThreadStartFailure(std::error_code code)
{
    throw std::system_error(code, "thread constructor failed");
}

bool threadStartPermitted() noexcept
{
    int left = startsBeforeFailure.load(std::memory_order_acquire);
    while (left >= 0) {
        if (left == 0) return false;
        // When compare_exchange_weak fails it reloads `left`, and the loop retries with the
        // current count. Once the count reaches 0, every start is refused until it is reset.
        if (startsBeforeFailure.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) return true;
    }
    return true;
}

}  // namespace detail

namespace testing {

void failThreadStartsAfter(int successes) noexcept
{
    // A negative count becomes 0, so the next start is refused. With 2, two starts succeed and the
    // third is refused.
    startsBeforeFailure.store(successes < 0 ? 0 : successes, std::memory_order_release);
}

void stopFailingThreadStarts() noexcept { startsBeforeFailure.store(-1, std::memory_order_release); }

}  // namespace testing

}  // namespace tavrin
