// Refuses, when compiling, the builds whose floating-point arithmetic would not
// round as the results are defined: every value the transforms give, and every
// value computed from them, depends on each rounding step of IEEE float and
// double arithmetic and on long double angles with at least 64 mantissa bits.
// <modifreq/fourier.h> includes it, so every file that uses the transforms is
// checked under the flags it is compiled with.
#ifndef MODIFREQ_EXACT_FLOAT_H
#define MODIFREQ_EXACT_FLOAT_H

#include <cfloat>

#if !defined(FLT_EVAL_METHOD) || FLT_EVAL_METHOD != 0
#error \
    "modifreq: double arithmetic in a wider format (x87 math, as -m32 or -mfpmath=387 give) changes the results; build for x86-64, or add -msse2 -mfpmath=sse on 32-bit x86"
#endif

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error \
    "modifreq: fast-math (-ffast-math, -Ofast, -ffinite-math-only) reorders and simplifies floating-point operations, which changes the results; build without it"
#endif

// GCC's own record of IEEE 754 conformance, 0 under the options named below.
#if defined(__GCC_IEC_559) && __GCC_IEC_559 == 0
#error \
    "modifreq: relaxed IEEE arithmetic (-funsafe-math-optimizations, -fassociative-math, -freciprocal-math, -fno-signed-zeros, -fsingle-precision-constant) changes the results; build without it"
#endif

#if LDBL_MANT_DIG < 64
#error \
    "modifreq: a long double of fewer than 64 mantissa bits (as -mlong-double-64 gives) is too short for the twiddle angles; build with the platform's own long double"
#endif

#endif
