// How the Fourier unit picks the code the processor runs; private to the unit.
//
// A kernel is written once as an always-inline function and compiled once per
// path, into functions with the path's target attribute; an ordinary branch on
// activePath(), checked at the first call, picks one. No ifunc resolver or
// target_clones runs at load time, so sanitizers and valgrind see the same
// program as everyone else. Every path gives the same bits.
//
// The environment variable MODIFREQ_FOURIER_PATH=plain|avx|avx512 names a
// plainer path than the processor's best, for tests and benchmarks to run each
// one; a path the processor lacks is never taken, and another value is
// reported on stderr (see askedPath). It changes the speed only. The path that
// runs is also one that passes its known-answer check (self_check.h).
#ifndef MODIFREQ_DISPATCH_H
#define MODIFREQ_DISPATCH_H

#define MODIFREQ_KERNEL inline __attribute__((always_inline))

#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)

#include "self_check.h"

#define MODIFREQ_X86_PATHS 1

// In order: x86-64 as every processor has it, AVX, AVX-512F.
enum class Path { plain, avx, avx512 };

// The path to run; private to each file that includes it (static): the
// library exports no such name.
static inline Path activePath() {
    static const Path path = [] {
        __builtin_cpu_init();
        Path best = Path::plain;
        if (__builtin_cpu_supports("avx512f")) {
            best = Path::avx512;
        } else if (__builtin_cpu_supports("avx")) {
            best = Path::avx;
        }
        const int asked = askedPath();
        const Path wanted = asked < 0 ? best : static_cast<Path>(asked);
        return wanted < best ? wanted : best;
    }();
    return path;
}

// Defines `name params`, which runs `kernel args` compiled for AVX where the
// active path has it and for plain x86-64 elsewhere: for code that gains
// nothing from wider vectors.
#define MODIFREQ_DISPATCHED(name, kernel, params, args)    \
    void name##Plain params {                              \
        kernel args;                                       \
    }                                                      \
    __attribute__((target("avx"))) void name##Avx params { \
        kernel args;                                       \
    }                                                      \
    void name params {                                     \
        if (activePath() != Path::plain) {                 \
            name##Avx args;                                \
        } else {                                           \
            name##Plain args;                              \
        }                                                  \
    }

#else

#define MODIFREQ_DISPATCHED(name, kernel, params, args) \
    void name params {                                  \
        kernel args;                                    \
    }

#endif

#endif
