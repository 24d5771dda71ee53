// The two FFTWs the transforms are timed against, each behind a struct of
// static functions of the same names, so that the benchmark's code is written
// once and a timed loop still calls each library's execute directly:
// Debian's libfftw3 (fftw_*) and FFTW built for this processor (fftwn_*).
#ifndef MODIFREQ_BENCH_FFTW_APIS_H
#define MODIFREQ_BENCH_FFTW_APIS_H

#include "fftw_native.h"

#define MODIFREQ_FFTW_API(Type, label, prefix)                                                     \
    struct Type {                                                                                  \
        using Plan = prefix##plan;                                                                 \
        static constexpr const char* kName = label;                                                \
        static prefix##complex* pairs(double* p) { return reinterpret_cast<prefix##complex*>(p); } \
        static Plan plan(int n, double* in, double* out, int sign, unsigned flags) {               \
            return prefix##plan_dft_1d(n, pairs(in), pairs(out), sign, flags);                     \
        }                                                                                          \
        static void execute(Plan p, double* in, double* out) {                                     \
            prefix##execute_dft(p, pairs(in), pairs(out));                                         \
        }                                                                                          \
        static void destroy(Plan p) { prefix##destroy_plan(p); }                                   \
        static void forget() { prefix##forget_wisdom(); }                                          \
        static bool importWisdom(const char* file) {                                               \
            return prefix##import_wisdom_from_filename(file) != 0;                                 \
        }                                                                                          \
        static bool exportWisdom(const char* file) {                                               \
            return prefix##export_wisdom_to_filename(file) != 0;                                   \
        }                                                                                          \
        static void setTimeLimit(double seconds) { prefix##set_timelimit(seconds); }               \
    };

MODIFREQ_FFTW_API(DebianFftw, "debian", fftw_)
MODIFREQ_FFTW_API(NativeFftw, "native", fftwn_)

#undef MODIFREQ_FFTW_API

#endif
