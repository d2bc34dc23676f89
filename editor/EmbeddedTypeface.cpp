/*
 * Makes typefaces from in-memory font data, but only after a separate FreeType library instance
 * has opened the bytes as a face. Data that FreeType refuses therefore yields null before the
 * framework's loader ever sees it.
 */
#include "editor/EmbeddedTypeface.h"

#include "OrbiphonResources.h"

#include <ft2build.h>
#include FT_FREETYPE_H

namespace tavrin {
namespace {

bool freeTypeOpens(const void* data, std::size_t size)
{
    if (data == nullptr || size == 0) return false;
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) return false;
    FT_Face face = nullptr;
    const bool opened = FT_New_Memory_Face(library, static_cast<const FT_Byte*>(data), static_cast<FT_Long>(size), 0,
                                           &face) == 0;
    // The probe face and its library are released at once; only the yes-or-no answer is kept.
    if (opened) FT_Done_Face(face);
    FT_Done_FreeType(library);
    return opened;
}

}  // namespace

juce::Typeface::Ptr typefaceFromFontData(const void* data, std::size_t size)
{
    if (!freeTypeOpens(data, size)) return nullptr;
    return juce::Typeface::createSystemTypefaceFor(data, size);
}

juce::Typeface::Ptr embeddedTypeface()
{
    return typefaceFromFontData(OrbiphonResources::ComfortaaBold_ttf,
                                static_cast<std::size_t>(OrbiphonResources::ComfortaaBold_ttfSize));
}

}  // namespace tavrin
