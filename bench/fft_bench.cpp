// fft against FFTW. Run it pinned to one core (taskset); every mode takes its
// samples in rounds, the methods one after the other in an order that rotates
// from round to round, and prints per-round ratios for transforms.py, which
// takes their medians: a burst of load falls on one round, not on one method.
//
// usage: fft_bench --ratios ROUNDS MEASURE_WISDOM PATIENT_WISDOM [FROM TO]
//            per size 2^4 .. 2^22 (or 2^FROM .. 2^TO), one line per round: fft / FFTW_MEASURE,
//            fft / FFTW_PATIENT, fft on 16-byte aligned arrays / on 64-byte
//            aligned ones, ifft / (FFTW_MEASURE backward + scaling by 1/N),
//            and fft's ns per call. Plans come from the wisdom files, which
//            are written when missing (PATIENT planning stops after two
//            minutes a size); the two are kept apart, as FFTW would plan
//            MEASURE from PATIENT wisdom.
//        fft_bench --threads ROUNDS
//            calls per second on 1, 2, 4 and 8 threads (each on arrays of its
//            own) at 16, 256, 1024 and 16384 points, fft and FFTW_MEASURE.
//        fft_bench --bound ROUNDS
//            the operation-count bound at 4 and 8 lanes over FFTW_MEASURE's
//            time, at 2^8, 2^10 and 2^12 (see bound below).
//        fft_bench --cold=ours|fftw N
//            one first call of size N in this fresh process, in microseconds:
//            fft with cold tables, or FFTW_ESTIMATE's plan and first execute.
// MODIFREQ_FOURIER_PATH in the environment forces fft's processor path.
#include <fftw3.h>
#include <modifreq/fourier.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMinLog2 = 4;
constexpr int kMaxLog2 = 22;
constexpr double kPatientSeconds = 120;

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping or merging the calls timed.
void touch(void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

// n pairs of 64-byte aligned memory, and n pairs starting 16 bytes past a
// 64-byte boundary (as new Complex[n] may give), for both sides.
struct Arrays {
    explicit Arrays(int n)
        : aligned(static_cast<Complex*>(allocate(n))),
          shifted(static_cast<Complex*>(allocate(n + 4)) + 1) {
        std::mt19937_64 gen(n);
        std::uniform_real_distribution<double> dist(-1.0, 1.0);
        for (int i = 0; i < n; i++) {
            aligned[i] = shifted[i] = {dist(gen), dist(gen)};
        }
    }
    ~Arrays() {
        std::free(aligned);
        std::free(shifted - 1);
    }
    Arrays(const Arrays&) = delete;
    Arrays& operator=(const Arrays&) = delete;

    static void* allocate(int pairs) {
        const std::size_t bytes =
            (static_cast<std::size_t>(pairs) * sizeof(Complex) + 63) / 64 * 64;
        void* p = std::aligned_alloc(64, bytes);
        if (p == nullptr) {
            std::fprintf(stderr, "fft_bench: out of memory\n");
            std::exit(1);
        }
        return p;
    }
    fftw_complex* fftw() { return reinterpret_cast<fftw_complex*>(aligned); }

    Complex* aligned;
    Complex* shifted;
};

// Plans of one rigor from (and into) a wisdom file of their own.
fftw_plan planWith(const char* wisdom, int n, int sign, unsigned flags, fftw_complex* in,
                   fftw_complex* out) {
    fftw_forget_wisdom();
    fftw_import_wisdom_from_filename(wisdom);
    // Planning overwrites the arrays: it gets copies.
    fftw_complex* a = fftw_alloc_complex(n);
    fftw_complex* b = fftw_alloc_complex(n);
    const fftw_plan p = fftw_plan_dft_1d(n, a, b, sign, flags);
    fftw_free(a);
    fftw_free(b);
    fftw_export_wisdom_to_filename(wisdom);
    // fftw_execute_dft needs arrays aligned as those planned with: check.
    if (fftw_alignment_of(reinterpret_cast<double*>(in)) != 0 ||
        fftw_alignment_of(reinterpret_cast<double*>(out)) != 0) {
        std::fprintf(stderr, "fft_bench: FFTW arrays misaligned\n");
        std::exit(1);
    }
    return p;
}

// Everything one size's methods use.
struct Size {
    explicit Size(int pairs) : n(pairs), x(pairs), X(pairs), y(pairs) {}
    int n;
    Arrays x, X, y;
    fftw_plan measure = nullptr, patient = nullptr, backward = nullptr;
};

// Each method times a batch of calls with the call inlined in its loop.
template <class F>
double secondsPerCall(int calls, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; i++) {
        f();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// fft on the 64-byte aligned arrays, or on the shifted ones.
template <Complex* Arrays::*Where>
double ours(Size& s, int calls) {
    return secondsPerCall(calls, [&] {
        fft(s.n, s.x.*Where, s.X.*Where);
        touch(s.X.*Where);
    });
}

// An FFTW plan of the forward transform: MEASURE or PATIENT.
template <fftw_plan Size::*Plan>
double fftwForward(Size& s, int calls) {
    return secondsPerCall(calls, [&] {
        fftw_execute_dft(s.*Plan, s.x.fftw(), s.X.fftw());
        touch(s.X.aligned);
    });
}

double oursInverse(Size& s, int calls) {
    return secondsPerCall(calls, [&] {
        ifft(s.n, s.y.aligned, s.X.aligned);
        touch(s.y.aligned);
    });
}

// FFTW's backward transform is unscaled; the scaling is timed with it, as
// ifft does it.
double fftwInverse(Size& s, int calls) {
    const double scale = 1.0 / s.n;
    return secondsPerCall(calls, [&] {
        fftw_execute_dft(s.backward, s.X.fftw(), s.y.fftw());
        double* d = reinterpret_cast<double*>(s.y.aligned);
        for (int i = 0; i < 2 * s.n; i++) {
            d[i] *= scale;
        }
        touch(s.y.aligned);
    });
}

using Method = double (*)(Size&, int);
constexpr Method kMethods[] = {ours<&Arrays::aligned>,
                               ours<&Arrays::shifted>,
                               fftwForward<&Size::measure>,
                               fftwForward<&Size::patient>,
                               oursInverse,
                               fftwInverse};
constexpr int kMethodCount = sizeof kMethods / sizeof kMethods[0];

int ratios(int rounds, const char* measureWisdom, const char* patientWisdom, int from, int to) {
    std::printf("n\tround\tmeasure\tpatient\tunaligned\tinverse\tns\n");
    for (int b = from; b <= to; b++) {
        const int n = 1 << b;
        Size s(n);
        s.measure = planWith(measureWisdom, n, FFTW_FORWARD, FFTW_MEASURE, s.x.fftw(), s.X.fftw());
        s.backward =
            planWith(measureWisdom, n, FFTW_BACKWARD, FFTW_MEASURE, s.X.fftw(), s.y.fftw());
        // PATIENT planning takes over ten minutes from 2^19 up: it stops at
        // the best plan found in kPatientSeconds.
        fftw_set_timelimit(kPatientSeconds);
        s.patient = planWith(patientWisdom, n, FFTW_FORWARD, FFTW_PATIENT, s.x.fftw(), s.X.fftw());
        fftw_set_timelimit(FFTW_NO_TIMELIMIT);
        // Batches of about 2 ms each, sized once; the first calls build the
        // tables and warm the caches.
        int calls[kMethodCount];
        for (int m = 0; m < kMethodCount; m++) {
            kMethods[m](s, 2);
            calls[m] = std::max(1, static_cast<int>(2e-3 / kMethods[m](s, 3)));
        }
        for (int r = 0; r < rounds; r++) {
            double t[kMethodCount];
            for (int i = 0; i < kMethodCount; i++) {
                const int m = (i + r) % kMethodCount;
                // One call untimed first: the methods work on arrays of their
                // own (fft on the shifted ones, the inverses on y), which the
                // methods before may have pushed out of the caches, where a
                // caller's repeated calls find theirs. Timed cold, the shifted
                // arrays cost fft a third more at 2^17 and 2^18.
                kMethods[m](s, 1);
                t[m] = kMethods[m](s, calls[m]);
            }
            std::printf("%d\t%d\t%.4f\t%.4f\t%.4f\t%.4f\t%.1f\n", n, r, t[0] / t[2], t[0] / t[3],
                        t[1] / t[0], t[4] / t[5], t[0] * 1e9);
        }
        std::fflush(stdout);
        fftw_destroy_plan(s.measure);
        fftw_destroy_plan(s.backward);
        fftw_destroy_plan(s.patient);
    }
    return 0;
}

// Calls per second of `threads` threads, each calling on arrays of its own
// for about 50 ms.
template <class Call>
double callsPerSecond(int threads, Call&& call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<long> counts(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            ready++;
            while (!go.load()) {
            }
            long count = 0;
            const auto end = Clock::now() + std::chrono::milliseconds(50);
            while (Clock::now() < end) {
                for (int i = 0; i < 16; i++) {
                    call(t);
                }
                count += 16;
            }
            counts[t] = count;
        });
    }
    while (ready.load() < threads) {
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread& th : pool) {
        th.join();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long total = 0;
    for (long c : counts) {
        total += c;
    }
    return total / seconds;
}

int threadScaling(int rounds) {
    constexpr int kThreads[] = {1, 2, 4, 8};
    std::printf("n\tround\tside\tthreads\tratio\n");
    for (int n : {16, 256, 1024, 16384}) {
        std::vector<std::unique_ptr<Size>> sizes;
        for (int t = 0; t < 8; t++) {
            sizes.push_back(std::make_unique<Size>(n));
            sizes.back()->measure =
                fftw_plan_dft_1d(n, sizes.back()->x.fftw(), sizes.back()->X.fftw(), FFTW_FORWARD,
                                 FFTW_MEASURE | FFTW_WISDOM_ONLY);
            if (sizes.back()->measure == nullptr) {
                sizes.back()->measure = fftw_plan_dft_1d(
                    n, sizes.back()->x.fftw(), sizes.back()->X.fftw(), FFTW_FORWARD, FFTW_MEASURE);
            }
            fft(n, sizes.back()->x.aligned, sizes.back()->X.aligned);
        }
        const auto oursCall = [&](int t) {
            fft(n, sizes[t]->x.aligned, sizes[t]->X.aligned);
            touch(sizes[t]->X.aligned);
        };
        const auto fftwCall = [&](int t) {
            fftw_execute_dft(sizes[t]->measure, sizes[t]->x.fftw(), sizes[t]->X.fftw());
            touch(sizes[t]->X.aligned);
        };
        for (int r = 0; r < rounds; r++) {
            double one[2] = {callsPerSecond(1, oursCall), callsPerSecond(1, fftwCall)};
            for (int threads : kThreads) {
                if (threads == 1) {
                    continue;
                }
                std::printf("%d\t%d\tfft\t%d\t%.3f\n", n, r, threads,
                            callsPerSecond(threads, oursCall) / one[0]);
                std::printf("%d\t%d\tFFTW_MEASURE\t%d\t%.3f\n", n, r, threads,
                            callsPerSecond(threads, fftwCall) / one[1]);
            }
        }
        std::fflush(stdout);
        for (auto& s : sizes) {
            fftw_destroy_plan(s->measure);
        }
    }
    return 0;
}

// The operation-count bound: ns per vector operation of the butterflies' mix
// (4 multiplies, 6 adds or subtracts, nothing else) on V lanes, over B
// independent butterflies that stay in registers (3 for AVX's 16 registers,
// 6 for AVX-512's 32): enough to keep the pipes busy, too few to spill.
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V, int B>
__attribute__((always_inline)) inline double butterflyNs(long rounds) {
    V re[2 * B], im[2 * B];
    for (int i = 0; i < 2 * B; i++) {
        re[i] = V{} + 1.0 / (i + 1);
        im[i] = V{} + 0.5 / (i + 1);
    }
    const V cs = V{} + 0.6, msn = V{} - 0.8;
    const auto start = Clock::now();
    for (long r = 0; r < rounds; r++) {
        for (int i = 0; i < 2 * B; i += 2) {
            const V t0 = cs * re[i + 1] - msn * im[i + 1];
            const V t1 = cs * im[i + 1] + msn * re[i + 1];
            re[i + 1] = re[i] - t0;
            im[i + 1] = im[i] - t1;
            re[i] = re[i] + t0;
            im[i] = im[i] + t1;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    for (int i = 0; i < 2 * B; i++) {
        touch(&re[i]);
        touch(&im[i]);
    }
    return ns / (rounds * B * 10.0);
}

using Vec4 = double __attribute__((vector_size(32)));
using Vec8 = double __attribute__((vector_size(64)));

__attribute__((target("avx"))) double butterflyNs4(long rounds) {
    return butterflyNs<Vec4, 3>(rounds);
}

__attribute__((target("avx512f"))) double butterflyNs8(long rounds) {
    return butterflyNs<Vec8, 6>(rounds);
}

// Per round: the least time the butterflies' operations take at 4 and 8
// lanes, (N/2) log2 N butterflies of 10 operations (those of the first level
// 4), over FFTW_MEASURE's time for the same N, at 2^8, 2^10 and 2^12.
int bound(int rounds) {
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512f");
    std::printf("n\tround\tfour\teight\n");
    for (int b : {8, 10, 12}) {
        const int n = 1 << b;
        Size s(n);
        s.measure = fftw_plan_dft_1d(n, s.x.fftw(), s.X.fftw(), FFTW_FORWARD, FFTW_MEASURE);
        const int calls = std::max(1, static_cast<int>(2e-3 / fftwForward<&Size::measure>(s, 3)));
        const double ops = (n / 2.0) * ((b - 1) * 10.0 + 4.0);
        for (int r = 0; r < rounds; r++) {
            const double fftwNs = fftwForward<&Size::measure>(s, calls) * 1e9;
            const double four = ops / 4 * butterflyNs4(200000);
            const double eight = wide ? ops / 8 * butterflyNs8(200000) : 0;
            std::printf("%d\t%d\t%.4f\t%.4f\n", n, r, four / fftwNs, eight / fftwNs);
        }
        fftw_destroy_plan(s.measure);
    }
    return 0;
}

// One first call of size n in this process: fft with its tables cold, or
// FFTW_ESTIMATE's plan and first execute. Prints the microseconds.
int coldCall(const char* who, int n) {
    Arrays x(n), X(n);
    std::memset(X.aligned, 0, sizeof(Complex) * n);  // both sides find the output touched
    const auto start = Clock::now();
    if (std::strcmp(who, "ours") == 0) {
        if (!fft(n, x.aligned, X.aligned)) {
            return 1;
        }
    } else {
        const fftw_plan p = fftw_plan_dft_1d(n, x.fftw(), X.fftw(), FFTW_FORWARD, FFTW_ESTIMATE);
        fftw_execute(p);
        fftw_destroy_plan(p);
    }
    const std::chrono::duration<double, std::micro> spent = Clock::now() - start;
    touch(X.aligned);
    std::printf("%.1f\n", spent.count());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strncmp(argv[1], "--cold=", 7) == 0) {
        return coldCall(argv[1] + 7, std::atoi(argv[2]));
    }
    if ((argc == 5 || argc == 7) && std::strcmp(argv[1], "--ratios") == 0) {
        const int from = argc == 7 ? std::atoi(argv[5]) : kMinLog2;
        const int to = argc == 7 ? std::atoi(argv[6]) : kMaxLog2;
        if (from < kMinLog2 || to > kMaxLog2 || from > to) {
            std::fprintf(stderr, "fft_bench: sizes 2^%d .. 2^%d only\n", kMinLog2, kMaxLog2);
            return 2;
        }
        return ratios(std::atoi(argv[2]), argv[3], argv[4], from, to);
    }
    if (argc == 3 && std::strcmp(argv[1], "--bound") == 0) {
        return bound(std::atoi(argv[2]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--threads") == 0) {
        return threadScaling(std::atoi(argv[2]));
    }
    std::fprintf(stderr,
                 "usage: fft_bench --ratios ROUNDS MEASURE_WISDOM PATIENT_WISDOM [FROM TO]\n"
                 "       fft_bench --threads ROUNDS\n"
                 "       fft_bench --bound ROUNDS\n"
                 "       fft_bench --cold=ours|fftw N\n");
    return 2;
}
