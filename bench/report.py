"""Prints the speed of modifreq's whole run against its FFTW twins and its floor.

usage: report.py MODIFREQ FFTW_RUN FFTW_RUN_NATIVE FLOOR WISDOM_DIR [STATIC_MODIFREQ]

(The transforms alone: transforms.py.) The programs take turns, round after
round (ROUNDS in the environment, default 201), in an order that rotates from
round to round, each in the same scratch directory with stdout on /dev/null,
so that a burst of load on the machine falls on all alike. They are quoted
against the floor, a program that only writes the run's known stdout and
replaces its file durably (a temporary file, fdatasync, rename), and shown
beside the same floor without the fdatasync and with the directory's fsync
after the rename (which modifreq's save does, for the rename to last). The FFTW twins, with Debian's
FFTW and with FFTW built for this processor, run three ways each: FFTW_ESTIMATE
plans, and MEASURE and PATIENT plans from wisdom made beforehand (kept in
WISDOM_DIR as twin-LIB-RIGOR.wisdom). Each ratio is the median over the rounds
of the two programs' times in the same round. A ratio above 1 means slower.
BASELINE in the environment names another build of modifreq (one from before a
change, say), which then takes its turns with the others and is quoted
against the program."""
import os
import statistics
import subprocess
import sys
import tempfile
import time


kBaseline = "modifreq, baseline"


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
    floor = programs[-1][0]

    def ratio(label, other, i):
        """The median over the rounds of label's time over other's in the same round."""
        return statistics.median(a[i] / b[i] for a, b in zip(samples[label], samples[other]))

    print(f"\nWhole run, {rounds} rounds in rotating order, stdout on /dev/null, load average "
          f"{os.getloadavg()[0]:.1f} at the end (medians of per-round ratios to the durable floor):")
    print("| program | wall time / floor | CPU time (user + sys) / floor | wall ms | peak RSS (MiB) |")
    print("|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        # The helper is built beside the floor.
        helper = os.path.join(os.path.dirname(programs[-1][1][0]), "modifreq_peak_rss")
        rss = {label: peak_rss(argv, helper) for label, argv in programs}
        os.chdir("/")
    for label in samples:
        wall = statistics.median(s[0] for s in samples[label]) * 1e3
        print(f"| {label} | {ratio(label, floor, 0):.2f} | {ratio(label, floor, 1):.2f} | "
              f"{wall:.2f} | {rss[label] / 1024:.1f} |")
    ours = programs[0][0]
    twin = min((label for label in samples if label.startswith("FFTW twin")),
               key=lambda label: ratio(label, ours, 0))
    print(f"\n{ours} / the fastest twin ({twin}): wall time {ratio(ours, twin, 0):.2f}, "
          f"CPU time {ratio(ours, twin, 1):.2f}")
    if kBaseline in samples:
        print(f"{ours} / {kBaseline}: wall time {ratio(ours, kBaseline, 0):.2f}, "
              f"CPU time {ratio(ours, kBaseline, 1):.2f}")


def main():
    if len(sys.argv) not in (6, 7):
        sys.exit(__doc__)
    exe = {name: os.path.abspath(path) for name, path in zip(
        ("modifreq", "debian", "native", "floor", "wisdom", "static"), sys.argv[1:])}
    rounds = int(os.environ.get("ROUNDS", "201"))
    programs = [("modifreq", [exe["modifreq"]])]
    if os.environ.get("BASELINE"):
        programs.append((kBaseline, [os.path.abspath(os.environ["BASELINE"])]))
    for lib, label in (("debian", "Debian's FFTW"), ("native", "FFTW for this processor")):
        programs.append((f"FFTW twin, {label}, ESTIMATE plans", [exe[lib]]))
        for rigor in ("measure", "patient"):
            wisdom = os.path.join(exe["wisdom"], f"twin-{lib}-{rigor}.wisdom")
            if not os.path.exists(wisdom):
                subprocess.run([exe[lib], f"--write-wisdom={rigor}", wisdom + ".partial"],
                               check=True, cwd=exe["wisdom"])
                os.rename(wisdom + ".partial", wisdom)
            programs.append((f"FFTW twin, {label}, {rigor.upper()} plans from wisdom",
                             [exe[lib], wisdom]))
    if "static" in exe:
        programs.append(("modifreq, static", [exe["static"]]))
    programs.append(("floor without fdatasync", [exe["floor"], "--no-flush"]))
    programs.append(("floor with the directory's fsync", [exe["floor"], "--flush-directory"]))
    programs.append(("floor", [exe["floor"]]))
    run_ratios(programs, rounds)


if __name__ == "__main__":
    main()
