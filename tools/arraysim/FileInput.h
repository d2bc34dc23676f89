#pragma once
// Reads a regular file, a device or a FIFO in bounded pieces, never waiting for ever: opening
// does not wait for a FIFO's writer, and a stream that delivers nothing for the stall limit is
// given up. A regular file's length is known from the start, a stream's only at its end.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace arraysim {

class FileInput {
public:
    static constexpr std::chrono::milliseconds defaultStallLimit{10000};

    // Throws std::runtime_error naming the path when it cannot be opened or is a directory.
    explicit FileInput(const std::string& path, std::chrono::milliseconds stallLimit = defaultStallLimit);
    ~FileInput();
    FileInput(const FileInput&) = delete;
    FileInput& operator=(const FileInput&) = delete;

    // Bytes from the current position to the end of a regular file; none for a stream.
    [[nodiscard]] std::optional<std::uint64_t> remainingBytes() const;
    // Reads up to `size` bytes, fewer only at the end. Throws std::runtime_error when a stream
    // stalls or the system reports a read error.
    std::size_t read(void* into, std::size_t size);
    // Skips up to `size` bytes, fewer only at the end (a stream is read through, block by block).
    std::uint64_t skip(std::uint64_t size);

    [[nodiscard]] const std::string& path() const noexcept { return name; }

private:
    // Waits until a stream has data or its end; throws when the stall limit passes first.
    void waitForData() const;

    std::string name;
    std::chrono::milliseconds stallLimit;
    int descriptor = -1;
    bool regular = false;
    std::uint64_t regularSize = 0;
    std::uint64_t position = 0;
};

}  // namespace arraysim
