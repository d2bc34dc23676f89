// The sample rates the plug-in runs at, which the tools ask of the files they read: the chains
// are laid out for 44.1 kHz and above (the notch filters' 16 kHz bin must lie below Nyquist),
// and 192 kHz is the highest rate hosts and the array's interface run.
#pragma once

#include <string>

namespace tavrin::tools {

inline constexpr double lowestPluginRateHz = 44100.0;
inline constexpr double highestPluginRateHz = 192000.0;

inline bool isPluginRate(double rateHz)
{
    return rateHz >= lowestPluginRateHz && rateHz <= highestPluginRateHz;
}

// "PATH: sample rate R Hz is outside the rates the plug-in runs at (...)"; WAV rates are whole
// numbers of Hz.
inline std::string rateProblem(const std::string& path, double rateHz)
{
    const auto hz = [](double rate) { return std::to_string(static_cast<unsigned long long>(rate)); };
    return path + ": sample rate " + hz(rateHz) + " Hz is outside the rates the plug-in runs at (" +
           hz(lowestPluginRateHz) + " to " + hz(highestPluginRateHz) + " Hz)";
}

}  // namespace tavrin::tools
