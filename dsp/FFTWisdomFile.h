#pragma once
// FFTW's wisdom (what its planner learnt by measuring) kept in a file between processes, so
// that a plug-in loaded again plans at once what an earlier process measured (FFTPlanCache).
//
// The file is the user's cache, $XDG_CACHE_HOME/orbiphon/fftw-wisdom or
// ~/.cache/orbiphon/fftw-wisdom: one line naming the format, the FFTW library and the
// processor, then FFTW's single-precision wisdom text. A file that does not start with that
// exact line (not ours, another FFTW, another machine sharing the home folder), that FFTW
// cannot parse to its end (damaged, truncated), that is not a regular file or that is larger
// than any wisdom we write, is ignored: FFTW takes all of it or none of it. Wisdom only chooses
// the algorithms of measured plans; a transform's result stays the DFT up to float rounding.

#include <filesystem>
#include <optional>

namespace tavrin {

// Where the wisdom file lives, from the values of XDG_CACHE_HOME and HOME (either may be null):
// under XDG_CACHE_HOME when it is an absolute path, else under HOME/.cache; none without either.
[[nodiscard]] std::optional<std::filesystem::path> wisdomFilePath(const char* xdgCacheHome, const char* home);
// The same from this process's environment.
[[nodiscard]] std::optional<std::filesystem::path> wisdomFilePath();

// [message or background thread; never the audio thread] Adds the wisdom in `file` to the
// process's. False, with nothing added, when the file is missing or ignored by the rules above.
bool loadWisdom(const std::filesystem::path& file) noexcept;

// [background thread] Writes the process's wisdom to `file`, creating its folder: into a new
// file beside it, renamed over it once complete, so that no reader ever sees part of one.
// False, leaving `file` as it was, when it cannot.
bool saveWisdom(const std::filesystem::path& file) noexcept;

}  // namespace tavrin
