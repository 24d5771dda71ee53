// How the Fourier unit picks its AVX or plain x86-64 code; private to the unit.
//
// A kernel is written once as an always-inline function and compiled twice,
// into a plain and an AVX function; an ordinary branch on the processor's
// features, checked at the first call, picks one. No ifunc resolver or
// target_clones runs at load time, so sanitizers and valgrind see the same
// program as everyone else.
#ifndef MODIFREQ_DISPATCH_H
#define MODIFREQ_DISPATCH_H

#define MODIFREQ_KERNEL inline __attribute__((always_inline))

#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)

// True where the processor and the operating system run AVX code. Private to
// each file that includes it (static): the library exports no such name.
static inline bool useAvx() {
    static const bool avx = (__builtin_cpu_init(), __builtin_cpu_supports("avx") != 0);
    return avx;
}

// Defines `name params`, which runs `kernel args` compiled for AVX where the
// processor has it and for plain x86-64 elsewhere.
#define MODIFREQ_DISPATCHED(name, kernel, params, args)    \
    void name##Plain params {                              \
        kernel args;                                       \
    }                                                      \
    __attribute__((target("avx"))) void name##Avx params { \
        kernel args;                                       \
    }                                                      \
    void name params {                                     \
        if (useAvx()) {                                    \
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
