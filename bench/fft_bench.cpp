// fft and ifft against their peers: FFTW built for this processor by
// bench/peers.sh ("native") and Debian's libfftw3 ("debian"), each with
// MEASURE and PATIENT plans from wisdom made beforehand, and KissFFT (double).
// Run it pinned (taskset). Every timing mode takes its samples in rounds: in a
// round every method runs its batches (three of about 1 ms, the least kept,
// after one untimed call of its own, so that it starts with its arrays in the
// caches as a caller's repeated calls find them), in an order that rotates
// from round to round, and the ratios are taken within the round, for transforms.py to take their
// medians: a burst of load falls on one round, not on one method. Before a size is timed, every
// peer's output is checked against fft's.
//
// usage: fft_bench --wisdom debian|native measure|patient forward|backward|shifted FILE
//            plans every size 2^1 .. 2^22 into FILE (forward or backward on
//            64-byte aligned arrays, or forward on arrays 16 bytes past a
//            cache line), from what FILE holds already, saving it after each
//            size; above 2^17 planning stops at the best plan found in 120 s.
//            Prints each size's seconds and its limit (-1: none).
//        fft_bench --ratios ROUNDS WISDOM_DIR [FROM TO]
//            per size 2^1 .. 2^22 (or 2^FROM .. 2^TO), per round: fft / each
//            forward peer, ifft / each inverse peer (FFTW's backward transform
//            and the scaling by 1/N), and both one's ns per call.
//        fft_bench --placement ROUNDS WISDOM_DIR [FROM TO]
//            per size and round: fft with its input, its output or both 16
//            bytes past a cache line over fft on 64-byte aligned arrays; both
//            off over each FFTW planned for arrays so placed; each FFTW
//            MEASURE's own cost of that placement; and ifft's input, output
//            and both off over ifft aligned.
//        fft_bench --threads ROUNDS WISDOM_DIR
//            calls per second on 8 threads (each on arrays of its own, each
//            pinned to one CPU of the process's) over those on one thread, at
//            16, 256, 1024 and 16384 points, for fft and every forward peer.
//        fft_bench --bound ROUNDS WISDOM_DIR
//            the operation-count bound at 4 and 8 lanes over native FFTW
//            MEASURE's time, at 2^8, 2^10 and 2^12 (see bound below).
//        fft_bench --cold=WHO N WISDOM_DIR
//            in this fresh process, the microseconds of a first and a second
//            call of size N: WHO=ours, fft (the first builds the tables); or
//            WHO=LIB-estimate|LIB-measure|LIB-patient, LIB=debian|native, an
//            FFTW plan (measure and patient from their wisdom, its import
//            included) and its first execute.
// Plans come from the wisdom files WISDOM_DIR/LIB-RIGOR-KIND.wisdom only (a
// size they lack is an error): MEASURE and PATIENT wisdom are kept apart, as
// FFTW would plan MEASURE from PATIENT wisdom. MODIFREQ_FOURIER_PATH in the
// environment forces fft's processor path.
#include <fftw3.h>
#include <modifreq/fourier.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fftw_apis.h"
#include "peers.h"

namespace {

constexpr int kMaxLog2 = 22;
// PATIENT planning runs to its end up to this size, and within kCapSeconds above it.
constexpr int kUncappedLog2 = 17;
constexpr double kCapSeconds = 120;
constexpr int kThreads = 8;

using Clock = std::chrono::steady_clock;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("fft_bench: ", stderr);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::exit(1);
}

// Keeps the compiler from dropping or merging the calls timed.
void touch(void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

double* raw(Complex* p) {
    return reinterpret_cast<double*>(p);
}

// n pairs of 64-byte aligned memory, and n pairs starting 16 bytes past a
// 64-byte boundary (as new Complex[n] may give), the same values in both.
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
            fail("out of memory\n");
        }
        return p;
    }

    Complex* aligned;
    Complex* shifted;
};

std::string wisdomFile(const std::string& dir, const std::string& lib, const std::string& rigor,
                       const std::string& kind) {
    return dir + "/" + lib + "-" + rigor + "-" + kind + ".wisdom";
}

unsigned rigorFlag(const std::string& rigor) {
    if (rigor != "measure" && rigor != "patient") {
        fail("no rigor %s\n", rigor.c_str());
    }
    return rigor == "patient" ? FFTW_PATIENT : FFTW_MEASURE;
}

int kindSign(const std::string& kind) {
    if (kind != "forward" && kind != "backward" && kind != "shifted") {
        fail("no kind %s\n", kind.c_str());
    }
    return kind == "backward" ? FFTW_BACKWARD : FFTW_FORWARD;
}

// A plan from the wisdom imported, never measured here. Where PATIENT
// planning reached its time limit, FFTW returned the plan it had when its time
// ran out and recorded the search as timed out at that limit; no lookup of the
// wisdom alone (FFTW_WISDOM_ONLY) finds that plan, but planning again with the
// same limit replays it from the wisdom without measuring anything, in well
// under a second. Longer means the wisdom lacked the plan, and the arrays have
// been overwritten: an error.
template <class F>
typename F::Plan planFromWisdom(const std::string& rigor, int n, double* in, double* out,
                                int sign) {
    typename F::Plan p = F::plan(n, in, out, sign, rigorFlag(rigor) | FFTW_WISDOM_ONLY);
    if (p == nullptr && rigor == "patient" && n > 1 << kUncappedLog2) {
        F::setTimeLimit(kCapSeconds);
        const auto start = Clock::now();
        p = F::plan(n, in, out, sign, FFTW_PATIENT);
        F::setTimeLimit(FFTW_NO_TIMELIMIT);
        if (Clock::now() - start > std::chrono::seconds(1)) {
            fail("the PATIENT wisdom had no plan for %d points\n", n);
        }
    }
    return p;
}

// A plan from its wisdom file alone: the timing modes run the plans the wisdom
// run found. Made on the arrays it runs on, as fftw_execute_dft needs arrays
// aligned as the plan's.
template <class F>
typename F::Plan fromWisdom(const std::string& dir, const std::string& rigor,
                            const std::string& kind, int n, double* in, double* out) {
    const std::string file = wisdomFile(dir, F::kName, rigor, kind);
    F::forget();
    if (!F::importWisdom(file.c_str())) {
        fail("no wisdom in %s\n", file.c_str());
    }
    const typename F::Plan p = planFromWisdom<F>(rigor, n, in, out, kindSign(kind));
    if (p == nullptr) {
        fail("%s has no plan for %d points: make its wisdom first\n", file.c_str(), n);
    }
    return p;
}

// Each method times a batch of calls with the call inlined in its loop.
template <class F>
double secondsPerCall(int calls, F&& f) {
    const auto start = Clock::now();
    for (int i = 0; i < calls; i++) {
        f();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / calls;
}

// One way of computing a transform of one size, writing `output`.
struct Method {
    std::string name;
    Complex* output;
    std::function<void()> once;
    std::function<double(int)> time;  // seconds per call over a batch of calls
};

template <class Call>
Method method(std::string name, Complex* output, Call call) {
    return {std::move(name), output, [call] { call(); },
            [call](int calls) { return secondsPerCall(calls, call); }};
}

// The plans made for one size, destroyed with it.
class Plans {
  public:
    Plans() = default;
    Plans(const Plans&) = delete;
    Plans& operator=(const Plans&) = delete;
    ~Plans() {
        for (auto& destroy : destroy_) {
            destroy();
        }
    }
    template <class F>
    typename F::Plan add(typename F::Plan p) {
        destroy_.push_back([p] { F::destroy(p); });
        return p;
    }

  private:
    std::vector<std::function<void()>> destroy_;
};

// An FFTW plan of the forward transform, x into X.
template <class F>
Method fftwForward(Plans& plans, const std::string& dir, const std::string& rigor,
                   const std::string& kind, int n, Complex* x, Complex* X) {
    const typename F::Plan p = plans.add<F>(fromWisdom<F>(dir, rigor, kind, n, raw(x), raw(X)));
    return method(std::string(F::kName) + "-" + rigor, X, [p, x, X] {
        F::execute(p, raw(x), raw(X));
        touch(X);
    });
}

// FFTW's backward transform is unscaled; the scaling is timed with it, as
// ifft does it.
template <class F>
Method fftwInverse(Plans& plans, const std::string& dir, const std::string& rigor, int n,
                   Complex* y, Complex* X) {
    const typename F::Plan p =
        plans.add<F>(fromWisdom<F>(dir, rigor, "backward", n, raw(X), raw(y)));
    return method(std::string(F::kName) + "-" + rigor, y, [p, n, y, X] {
        F::execute(p, raw(X), raw(y));
        peers::scale(raw(y), n);
        touch(y);
    });
}

// Both FFTWs at both rigors.
template <class Make>
void everyFftw(std::vector<Method>& methods, Make&& make) {
    for (const char* rigor : {"measure", "patient"}) {
        methods.push_back(make(DebianFftw{}, rigor));
    }
    for (const char* rigor : {"measure", "patient"}) {
        methods.push_back(make(NativeFftw{}, rigor));
    }
}

// Every method's output against the first's, fft's own: bit for bit for the
// first `exact` (fft at other placements), within a peer's rounding for the
// rest.
void check(const std::vector<Method>& methods, int n, std::size_t exact) {
    methods[0].once();
    const std::vector<Complex> reference(methods[0].output, methods[0].output + n);
    double largest = 0;
    for (const Complex& c : reference) {
        largest = std::max({largest, std::fabs(c.re), std::fabs(c.im)});
    }
    for (std::size_t m = 1; m < methods.size(); m++) {
        std::memset(static_cast<void*>(methods[m].output), 0xff, sizeof(Complex) * n);
        methods[m].once();
        const Complex* out = methods[m].output;
        if (m < exact) {
            if (std::memcmp(out, reference.data(), sizeof(Complex) * n) != 0) {
                fail("%s differs from fft at %d points\n", methods[m].name.c_str(), n);
            }
            continue;
        }
        double off = 0;
        for (int i = 0; i < n; i++) {
            off = std::max({off, std::fabs(out[i].re - reference[i].re),
                            std::fabs(out[i].im - reference[i].im)});
        }
        // Not (off > bound): a NaN fails too.
        if (!(off <= 1e-12 * largest)) {
            fail("%s differs from fft at %d points by %g (of %g)\n", methods[m].name.c_str(), n,
                 off, largest);
        }
    }
}

// Batches of about 1 ms each (at least one call), sized once; the first calls
// build the tables and warm the caches. Then `rounds` rounds; `print` gets
// each round's seconds per call, in the methods' order: of each method, the
// least of kBatches batches in a row, since on a shared machine a batch that
// another process preempts takes longer, never shorter.
constexpr int kBatches = 3;

template <class Print>
void timeRounds(const std::vector<Method*>& methods, int rounds, Print&& print) {
    const std::size_t count = methods.size();
    std::vector<int> calls(count);
    for (std::size_t m = 0; m < count; m++) {
        methods[m]->time(2);
        calls[m] = std::max(1, static_cast<int>(1e-3 / methods[m]->time(3)));
    }
    std::vector<double> t(count);
    for (int r = 0; r < rounds; r++) {
        for (std::size_t i = 0; i < count; i++) {
            const std::size_t m = (i + r) % count;
            // One call untimed first: the methods work on arrays of their own,
            // which the methods before may have pushed out of the caches, where
            // a caller's repeated calls find theirs.
            methods[m]->time(1);
            t[m] = methods[m]->time(calls[m]);
            for (int b = 1; b < kBatches; b++) {
                t[m] = std::min(t[m], methods[m]->time(calls[m]));
            }
        }
        print(r, t);
    }
}

std::vector<Method*> pointers(std::initializer_list<std::vector<Method>*> groups) {
    std::vector<Method*> all;
    for (std::vector<Method>* group : groups) {
        for (Method& m : *group) {
            all.push_back(&m);
        }
    }
    return all;
}

int ratios(int rounds, const std::string& dir, int from, int to) {
    for (int b = from; b <= to; b++) {
        const int n = 1 << b;
        Arrays x(n), X(n), y(n);
        Plans plans;
        const peers::Kiss kiss(n);
        Complex *xa = x.aligned, *Xa = X.aligned, *ya = y.aligned;
        std::vector<Method> forward{method("fft", Xa, [n, xa, Xa] {
            fft(n, xa, Xa);
            touch(Xa);
        })};
        everyFftw(forward, [&](auto api, const char* rigor) {
            return fftwForward<decltype(api)>(plans, dir, rigor, "forward", n, xa, Xa);
        });
        forward.push_back(method("kissfft", Xa, [&kiss, xa, Xa] {
            kiss.forward(raw(xa), raw(Xa));
            touch(Xa);
        }));
        std::vector<Method> inverse{method("ifft", ya, [n, ya, Xa] {
            ifft(n, ya, Xa);
            touch(ya);
        })};
        everyFftw(inverse, [&](auto api, const char* rigor) {
            return fftwInverse<decltype(api)>(plans, dir, rigor, n, ya, Xa);
        });
        inverse.push_back(method("kissfft", ya, [&kiss, ya, Xa] {
            kiss.inverse(raw(ya), raw(Xa));
            touch(ya);
        }));
        check(forward, n, 1);
        check(inverse, n, 1);
        if (b == from) {
            std::printf("n\tround");
            for (std::size_t m = 1; m < forward.size(); m++) {
                std::printf("\tfft/%s", forward[m].name.c_str());
            }
            for (std::size_t m = 1; m < inverse.size(); m++) {
                std::printf("\tifft/%s", inverse[m].name.c_str());
            }
            std::printf("\tfft_ns\tifft_ns\n");
        }
        const std::size_t f = forward.size();
        timeRounds(pointers({&forward, &inverse}), rounds,
                   [&](int r, const std::vector<double>& t) {
                       std::printf("%d\t%d", n, r);
                       for (std::size_t m = 1; m < t.size(); m++) {
                           if (m != f) {
                               std::printf("\t%.4f", m < f ? t[0] / t[m] : t[f] / t[m]);
                           }
                       }
                       std::printf("\t%.1f\t%.1f\n", t[0] * 1e9, t[f] * 1e9);
                   });
        std::fflush(stdout);
    }
    return 0;
}

int placement(int rounds, const std::string& dir, int from, int to) {
    std::printf("n\tround\tinput_off\toutput_off\tboth_off");
    for (const char* lib : {"debian", "native"}) {
        for (const char* rigor : {"measure", "patient"}) {
            std::printf("\tboth_off/%s-%s", lib, rigor);
        }
    }
    std::printf("\tdebian-measure_both_off\tnative-measure_both_off");
    std::printf("\tifft_input_off\tifft_output_off\tifft_both_off\n");
    for (int b = from; b <= to; b++) {
        const int n = 1 << b;
        Arrays x(n), X(n);
        Plans plans;
        const auto ours = [n](const char* name, Complex* in, Complex* out) {
            return method(name, out, [n, in, out] {
                fft(n, in, out);
                touch(out);
            });
        };
        std::vector<Method> methods{
            ours("fft", x.aligned, X.aligned), ours("input off", x.shifted, X.aligned),
            ours("output off", x.aligned, X.shifted), ours("both off", x.shifted, X.shifted)};
        // ifft(n, out, in): the spectrum in X, the signal out to y.
        const auto inverse = [n](const char* name, Complex* in, Complex* out) {
            return method(name, out, [n, in, out] {
                ifft(n, out, in);
                touch(out);
            });
        };
        Arrays y(n);
        std::vector<Method> inverses{inverse("ifft", X.aligned, y.aligned),
                                     inverse("ifft input off", X.shifted, y.aligned),
                                     inverse("ifft output off", X.aligned, y.shifted),
                                     inverse("ifft both off", X.shifted, y.shifted)};
        everyFftw(methods, [&](auto api, const char* rigor) {
            return fftwForward<decltype(api)>(plans, dir, rigor, "shifted", n, x.shifted,
                                              X.shifted);
        });
        methods.push_back(
            fftwForward<DebianFftw>(plans, dir, "measure", "forward", n, x.aligned, X.aligned));
        methods.push_back(
            fftwForward<NativeFftw>(plans, dir, "measure", "forward", n, x.aligned, X.aligned));
        check(methods, n, 4);
        // The same spectrum at both placements: the FFTW plans wrote X.shifted last.
        std::copy(X.aligned, X.aligned + n, X.shifted);
        check(inverses, n, 4);
        timeRounds(
            pointers({&methods, &inverses}), rounds, [&](int r, const std::vector<double>& t) {
                std::printf("%d\t%d\t%.4f\t%.4f\t%.4f", n, r, t[1] / t[0], t[2] / t[0],
                            t[3] / t[0]);
                for (int m = 4; m < 8; m++) {
                    std::printf("\t%.4f", t[3] / t[m]);
                }
                // Each FFTW MEASURE on the shifted arrays over itself on aligned ones.
                std::printf("\t%.4f\t%.4f", t[4] / t[8], t[6] / t[9]);
                std::printf("\t%.4f\t%.4f\t%.4f\n", t[11] / t[10], t[12] / t[10], t[13] / t[10]);
            });
        std::fflush(stdout);
    }
    return 0;
}

// The CPUs this process may run on, for its threads to take one each.
std::vector<int> processCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    return cpus;
}

// Calls per second of `threads` threads, thread t calling on arrays of its own
// (call(t)) for about 50 ms, pinned to the t-th CPU of `cpus`.
template <class Call>
double callsPerSecond(int threads, const std::vector<int>& cpus, Call&& call) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<long> counts(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpus[t % cpus.size()], &one);
            sched_setaffinity(0, sizeof one, &one);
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

struct ThreadMethod {
    std::string name;
    std::function<double(int)> rate;  // calls per second on that many threads
};

int threadScaling(int rounds, const std::string& dir) {
    const std::vector<int> cpus = processCpus();
    if (static_cast<int>(cpus.size()) < kThreads) {
        fail("--threads needs %d CPUs, has %zu\n", kThreads, cpus.size());
    }
    std::printf("n\tround\tmethod\tone\teight\tratio\n");
    for (int n : {16, 256, 1024, 16384}) {
        std::vector<std::unique_ptr<Arrays>> x, X;
        for (int t = 0; t < kThreads; t++) {
            x.push_back(std::make_unique<Arrays>(n));
            X.push_back(std::make_unique<Arrays>(n));
            fft(n, x[t]->aligned, X[t]->aligned);
        }
        Plans plans;
        const peers::Kiss kiss(n);
        std::vector<ThreadMethod> methods;
        const auto add = [&](std::string name, auto call) {
            methods.push_back({std::move(name), [&cpus, call](int threads) {
                                   return callsPerSecond(threads, cpus, call);
                               }});
        };
        add("fft", [n, &x, &X](int t) {
            fft(n, x[t]->aligned, X[t]->aligned);
            touch(X[t]->aligned);
        });
        // One plan a library and rigor, made on thread 0's arrays, executed on
        // every thread's (all 64-byte aligned alike).
        const auto addFftw = [&](auto api, const char* rigor) {
            using F = decltype(api);
            const typename F::Plan p = plans.add<F>(
                fromWisdom<F>(dir, rigor, "forward", n, raw(x[0]->aligned), raw(X[0]->aligned)));
            add(std::string(F::kName) + "-" + rigor, [p, &x, &X](int t) {
                F::execute(p, raw(x[t]->aligned), raw(X[t]->aligned));
                touch(X[t]->aligned);
            });
        };
        for (const char* rigor : {"measure", "patient"}) {
            addFftw(DebianFftw{}, rigor);
            addFftw(NativeFftw{}, rigor);
        }
        add("kissfft", [&kiss, &x, &X](int t) {
            kiss.forward(raw(x[t]->aligned), raw(X[t]->aligned));
            touch(X[t]->aligned);
        });
        const std::size_t count = methods.size();
        for (int r = 0; r < rounds; r++) {
            for (std::size_t i = 0; i < count; i++) {
                const ThreadMethod& m = methods[(i + r) % count];
                const double one = m.rate(1), eight = m.rate(kThreads);
                std::printf("%d\t%d\t%s\t%.0f\t%.0f\t%.3f\n", n, r, m.name.c_str(), one, eight,
                            eight / one);
            }
        }
        std::fflush(stdout);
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
// 4), over native FFTW MEASURE's time for the same N, at 2^8, 2^10 and 2^12.
int bound(int rounds, const std::string& dir) {
    __builtin_cpu_init();
    const bool wide = __builtin_cpu_supports("avx512f");
    std::printf("n\tround\tfour\teight\n");
    for (int b : {8, 10, 12}) {
        const int n = 1 << b;
        Arrays x(n), X(n);
        Plans plans;
        Method fftw =
            fftwForward<NativeFftw>(plans, dir, "measure", "forward", n, x.aligned, X.aligned);
        const int calls = std::max(1, static_cast<int>(2e-3 / fftw.time(3)));
        const double ops = (n / 2.0) * ((b - 1) * 10.0 + 4.0);
        for (int r = 0; r < rounds; r++) {
            const double fftwNs = fftw.time(calls) * 1e9;
            const double four = ops / 4 * butterflyNs4(200000);
            const double eight = wide ? ops / 8 * butterflyNs8(200000) : 0;
            std::printf("%d\t%d\t%.4f\t%.4f\n", n, r, four / fftwNs, eight / fftwNs);
        }
    }
    return 0;
}

// An FFTW plan made in this fresh process (ESTIMATE, or MEASURE or PATIENT
// from its wisdom file, imported in the time) and its first execute.
template <class F>
void coldFftw(const std::string& rigor, const std::string& dir, int n, Complex* x, Complex* X,
              double& planUs, double& executeUs) {
    const auto start = Clock::now();
    typename F::Plan p;
    if (rigor == "estimate") {
        p = F::plan(n, raw(x), raw(X), FFTW_FORWARD, FFTW_ESTIMATE);
    } else {
        const std::string file = wisdomFile(dir, F::kName, rigor, "forward");
        if (!F::importWisdom(file.c_str())) {
            fail("no wisdom in %s\n", file.c_str());
        }
        p = planFromWisdom<F>(rigor, n, raw(x), raw(X), FFTW_FORWARD);
    }
    const auto planned = Clock::now();
    if (p == nullptr) {
        fail("no %s plan for %d points\n", rigor.c_str(), n);
    }
    F::execute(p, raw(x), raw(X));
    touch(X);
    planUs = std::chrono::duration<double, std::micro>(planned - start).count();
    executeUs = std::chrono::duration<double, std::micro>(Clock::now() - planned).count();
    F::destroy(p);
}

int coldCall(const std::string& who, int n, const std::string& dir) {
    Arrays x(n), X(n);
    std::memset(static_cast<void*>(X.aligned), 0, sizeof(Complex) * n);  // pages touched for all
    double first = 0, second = 0;
    if (who == "ours") {
        const auto start = Clock::now();
        if (!fft(n, x.aligned, X.aligned)) {
            fail("fft refused %d points\n", n);
        }
        const auto between = Clock::now();
        fft(n, x.aligned, X.aligned);
        touch(X.aligned);
        first = std::chrono::duration<double, std::micro>(between - start).count();
        second = std::chrono::duration<double, std::micro>(Clock::now() - between).count();
    } else if (who.rfind("debian-", 0) == 0) {
        coldFftw<DebianFftw>(who.substr(7), dir, n, x.aligned, X.aligned, first, second);
    } else if (who.rfind("native-", 0) == 0) {
        coldFftw<NativeFftw>(who.substr(7), dir, n, x.aligned, X.aligned, first, second);
    } else {
        fail("no cold call %s\n", who.c_str());
    }
    std::printf("%.1f\t%.1f\n", first, second);
    return 0;
}

// Plans every size, saving FILE after each: an interrupted run keeps what it
// found, and the sizes planned before come back from the wisdom at once.
template <class F>
int makeWisdom(const std::string& rigor, const std::string& kind, const std::string& file) {
    const unsigned flags = rigorFlag(rigor);
    const int sign = kindSign(kind);
    F::forget();
    F::importWisdom(file.c_str());  // none the first time
    std::printf("n\tseconds\tlimit\n");
    for (int b = 1; b <= kMaxLog2; b++) {
        const int n = 1 << b;
        Arrays in(n), out(n);
        double* i = raw(kind == "shifted" ? in.shifted : in.aligned);
        double* o = raw(kind == "shifted" ? out.shifted : out.aligned);
        const double limit = b > kUncappedLog2 ? kCapSeconds : FFTW_NO_TIMELIMIT;
        F::setTimeLimit(limit);
        const auto start = Clock::now();
        const typename F::Plan p = F::plan(n, i, o, sign, flags);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        F::destroy(p);
        const std::string partial = file + ".partial";
        if (!F::exportWisdom(partial.c_str()) || std::rename(partial.c_str(), file.c_str()) != 0) {
            fail("cannot write %s\n", file.c_str());
        }
        std::printf("%d\t%.2f\t%g\n", n, seconds, limit);
        std::fflush(stdout);
    }
    F::setTimeLimit(FFTW_NO_TIMELIMIT);
    return 0;
}

int sizeRange(int argc, char** argv, int& from, int& to) {
    from = argc == 6 ? std::atoi(argv[4]) : 1;
    to = argc == 6 ? std::atoi(argv[5]) : kMaxLog2;
    if (from < 1 || to > kMaxLog2 || from > to) {
        std::fprintf(stderr, "fft_bench: sizes 2^1 .. 2^%d only\n", kMaxLog2);
        return 2;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc == 4 && mode.rfind("--cold=", 0) == 0) {
        return coldCall(mode.substr(7), std::atoi(argv[2]), argv[3]);
    }
    if (argc == 6 && mode == "--wisdom") {
        const std::string lib = argv[2];
        if (lib == "debian") {
            return makeWisdom<DebianFftw>(argv[3], argv[4], argv[5]);
        }
        if (lib == "native") {
            return makeWisdom<NativeFftw>(argv[3], argv[4], argv[5]);
        }
    }
    if ((argc == 4 || argc == 6) && (mode == "--ratios" || mode == "--placement")) {
        int from, to;
        if (const int bad = sizeRange(argc, argv, from, to)) {
            return bad;
        }
        return (mode == "--ratios" ? ratios : placement)(std::atoi(argv[2]), argv[3], from, to);
    }
    if (argc == 4 && mode == "--threads") {
        return threadScaling(std::atoi(argv[2]), argv[3]);
    }
    if (argc == 4 && mode == "--bound") {
        return bound(std::atoi(argv[2]), argv[3]);
    }
    std::fprintf(stderr,
                 "usage: fft_bench --wisdom debian|native measure|patient "
                 "forward|backward|shifted FILE\n"
                 "       fft_bench --ratios|--placement ROUNDS WISDOM_DIR [FROM TO]\n"
                 "       fft_bench --threads|--bound ROUNDS WISDOM_DIR\n"
                 "       fft_bench --cold=WHO N WISDOM_DIR\n");
    return 2;
}
