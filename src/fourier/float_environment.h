// The run-time check of the transforms' floating-point environment; private
// to the Fourier unit.
#ifndef MODIFREQ_FLOAT_ENVIRONMENT_H
#define MODIFREQ_FLOAT_ENVIRONMENT_H

#include <cfenv>
#include <cstdint>

// Whether double arithmetic rounds as the results are defined: to nearest,
// subnormal inputs and results kept. A caller (or its start-up code, as
// -ffast-math links it) may have set another rounding mode, flush-to-zero
// or denormals-are-zero; the transforms then refuse rather than give other
// bits. Reads the control registers only: a few nanoseconds.
inline bool exactFloatEnvironment() {
    if (std::fegetround() != FE_TONEAREST) {
        return false;
    }
#if defined(__SSE2__)
    // On x86 double arithmetic follows MXCSR, which fegetround does not read:
    // its rounding control (bits 13-14), flush-to-zero (15), denormals-are-zero (6).
    return (__builtin_ia32_stmxcsr() & 0xe040u) == 0;
#elif defined(__aarch64__)
    std::uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (std::uint64_t{1} << 24)) == 0;  // FZ, flush-to-zero
#else
    return true;
#endif
}

#endif
