#!/usr/bin/env python3
"""Renders what one run of modifreq does as PNG images.

usage: tools/plot.py PATH_TO_MODIFREQ [OUTPUT_DIR]   (OUTPUT_DIR defaults to plots/)

Runs the program in a scratch directory, then draws with gnuplot (tools/plot.gp)
the printed spectrum and the waveform of "modifreq.WAV", and with sox's
spectrogram effect a spectrogram of the whole file. Needs the Debian packages
gnuplot-nox and sox; run as root, it installs them with apt-get when missing.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import wave

PACKAGES = {"gnuplot": "gnuplot-nox", "sox": "sox"}
FFT_SIZE = 131072
PRINTED_BINS = 44800
SAVE_MESSAGE = b' Save file: "'
# What tools/plot.gp draws, then sox's spectrogram.
IMAGES = ["bins-linear.png", "bins-log.png", "waveform-20ms.png", "waveform-full.png",
          "sonogram.png"]


def ensure_tools():
    missing = [pkg for tool, pkg in PACKAGES.items() if shutil.which(tool) is None]
    if not missing:
        return
    command = ["apt-get", "install", "-y", *missing]
    if os.geteuid() != 0:
        sys.exit("plot: missing tools; install them with: sudo " + " ".join(command))
    print("plot: installing " + " ".join(missing), flush=True)
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(command, check=True, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def run_program(exe, workdir):
    """Runs modifreq in workdir; returns the printed values and the WAV file's path."""
    result = subprocess.run([exe], cwd=workdir, capture_output=True)
    wav_path = os.path.join(workdir, "modifreq.WAV")
    if result.returncode != 0 or not os.path.exists(wav_path):
        sys.stderr.write(result.stderr.decode(errors="replace"))
        sys.exit("plot: %s failed (exit status %d)" % (exe, result.returncode))
    if SAVE_MESSAGE not in result.stdout:
        sys.exit("plot: unexpected output, no save message after the spectrum")
    values = [float(v) for v in result.stdout.split(SAVE_MESSAGE)[0].split()]
    if len(values) != PRINTED_BINS:
        sys.exit("plot: expected %d printed values, got %d" % (PRINTED_BINS, len(values)))
    return values, wav_path


def write_spectrum(values, rate, path):
    """One line per printed value: bin index, its frequency in Hz, the value."""
    with open(path, "w") as out:
        for j, value in enumerate(values):
            k = 2 * j  # only even bins are printed
            out.write("%d %.6f %.6f\n" % (k, k * rate / FFT_SIZE, value))


def write_samples(wav_path, path):
    """One line per sample: time in ms, the unsigned 8-bit sample value."""
    with wave.open(wav_path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 1:
            sys.exit("plot: modifreq.WAV is not mono 8-bit")
        rate = w.getframerate()
        samples = w.readframes(w.getnframes())
    with open(path, "w") as out:
        for i, value in enumerate(samples):
            out.write("%.6f %d\n" % (i * 1000.0 / rate, value))
    return rate


def main():
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__.strip().splitlines()[2])
    exe = os.path.abspath(sys.argv[1])
    outdir = os.path.abspath(sys.argv[2] if len(sys.argv) == 3 else "plots")
    ensure_tools()
    os.makedirs(outdir, exist_ok=True)
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "plot.gp")

    with tempfile.TemporaryDirectory(prefix="modifreq-plot-") as tmp:
        values, wav_path = run_program(exe, tmp)
        rate = write_samples(wav_path, os.path.join(tmp, "samples.dat"))
        write_spectrum(values, rate, os.path.join(tmp, "spectrum.dat"))
        # Paths travel as gnuplot's ARG1/ARG2 strings, never as code.
        subprocess.run(["gnuplot", "-c", script, tmp, outdir], check=True)
        subprocess.run(["sox", wav_path, "-n", "spectrogram", "-x", "800",
                        "-t", "modifreq.WAV: spectrogram of the whole file (4 s, 22400 Hz)",
                        "-c", "sox spectrogram, Hann window",
                        "-o", os.path.join(outdir, "sonogram.png")], check=True)

    for name in IMAGES:
        print(os.path.join(outdir, name))


if __name__ == "__main__":
    main()
