// Finds the twiddles whose double-double evaluation differs from x86-64's
// extended-precision libm, by comparing every twiddle of one size, and prints
// them as the exceptions table (src/fourier/twiddle_exceptions.inc). Run on
// x86-64 with glibc, the reference platform:
//
//     twiddle_exceptions B [THREADS] [CHECK_TABLES_UP_TO] > twiddle_exceptions.inc
//
// B (1..30): every twiddle of size 2^B, and so of every smaller size, is
// compared. The twiddles as the tables are filled, with the exceptions
// compiled in, are compared too, entry by entry, for each size 2^2 ..
// 2^CHECK_TABLES_UP_TO (default 0: none). Exit status 1 if one of those
// differs, an angle is not the long double one or an exception is more than
// one unit in the last place; the summary goes to stderr.
#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "../src/fourier/twiddles.h"

#if !defined(__x86_64__) || LDBL_MANT_DIG != 64
#error "the reference is x86-64's 80-bit long double libm"
#endif

namespace {

constexpr int kMaxLog2 = 30;

// The reference: the angle k * C / N in long double, C = 2 pi rounded to 64
// bits, its cosine and sine from libm, each rounded to double.
struct Reference {
    long double angle;
    double cos, sin;
};

Reference reference(int k, int b) {
    const long double a = k * 6.283185307179586477L * (1.0L / (1 << b));
    return {a, static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
}

bool same(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

long double angleAsLongDouble(int k, int b) {
    const AngleUnits u = angleUnits(k);
    return std::ldexp(static_cast<long double>(u.hi), 64 - 61 - b) +
           std::ldexp(static_cast<long double>(u.lo), -61 - b);
}

struct Found {
    std::vector<std::uint32_t> exceptions;
    long long wrongAngles = 0;
    long long notNext = 0;  // exceptions further than the next double
};

// Records an exception where the evaluated value v is not libm's value r.
void compare(double v, double r, std::uint32_t index, std::uint32_t part, Found* found) {
    if (same(v, r)) {
        return;
    }
    const bool upward = r > v;
    found->notNext += !same(std::nextafter(v, upward ? 2.0 : -2.0), r);
    found->exceptions.push_back(index << 2 | part << 1 | (upward ? 1u : 0u));
}

// Twiddles first, first + step, ... of size 2^b.
void sweep(int b, int first, int step, Found* found) {
    const int half = 1 << (b - 1);
    const std::uint32_t scale = kMaxLog2 - b;
    for (int k = first; k < half; k += step) {
        const Reference r = reference(k, b);
        if (angleAsLongDouble(k, b) != r.angle) {
            found->wrongAngles++;
        }
        const Complex w = evaluatedTwiddle(k, b);
        const std::uint32_t index = static_cast<std::uint32_t>(k) << scale;
        compare(w.re, r.cos, index, 0, found);
        compare(-w.im, r.sin, index, 1, found);
    }
}

// Twiddles of size 2^b, filled as the tables are, that differ from the
// reference: pieces t, t + threads, ... of each thread filled in turn.
long long checkTable(int b, int threads) {
    const int pieces = twiddlePieces(b);
    std::vector<long long> wrong(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([=, &wrong] {
            std::vector<Complex> w[kMaxTwiddleRanges];
            for (int p = t; p < pieces; p += threads) {
                TwiddleRange ranges[kMaxTwiddleRanges];
                Complex* to[kMaxTwiddleRanges];
                const int count = twiddleRanges(b, p, ranges);
                for (int r = 0; r < count; r++) {
                    w[r].resize(ranges[r].count);
                    to[r] = w[r].data() + (ranges[r].direction > 0 ? 0 : ranges[r].count - 1);
                }
                fillTwiddles(b, p, to);
                for (int r = 0; r < count; r++) {
                    for (int i = 0; i < ranges[r].count; i++) {
                        const Complex v = to[r][ranges[r].direction * i];
                        const Reference ref =
                            reference(ranges[r].first + ranges[r].direction * i, b);
                        wrong[t] += !same(v.re, ref.cos) || !same(-v.im, ref.sin);
                    }
                }
            }
        });
    }
    // Every twiddle of the size in some piece's ranges: an entry missed
    // counts as wrong.
    std::vector<bool> covered(std::size_t{1} << (b - 1));
    for (int p = 0; p < pieces; p++) {
        TwiddleRange ranges[kMaxTwiddleRanges];
        const int count = twiddleRanges(b, p, ranges);
        for (int r = 0; r < count; r++) {
            for (int i = 0; i < ranges[r].count; i++) {
                covered[ranges[r].first + ranges[r].direction * i] = true;
            }
        }
    }
    long long total = std::count(covered.begin(), covered.end(), false);
    for (int t = 0; t < threads; t++) {
        workers[t].join();
        total += wrong[t];
    }
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const int b = argc > 1 ? std::atoi(argv[1]) : 0;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 1;
    const int checkUpTo = argc > 3 ? std::atoi(argv[3]) : 0;
    if (b < 1 || b > kMaxLog2 || threads < 1 || checkUpTo < 0 || checkUpTo > kMaxLog2) {
        std::fprintf(stderr, "usage: twiddle_exceptions B [THREADS] [CHECK_TABLES_UP_TO]\n");
        return 2;
    }
    // The reference is libm's in the x87 unit's default state.
    std::fesetenv(FE_DFL_ENV);
    std::vector<Found> found(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
        workers.emplace_back(sweep, b, t, threads, &found[t]);
    }
    std::vector<std::uint32_t> all;
    long long wrongAngles = 0, notNext = 0;
    for (int t = 0; t < threads; t++) {
        workers[t].join();
        all.insert(all.end(), found[t].exceptions.begin(), found[t].exceptions.end());
        wrongAngles += found[t].wrongAngles;
        notNext += found[t].notNext;
    }
    std::sort(all.begin(), all.end());
    std::printf("// Generated by tools/twiddle_exceptions.cpp over every twiddle of 2^%d points.\n",
                b);
    for (std::size_t i = 0; i < all.size(); i++) {
        std::printf("0x%08xu,%c", all[i], i % 6 == 5 || i + 1 == all.size() ? '\n' : ' ');
    }
    long long wrongEntries = 0;
    for (int c = 2; c <= checkUpTo; c++) {
        wrongEntries += checkTable(c, threads);
    }
    std::fprintf(stderr,
                 "2^%d: %zu exceptions, %lld of them beyond the next double, %lld angles unlike "
                 "long double's; tables of 2^2 .. 2^%d: %lld entries differ\n",
                 b, all.size(), notNext, wrongAngles, checkUpTo, wrongEntries);
    return wrongAngles == 0 && notNext == 0 && wrongEntries == 0 ? 0 : 1;
}
