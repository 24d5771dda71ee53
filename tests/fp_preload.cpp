// Loaded with LD_PRELOAD, sets the floating-point environment that
// MODIFREQ_FP_MODE names before the program's main runs, as a preloaded
// library or a program's own start-up code may: "upward" (rounding mode),
// "pc24" (x87 precision of 24 bits, as -mpc32 sets it), "ftz" (flush-to-zero
// and denormals-are-zero, as -ffast-math's start-up code sets them), or
// "fesetenv-fails" (every fesetenv call fails, as it may where the
// environment cannot be set).
#include <dlfcn.h>

#include <cfenv>
#include <cstdlib>
#include <cstring>

namespace {

__attribute__((constructor)) void setEnvironment() {
    const char* mode = std::getenv("MODIFREQ_FP_MODE");
    if (mode == nullptr) {
        return;
    }
    if (std::strcmp(mode, "upward") == 0) {
        std::fesetround(FE_UPWARD);
    }
#if defined(__x86_64__) || defined(__i386__)
    if (std::strcmp(mode, "pc24") == 0) {
        unsigned short cw;
        __asm__ volatile("fnstcw %0" : "=m"(cw));
        cw = static_cast<unsigned short>(cw & ~0x300u);
        __asm__ volatile("fldcw %0" : : "m"(cw));
    }
    if (std::strcmp(mode, "ftz") == 0) {
        __builtin_ia32_ldmxcsr(__builtin_ia32_stmxcsr() | 0x8040u);
    }
#endif
}

}  // namespace

extern "C" int fesetenv(const fenv_t* env) noexcept {
    const char* mode = std::getenv("MODIFREQ_FP_MODE");
    if (mode != nullptr && std::strcmp(mode, "fesetenv-fails") == 0) {
        return 1;
    }
    using Fesetenv = int (*)(const fenv_t*);
    static const Fesetenv next = reinterpret_cast<Fesetenv>(dlsym(RTLD_NEXT, "fesetenv"));
    return next(env);
}
