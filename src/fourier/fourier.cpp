#include "fourier.h"

#include <cmath>
#include <cstring>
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

// Twiddle k of size n is (cos, sin) of the angle k * kTwoPi / n, evaluated in
// long double and rounded to double. Scaling k and n by the same power of two s
// leaves that angle exactly as it was (k * s * kTwoPi rounds to s times the
// rounded k * kTwoPi), so the table of size n, read with stride s, holds the
// twiddles of size n / s: one table serves every level and every smaller size.
struct Twiddles {
    const Complex* w;  // w[k * stride] is twiddle k of the requested size
    int stride;
};

// Finds or builds a table for size N. Tables are never changed once built and
// live until the process ends, so concurrent transforms can share them.
bool twiddlesFor(int N, Twiddles* out) {
    static std::mutex mutex;
    static std::unique_ptr<Complex[]> tables[kMaxLog2 + 1];  // tables[b]: size 2^b
    const std::lock_guard<std::mutex> lock(mutex);
    const int bits = log2Of(N);
    for (int b = bits; b <= kMaxLog2; b++) {
        if (tables[b] != nullptr) {
            *out = {tables[b].get(), 1 << (b - bits)};
            return true;
        }
    }
    Complex* w = new (std::nothrow) Complex[N / 2];
    if (w == nullptr) {
        return false;
    }
    for (int k = 0; k < N / 2; k++) {
        const long double angle = k * kTwoPi / N;
        w[k].re = static_cast<double>(std::cos(angle));
        w[k].im = static_cast<double>(std::sin(angle));
    }
    tables[bits].reset(w);
    *out = {w, 1};
    return true;
}

// The 2-point transform of x[0], x[xs] into X[0], X[Xs]: sum and difference.
void twoPoint(const Complex* x, int xs, Complex* X, int Xs) {
    X[0].re = x[0].re + x[xs].re;
    X[0].im = x[0].im + x[xs].im;
    X[Xs].re = x[0].re - x[xs].re;
    X[Xs].im = x[0].im - x[xs].im;
}

// One (re, im) pair per vector register: plain IEEE multiplies and adds, each
// lane computing exactly the scalar expression noted beside it.
using Pair = double __attribute__((vector_size(16)));

// e, o <- e + W o, e - W o with W = t.re - i t.im.
inline void butterfly(Complex* e, Complex* o, Complex t) {
    Pair ev, ov;
    std::memcpy(&ev, e, sizeof ev);
    std::memcpy(&ov, o, sizeof ov);
    const Pair cs = {t.re, t.re};
    const Pair sn = {t.im, -t.im};
    const Pair swapped = __builtin_shufflevector(ov, ov, 1, 0);
    // {cs * o.re + sn * o.im, cs * o.im - sn * o.re}: a + (-b) is a - b.
    const Pair tmp = cs * ov + sn * swapped;
    const Pair sum = ev + tmp;
    const Pair difference = ev - tmp;
    std::memcpy(e, &sum, sizeof sum);
    std::memcpy(o, &difference, sizeof difference);
}

// Radix-2 decimation in time: writes the n-point transform of x[j * xs],
// j < n, into X[k * Xs], k < n. The even-indexed half lands in the first n/2
// output slots, the odd-indexed half in the last n/2, and the combining
// butterflies then work in place. w[k * ws] is twiddle k of size n.
void transform(int n, const Complex* x, int xs, Complex* X, int Xs, const Complex* w, int ws) {
    if (n == 2) {
        twoPoint(x, xs, X, Xs);
        return;
    }
    const int half = n / 2;
    if (half == 2) {
        // Calls would cost more than these two 2-point transforms.
        twoPoint(x, 2 * xs, X, Xs);
        twoPoint(x + xs, 2 * xs, X + 2 * Xs, Xs);
    } else {
        transform(half, x, 2 * xs, X, Xs, w, 2 * ws);
        transform(half, x + xs, 2 * xs, X + half * Xs, Xs, w, 2 * ws);
    }

    // X[k] = E[k] + W^k O[k] and X[k + n/2] = E[k] - W^k O[k], W^k = cs - i sn.
    for (int k = 0; k < half; k++) {
        butterfly(X + k * Xs, X + (k + half) * Xs, w[k * ws]);
    }
}

}  // namespace

bool fft(int N, const Complex* x, Complex* X) {
    return fft_rec(N, 0, 1, x, X, nullptr);
}

bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* /*XX*/) {
    Twiddles t;
    if (!isPowerOfTwoAtLeast2(N) || !twiddlesFor(N, &t)) {
        return false;
    }
    transform(N, x + offset, delta, X + offset, delta, t.w, t.stride);
    return true;
}

bool ifft(int N, Complex* x, const Complex* X) {
    // Reversal property: the inverse is the forward transform read at -n, over N.
    if (!fft(N, X, x)) {
        return false;
    }
    const double n = N;
    x[0].re /= n;
    x[0].im /= n;
    x[N / 2].re /= n;
    x[N / 2].im /= n;
    for (int i = 1; i < N / 2; i++) {
        const Complex a = x[i];
        const Complex b = x[N - i];
        x[i].re = b.re / n;
        x[i].im = b.im / n;
        x[N - i].re = a.re / n;
        x[N - i].im = a.im / n;
    }
    return true;
}
