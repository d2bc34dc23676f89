#pragma once
// The frequency axis of the coefficient tables: slice j lies at j * c(T) / sliceWavelengthMetres
// Hz, c(T) the speed of sound at the air temperature T. The tables therefore describe the array
// as a function of frequency times array size over c, and the processor maps its FFT bins onto
// slices for the temperature in force.

#include <cmath>

namespace tavrin {

// The wavelength that slice 1 belongs to (about 202 Hz at 25 °C).
inline constexpr double sliceWavelengthMetres = 1.713342059;

// The temperature every preparation starts from, in °C.
inline constexpr double referenceTemperatureC = 25.0;

// Speed of sound in m/s at `celsius`, in single precision as the product computes it
// (0.0036609923 = 1/273.15).
[[nodiscard]] inline float speedOfSound(double celsius) noexcept
{
    return 331.3f * std::sqrt(1.0f + 0.0036609923f * static_cast<float>(celsius));
}

}  // namespace tavrin
