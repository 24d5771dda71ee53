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
// untouched. Concurrent calls on disjoint arrays are safe.
//
// Exactness: every result is the same bits on every platform and build, those
// x86-64 gives; tested on x86-64, i686 (SSE2), aarch64, armhf, s390x, riscv64,
// ppc64le and ppc64. Each twiddle (cos, -sin of k 2 pi / N) is the double
// that x86-64's extended-precision libm gives for the angle k C / N, C being
// 2 pi rounded to 64 bits, for every N up to 2^30, computed without long
// double or libm's sine and cosine. The caller's own compiler flags
// (-ffast-math included) cannot change the results, nor can its
// floating-point environment: a call made with another rounding mode, or with
// flush-to-zero or denormals-are-zero set (as -ffast-math's start-up code and
// audio programs set them), runs in the default environment and gives the
// caller's back as it was, status flags included. A build of the unit whose
// arithmetic is not exact (fused multiply-adds, reordered sums) fails a
// known-answer check at the first call: then every call returns false, and
// one line on stderr says why.
#ifndef MODIFREQ_FOURIER_H
#define MODIFREQ_FOURIER_H

struct Complex {
    double re;
    double im;
};

// Writes the forward transform of x[0..N-1] into X[0..N-1]; x is only read.
// Returns false if N is not a power of two >= 2, if the two arrays overlap
// (in place is refused), if the build is not exact or the default
// floating-point environment cannot be set (see above), or if the twiddle
// tables for N (about 2N/3 pairs) or the scratch array cannot be allocated.
// The first call of a size builds its tables; they are kept, shared, until
// the process ends (so is a copy of the twiddles of 64 to 2048 points in the
// order the four-lane code reads them, run on x86-64 with AVX but not AVX-512
// and off x86: 108 KiB of static storage at most, touched as sizes are used).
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
