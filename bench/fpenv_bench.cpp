// What a caller's floating-point environment costs fft: the time per call at
// 2, 16 and 1024 points with the default environment, with flush-to-zero and
// denormals-are-zero set (as audio code sets them) and with rounding upward,
// where the transforms switch to the default one and back around each call.
// Run it pinned to one core (taskset). The modes take turns within each
// round, in an order that rotates from round to round; the medians over the
// rounds of each mode's time and of each switched mode's excess over the
// default are printed.
//
// usage: fpenv_bench ROUNDS
//        fpenv_bench --first N
//            the first call of size N in this fresh process, in microseconds:
//            the known-answer check, the tables, the transform.
#include <modifreq/fourier.h>

#include <algorithm>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Mode {
    const char* name;
    void (*set)();
};

const Mode kModes[] = {
    {"default", [] {}},
#if defined(__SSE2__)
    {"FTZ+DAZ", [] { __builtin_ia32_ldmxcsr(__builtin_ia32_stmxcsr() | 0x8040u); }},
#endif
    {"upward", [] { std::fesetround(FE_UPWARD); }},
};
constexpr int kModeCount = sizeof kModes / sizeof kModes[0];

// ns per call of fft over a batch of calls in the given mode; negative if a
// call failed.
double nsPerCall(const Mode& mode, int n, const Complex* x, Complex* X, int calls) {
    mode.set();
    bool ok = true;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; i++) {
        ok &= fft(n, x, X);
    }
    const Clock::time_point end = Clock::now();
    std::fesetenv(FE_DFL_ENV);
    if (!ok) {
        return -1.0;
    }
    return std::chrono::duration<double, std::nano>(end - start).count() / calls;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

int perCall(int rounds) {
    std::printf("%-6s %-9s %12s %14s\n", "points", "mode", "ns per call", "ns over default");
    for (const int n : {2, 16, 1024}) {
        std::vector<Complex> x(n), X(n);
        for (int i = 0; i < n; i++) {
            x[i] = {std::cos(i * 0.1), std::sin(i * 0.3)};
        }
        // About a millisecond a batch.
        const int calls = std::max(200, 2000000 / (n * 10 + 100));
        nsPerCall(kModes[0], n, x.data(), X.data(), calls);  // tables and caches warm
        std::vector<std::vector<double>> times(kModeCount), excess(kModeCount);
        for (int round = 0; round < rounds; round++) {
            double t[kModeCount];
            for (int k = 0; k < kModeCount; k++) {
                const int m = (k + round) % kModeCount;
                t[m] = nsPerCall(kModes[m], n, x.data(), X.data(), calls);
            }
            for (int m = 0; m < kModeCount; m++) {
                times[m].push_back(t[m]);
                excess[m].push_back(t[m] - t[0]);
            }
        }
        for (int m = 0; m < kModeCount; m++) {
            if (*std::min_element(times[m].begin(), times[m].end()) < 0) {
                std::printf("%-6d %-9s %12s\n", n, kModes[m].name, "refused");
                continue;
            }
            std::printf("%-6d %-9s %12.1f %14.1f\n", n, kModes[m].name, median(times[m]),
                        m == 0 ? 0.0 : median(excess[m]));
        }
    }
    return 0;
}

int firstCall(int n) {
    std::vector<Complex> x(n, Complex{1.0, -1.0}), X(n);
    const Clock::time_point start = Clock::now();
    const bool ok = fft(n, x.data(), X.data());
    const Clock::time_point end = Clock::now();
    std::printf("%.1f\n", std::chrono::duration<double, std::micro>(end - start).count());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--first") == 0) {
        return firstCall(std::atoi(argv[2]));
    }
    if (argc == 2 && std::atoi(argv[1]) > 0) {
        return perCall(std::atoi(argv[1]));
    }
    std::fputs("usage: fpenv_bench ROUNDS | fpenv_bench --first N\n", stderr);
    return 2;
}
