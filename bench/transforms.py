"""Prints the transforms' speed against their peers as Markdown tables of
medians of per-round ratios (fft_bench does the timing; see its usage).

usage: transforms.py FFT_BENCH WISDOM_DIR [ROUNDS]

Peers: FFTW built for this processor ("native", bench/peers.sh) and Debian's
libfftw3 ("Debian"), each with MEASURE and PATIENT plans, and KissFFT
(double). Their plans come from wisdom made here first and kept in WISDOM_DIR
(a second run reuses it): every size 2^1 .. 2^22, forward and backward on
64-byte aligned arrays and forward on arrays 16 bytes past a cache line;
PATIENT planning runs to its end up to 2^17 and stops after 120 s a plan
above. The wisdom jobs share the cores of
BENCH_TRANSFORM_CPUS (default 1-4), one job a core.

Then, on those cores side by side, one process a core: fft_bench --ratios once
per processor path this machine has (MODIFREQ_FOURIER_PATH=avx512, avx,
plain), and --placement on the path the processor picks; then --threads on
BENCH_THREAD_CPUS (default 1-8), and the first calls (--cold=...), fresh
processes in rotating order, on the first core of BENCH_TRANSFORM_CPUS. A ratio above 1
means fft (or ifft) is slower."""
import collections
import os
import statistics
import subprocess
import sys
import time

MAX_LOG2 = 22
UNCAPPED_LOG2 = 17
COLD_SIZES = (1 << 10, 1 << 17, 1 << 20)
FFTWS = [(lib, rigor) for lib in ("debian", "native") for rigor in ("measure", "patient")]
LABEL = {"debian": "Debian", "native": "native"}


def cpu_list(text):
    """'11-14' or '2,3,9' as a list of CPU numbers."""
    cpus = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus += range(int(low), int(high or low) + 1)
    return cpus


def paths():
    """The paths this processor runs, its best first."""
    with open("/proc/cpuinfo") as f:
        flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    found = [p for p, flag in (("avx512", "avx512f"), ("avx", "avx")) if flag in flags]
    return found + ["plain"]


def processor():
    """The model name and the vector extensions that matter here, from lscpu."""
    out = subprocess.run(["lscpu"], capture_output=True, text=True, check=True).stdout
    fields = dict(line.split(":", 1) for line in out.splitlines() if ":" in line)
    flags = fields.get("Flags", "").split()
    wanted = [f for f in ("sse2", "avx", "avx2", "fma", "avx512f", "avx512dq", "avx512bw",
                          "avx512vl") if f in flags]
    return (f"{fields.get('Model name', '?').strip()}, family {fields.get('CPU family', '?').strip()}"
            f" model {fields.get('Model', '?').strip()}, {fields.get('CPU(s)', '?').strip()} CPUs"
            f" ({fields.get('Hypervisor vendor', 'no').strip()} hypervisor), L1d "
            f"{fields.get('L1d cache', '?').strip()}, L2 {fields.get('L2 cache', '?').strip()}, L3 "
            f"{fields.get('L3 cache', '?').strip()}; {' '.join(wanted)}")


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Pinned:
    """Processes, each pinned to one CPU, a CPU taking the next job when its
    process ends."""

    def __init__(self, cpus):
        self.free = list(cpus)
        self.running = []

    def start(self, argv, env=None, on_done=None):
        while not self.free:
            self.wait_one()
        cpu = self.free.pop(0)
        process = subprocess.Popen(["taskset", "-c", str(cpu)] + argv, env=env,
                                   stdout=subprocess.PIPE, text=True)
        self.running.append((process, cpu, argv, on_done))

    def wait_one(self):
        while True:
            for entry in self.running:
                process, cpu, argv, on_done = entry
                if process.poll() is not None:
                    out = process.stdout.read()
                    self.running.remove(entry)
                    self.free.append(cpu)
                    if process.returncode != 0:
                        sys.exit(f"{argv} failed with status {process.returncode}")
                    if on_done:
                        on_done(out)
                    return
            time.sleep(0.2)

    def wait_all(self):
        while self.running:
            self.wait_one()


def wisdom_file(wisdom, lib, rigor, kind):
    return os.path.join(wisdom, f"{lib}-{rigor}-{kind}.wisdom")


def make_wisdom(program, wisdom, cpus):
    """Every wisdom file not made yet; each job's planning times go to FILE.times."""
    pool = Pinned(cpus)
    # PATIENT jobs first: they take longest.
    for rigor in ("patient", "measure"):
        for lib in ("debian", "native"):
            for kind in ("forward", "backward", "shifted"):
                file = wisdom_file(wisdom, lib, rigor, kind)
                if os.path.exists(file + ".done"):
                    continue

                def done(out, file=file):
                    with open(file + ".times", "a") as f:
                        f.write(out)
                    open(file + ".done", "w").close()

                pool.start([program, "--wisdom", lib, rigor, kind, file], on_done=done)
    pool.wait_all()


def planning_times(wisdom):
    """(lib, rigor, kind) -> {n: (seconds, limit)}, the first planning of each size (a job
    run again after an interruption finds the sizes planned before in its wisdom at once)."""
    times = {}
    for lib, rigor in FFTWS:
        for kind in ("forward", "backward", "shifted"):
            sizes = {}
            with open(wisdom_file(wisdom, lib, rigor, kind) + ".times") as f:
                for line in f:
                    n, seconds, limit = line.split("\t")
                    if n != "n" and int(n) not in sizes:
                        sizes[int(n)] = (float(seconds), float(limit))
            times[(lib, rigor, kind)] = sizes
    return times


def rows_of(out):
    lines = out.splitlines()
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


def medians(rows, key, columns):
    """key -> column -> (median, relative interquartile range) over the rows."""
    groups = collections.defaultdict(list)
    for row in rows:
        groups[key(row)].append(row)
    result = {}
    for k, group in groups.items():
        result[k] = {}
        for c in columns:
            values = sorted(float(r[c]) for r in group)
            q = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
            med = statistics.median(values)
            result[k][c] = (med, (q[2] - q[0]) / med if med else 0)
    return result


def log2(n):
    return n.bit_length() - 1


def table(title, head, rows):
    print(f"\n{title}\n")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for row in rows:
        print("| " + " | ".join(row) + " |")


def spread(cells):
    """The per-round ratios' interquartile range over their median: the median
    and the largest over a table's cells."""
    spreads = sorted(s for _, s in cells)
    return (f"Spread: the per-round ratios' interquartile range is {statistics.median(spreads):.2f} "
            f"of their median in the median cell, {spreads[-1]:.2f} in the widest.")


def capped_sizes(times, kind):
    """column name -> the sizes whose PATIENT planning reached its limit, for that kind of plan."""
    return {f"{lib}-patient": {n for n, (s, limit) in times[(lib, "patient", kind)].items()
                               if limit > 0 and s >= 0.98 * limit} for lib in ("debian", "native")}


def cell(value, capped):
    return f"{value:.2f}" + ("*" if capped else "")


CAPPED_NOTE = ("\n\\* PATIENT planning of that size reached its time limit: the plan is what FFTW "
               "keeps then, not a PATIENT plan (see Planning).")


def ratio_tables(path, rows, rounds, times):
    peers = [f"{lib}-{rigor}" for lib, rigor in FFTWS] + ["kissfft"]
    names = [f"{LABEL[lib]} {rigor.upper()}" for lib, rigor in FFTWS] + ["KissFFT"]
    for side, kind in (("fft", "forward"), ("ifft", "backward")):
        capped = capped_sizes(times, kind)
        columns = [f"{side}/{p}" for p in peers]
        med = medians(rows, lambda r: int(r["n"]), columns + [f"{side}_ns"])
        cells = [med[n][c] for n in med for c in columns]
        what = ("forward transform" if side == "fft" else
                "inverse: FFTW's backward transform and the scaling by 1/N, KissFFT's likewise")
        table(f"`{side}`, {path} path, {rounds} rounds ({what}): `{side}` time / peer's time",
              ["N", f"{side} ns"] + [f"/ {name}" for name in names],
              [[f"2^{log2(n)}", f"{med[n][side + '_ns'][0]:.0f}"] +
               [cell(med[n][c][0], n in capped.get(p, ())) for c, p in zip(columns, peers)]
               for n in sorted(med)])
        print(CAPPED_NOTE)
        print(f"\n{spread(cells)}")


def placement_table(path, rows, rounds, times):
    both = [f"both_off/{lib}-{rigor}" for lib, rigor in FFTWS]
    columns = ["input_off", "output_off", "both_off"] + both + [
        "debian-measure_both_off", "native-measure_both_off",
        "ifft_input_off", "ifft_output_off", "ifft_both_off"]
    capped = {f"both_off/{k}": v for k, v in capped_sizes(times, "shifted").items()}
    med = medians(rows, lambda r: int(r["n"]), columns)
    table(f"Placement, {path} path, {rounds} rounds: arrays 16 bytes past a cache line",
          ["N", "fft input off / aligned", "output off / aligned", "both off / aligned"] +
          [f"both off: fft / {LABEL[lib]} {rigor.upper()} so placed" for lib, rigor in FFTWS] +
          ["Debian MEASURE both off / aligned", "native MEASURE both off / aligned",
           "ifft input off / aligned", "ifft output off / aligned", "ifft both off / aligned"],
          [[f"2^{log2(n)}"] + [cell(med[n][c][0], n in capped.get(c, ())) for c in columns]
           for n in sorted(med)])
    print(CAPPED_NOTE)
    print(f"\n{spread([med[n][c] for n in med for c in columns])}")


def thread_table(rows, rounds, cpus):
    med = medians(rows, lambda r: (int(r["n"]), r["method"]), ("ratio", "one"))
    methods = ["fft"] + [f"{lib}-{rigor}" for lib, rigor in FFTWS] + ["kissfft"]
    table(f"Threads, pinned one a CPU to CPUs {cpus}, {rounds} rounds: calls per second on 8 "
          "threads / on one thread (and one thread's calls per second, millions)",
          ["N", "fft"] + [f"{LABEL[lib]} {rigor.upper()}" for lib, rigor in FFTWS] + ["KissFFT"],
          [[str(n)] + [f"{med[(n, m)]['ratio'][0]:.1f} ({med[(n, m)]['one'][0] / 1e6:.2f})"
                       for m in methods] for n in sorted({n for n, _ in med})])
    print(f"\n{spread([med[k]['ratio'] for k in med])}")


def cold_table(program, wisdom, rounds, cpu):
    """Fresh processes, one of each kind a round in rotating order; medians of
    per-round ratios of fft's first call to each FFTW's planning."""
    whos = ["ours"] + [f"{lib}-estimate" for lib in ("debian", "native")] + [
        f"{lib}-{rigor}" for lib, rigor in FFTWS]
    rows = []
    for n in COLD_SIZES:
        for r in range(rounds):
            sample = {}
            for i in range(len(whos)):
                who = whos[(i + r) % len(whos)]
                out = subprocess.run(["taskset", "-c", str(cpu), program, f"--cold={who}",
                                      str(n), wisdom], check=True, capture_output=True,
                                     text=True).stdout.split()
                sample[who] = [float(v) for v in out]
            row = {"n": n, "first": sample["ours"][0], "second": sample["ours"][1]}
            for who in whos[1:]:
                row[who] = sample[who][0]
                row[who + "/ratio"] = sample["ours"][0] / sample[who][0]
                row[who + "/run"] = sample[who][0] + sample[who][1]
            rows.append(row)
    columns = ["first", "second"] + [c for who in whos[1:] for c in (who, who + "/ratio")] + [
        "native-estimate/run"]
    med = medians(rows, lambda r: r["n"], columns)
    head = ["N", "fft first call (us)", "fft second call (us)"]
    for who in whos[1:]:
        lib, rigor = who.split("-")
        head.append(f"{LABEL[lib]} {rigor.upper()} plan (us; fft first / it)")
    head.append("native ESTIMATE plan + first execute (us)")
    table(f"First call of a size, {rounds} rounds of fresh processes pinned to CPU {cpu}: fft's "
          "first call (which builds the size's tables) against FFTW's planning in a fresh "
          "process (MEASURE and PATIENT: the wisdom file's import and the plan from it)", head,
          [[f"2^{log2(n)}", f"{med[n]['first'][0]:.0f}", f"{med[n]['second'][0]:.0f}"] +
           [f"{med[n][who][0]:.0f} ({med[n][who + '/ratio'][0]:.2f})" for who in whos[1:]] +
           [f"{med[n]['native-estimate/run'][0]:.0f}"] for n in COLD_SIZES])
    print(f"\n{spread([med[n][who + '/ratio'] for n in med for who in whos[1:]])}")


def wisdom_table(times):
    rows = []
    for lib, rigor in FFTWS:
        for kind in ("forward", "backward", "shifted"):
            sizes = times[(lib, rigor, kind)]
            uncapped = sum(s for n, (s, _) in sizes.items() if log2(n) <= UNCAPPED_LOG2)
            capped = [f"2^{log2(n)}" for n, (s, limit) in sorted(sizes.items())
                      if limit > 0 and s >= 0.98 * limit]
            cap = max(limit for _, limit in sizes.values())
            longest = max(sizes, key=lambda n: sizes[n][0])
            rows.append([f"{LABEL[lib]} {rigor.upper()}", kind, f"{uncapped:.0f}",
                         f"{sizes[longest][0]:.0f} (2^{log2(longest)})",
                         ", ".join(capped) or "none"])
    table(f"Planning, each job pinned to a core of its own: seconds to plan 2^1 .. 2^{UNCAPPED_LOG2}"
          f" (no time limit), the longest plan, and the sizes whose planning reached the {cap:g} s"
          f" limit set above 2^{UNCAPPED_LOG2} (there the plan is the one FFTW returns when its "
          "time runs out, not a finished PATIENT plan)",
          ["FFTW", "arrays", "2^1 .. 2^17 (s)", "longest plan (s)", "capped at"], rows)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    program, wisdom = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    rounds = int(sys.argv[3]) if len(sys.argv) == 4 else 21
    cpus = cpu_list(os.environ.get("BENCH_TRANSFORM_CPUS", "1-4"))
    thread_cpus = os.environ.get("BENCH_THREAD_CPUS", "1-8")
    os.makedirs(wisdom, exist_ok=True)
    started = time.time()
    make_wisdom(program, wisdom, cpus)

    print(f"Processor: {processor()}.")
    print(f"\nLoad average at the start of the timing runs: {load()}.")
    found = paths()
    outputs = {}
    pool = Pinned(cpus)
    for path in found:
        pool.start([program, "--ratios", str(rounds), wisdom],
                   env=dict(os.environ, MODIFREQ_FOURIER_PATH=path),
                   on_done=lambda out, path=path: outputs.__setitem__(path, out))
    pool.start([program, "--placement", str(rounds), wisdom],
               env=dict(os.environ, MODIFREQ_FOURIER_PATH=found[0]),
               on_done=lambda out: outputs.__setitem__("placement", out))
    pool.wait_all()
    print(f"\nOne process a path and one for the placement, side by side, each pinned to one of "
          f"CPUs {','.join(map(str, cpus))}; load average at their end: {load()}.")
    times = planning_times(wisdom)
    for path in found:
        ratio_tables(path, rows_of(outputs[path]), rounds, times)
    placement_table(found[0], rows_of(outputs["placement"]), rounds, times)

    threads = subprocess.run(["taskset", "-c", thread_cpus, program, "--threads", str(rounds),
                              wisdom], env=dict(os.environ, MODIFREQ_FOURIER_PATH=found[0]),
                             check=True, capture_output=True, text=True).stdout
    thread_table(rows_of(threads), rounds, thread_cpus)
    cold_table(program, wisdom, 2 * rounds + 1, cpus[0])
    wisdom_table(times)
    print(f"\nLoad average at the end: {load()}; {time.time() - started:.0f} s in all.")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
