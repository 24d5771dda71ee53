"""wavtrace from the shell: the reader's trace per file, and its exit statuses.

usage: wavtrace_test.py PATH_TO_WAVTRACE"""
import os
import subprocess
import sys
import tempfile
import unittest
import wave

EXE = os.path.abspath(sys.argv[1]) if len(sys.argv) == 2 else None
del sys.argv[1:]
USAGE = b"usage: wavtrace [--] FILE...\n"


class WavtraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        d = cls.dir.name
        cls.good = os.path.join(d, "good.wav")
        with wave.open(cls.good, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(1)
            w.setframerate(22400)
            w.writeframes(bytes(range(200)))
        cls.rifx = os.path.join(d, "rifx.wav")
        with open(cls.good, "rb") as f, open(cls.rifx, "wb") as g:
            g.write(b"RIFX" + f.read()[4:])
        cls.dash = os.path.join(d, "-dash.wav")
        with open(cls.good, "rb") as f, open(cls.dash, "wb") as g:
            g.write(f.read())
        cls.missing = os.path.join(d, "missing.wav")

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_wavtrace(self, *args):
        # Relative names, so that the trace shows them as given.
        p = subprocess.run([EXE, *args], cwd=self.dir.name, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        return p.returncode, p.stdout, p.stderr

    def test_exit_statuses(self):
        cases = [
            # args, exit status, usage on stdout, usage on stderr, error lines on stderr
            ((), 2, False, True, 0),
            (("--help",), 0, True, False, 0),
            (("-h",), 0, True, False, 0),
            (("-x", "good.wav"), 2, False, True, 1),
            (("good.wav",), 0, False, False, 0),
            (("good.wav", "good.wav"), 0, False, False, 0),
            (("good.wav", "missing.wav", "good.wav"), 1, False, False, 1),
            (("rifx.wav",), 1, False, False, 1),
            (("--", "-dash.wav"), 0, False, False, 0),
        ]
        for args, status, usage_out, usage_err, errors in cases:
            with self.subTest(args=args):
                code, out, err = self.run_wavtrace(*args)
                self.assertEqual(code, status, err)
                self.assertEqual(out.startswith(USAGE), usage_out)
                self.assertEqual(USAGE in err, usage_err)
                reports = [l for l in err.splitlines() if l.startswith((b"Erreur ", b"wavtrace: "))]
                self.assertEqual(len(reports), errors, err)

    def test_each_file_gets_the_whole_trace_in_turn(self):
        _, one, _ = self.run_wavtrace("good.wav")
        self.assertTrue(one.startswith(b'Load file: "good.wav"\n\n'
                                       b"[Bloc de declaration d'un fichier au format WAVE]\n"), one)
        self.assertIn(b"|    ->22400\n", one)
        self.assertTrue(one.endswith(b"\nclose file\nfile closed\n"), one)
        _, bad, err = self.run_wavtrace("rifx.wav")
        self.assertEqual(bad, b'Load file: "rifx.wav"\n\n'
                              b"[Bloc de declaration d'un fichier au format WAVE]\n|\n"
                              b"| FileTypeBlocID  (4 octets) : Constante 'RIFF'\n|    ->RIFX\n|\n")
        self.assertRegex(err, rb"^Erreur wavdata\.cpp L[0-9]+: le fichier n'est pas au format WAVE\n$")
        _, both, _ = self.run_wavtrace("good.wav", "rifx.wav", "good.wav")
        self.assertEqual(both, one + bad + one)

    def test_a_closed_pipe_is_reported(self):
        names = ["good.wav"] * 2000
        p = subprocess.Popen([EXE, *names], cwd=self.dir.name, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdout.read(100)
        p.stdout.close()
        err = p.stderr.read()
        self.assertEqual(p.wait(), 1)
        self.assertEqual(err, b"wavtrace: ecriture de la sortie standard impossible\n")


if __name__ == "__main__":
    if EXE is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
