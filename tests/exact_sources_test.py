"""The program's sources, compiled in a user's own build without the
project's CMake, give the exact bytes, refuse to compile, or refuse every
transform at run time, each with its reason.

usage: exact_sources_test.py list CXX...
       exact_sources_test.py caller SOURCE_DIR WORK_DIR CXX
       exact_sources_test.py case SOURCE_DIR WORK_DIR CXX unit|program FLAGS

CASES holds what is built and the sets of flags a user may well pick, each
with what a build with them must give per compiler family. `list` prints one
line per compiler and case of its family,
"name|compiler|outcome|cost|what|flags", from which tests/CMakeLists.txt
registers one CTest test each, so that they run side by side, the costliest
first. `case` compiles src/fourier/*.cpp with the flags, links
them with the caller (tests/exactness_test.cpp, compiled with plain flags)
and runs the exactness test ("unit"), or compiles the whole program
(src/main, src/wavdata, src/fourier) with them and runs it, comparing its
output and file with the digests fixed from x86-64 ("program"). The result
must be exact, or the compilation must stop at a check that names its fault,
or (a build that fuses the transforms' arithmetic) every transform must fail,
with the line on stderr that says why. `caller` compiles the caller once per
compiler into WORK_DIR, the cases' fixture, and clears the Fourier objects
that compiler's cases left there: the cases whose Fourier sources get the same
flags (a "unit" case and a "program" case) compile them once and share them,
the second waiting for the first. Exits with 77 (ctest: skipped) when
GoogleTest's libraries cannot be linked.
"""
import concurrent.futures
import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile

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
    # A fused program prints no value and writes no file, saying why.
    ("program", "-O3 -march=native -ffp-contract=fast", {"clang": FUSED}),
]
# SHA-256 of the run's standard output and file, from x86-64 (as run_test has them).
RUN_STDOUT = "f64e5619c62f6f74d8f835922f082d6a21aeecdbdd10ef1e5e8baf8363d31348"
RUN_FILE = "b8ea3c677a65ed9ce135db0ac7525b36d5183ce4b39fb792e84dee0403076298"


def family(cxx):
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    return "clang" if "clang" in version else "gcc"


def case_name(flags):
    """The flags as a CTest name: "-O2 -march=native" is O2_march_native."""
    return "_".join(re.sub(r"[^A-Za-z0-9]+", "-", f.lstrip("-")).strip("-") for f in flags.split())


def compile_source(cxx, flags, source, output, source_dir):
    """Compiles source into output; with output None, only as far as a refusal
    can stop it (-fsyntax-only: the checks are the preprocessor's)."""
    includes = ["src/fourier/include", "src/wavdata/include"]
    target = ["-fsyntax-only"] if output is None else ["-c", "-o", output]
    return subprocess.run(
        [cxx, "-std=gnu++20", *flags.split(),
         *[f"-I{os.path.join(source_dir, d)}" for d in includes], *target, source],
        capture_output=True, text=True)


def case_cost(kind, what, outcome):
    """About the CPU seconds a case takes here, its CTest COST: a fresh build
    tree, which has no times of its own yet, starts the costliest first. GCC
    takes half as long again as clang over the Fourier sources; a refusal
    stops within the headers."""
    if outcome == "refused":
        return 2 if what == "program" else 1
    if what == "program":
        return 11
    return 9 if kind == "gcc" else 6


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
        for what, flags, expected in CASES:
            if kind in expected:
                outcome = ("exact" if expected[kind] is None else
                           "refused" if isinstance(expected[kind], str) else "fails")
                name = case_name(flags) if what == "unit" else f"{what}.{case_name(flags)}"
                cost = case_cost(kind, what, outcome)
                print(f"{label}.{name}|{cxx}|{outcome}|{cost}|{what}|{flags}")


def compiler_base(work, cxx):
    return os.path.join(work, os.path.basename(os.path.realpath(shutil.which(cxx) or cxx)))


def caller_paths(work, cxx):
    """The caller's object for this compiler, or the file that says why there is none."""
    base = compiler_base(work, cxx)
    return base + ".caller.o", base + ".no-gtest"


def shared_fourier_dir(work, cxx):
    """Where this compiler's cases keep the Fourier objects of each set of flags."""
    return compiler_base(work, cxx) + ".fourier"


def build_caller(source_dir, work, cxx):
    obj, no_gtest = caller_paths(work, cxx)
    os.makedirs(work, exist_ok=True)
    for stale in (obj, no_gtest):
        if os.path.exists(stale):
            os.remove(stale)
    # Objects of an earlier run may be of other sources.
    shutil.rmtree(shared_fourier_dir(work, cxx), ignore_errors=True)
    # The header found and the libraries linked, gtest_main's main pulling in
    # the rest: parsing <gtest/gtest.h> for a probe would cost as much as the
    # caller's own compilation.
    with tempfile.TemporaryDirectory(dir=work) as probe:
        main = os.path.join(probe, "m.cpp")
        with open(main, "w") as f:
            f.write("#if !__has_include(<gtest/gtest.h>)\n#error no <gtest/gtest.h>\n#endif\n")
        linked = subprocess.run([cxx, main, "-lgtest_main", "-lgtest", "-lpthread", "-o",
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


def sources_of(directories, source_dir):
    return [source for directory in directories
            for source in sorted(glob.glob(os.path.join(source_dir, directory, "*.cpp")))]


def compile_all(cxx, flags, sources, scratch, source_dir, syntax_only=False):
    """Objects of the sources in scratch (none with syntax_only), and the
    compilers' refusals."""
    objects = [None if syntax_only else os.path.join(scratch, os.path.basename(s) + ".o")
               for s in sources]
    # Two at a time: a case then takes about as long as its largest source,
    # fourier.cpp, while CTest runs other cases beside it; four at a time
    # crowded the cores, the cases together taking about 15% more CPU and wall
    # time (CTest -j2 on two CPUs).
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        results = list(pool.map(lambda so: compile_source(cxx, flags, *so, source_dir),
                                zip(sources, objects)))
    return objects, [r.stderr for r in results if r.returncode != 0]


def compile_fourier(cxx, flags, work, source_dir, scratch):
    """The Fourier unit's objects with these flags, compiled by the first case
    that asks (the others wait for it under the lock), and the refusals."""
    shared = shared_fourier_dir(work, cxx)
    os.makedirs(shared, exist_ok=True)
    key = os.path.join(shared, hashlib.sha256(flags.encode()).hexdigest()[:16])
    sources = sources_of(["src/fourier"], source_dir)
    with open(key + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.isdir(key):
            return [os.path.join(key, os.path.basename(s) + ".o") for s in sources], []
        objects, refusals = compile_all(cxx, flags, sources, scratch, source_dir)
        if refusals:
            return objects, refusals
        shutil.rmtree(key + ".new", ignore_errors=True)  # a case stopped while copying
        os.mkdir(key + ".new")
        for obj in objects:
            shutil.copy(obj, key + ".new")
        os.rename(key + ".new", key)
        return objects, []


def run_unit(cxx, caller, objects, expected, scratch):
    program = os.path.join(scratch, "exactness")
    link = subprocess.run([cxx, caller, *objects, "-lgtest", "-lgtest_main", "-lpthread",
                           "-o", program], capture_output=True, text=True)
    if link.returncode != 0:
        return failed(link.stderr)
    run = subprocess.run([program, "--gtest_brief=1"], capture_output=True, text=True)
    if isinstance(expected, FailsAtRun):
        if run.returncode == 0:
            return failed("every transform should fail")
        if "modifreq: " not in run.stderr or expected.words not in run.stderr or \
                len(run.stderr.splitlines()) != 1:
            return failed(f"not the one line naming {expected.words!r}:\n{run.stderr}")
        return 0
    return 0 if run.returncode == 0 else failed(run.stdout[-3000:] + run.stderr[-3000:])


def run_program(cxx, flags, objects, expected, scratch):
    program = os.path.join(scratch, "modifreq")
    link = subprocess.run([cxx, *flags.split(), *objects, "-lpthread", "-o", program],
                          capture_output=True, text=True)
    if link.returncode != 0:
        return failed(link.stderr)
    cwd = tempfile.mkdtemp(dir=scratch)
    run = subprocess.run([program], cwd=cwd, capture_output=True)
    if isinstance(expected, FailsAtRun):
        stderr = run.stderr.decode(errors="replace")
        if run.returncode != 1 or expected.words not in stderr or "calcul inexact" not in stderr \
                or run.stdout or os.listdir(cwd):
            return failed(f"status {run.returncode}, {len(run.stdout)} bytes out, "
                          f"files {os.listdir(cwd)}, stderr:\n{stderr}")
        return 0
    if run.returncode != 0:
        return failed(run.stderr.decode(errors="replace"))
    if hashlib.sha256(run.stdout).hexdigest() != RUN_STDOUT:
        return failed("standard output differs from x86-64's")
    with open(os.path.join(cwd, "modifreq.WAV"), "rb") as f:
        if hashlib.sha256(f.read()).hexdigest() != RUN_FILE:
            return failed("modifreq.WAV differs from x86-64's")
    return 0


def run_case(source_dir, work, cxx, what, flags):
    kind = family(cxx)
    expected = {(w, f): e for w, f, e in CASES}.get((what, flags), {})
    if kind not in expected:
        return failed(f"no case {what} {flags!r} for {kind}")
    caller, no_gtest = caller_paths(work, cxx)
    if os.path.exists(no_gtest):
        with open(no_gtest) as f:
            print("SKIPPED: " + f.read().strip())
        return SKIP
    if not os.path.exists(caller):
        return failed(f"{caller} is missing: the caller's fixture test did not run")
    directories = ["src/fourier"] + (["src/wavdata", "src/main"] if what == "program" else [])
    reason = expected[kind]
    # A refusal is the first error of a source: GCC would otherwise compile the
    # whole of it after an #error, only to throw the result away. Nothing of a
    # build that must be refused is generated: the sources that do not refuse
    # (the WAV unit's) are only parsed.
    refused = isinstance(reason, str)
    with tempfile.TemporaryDirectory(dir=work) as scratch:
        if refused:
            objects, refusals = compile_all(cxx, flags + " -Wfatal-errors",
                                            sources_of(directories, source_dir), scratch,
                                            source_dir, syntax_only=True)
        else:
            # The program's own sources first: a case sharing the Fourier
            # objects may be compiling them meanwhile.
            more, refusals = compile_all(cxx, flags, sources_of(directories[1:], source_dir),
                                         scratch, source_dir)
            if not refusals:
                objects, refusals = compile_fourier(cxx, flags, work, source_dir, scratch)
                objects += more
        if refused:
            if not refusals:
                return failed("compiled, but should be refused")
            for stderr in refusals:
                if "modifreq: " not in stderr or reason not in stderr:
                    return failed(f"refused without naming {reason!r}:\n{stderr}")
            print(f"{cxx} {what} {flags}: refused, naming {reason!r}")
            return 0
        if refusals:
            return failed("\n".join(refusals))
        status = (run_unit(cxx, caller, objects, reason, scratch) if what == "unit" else
                  run_program(cxx, flags, objects, reason, scratch))
        if status != 0:
            return status
    print(f"{cxx} {what} {flags}: " + ("exact" if reason is None else "every transform refused"))
    return 0


def main(args):
    if len(args) >= 2 and args[0] == "list":
        list_cases(args[1:])
        return 0
    if len(args) == 4 and args[0] == "caller":
        return build_caller(*args[1:])
    if len(args) == 6 and args[0] == "case":
        return run_case(*args[1:])
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
