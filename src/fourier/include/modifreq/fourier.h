// Radix-2 discrete Fourier transform on arrays of complex pairs.
//
// Usage:
//     Complex x[N], X[N];
//     if (!fft(N, x, X)) { /* bad N, overlapping arrays, or out of memory */ }
//     ifft(N, x, X);  // x = inverse of X
//
// Conventions: forward X[k] = sum_n x[n] e^(-2 pi i k n / N), unscaled;
// inverse x[n] = (1/N) sum_k X[k] e^(+2 pi i k n / N).
// The caller owns every array; any alignment will do (an output off a 64-byte
// boundary makes a call of 64 to 65536 points keep a scratch array of N pairs,
// 1 MiB at most, for its thread until the thread ends). Each function either
// does its whole work and returns true, or returns false with its output
// untouched.
// Concurrent calls on disjoint arrays are safe.
#ifndef MODIFREQ_FOURIER_H
#define MODIFREQ_FOURIER_H

#include <modifreq/exact_float.h>

struct Complex {
    double re;
    double im;
};

// Writes the forward transform of x[0..N-1] into X[0..N-1]; x is only read.
// Returns false if N is not a power of two >= 2, if the two arrays overlap
// (in place is refused), or if the twiddle tables for N (about 2N/3 pairs)
// or the scratch array cannot be allocated. The first call of a size builds its tables; they are
// kept, shared, until the process ends.
bool fft(int N, const Complex* x, Complex* X);

// Recursive step of fft: transforms x[offset + j*delta], j < N, into
// X[offset + k*delta], writing no other position of X. XX, scratch space a
// caller may lend, is neither read nor written; with delta > 1 the call
// allocates 2N pairs of its own. Same failure rules as fft, checked over the
// positions offset .. offset + (N-1)*delta, before anything is allocated;
// offset < 0, delta < 1 and positions beyond INT_MAX are refused too.
bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* XX);

// Writes the inverse transform of X[0..N-1] into x[0..N-1] (note: output first);
// X is only read. Same failure rules as fft.
bool ifft(int N, Complex* x, const Complex* X);

#endif
