// The transforms' floating-point environment for the length of one call;
// private to the Fourier unit.
#ifndef MODIFREQ_FLOAT_ENVIRONMENT_H
#define MODIFREQ_FLOAT_ENVIRONMENT_H

#include <cfenv>
#include <cstdint>

// Puts the floating-point environment in its default state for the object's
// lifetime, where the caller's is another, and gives the caller's back as it
// was, its status flags included, at the end: the transforms' results are
// defined with rounding to nearest, subnormals kept and no exception trapped,
// and callers often run otherwise (audio code sets flush-to-zero and
// denormals-are-zero on its threads; -ffast-math's start-up code sets them for
// the whole program). Only the control register that governs double
// arithmetic is read on entry, one instruction, and written only when it is
// not the default one. set() is false where the default environment could not
// be had: the transform must not run then.
//
// The register is written by volatile assembly that clobbers memory, so that
// the compiler moves no load or store of the transform's data across it.
class DefaultFloatEnvironment {
  public:
    DefaultFloatEnvironment();
    ~DefaultFloatEnvironment();
    DefaultFloatEnvironment(const DefaultFloatEnvironment&) = delete;
    DefaultFloatEnvironment& operator=(const DefaultFloatEnvironment&) = delete;

    bool set() const { return set_; }

  private:
    bool switched_ = false;
    bool set_ = true;
#if defined(__SSE2__) || defined(__aarch64__) || (defined(__arm__) && defined(__ARM_FP))
    std::uint64_t saved_ = 0;
#if defined(__aarch64__)
    // FPSR, the status flags, given back with FPCR.
    std::uint64_t savedStatus_ = 0;
#endif
#else
    std::fenv_t saved_;
#endif
};

#if defined(__SSE2__)

// x86 double arithmetic follows MXCSR alone, with SSE2 math as this unit is
// built (the x87 control word, which fegetround reads on x86-64, governs
// nothing here). Its control bits are 6 (denormals-are-zero) and 7-15: the six
// exception masks, rounding control (13-14) and flush-to-zero (15); by default
// all masks are set and the rest clear. Bits 0-5 are the status flags.
namespace mxcsr {
constexpr std::uint32_t kControl = 0xffc0u;
constexpr std::uint32_t kDefault = 0x1f80u;

inline std::uint32_t read() {
    std::uint32_t v;
    __asm__ volatile("stmxcsr %0" : "=m"(v));
    return v;
}

inline void write(std::uint32_t v) {
    __asm__ volatile("ldmxcsr %0" : : "m"(v) : "memory");
}
}  // namespace mxcsr

inline DefaultFloatEnvironment::DefaultFloatEnvironment() : saved_(mxcsr::read()) {
    if ((saved_ & mxcsr::kControl) != mxcsr::kDefault) {
        switched_ = true;
        mxcsr::write((static_cast<std::uint32_t>(saved_) & ~mxcsr::kControl) | mxcsr::kDefault);
    }
}

inline DefaultFloatEnvironment::~DefaultFloatEnvironment() {
    if (switched_) {
        mxcsr::write(static_cast<std::uint32_t>(saved_));
    }
}

#elif defined(__aarch64__)

// FPCR is all control and clear by default: rounding mode (bits 22-23),
// flush-to-zero (24), default NaN (25), the trap enables (8-12, 15), and with
// FEAT_AFP flush-inputs-to-zero (FIZ, 0), alternate handling (AH, 1) and the
// scalar lanes' merging (NEP, 2). FPSR holds the status flags.
inline DefaultFloatEnvironment::DefaultFloatEnvironment() {
    __asm__ volatile("mrs %0, fpcr" : "=r"(saved_));
    if (saved_ != 0) {
        switched_ = true;
        __asm__ volatile("mrs %0, fpsr" : "=r"(savedStatus_));
        __asm__ volatile("msr fpcr, %0" : : "r"(std::uint64_t{0}) : "memory");
    }
}

inline DefaultFloatEnvironment::~DefaultFloatEnvironment() {
    if (switched_) {
        __asm__ volatile("msr fpsr, %0\n\tmsr fpcr, %1"
                         :
                         : "r"(savedStatus_), "r"(saved_)
                         : "memory");
    }
}

#elif defined(__arm__) && defined(__ARM_FP)

// 32-bit Arm with VFP (armhf): FPSCR's control bits are the trap enables
// (8-12, 15), Len and Stride (16-21), rounding mode (22-23), flush-to-zero
// (24), default NaN (25) and half-precision format (26), all clear by
// default; the rest are status (cumulative exception bits 0-4 and 7, the
// comparison flags 27-31).
namespace fpscr {
constexpr std::uint32_t kControl = 0x07ff9f00u;

inline std::uint32_t read() {
    std::uint32_t v;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(v));
    return v;
}

inline void write(std::uint32_t v) {
    __asm__ volatile("vmsr fpscr, %0" : : "r"(v) : "memory");
}
}  // namespace fpscr

inline DefaultFloatEnvironment::DefaultFloatEnvironment() : saved_(fpscr::read()) {
    if ((saved_ & fpscr::kControl) != 0) {
        switched_ = true;
        fpscr::write(static_cast<std::uint32_t>(saved_) & ~fpscr::kControl);
    }
}

inline DefaultFloatEnvironment::~DefaultFloatEnvironment() {
    if (switched_) {
        fpscr::write(static_cast<std::uint32_t>(saved_));
    }
}

#else

// Elsewhere the C library's environment: the rounding mode is what these
// processors let a program change that bears on double arithmetic.
inline DefaultFloatEnvironment::DefaultFloatEnvironment() {
    if (std::fegetround() == FE_TONEAREST) {
        return;
    }
    if (std::fegetenv(&saved_) != 0) {
        set_ = false;
        return;
    }
    switched_ = true;
    if (std::fesetround(FE_TONEAREST) != 0) {
        set_ = false;
    }
}

inline DefaultFloatEnvironment::~DefaultFloatEnvironment() {
    if (switched_) {
        std::fesetenv(&saved_);
    }
}

#endif

#endif
