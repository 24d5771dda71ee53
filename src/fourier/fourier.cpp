#include <modifreq/fourier.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "dispatch.h"
#include "exact_source.h"
#include "float_environment.h"
#include "twiddles.h"

// Radix-2 decimation in time. The n-point transform is made of E, the
// transform of the even-indexed samples, and O, that of the odd-indexed ones:
// X[k] = E[k] + W^k O[k] and X[k + n/2] = E[k] - W^k O[k], W^k = e^(-2 pi i k / n).
// E and O are made the same way from their own halves, down to transforms of
// 2 points. Every output gets exactly the butterflies and twiddles of that
// recursion; only the order in which independent butterflies run differs.
//
// From 16 points up, the transforms of the four subsequences x[4j + i] (the
// quarters: i = 0 and 2 make E, 1 and 3 make O) are computed side by side,
// one in each lane of a four-double vector: a "packet" holds the values of
// the four subsequences at one index, real parts in one vector and imaginary
// parts in another, so that every butterfly of the quarters is four
// butterflies in plain lane-by-lane vector arithmetic, with its twiddle in all
// lanes. Packet j of the input is x[4j .. 4j+3] itself. The last two levels
// combine the lanes, after a transpose of four packets.

namespace {

#define KERNEL MODIFREQ_KERNEL

using Vec = double __attribute__((vector_size(32)));
// Vectors cross no call once the kernels are inlined: there is no ABI to keep.
#pragma GCC diagnostic ignored "-Wpsabi"
using Half = double __attribute__((vector_size(16)));

// A complex value, or four of them lane by lane.
template <class T>
struct Cx {
    T re, im;
};

// A twiddle W = cs + i msn, msn being -sin as the tables hold it.
template <class T>
struct Tw {
    T cs, msn;
};

// *p in every lane of a T: exact, -0.0 included (adding it to zeros would not
// be), and read straight from memory into the lanes.
template <class T>
KERNEL T lanes(const double* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    if constexpr (std::is_same_v<T, Vec>) {
        return Vec{v, v, v, v};
    } else {
        return v;
    }
}

template <class T>
KERNEL Tw<T> twiddle(const Complex& w) {
    return {lanes<T>(&w.re), lanes<T>(&w.im)};
}

// The 2-point transform: a, b <- a + b, a - b.
template <class T>
KERNEL void sumDifference(Cx<T>& a, Cx<T>& b) {
    const Cx<T> sum = {a.re + b.re, a.im + b.im};
    b = {a.re - b.re, a.im - b.im};
    a = sum;
}

// e, o <- e + W o, e - W o. W o is (cs o.re + sn o.im, cs o.im - sn o.re) with
// sn = -msn: subtracting msn * o.im adds sn * o.im, bit for bit.
template <class T>
KERNEL void butterfly(Cx<T>& e, Cx<T>& o, const Tw<T>& w) {
    const T tmp0 = w.cs * o.re - w.msn * o.im;
    const T tmp1 = w.cs * o.im + w.msn * o.re;
    o = {e.re - tmp0, e.im - tmp1};
    e = {e.re + tmp0, e.im + tmp1};
}

// The 4-point transform of a0..a3, in place: X0 .. X3 in a0 .. a3. w4 holds
// the twiddles of size 4.
template <class T>
KERNEL void dft4(Cx<T>& a0, Cx<T>& a1, Cx<T>& a2, Cx<T>& a3, const Complex* w4) {
    sumDifference(a0, a2);  // E0, E1
    sumDifference(a1, a3);  // O0, O1
    butterfly(a0, a1, twiddle<T>(w4[0]));
    butterfly(a2, a3, twiddle<T>(w4[1]));
    std::swap(a1, a2);
}

// The 8-point transform of a0..a7, in place; w8 holds the twiddles of size 8,
// those of size 4 being every other one.
template <class T>
KERNEL void dft8(Cx<T>& a0, Cx<T>& a1, Cx<T>& a2, Cx<T>& a3, Cx<T>& a4, Cx<T>& a5, Cx<T>& a6,
                 Cx<T>& a7, const Complex* w8) {
    const Complex w4[2] = {w8[0], w8[2]};
    dft4(a0, a2, a4, a6, w4);  // E0 .. E3
    dft4(a1, a3, a5, a7, w4);  // O0 .. O3
    butterfly(a0, a1, twiddle<T>(w8[0]));
    butterfly(a2, a3, twiddle<T>(w8[1]));
    butterfly(a4, a5, twiddle<T>(w8[2]));
    butterfly(a6, a7, twiddle<T>(w8[3]));
    // X0 .. X7 are in a0, a2, a4, a6, a1, a3, a5, a7.
    const Cx<T> x1 = a2, x2 = a4, x3 = a6, x4 = a1, x5 = a3, x6 = a5;
    a1 = x1;
    a2 = x2;
    a3 = x3;
    a4 = x4;
    a5 = x5;
    a6 = x6;
}

// Memory access. A block is the place of one packet: four pairs' room, the
// four real parts first and the four imaginary parts after them.
KERNEL Vec load(const Complex* p) {
    Vec v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

KERNEL void store(Complex* p, const Vec& v) {
    std::memcpy(p, &v, sizeof v);
}

KERNEL Cx<Vec> loadBlock(const Complex* block) {
    return {load(block), load(block + 2)};
}

KERNEL void storeBlock(Complex* block, const Cx<Vec>& v) {
    store(block, v.re);
    store(block + 2, v.im);
}

// Pairs 0..3 at p, split into real and imaginary parts, lanes in the order
// 0, 2, 1, 3: the order in which two in-lane unpacks leave them.
KERNEL Cx<Vec> loadPairs(const Complex* p) {
    const Vec a = load(p), b = load(p + 2);
    return {__builtin_shufflevector(a, b, 0, 4, 2, 6), __builtin_shufflevector(a, b, 1, 5, 3, 7)};
}

// The inverse of loadPairs.
KERNEL void storePairs(Complex* p, const Cx<Vec>& v) {
    store(p, __builtin_shufflevector(v.re, v.im, 0, 4, 2, 6));
    store(p + 2, __builtin_shufflevector(v.re, v.im, 1, 5, 3, 7));
}

// Twiddles 0..3 of a table, split and ordered like loadPairs.
KERNEL Tw<Vec> twiddles(const Complex* w) {
    const Vec a = load(w), b = load(w + 2);
    return {__builtin_shufflevector(a, b, 0, 4, 2, 6), __builtin_shufflevector(a, b, 1, 5, 3, 7)};
}

// Twiddles 0, 2, 4 and 6 of a table, the same way.
KERNEL Tw<Vec> evenTwiddles(const Complex* w) {
    Half h[4];
    for (int i = 0; i < 4; i++) {
        std::memcpy(&h[i], w + 2 * i, sizeof h[i]);
    }
    const Vec a = __builtin_shufflevector(h[0], h[1], 0, 1, 2, 3);
    const Vec b = __builtin_shufflevector(h[2], h[3], 0, 1, 2, 3);
    return {__builtin_shufflevector(a, b, 0, 4, 2, 6), __builtin_shufflevector(a, b, 1, 5, 3, 7)};
}

// v[l] <- lane l of the packets v[0], v[2], v[1], v[3], in that lane order.
KERNEL void transpose(Vec* v) {
    const Vec t0 = __builtin_shufflevector(v[0], v[2], 0, 4, 2, 6);
    const Vec t1 = __builtin_shufflevector(v[0], v[2], 1, 5, 3, 7);
    const Vec t2 = __builtin_shufflevector(v[1], v[3], 0, 4, 2, 6);
    const Vec t3 = __builtin_shufflevector(v[1], v[3], 1, 5, 3, 7);
    v[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    v[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    v[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    v[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Where the packets live while the quarters are transformed: packet k of M
// in block (k / 4) + (k % 4) * M/16 of X, so that the four packets the last
// levels combine lie in the four blocks those levels write back: the last
// step then works in place.
struct Packets {
    Complex* X;
    int quarter;  // M / 4: blocks per quarter of X

    // The block of packet 4g + i.
    KERNEL Complex* block(int g, int i) const {
        return X + 4 * (static_cast<std::ptrdiff_t>(g) + static_cast<std::ptrdiff_t>(i) * quarter);
    }
};

// The bit-reversal step: r is the k-bit reversal of o < count = 2^k; returns
// that of o + 1. Adding one flips the trailing ones of o and the zero above
// them; the reversal flips the same number of bits from the top down. No
// branch: the leaves' loop runs without mispredictions.
KERNEL int nextReversed(int r, int o, int count) {
    const int flipped = std::countr_one(static_cast<unsigned>(o)) + 1;
    return r ^ (count - (count >> flipped));
}

// The first levels of the quarters' transforms of M packets, from x. They end
// in transforms of L packets (the leaves): leaf o of count = M / L transforms
// packets o + t * count, t < L, and writes slots rev(o) * L + t, rev being
// the reversal of log2(count) bits. L = 4 when log2 M is even: w4 holds the
// twiddles of size 4.
KERNEL void leaves4(int M, const Complex* x, const Packets& out, const Complex* w4) {
    const int count = M / 4;
    const std::ptrdiff_t step = 4 * static_cast<std::ptrdiff_t>(count);
    for (int o = 0, r = 0; o < count; r = nextReversed(r, o, count), o++) {
        const Complex* in = x + 4 * o;
        Cx<Vec> a0 = loadPairs(in), a1 = loadPairs(in + step), a2 = loadPairs(in + 2 * step),
                a3 = loadPairs(in + 3 * step);
        dft4(a0, a1, a2, a3, w4);
        storeBlock(out.block(r, 0), a0);
        storeBlock(out.block(r, 1), a1);
        storeBlock(out.block(r, 2), a2);
        storeBlock(out.block(r, 3), a3);
    }
}

// The same with leaves of L = 8 packets, when log2 M is odd; w8 holds the
// twiddles of size 8.
KERNEL void leaves8(int M, const Complex* x, const Packets& out, const Complex* w8) {
    const int count = M / 8;
    const std::ptrdiff_t step = 4 * static_cast<std::ptrdiff_t>(count);
    for (int o = 0, r = 0; o < count; r = nextReversed(r, o, count), o++) {
        const Complex* in = x + 4 * o;
        Cx<Vec> a0 = loadPairs(in), a1 = loadPairs(in + step), a2 = loadPairs(in + 2 * step),
                a3 = loadPairs(in + 3 * step), a4 = loadPairs(in + 4 * step),
                a5 = loadPairs(in + 5 * step), a6 = loadPairs(in + 6 * step),
                a7 = loadPairs(in + 7 * step);
        dft8(a0, a1, a2, a3, a4, a5, a6, a7, w8);
        storeBlock(out.block(2 * r, 0), a0);
        storeBlock(out.block(2 * r, 1), a1);
        storeBlock(out.block(2 * r, 2), a2);
        storeBlock(out.block(2 * r, 3), a3);
        storeBlock(out.block(2 * r + 1, 0), a4);
        storeBlock(out.block(2 * r + 1, 1), a5);
        storeBlock(out.block(2 * r + 1, 2), a6);
        storeBlock(out.block(2 * r + 1, 3), a7);
    }
}

// Two levels in one pass, the sweeps of size n = 4q over packets start ..
// start + span - 1, span a multiple of n: in each, the four transforms of size
// q in its quarters (packets 4j, 4j+2 for E, 4j+1, 4j+3 for O) become E and O,
// then the transform of size n. wn holds the twiddles of size n; twiddle k of
// size n/2 is wn[2k]. The sweeps of a span share their twiddles, loaded once.
KERNEL void sweep(int q, int start, int span, const Packets& p, const Complex* wn) {
    const int gq = q / 4;
    // Packets 4g + i lie in quarter i of X: one quarter after the other, so
    // that the loop reads four streams of blocks, not sixteen.
    for (int i = 0; i < 4; i++) {
        for (int g = 0; g < gq; g++) {
            const int k = 4 * g + i;
            const Tw<Vec> half = twiddle<Vec>(wn[2 * k]), w0 = twiddle<Vec>(wn[k]),
                          w1 = twiddle<Vec>(wn[k + q]);
            for (int g0 = start / 4; g0 < (start + span) / 4; g0 += q) {
                Complex* const b0 = p.block(g0 + g, i);
                Complex* const b1 = p.block(g0 + g + gq, i);
                Complex* const b2 = p.block(g0 + g + 2 * gq, i);
                Complex* const b3 = p.block(g0 + g + 3 * gq, i);
                Cx<Vec> a = loadBlock(b0), b = loadBlock(b1), c = loadBlock(b2), d = loadBlock(b3);
                butterfly(a, b, half);
                butterfly(c, d, half);
                butterfly(a, c, w0);
                butterfly(b, d, w1);
                storeBlock(b0, a);
                storeBlock(b1, b);
                storeBlock(b2, c);
                storeBlock(b3, d);
            }
        }
    }
}

// Every sweep of the quarters' transforms, from those of size 4L up to M. They
// run span by span, a span being as many packets as the first-level cache
// holds comfortably: within a span level after level, so that twiddles are
// shared, and the sweeps larger than a span as soon as the four spans they
// combine are done, while those are still in the caches.
KERNEL void sweeps(int L, int M, const Packets& p, const Complex* const* w) {
    constexpr int kSpanPackets = 256;  // 16 KiB
    const int first = 4 * L, firstBits = std::countr_zero(static_cast<unsigned>(first));
    int span = first;
    while (span * 4 <= std::min(M, kSpanPackets)) {
        span *= 4;
    }
    for (int done = span; done <= M; done += span) {
        for (int n = first, b = firstBits; n <= span; n *= 4, b += 2) {
            sweep(n / 4, done - span, span, p, w[b]);
        }
        for (int n = span * 4, b = std::countr_zero(static_cast<unsigned>(n));
             n <= M && done % n == 0; n *= 4, b += 2) {
            sweep(n / 4, done - n, n, p, w[b]);
        }
    }
}

// The last two levels: lane l of packet k holds value k of quarter l (the
// transforms of x[4j], x[4j+2], x[4j+1], x[4j+3]); they make E, O and the
// transform, X[k + l M]. wN holds the twiddles of size N = 4M.
KERNEL void combineQuarters(int M, const Packets& p, const Complex* wN) {
    for (int g = 0; g < M / 4; g++) {
        Complex* const b0 = p.block(g, 0);
        Complex* const b1 = p.block(g, 1);
        Complex* const b2 = p.block(g, 2);
        Complex* const b3 = p.block(g, 3);
        Vec re[4] = {load(b0), load(b1), load(b2), load(b3)};
        Vec im[4] = {load(b0 + 2), load(b1 + 2), load(b2 + 2), load(b3 + 2)};
        transpose(re);
        transpose(im);
        Cx<Vec> a = {re[0], im[0]}, b = {re[1], im[1]}, c = {re[2], im[2]}, d = {re[3], im[3]};
        const int k = 4 * g;
        const Tw<Vec> half = evenTwiddles(wN + 2 * k);
        butterfly(a, b, half);
        butterfly(c, d, half);
        butterfly(a, c, twiddles(wN + k));
        butterfly(b, d, twiddles(wN + k + M));
        // Pairs k .. k+3 of quarter l, in the blocks the packets came from.
        storePairs(b0, a);
        storePairs(b1, b);
        storePairs(b2, c);
        storePairs(b3, d);
    }
}

KERNEL void packetTransform(int b, const Complex* x, Complex* X, const Complex* const* w) {
    const int M = 1 << (b - 2);
    const Packets packets = {X, M / 4};
    const int L = b % 2 == 0 ? 4 : 8;
    if (L == 4) {
        leaves4(M, x, packets, w[2]);
    } else {
        leaves8(M, x, packets, w[3]);
    }
    sweeps(L, M, packets, w);
    combineQuarters(M, packets, w[b]);
}

// Transforms of 2, 4 and 8 points, one pair at a time.
KERNEL void smallTransform(int b, const Complex* x, Complex* X, const Complex* const* w) {
    Cx<double> a[8];
    const int n = 1 << b;
    for (int i = 0; i < n; i++) {
        a[i] = {x[i].re, x[i].im};
    }
    if (b == 1) {
        sumDifference(a[0], a[1]);
    } else if (b == 2) {
        dft4(a[0], a[1], a[2], a[3], w[2]);
    } else {
        dft8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], w[3]);
    }
    for (int i = 0; i < n; i++) {
        X[i] = {a[i].re, a[i].im};
    }
}

// The transform of 2^b points, b >= 1, with w = twiddleTables(b). Sizes up to
// 2^9 get code of their own, b a constant there: loops unrolled, addresses
// folded (a tenth of the time at 2^4 .. 2^7, a few hundredths at 2^8, 2^9).
KERNEL void transformKernel(int b, const Complex* x, Complex* X, const Complex* const* w) {
    switch (b) {
        case 1:
            return smallTransform(1, x, X, w);
        case 2:
            return smallTransform(2, x, X, w);
        case 3:
            return smallTransform(3, x, X, w);
        case 4:
            return packetTransform(4, x, X, w);
        case 5:
            return packetTransform(5, x, X, w);
        case 6:
            return packetTransform(6, x, X, w);
        case 7:
            return packetTransform(7, x, X, w);
        case 8:
            return packetTransform(8, x, X, w);
        case 9:
            return packetTransform(9, x, X, w);
        default:
            return packetTransform(b, x, X, w);
    }
}

MODIFREQ_DISPATCHED(transform, transformKernel,
                    (int b, const Complex* x, Complex* X, const Complex* const* w), (b, x, X, w))

// Whether n pairs from a and n pairs from b share any byte.
bool overlap(const Complex* a, const Complex* b, std::size_t n) {
    const auto start = [](const Complex* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::size_t bytes = n * sizeof(Complex);
    return start(a) < start(b) + bytes && start(b) < start(a) + bytes;
}

bool isTransformLength(int N) {
    return N >= 2 && (N & (N - 1)) == 0;
}

}  // namespace

bool fft(int N, const Complex* x, Complex* X) {
    if (!isTransformLength(N) || overlap(x, X, static_cast<std::size_t>(N)) ||
        !exactFloatEnvironment()) {
        return false;
    }
    const int b = std::countr_zero(static_cast<unsigned>(N));
    const Complex* const* w = twiddleTables(b);
    if (w == nullptr) {
        return false;
    }
    transform(b, x, X, w);
    return true;
}

bool fft_rec(int N, int offset, int delta, const Complex* x, Complex* X, Complex* /*XX*/) {
    if (!isTransformLength(N) || offset < 0 || delta < 1 ||
        (static_cast<long long>(N) - 1) * delta + offset > INT_MAX) {
        return false;
    }
    const std::size_t span = static_cast<std::size_t>(N - 1) * delta + 1;
    if (overlap(x + offset, X + offset, span)) {
        return false;
    }
    if (delta == 1) {
        return fft(N, x + offset, X + offset);
    }
    // The transform reads and writes in order: a strided subsequence goes
    // through a buffer each way.
    const std::unique_ptr<Complex[]> buffer(new (std::nothrow)
                                                Complex[2 * static_cast<std::size_t>(N)]);
    if (buffer == nullptr) {
        return false;
    }
    Complex* in = buffer.get();
    Complex* out = in + N;
    for (int j = 0; j < N; j++) {
        in[j] = x[offset + static_cast<std::ptrdiff_t>(j) * delta];
    }
    if (!fft(N, in, out)) {
        return false;
    }
    for (int k = 0; k < N; k++) {
        X[offset + static_cast<std::ptrdiff_t>(k) * delta] = out[k];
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
