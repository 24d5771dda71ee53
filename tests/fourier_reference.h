// The transforms in their plainest form: the recursion's butterflies in its
// order, each twiddle the long double cosine and sine of its angle (evaluated
// once per size and shared by that size's butterflies, the same bytes as once
// per butterfly). Tests hold the fast unit to these results bit for bit, under
// any compiler flags.
#ifndef MODIFREQ_FOURIER_REFERENCE_H
#define MODIFREQ_FOURIER_REFERENCE_H

#include <modifreq/fourier.h>

// Same contract as fft / ifft for a power of two N >= 2 (not checked here).
void referenceFft(int N, const Complex* x, Complex* X);
void referenceIfft(int N, Complex* x, const Complex* X);

#endif
