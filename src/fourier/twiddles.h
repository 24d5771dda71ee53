// Twiddle tables of the transforms; private to the Fourier unit.
//
// Twiddle k of a size N = 2^b is W^k = (cos a, -sin a) with the angle
// a = round64(k * C) / N, C being 2 pi rounded to 64 mantissa bits and round64
// a rounding to 64 significant bits; cos a and sin a are each the double that
// x86-64's extended-precision libm gives (glibc's cosl and sinl rounded to
// double). They are computed with integer and double arithmetic alone, in the
// default floating-point environment, so every platform and floating-point unit
// state gives the same bits: twiddleTables switches to it to build the tables;
// fillTwiddles, exactTwiddle and evaluatedTwiddle compute in the caller's, for
// callers already in it.
#ifndef MODIFREQ_TWIDDLES_H
#define MODIFREQ_TWIDDLES_H

#include <modifreq/fourier.h>

#include <cstdint>

// For a transform of 2^b points, 1 <= b <= 30: returns levels, where levels[c]
// holds the 2^(c-1) twiddles W^k of size 2^c, k < 2^(c-1), for c = b, b - 2,
// ... down to 2 or 3: the sizes whose twiddles a sweep reads in order (those
// of the size below are every other one). Null if memory runs out (or the
// default floating-point environment cannot be set). Built once
// per size and kept, shared and unchanged, until the process ends; safe to
// call from several threads.
const Complex* const* twiddleTables(int b);

// How the tables are filled, in pieces small enough for a check to hold: the
// twiddles of size 2^b are the union of twiddlePieces(b) pieces, and piece p
// writes the ranges twiddleRanges(b, p, ranges) gives (their count returned,
// at most kMaxTwiddleRanges): range r holds twiddles first + direction i,
// i < count, written by fillTwiddles(b, p, to) into to[r][direction i]. The
// caller owns the memory.
struct TwiddleRange {
    int first, count, direction;
};
constexpr int kMaxTwiddleRanges = 6;
int twiddlePieces(int b);
int twiddleRanges(int b, int piece, TwiddleRange* ranges);
void fillTwiddles(int b, int piece, Complex* const* to);

// Twiddle k of size 2^b, 0 <= k < 2^(b-1), 1 <= b <= 30, evaluated on its own:
// what the tables hold.
Complex exactTwiddle(int k, int b);

// The same before the exceptions are applied: the double-double evaluation
// rounded to 64 and then to 53 bits. For the program that finds the exceptions.
Complex evaluatedTwiddle(int k, int b);

// The angle of twiddle k of size 2^b is units * 2^-(61 + b), units being this
// integer of at most 95 bits: hi * 2^64 + lo.
struct AngleUnits {
    std::uint64_t hi, lo;
};
AngleUnits angleUnits(int k);

// The twiddles that the evaluation gets wrong on the reference platform, each
// by one unit in the last place, as index << 2 | part << 1 | upward, sorted:
// the cosine (part 0) or the sine (part 1) of twiddle `index` of size 2^30
// (the same angle as twiddle index >> (30 - b) of size 2^b) is the double
// next to the evaluated one, above it if upward is 1, below it if 0.
extern const std::uint32_t kTwiddleExceptions[];
extern const int kTwiddleExceptionCount;

#endif
