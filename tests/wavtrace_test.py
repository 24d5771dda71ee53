"""wavtrace from the shell: the reader's trace per file, standard input, the line
it adds for a refused file, its options and exit statuses.

usage: wavtrace_test.py PATH_TO_WAVTRACE VERSION"""
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import wave

EXE = os.path.abspath(sys.argv[1]) if len(sys.argv) == 3 else None
VERSION = sys.argv[2] if len(sys.argv) == 3 else None
del sys.argv[1:]

USAGE = (b"usage: wavtrace [--] FILE...\n"
         b"       wavtrace -h | --help | --version\n")
HELP = USAGE + (
    b"Reads each canonical PCM WAV FILE (RIFF header, 16-byte \"fmt \" block, \"data\";\n"
    b"- for standard input) and prints the trace of its header fields on standard\n"
    b"output. A file in any other layout is refused, with a line on standard error\n"
    b"that says where it departs from the canonical one and what is found there.\n"
    b"Exit status: 0 when every file loaded, 1 when any did not, 2 for a usage error.\n")
REFUSED = rb"Erreur wavdata\.cpp L[0-9]+: le fichier n'est pas au format WAVE\n"
CANONICAL_ONLY = (b"; seul l'en-tete canonique de 44 octets est lu"
                  b" (RIFF, \"fmt \" de 16 octets, \"data\")\n")


def fmt_chunk(size=16, tag=1):
    body = struct.pack("<HHIIHH", tag, 1, 22400, 22400, 1, 8)
    if size == 40:  # WAVE_FORMAT_EXTENSIBLE: cbSize 22, valid bits, mask, PCM subformat
        body += struct.pack("<HHI", 22, 8, 4) + bytes.fromhex("0100000000001000800000aa00389b71")
    else:  # longer: zeros after the 16 bytes; shorter: the body cut to its size
        body = (body + bytes(max(0, size - 16)))[:size]
    return b"fmt " + struct.pack("<I", size) + body


def chunk(tag, body):
    return tag + struct.pack("<I", len(body)) + body + b"\0" * (len(body) % 2)


def riff(*chunks, tag=b"RIFF"):
    body = b"WAVE" + b"".join(chunks)
    return tag + struct.pack("<I", len(body)) + body


DATA = chunk(b"data", bytes(range(100)))
LIST = chunk(b"LIST", b"INFOISFT" + struct.pack("<I", 14) + b"Lavf59.27.100\0")

# Layouts the reader refuses, as other tools write them, and the line wavtrace adds.
REFUSALS = {
    "list.wav": (riff(fmt_chunk(), LIST, DATA),
                 b'octet 36: attendu DataBlocID "data", trouve le bloc "LIST" de 26 octets'),
    "fact.wav": (riff(fmt_chunk(), chunk(b"fact", struct.pack("<I", 100)), DATA),
                 b'octet 36: attendu DataBlocID "data", trouve le bloc "fact" de 4 octets'),
    "fmt18.wav": (riff(fmt_chunk(18), DATA), b"octet 16: attendu BlocSize 16, trouve 18"),
    # A 14-byte body (no BitsPerSample) puts the data tag two bytes early.
    "fmt14.wav": (riff(fmt_chunk(14), DATA), b"octet 16: attendu BlocSize 16, trouve 14"),
    "fmt40.wav": (riff(fmt_chunk(40, 0xFFFE), DATA),
                  b"octet 16: attendu BlocSize 16, trouve 40 (WAVE_FORMAT_EXTENSIBLE)"),
    "rf64.wav": (riff(chunk(b"ds64", bytes(28)), fmt_chunk(), DATA, tag=b"RF64"),
                 b'octet 0: attendu FileTypeBlocID "RIFF", trouve "RF64" (RIFF 64 bits)'),
    "rifx.wav": (riff(fmt_chunk(), DATA, tag=b"RIFX"),
                 b'octet 0: attendu FileTypeBlocID "RIFF", trouve "RIFX" (RIFF gros-boutiste)'),
    "avi.wav": (b"RIFF" + struct.pack("<I", 4) + b"AVI ",
                b'octet 8: attendu FileFormatID "WAVE", trouve "AVI "'),
    "junk.wav": (riff(chunk(b"JUNK", bytes(28)), fmt_chunk(), DATA),
                 b'octet 12: attendu FormatBlocID "fmt ", trouve le bloc "JUNK" de 28 octets'),
    "cut.wav": (riff(fmt_chunk(), DATA)[:30], b"octet 28: attendu BytePerSec (4 octets),"
                                              b" trouve la fin du fichier apres 30 octets"),
    "cut42.wav": (riff(fmt_chunk(), DATA)[:42], b"octet 40: attendu DataSize (4 octets),"
                                                b" trouve la fin du fichier apres 42 octets"),
    "empty.wav": (b"", b"octet 0: attendu FileTypeBlocID (4 octets),"
                       b" trouve la fin du fichier apres 0 octets"),
    # Bytes of the file reach the terminal escaped, never raw.
    "escape.wav": (b"\x1b[2J" + riff(fmt_chunk(), DATA)[4:],
                   b'octet 0: attendu FileTypeBlocID "RIFF", trouve "\\x1B[2J"'),
    "quote.wav": (riff(fmt_chunk(), chunk(b'\\"\x9b\x07', b""), DATA),
                  b'octet 36: attendu DataBlocID "data", trouve le bloc "\\\\\\"\\x9B\\x07"'
                  b" de 0 octets"),
}


class WavtraceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.good = cls.path("good.wav")
        # Python's wave module writes the canonical layout.
        with wave.open(cls.good, "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(1)
            w.setframerate(22400)
            w.writeframes(bytes(range(200)))
        with open(cls.good, "rb") as f:
            cls.good_bytes = f.read()
        with open(cls.path("-dash.wav"), "wb") as f:
            f.write(cls.good_bytes)
        for name, (content, _) in REFUSALS.items():
            with open(cls.path(name), "wb") as f:
                f.write(content)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def run_wavtrace(self, *args, stdin=None, input=None):
        # Relative names, so that the trace shows them as given.
        p = subprocess.run([EXE, *args], cwd=self.dir.name, stdin=stdin, input=input,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        return p.returncode, p.stdout, p.stderr

    def test_options_and_exit_statuses(self):
        cases = [
            # args, exit status, stdout, stderr
            ((), 2, b"", USAGE),
            (("--help",), 0, HELP, b""),
            (("-h",), 0, HELP, b""),
            (("--version",), 0, b"wavtrace (modifreq) %s\n" % VERSION.encode(), b""),
            (("-x", "good.wav"), 2, b"", b'wavtrace: option inconnue: "-x"\n' + USAGE),
            (("--help", "good.wav"), 2, b"", b'wavtrace: argument inattendu: "good.wav"\n' + USAGE),
            (("--version", "-h"), 2, b"", b'wavtrace: argument inattendu: "-h"\n' + USAGE),
            (("--\x1b[2J",), 2, b"", b'wavtrace: option inconnue: "--\\x1B[2J"\n' + USAGE),
            (("--",), 2, b"", USAGE),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                self.assertEqual(self.run_wavtrace(*args), (status, out, err))
        # Files: 0 when every one loaded, else 1; "--" ends the options.
        for args, status in [(("good.wav",), 0), (("good.wav", "good.wav"), 0),
                             (("good.wav", "missing.wav", "good.wav"), 1),
                             (("good.wav", "list.wav"), 1), (("--", "-dash.wav"), 0)]:
            with self.subTest(args=args):
                self.assertEqual(self.run_wavtrace(*args)[0], status)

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
        self.assertRegex(err, b"^" + REFUSED + b"wavtrace: ")
        _, both, _ = self.run_wavtrace("good.wav", "rifx.wav", "good.wav")
        self.assertEqual(both, one + bad + one)

    def test_a_refused_file_gets_loads_report_then_where_and_what(self):
        for name, (_, what) in REFUSALS.items():
            with self.subTest(name=name):
                status, _, err = self.run_wavtrace(name)
                self.assertEqual(status, 1)
                self.assertRegex(err, b"^" + REFUSED + re.escape(
                    b'wavtrace: "%s": ' % name.encode() + what + CANONICAL_ONLY) + b"$")

    def test_a_refused_pipe_is_not_read_again(self):
        # What follows the refused field is no header: a pipe (as `<(...)` gives one) or
        # a FIFO cannot be read from its start again, so wavtrace says no more than that,
        # and never waits for a writer that has gone.
        content = REFUSALS["list.wav"][0]
        line = b"refuse (pas un fichier ordinaire: la trace montre le champ refuse)"
        fifo = self.path("fifo.wav")
        os.mkfifo(fifo)
        def write():
            with open(fifo, "wb") as f:
                f.write(content)
        writer = threading.Thread(target=write)
        writer.start()
        p = subprocess.run([EXE, "fifo.wav"], cwd=self.dir.name, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=10)
        writer.join()
        os.unlink(fifo)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, b"^" + REFUSED + re.escape(
            b'wavtrace: "fifo.wav": ' + line + CANONICAL_ONLY) + b"$")
        r, w = os.pipe()
        try:
            os.write(w, content + bytes(1000))  # the writer still there, with more
            p = subprocess.run([EXE, "/dev/fd/%d" % r], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, pass_fds=(r,), timeout=10)
        finally:
            os.close(r)
            os.close(w)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, b"^" + REFUSED + re.escape(
            b'wavtrace: "/dev/fd/%d": ' % r + line + CANONICAL_ONLY) + b"$")

    def test_a_name_is_shown_escaped(self):
        # The same form in load's line and in wavtrace's: a name that spells an escape
        # out is shown apart from the name with the escaped byte, and UTF-8 stays.
        cases = [("\x1b[31m\"red\".wav", b'\\x1B[31m\\"red\\".wav'),
                 ("a\n.wav", b"a\\x0A.wav"),
                 ("a\\x0A.wav", b"a\\\\x0A.wav"),
                 ("caf\u00e9.wav", "caf\u00e9.wav".encode())]
        for name, shown in cases:
            with self.subTest(name=name):
                with open(self.path(name), "wb") as f:
                    f.write(REFUSALS["list.wav"][0])
                _, out, err = self.run_wavtrace(name)
                self.assertEqual(out.split(b"\n")[0], b'Load file: "%s"' % shown)
                what = REFUSALS["list.wav"][1]
                self.assertRegex(err, b"^" + REFUSED + re.escape(
                    b'wavtrace: "%s": ' % shown + what + CANONICAL_ONLY) + b"$")

    def test_a_file_that_cannot_be_opened_is_named_with_the_reason(self):
        status, _, err = self.run_wavtrace("missing.wav")
        self.assertEqual(status, 1)
        self.assertRegex(err, rb"^Erreur wavdata\.cpp L[0-9]+: ouverture du fichier\n"
                              rb'wavtrace: "missing\.wav": ouverture impossible: '
                              rb"No such file or directory\n$")

    def test_standard_input(self):
        _, expected, _ = self.run_wavtrace("good.wav")
        expected = expected.replace(b'"good.wav"', b'"/dev/stdin"')
        # A pipe, and a regular file as standard input; each "-" reads it all.
        self.assertEqual(self.run_wavtrace("-", input=self.good_bytes), (0, expected, b""))
        with open(self.good, "rb") as f:
            self.assertEqual(self.run_wavtrace("-", stdin=f), (0, expected, b""))
        _, good_file, _ = self.run_wavtrace("good.wav")
        self.assertEqual(self.run_wavtrace("-", "good.wav", "-", input=self.good_bytes),
                         (0, expected + good_file + expected, b""))
        # A regular file read part-way: what is left of it.
        with open(self.path("prefixed.wav"), "w+b") as f:
            f.write(b"0123456789" + self.good_bytes)
            f.seek(10)
            self.assertEqual(self.run_wavtrace("-", stdin=f), (0, expected, b""))
        # The line for a refused file calls it standard input.
        content, what = REFUSALS["list.wav"]
        status, _, err = self.run_wavtrace("-", input=content)
        self.assertEqual(status, 1)
        self.assertRegex(err, b"^" + REFUSED + re.escape(
            b"wavtrace: entree standard: " + what + CANONICAL_ONLY) + b"$")

    def test_a_refused_endless_stream_is_left_after_its_header(self):
        # However much the stream holds or its DataSize announces, a header the reader
        # refuses ends the reading after its 44 bytes, within a memory limit: the
        # copy's file size (RLIMIT_FSIZE) and the address space (RLIMIT_AS, which
        # AddressSanitizer's shadow memory does not fit). The pipe's writer stays, so
        # the stream never ends; what is still in it shows what wavtrace read.
        def memory_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
            if "ASAN_OPTIONS" not in os.environ:
                resource.setrlimit(resource.RLIMIT_AS, (256 << 20, 256 << 20))
        cases = [
            (b"\xff" * 44,
             b'octet 0: attendu FileTypeBlocID "RIFF", trouve "\\xFF\\xFF\\xFF\\xFF"'),
            (REFUSALS["rifx.wav"][0][:40] + b"\xff" * 4, REFUSALS["rifx.wav"][1]),
            (REFUSALS["list.wav"][0][:44], REFUSALS["list.wav"][1]),
        ]
        for header, what in cases:
            with self.subTest(header=header):
                r, w = os.pipe()
                try:
                    os.write(w, header + b"\xff" * 1000)
                    p = subprocess.run([EXE, "-"], stdin=r, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, preexec_fn=memory_limit,
                                       timeout=20)
                    os.set_blocking(r, False)
                    left = os.read(r, 2000)
                finally:
                    os.close(r)
                    os.close(w)
                self.assertEqual(len(left), 1000)
                self.assertEqual(p.returncode, 1)
                self.assertRegex(p.stderr, b"^" + REFUSED + re.escape(
                    b"wavtrace: entree standard: " + what + CANONICAL_ONLY) + b"$")

    def test_a_valid_stream_is_held_once(self):
        # The samples of a stream are held by load alone, as a file's would be: the
        # copy that stands for standard input holds the header and no sample (seen
        # through /proc while wavtrace waits for its output to be read), and load's
        # one array fits in the address space of a run without samples plus their size.
        size = 8 << 20
        def run(samples, limit=None):
            def limited():
                if limit is not None:
                    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
            stream = riff(fmt_chunk(), chunk(b"data", bytes(samples)))
            p = subprocess.Popen([EXE] + ["-"] * 100, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 preexec_fn=limited)
            def write():
                with p.stdin:
                    p.stdin.write(stream)
            writer = threading.Thread(target=write)
            writer.start()
            # The copy is made before the first trace; 100 traces fill the pipe.
            first = p.stdout.read(1)
            held = os.stat("/proc/%d/fd/0" % p.pid).st_blocks * 512
            with open("/proc/%d/status" % p.pid) as status:
                peak = int(re.search(r"VmPeak:\s*(\d+) kB", status.read()).group(1)) << 10
            out = first + p.stdout.read()
            err = p.stderr.read()
            writer.join()
            self.assertEqual((p.wait(), err), (0, b""))
            self.assertEqual(out.count(b"\nfile closed\n"), 100)
            return held, peak
        _, small_peak = run(0)
        held, _ = run(size)
        self.assertLess(held, 1 << 16)
        if "ASAN_OPTIONS" not in os.environ:
            run(size, limit=small_peak + size + size // 2)

    def test_a_directory_is_named_with_the_reason(self):
        os.mkdir(self.path("dir"))
        status, out, err = self.run_wavtrace("dir")
        self.assertEqual(status, 1)
        self.assertEqual(out, b'Load file: "dir"\n\n'
                              b"[Bloc de declaration d'un fichier au format WAVE]\n|\n")
        self.assertRegex(err, rb"^Erreur wavdata\.cpp L[0-9]+: lecture du fichier\n"
                              rb'wavtrace: "dir": illisible: Is a directory\n$')
        fd = os.open(self.path("dir"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            status, _, err = self.run_wavtrace("-", stdin=fd)
        finally:
            os.close(fd)
        self.assertEqual((status, err),
                         (1, b"wavtrace: entree standard: lecture impossible: Is a directory\n"))

    def test_closed_standard_input_is_reported(self):
        p = subprocess.run([EXE, "-", "good.wav"], cwd=self.dir.name, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, preexec_fn=lambda: os.close(0))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"wavtrace: entree standard: fermee: Bad file descriptor\n")
        self.assertTrue(p.stdout.startswith(b'Load file: "good.wav"\n'), p.stdout)

    def test_standard_input_that_cannot_be_held_is_reported(self):
        def small_file_limit():
            # As a shell gives it: the limit's signal ends the process unless it guards itself.
            signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        p = subprocess.run([EXE, "-", "good.wav"], cwd=self.dir.name,
                           input=riff(fmt_chunk(), chunk(b"data", bytes(100000))),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           preexec_fn=small_file_limit)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"wavtrace: entree standard: copie impossible: File too large\n")
        self.assertTrue(p.stdout.startswith(b'Load file: "good.wav"\n'), p.stdout)
        # An endless stream of zeros has no RIFF tag: it is left after its header.
        def small_file_limit_only():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
        with open("/dev/zero", "rb") as zeros:
            p = subprocess.run([EXE, "-"], cwd=self.dir.name, stdin=zeros, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, preexec_fn=small_file_limit_only,
                               timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn(b"le fichier n'est pas au format WAVE\n", p.stderr)
        self.assertNotIn(b"copie impossible", p.stderr)

    def test_a_closed_pipe_is_reported(self):
        names = ["good.wav"] * 2000
        p = subprocess.Popen([EXE, *names], cwd=self.dir.name, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        p.stdout.read(100)
        p.stdout.close()
        with p.stderr:
            err = p.stderr.read()
        self.assertEqual(p.wait(), 1)
        self.assertEqual(err, b"wavtrace: ecriture de la sortie standard impossible\n")

    def test_help_that_cannot_be_written_is_reported(self):
        with open("/dev/full", "wb") as full:
            p = subprocess.run([EXE, "--help"], stdout=full, stderr=subprocess.PIPE)
        self.assertEqual((p.returncode, p.stderr),
                         (1, b"wavtrace: ecriture de la sortie standard impossible\n"))


class ToolFilesTest(unittest.TestCase):
    """Files as sox and ffmpeg write them get the same lines as the handmade ones."""

    def check(self, command, what, after=()):
        with tempfile.TemporaryDirectory() as d:
            subprocess.run([*command, "made.wav", *after], cwd=d, check=True)
            p = subprocess.run([EXE, "made.wav"], cwd=d, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, b"^" + REFUSED + re.escape(
            b'wavtrace: "made.wav": ' + what + CANONICAL_ONLY) + b"$")

    @unittest.skipUnless(shutil.which("ffmpeg"), "ffmpeg is not installed (apt-get install ffmpeg)")
    def test_ffmpeg(self):
        ffmpeg = ["ffmpeg", "-v", "error", "-f", "lavfi",
                  "-i", "sine=frequency=440:sample_rate=22400:duration=0.05", "-c:a", "pcm_u8"]
        self.check(ffmpeg, REFUSALS["list.wav"][1])
        self.check(ffmpeg + ["-rf64", "always"], REFUSALS["rf64.wav"][1])

    @unittest.skipUnless(shutil.which("sox"), "sox is not installed (apt-get install sox)")
    def test_sox(self):
        sox = ["sox", "-n", "-r", "22400", "-c", "1"]
        tone = ["synth", "0.05", "sine", "440"]
        self.check(sox + ["-b", "32", "-e", "floating-point"], REFUSALS["fmt18.wav"][1], tone)
        self.check(sox + ["-b", "24"], REFUSALS["fmt40.wav"][1], tone)

    @unittest.skipUnless(shutil.which("sox"), "sox is not installed (apt-get install sox)")
    def test_sox_through_a_pipe(self):
        sox = subprocess.Popen(["sox", "-V1", "-n", "-r", "22400", "-b", "8", "-c", "1",
                                "-t", "wav", "-", "synth", "0.05", "sine", "440"],
                               stdout=subprocess.PIPE)
        p = subprocess.run([EXE, "-"], stdin=sox.stdout, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        sox.stdout.close()
        self.assertEqual(sox.wait(), 0)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertTrue(p.stdout.startswith(b'Load file: "/dev/stdin"\n'), p.stdout)
        self.assertIn(b"|    ->22400\n", p.stdout)


if __name__ == "__main__":
    if EXE is None:
        sys.exit(__doc__)
    unittest.main(verbosity=2)
