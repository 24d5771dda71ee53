"""Prints the transforms' speed against FFTW as ratios of medians.

usage: transforms.py FFT_BENCH_JSON [FFT_BENCH [ROUNDS]]
       transforms.py --cold FFT_BENCH [ROUNDS]

From fft_bench's JSON (repetitions interleaved at random): fft against the
execute of FFTW_ESTIMATE and FFTW_MEASURE plans, ifft against a MEASURE plan
of the backward transform followed by the division by N, and calls per second
on 2, 4 and 8 threads over one thread, for fft and for FFTW. Given the
fft_bench program, it also times the first call of a size (fft with cold
tables against FFTW_ESTIMATE's plan and first execute), one fresh process per
sample, the two alternating round after round. A ratio above 1 means fft is
slower."""
import json
import statistics
import subprocess
import sys

COLD_SIZES = (1 << 10, 1 << 17, 1 << 20)


def medians(path):
    table = {}
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            parts = b["run_name"].split("/")
            threads = int(b.get("threads", 1))
            table[(parts[0], int(parts[1]), threads)] = b
    return table


def speed_ratios(table):
    print("one transform, tables at hand (medians; fft / FFTW):")
    print("| N | fft / ESTIMATE | fft / MEASURE | ifft / MEASURE backward + scaling |")
    print("|---|---|---|---|")
    sizes = sorted({n for name, n, t in table if name == "BM_fft" and t == 1})
    for n in sizes:
        time = lambda name: table[(name, n, 1)]["real_time"]
        print(f"| 2^{n.bit_length() - 1} | {time('BM_fft') / time('BM_fftw_estimate'):.2f} "
              f"| {time('BM_fft') / time('BM_fftw_measure'):.2f} "
              f"| {time('BM_ifft') / time('BM_fftw_measure_inverse'):.2f} |")


def thread_scaling(table):
    print("\ncalls per second on T threads over one thread (medians):")
    print("| N | fft T=2 | T=4 | T=8 | FFTW MEASURE T=2 | T=4 | T=8 |")
    print("|---|---|---|---|---|---|---|")
    sizes = sorted({n for name, n, t in table if name == "BM_fft_threads"})
    for n in sizes:
        cells = []
        for name in ("BM_fft_threads", "BM_fftw_measure_threads"):
            one = table[(name, n, 1)]["items_per_second"]
            cells += [f"{table[(name, n, t)]['items_per_second'] / one:.1f}" for t in (2, 4, 8)]
        print(f"| {n} | " + " | ".join(cells) + " |")


def cold_ratios(program, rounds):
    print(f"\nfirst call of a size, {rounds} alternating rounds of fresh processes "
          "(fft with cold tables / FFTW_ESTIMATE plan + first execute, medians):")
    print("| N | ratio | fft (us) | FFTW (us) |")
    print("|---|---|---|---|")
    for n in COLD_SIZES:
        samples = {"ours": [], "fftw": []}
        for r in range(rounds):
            for who in ("ours", "fftw") if r % 2 == 0 else ("fftw", "ours"):
                out = subprocess.run([program, f"--cold={who}", str(n)], check=True,
                                     capture_output=True, text=True).stdout
                samples[who].append(float(out))
        ours, fftw = statistics.median(samples["ours"]), statistics.median(samples["fftw"])
        print(f"| 2^{n.bit_length() - 1} | {ours / fftw:.2f} | {ours:.0f} | {fftw:.0f} |")


def main():
    if len(sys.argv) not in (2, 3, 4):
        sys.exit(__doc__)
    if sys.argv[1] == "--cold":
        cold_ratios(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 41)
        return
    table = medians(sys.argv[1])
    speed_ratios(table)
    thread_scaling(table)
    if len(sys.argv) >= 3:
        cold_ratios(sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 41)


if __name__ == "__main__":
    main()
