"""The transforms' choice of processor path, seen from outside.

usage: fourier_path_test.py EXACTNESS_TEST FOURIER_TEST emulator|no-emulator

An unknown MODIFREQ_FOURIER_PATH is reported once on stderr, naming the
accepted values, and the transforms still give x86-64's digests. On a
processor without AVX (qemu-x86_64 -cpu Nehalem, where qemu-user is
installed) the plain path runs and executes no AVX instruction: a dispatch
that swapped the plain and AVX code dies there with SIGILL.
"""
import os
import shutil
import subprocess
import sys
import unittest

EXACTNESS, FOURIER, EMULATION = sys.argv[1:4] if len(sys.argv) == 4 else (None, None, None)
del sys.argv[1:]
WARNING = ("modifreq: MODIFREQ_FOURIER_PATH inconnu (valeurs acceptees : plain, avx, avx512) ; "
           "les transformees prennent la meilleure voie du processeur\n")


def run(program, value, *args, emulator=()):
    env = dict(os.environ)
    env.pop("MODIFREQ_FOURIER_PATH", None)
    if value is not None:
        env["MODIFREQ_FOURIER_PATH"] = value
    return subprocess.run([*emulator, program, "--gtest_brief=1", *args], env=env,
                          capture_output=True, text=True)


class PathTest(unittest.TestCase):
    def test_an_unknown_name_is_reported_once_and_the_results_stay_exact(self):
        for value in ("avx1024", "AVX", "", "plain ", None, "plain", "avx", "avx512"):
            with self.subTest(value=value):
                p = run(EXACTNESS, value, "--gtest_filter=Digests.*:FusedMultiplyAdd.*")
                self.assertEqual(p.returncode, 0, p.stdout[-2000:])
                known = value is None or value in ("plain", "avx", "avx512")
                self.assertEqual(p.stderr, "" if known else WARNING)

    def test_a_processor_without_avx_runs_the_plain_path(self):
        if EMULATION != "emulator":
            self.skipTest("a sanitizer's build: qemu cannot map its shadow memory")
        qemu = shutil.which("qemu-x86_64")
        if qemu is None:
            self.skipTest("qemu-x86_64 not installed (apt-get install qemu-user)")
        # The known-answer check runs the path at every size with code of its own.
        p = run(FOURIER, None, "--gtest_filter=Dispatch.*", emulator=(qemu, "-cpu", "Nehalem"))
        self.assertEqual(p.returncode, 0, p.stdout[-2000:] + p.stderr[-2000:])


if __name__ == "__main__":
    if EXACTNESS is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
