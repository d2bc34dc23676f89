/*
 * Reads a file through a POSIX descriptor opened non-blocking. Regular files are switched back to
 * blocking reads and keep their size and read position, while streams wait on poll under the stall
 * limit before each read. read and skip loop until the requested count or the end of data; skip
 * seeks on a regular file and reads through a stream. The destructor closes the descriptor, and
 * copying is deleted.
 */
#include "FileInput.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace arraysim {

FileInput::FileInput(const std::string& path, std::chrono::milliseconds stall) : name(path), stallLimit(stall)
{
    // Non-blocking: opening a FIFO for reading would otherwise wait for a writer that may never come.
    descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // errno is formatted right after the failed open, before any other call can change it.
    if (descriptor < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
    struct stat status {};
    // Both failures close the descriptor before throwing, because the destructor does not run when
    // the constructor throws.
    if (::fstat(descriptor, &status) != 0 || S_ISDIR(status.st_mode)) {
        // When fstat fails, status stays zero-initialised, so S_ISDIR is false and the errno text
        // is used.
        const std::string reason = S_ISDIR(status.st_mode) ? " is a directory" : ": " + std::string(std::strerror(errno));
        ::close(descriptor);
        throw std::runtime_error(path + reason);
    }
    regular = S_ISREG(status.st_mode);
    if (regular) {
        regularSize = static_cast<std::uint64_t>(status.st_size);
        // A regular file never stalls: plain blocking reads.
        ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    }
}

FileInput::~FileInput()
{
    ::close(descriptor);
}

// min stops the subtraction from wrapping if position has passed the size taken at open, which
// happens when the file grew since.
std::optional<std::uint64_t> FileInput::remainingBytes() const
{
    if (!regular) return std::nullopt;
    return regularSize - std::min(position, regularSize);
}

// Uses poll with the stall limit as its timeout. Any readiness returns, including the hang-up at a
// FIFO's end, which poll reports even though it was not asked for. A timeout throws, and EINTR
// retries with a full new timeout.
void FileInput::waitForData() const
{
    pollfd request{descriptor, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&request, 1, static_cast<int>(stallLimit.count()));
        if (ready > 0) return;
        if (ready == 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(stallLimit.count()) / 1000.0);
            throw std::runtime_error(name + ": nothing arrived for " + seconds + " s (a FIFO without a writer?)");
        }
        if (errno != EINTR) throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
    }
}

// Loops until `size` bytes have arrived or read returns 0 at the end. EINTR and EAGAIN retry;
// EAGAIN can come from a non-blocking stream that poll reported ready without data. position
// advances for every kind of file but is used only for regular ones.
std::size_t FileInput::read(void* into, std::size_t size)
{
    auto* bytes = static_cast<char*>(into);
    std::size_t done = 0;
    while (done < size) {
        if (!regular) waitForData();
        const ssize_t got = ::read(descriptor, bytes + done, size - done);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(got);
        position += static_cast<std::uint64_t>(got);
    }
    return done;
}

// On a regular file the step is clamped to the remaining bytes and the descriptor is moved by an
// absolute seek; skipping 150 from position 40 of a 100-byte file returns 60. A stream is read and
// discarded in pieces of up to 64 KiB, and a short result means its end was reached.
std::uint64_t FileInput::skip(std::uint64_t size)
{
    if (regular) {
        const std::uint64_t step = std::min(size, *remainingBytes());
        position += step;
        if (::lseek(descriptor, static_cast<off_t>(position), SEEK_SET) < 0)
            throw std::runtime_error("cannot read " + name + ": " + std::strerror(errno));
        return step;
    }
    std::array<char, 65536> scratch;
    std::uint64_t done = 0;
    while (done < size) {
        const auto got = read(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(scratch.size(), size - done)));
        if (got == 0) break;
        done += got;
    }
    return done;
}

}  // namespace arraysim
