"""Prints the speed and peak memory of a WAV load, and of a load + save, against
their peers.

usage: wav_report.py WAV_BENCH [SIZES_MB...]   (default sizes: 1 100 1024)

With BENCH_BASELINE set to another build's wav_bench, its modifreq ways run in the
same rounds as "baseline", so that a change is measured against the code before it.
BENCH_SCRATCH names the directory the files are written in (default: beside the
build), for instance /dev/shm for tmpfs.

For each size a canonical 16-bit stereo file is written into a scratch directory,
then loaded alone, and loaded and saved, by each way in turn. Load alone: modifreq
(WavData::load), libsndfile (sf_open + sf_read_raw of the data block into one buffer)
and the floor, one read() of the whole file into one buffer; timed inside the process
(wav_bench's "work:" line), from the open to the release of the samples; libsndfile
and the floor also read into a buffer advised as WavData::load advises its own array
(pages faulted in at once, huge pages for large files: "advised"). Load + save:
modifreq (WavData::load + save, replacing its output through a temporary file),
modifreq in place (the same over an output with a second hard link), libsndfile
(sf_read_raw + sf_write_raw into one buffer), Python's wave module (readframes +
writeframes), the floor, one read() and one write() of the whole file, and the
durable floor, the same write into a new file flushed (fdatasync), renamed over the
output and its directory flushed, as a replacement that survives a power loss must
be; timed as whole processes. Every way runs as a process of its own, pinned with taskset when
BENCH_CPUS is set, in a new random order each round, after a sync so that no earlier
run's dirty pages are written back during it. The input stays in the page cache
(warm cache); each way writes its own output file, which exists from the previous
round. Each ratio is the median of the ratios within each round, whose ways ran
back to back; peak RSS is the largest of the rounds."""
import os
import random
import shutil
import statistics
import struct
import sys
import tempfile

from spawn import spawn_timed

PY_WAVE = r"""
import sys, wave
with wave.open(sys.argv[1], "rb") as r:
    params = r.getparams()
    frames = r.readframes(params.nframes)
with wave.open(sys.argv[2], "wb") as w:
    w.setparams(params)
    w.writeframes(frames)
with open("/proc/self/status") as status:
    sys.stderr.write("".join(l for l in status if l.startswith("VmHWM:")))
"""

# "in place" is modifreq saving over a file that has a second hard link, which save
# writes in place instead of replacing: what the safe replacement costs shows beside it.
WAYS = ("modifreq", "in place", "sndfile", "wave", "readwrite", "durable")
# The loads alone, as wav_bench names them.
LOADS = ("modifreq-load", "sndfile-load", "sndfile-load-advised", "read", "read-advised")
BASELINE = os.environ.get("BENCH_BASELINE")
if BASELINE:
    WAYS += ("baseline",)
    LOADS += ("baseline-load",)


def write_input(path, size):
    """A canonical file of `size` bytes: 44-byte header, 16-bit stereo 44100 Hz samples."""
    data = (size - 44) // 4 * 4
    header = (b"RIFF" + struct.pack("<I", data + 36) + b"WAVE" + b"fmt " +
              struct.pack("<IHHIIHH", 16, 1, 2, 44100, 176400, 4, 16) +
              b"data" + struct.pack("<I", data))
    block = bytes(random.Random(size).randrange(256) for _ in range(1 << 16))
    with open(path, "wb") as f:
        f.write(header)
        left = data
        while left > 0:
            f.write(block[:min(left, len(block))])
            left -= len(block)


def command(way, bench, script, src, dst):
    if way == "wave":
        return [sys.executable, script, src, dst]
    if way == "baseline":
        return [os.path.abspath(BASELINE), "modifreq", src, dst]
    if way == "baseline-load":
        return [os.path.abspath(BASELINE), "modifreq-load", src]
    if way in LOADS:
        return [bench, way, src]
    return [bench, "modifreq" if way == "in place" else way, src, dst]


def run_once(argv):
    """Wall seconds, peak resident KiB and the seconds of its own work (None when it
    does not say) of one process, stdout on /dev/null: the VmHWM and "work:" lines
    the process prints on stderr as it ends."""
    cpus = os.environ.get("BENCH_CPUS")
    if cpus:
        argv = ["taskset", "-c", cpus] + argv
    os.sync()
    start, end, status, err = spawn_timed(argv, search_path=True)
    wall = (end - start) / 1e9
    report = err.decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0 or "VmHWM:" not in report:
        sys.exit(f"{argv} failed with status {status}: {report}")
    work = float(report.split("work:")[1].split()[0]) if "work:" in report else None
    return wall, int(report.split("VmHWM:")[1].split()[0]), work


def measure(bench, script, scratch, size_mb, rounds):
    src = os.path.join(scratch, "in.wav")
    write_input(src, size_mb << 20)
    outs = {w: os.path.join(scratch, f"out-{w.replace(' ', '-')}.wav") for w in WAYS}
    argv = {w: command(w, bench, script, src, outs.get(w)) for w in WAYS + LOADS}
    for w in WAYS + LOADS:  # warms the cache and leaves an output to replace
        run_once(argv[w])
    os.link(outs["in place"], outs["in place"] + ".link")
    with open(src, "rb") as f:
        expected = f.read(1 << 20)
    for w in WAYS:
        with open(outs[w], "rb") as f:
            if f.read(1 << 20) != expected or os.path.getsize(outs[w]) != os.path.getsize(src):
                sys.exit(f"{w} did not write the input back unchanged")
    # Load + save as whole processes, the loads alone by their own work.
    times = {w: [] for w in WAYS + LOADS}
    works = {w: [] for w in WAYS + LOADS}
    rss = {w: 0 for w in WAYS + LOADS}
    for _ in range(rounds):
        order = list(WAYS + LOADS)
        random.shuffle(order)
        for w in order:
            wall, peak, work = run_once(argv[w])
            times[w].append(work if w in LOADS else wall)
            works[w].append(work)
            rss[w] = max(rss[w], peak)
    for path in [src, outs["in place"] + ".link"] + list(outs.values()):
        os.remove(path)
    return times, works, rss


def ratio(times, way, peer):
    """The median over the rounds of way's time over peer's in the same round."""
    return statistics.median(a / b for a, b in zip(times[way], times[peer]))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = os.path.abspath(sys.argv[1])
    sizes = [int(s) for s in sys.argv[2:]] or [1, 100, 1024]
    base = os.environ.get("BENCH_SCRATCH", os.path.dirname(bench))
    needed = 6 * (max(sizes) << 20)
    if shutil.disk_usage(base).free < needed:
        sys.exit(f"wav_report: {needed >> 20} MiB free needed in {base}")
    scratch = tempfile.mkdtemp(prefix="wav-bench-", dir=base)
    try:
        script = os.path.join(scratch, "py_wave.py")
        with open(script, "w") as f:
            f.write(PY_WAVE)
        extra = " / baseline |" if BASELINE else ""
        results = []
        for size in sizes:
            rounds = 31 if size <= 10 else 11 if size <= 200 else 7
            label = f"{size} MiB" if size < 1024 else f"{size >> 10} GiB"
            results.append((label, rounds) + measure(bench, script, scratch, size, rounds))
        print("\nWAV load alone, warm cache, the work inside each process, medians of "
              "per-round ratios (modifreq / peer; above 1: modifreq slower), peak RSS in MiB:")
        print("| file | rounds | / libsndfile | / libsndfile advised | / read | / read advised |" +
              extra + " RSS modifreq | RSS libsndfile | RSS read |")
        print("|---|---|---|---|---|---|---|---|---|" + ("---|" if BASELINE else ""))
        for label, rounds, times, works, rss in results:
            peers = ("sndfile-load", "sndfile-load-advised", "read", "read-advised")
            peers += ("baseline-load",) if BASELINE else ()
            cells = [f"{ratio(times, 'modifreq-load', w):.2f}" for w in peers]
            cells += [f"{rss[w] / 1024:.1f}" for w in ("modifreq-load", "sndfile-load", "read")]
            print(f"| {label} | {rounds} | " + " | ".join(cells) + " |")
        print("\nWAV load + save, warm cache, whole processes (but \"work\": inside them), "
              "medians of per-round ratios (modifreq / peer; above 1: modifreq slower), "
              "peak RSS in MiB:")
        print("| file | rounds | / libsndfile | / libsndfile, work | / read+write | / Python wave "
              "| / temp+fsync+rename | in place / libsndfile |" + extra + " RSS modifreq | RSS libsndfile "
              "| RSS read+write | RSS wave |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|" + ("---|" if BASELINE else ""))
        for label, rounds, times, works, rss in results:
            cells = [f"{ratio(times, 'modifreq', 'sndfile'):.2f}",
                     f"{ratio(works, 'modifreq', 'sndfile'):.2f}"]
            cells += [f"{ratio(times, 'modifreq', w):.2f}" for w in ("readwrite", "wave", "durable")]
            cells.append(f"{ratio(times, 'in place', 'sndfile'):.2f}")
            if BASELINE:
                cells.append(f"{ratio(times, 'modifreq', 'baseline'):.2f}")
            cells += [f"{rss[w] / 1024:.1f}" for w in ("modifreq", "sndfile", "readwrite", "wave")]
            print(f"| {label} | {rounds} | " + " | ".join(cells) + " |")
        print("\nmedian seconds (loads: their work; load + save: whole processes): " + "; ".join(
            f"{label}: " + ", ".join(f"{w} {statistics.median(times[w]):.5f}"
                                     for w in LOADS + WAYS)
            for label, _, times, _, _ in results))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
