"""Builds that cannot give the exact results are refused when compiling.

Preprocesses a file that includes <modifreq/exact_float.h> with the compiler of
the build under test and flags a user may add; each must either pass or stop
at the check that names its fault. The x87 case of 32-bit x86 needs the
compiler's 32-bit libraries (g++-multilib) and is skipped without them.
"""
import subprocess
import sys
import unittest

CXX, INCLUDE = (sys.argv.pop(1), sys.argv.pop(1)) if len(sys.argv) > 2 else (None, None)

NO_MACRO = "clang tells these options by no macro: the CMake build undoes them instead"
# flags, the words the refusal must contain (None: the build must pass), and
# why the case does not apply to clang, if it does not.
CASES = [
    ("", None, None),
    ("-O3 -march=native -mfma", None, None),
    ("-D_FORTIFY_SOURCE=2 -O2 -fstack-protector-strong", None, None),
    ("-ffp-contract=fast", None, None),  # the build's own -ffp-contract=off comes last
    ("-ffast-math", "fast-math", None),
    ("-Ofast", "fast-math", None),
    ("-ffinite-math-only", "fast-math", None),
    ("-funsafe-math-optimizations", "relaxed IEEE", NO_MACRO),
    ("-fassociative-math -fno-signed-zeros -fno-trapping-math", "relaxed IEEE", NO_MACRO),
    ("-freciprocal-math", "relaxed IEEE", NO_MACRO),
    ("-mfpmath=387", "wider format", "clang itself refuses -mfpmath=387 on x86-64"),
    ("-mlong-double-64", None, None),  # nothing computes in long double
    ("-mlong-double-128", None, None),
    ("-m32", "wider format", None),
    ("-m32 -msse2 -mfpmath=sse", None, None),
]


def preprocess(flags, header="exact_float.h"):
    return subprocess.run(
        [CXX, "-std=c++20", "-E", "-o", "/dev/null", "-I", INCLUDE, *flags.split(), "-x", "c++", "-"],
        input=f"#include <modifreq/{header}>\n", capture_output=True, text=True)


class RefusalTest(unittest.TestCase):
    def test_each_build_passes_or_is_refused_with_its_reason(self):
        version = subprocess.run([CXX, "--version"], capture_output=True, text=True).stdout
        has_m32 = subprocess.run([CXX, "-m32", "-E", "-o", "/dev/null", "-x", "c++", "-"],
                                 input=b"#include <cfloat>\n", capture_output=True).returncode == 0
        for flags, reason, not_clang in CASES:
            with self.subTest(flags=flags):
                if not_clang and "clang" in version:
                    self.skipTest(not_clang)
                if "-m32" in flags and not has_m32:
                    self.skipTest("no 32-bit libraries for this compiler (g++-multilib)")
                result = preprocess(flags)
                if reason is None:
                    self.assertEqual(result.returncode, 0, result.stderr)
                else:
                    self.assertNotEqual(result.returncode, 0)
                    self.assertIn("modifreq: ", result.stderr)
                    self.assertIn(reason, result.stderr)

    def test_a_caller_of_the_compiled_transforms_may_use_any_flags(self):
        for flags in ("-ffast-math", "-Ofast", "-funsafe-math-optimizations"):
            with self.subTest(flags=flags):
                result = preprocess(flags, "fourier.h")
                self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    if CXX is None:
        sys.exit("usage: exact_float_test.py CXX_COMPILER FOURIER_INCLUDE_DIR")
    unittest.main(verbosity=2)
