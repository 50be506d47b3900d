// The window's font faces, built into the executable from the files the
// build names (BRELVANE_FONT_SANS, _MONO, _SYMBOLS): a light sans-serif for
// the text, a monospace face, and a symbol face for what the others lack.
#include "window/ui/fonts.h"

#define BRELVANE_STR2(x) #x
#define BRELVANE_STR(x) BRELVANE_STR2(x)

#define BRELVANE_EMBED(name, path)                                                                         \
    __asm__(".pushsection .rodata\n"                                                                       \
            ".balign 16\n"                                                                                 \
            ".globl " #name "_start\n" #name "_start:\n"                                                   \
            ".incbin \"" path "\"\n"                                                                       \
            ".globl " #name "_end\n" #name "_end:\n"                                                       \
            ".byte 0\n"                                                                                    \
            ".popsection\n");                                                                              \
    extern "C" const unsigned char name##_start[];                                                         \
    extern "C" const unsigned char name##_end[];

BRELVANE_EMBED(brelvane_font_sans, BRELVANE_FONT_SANS)
BRELVANE_EMBED(brelvane_font_mono, BRELVANE_FONT_MONO)
BRELVANE_EMBED(brelvane_font_symbols, BRELVANE_FONT_SYMBOLS)

namespace brelvane {

std::span<const unsigned char> font_face(FontFace face)
{
    switch (face) {
    case FontFace::Sans:
        return {brelvane_font_sans_start, brelvane_font_sans_end};
    case FontFace::Mono:
        return {brelvane_font_mono_start, brelvane_font_mono_end};
    case FontFace::Symbols:
        return {brelvane_font_symbols_start, brelvane_font_symbols_end};
    }
    return {};
}

std::string_view font_faces_digest() { return BRELVANE_FONT_DIGEST; }

}  // namespace brelvane
