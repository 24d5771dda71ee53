// Makes a source file's floating-point arithmetic round as the results are
// defined, or refuses to compile it: every value the transforms give, and
// every value computed from them, depends on each rounding step of IEEE float
// and double arithmetic. The Fourier unit's sources and the modifreq program
// include it first, so that they are exact under whatever flags compile them,
// with or without this project's CMake. A program that only calls the
// compiled transforms need not: nothing in <modifreq/fourier.h> computes, so
// its own flags cannot change their results.
//
// What a pragma can undo is undone for the rest of the including file:
// contraction into fused multiply-adds (GCC contracts by default in its GNU
// dialects, clang within an expression) and clang's relaxed arithmetic
// (-funsafe-math-optimizations, -fassociative-math, -freciprocal-math, which
// set no macro). What none can undo is refused below, with its reason.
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

#if defined(__clang__)
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
// GCC rebuilds a function's options from the command line and these when a
// pragma names any: -fassociative-math, which the command line switches off
// without -fno-signed-zeros and -fno-trapping-math, would come back on, and
// with it the reordering of sums. It is named off here for that reason.
#pragma GCC optimize("fp-contract=off", "no-associative-math")
#endif

#endif
