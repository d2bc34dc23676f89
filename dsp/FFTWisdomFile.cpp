#include "dsp/FFTWisdomFile.h"

#include "dsp/FFTPlanCache.h"

#include <fcntl.h>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

namespace tavrin {

namespace {

// What we write is a few kilobytes; anything much larger is not ours.
constexpr std::size_t largestWisdomBytes = std::size_t{1} << 20;

std::string processorName()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) != 0) continue;
        const auto colon = line.find(':');
        if (colon == std::string::npos) break;
        const auto start = line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? std::string() : line.substr(start);
    }
    return "unknown processor";
}

// The first line of every wisdom file: measured plans are only worth as much as the library and
// the machine that measured them.
const std::string& formatLine()
{
    static const std::string line =
        std::string("orbiphon fftw wisdom 1; ") + fftwf_version + "; " + processorName() + "\n";
    return line;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor()
    {
        if (fd >= 0) ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    [[nodiscard]] int get() const noexcept { return fd; }
    // Closes now, reporting whether the data reached the file system.
    bool close() noexcept { return ::close(std::exchange(fd, -1)) == 0; }

private:
    int fd;
};

// The whole file, when it is a regular file of at most `largestWisdomBytes`. Opened without
// blocking, so that a pipe or a device in its place cannot hang the caller.
std::optional<std::string> readSmallRegularFile(const std::filesystem::path& file)
{
    const FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text(largestWisdomBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        const ssize_t got = ::read(fd.get(), text.data() + filled, text.size() - filled);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > largestWisdomBytes) return std::nullopt;
    text.resize(filled);
    return text;
}

bool writeAll(int fd, const std::string& text) noexcept
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> wisdomFilePath(const char* xdgCacheHome, const char* home)
{
    std::filesystem::path cache;
    // A relative XDG_CACHE_HOME is invalid and to be ignored.
    if (xdgCacheHome != nullptr && std::filesystem::path(xdgCacheHome).is_absolute())
        cache = xdgCacheHome;
    else if (home != nullptr && std::filesystem::path(home).is_absolute())
        cache = std::filesystem::path(home) / ".cache";
    else
        return std::nullopt;
    return cache / "orbiphon" / "fftw-wisdom";
}

std::optional<std::filesystem::path> wisdomFilePath()
{
    return wisdomFilePath(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
}

bool loadWisdom(const std::filesystem::path& file) noexcept
{
    try {
        const auto text = readSmallRegularFile(file);
        const std::string& format = formatLine();
        if (!text || text->compare(0, format.size(), format) != 0) return false;
        const std::lock_guard lock(FFTPlanCache::plannerMutex());
        return fftwf_import_wisdom_from_string(text->c_str() + format.size()) != 0;
    } catch (...) {
        return false;
    }
}

bool saveWisdom(const std::filesystem::path& file) noexcept
{
    try {
        std::string text = formatLine();
        {
            const std::lock_guard lock(FFTPlanCache::plannerMutex());
            char* wisdom = fftwf_export_wisdom_to_string();
            if (wisdom == nullptr) return false;
            text += wisdom;
            std::free(wisdom);  // allocated by FFTW with malloc
        }
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        if (error) return false;
        std::string temporary = file.string() + ".XXXXXX";
        FileDescriptor fd(::mkstemp(temporary.data()));
        if (fd.get() < 0) return false;
        bool complete = writeAll(fd.get(), text) && ::fsync(fd.get()) == 0;
        complete = fd.close() && complete;
        if (complete && std::rename(temporary.c_str(), file.c_str()) == 0) return true;
        ::unlink(temporary.c_str());
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace tavrin
