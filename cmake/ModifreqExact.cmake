# Floating-point flags for every target of this project, tests included. The
# printed values and the WAV bytes depend on every rounding step, so these hold
# whatever the user or a parent project adds: CMake puts CMAKE_CXX_FLAGS and
# CMAKE_CXX_FLAGS_<CONFIG> (and a parent's directory options) before these
# options on each command line, and of two -ffp-contract flags the last wins.
# What no flag can make exact (x87 arithmetic, fast-math, a short long double)
# is refused when compiling, by <modifreq/exact_float.h>.

# No a*b+c contracted into a fused multiply-add, which rounds once where the
# program's arithmetic rounds twice. Given to the link too, where -flto
# compiles the code once more.
add_compile_options(-ffp-contract=off)
add_link_options(-ffp-contract=off)

# GCC records -funsafe-math-optimizations, -fassociative-math,
# -freciprocal-math and -fno-signed-zeros in a macro, and <modifreq/exact_float.h>
# refuses them; clang records them nowhere, so they are undone here. Its
# -ffast-math is still refused, by the -ffinite-math-only it leaves on.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    add_compile_options(-fno-associative-math -fno-reciprocal-math -fsigned-zeros
                        -fno-approx-func)
endif()

# The compiler's target, as the user's flags make it.
include(CheckCXXSourceCompiles)
check_cxx_source_compiles([[
#if !defined(__x86_64__) && !defined(__i386__)
#error "not x86"
#endif
int main() { return 0; }
]] MODIFREQ_X86)

# GCC's vectorizer still fuses a multiply and an add-subtract into
# vfmaddsub/vfmsubadd under -ffp-contract=off when the target has fused
# multiply-adds (-mfma, -march=native on most processors since 2013): on x86
# the instruction sets that bring them (FMA, FMA4, AVX-512) are kept out of
# this project's code altogether.
if(MODIFREQ_X86)
    add_compile_options(-mno-fma -mno-fma4 -mno-avx512f)
    add_link_options(-mno-fma -mno-fma4 -mno-avx512f)
endif()

# 32-bit x86 compilers do float and double arithmetic on the x87 unit, in 80-bit
# registers, unless told otherwise: with SSE2 arithmetic (any processor since
# the Pentium 4) the results are those of every other platform.
check_cxx_source_compiles([[
#include <cfloat>
#if !defined(__i386__) || FLT_EVAL_METHOD == 0
#error "not x87 arithmetic"
#endif
int main() { return 0; }
]] MODIFREQ_X87_ARITHMETIC)
if(MODIFREQ_X87_ARITHMETIC)
    message(STATUS "modifreq: 32-bit x86, building with SSE2 arithmetic (-msse2 -mfpmath=sse)")
    add_compile_options(-msse2 -mfpmath=sse)
endif()
