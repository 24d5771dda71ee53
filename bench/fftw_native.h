// The API of the FFTW that bench/peers.sh builds for this processor, under the
// prefix fftwn_ its static library was renamed to: the same declarations as
// fftw3.h's, so that one program calls it beside Debian's libfftw3.
#ifndef MODIFREQ_BENCH_FFTW_NATIVE_H
#define MODIFREQ_BENCH_FFTW_NATIVE_H

#include <fftw3.h>

extern "C" {
#define MODIFREQ_FFTWN_MANGLE(name) FFTW_CONCAT(fftwn_, name)
FFTW_DEFINE_API(MODIFREQ_FFTWN_MANGLE, double, fftwn_complex)
#undef MODIFREQ_FFTWN_MANGLE
}

#endif
