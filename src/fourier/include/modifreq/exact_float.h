// Refuses, when compiling, the builds whose floating-point arithmetic would not
// round as the results are defined: every value the transforms give, and every
// value computed from them, depends on each rounding step of IEEE float and
// double arithmetic. The Fourier unit's sources and the modifreq program
// include it, so they are checked under the flags they are compiled with. A
// program that only calls the compiled transforms need not: nothing in
// <modifreq/fourier.h> computes, so its own flags cannot change their results.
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

#endif
