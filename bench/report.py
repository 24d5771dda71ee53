"""Prints the speed of modifreq against FFTW as ratios of medians.

usage: report.py FFT_BENCH_JSON MODIFREQ FFTW_RUN [ROUNDS]

The transform ratios come from fft_bench's JSON (repetitions interleaved at
random). The whole runs are timed here: the two programs alternate, round after
round, each in the same scratch directory with stdout on /dev/null, so a burst
of load on the machine falls on both alike. A ratio above 1 means modifreq is
slower."""
import json
import os
import statistics
import sys
import tempfile
import time


def transform_ratios(path):
    """fft against FFTW, and thread scaling: see transforms.py."""
    import transforms
    table = transforms.medians(path)
    transforms.speed_ratios(table)
    transforms.thread_scaling(table)
    print()


def run_once(exe):
    """Returns wall seconds, CPU seconds and peak resident KiB of one run."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(exe, [exe], os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{exe} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def run_ratios(ours, peer, rounds):
    samples = {ours: [], peer: []}
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        for exe in (ours, peer):  # warm the page cache and the file
            run_once(exe)
        for r in range(rounds):
            pair = (ours, peer) if r % 2 == 0 else (peer, ours)
            for exe in pair:
                samples[exe].append(run_once(exe))
        os.chdir("/")
    med = {exe: [statistics.median(s[i] for s in samples[exe]) for i in range(3)] for exe in samples}
    print(f"\nwhole run, {rounds} alternating rounds (modifreq / FFTW twin, medians):")
    print("| measure | ratio |")
    print("|---|---|")
    print(f"| wall time | {med[ours][0] / med[peer][0]:.2f} |")
    print(f"| CPU time (user + sys) | {med[ours][1] / med[peer][1]:.2f} |")
    print(f"\npeak resident memory: modifreq {max(s[2] for s in samples[ours]) / 1024:.1f} MiB, "
          f"FFTW twin {max(s[2] for s in samples[peer]) / 1024:.1f} MiB")


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    transform_ratios(sys.argv[1])
    rounds = int(sys.argv[4]) if len(sys.argv) == 5 else 201
    run_ratios(os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3]), rounds)


if __name__ == "__main__":
    main()
