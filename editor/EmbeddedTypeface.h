#pragma once
// Typefaces from font data held in memory. The framework's own loader on Linux dereferences a
// null face when FreeType rejects the data, so the data is checked with FreeType first and
// refused font data yields no typeface instead of a crash.

#include <juce_graphics/juce_graphics.h>

#include <cstddef>

namespace tavrin {

// [message thread] The typeface in `data`, or null when the bytes are not a font FreeType opens.
[[nodiscard]] juce::Typeface::Ptr typefaceFromFontData(const void* data, std::size_t size);

// [message thread] The embedded user-interface font (Comfortaa Bold), or null if it cannot be made.
[[nodiscard]] juce::Typeface::Ptr embeddedTypeface();

}  // namespace tavrin
