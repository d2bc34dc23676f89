// Embeds the generated array tables (resources/*.bin, little-endian IEEE floats) under the
// symbols of the C++ declarations in tables.h and segmentfilters.h (Itanium-mangled names of
// namespace-scope objects: _ZN6tavrin<length><name>E). The build adds resources/ to the
// assembler's include path.

    .section .rodata
    .balign 64

    .globl _ZN6tavrin12hoabeams_bufE
    .type _ZN6tavrin12hoabeams_bufE, @object
_ZN6tavrin12hoabeams_bufE:
    .incbin "hoabeams.bin"
    .size _ZN6tavrin12hoabeams_bufE, . - _ZN6tavrin12hoabeams_bufE
    .if . - _ZN6tavrin12hoabeams_bufE - 2346624
    .error "_ZN6tavrin12hoabeams_bufE: the resource file does not have the size of the table"
    .endif

    .balign 64
    .globl _ZN6tavrin6se_bufE
    .type _ZN6tavrin6se_bufE, @object
_ZN6tavrin6se_bufE:
    .incbin "se.bin"
    .size _ZN6tavrin6se_bufE, . - _ZN6tavrin6se_bufE
    .if . - _ZN6tavrin6se_bufE - 13968
    .error "_ZN6tavrin6se_bufE: the resource file does not have the size of the table"
    .endif

    .balign 64
    .globl _ZN6tavrin7buf_2_4E
    .type _ZN6tavrin7buf_2_4E, @object
_ZN6tavrin7buf_2_4E:
    .incbin "buf_2_4.bin"
    .size _ZN6tavrin7buf_2_4E, . - _ZN6tavrin7buf_2_4E
    .if . - _ZN6tavrin7buf_2_4E - 576
    .error "_ZN6tavrin7buf_2_4E: the resource file does not have the size of the table"
    .endif

    .balign 64
    .globl _ZN6tavrin7buf_3_6E
    .type _ZN6tavrin7buf_3_6E, @object
_ZN6tavrin7buf_3_6E:
    .incbin "buf_3_6.bin"
    .size _ZN6tavrin7buf_3_6E, . - _ZN6tavrin7buf_3_6E
    .if . - _ZN6tavrin7buf_3_6E - 1536
    .error "_ZN6tavrin7buf_3_6E: the resource file does not have the size of the table"
    .endif

    .balign 64
    .globl _ZN6tavrin7buf_4_6E
    .type _ZN6tavrin7buf_4_6E, @object
_ZN6tavrin7buf_4_6E:
    .incbin "buf_4_6.bin"
    .size _ZN6tavrin7buf_4_6E, . - _ZN6tavrin7buf_4_6E
    .if . - _ZN6tavrin7buf_4_6E - 2400
    .error "_ZN6tavrin7buf_4_6E: the resource file does not have the size of the table"
    .endif

    .balign 64
    .globl _ZN6tavrin7buf_5_8E
    .type _ZN6tavrin7buf_5_8E, @object
_ZN6tavrin7buf_5_8E:
    .incbin "buf_5_8.bin"
    .size _ZN6tavrin7buf_5_8E, . - _ZN6tavrin7buf_5_8E
    .if . - _ZN6tavrin7buf_5_8E - 4608
    .error "_ZN6tavrin7buf_5_8E: the resource file does not have the size of the table"
    .endif

    .section .note.GNU-stack, "", @progbits
