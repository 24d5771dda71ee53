"""Prints where the time of one modifreq run goes, step by step.

usage: phases.py MODIFREQ PHASES FLOOR

PHASES (modifreq_phases, bench/run_phases.cpp) takes the run's steps as
modifreq does and stamps the time after each; this script starts it, as
report.py starts the programs it times, and adds the time from the spawn to
main and from the last step to the parent's return from wait4 (the process's
exit). modifreq and the floor take turns with it, round after round (ROUNDS in
the environment, default 51), in an order that rotates, in one scratch
directory with stdout on /dev/null; their whole times are shown beside, so
that the steps can be read against a run of the program itself. Each figure
is the median over the rounds. Pin it to a few cores (taskset -c): the
processes inherit the affinity."""
import hashlib
import os
import statistics
import sys
import tempfile

from spawn import spawn_timed

# The intervals between the stamps PHASES prints, in order, between the spawn
# and the return of wait4.
kSteps = ["exec, loader, libc start-up", "arrays and buffers", "tone",
          "tables of 2^17", "known-answer check", "fft", "print and edit", "ifft",
          "samples", "save", "stdout flush", "exit"]


def run_once(argv):
    """Wall milliseconds of one run of argv, and the stamps it printed on stderr."""
    start, end, status, err = spawn_timed(argv)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{argv} failed with status {status}: {err.decode(errors='replace')}")
    words = err.split()
    stamps = [int(w) for w in words[1:]] if words[:1] == [b"phases"] else []
    return (end - start) / 1e6, [start] + stamps + [end]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    modifreq, phases, floor = (os.path.abspath(p) for p in sys.argv[1:])
    rounds = int(os.environ.get("ROUNDS", "51"))
    programs = [("modifreq", [modifreq]), ("phases", [phases]), ("floor", [floor])]
    times = {label: [] for label, _ in programs}
    steps = []
    with tempfile.TemporaryDirectory() as scratch:
        os.chdir(scratch)
        run_once([modifreq])
        expected = digest("modifreq.WAV")
        run_once([phases])
        if digest("modifreq.WAV") != expected:
            sys.exit("phases: its modifreq.WAV differs from modifreq's")
        for r in range(rounds):
            order = programs[r % len(programs):] + programs[:r % len(programs)]
            for label, argv in order:
                wall, stamps = run_once(argv)
                times[label].append(wall)
                if label == "phases":
                    if len(stamps) != len(kSteps) + 1:
                        sys.exit(f"phases printed {len(stamps) - 2} stamps, not {len(kSteps) - 1}")
                    steps.append([(b - a) / 1e6 for a, b in zip(stamps, stamps[1:])])
        os.chdir("/")
    print(f"\nWhere a run's time goes, {rounds} rounds in rotating order, stdout on /dev/null, "
          f"load average {os.getloadavg()[0]:.1f} at the end (medians, ms):")
    print("| step | ms |")
    print("|---|---|")
    for i, name in enumerate(kSteps):
        print(f"| {name} | {statistics.median(s[i] for s in steps):.2f} |")
    print(f"| the steps' run, whole | {statistics.median(times['phases']):.2f} |")
    print(f"| modifreq, whole | {statistics.median(times['modifreq']):.2f} |")
    print(f"| floor, whole | {statistics.median(times['floor']):.2f} |")


if __name__ == "__main__":
    main()
