#include "fourier_reference.h"

#include <cmath>
#include <vector>

namespace {

// The product as a double, through memory: no compiler may fuse it into the
// add or subtract that follows (an FMA rounds once where this form rounds
// twice), whatever flags the tests are built with. GCC's vectorizer, for one,
// fuses the plain form's products and add-subtract into vfmsubadd at -O3 with
// FMA available, even under -ffp-contract=off.
double product(double a, double b) {
    volatile double p = a * b;
    return p;
}

// cos and sin of k * 2 pi / n in long double, each rounded to a double, for
// k < n/2: what every butterfly of size n evaluates. They are evaluated once,
// for the largest size: a smaller size's are every other one of the next
// size's, the same values, as (2k * 2 pi) / n is k * 2 pi / (n/2) exactly (a
// product by 2 and a quotient by a power of two round nothing).
struct Twiddles {
    std::vector<double> cs, sn;
};

Twiddles twiddlesOfSize(int n) {
    Twiddles t{std::vector<double>(n / 2), std::vector<double>(n / 2)};
    for (int k = 0; k < n / 2; k++) {
        const long double angle = k * 6.283185307179586477L / n;
        t.cs[k] = static_cast<double>(std::cos(angle));
        t.sn[k] = static_cast<double>(std::sin(angle));
    }
    return t;
}

Twiddles everyOther(const Twiddles& t) {
    Twiddles half{std::vector<double>(t.cs.size() / 2), std::vector<double>(t.sn.size() / 2)};
    for (std::size_t k = 0; k < half.cs.size(); k++) {
        half.cs[k] = t.cs[2 * k];
        half.sn[k] = t.sn[2 * k];
    }
    return half;
}

// Transforms x[offset + j*delta] into X[offset + k*delta]; X and XX swap roles
// at every level, the two halves landing interleaved in XX. bySize[b] holds
// the twiddles of size 2^b.
void referenceRec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* XX,
                  const std::vector<Twiddles>& bySize, int b) {
    if (N == 2) {
        const int k00 = offset;
        const int k01 = offset + delta;
        X[k01].re = x[k00].re - x[k01].re;
        X[k01].im = x[k00].im - x[k01].im;
        X[k00].re = x[k00].re + x[k01].re;
        X[k00].im = x[k00].im + x[k01].im;
        return;
    }
    const int N2 = N / 2;
    referenceRec(N2, offset, 2 * delta, x, XX, X, bySize, b - 1);
    referenceRec(N2, offset + delta, 2 * delta, x, XX, X, bySize, b - 1);
    const Twiddles& w = bySize[b];
    for (int k = 0; k < N2; k++) {
        const int k00 = offset + k * delta;
        const int k01 = k00 + N2 * delta;
        const int k10 = offset + 2 * k * delta;
        const int k11 = k10 + delta;
        const double cs = w.cs[k];
        const double sn = w.sn[k];
        const double tmp0 = product(cs, XX[k11].re) + product(sn, XX[k11].im);
        const double tmp1 = product(cs, XX[k11].im) - product(sn, XX[k11].re);
        X[k01].re = XX[k10].re - tmp0;
        X[k01].im = XX[k10].im - tmp1;
        X[k00].re = XX[k10].re + tmp0;
        X[k00].im = XX[k10].im + tmp1;
    }
}

}  // namespace

void referenceFft(int N, const Complex* x, Complex* X) {
    int b = 0;
    while ((1 << b) < N) {
        b++;
    }
    std::vector<Twiddles> bySize(b + 1);
    if (b >= 2) {
        bySize[b] = twiddlesOfSize(1 << b);
    }
    for (int c = b - 1; c >= 2; c--) {
        bySize[c] = everyOther(bySize[c + 1]);
    }
    std::vector<Complex> XX(N);
    referenceRec(N, 0, 1, x, X, XX.data(), bySize, b);
}

void referenceIfft(int N, Complex* x, const Complex* X) {
    referenceFft(N, X, x);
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
}
