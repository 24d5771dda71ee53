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
// reported on stderr (see askedPath). It changes the speed only. The twiddle
// tables' kernels run activePath()'s code; the transforms run the first path
// from it down that passes its known-answer check (self_check.h), which
// transforms with those tables.
#ifndef MODIFREQ_DISPATCH_H
#define MODIFREQ_DISPATCH_H

#define MODIFREQ_KERNEL inline __attribute__((always_inline))

#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)

#include "self_check.h"

// Not under clang: glibc's header declares its functions _Bool, which clang
// refuses in C++.
#if __has_include(<sys/platform/x86.h>) && !defined(__clang__)
#include <sys/platform/x86.h>
#endif

#define MODIFREQ_X86_PATHS 1

// In order: x86-64 as every processor has it, AVX, AVX-512F.
enum class Path { plain, avx, avx512 };

// The path to run; private to each file that includes it (static): the
// library exports no such name. What the processor and the system let the
// process use is glibc's answer where it gives one (2.33 and later), read from
// what its start-up found: each query of the processor (CPUID) traps to the
// hypervisor in a virtual machine, and libgcc's __builtin_cpu_init makes a
// dozen or so of them again (about 0.1 ms of a run on a virtual machine that
// takes 6.6 us a query).
static inline Path activePath() {
    static const Path path = [] {
#ifdef CPU_FEATURE_ACTIVE
        const bool avx512f = CPU_FEATURE_ACTIVE(AVX512F), avx = CPU_FEATURE_ACTIVE(AVX);
#else
        __builtin_cpu_init();
        const bool avx512f = __builtin_cpu_supports("avx512f"), avx = __builtin_cpu_supports("avx");
#endif
        Path best = Path::plain;
        if (avx512f) {
            best = Path::avx512;
        } else if (avx) {
            best = Path::avx;
        }
        const int asked = askedPath();
        const Path wanted = asked < 0 ? best : static_cast<Path>(asked);
        return wanted < best ? wanted : best;
    }();
    return path;
}

// Defines `type name params`, which returns `kernel<lanes> args` compiled for
// the active path: two lanes for plain x86-64 (and other processors), four for
// AVX, eight for AVX-512F. For kernels that compute lane by lane, whose
// results do not depend on the lane count.
#define MODIFREQ_DISPATCHED(type, name, kernel, params, args)     \
    type name##Plain params {                                     \
        return kernel<2> args;                                    \
    }                                                             \
    __attribute__((target("avx"))) type name##Avx params {        \
        return kernel<4> args;                                    \
    }                                                             \
    __attribute__((target("avx512f"))) type name##Avx512 params { \
        return kernel<8> args;                                    \
    }                                                             \
    type name params {                                            \
        switch (activePath()) {                                   \
            case Path::avx512:                                    \
                return name##Avx512 args;                         \
            case Path::avx:                                       \
                return name##Avx args;                            \
            case Path::plain:                                     \
                break;                                            \
        }                                                         \
        return name##Plain args;                                  \
    }

#else

#define MODIFREQ_DISPATCHED(type, name, kernel, params, args) \
    type name params {                                        \
        return kernel<2> args;                                \
    }

#endif

#endif
