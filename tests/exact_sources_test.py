"""The Fourier unit's sources, compiled in a user's own build without the
project's CMake, give the exact bytes or refuse to compile.

usage: exact_sources_test.py SOURCE_DIR CXX...

For each compiler and each set of flags a user may well pick, compiles
src/fourier/*.cpp with them (and tests/exactness_test.cpp, the caller, with
plain flags), then runs the exactness test: it must pass, or the compilation
must stop at a check that names its fault. Exits with 77 (ctest: skipped)
when GoogleTest's libraries cannot be linked.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE, COMPILERS = (sys.argv[1], sys.argv[2:]) if len(sys.argv) > 2 else (None, [])
COMPILERS = [c for i, c in enumerate(COMPILERS)
             if os.path.realpath(shutil.which(c) or c) not in
             [os.path.realpath(shutil.which(d) or d) for d in COMPILERS[:i]]]
del sys.argv[1:]
SKIP = 77

# flags, and the words a refusal must contain, per compiler family (None: must be exact).
CASES = [
    ("-O2 -march=native", {"gcc": "-mno-fma", "clang": None}),
    ("-O3 -march=native -mno-fma -mno-fma4 -mno-avx512f", {"gcc": None, "clang": None}),
    ("-O3 -ffp-contract=fast", {"gcc": None, "clang": None}),
    ("-O2 -march=native -funsafe-math-optimizations", {"gcc": "relaxed IEEE", "clang": None}),
    ("-O2 -fassociative-math -fno-signed-zeros -fno-trapping-math -freciprocal-math",
     {"gcc": "relaxed IEEE", "clang": None}),
    ("-O2 -ffast-math", {"gcc": "fast-math", "clang": "fast-math"}),
    ("-O2 -fno-honor-nans", {"clang": None}),
    ("-O2 -fno-honor-infinities", {"clang": None}),
    ("-O2 -mlong-double-128", {"gcc": None, "clang": None}),
]


def family(cxx):
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    return "clang" if "clang" in version else "gcc"


class SourcesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="modifreq-sources-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def compile(self, cxx, flags, source, output):
        return subprocess.run(
            [cxx, "-std=gnu++20", *flags.split(), "-I", os.path.join(SOURCE, "src/fourier/include"),
             "-c", source, "-o", output], capture_output=True, text=True)

    def test_each_build_is_exact_or_refused(self):
        for cxx in COMPILERS:
            kind = family(cxx)
            caller = os.path.join(self.scratch, f"caller-{kind}.o")
            result = self.compile(cxx, "-O2 -I " + os.path.join(SOURCE, "src/fourier"),
                                  os.path.join(SOURCE, "tests/exactness_test.cpp"), caller)
            self.assertEqual(result.returncode, 0, result.stderr)
            for flags, expected in CASES:
                if kind not in expected:
                    continue
                with self.subTest(cxx=cxx, flags=flags):
                    objects, refusals = [], []
                    for source in sorted(glob.glob(os.path.join(SOURCE, "src/fourier/*.cpp"))):
                        obj = os.path.join(self.scratch, os.path.basename(source) + ".o")
                        result = self.compile(cxx, flags, source, obj)
                        if result.returncode != 0:
                            refusals.append(result.stderr)
                        objects.append(obj)
                    reason = expected[kind]
                    if reason is not None:
                        self.assertTrue(refusals, "compiled, but should be refused")
                        for stderr in refusals:
                            self.assertIn("modifreq: ", stderr)
                            self.assertIn(reason, stderr)
                        continue
                    self.assertFalse(refusals, "\n".join(refusals))
                    program = os.path.join(self.scratch, "exactness")
                    link = subprocess.run([cxx, caller, *objects, "-lgtest", "-lgtest_main",
                                           "-lpthread", "-o", program],
                                          capture_output=True, text=True)
                    self.assertEqual(link.returncode, 0, link.stderr)
                    run = subprocess.run([program, "--gtest_brief=1"], capture_output=True, text=True)
                    self.assertEqual(run.returncode, 0, run.stdout[-3000:])


if __name__ == "__main__":
    if SOURCE is None:
        sys.exit("usage: exact_sources_test.py SOURCE_DIR CXX...")
    probe = tempfile.mkdtemp(prefix="modifreq-gtest-")
    main = os.path.join(probe, "m.cpp")
    with open(main, "w") as f:
        f.write("#include <gtest/gtest.h>\nTEST(A, B) {}\n")
    linked = subprocess.run([COMPILERS[0], main, "-lgtest", "-lgtest_main", "-lpthread", "-o",
                             os.path.join(probe, "m")], capture_output=True).returncode == 0
    shutil.rmtree(probe, ignore_errors=True)
    if not linked:
        print("GoogleTest's libraries cannot be linked directly: skipped")
        sys.exit(SKIP)
    unittest.main(verbosity=2)
