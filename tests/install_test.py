"""`cmake --install` puts a working modifreq into the prefix's binary directory
and nothing else into the prefix.

usage: install_test.py CMAKE_COMMAND BUILD_DIR BINDIR   (BINDIR relative to the prefix)"""
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = sys.argv[1:4]
del sys.argv[1:]


class InstallTest(unittest.TestCase):
    def test_install_puts_only_the_program_into_bindir(self):
        cmake, build_dir, bindir = ARGS
        env = {k: v for k, v in os.environ.items() if k != "DESTDIR"}
        with tempfile.TemporaryDirectory() as prefix:
            subprocess.run([cmake, "--install", build_dir, "--prefix", prefix], check=True,
                           env=env, stdout=subprocess.DEVNULL)
            installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                               for d, _, files in os.walk(prefix) for f in files)
            program = os.path.join(bindir, "modifreq")
            self.assertEqual(installed, [program])
            self.assertTrue(os.access(os.path.join(prefix, program), os.X_OK))

            with tempfile.TemporaryDirectory() as run_dir:
                subprocess.run([os.path.join(prefix, program)], cwd=run_dir, check=True,
                               stdout=subprocess.DEVNULL)
                self.assertEqual(os.path.getsize(os.path.join(run_dir, "modifreq.WAV")), 89644)


if __name__ == "__main__":
    if len(ARGS) != 3:
        sys.exit("usage: install_test.py CMAKE_COMMAND BUILD_DIR BINDIR")
    unittest.main(verbosity=2)
