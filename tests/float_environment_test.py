"""A floating-point environment set before main changes no bit.

usage: float_environment_test.py MODIFREQ EXACTNESS_TEST PRELOAD_LIBRARY

Each mode of the preloaded library (rounding upward, x87 precision of 24
bits, flush-to-zero with denormals-are-zero) is set before main: modifreq,
which resets its environment, prints and writes what it does without one;
the transforms give x86-64's digests under each, a caller's environment
being no concern of theirs (tested in-process by exactness_test too). Where
the program cannot reset its environment (fesetenv fails), it refuses to run.
"""
import os
import subprocess
import sys
import tempfile
import unittest

MODIFREQ, EXACTNESS, PRELOAD = sys.argv[1:4] if len(sys.argv) == 4 else (None, None, None)
del sys.argv[1:]


def run_modifreq(mode):
    env = dict(os.environ)
    if mode is not None:
        env.update(LD_PRELOAD=PRELOAD, MODIFREQ_FP_MODE=mode)
    with tempfile.TemporaryDirectory(prefix="modifreq-fpenv-") as cwd:
        p = subprocess.run([MODIFREQ], cwd=cwd, env=env, capture_output=True)
        path = os.path.join(cwd, "modifreq.WAV")
        wav = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                wav = f.read()
    return p.returncode, p.stdout, p.stderr, wav


class EnvironmentBeforeMain(unittest.TestCase):
    def test_the_program_resets_it(self):
        plain = run_modifreq(None)
        self.assertEqual(plain[0], 0, plain[2])
        for mode in ("upward", "pc24", "ftz"):
            with self.subTest(mode=mode):
                self.assertEqual(run_modifreq(mode), plain)

    def test_the_program_refuses_to_run_where_it_cannot_reset_it(self):
        status, out, err, wav = run_modifreq("fesetenv-fails")
        self.assertEqual((status, out, wav), (1, b"", None))
        self.assertIn(b"modifreq: environnement flottant", err)

    def test_the_transforms_serve_every_caller(self):
        for mode in ("pc24", "upward", "ftz"):
            with self.subTest(mode=mode):
                env = dict(os.environ, LD_PRELOAD=PRELOAD, MODIFREQ_FP_MODE=mode)
                # The twiddle tables too, which one of the Digests tests builds
                # through the unit's private call.
                p = subprocess.run([EXACTNESS, "--gtest_filter=Digests.*:FusedMultiplyAdd.*"],
                                   env=env, capture_output=True, text=True)
                self.assertEqual(p.returncode, 0, p.stdout[-2000:])


if __name__ == "__main__":
    if MODIFREQ is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
