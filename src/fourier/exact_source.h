// Included first by each source file of the Fourier unit: its arithmetic
// rounds as written, at every step, whatever flags compile it. Private to
// the unit.
//
// The project's build turns contraction into fused multiply-adds off
// (-ffp-contract=off), which round once where the code rounds twice; these
// pragmas do the same for a build of the sources without it (GCC contracts
// by default in its GNU dialects, clang within an expression). Clang's
// relaxed arithmetic (-funsafe-math-optimizations, -fassociative-math,
// -freciprocal-math) shows in no macro, so it is turned off here too; GCC's
// shows, and <modifreq/exact_float.h> refuses it.
#ifndef MODIFREQ_EXACT_SOURCE_H
#define MODIFREQ_EXACT_SOURCE_H

#include <modifreq/exact_float.h>

#if defined(__clang__)
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
// GCC's vectorizer fuses a multiply and an add-subtract into
// vfmaddsub/vfmsubadd even with contraction off, wherever the target has
// fused multiply-adds.
#if defined(__FMA__) || defined(__FMA4__) || defined(__AVX512F__)
#error \
    "modifreq: GCC fuses multiply-adds into the transforms when the target has them (-mfma, -mavx512f, -march=native), which changes the results; add -mno-fma -mno-fma4 -mno-avx512f after -march, as the project's CMake build does"
#endif
#endif

#endif
