// Included first by each source file of the Fourier unit: its arithmetic
// rounds as written, at every step, whatever flags compile it (see
// <modifreq/exact_float.h>). Private to the unit.
#ifndef MODIFREQ_EXACT_SOURCE_H
#define MODIFREQ_EXACT_SOURCE_H

#include <modifreq/exact_float.h>

// GCC's vectorizer fuses a multiply and an add-subtract into
// vfmaddsub/vfmsubadd even with contraction off, wherever the target has
// fused multiply-adds.
#if !defined(__clang__) && defined(__GNUC__) && \
    (defined(__FMA__) || defined(__FMA4__) || defined(__AVX512F__))
#error \
    "modifreq: GCC fuses multiply-adds into the transforms when the target has them (-mfma, -mavx512f, -march=native), which changes the results; add -mno-fma -mno-fma4 -mno-avx512f after -march, as the project's CMake build does"
#endif

#endif
