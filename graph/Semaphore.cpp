#include "graph/Semaphore.h"

#include <cerrno>

namespace tavrin {

Semaphore::Semaphore(unsigned initial) noexcept { sem_init(&semaphore, 0, initial); }

Semaphore::~Semaphore() { sem_destroy(&semaphore); }

void Semaphore::release(std::ptrdiff_t permits) noexcept
{
    for (std::ptrdiff_t i = 0; i < permits; ++i) sem_post(&semaphore);
}

void Semaphore::acquire() noexcept
{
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
