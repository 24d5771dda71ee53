// The transforms in their plainest form: one long-double cosine and sine per
// butterfly, as the program first computed them. Tests hold the fast unit to
// these results bit for bit, under any compiler flags.
#ifndef MODIFREQ_FOURIER_REFERENCE_H
#define MODIFREQ_FOURIER_REFERENCE_H

#include <modifreq/fourier.h>

// Same contract as fft / ifft for a power of two N >= 2 (not checked here).
void referenceFft(int N, const Complex* x, Complex* X);
void referenceIfft(int N, Complex* x, const Complex* X);

#endif
