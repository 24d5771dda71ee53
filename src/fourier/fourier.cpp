#include "fourier.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)
#include <immintrin.h>
#define MODIFREQ_FOURIER_AVX 1
#define AVX __attribute__((target("avx")))
#endif

namespace {

#ifdef MODIFREQ_FOURIER_AVX
bool avxAvailable() {
    static const bool available = __builtin_cpu_supports("avx");
    return available;
}
#endif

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
// rounded k * kTwoPi), so every other twiddle of size 2n is the twiddle of size
// n. N is a power of two, so multiplying by its reciprocal is the division.
long double angleOf(int k, long double reciprocalOfN) {
    return k * kTwoPi * reciprocalOfN;
}

// Bound on the distance between a rotated value below and libm's result for
// the same angle, relative to s = |x| + |y d|: the grid values and libm's
// result are within one unit in the last place of long double (2^-63
// relative), 2^-62 s together, and the double arithmetic adds under 2^-64 s;
// 2^-61 s is more than their sum.
constexpr double kRotationMargin = 0x1p-61;
static_assert(std::numeric_limits<long double>::digits >= 64, "needs extended precision");

// hi + lo = a, each half with at most 26 significant bits, so that products of
// halves are exact (Veltkamp's split).
inline __attribute__((always_inline)) void split(double a, double* hi, double* lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    *hi = c - (c - a);
    *lo = a - *hi;
}

// s + e = a + b exactly (Knuth's two-sum).
inline __attribute__((always_inline)) void twoSum(double a, double b, double* s, double* e) {
    *s = a + b;
    const double bb = *s - a;
    *e = (a - (*s - bb)) + (b - bb);
}

// The double nearest to x + y d - x u - y v, with x = xh + xl and y = yh + yl
// exact long doubles, d = dh + dl, u = 1 - cos d and v = d - sin d: the
// rotation of a grid value by d. NaN when a double rounding boundary lies
// within the margin, so that libm's result might round to the other side.
// x + yh dh is kept exactly as a double-double (Dekker's product, two-sum);
// the other terms are below 2^-13 |x| + 2^-52 |y d| and need no more than
// plain double arithmetic.
inline __attribute__((always_inline)) double rotate(double xh, double xl, double yh, double yl,
                                                    double dh, double dl, double u, double v) {
    double yhh, yhl, dhh, dhl;
    split(yh, &yhh, &yhl);
    split(dh, &dhh, &dhl);
    const double p = yh * dh;
    const double pe = ((yhh * dhh - p) + yhh * dhl + yhl * dhh) + yhl * dhl;
    double s, se;
    twoSum(xh, p, &s, &se);
    const double low = se + xl + (pe + yh * dl + yl * dh) - xh * u - yh * v;
    double hi, lo;
    twoSum(s, low, &hi, &lo);
    const double margin = kRotationMargin * (std::fabs(xh) + std::fabs(p));
    const double r = hi + (lo - margin);
    return r == hi + (lo + margin) ? r : std::numeric_limits<double>::quiet_NaN();
}

// Fills w[k] = (cos, -sin) of the angle of twiddle k rounded to double, k < N/2:
// W^k = e^(-i angle), the factor the butterflies multiply by. A libm call costs
// 100 to 200 ns, so libm evaluates only a grid of 256 angles g; every other
// angle a is the rotation of the grid angle below it by d = a - g (exact: g is
// 0 or g <= a <= 2g), with 1 - cos d and d - sin d from their Taylor series
// (|d| < pi / 256: the first terms left out are below 2^-80). Where rotate
// cannot vouch for the rounding, about one value in two hundred, libm is called.
// Replaces each d = w[k].re + w[k].im, k < count, by the twiddle of angle g + d
// (or NaN, see rotate), where cos g = ch + cl and sin g = sh + sl.
inline __attribute__((always_inline)) void rotateAll(Complex* w, int count, double ch, double cl,
                                                     double sh, double sl) {
    for (int k = 0; k < count; k++) {
        const double dh = w[k].re, dl = w[k].im;
        const double d2 = dh * dh;
        const double u = d2 * (0.5 - d2 * (1.0 / 24 - d2 * (1.0 / 720 - d2 / 40320)));
        const double v = dh * d2 * (1.0 / 6 - d2 * (1.0 / 120 - d2 * (1.0 / 5040 - d2 / 362880)));
        // cos(g + d) = cg - sg d - cg u + sg v; sin(g + d) = sg + cg d - sg u - cg v.
        w[k] = {rotate(ch, cl, -sh, -sl, dh, dl, u, v), -rotate(sh, sl, ch, cl, dh, dl, u, v)};
    }
}

#ifdef MODIFREQ_FOURIER_AVX
AVX void rotateAllAvx(Complex* w, int count, double ch, double cl, double sh, double sl) {
    rotateAll(w, count, ch, cl, sh, sl);
}
#endif

void fillTwiddles(int N, Complex* w) {
    constexpr int kGridPoints = 256;
    const int half = N / 2;
    const int step = half >= 2 * kGridPoints ? half / kGridPoints : 1;
    const long double reciprocalOfN = 1.0L / N;
    for (int g = 0; g < half; g += step) {
        const long double ga = angleOf(g, reciprocalOfN);
        const long double cg = std::cos(ga);
        const long double sg = std::sin(ga);
        const double ch = static_cast<double>(cg), cl = static_cast<double>(cg - ch);
        const double sh = static_cast<double>(sg), sl = static_cast<double>(sg - sh);
        w[g] = {ch, -sh};
        // d = dh + dl exactly, parked in w[k] until the rotation replaces it; two
        // loops, so that each long double result goes to memory only once.
        for (int k = g + 1; k < g + step; k++) {
            w[k].re = static_cast<double>(angleOf(k, reciprocalOfN) - ga);
        }
        for (int k = g + 1; k < g + step; k++) {
            w[k].im = static_cast<double>(angleOf(k, reciprocalOfN) - ga - w[k].re);
        }
#ifdef MODIFREQ_FOURIER_AVX
        if (avxAvailable()) {
            rotateAllAvx(w + g + 1, step - 1, ch, cl, sh, sl);
            continue;
        }
#endif
        rotateAll(w + g + 1, step - 1, ch, cl, sh, sl);
    }
    for (int k = 0; k < half; k++) {
        if (std::isnan(w[k].re)) {
            w[k].re = static_cast<double>(std::cos(angleOf(k, reciprocalOfN)));
        }
        if (std::isnan(w[k].im)) {
            w[k].im = -static_cast<double>(std::sin(angleOf(k, reciprocalOfN)));
        }
    }
}

// Returns levels, where levels[c] holds the 2^(c-1) twiddles of size 2^c, for
// c = b, b - 2, ... down to 2 or 3, b = log2 N; null if memory runs out. These
// are the sizes whose twiddles a sweep reads in order (those of the size below
// are every other one). Tables are built once, from a larger size's table when
// there is one, and never change, so concurrent transforms share them.
const Complex* const* twiddlesFor(int N) {
    static std::mutex mutex;
    static std::unique_ptr<Complex[]> tables[kMaxLog2 + 1];
    static const Complex* levels[kMaxLog2 + 1];
    const std::lock_guard<std::mutex> lock(mutex);
    for (int c = log2Of(N); c >= 2; c -= 2) {
        if (levels[c] != nullptr) {
            continue;
        }
        const int half = 1 << (c - 1);
        tables[c].reset(new (std::nothrow) Complex[half]);
        if (tables[c] == nullptr) {
            return nullptr;
        }
        int larger = c + 1;
        while (larger <= kMaxLog2 && levels[larger] == nullptr) {
            larger++;
        }
        if (larger <= kMaxLog2) {
            for (int k = 0; k < half; k++) {
                tables[c][k] = levels[larger][k << (larger - c)];
            }
        } else {
            fillTwiddles(1 << c, tables[c].get());
        }
        levels[c] = tables[c].get();
    }
    return levels;
}

// The quarter transforms of a two-level sweep read the samples 4j + i in this
// order: the even half's two quarters, then the odd half's.
constexpr int kQuarterStart[4] = {0, 2, 1, 3};

// Radix-2 decimation in time: writes the n-point transform of x[j * xs],
// j < n, into X[k * Xs], k < n, n = 2^b; w is the table set of twiddlesFor.
//
// The n-point transform is made of E, the transform of the even-indexed
// samples, and O, that of the odd-indexed ones: X[k] = E[k] + W^k O[k] and
// X[k + n/2] = E[k] - W^k O[k]. E and O are made the same way from their own
// halves. The recursion takes two such levels at a time: the four quarter
// transforms (samples 4j and 4j+2 for E, 4j+1 and 4j+3 for O) land in the four
// quarters of X, then one sweep runs the butterflies of both levels, so the
// data travels through the caches half as often. Every output still gets the
// butterflies and twiddles of the one-level-at-a-time form. Path supplies the
// transforms of 2, 4 and 8 points and the sweeps.
template <class Path>
void sweeps(int b, Complex* X, int Xs, const Complex* const* w) {
    if (b <= 3) {
        return;
    }
    const int q = 1 << (b - 2);
    for (int i = 0; i < 4; i++) {
        sweeps<Path>(b - 2, X + i * q * Xs, Xs, w);
    }
    Path::sweep(q, X, Xs, w[b]);
}

template <class Path>
void transform(int b, const Complex* x, int xs, Complex* X, int Xs, const Complex* const* w) {
    const int leafBits = b <= 3 ? b : 2 + b % 2;
    const int leaves = 1 << (b - leafBits);
    for (int o = 0, r = 0; o < leaves; o++) {
        Path::leaf(leafBits, x + o * xs, leaves * xs, X + (r << leafBits) * Xs, Xs, w);
        for (int bit = leaves >> 1; bit > 0 && (r ^= bit) < bit; bit >>= 1) {
        }
    }
    sweeps<Path>(b, X, Xs, w);
}

// One (re, im) pair per SSE2 register: plain IEEE multiplies and adds, each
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

// e, o <- e + W o, e - W o for W = t = (cs, -sn).
void butterfly(Pair& e, Pair& o, Complex t) {
    const Pair cs = {t.re, t.re};
    const Pair sn = {-t.im, t.im};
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

// Runs on every x86-64 processor, with any strides.
struct Sse2Path {
    // Butterflies of sizes n/2 and n over the quarters of X, n = 4q; wn holds
    // the twiddles of size n, so twiddle k of size n/2 is wn[2 * k].
    static void sweep(int q, Complex* X, int Xs, const Complex* wn) {
        for (int k = 0; k < q; k++) {
            Complex* p[4] = {X + k * Xs, X + (k + q) * Xs, X + (k + 2 * q) * Xs,
                             X + (k + 3 * q) * Xs};
            Pair a = load(p[0]), b = load(p[1]), c = load(p[2]), d = load(p[3]);
            // E[k], E[k + q] and O[k], O[k + q], with twiddle k of size n/2 ...
            butterfly(a, b, wn[2 * k]);
            butterfly(c, d, wn[2 * k]);
            // ... then X[k], X[k + 2q] and X[k + q], X[k + 3q], with twiddles k and k + q of size
            // n.
            butterfly(a, c, wn[k]);
            butterfly(b, d, wn[k + q]);
            store(p[0], a);
            store(p[1], b);
            store(p[2], c);
            store(p[3], d);
        }
    }

    static void leaf(int b, const Complex* x, int xs, Complex* X, int Xs, const Complex* const* w) {
        if (b == 1) {
            twoPoint(x, xs, X, Xs);
        } else if (b == 2) {
            // One level over the 2-point transforms, which multiply by no twiddle.
            twoPoint(x, 2 * xs, X, Xs);
            twoPoint(x + xs, 2 * xs, X + 2 * Xs, Xs);
            for (int k = 0; k < 2; k++) {
                Pair e = load(X + k * Xs), o = load(X + (k + 2) * Xs);
                butterfly(e, o, w[2][k]);
                store(X + k * Xs, e);
                store(X + (k + 2) * Xs, o);
            }
        } else {
            for (int i = 0; i < 4; i++) {
                twoPoint(x + kQuarterStart[i] * xs, 4 * xs, X + 2 * i * Xs, Xs);
            }
            sweep(2, X, Xs, w[3]);
        }
    }
};

#ifdef MODIFREQ_FOURIER_AVX
// Two adjacent pairs per AVX register, (re, im) of k in the low half and of
// k + 1 in the high half. Only unit output strides (Xs = 1).

// The twiddles W^k, W^(k+1) spread for the butterflies: cs in both lanes of
// each half, and -sn in both.
struct Twiddles {
    __m256d cs, minusSn;
};

AVX inline Twiddles twiddles(const Complex* w) {
    const __m256d t = _mm256_loadu_pd(&w->re);
    return {_mm256_movedup_pd(t), _mm256_permute_pd(t, 15)};
}

// The same for W^k, W^(k+2): twiddles k and k + 1 of half the size.
AVX inline Twiddles evenTwiddles(const Complex* w) {
    const __m256d t =
        _mm256_permute2f128_pd(_mm256_loadu_pd(&w->re), _mm256_loadu_pd(&w[2].re), 0x20);
    return {_mm256_movedup_pd(t), _mm256_permute_pd(t, 15)};
}

// e, o <- e + W o, e - W o on both halves.
AVX inline void butterfly(__m256d& e, __m256d& o, Twiddles t) {
    const __m256d swapped = _mm256_permute_pd(o, 5);
    // {cs * o.re - (-sn) * o.im, cs * o.im + (-sn) * o.re} are the lanes'
    // cs * o.re + sn * o.im and cs * o.im - sn * o.re.
    const __m256d tmp = _mm256_addsub_pd(_mm256_mul_pd(t.cs, o), _mm256_mul_pd(t.minusSn, swapped));
    o = _mm256_sub_pd(e, tmp);
    e = _mm256_add_pd(e, tmp);
}

AVX inline __m256d load2(const Complex* c) {
    return _mm256_loadu_pd(&c->re);
}

AVX inline void store2(Complex* c, __m256d v) {
    _mm256_storeu_pd(&c->re, v);
}

// (x[i], x[j]) in one register.
AVX inline __m256d gather2(const Complex* x, int i, int j) {
    return _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&x[i].re)),
                                _mm_loadu_pd(&x[j].re), 1);
}

struct AvxPath {
    AVX static void sweep(int q, Complex* X, int /*Xs*/, const Complex* wn) {
        for (int k = 0; k < q; k += 2) {
            __m256d a = load2(X + k), b = load2(X + k + q), c = load2(X + k + 2 * q),
                    d = load2(X + k + 3 * q);
            const Twiddles th = evenTwiddles(wn + 2 * k);
            butterfly(a, b, th);
            butterfly(c, d, th);
            butterfly(a, c, twiddles(wn + k));
            butterfly(b, d, twiddles(wn + k + q));
            store2(X + k, a);
            store2(X + k + q, b);
            store2(X + k + 2 * q, c);
            store2(X + k + 3 * q, d);
        }
    }

    // The same butterflies as Sse2Path::leaf, two at a time.
    AVX static void leaf(int b, const Complex* x, int xs, Complex* X, int Xs,
                         const Complex* const* w) {
        if (b == 1) {
            twoPoint(x, xs, X, Xs);
            return;
        }
        if (b == 2) {
            const Twiddles w4 = twiddles(w[2]);
            // (X0, X2) and (X1, X3): the 2-point transforms of x0, x2 and x1, x3.
            const __m256d s = gather2(x, 0, xs), t = gather2(x, 2 * xs, 3 * xs);
            const __m256d sum = _mm256_add_pd(s, t), diff = _mm256_sub_pd(s, t);
            __m256d e = _mm256_permute2f128_pd(sum, diff, 0x20);  // X0, X1
            __m256d o = _mm256_permute2f128_pd(sum, diff, 0x31);  // X2, X3
            butterfly(e, o, w4);
            store2(X, e);
            store2(X + 2, o);
            return;
        }
        // The 2-point transforms of x0, x4 and x2, x6 (into X0..X3), x1, x5 and
        // x3, x7 (into X4..X7), as pairs (X0, X2), (X1, X3), (X4, X6), (X5, X7).
        const __m256d s0 = gather2(x, 0, 2 * xs), t0 = gather2(x, 4 * xs, 6 * xs);
        const __m256d s1 = gather2(x, xs, 3 * xs), t1 = gather2(x, 5 * xs, 7 * xs);
        const __m256d sum0 = _mm256_add_pd(s0, t0), diff0 = _mm256_sub_pd(s0, t0);
        const __m256d sum1 = _mm256_add_pd(s1, t1), diff1 = _mm256_sub_pd(s1, t1);
        __m256d a = _mm256_permute2f128_pd(sum0, diff0, 0x20);   // X0, X1
        __m256d bb = _mm256_permute2f128_pd(sum0, diff0, 0x31);  // X2, X3
        __m256d c = _mm256_permute2f128_pd(sum1, diff1, 0x20);   // X4, X5
        __m256d d = _mm256_permute2f128_pd(sum1, diff1, 0x31);   // X6, X7
        const Twiddles w4 = evenTwiddles(w[3]);
        butterfly(a, bb, w4);
        butterfly(c, d, w4);
        butterfly(a, c, twiddles(w[3]));
        butterfly(bb, d, twiddles(w[3] + 2));
        store2(X, a);
        store2(X + 2, bb);
        store2(X + 4, c);
        store2(X + 6, d);
    }
};
#endif

}  // namespace

bool fft(int N, const Complex* x, Complex* X) {
    return fft_rec(N, 0, 1, x, X, nullptr);
}

bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* /*XX*/) {
    const Complex* const* w = isPowerOfTwoAtLeast2(N) ? twiddlesFor(N) : nullptr;
    if (w == nullptr) {
        return false;
    }
#ifdef MODIFREQ_FOURIER_AVX
    if (delta == 1 && avxAvailable()) {
        transform<AvxPath>(log2Of(N), x + offset, 1, X + offset, 1, w);
        return true;
    }
#endif
    transform<Sse2Path>(log2Of(N), x + offset, delta, X + offset, delta, w);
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
