#include "fourier.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

namespace {

// 2 pi rounded to the 64-bit mantissa of long double.
constexpr long double kTwoPi = 6.283185307179586477L;
constexpr int kMaxLog2 = 30;  // largest power of two an int holds

bool isPowerOfTwoAtLeast2(int n) {
    return n >= 2 && (n & (n - 1)) == 0;
}

int log2Of(int n) {
    int bits = 0;
    while ((1 << bits) < n) {
        bits++;
    }
    return bits;
}

// Twiddle k of size N is (cos, sin) of this angle, k * kTwoPi / N in long
// double, each rounded to double. Scaling k and N by the same power of two s
// leaves the angle exactly as it was (k * s * kTwoPi rounds to s times the
// rounded k * kTwoPi), so the table of size N, read with stride N / n, holds
// the twiddles of every level n of a transform of size N. N is a power of two,
// so multiplying by its reciprocal is the division to the last bit.
long double angleOf(int k, long double reciprocalOfN) {
    return k * kTwoPi * reciprocalOfN;
}

// Tells whether every value within err of v rounds to one same double, and
// stores that double in *out. Rounding is monotonic, so the two ends decide.
bool roundsSafely(long double v, long double err, double* out) {
    *out = static_cast<double>(v - err);
    return static_cast<double>(v + err) == *out;
}

// Bound on the distance between a rotated value below and libm's result for
// the same angle, relative to the sum of the magnitudes of the two terms: the
// grid values and libm's result are within one unit in the last place (2^-63
// relative), and the series and the products add about two more; 2^-59 is
// four times the worst case of their sum.
constexpr long double kRotationMargin = 0x1p-59L;
static_assert(std::numeric_limits<long double>::digits >= 64, "needs extended precision");

// Fills w[k] = (cos, sin) of the angle of twiddle k rounded to double, k < N/2.
// A libm call costs 100 to 200 ns, so libm evaluates only a grid of 1024
// angles g; every other angle a is a rotation of the grid angle below it by
// d = a - g (exact: g is 0 or g <= a <= 2g), with cos d and sin d from their
// Taylor series (|d| < 2 pi / 2048: the first terms left out are below 2^-80
// relative). A rotated value is kept only when no double rounding boundary
// lies within the margin around it: libm's result lies there too, so it rounds
// to the same double. Otherwise, for about one value in forty, libm is called.
void fillTwiddles(int N, Complex* w) {
    constexpr int kGridPoints = 1024;
    const int half = N / 2;
    const int step = half >= 2 * kGridPoints ? half / kGridPoints : 1;
    const long double reciprocalOfN = 1.0L / N;
    for (int g = 0; g < half; g += step) {
        const long double ga = angleOf(g, reciprocalOfN);
        const long double cg = std::cos(ga);
        const long double sg = std::sin(ga);
        w[g] = {static_cast<double>(cg), static_cast<double>(sg)};
        for (int k = g + 1; k < g + step; k++) {
            const long double a = angleOf(k, reciprocalOfN);
            const long double d = a - ga;
            const long double d2 = d * d;
            const long double sd = d + d * d2 * (-1.0L / 6 + d2 * (1.0L / 120 - d2 / 5040));
            const long double cd = 1.0L + d2 * (-0.5L + d2 * (1.0L / 24 - d2 / 720));
            const long double c1 = cg * cd, c2 = sg * sd;
            const long double s1 = sg * cd, s2 = cg * sd;
            if (!roundsSafely(c1 - c2, kRotationMargin * (std::fabs(c1) + std::fabs(c2)),
                              &w[k].re)) {
                w[k].re = static_cast<double>(std::cos(a));
            }
            if (!roundsSafely(s1 + s2, kRotationMargin * (std::fabs(s1) + std::fabs(s2)),
                              &w[k].im)) {
                w[k].im = static_cast<double>(std::sin(a));
            }
        }
    }
}

// Finds or builds the table of size N: N/2 twiddles. Tables are never changed
// once built and live until the process ends, so concurrent transforms share
// them. Each size has its own: a smaller size could read a larger table with a
// stride, but at a large stride every twiddle costs a cache miss.
const Complex* twiddlesFor(int N) {
    static std::mutex mutex;
    static std::unique_ptr<Complex[]> tables[kMaxLog2 + 1];  // tables[b]: size 2^b
    const std::lock_guard<std::mutex> lock(mutex);
    std::unique_ptr<Complex[]>& table = tables[log2Of(N)];
    if (table == nullptr) {
        table.reset(new (std::nothrow) Complex[N / 2]);
        if (table == nullptr) {
            return nullptr;
        }
        fillTwiddles(N, table.get());
    }
    return table.get();
}

// One (re, im) pair per vector register: plain IEEE multiplies and adds, each
// lane computing exactly the scalar expression noted in the code.
using Pair = double __attribute__((vector_size(16)));

Pair load(const Complex* c) {
    Pair p;
    std::memcpy(&p, c, sizeof p);
    return p;
}

void store(Complex* c, Pair p) {
    std::memcpy(c, &p, sizeof p);
}

// e, o <- e + W o, e - W o with W = t.re - i t.im.
void butterfly(Pair& e, Pair& o, Complex t) {
    const Pair cs = {t.re, t.re};
    const Pair sn = {t.im, -t.im};
    const Pair swapped = __builtin_shufflevector(o, o, 1, 0);
    // {cs * o.re + sn * o.im, cs * o.im - sn * o.re}: a + (-b) is a - b.
    const Pair tmp = cs * o + sn * swapped;
    o = e - tmp;
    e = e + tmp;
}

// The 2-point transform of x[0], x[xs] into X[0], X[Xs]: sum and difference.
void twoPoint(const Complex* x, int xs, Complex* X, int Xs) {
    const Pair a = load(x), b = load(x + xs);
    store(X, a + b);
    store(X + Xs, a - b);
}

// Radix-2 decimation in time: writes the n-point transform of x[j * xs],
// j < n, into X[k * Xs], k < n; w[k * ws] is twiddle k of size n.
//
// The n-point transform is made of E, the transform of the even-indexed
// samples, and O, that of the odd-indexed ones: X[k] = E[k] + W^k O[k] and
// X[k + n/2] = E[k] - W^k O[k], W^k = cs - i sn. E and O are made the same
// way from their own halves. The recursion takes two such levels at a time:
// the four quarter transforms (samples 4j and 4j+2 for E, 4j+1 and 4j+3 for O)
// land in the four quarters of X, then one sweep runs the butterflies of both
// levels, so the data travels through the caches half as often. Every output
// still gets the butterflies and twiddles of the one-level-at-a-time form.
void transform(int n, const Complex* x, int xs, Complex* X, int Xs, const Complex* w, int ws) {
    if (n == 2) {
        twoPoint(x, xs, X, Xs);
        return;
    }
    if (n == 4) {
        // One level over the 2-point transforms: they multiply by no twiddle,
        // so they cannot be the lower level of a two-level sweep.
        twoPoint(x, 2 * xs, X, Xs);
        twoPoint(x + xs, 2 * xs, X + 2 * Xs, Xs);
        for (int k = 0; k < 2; k++) {
            Pair e = load(X + k * Xs), o = load(X + (k + 2) * Xs);
            butterfly(e, o, w[k * ws]);
            store(X + k * Xs, e);
            store(X + (k + 2) * Xs, o);
        }
        return;
    }
    const int q = n / 4;
    constexpr int kQuarterStart[4] = {0, 2, 1, 3};
    for (int i = 0; i < 4; i++) {
        const Complex* xi = x + kQuarterStart[i] * xs;
        Complex* Xi = X + i * q * Xs;
        if (q == 2) {
            twoPoint(xi, 4 * xs, Xi, Xs);  // cheaper than a call
        } else {
            transform(q, xi, 4 * xs, Xi, Xs, w, 4 * ws);
        }
    }
    for (int k = 0; k < q; k++) {
        Complex* p[4] = {X + k * Xs, X + (k + q) * Xs, X + (k + 2 * q) * Xs, X + (k + 3 * q) * Xs};
        Pair a = load(p[0]), b = load(p[1]), c = load(p[2]), d = load(p[3]);
        // E[k], E[k + q] and O[k], O[k + q], with twiddle k of size n/2 ...
        butterfly(a, b, w[2 * k * ws]);
        butterfly(c, d, w[2 * k * ws]);
        // ... then X[k], X[k + 2q] and X[k + q], X[k + 3q], with twiddles k and k + q of size n.
        butterfly(a, c, w[k * ws]);
        butterfly(b, d, w[(k + q) * ws]);
        store(p[0], a);
        store(p[1], b);
        store(p[2], c);
        store(p[3], d);
    }
}

}  // namespace

bool fft(int N, const Complex* x, Complex* X) {
    return fft_rec(N, 0, 1, x, X, nullptr);
}

bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* /*XX*/) {
    const Complex* w = isPowerOfTwoAtLeast2(N) ? twiddlesFor(N) : nullptr;
    if (w == nullptr) {
        return false;
    }
    transform(N, x + offset, delta, X + offset, delta, w, 1);
    return true;
}

bool ifft(int N, Complex* x, const Complex* X) {
    // Reversal property: the inverse is the forward transform read at -n, over N.
    if (!fft(N, X, x)) {
        return false;
    }
    // Dividing by a power of two and multiplying by its reciprocal give the same bits.
    const double scale = 1.0 / N;
    x[0].re *= scale;
    x[0].im *= scale;
    x[N / 2].re *= scale;
    x[N / 2].im *= scale;
    for (int i = 1; i < N / 2; i++) {
        const Complex a = x[i];
        const Complex b = x[N - i];
        x[i].re = b.re * scale;
        x[i].im = b.im * scale;
        x[N - i].re = a.re * scale;
        x[N - i].im = a.im * scale;
    }
    return true;
}
