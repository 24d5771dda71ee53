"""Prints the transforms' speed against FFTW as medians of per-round ratios.

usage: transforms.py FFT_BENCH WISDOM_DIR [ROUNDS]

fft_bench runs pinned to one core (BENCH_CPU, default 2), once per processor
path this machine has (MODIFREQ_FOURIER_PATH=avx512, avx, plain), every size
2^4 .. 2^22: in each round every method runs one batch of about 2 ms, in an
order that rotates from round to round, and the ratios are taken within the
round. Printed: fft / FFTW_MEASURE and fft / FFTW_PATIENT for every path; for
the path the processor picks, fft on 16-byte aligned arrays / on 64-byte
aligned ones and ifft / (FFTW_MEASURE backward + scaling by 1/N); then calls
per second on 2, 4 and 8 threads over one (pinned to BENCH_THREAD_CPUS,
default 2-9), and the first call of a size in a fresh process. FFTW's plans
come from wisdom kept in WISDOM_DIR (PATIENT plans take minutes the first
time). A ratio above 1 means fft is slower."""
import collections
import os
import statistics
import subprocess
import sys

COLD_SIZES = (1 << 10, 1 << 17, 1 << 20)


def paths():
    """The paths this processor runs, its best first."""
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    found = [p for p, flag in (("avx512", "avx512f"), ("avx", "avx")) if flag in flags]
    return found + ["plain"]


def rounds_of(program, args, path, cpus):
    env = dict(os.environ, MODIFREQ_FOURIER_PATH=path)
    out = subprocess.run(["taskset", "-c", cpus, program] + args, env=env, check=True,
                         capture_output=True, text=True).stdout.splitlines()
    header = out[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in out[1:]]


def medians(rows, key, columns):
    groups = collections.defaultdict(list)
    for row in rows:
        groups[key(row)].append(row)
    return {k: {c: statistics.median(float(r[c]) for r in g) for c in columns}
            for k, g in groups.items()}


def speed_ratios(program, wisdom, rounds, cpu):
    found = paths()
    table = {}
    for path in found:
        rows = rounds_of(program, ["--ratios", str(rounds), os.path.join(wisdom, "measure.wisdom"),
                                   os.path.join(wisdom, "patient.wisdom")], path, cpu)
        table[path] = medians(rows, lambda r: int(r["n"]),
                              ("measure", "patient", "unaligned", "inverse", "ns"))
    best = found[0]
    print(f"one transform, tables at hand, pinned to CPU {cpu}, {rounds} rounds "
          "(medians of per-round ratios; fft / FFTW):")
    head = " | ".join(f"{p} / MEASURE | {p} / PATIENT" for p in found)
    print(f"| N | {head} | {best}: 16-byte / 64-byte aligned | {best}: ifft / MEASURE "
          f"backward + scaling | {best}: fft ns |")
    print("|---" * (2 * len(found) + 4) + "|")
    for n in sorted(table[best]):
        cells = " | ".join(f"{table[p][n]['measure']:.2f} | {table[p][n]['patient']:.2f}"
                           for p in found)
        b = table[best][n]
        print(f"| 2^{n.bit_length() - 1} | {cells} | {b['unaligned']:.2f} | {b['inverse']:.2f} "
              f"| {b['ns']:.0f} |")


def thread_scaling(program, rounds, cpus):
    rows = rounds_of(program, ["--threads", str(rounds)], paths()[0], cpus)
    table = medians(rows, lambda r: (int(r["n"]), r["side"], int(r["threads"])), ("ratio",))
    print(f"\ncalls per second on T threads over one thread, pinned to CPUs {cpus}, "
          f"{rounds} rounds (medians of per-round ratios):")
    print("| N | fft T=2 | T=4 | T=8 | FFTW MEASURE T=2 | T=4 | T=8 |")
    print("|---|---|---|---|---|---|---|")
    for n in sorted({n for n, _, _ in table}):
        cells = [f"{table[(n, side, t)]['ratio']:.1f}" for side in ("fft", "FFTW_MEASURE")
                 for t in (2, 4, 8)]
        print(f"| {n} | " + " | ".join(cells) + " |")


def cold_ratios(program, rounds, cpu):
    print(f"\nfirst call of a size, {rounds} alternating rounds of fresh processes pinned to "
          f"CPU {cpu} (fft with cold tables / FFTW_ESTIMATE plan + first execute, medians):")
    print("| N | ratio | fft (us) | FFTW (us) |")
    print("|---|---|---|---|")
    for n in COLD_SIZES:
        samples = {"ours": [], "fftw": []}
        for r in range(rounds):
            for who in ("ours", "fftw") if r % 2 == 0 else ("fftw", "ours"):
                out = subprocess.run(["taskset", "-c", cpu, program, f"--cold={who}", str(n)],
                                     check=True, capture_output=True, text=True).stdout
                samples[who].append(float(out))
        ours, fftw = statistics.median(samples["ours"]), statistics.median(samples["fftw"])
        print(f"| 2^{n.bit_length() - 1} | {ours / fftw:.2f} | {ours:.0f} | {fftw:.0f} |")


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    program, wisdom = os.path.abspath(sys.argv[1]), sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 21
    os.makedirs(wisdom, exist_ok=True)
    cpu = os.environ.get("BENCH_CPU", "2")
    speed_ratios(program, wisdom, rounds, cpu)
    thread_scaling(program, rounds, os.environ.get("BENCH_THREAD_CPUS", "2-9"))
    cold_ratios(program, 2 * rounds + 1, cpu)
    sys.stdout.flush()


if __name__ == "__main__":
    main()
