"""Audio tools people already use read the file the program writes, with the
right format and exactly its sample bytes, and without a complaint.

usage: audio_tools_test.py PATH_TO_MODIFREQ TOOL     TOOL: sox, ffmpeg or sndfile

Each TOOL is one ctest test. When one of its programs is not installed the
script says so and exits with SKIP (ctest reports the test as skipped).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
HEADER_SIZE = 44
EXE = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None


def run_tool(*args):
    """Runs one tool; returns (stdout bytes, stderr text) and fails on a non-zero status."""
    result = subprocess.run(list(args), capture_output=True, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError("%s exited with %d: %s" % (
            args[0], result.returncode, result.stderr.decode(errors="replace")))
    return result.stdout, result.stderr.decode(errors="replace")


class RunFile(unittest.TestCase):
    """Runs the program once per test class and keeps its "modifreq.WAV"."""
    programs = ()
    package = ""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        subprocess.run([EXE], cwd=cls.tmp.name, check=True, stdout=subprocess.DEVNULL)
        cls.path = os.path.join(cls.tmp.name, "modifreq.WAV")
        with open(cls.path, "rb") as f:
            cls.samples = f.read()[HEADER_SIZE:]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class SoxTest(RunFile):
    programs = ("soxi", "sox")
    package = "sox"

    def test_soxi_reads_the_format(self):
        for flag, expected in [("-c", "1"), ("-r", "22400"), ("-b", "8"), ("-s", "89600"),
                               ("-e", "Unsigned Integer PCM"), ("-t", "wav")]:
            with self.subTest(flag=flag):
                out, err = run_tool("soxi", flag, self.path)
                self.assertEqual(out.decode().strip(), expected)
                self.assertEqual(err, "")

    def test_sox_decodes_exactly_the_sample_bytes(self):
        out, err = run_tool("sox", self.path, "-t", "raw", "-")
        self.assertEqual(err, "")  # sox warns here, e.g. of a premature end of file
        self.assertEqual(out, self.samples)


class FfmpegTest(RunFile):
    programs = ("ffprobe", "ffmpeg")
    package = "ffmpeg"

    def test_ffprobe_reads_the_format(self):
        out, err = run_tool("ffprobe", "-v", "warning", "-show_entries",
                            "stream=codec_name,sample_rate,channels,bits_per_sample,duration_ts"
                            ":format=format_name", "-of", "default=noprint_wrappers=1", self.path)
        fields = dict(line.split("=", 1) for line in out.decode().split())
        self.assertEqual(fields, {"codec_name": "pcm_u8", "sample_rate": "22400", "channels": "1",
                                  "bits_per_sample": "8", "duration_ts": "89600",
                                  "format_name": "wav"})
        self.assertEqual(err, "")

    def test_ffmpeg_decodes_exactly_the_sample_bytes(self):
        out, err = run_tool("ffmpeg", "-v", "warning", "-i", self.path, "-f", "u8", "-")
        # A canonical 16-byte format block carries no channel mask, so ffmpeg
        # always says it guessed the layout; anything else is a complaint.
        complaints = [line for line in err.splitlines()
                      if not line.startswith("Guessed Channel Layout")]
        self.assertEqual(complaints, [])
        self.assertEqual(out, self.samples)


class SndfileTest(RunFile):
    programs = ("sndfile-info",)
    package = "sndfile-programs"

    def test_sndfile_info_reads_the_format_without_a_complaint(self):
        out, err = run_tool("sndfile-info", self.path)
        log = out.decode()
        for pattern in [r"^Frames\s*: 89600$", r"^Channels\s*: 1$", r"^Sample Rate\s*: 22400$",
                        r"^Format\s*: 0x00010005$",  # WAV container, unsigned 8-bit PCM
                        r"^\s*Format\s*: 0x1 => WAVE_FORMAT_PCM$", r"^data : 89600$"]:
            self.assertRegex(log, re.compile(pattern, re.MULTILINE))
        # libsndfile logs a field that disagrees with the file as "(should be N)".
        complaints = [line for line in log.splitlines()
                      if re.search(r"warning|error|should be|unknown|\*\*\*", line, re.I)]
        self.assertEqual(complaints, [])
        self.assertEqual(err, "")


CASES = {"sox": SoxTest, "ffmpeg": FfmpegTest, "sndfile": SndfileTest}

if __name__ == "__main__":
    if EXE is None or len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit("usage: audio_tools_test.py PATH_TO_MODIFREQ " + "|".join(CASES))
    case = CASES[sys.argv.pop(1)]
    missing = [p for p in case.programs if shutil.which(p) is None]
    if missing:
        print("SKIPPED: %s not installed (apt-get install %s)" % (" ".join(missing), case.package))
        sys.exit(SKIP)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
