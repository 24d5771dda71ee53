"""Prints the speed of modifreq against FFTW as ratios of medians.

usage: report.py MODIFREQ FFTW_RUN FLOOR [STATIC_MODIFREQ]

(The transforms alone: transforms.py.) The whole runs are timed here: the programs take turns, round after
round (ROUNDS in the environment, default 201), each in the same scratch
directory with stdout on /dev/null, so a burst of load on the machine falls on
all alike. They are quoted against the floor, a program that only writes the
run's known stdout and file. The FFTW twin runs twice: with FFTW_MEASURE
plans from wisdom measured beforehand, and with FFTW_ESTIMATE plans. A ratio
above 1 means slower."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv):
    """Returns wall seconds and CPU seconds of one run of argv."""
    null = os.open(os.devnull, os.O_WRONLY)
    try:
        start = time.perf_counter()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}")
    return wall, usage.ru_utime + usage.ru_stime


def peak_rss(argv, helper):
    """Peak resident KiB of the program over a few runs. A child's peak counts
    what its address space held before exec, Python's here, so a small helper
    program starts it."""
    return max(int(subprocess.run([helper] + argv, check=True, capture_output=True).stdout)
               for _ in range(5))


def run_ratios(programs, rounds):
    """programs: (label, argv) pairs, modifreq first, its FFTW twins labelled
    "FFTW twin...", the floor last. Each round runs them all, in an order that rotates from round
    to round."""
    samples = {label: [] for label, _ in programs}
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        for _, argv in programs:  # warm the page cache and the file
            run_once(argv)
        for r in range(rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            for label, argv in order:
                samples[label].append(run_once(argv))
        os.chdir("/")
    med = {label: [statistics.median(s[i] for s in runs) for i in range(2)]
           for label, runs in samples.items()}
    floor = med[programs[-1][0]]
    print(f"\nwhole run, {rounds} rounds in rotating order, stdout on /dev/null "
          "(medians; ratios to the floor, a program that only writes the run's stdout and file):")
    print("| program | wall time / floor | CPU time (user + sys) / floor | peak RSS (MiB) |")
    print("|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        # The helper is built beside the floor.
        helper = os.path.join(os.path.dirname(programs[-1][1][0]), "modifreq_peak_rss")
        rss = {label: peak_rss(argv, helper) for label, argv in programs}
        os.chdir("/")
    for label in samples:
        print(f"| {label} | {med[label][0] / floor[0]:.2f} | {med[label][1] / floor[1]:.2f} | "
              f"{rss[label] / 1024:.1f} |")
    ours = med[programs[0][0]]
    twin = min((label for label in med if label.startswith("FFTW twin")), key=lambda l: med[l][0])
    print(f"\n{programs[0][0]} / the faster {twin}: wall time {ours[0] / med[twin][0]:.2f}, "
          f"CPU time {ours[1] / med[twin][1]:.2f}")


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    exe = {name: os.path.abspath(path) for name, path in zip(
        ("modifreq", "twin", "floor", "static"), sys.argv[1:])}
    rounds = int(os.environ.get("ROUNDS", "201"))
    with tempfile.TemporaryDirectory() as scratch:
        # The twin's strongest form: FFTW_MEASURE plans, measured once beforehand.
        wisdom = os.path.join(scratch, "fftw.wisdom")
        subprocess.run([exe["twin"], "--write-wisdom", wisdom], check=True)
        programs = [("modifreq", [exe["modifreq"]]),
                    ("FFTW twin, MEASURE plans from wisdom", [exe["twin"], wisdom]),
                    ("FFTW twin, ESTIMATE plans", [exe["twin"]])]
        if "static" in exe:
            programs.append(("modifreq, static", [exe["static"]]))
        programs.append(("floor", [exe["floor"]]))
        run_ratios(programs, rounds)


if __name__ == "__main__":
    main()
