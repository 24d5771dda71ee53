"""tools/plot.py renders every image of one run from the program's real output.

usage: plot_tool_test.py PATH_TO_MODIFREQ PATH_TO_PLOT_PY
Exits with SKIP (ctest reports the test as skipped) when gnuplot or sox is missing."""
import importlib.util
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
EXE, PLOT = (os.path.abspath(a) for a in sys.argv[1:3]) if len(sys.argv) == 3 else (None, None)
del sys.argv[1:]


def load_plot_module():
    found = importlib.util.spec_from_file_location("plot", PLOT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class PlotToolTest(unittest.TestCase):
    def test_every_image_is_a_png_of_a_sensible_size(self):
        plot = load_plot_module()
        with tempfile.TemporaryDirectory() as tmp:
            out = subprocess.run([sys.executable, PLOT, EXE, tmp], check=True,
                                 capture_output=True, text=True).stdout
            self.assertEqual(out.split(), [os.path.join(tmp, n) for n in plot.IMAGES])
            for name in plot.IMAGES:
                with self.subTest(image=name), open(os.path.join(tmp, name), "rb") as f:
                    head = f.read(24)
                    self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
                    width, height = struct.unpack(">II", head[16:24])
                    self.assertGreaterEqual(width, 600)
                    self.assertGreaterEqual(height, 400)


if __name__ == "__main__":
    if EXE is None:
        sys.exit("usage: plot_tool_test.py PATH_TO_MODIFREQ PATH_TO_PLOT_PY")
    missing = [t for t in ("gnuplot", "sox") if shutil.which(t) is None]
    if missing:
        print("SKIPPED: %s not installed (apt-get install gnuplot-nox sox)" % " ".join(missing))
        sys.exit(SKIP)
    unittest.main(verbosity=2)
