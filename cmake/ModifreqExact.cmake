# Floating-point flags for every target of this project, tests included: the
# compile options of one internal target, modifreq_exact, that each target
# links privately, and link options of each target's own (see
# modifreq_exact_flags below). The printed values and the WAV bytes depend on every
# rounding step, so these hold whatever the user or a parent project adds:
# CMake puts CMAKE_CXX_FLAGS and CMAKE_CXX_FLAGS_<CONFIG> (and a parent's
# directory options) before a target's own options on each command line, and
# of two opposite flags the last wins. What no flag can make exact (x87
# arithmetic, fast-math) is refused when compiling, by <modifreq/exact_float.h>.
# modifreq_exact stays out of the installed package: a program that only calls
# the compiled libraries may use any flags.
add_library(modifreq_exact INTERFACE)

# No a*b+c contracted into a fused multiply-add, which rounds once where the
# program's arithmetic rounds twice. Given to the link too, where -flto
# compiles the code once more.
target_compile_options(modifreq_exact INTERFACE -ffp-contract=off)
set(MODIFREQ_EXACT_LINK_OPTIONS -ffp-contract=off)

# GCC records -funsafe-math-optimizations, -fassociative-math,
# -freciprocal-math and -fno-signed-zeros in a macro, and <modifreq/exact_float.h>
# refuses them; clang records them nowhere, so they are undone here, and so
# are -fno-honor-nans and -fno-honor-infinities. Its -ffast-math is still
# refused, by the __FAST_MATH__ it defines. Clang before 14 has no
# -fno-approx-func: there -fno-fast-math's reset of it is all there is.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    target_compile_options(modifreq_exact INTERFACE -fno-associative-math -fno-reciprocal-math
                           -fsigned-zeros -fhonor-nans -fhonor-infinities)
    # At the link, -funsafe-math-optimizations adds start-up code that sets
    # flush-to-zero and denormals-are-zero for the whole program
    # (crtfastmath.o), whose own arithmetic outside the transforms would run
    # in it; the last of these flags decides.
    list(APPEND MODIFREQ_EXACT_LINK_OPTIONS -fno-unsafe-math-optimizations)
    include(CheckCXXCompilerFlag)
    check_cxx_compiler_flag(-fno-approx-func MODIFREQ_HAS_NO_APPROX_FUNC)
    if(MODIFREQ_HAS_NO_APPROX_FUNC)
        target_compile_options(modifreq_exact INTERFACE -fno-approx-func)
    endif()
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
# the target every file is compiled for, whatever -march says. Only the
# transforms' AVX-512 path turns AVX-512F on, in its function's target
# attribute; a test reads the built code for fused instructions
# (tests/no_fma_test.py).
if(MODIFREQ_X86)
    target_compile_options(modifreq_exact INTERFACE -mno-fma -mno-fma4 -mno-avx512f)
    list(APPEND MODIFREQ_EXACT_LINK_OPTIONS -mno-fma -mno-fma4 -mno-avx512f)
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
    target_compile_options(modifreq_exact INTERFACE -msse2 -mfpmath=sse)
endif()

# Gives modifreq_exact to a target. Privately: a static library passes a
# private dependency on only for the link, and modifreq_exact has no link
# options, so a parent project's targets get none of these flags, and the
# installed package does not name it (BUILD_INTERFACE).
function(modifreq_exact_flags target)
    target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:modifreq_exact>)
    target_link_options(${target} PRIVATE ${MODIFREQ_EXACT_LINK_OPTIONS})
endfunction()
