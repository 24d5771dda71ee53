"""The whole run against an independent model written with Python's own
complex arithmetic: same tone (libm's single-precision sine through ctypes),
a textbook radix-2 FFT, the same spectrum rewrite, the inverse by conjugation."""
import cmath
import ctypes
import ctypes.util
import math
import os
import struct
import subprocess
import sys
import tempfile
import unittest

EXE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
N = 131072
SAMPLES = 89600


def f32(x):
    return struct.unpack("f", struct.pack("f", x))[0]


def tone():
    libm = ctypes.CDLL(ctypes.util.find_library("m"))
    libm.sinf.restype = ctypes.c_float
    libm.sinf.argtypes = [ctypes.c_float]
    out = []
    for i in range(SAMPLES):
        t = f32(f32(i) / f32(22400.0))
        s = libm.sinf(f32(f32(2763.2) * t))
        out.append(int(f32(f32(1.0 + s) * 10.0)))
    return out


def fft(a):
    n = len(a)
    if n == 1:
        return a
    even, odd = fft(a[0::2]), fft(a[1::2])
    out = [0j] * n
    for k in range(n // 2):
        w = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k] = even[k] + w
        out[k + n // 2] = even[k] - w
    return out


class RunModelTest(unittest.TestCase):
    def test_printed_bins_and_samples_match_the_model(self):
        with tempfile.TemporaryDirectory() as tmp:
            printed = subprocess.run([EXE], cwd=tmp, check=True, capture_output=True).stdout
            with open(os.path.join(tmp, "modifreq.WAV"), "rb") as f:
                samples = f.read()[44:]

        spectrum = fft([complex(v, v) for v in tone()] + [0j] * (N - SAMPLES))
        values = printed.split(b' Save file: "')[0].split(b" ")
        self.assertEqual(len(values), SAMPLES // 2)
        for j, text in enumerate(values):
            # six decimals printed, plus the two transforms' different rounding
            self.assertAlmostEqual(float(text), spectrum[2 * j].real, delta=1e-6, msg=f"bin {2 * j}")

        modified = [0j] * N
        for i in range(0, SAMPLES, 2):
            modified[i] = modified[i + 1] = complex(spectrum[i].real, 0)
        inverse = [c.conjugate() / N for c in fft([c.conjugate() for c in modified])]
        for i in range(SAMPLES):
            r = inverse[i].real
            if abs(r - round(r)) < 1e-6:
                continue  # too close to an integer for the two roundings to agree
            self.assertEqual(samples[i], max(0, min(255, int(r))), msg=f"sample {i}")


if __name__ == "__main__":
    if EXE is None:
        sys.exit("usage: run_model_test.py PATH_TO_MODIFREQ")
    unittest.main(verbosity=2)
