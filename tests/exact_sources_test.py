"""The Fourier unit's sources, compiled in a user's own build without the
project's CMake, give the exact bytes or refuse to compile.

usage: exact_sources_test.py list CXX...
       exact_sources_test.py caller SOURCE_DIR WORK_DIR CXX
       exact_sources_test.py case SOURCE_DIR WORK_DIR CXX FLAGS

CASES holds the sets of flags a user may well pick, each with what a build
with them must give per compiler family. `list` prints one line per compiler
and case of its family, "name|compiler|exact or refused|flags", from which
tests/CMakeLists.txt registers one CTest test each, so that they run side by
side. `case` compiles
src/fourier/*.cpp with the flags, links them with the caller
(tests/exactness_test.cpp, compiled with plain flags) and runs the exactness
test: it must pass, or the compilation must stop at a check that names its
fault. `caller` compiles the caller once per compiler into WORK_DIR, the
cases' fixture. Exits with 77 (ctest: skipped) when GoogleTest's libraries
cannot be linked.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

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


def case_name(flags):
    """The flags as a CTest name: "-O2 -march=native" is O2_march_native."""
    return "_".join(re.sub(r"[^A-Za-z0-9]+", "-", f.lstrip("-")).strip("-") for f in flags.split())


def compile_source(cxx, flags, source, output, source_dir):
    return subprocess.run(
        [cxx, "-std=gnu++20", *flags.split(), "-I", os.path.join(source_dir, "src/fourier/include"),
         "-c", source, "-o", output], capture_output=True, text=True)


def list_cases(compilers):
    """One line per test; a compiler met twice (c++ and g++ are often one) counts once."""
    seen, families = set(), []
    for cxx in compilers:
        real = os.path.realpath(shutil.which(cxx) or cxx)
        if real in seen:
            continue
        seen.add(real)
        kind = family(cxx)
        families.append(kind)
        label = kind if families.count(kind) == 1 else f"{kind}{families.count(kind)}"
        for flags, expected in CASES:
            if kind in expected:
                outcome = "exact" if expected[kind] is None else "refused"
                print(f"{label}.{case_name(flags)}|{cxx}|{outcome}|{flags}")


def caller_paths(work, cxx):
    """The caller's object for this compiler, or the file that says why there is none."""
    base = os.path.join(work, os.path.basename(os.path.realpath(shutil.which(cxx) or cxx)))
    return base + ".caller.o", base + ".no-gtest"


def build_caller(source_dir, work, cxx):
    obj, no_gtest = caller_paths(work, cxx)
    os.makedirs(work, exist_ok=True)
    for stale in (obj, no_gtest):
        if os.path.exists(stale):
            os.remove(stale)
    with tempfile.TemporaryDirectory(dir=work) as probe:
        main = os.path.join(probe, "m.cpp")
        with open(main, "w") as f:
            f.write("#include <gtest/gtest.h>\nTEST(A, B) {}\n")
        linked = subprocess.run([cxx, main, "-lgtest", "-lgtest_main", "-lpthread", "-o",
                                 os.path.join(probe, "m")], capture_output=True).returncode == 0
    if not linked:
        reason = "GoogleTest's libraries cannot be linked directly"
        with open(no_gtest, "w") as f:
            f.write(reason + "\n")
        print("SKIPPED: " + reason)
        return SKIP
    result = compile_source(cxx, "-O2 -I " + os.path.join(source_dir, "src/fourier"),
                            os.path.join(source_dir, "tests/exactness_test.cpp"), obj, source_dir)
    if result.returncode != 0:
        return failed(result.stderr)
    print(f"{cxx}: the caller compiled into {obj}")
    return 0


def failed(message):
    print("FAILED: " + message)
    return 1


def run_case(source_dir, work, cxx, flags):
    kind = family(cxx)
    expected = dict(CASES).get(flags, {})
    if kind not in expected:
        return failed(f"no case {flags!r} for {kind}")
    caller, no_gtest = caller_paths(work, cxx)
    if os.path.exists(no_gtest):
        with open(no_gtest) as f:
            print("SKIPPED: " + f.read().strip())
        return SKIP
    if not os.path.exists(caller):
        return failed(f"{caller} is missing: the caller's fixture test did not run")
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        objects, refusals = [], []
        for source in sorted(glob.glob(os.path.join(source_dir, "src/fourier/*.cpp"))):
            obj = os.path.join(scratch, os.path.basename(source) + ".o")
            result = compile_source(cxx, flags, source, obj, source_dir)
            if result.returncode != 0:
                refusals.append(result.stderr)
            objects.append(obj)
        reason = expected[kind]
        if reason is not None:
            if not refusals:
                return failed("compiled, but should be refused")
            for stderr in refusals:
                if "modifreq: " not in stderr or reason not in stderr:
                    return failed(f"refused without naming {reason!r}:\n{stderr}")
            print(f"{cxx} {flags}: refused, naming {reason!r}")
            return 0
        if refusals:
            return failed("\n".join(refusals))
        program = os.path.join(scratch, "exactness")
        link = subprocess.run([cxx, caller, *objects, "-lgtest", "-lgtest_main", "-lpthread",
                               "-o", program], capture_output=True, text=True)
        if link.returncode != 0:
            return failed(link.stderr)
        run = subprocess.run([program, "--gtest_brief=1"], capture_output=True, text=True)
        if run.returncode != 0:
            return failed(run.stdout[-3000:])
    print(f"{cxx} {flags}: exact")
    return 0


def main(args):
    if len(args) >= 2 and args[0] == "list":
        list_cases(args[1:])
        return 0
    if len(args) == 4 and args[0] == "caller":
        return build_caller(*args[1:])
    if len(args) == 5 and args[0] == "case":
        return run_case(*args[1:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
