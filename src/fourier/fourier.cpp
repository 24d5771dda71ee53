#include <modifreq/fourier.h>

#include <cstring>
#include <memory>
#include <new>

#include "twiddles.h"

namespace {

int log2Of(int n) {
    int bits = 0;
    while ((1 << bits) < n) {
        bits++;
    }
    return bits;
}

// Two complex pairs per vector, (re, im) of k in the low half and of k + 1 in
// the high half: plain IEEE multiplies and adds, each lane computing exactly
// the scalar expression written.
using Pair = double __attribute__((vector_size(16)));
using Quad = double __attribute__((vector_size(32)));
#define KERNEL inline __attribute__((always_inline))
// Quads cross no function boundary once the kernels are inlined: no ABI to keep.
#pragma GCC diagnostic ignored "-Wpsabi"

KERNEL Quad load2(const Complex* c) {
    Quad v;
    std::memcpy(&v, c, sizeof v);
    return v;
}

KERNEL void store2(Complex* c, Quad v) {
    std::memcpy(c, &v, sizeof v);
}

// (x[0], x[i]) in one vector.
KERNEL Quad gather2(const Complex* x, int i) {
    Pair a, b;
    std::memcpy(&a, x, sizeof a);
    std::memcpy(&b, x + i, sizeof b);
    return __builtin_shufflevector(a, b, 0, 1, 2, 3);
}

// (low half of a, low half of b) and (high half of a, high half of b).
KERNEL Quad lows(Quad a, Quad b) {
    return __builtin_shufflevector(a, b, 0, 1, 4, 5);
}

KERNEL Quad highs(Quad a, Quad b) {
    return __builtin_shufflevector(a, b, 2, 3, 6, 7);
}

// Two twiddles W = (cs, -sn) spread for the butterflies: cs in both lanes of a
// half, and -sn in both. twiddles reads entries k and k + 1 of a table,
// evenTwiddles entries k and k + 2: those of the table of half the size.
struct Twiddles {
    Quad cs, minusSn;
};

KERNEL Twiddles spread(Quad w) {
    return {__builtin_shufflevector(w, w, 0, 0, 2, 2), __builtin_shufflevector(w, w, 1, 1, 3, 3)};
}

KERNEL Twiddles twiddles(const Complex* w) {
    return spread(load2(w));
}

KERNEL Twiddles evenTwiddles(const Complex* w) {
    return spread(lows(load2(w), load2(w + 2)));
}

// e, o <- e + W o, e - W o in both halves.
KERNEL void butterfly(Quad& e, Quad& o, Twiddles t) {
    const Quad p = t.cs * o, q = t.minusSn * __builtin_shufflevector(o, o, 1, 0, 3, 2);
    // {cs * o.re - (-sn) * o.im, cs * o.im + (-sn) * o.re}, an add-subtract:
    // the plain form's cs * o.re + sn * o.im and cs * o.im - sn * o.re.
    const Quad tmp = __builtin_shufflevector(p - q, p + q, 0, 5, 2, 7);
    o = e - tmp;
    e = e + tmp;
}

// Radix-2 decimation in time. The n-point transform is made of E, the
// transform of the even-indexed samples, and O, that of the odd-indexed ones:
// X[k] = E[k] + W^k O[k] and X[k + n/2] = E[k] - W^k O[k]. E and O are made the
// same way from their own halves, down to transforms of 2 points. The
// recursion (sweeps below) takes two such levels at a time: the four quarter
// transforms (samples 4j and 4j+2 for E, 4j+1 and 4j+3 for O) lie in the four
// quarters of X, and one sweep runs the butterflies of both levels, so the
// data travels through the caches half as often. Every output still gets the
// butterflies and twiddles of the one-level-at-a-time form.

// The sweep of size n = 4q over the quarter transforms in X; wn holds the
// twiddles of size n, so twiddle k of size n/2 is wn[2k].
KERNEL void sweepKernel(int q, Complex* X, const Complex* wn) {
    for (int k = 0; k < q; k += 2) {
        Quad a = load2(X + k), b = load2(X + k + q), c = load2(X + k + 2 * q),
             d = load2(X + k + 3 * q);
        // E[k], E[k + q] and O[k], O[k + q], with twiddle k of size n/2 ...
        const Twiddles half = evenTwiddles(wn + 2 * k);
        butterfly(a, b, half);
        butterfly(c, d, half);
        // ... then X[k], X[k + 2q] and X[k + q], X[k + 3q], with twiddles k and k + q of size n.
        butterfly(a, c, twiddles(wn + k));
        butterfly(b, d, twiddles(wn + k + q));
        store2(X + k, a);
        store2(X + k + q, b);
        store2(X + k + 2 * q, c);
        store2(X + k + 3 * q, d);
    }
}

// The recursion ends in transforms of 8 points (4 when log2 n is even), all run
// first, in the order of the input: leaf o of L transforms x[o + j L], and its
// place in X is that of the leaf number o with its bits reversed.
KERNEL void leavesKernel(int b, const Complex* x, int xs, Complex* X, const Complex* const* w) {
    if (b == 1) {
        const Quad s = gather2(x, xs), t = __builtin_shufflevector(s, s, 2, 3, 0, 1);
        store2(X, lows(s + t, s - t));  // x0 + x1, x0 - x1
        return;
    }
    const bool eight = b % 2 == 1;
    const int bits = eight ? 3 : 2, count = 1 << (b - bits), step = count * xs;
    const Twiddles w4 = eight ? evenTwiddles(w[3]) : twiddles(w[2]);
    const Twiddles w8 = eight ? twiddles(w[3]) : w4, w8b = eight ? twiddles(w[3] + 2) : w4;
    for (int o = 0, r = 0; o < count; o++) {
        const Complex* in = x + o * xs;
        Complex* out = X + (r << bits);
        if (!eight) {
            // (X0, X2) and (X1, X3): the 2-point transforms of x0, x2 and x1, x3.
            const Quad s = gather2(in, step), t = gather2(in + 2 * step, step);
            Quad e = lows(s + t, s - t), f = highs(s + t, s - t);
            butterfly(e, f, w4);
            store2(out, e);
            store2(out + 2, f);
        } else {
            // The 2-point transforms of x0, x4 and x2, x6 (into X0..X3), x1, x5
            // and x3, x7 (into X4..X7), then the sweep of size 8.
            const Quad s0 = gather2(in, 2 * step), t0 = gather2(in + 4 * step, 2 * step);
            const Quad s1 = gather2(in + step, 2 * step), t1 = gather2(in + 5 * step, 2 * step);
            Quad a = lows(s0 + t0, s0 - t0), c = highs(s0 + t0, s0 - t0);
            Quad e = lows(s1 + t1, s1 - t1), g = highs(s1 + t1, s1 - t1);
            butterfly(a, c, w4);
            butterfly(e, g, w4);
            butterfly(a, e, w8);
            butterfly(c, g, w8b);
            store2(out, a);
            store2(out + 2, c);
            store2(out + 4, e);
            store2(out + 6, g);
        }
        for (int bit = count >> 1; bit > 0 && (r ^= bit) < bit; bit >>= 1) {
        }
    }
}

// The kernels, inlined once into plain x86-64 code and once into AVX code; the
// processor's features pick one.
struct Kernels {
    void (*leaves)(int b, const Complex* x, int xs, Complex* X, const Complex* const* w);
    void (*sweep)(int q, Complex* X, const Complex* wn);
};

#define DEFINE_KERNELS(name, attributes)                                      \
    attributes void leaves##name(int b, const Complex* x, int xs, Complex* X, \
                                 const Complex* const* w) {                   \
        leavesKernel(b, x, xs, X, w);                                         \
    }                                                                         \
    attributes void sweep##name(int q, Complex* X, const Complex* wn) {       \
        sweepKernel(q, X, wn);                                                \
    }                                                                         \
    constexpr Kernels k##name = {leaves##name, sweep##name};

DEFINE_KERNELS(Baseline, )
#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)
DEFINE_KERNELS(Avx, __attribute__((target("avx"))))
#endif

const Kernels& kernels() {
#if defined(__x86_64__) && !defined(MODIFREQ_FOURIER_BASELINE)
    static const bool avx = __builtin_cpu_supports("avx");
    return avx ? kAvx : kBaseline;
#else
    return kBaseline;
#endif
}

void sweeps(int b, Complex* X, const Complex* const* w, const Kernels& kernel) {
    if (b <= 3) {
        return;
    }
    const int q = 1 << (b - 2);
    for (int i = 0; i < 4; i++) {
        sweeps(b - 2, X + i * q, w, kernel);
    }
    kernel.sweep(q, X, w[b]);
}

// Writes the N-point transform of x[j * xs] into X[0 .. N-1]; false if N is not
// a power of two >= 2 or the tables cannot be allocated.
bool transform(int N, const Complex* x, int xs, Complex* X) {
    const Complex* const* w = N >= 2 && (N & (N - 1)) == 0 ? twiddleTables(log2Of(N)) : nullptr;
    if (w == nullptr) {
        return false;
    }
    kernels().leaves(log2Of(N), x, xs, X, w);
    sweeps(log2Of(N), X, w, kernels());
    return true;
}

}  // namespace

bool fft(int N, const Complex* x, Complex* X) {
    return transform(N, x, 1, X);
}

bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* /*XX*/) {
    if (delta == 1) {
        return transform(N, x + offset, 1, X + offset);
    }
    // The kernels write in order; a strided output goes through a buffer.
    const std::unique_ptr<Complex[]> out(N >= 2 ? new (std::nothrow) Complex[N] : nullptr);
    if (out == nullptr || !transform(N, x + offset, delta, out.get())) {
        return false;
    }
    for (int k = 0; k < N; k++) {
        X[offset + k * delta] = out[k];
    }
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
