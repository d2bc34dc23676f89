#pragma once
// Runtime dispatch for hot loops. The library is built for baseline x86-64 (SSE2) so that it
// runs on any host; a function marked ORBIPHON_HOT_LOOP is compiled three times (baseline,
// x86-64-v3 with AVX2/FMA, x86-64-v4 with AVX-512) and the loader picks the best clone for the
// CPU once, through an ifunc. Mark only small, self-contained loops: every clone costs code size.
// The clones may contract a*b+c into one FMA, so results can differ from the baseline by float
// rounding; tests compare with tolerances, never bit patterns across machines.
//
// Not under ThreadSanitizer: the loader runs the ifunc resolvers while it relocates, before the
// TSan runtime is up, and their instrumented entry crashes the program. The TSan tree tests
// the baseline loops; the clones run in the release and ASan trees.

//
// ORBIPHON_CPU_LEVELS is 1 where the clones are made: functions that need a body of their own
// per level (GCC function multiversioning, the same ifunc dispatch) are written only then.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define ORBIPHON_CPU_LEVELS 1
#define ORBIPHON_HOT_LOOP __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define ORBIPHON_CPU_LEVELS 0
#define ORBIPHON_HOT_LOOP
#endif
