// Twiddle tables of the transforms; private to the Fourier unit.
#ifndef MODIFREQ_TWIDDLES_H
#define MODIFREQ_TWIDDLES_H

#include <modifreq/fourier.h>

// For a transform of 2^b points, 1 <= b <= 30: returns levels, where levels[c]
// holds the 2^(c-1) twiddles W^k = (cos, -sin) of size 2^c, for c = b, b - 2,
// ... down to 2 or 3: the sizes whose twiddles a sweep reads in order (those
// of the size below are every other one). Null if memory runs out. Built once
// per size and kept, shared and unchanged, until the process ends; safe to
// call from several threads.
const Complex* const* twiddleTables(int b);

#endif
