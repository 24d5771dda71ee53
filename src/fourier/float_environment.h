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
// bits. Reads the one control register that governs double arithmetic,
// where there is such a register to read: a nanosecond or two.
inline bool exactFloatEnvironment() {
#if defined(__SSE2__)
    // x86 double arithmetic follows MXCSR alone, with SSE2 math as this unit
    // is built: its rounding control (bits 13-14), flush-to-zero (15) and
    // denormals-are-zero (6). The x87 control word (which fegetround reads
    // on x86-64) governs nothing here.
    return (__builtin_ia32_stmxcsr() & 0xe040u) == 0;
#elif defined(__aarch64__)
    // FPCR: rounding mode (bits 22-23), flush-to-zero (24).
    std::uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & (std::uint64_t{7} << 22)) == 0;
#else
    return std::fegetround() == FE_TONEAREST;
#endif
}

#endif
