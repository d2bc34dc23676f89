/*
 * Wraps a process-private POSIX semaphore (pshared 0); acquire and try_acquire retry when a signal
 * interrupts the call instead of reporting it.
 */
#include "graph/Semaphore.h"

#include <cerrno>
#include <system_error>

namespace tavrin {

Semaphore::Semaphore(unsigned initial)
{
    if (sem_init(&semaphore, 0, initial) != 0) throw std::system_error(errno, std::generic_category(), "sem_init");
}

Semaphore::~Semaphore() { sem_destroy(&semaphore); }

void Semaphore::release(std::ptrdiff_t permits) noexcept
{
    for (std::ptrdiff_t i = 0; i < permits; ++i) sem_post(&semaphore);
}

void Semaphore::acquire() noexcept
{
    // A signal makes sem_wait fail with EINTR; the loop waits again then.
    while (sem_wait(&semaphore) != 0 && errno == EINTR) {
    }
}

bool Semaphore::try_acquire() noexcept
{
    for (;;) {
        if (sem_trywait(&semaphore) == 0) return true;
        if (errno != EINTR) return false;
    }
}

}  // namespace tavrin
