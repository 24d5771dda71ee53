// The first call of a size, in fresh processes, against FFTW_ESTIMATE's
// planning. Run it pinned to one core (taskset -c N): the processes it starts
// inherit the affinity.
//
// usage: first_call [ROUNDS]
//     per round and size (2^17, 2^20), one fresh process of each kind, in an
//     order that alternates from round to round:
//     - fft: a call of 64 points first (the process's one-time costs), then
//       the first call of N, then a second one on the same arrays; what the
//       first takes beyond the second is the tables' building;
//     - FFTW: fftw_plan_dft_1d(N, FFTW_ESTIMATE), then its first execute;
//     - tables (where the Fourier unit is a static library, whose internals
//       this program can call): the twiddle tables of N built on their own.
//     The first call's excess over the second holds more than the tables: it
//     meets x and X colder (at 2^20 some milliseconds). Prints per size the
//     medians of the per-round ratios, and of the times.
//        first_call --child fft|fftw|tables N
//     one such process; prints its times in microseconds.
#include <fftw3.h>
#include <modifreq/fourier.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef MODIFREQ_FIRST_CALL_TABLES
#include "../src/fourier/twiddles.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Both sides get arrays allocated and written before the clock starts.
int child(const char* who, int n) {
    const std::size_t bytes = sizeof(Complex) * n;
    if (std::strcmp(who, "tables") == 0) {
#ifdef MODIFREQ_FIRST_CALL_TABLES
        const auto start = Clock::now();
        const bool built = twiddleTables(std::countr_zero(static_cast<unsigned>(n))) != nullptr;
        std::printf("%.1f 0 0\n", since(start));
        return built ? 0 : 1;
#else
        std::printf("0 0 0\n");
#endif
    } else if (std::strcmp(who, "fft") == 0) {
        auto* x = static_cast<Complex*>(std::aligned_alloc(64, bytes));
        auto* X = static_cast<Complex*>(std::aligned_alloc(64, bytes));
        std::memset(x, 0, bytes);
        std::memset(X, 0, bytes);
        x[1].re = 1.0;
        auto start = Clock::now();
        const bool small = fft(64, x, X);
        const double first64 = since(start);
        start = Clock::now();
        const bool first = fft(n, x, X);
        const double firstN = since(start);
        start = Clock::now();
        const bool second = fft(n, x, X);
        const double secondN = since(start);
        if (!small || !first || !second) {
            return 1;
        }
        std::printf("%.1f %.1f %.1f\n", first64, firstN, secondN);
    } else {
        fftw_complex* x = fftw_alloc_complex(n);
        fftw_complex* X = fftw_alloc_complex(n);
        std::memset(x, 0, bytes);
        std::memset(X, 0, bytes);
        auto start = Clock::now();
        const fftw_plan p = fftw_plan_dft_1d(n, x, X, FFTW_FORWARD, FFTW_ESTIMATE);
        const double plan = since(start);
        start = Clock::now();
        fftw_execute(p);
        const double execute = since(start);
        std::printf("%.1f %.1f 0\n", plan, execute);
    }
    return 0;
}

struct Times {
    double a, b, c;
};

// Runs one child of this program and reads its three times.
bool runChild(const std::string& self, const char* who, int n, Times* t) {
    const std::string command = "'" + self + "' --child " + who + " " + std::to_string(n);
    FILE* const out = popen(command.c_str(), "r");
    if (out == nullptr) {
        return false;
    }
    const int read = std::fscanf(out, "%lf %lf %lf", &t->a, &t->b, &t->c);
    return pclose(out) == 0 && read == 3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0) {
        return child(argv[2], std::atoi(argv[3]));
    }
    const int rounds = argc == 2 ? std::atoi(argv[1]) : 21;
    if (argc > 2 || rounds < 1) {
        std::fprintf(stderr,
                     "usage: first_call [ROUNDS]\n       first_call --child fft|fftw|tables N\n");
        return 2;
    }
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        return 1;
    }
    const std::string self(path, static_cast<std::size_t>(length));
    std::printf("first call of a size, %d rounds of fresh processes, medians\n", rounds);
    std::printf("%-5s %12s %12s %12s %10s %10s %10s %10s %10s %10s\n", "N", "tables/plan",
                "excess/plan", "first/p+e", "tables us", "excess us", "first us", "64 pts us",
                "plan us", "execute us");
    for (const int b : {17, 20}) {
        const int n = 1 << b;
        std::vector<double> tablesRatio, excessRatio, firstRatio, tables, excess, first, small,
            plan, execute;
        for (int r = 0; r < rounds; r++) {
            // The three kinds in an order that rotates from round to round.
            const char* const kinds[3] = {"fft", "fftw", "tables"};
            Times times[3] = {};
            for (int k = 0; k < 3; k++) {
                const int kind = (k + r) % 3;
                if (!runChild(self, kinds[kind], n, &times[kind])) {
                    std::fprintf(stderr, "first_call: a child failed\n");
                    return 1;
                }
            }
            const Times& ours = times[0];
            const Times& theirs = times[1];
            tables.push_back(times[2].a);
            excess.push_back(ours.b - ours.c);
            first.push_back(ours.b);
            small.push_back(ours.a);
            plan.push_back(theirs.a);
            execute.push_back(theirs.b);
            tablesRatio.push_back(times[2].a / theirs.a);
            excessRatio.push_back((ours.b - ours.c) / theirs.a);
            firstRatio.push_back(ours.b / (theirs.a + theirs.b));
        }
        std::printf("2^%-3d %12.2f %12.2f %12.2f %10.0f %10.0f %10.0f %10.0f %10.0f %10.0f\n", b,
                    median(tablesRatio), median(excessRatio), median(firstRatio), median(tables),
                    median(excess), median(first), median(small), median(plan), median(execute));
    }
    return 0;
}
