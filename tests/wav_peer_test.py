"""Python's standard wave module reads the file the program writes."""
import os
import subprocess
import sys
import tempfile
import unittest
import wave

EXE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None


class WavePeerTest(unittest.TestCase):
    def test_wave_module_reads_the_run_file(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([EXE], cwd=tmp, check=True, stdout=subprocess.DEVNULL)
            path = os.path.join(tmp, "modifreq.WAV")
            with wave.open(path, "rb") as w:
                self.assertEqual(w.getnchannels(), 1)
                self.assertEqual(w.getsampwidth(), 1)
                self.assertEqual(w.getframerate(), 22400)
                self.assertEqual(w.getnframes(), 89600)
                self.assertEqual(w.getcomptype(), "NONE")
                frames = w.readframes(w.getnframes())
            with open(path, "rb") as f:
                self.assertEqual(frames, f.read()[44:])


if __name__ == "__main__":
    if EXE is None:
        sys.exit("usage: wav_peer_test.py PATH_TO_MODIFREQ")
    unittest.main(verbosity=2)
