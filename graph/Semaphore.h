#pragma once
// A counting semaphore over the POSIX one. libstdc++ 12's std::counting_semaphore can lose a
// wake-up: a waiter that read the count before spinning may go to sleep on a stale value while
// a permit is available, and a later release that sees a non-zero count does not wake it (it
// hung a pool's destructor here). glibc's sem_t has neither fault, and sem_post takes no lock
// and makes a system call only when someone sleeps, so the audio thread may release it.

#include <semaphore.h>

#include <cstddef>

namespace tavrin {

class Semaphore {
public:
    // Throws std::system_error when the system refuses the semaphore (an initial count beyond
    // SEM_VALUE_MAX).
    explicit Semaphore(unsigned initial = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // [any thread] Adds `permits` permits, waking as many waiters. Lock-free, allocation-free.
    void release(std::ptrdiff_t permits = 1) noexcept;
    // [any thread] Takes one permit, sleeping until there is one.
    void acquire() noexcept;
    // [any thread] Takes one permit if there is one, without waiting.
    bool try_acquire() noexcept;

private:
    sem_t semaphore;
};

}  // namespace tavrin
