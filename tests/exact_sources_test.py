"""The program's sources, compiled in a user's own build without the
project's CMake, give the exact bytes, refuse to compile, or refuse every
transform at run time, each with its reason.

usage: exact_sources_test.py SOURCE_DIR CXX...

For each compiler and each set of flags a user may well pick, either compiles
src/fourier/*.cpp with them (and tests/exactness_test.cpp, the caller, with
plain flags) and runs the exactness test, or compiles the whole program
(src/main, src/wavdata, src/fourier) with them and runs it, comparing its
output and file with the digests fixed from x86-64. The result must be exact,
or the compilation must stop at a check that names its fault, or (a build that
fuses the transforms' arithmetic) every transform must fail, with the line on
stderr that says why. Exits with 77 (ctest: skipped) when GoogleTest's
libraries cannot be linked.
"""
import concurrent.futures
import hashlib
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


class FailsAtRun:
    """Compiles, and every transform fails, stderr saying this."""

    def __init__(self, words):
        self.words = words


FUSED = FailsAtRun("fusionne ou reordonne leur arithmetique")

# What is built ("unit": the Fourier sources under the exactness test;
# "program": modifreq), the flags, and per compiler family what must happen:
# None, exact; a string, refused when compiling with these words; FailsAtRun.
# A family not named is not tried.
CASES = [
    ("unit", "-O2 -march=native", {"gcc": "-mno-fma", "clang": None}),
    ("unit", "-O3 -march=native -mno-fma -mno-fma4 -mno-avx512f", {"gcc": None, "clang": None}),
    ("unit", "-O3 -ffp-contract=fast", {"gcc": None, "clang": None}),
    ("unit", "-O2 -march=native -funsafe-math-optimizations", {"gcc": "relaxed IEEE", "clang": None}),
    ("unit", "-O2 -fassociative-math -fno-signed-zeros -fno-trapping-math -freciprocal-math",
     {"gcc": "relaxed IEEE", "clang": None}),
    ("unit", "-O2 -ffast-math", {"gcc": "fast-math", "clang": "fast-math"}),
    ("unit", "-O2 -fno-honor-nans", {"clang": None}),
    ("unit", "-O2 -fno-honor-infinities", {"clang": None}),
    ("unit", "-O2 -mlong-double-128", {"gcc": None, "clang": None}),
    # GCC's optimize pragma would turn the first back on, where the command
    # line left it off for want of -fno-signed-zeros -fno-trapping-math.
    ("unit", "-O2 -fassociative-math", {"gcc": None}),
    # Clang's -ffp-contract=fast outranks every pragma: the transforms fuse.
    ("unit", "-O3 -march=native -ffp-contract=fast", {"gcc": "-mno-fma", "clang": FUSED}),
    # The run's own synthesis is protected as the transforms are.
    ("program", "-O2 -funsafe-math-optimizations", {"gcc": "relaxed IEEE", "clang": None}),
    ("program", "-O2 -ffast-math -fno-finite-math-only", {"gcc": "relaxed IEEE", "clang": None}),
]
# SHA-256 of the run's standard output and file, from x86-64 (as run_test has them).
RUN_STDOUT = "f64e5619c62f6f74d8f835922f082d6a21aeecdbdd10ef1e5e8baf8363d31348"
RUN_FILE = "b8ea3c677a65ed9ce135db0ac7525b36d5183ce4b39fb792e84dee0403076298"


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
        includes = ["src/fourier/include", "src/wavdata/include"]
        return subprocess.run(
            [cxx, "-std=gnu++20", *flags.split(),
             *[f"-I{os.path.join(SOURCE, d)}" for d in includes], "-c", source, "-o", output],
            capture_output=True, text=True)

    def compile_all(self, cxx, flags, directories):
        """Objects of every source of the directories, and the compilers' refusals."""
        sources = [source for directory in directories
                   for source in sorted(glob.glob(os.path.join(SOURCE, directory, "*.cpp")))]
        objects = [os.path.join(self.scratch, os.path.basename(s) + ".o") for s in sources]
        # Side by side: a case's time is then about that of its largest source.
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda so: self.compile(cxx, flags, *so), zip(sources, objects)))
        return objects, [r.stderr for r in results if r.returncode != 0]

    def link(self, cxx, objects, program, flags="", libraries=()):
        link = subprocess.run([cxx, *flags.split(), *objects, *libraries, "-lpthread", "-o", program],
                              capture_output=True, text=True)
        self.assertEqual(link.returncode, 0, link.stderr)

    def run_unit(self, cxx, caller, objects, expected):
        program = os.path.join(self.scratch, "exactness")
        self.link(cxx, [caller, *objects], program, libraries=("-lgtest", "-lgtest_main"))
        run = subprocess.run([program, "--gtest_brief=1"], capture_output=True, text=True)
        if isinstance(expected, FailsAtRun):
            self.assertNotEqual(run.returncode, 0, "every transform should fail")
            self.assertIn("modifreq: ", run.stderr)
            self.assertIn(expected.words, run.stderr)
            self.assertEqual(len(run.stderr.splitlines()), 1, run.stderr)
        else:
            self.assertEqual(run.returncode, 0, run.stdout[-3000:] + run.stderr[-3000:])

    def run_program(self, cxx, flags, objects):
        program = os.path.join(self.scratch, "modifreq")
        self.link(cxx, objects, program, flags)
        cwd = tempfile.mkdtemp(dir=self.scratch)
        run = subprocess.run([program], cwd=cwd, capture_output=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(hashlib.sha256(run.stdout).hexdigest(), RUN_STDOUT)
        with open(os.path.join(cwd, "modifreq.WAV"), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), RUN_FILE)

    def test_each_build_is_exact_or_refused(self):
        for cxx in COMPILERS:
            kind = family(cxx)
            caller = os.path.join(self.scratch, f"caller-{kind}.o")
            result = self.compile(cxx, "-O2 -I " + os.path.join(SOURCE, "src/fourier"),
                                  os.path.join(SOURCE, "tests/exactness_test.cpp"), caller)
            self.assertEqual(result.returncode, 0, result.stderr)
            for what, flags, expectations in CASES:
                if kind not in expectations:
                    continue
                with self.subTest(cxx=cxx, what=what, flags=flags):
                    directories = ["src/fourier"]
                    if what == "program":
                        directories += ["src/wavdata", "src/main"]
                    objects, refusals = self.compile_all(cxx, flags, directories)
                    expected = expectations[kind]
                    if isinstance(expected, str):
                        self.assertTrue(refusals, "compiled, but should be refused")
                        for stderr in refusals:
                            self.assertIn("modifreq: ", stderr)
                            self.assertIn(expected, stderr)
                        continue
                    self.assertFalse(refusals, "\n".join(refusals))
                    if what == "unit":
                        self.run_unit(cxx, caller, objects, expected)
                    else:
                        self.run_program(cxx, flags, objects)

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
