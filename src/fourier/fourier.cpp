#include <modifreq/fourier.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "aligned_pairs.h"
#include "dispatch.h"
#include "exact_source.h"
#include "float_environment.h"
#include "self_check.h"
#include "twiddles.h"
#include "vectors.h"

// Radix-2 decimation in time. The n-point transform is made of E, the
// transform of the even-indexed samples, and O, that of the odd-indexed ones:
// X[k] = E[k] + W^k O[k] and X[k + n/2] = E[k] - W^k O[k], W^k = e^(-2 pi i k / n).
// E and O are made the same way from their own halves, down to transforms of
// 2 points. Every output gets exactly the butterflies and twiddles of that
// recursion; only the order in which independent butterflies run differs.
//
// The layout's terms, for vectors of V doubles (V = 2, 4 or 8 lanes) and
// N = V M:
// - The lane subsequences x[V j + i], i < V, are transformed side by side, one
//   in each lane: the halves (V = 2), the quarters (V = 4) or the octets
//   (V = 8). Every butterfly
//   of theirs is V butterflies in lane-by-lane arithmetic, its twiddle in all
//   lanes.
// - A packet holds the values of the V subsequences at one index, the real
//   parts in one vector and the imaginary parts in another. Packet j of the
//   input is x[V j .. V j + V - 1] itself. Lanes are in interleaved order: lane
//   2m holds subsequence (or value) m, lane 2m + 1 holds V/2 + m, the order in
//   which in-lane unpacks leave pairs split into real and imaginary parts.
// - A block is the memory of one packet, V pairs' room: the V real parts,
//   then the V imaginary parts; at V = 8, two whole cache lines.
// - Slot p is where packet p of the subsequences' transforms lives: block
//   p / V + (p % V) M / V of X (or of an aligned scratch array, when X is not
//   on a cache line boundary), so that the V packets the last levels combine
//   lie where those levels write their V blocks of X: they work in place.
// - A leaf is the transform of L = 4 or 8 packets that the first levels make
//   straight from x; a sweep is two levels in one pass over the slots; a span
//   is the slots that sweeps work through while they stay in the first-level
//   cache.
// - The last log2 V levels combine the lanes, after a V x V transpose.
// x86-64 without AVX runs V = 2, with AVX 4, with AVX-512 8 (from 64 points).
//
// Twiddle names: a twiddle is one factor W^k; twiddleInAllLanes puts one in
// every lane, twiddlesInLanes the V factors W^k .. W^(k+V-1) one per lane, and
// evenTwiddlesInLanes every other one, W^k, W^(k+2), ...; twiddleTables keeps
// the factors of each size.

namespace {

#define KERNEL MODIFREQ_KERNEL

// Lanes I... of the concatenation of a and b (b's lanes numbered from the lane
// count up). On the x86 paths, the compiler's shuffle builtins, lowered for
// the target of the function the kernel is inlined into, each path's vectors
// as wide as its registers. Elsewhere (other processors, and the build without
// the x86 paths), the lanes one by one: the compiler lowers that to moves
// within and between 16-byte registers, where its lowering of the builtins on
// wider vectors goes through memory (measured on x86-64 without AVX: the
// build without the x86 paths 3 to 7 times faster).
template <int... I, class V>
KERNEL V shuffle(const V& a, const V& b) {
#ifdef MODIFREQ_X86_PATHS
#if defined(__has_builtin) && __has_builtin(__builtin_shufflevector)
    return __builtin_shufflevector(a, b, I...);
#else  // GCC 11
    using Mask2 = std::int64_t __attribute__((vector_size(16)));
    using Mask4 = std::int64_t __attribute__((vector_size(32)));
    using Mask8 = std::int64_t __attribute__((vector_size(64)));
    constexpr int n = kLanes<V>;
    using Mask = std::conditional_t<n == 2, Mask2, std::conditional_t<n == 4, Mask4, Mask8> >;
    return __builtin_shuffle(a, b, Mask{I...});
#endif
#else
    constexpr int n = kLanes<V>;
    return V{(I < n ? a[I % n] : b[I % n])...};
#endif
}

// Lanes 0, 2, 4, ... of a and b, interleaved: a0 b0 a2 b2 ...
template <class V>
KERNEL V evenLanes(const V& a, const V& b) {
    if constexpr (kLanes<V> == 2) {
        return shuffle<0, 2>(a, b);
    } else if constexpr (kLanes<V> == 4) {
        return shuffle<0, 4, 2, 6>(a, b);
    } else {
        return shuffle<0, 8, 2, 10, 4, 12, 6, 14>(a, b);
    }
}

// Lanes 1, 3, 5, ... of a and b, interleaved: a1 b1 a3 b3 ...
template <class V>
KERNEL V oddLanes(const V& a, const V& b) {
    if constexpr (kLanes<V> == 2) {
        return shuffle<1, 3>(a, b);
    } else if constexpr (kLanes<V> == 4) {
        return shuffle<1, 5, 3, 7>(a, b);
    } else {
        return shuffle<1, 9, 3, 11, 5, 13, 7, 15>(a, b);
    }
}

// Pairs of lanes 0, 2, ... of a, then of b: the even pairs of both.
template <class V>
KERNEL V evenPairs(const V& a, const V& b) {
    if constexpr (kLanes<V> == 4) {
        return shuffle<0, 1, 4, 5>(a, b);
    } else {
        return shuffle<0, 1, 4, 5, 8, 9, 12, 13>(a, b);
    }
}

// Pairs of lanes 1, 3, ... of a, then of b.
template <class V>
KERNEL V oddPairs(const V& a, const V& b) {
    if constexpr (kLanes<V> == 4) {
        return shuffle<2, 3, 6, 7>(a, b);
    } else {
        return shuffle<2, 3, 6, 7, 10, 11, 14, 15>(a, b);
    }
}

// A complex value, or V of them lane by lane.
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
KERNEL T inAllLanes(const double* p) {
    double v;
    std::memcpy(&v, p, sizeof v);
    return splat<T>(v);
}

template <class T>
KERNEL Tw<T> twiddleInAllLanes(const Complex& w) {
    return {inAllLanes<T>(&w.re), inAllLanes<T>(&w.im)};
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
    butterfly(a0, a1, twiddleInAllLanes<T>(w4[0]));
    butterfly(a2, a3, twiddleInAllLanes<T>(w4[1]));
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
    butterfly(a0, a1, twiddleInAllLanes<T>(w8[0]));
    butterfly(a2, a3, twiddleInAllLanes<T>(w8[1]));
    butterfly(a4, a5, twiddleInAllLanes<T>(w8[2]));
    butterfly(a6, a7, twiddleInAllLanes<T>(w8[3]));
    // X0 .. X7 are in a0, a2, a4, a6, a1, a3, a5, a7.
    const Cx<T> x1 = a2, x2 = a4, x3 = a6, x4 = a1, x5 = a3, x6 = a5;
    a1 = x1;
    a2 = x2;
    a3 = x3;
    a4 = x4;
    a5 = x5;
    a6 = x6;
}

// Memory access: V doubles from p, or to p, whatever p's alignment.
template <class V>
KERNEL V load(const Complex* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
KERNEL void store(Complex* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

template <class V>
KERNEL Cx<V> loadBlock(const Complex* block) {
    return {load<V>(block), load<V>(block + kLanes<V> / 2)};
}

template <class V>
KERNEL void storeBlock(Complex* block, const Cx<V>& v) {
    store(block, v.re);
    store(block + kLanes<V> / 2, v.im);
}

// Pairs 0 .. V-1 at p, split into real and imaginary parts, in interleaved
// lane order.
template <class V>
KERNEL Cx<V> loadPairs(const Complex* p) {
    const V a = load<V>(p), b = load<V>(p + kLanes<V> / 2);
    return {evenLanes(a, b), oddLanes(a, b)};
}

// The inverse of loadPairs.
template <class V>
KERNEL void storePairs(Complex* p, const Cx<V>& v) {
    store(p, evenLanes(v.re, v.im));
    store(p + kLanes<V> / 2, oddLanes(v.re, v.im));
}

// Where the last levels put pairs j .. j+V-1 of the transform of n points,
// computed for X + j: fft's in place; ifft's each times 1/n to X[(n - j) mod
// n] (the reversal property; multiplying by 1/n, a power of two, gives the
// division's bits). The reversed pairs land in other groups' places: only for
// last levels that do not work in place, on four lanes (packetTransform).
struct InOrder {
    template <class V>
    KERNEL void operator()(Complex* at, const Cx<V>& v) const {
        storePairs(at, v);
    }
};

struct Mirrored {
    Complex* X;
    int n;

    template <class V>
    KERNEL void operator()(Complex* at, const Cx<V>& v) const {
        constexpr int h = kLanes<V> / 2;  // pairs a vector
        const double scale = 1.0 / n;
        const V s = inAllLanes<V>(&scale);
        const V low = evenLanes(v.re, v.im) * s, high = oddLanes(v.re, v.im) * s;
        const std::ptrdiff_t j = at - X;
        if (j == 0) {
            // Vec2 0 stays, pairs 1 .. 2h-1 go to the top.
            Complex pairs[2 * h];
            store(pairs, low);
            store(pairs + h, high);
            X[0] = pairs[0];
            for (int i = 1; i < 2 * h; i++) {
                X[n - i] = pairs[i];
            }
            return;
        }
        store(X + (n - j - 2 * h + 1), reversedPairs(high));
        store(X + (n - j - h + 1), reversedPairs(low));
    }

    template <class V>
    KERNEL static V reversedPairs(const V& v) {
        static_assert(kLanes<V> == 4);
        return shuffle<2, 3, 0, 1>(v, v);
    }
};

// Twiddles w[0 .. V-1], split and ordered like loadPairs.
template <class V>
KERNEL Tw<V> twiddlesInLanes(const Complex* w) {
    const Cx<V> c = loadPairs<V>(w);
    return {c.re, c.im};
}

// Twiddles w[0], w[2], ..., w[2V - 2], the same way (reads w[0 .. 2V-1]).
template <class V>
KERNEL Tw<V> evenTwiddlesInLanes(const Complex* w) {
    constexpr int h = kLanes<V> / 2;
    const V a = evenPairs(load<V>(w), load<V>(w + h));
    const V b = evenPairs(load<V>(w + 2 * h), load<V>(w + 3 * h));
    return {evenLanes(a, b), oddLanes(a, b)};
}

// v[c] <- lane c of the packets v[0], v[2], v[1], v[3]: the transpose with its
// rows in interleaved order, so that lane m of v[c] holds the value that
// packet row m held.
template <class V>
KERNEL void transpose(V* v) {
    static_assert(kLanes<V> == 4);
    const V t0 = evenLanes(v[0], v[2]), t1 = oddLanes(v[0], v[2]);
    const V t2 = evenLanes(v[1], v[3]), t3 = oddLanes(v[1], v[3]);
    v[0] = evenPairs(t0, t2);
    v[1] = evenPairs(t1, t3);
    v[2] = oddPairs(t0, t2);
    v[3] = oddPairs(t1, t3);
}

// The slots of M packets in X (see the terms above).
template <class V>
struct Slots {
    Complex* X;
    int part;  // M / V: blocks per V-th of X

    KERNEL Complex* block(int p) const { return X + offset(p); }

    // block(p + d) - block(p), in pairs, wherever p % V + d % V < V.
    KERNEL std::ptrdiff_t offset(int d) const {
        constexpr unsigned v = kLanes<V>;
        const unsigned u = static_cast<unsigned>(d);
        return v * (static_cast<std::ptrdiff_t>(u / v) + static_cast<std::ptrdiff_t>(u % v) * part);
    }
};

// The twiddles of size 2^c, for a transform of 2^b points, c <= b: the tables
// hold those of sizes 2^b, 2^(b-2), ..., and those of a size between are every
// other one of the size above.
struct Level {
    const Complex* table;
    int stride;

    KERNEL const Complex& operator[](int k) const {
        return table[static_cast<std::ptrdiff_t>(k) * stride];
    }
};

KERNEL Level level(const Complex* const* w, int b, int c) {
    return (b - c) % 2 == 0 ? Level{w[c], 1} : Level{w[c + 1], 2};
}

// The bit-reversal step: r is the k-bit reversal of o < count = 2^k; returns
// that of o + 1. Adding one flips the trailing ones of o and the zero above
// them; the reversal flips the same number of bits from the top down. No
// branch: the leaves' loop runs without mispredictions.
KERNEL int nextReversed(int r, int o, int count) {
    const int flipped = std::countr_one(static_cast<unsigned>(o)) + 1;
    return r ^ (count - (count >> flipped));
}

// The first levels of the subsequences' transforms of M packets, from x, in
// leaves of L packets: leaf o of count = M / L transforms packets o + t count,
// t < L, into slots rev(o) L + t, rev being the reversal of log2(count) bits.
// wL holds the twiddles of size L.
template <class V, int L>
KERNEL void leaves(int M, const Complex* x, const Slots<V>& out, const Complex* wL) {
    const int count = M / L;
    const std::ptrdiff_t step = kLanes<V> * static_cast<std::ptrdiff_t>(count);
    for (int o = 0, r = 0; o < count; r = nextReversed(r, o, count), o++) {
        const Complex* const in = x + kLanes<V> * static_cast<std::ptrdiff_t>(o);
        const auto get = [&](int t) { return loadPairs<V>(in + t * step); };
        // r L % V + t % V < V for t < L: L and V are 4 or 8.
        Complex* const first = out.block(r * L);
        const auto put = [&](int t, const Cx<V>& a) { storeBlock(first + out.offset(t), a); };
        // Named values, not an array: the compiler keeps them in registers.
        Cx<V> a0 = get(0), a1 = get(1), a2 = get(2), a3 = get(3);
        if constexpr (L == 4) {
            dft4(a0, a1, a2, a3, wL);
        } else {
            Cx<V> a4 = get(4), a5 = get(5), a6 = get(6), a7 = get(7);
            dft8(a0, a1, a2, a3, a4, a5, a6, a7, wL);
            put(4, a4);
            put(5, a5);
            put(6, a6);
            put(7, a7);
        }
        put(0, a0);
        put(1, a1);
        put(2, a2);
        put(3, a3);
    }
}

// Two levels in one pass, the sweeps of size n = 4q over slots start ..
// start + span - 1, span a multiple of n: in each, the four transforms of size
// q in its quarters (slots 4j, 4j+2 for E, 4j+1, 4j+3 for O) become E and O,
// then the transform of size n. wn gives the twiddles of size n; twiddle k of
// size n/2 is wn[2k]. The sweeps of a span share their twiddles, loaded once.
template <class V>
KERNEL void sweep(int q, int start, int span, const Slots<V>& s, const Level& wn) {
    constexpr int v = kLanes<V>;
    // Slot base + k + t q is block(base + k) + offset(t q): k % V + t q % V < V,
    // as q >= 4 is a multiple of V or k < q = 4 < V = 8. Slot base + 4q is
    // 4q pairs on from slot base.
    const std::ptrdiff_t o1 = s.offset(q), o2 = s.offset(2 * q), o3 = s.offset(3 * q);
    const std::ptrdiff_t next = 4 * static_cast<std::ptrdiff_t>(q);
    // Slots with the same remainder mod V lie in the same part of X: one part
    // after the other, so that the loop reads four streams of blocks, not 4 V.
    for (int i = 0; i < std::min(q, v); i++) {
        for (int k = i; k < q; k += v) {
            const Tw<V> half = twiddleInAllLanes<V>(wn[2 * k]), w0 = twiddleInAllLanes<V>(wn[k]),
                        w1 = twiddleInAllLanes<V>(wn[k + q]);
            Complex* b0 = s.block(start + k);
            Complex* const end = b0 + span;
            for (; b0 != end; b0 += next) {
                Complex* const b1 = b0 + o1;
                Complex* const b2 = b0 + o2;
                Complex* const b3 = b0 + o3;
                Cx<V> a = loadBlock<V>(b0), b = loadBlock<V>(b1), c = loadBlock<V>(b2),
                      d = loadBlock<V>(b3);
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

// Every sweep of the subsequences' transforms of 2^m = M points, from those of
// size 4L up. They run span by span, a span being as many slots as 16 KiB
// hold: within a span level after level, so that twiddles are shared, and the
// sweeps larger than a span as soon as the four spans they combine are done,
// while those are still in the caches. w are the tables of 2^b points.
template <class V>
KERNEL void sweeps(int L, int M, const Slots<V>& s, const Complex* const* w, int b) {
    constexpr int kSpanSlots = 16384 / (2 * sizeof(V));
    const int first = 4 * L;
    int span = first;
    while (span * 4 <= std::min(M, kSpanSlots)) {
        span *= 4;
    }
    for (int done = span; done <= M; done += span) {
        for (int n = first; n <= span; n *= 4) {
            sweep(n / 4, done - span, span, s, level(w, b, std::countr_zero(unsigned(n))));
        }
        for (int n = span * 4; n <= M && done % n == 0; n *= 4) {
            sweep(n / 4, done - n, n, s, level(w, b, std::countr_zero(unsigned(n))));
        }
    }
}
// The last level at V = 2: lane l of packet k holds value k of half l (the
// transforms of x[2j] and x[2j+1]); packets k, k+1 are p[0], p[1], and
// X[k + l M], X[k + 1 + l M] go to out[l]. wN holds the twiddles of size N.
template <class V, class Out>
KERNEL void combineGroup(int /*M*/, int k, const Cx<V> (&p)[2], Complex* const (&out)[2],
                         const Complex* wN, const Out& put) {
    static_assert(kLanes<V> == 2);
    Cx<V> e = {evenLanes(p[0].re, p[1].re), evenLanes(p[0].im, p[1].im)};
    Cx<V> o = {oddLanes(p[0].re, p[1].re), oddLanes(p[0].im, p[1].im)};
    butterfly(e, o, twiddlesInLanes<V>(wN + k));
    put(out[0], e);
    put(out[1], o);
}

// The last two levels at V = 4: lane l of packet k holds value k of quarter l
// in interleaved order (the transforms of x[4j], x[4j+2], x[4j+1], x[4j+3]);
// they make E, O and the transform. Packets k .. k+3 are p[0..3]; pairs
// k .. k+3 of X's quarter l, X[k + l M ..], go to out[l]. wN holds the
// twiddles of size N.
template <class V, class Out = InOrder>
KERNEL void combineGroup(int M, int k, const Cx<V> (&p)[4], Complex* const (&out)[4],
                         const Complex* wN, const Out& put = {}) {
    V re[4] = {p[0].re, p[1].re, p[2].re, p[3].re};
    V im[4] = {p[0].im, p[1].im, p[2].im, p[3].im};
    transpose(re);
    transpose(im);
    // Quarters 0, 2, 1, 3 in columns 0 .. 3.
    Cx<V> a0 = {re[0], im[0]}, a1 = {re[1], im[1]}, a2 = {re[2], im[2]}, a3 = {re[3], im[3]};
    const Tw<V> half = evenTwiddlesInLanes<V>(wN + 2 * k);
    butterfly(a0, a1, half);
    butterfly(a2, a3, half);
    butterfly(a0, a2, twiddlesInLanes<V>(wN + k));
    butterfly(a1, a3, twiddlesInLanes<V>(wN + k + M));
    put(out[0], a0);
    put(out[1], a1);
    put(out[2], a2);
    put(out[3], a3);
}

#ifdef MODIFREQ_X86_PATHS  // eight lanes: AVX-512 only

// The transpose of eight packets, rows v[0], v[4], v[1], v[5], v[2], v[6], v[3], v[7].
KERNEL void transpose(Vec8* v) {
    const Vec8 t0 = evenLanes(v[0], v[4]), t1 = oddLanes(v[0], v[4]);
    const Vec8 t2 = evenLanes(v[1], v[5]), t3 = oddLanes(v[1], v[5]);
    const Vec8 t4 = evenLanes(v[2], v[6]), t5 = oddLanes(v[2], v[6]);
    const Vec8 t6 = evenLanes(v[3], v[7]), t7 = oddLanes(v[3], v[7]);
    const Vec8 u0 = evenPairs(t0, t2), u1 = oddPairs(t0, t2), u2 = evenPairs(t1, t3),
               u3 = oddPairs(t1, t3), u4 = evenPairs(t4, t6), u5 = oddPairs(t4, t6),
               u6 = evenPairs(t5, t7), u7 = oddPairs(t5, t7);
    v[0] = evenPairs(u0, u4);
    v[4] = oddPairs(u0, u4);
    v[2] = evenPairs(u1, u5);
    v[6] = oddPairs(u1, u5);
    v[1] = evenPairs(u2, u6);
    v[5] = oddPairs(u2, u6);
    v[3] = evenPairs(u3, u7);
    v[7] = oddPairs(u3, u7);
}

// The last three levels at V = 8, the same way: octets 0 .. 7 make the
// quarters' transforms of size N/4, then E and O, then X[k + t M ..], t < 8,
// written to out[t]. w are the tables of 2^b points.
template <class Out>
KERNEL void combineGroup(int M, int k, const Cx<Vec8> (&p)[8], Complex* const (&out)[8],
                         const Complex* const* w, int b, const Out& put) {
    const Complex* const wN = w[b];
    Vec8 re[8], im[8];
    for (int i = 0; i < 8; i++) {
        re[i] = p[i].re;
        im[i] = p[i].im;
    }
    transpose(re);
    transpose(im);
    // Column c holds octet c / 2 + 4 (c % 2).
    Cx<Vec8> a[8];
    for (int c = 0; c < 8; c++) {
        a[c] = {re[c], im[c]};
    }
    // Size N/4: quarter i of octets i and i + 4; its values k, k + M in
    // columns 2i, 2i + 1.
    const Tw<Vec8> wq = twiddlesInLanes<Vec8>(w[b - 2] + k);
    for (int i = 0; i < 4; i++) {
        butterfly(a[2 * i], a[2 * i + 1], wq);
    }
    // Size N/2: half h of quarters h and h + 2, at k and k + M; its values
    // k + t M, t < 4, in columns 2h, 2h + 1, 2h + 4, 2h + 5.
    const Tw<Vec8> w0 = evenTwiddlesInLanes<Vec8>(wN + 2 * k);
    const Tw<Vec8> w1 = evenTwiddlesInLanes<Vec8>(wN + 2 * (k + M));
    butterfly(a[0], a[4], w0);
    butterfly(a[2], a[6], w0);
    butterfly(a[1], a[5], w1);
    butterfly(a[3], a[7], w1);
    // Size N: X[k + t M] and X[k + (t + 4) M] from the halves' values k + t M.
    butterfly(a[0], a[2], twiddlesInLanes<Vec8>(wN + k));
    butterfly(a[1], a[3], twiddlesInLanes<Vec8>(wN + k + M));
    butterfly(a[4], a[6], twiddlesInLanes<Vec8>(wN + k + 2 * M));
    butterfly(a[5], a[7], twiddlesInLanes<Vec8>(wN + k + 3 * M));
    constexpr int column[8] = {0, 1, 4, 5, 2, 3, 6, 7};
    for (int t = 0; t < 8; t++) {
        put(out[t], a[column[t]]);
    }
}

#endif

// The last levels, slot group after slot group: packets k .. k+V-1 from their
// blocks in s, their pairs to X where those blocks are in s, so that with s
// in X they work in place.
template <class V, class Out>
KERNEL void combineLanes(int M, const Slots<V>& s, Complex* X, const Complex* const* w, int b,
                         const Out& put) {
    constexpr int v = kLanes<V>;
    std::ptrdiff_t offsets[v];
    for (int i = 0; i < v; i++) {
        offsets[i] = s.offset(i);
    }
    for (int k = 0; k < M; k += v) {
        const std::ptrdiff_t at = s.block(k) - s.X;
        Cx<V> p[v];
        Complex* out[v];
        for (int i = 0; i < v; i++) {
            p[i] = loadBlock<V>(s.X + at + offsets[i]);
            out[i] = X + at + offsets[i];
        }
        if constexpr (v <= 4) {
            combineGroup(M, k, p, out, w[b], put);
        } else {
            combineGroup(M, k, p, out, w, b, put);
        }
    }
}

// The same at V = 4 with the subsequences' last level still to do: slots
// k < M/2 hold the transform of size M/2 of their even-indexed values, slots
// k + M/2 that of their odd-indexed ones. Each group of four packets is
// finished with the one at M/2 beyond it, then both are combined.
template <class V>
KERNEL void combineLanesAfterOneLevel(int M, const Slots<V>& s, Complex* X, const Complex* const* w,
                                      int b) {
    static_assert(kLanes<V> == 4);
    const int m = std::countr_zero(static_cast<unsigned>(M));
    const Level wM = level(w, b, m);
    const std::ptrdiff_t o1 = s.offset(1), o2 = s.offset(2), o3 = s.offset(3);
    const std::ptrdiff_t half = s.offset(M / 2);
    for (int k = 0; k < M / 2; k += 4) {
        const std::ptrdiff_t at = s.block(k) - s.X;
        const std::ptrdiff_t offsets[4] = {0, o1, o2, o3};
        Cx<V> low[4], high[4];
        for (int i = 0; i < 4; i++) {
            low[i] = loadBlock<V>(s.X + at + offsets[i]);
            high[i] = loadBlock<V>(s.X + at + half + offsets[i]);
            butterfly(low[i], high[i], twiddleInAllLanes<V>(wM[k + i]));
        }
        Complex* const outLow[4] = {X + at, X + at + o1, X + at + o2, X + at + o3};
        Complex* const outHigh[4] = {X + at + half, X + at + half + o1, X + at + half + o2,
                                     X + at + half + o3};
        combineGroup(M, k, low, outLow, w[b]);
        combineGroup(M, k + M / 2, high, outHigh, w[b]);
    }
}

// The last levels of a transform of 8 packets, a[0 .. 7] in registers, to X
// as put says.
template <class V, class Out>
KERNEL void combineEight(const Cx<V> (&a)[8], Complex* X, const Complex* const* w, int b,
                         const Out& put) {
    constexpr int M = 8;
    const Slots<V> inX = {X, M / kLanes<V>};
    if constexpr (kLanes<V> == 8) {
        Complex* const out[8] = {X + inX.offset(0), X + inX.offset(1), X + inX.offset(2),
                                 X + inX.offset(3), X + inX.offset(4), X + inX.offset(5),
                                 X + inX.offset(6), X + inX.offset(7)};
        combineGroup(M, 0, a, out, w, b, put);
    } else {
        const Cx<V> low[4] = {a[0], a[1], a[2], a[3]}, high[4] = {a[4], a[5], a[6], a[7]};
        Complex* const outLow[4] = {X + inX.offset(0), X + inX.offset(1), X + inX.offset(2),
                                    X + inX.offset(3)};
        Complex* const outHigh[4] = {X + inX.offset(4), X + inX.offset(5), X + inX.offset(6),
                                     X + inX.offset(7)};
        combineGroup(M, 0, low, outLow, w[b], put);
        combineGroup(M, 4, high, outHigh, w[b], put);
    }
}

// The transform of 2^b points in packets of V lanes, 2^b >= 4 V; with
// inverse, ifft's. Returns whether the pairs are in ifft's order already
// (see Mirrored): at 4 and 8 packets of four lanes, whose last levels do not
// work in X.
template <class V>
KERNEL bool packetTransform(int b, const Complex* x, Complex* X, Complex* work,
                            const Complex* const* w, bool inverse) {
    constexpr int v = kLanes<V>;
    constexpr int laneBits = std::countr_zero(static_cast<unsigned>(v));
    const int m = b - laneBits;
    const int M = 1 << m;
    // The one leaf of 4 packets of the smallest size goes through an array on
    // the stack, on a cache line: in X off a line, the last levels' loads
    // would straddle the leaf's stores they read. Apart from X, those levels
    // can also put ifft's pairs in their places (packetTransform's result).
    alignas(64) Complex leaf[4 * v];
    const Slots<V> slots = {M == 4 ? leaf : work, M / v};
    // Leaves of 8 packets, sweeps in steps of two levels. When m is even,
    // leaves of 4 packets take their place, except at V = 4 from 2^12 points
    // up, where the last level is done with the last ones instead: 12 % faster
    // at 2^12, a third at 2^14 to 2^18, 5 to 10 % slower below 2^12.
    const bool oneLevelLeft = v == 4 && m % 2 == 0 && m >= 10;
    const int leafBits = m % 2 == 0 && !oneLevelLeft ? 2 : 3;
    const Level leafLevel = level(w, b, leafBits);
    Complex wL[4];
    for (int k = 0; k < (1 << leafBits) / 2; k++) {
        wL[k] = leafLevel[k];
    }
    if constexpr (v >= 4) {
        if (M == 8) {
            // One leaf of 8 packets, the whole of M: from it to X in registers,
            // without the round trip through memory.
            Cx<V> a[8];
            for (int t = 0; t < 8; t++) {
                a[t] = loadPairs<V>(x + v * t);
            }
            dft8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], wL);
            // On eight lanes (64 points) the reversed stores, each across two
            // cache lines, took 1.5 times as long as the reordering after.
            if constexpr (v == 4) {
                if (inverse) {
                    combineEight(a, X, w, b, Mirrored{X, 1 << b});
                    return true;
                }
            }
            combineEight(a, X, w, b, InOrder{});
            return false;
        }
    }
    if (leafBits == 2) {
        leaves<V, 4>(M, x, slots, wL);
    } else {
        leaves<V, 8>(M, x, slots, wL);
    }
    sweeps(1 << leafBits, M, slots, w, b);
    if constexpr (v == 4) {
        if (M == 4 && inverse) {
            combineLanes(M, slots, X, w, b, Mirrored{X, 1 << b});
            return true;
        }
        if (oneLevelLeft) {
            combineLanesAfterOneLevel(M, slots, X, w, b);
            return false;
        }
    }
    combineLanes(M, slots, X, w, b, InOrder{});
    return false;
}

// Transforms of 2, 4 and 8 points, a pair (re, im) to a Vec2: few enough
// values to stay in registers, with nothing to split or transpose.

KERNEL Vec2 loadPair(const Complex* p) {
    Vec2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

KERNEL void storePair(Complex* p, const Vec2& v) {
    std::memcpy(p, &v, sizeof v);
}

// (a.re - b.re, a.im + b.im): with SSE3 (the AVX paths), the compiler's one
// instruction for it; without (the plain path, V = Vec2), b.re negated and
// added, which is its subtraction bit for bit.
template <class V>
KERNEL Vec2 subtractAdd(const Vec2& a, const Vec2& b) {
#ifdef MODIFREQ_X86_PATHS
    if constexpr (std::is_same_v<V, Vec2>) {
        using Bits = std::int64_t __attribute__((vector_size(16)));
        const Bits sign = {INT64_MIN, 0};
        return a + std::bit_cast<Vec2>(std::bit_cast<Bits>(b) ^ sign);
    }
#endif
    return Vec2{a[0] - b[0], a[1] + b[1]};
}

// e, o <- e + W o, e - W o, W o being (cs o.re - msn o.im, cs o.im + msn o.re)
// as butterfly computes it.
template <class V>
KERNEL void pairButterfly(Vec2& e, Vec2& o, const Complex& w) {
    const Vec2 cs = {w.re, w.re}, msn = {w.im, w.im};
    const Vec2 swapped = {o[1], o[0]};
    const Vec2 t = subtractAdd<V>(cs * o, msn * swapped);
    o = e - t;
    e = e + t;
}

KERNEL void pairSumDifference(Vec2& a, Vec2& b) {
    const Vec2 sum = a + b;
    b = a - b;
    a = sum;
}

// dft4 on pairs: X0 .. X3 in a0, a2, a1, a3.
template <class V>
KERNEL void pairDft4(Vec2& a0, Vec2& a1, Vec2& a2, Vec2& a3, const Complex& w0, const Complex& w1) {
    pairSumDifference(a0, a2);
    pairSumDifference(a1, a3);
    pairButterfly<V>(a0, a1, w0);
    pairButterfly<V>(a2, a3, w1);
}

// Vec2 j of the transform of n points, computed for X + j, to X[j] (fft), or
// for ifft times 1/n to X[(n - j) mod n]: the inverse is the forward
// transform of the spectrum read at -j, over n (the reversal property).
// Multiplying by 1/n, a power of two, gives the division's bits.
KERNEL void putPair(Complex* X, int j, const Vec2& v, int n, bool inverse) {
    if (inverse) {
        const double scale = 1.0 / n;
        const Vec2 s = {scale, scale};
        storePair(X + ((n - j) & (n - 1)), v * s);
    } else {
        storePair(X + j, v);
    }
}

// The transform of 2^b points, b = 1, 2 or 3, or ifft's (putPair); V names
// the path.
template <class V>
KERNEL void tinyTransform(int b, const Complex* x, Complex* X, const Complex* const* w,
                          bool inverse) {
    const int n = 1 << b;
    const auto put = [&](int j, const Vec2& v) { putPair(X, j, v, n, inverse); };
    if (b == 1) {
        Vec2 a0 = loadPair(x), a1 = loadPair(x + 1);
        pairSumDifference(a0, a1);
        put(0, a0);
        put(1, a1);
    } else if (b == 2) {
        const Complex* const w4 = w[2];
        Vec2 a0 = loadPair(x), a1 = loadPair(x + 1), a2 = loadPair(x + 2), a3 = loadPair(x + 3);
        pairDft4<V>(a0, a1, a2, a3, w4[0], w4[1]);
        put(0, a0);
        put(1, a2);
        put(2, a1);
        put(3, a3);
    } else {
        const Complex* const w8 = w[3];
        Vec2 a0 = loadPair(x), a1 = loadPair(x + 1), a2 = loadPair(x + 2), a3 = loadPair(x + 3),
             a4 = loadPair(x + 4), a5 = loadPair(x + 5), a6 = loadPair(x + 6), a7 = loadPair(x + 7);
        // E0 .. E3 in a0, a4, a2, a6; O0 .. O3 in a1, a5, a3, a7.
        pairDft4<V>(a0, a2, a4, a6, w8[0], w8[2]);
        pairDft4<V>(a1, a3, a5, a7, w8[0], w8[2]);
        pairButterfly<V>(a0, a1, w8[0]);
        pairButterfly<V>(a4, a5, w8[1]);
        pairButterfly<V>(a2, a3, w8[2]);
        pairButterfly<V>(a6, a7, w8[3]);
        put(0, a0);
        put(1, a4);
        put(2, a2);
        put(3, a6);
        put(4, a1);
        put(5, a5);
        put(6, a3);
        put(7, a7);
    }
}

// The transform of 2^b points, b >= 4, with w = twiddleTables(b), in packets
// of V lanes from 4 V points up; with inverse, ifft's, returning whether its
// pairs are in ifft's order already (packetTransform). Sizes up to 2^9 get code of their own, b a
// constant there: loops unrolled, addresses folded.
template <class V>
KERNEL bool transformKernel(int b, const Complex* x, Complex* X, Complex* work,
                            const Complex* const* w, bool inverse) {
    static_assert(kLanes<V> == 2 || kLanes<V> == 4 || kLanes<V> == 8);
    if constexpr (kLanes<V> <= 4) {
        switch (b) {
            case 4:
                return packetTransform<V>(4, x, X, work, w, inverse);
            case 5:
                return packetTransform<V>(5, x, X, work, w, inverse);
            default:
                break;
        }
    }
    switch (b) {
        case 6:
            return packetTransform<V>(6, x, X, work, w, inverse);
        case 7:
            return packetTransform<V>(7, x, X, work, w, inverse);
        case 8:
            return packetTransform<V>(8, x, X, work, w, inverse);
        case 9:
            return packetTransform<V>(9, x, X, work, w, inverse);
        default:
            return packetTransform<V>(b, x, X, work, w, inverse);
    }
}

// Vec2 0 of b, then pairs h-1 .. 1 of a, h = V/2 being the pairs in a vector.
template <class V>
KERNEL V mirrored(const V& a, const V& b) {
    if constexpr (kLanes<V> == 2) {
        return b;
    } else if constexpr (kLanes<V> == 4) {
        return shuffle<4, 5, 2, 3>(a, b);
    } else {
        return shuffle<8, 9, 6, 7, 4, 5, 2, 3>(a, b);
    }
}

// ifft's reordering and scaling of the forward transform of its spectrum, in
// x (see putPair), n >= 2h, h = V/2 pairs a vector: the blocks of h pairs from
// the bottom up and from the top down, each made from the two blocks its
// pairs come from. Loads and stores are those of whole blocks, as the last
// pass stored them: no load waits for stores it straddles.
template <class V>
KERNEL void mirrorScaled(Complex* x, int n) {
    constexpr int h = kLanes<V> / 2;
    const double scale = 1.0 / n;
    const V s = inAllLanes<V>(&scale);
    // low: the block at i; above: the block above the high one, as it was
    // (at first, the low one: pair 0 stays in its place).
    V low = load<V>(x), above = low;
    for (int i = 0; i < n / 2; i += h) {
        Complex* const high = x + (n - i - h);
        // At the last step, next is the high block itself.
        const V top = load<V>(high), next = load<V>(x + i + h);
        store(x + i, mirrored(top, above) * s);
        store(high, mirrored(low, next) * s);
        above = top;
        low = next;
    }
}

#ifdef MODIFREQ_X86_PATHS

void transformPlain(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                    bool inverse) {
    if (!transformKernel<Vec2>(b, x, X, work, w, inverse) && inverse) {
        mirrorScaled<Vec2>(X, 1 << b);
    }
}

__attribute__((target("avx"))) void transformAvx(int b, const Complex* x, Complex* X, Complex* work,
                                                 const Complex* const* w, bool inverse) {
    if (!transformKernel<Vec4>(b, x, X, work, w, inverse) && inverse) {
        mirrorScaled<Vec4>(X, 1 << b);
    }
}

// Eight lanes, from 64 points up (avx512Path). The AVX-512 target also enables
// fused multiply-adds, which -ffp-contract=off keeps out of this code: a test
// reads the object code for them, and the self-check turns the path off in a
// build that puts them in all the same.
__attribute__((target("avx512f"))) void transformAvx512(int b, const Complex* x, Complex* X,
                                                        Complex* work, const Complex* const* w,
                                                        bool inverse) {
    if (!transformKernel<Vec8>(b, x, X, work, w, inverse) && inverse) {
        mirrorScaled<Vec8>(X, 1 << b);
    }
}

// The smallest sizes in functions of their own: a call of a few nanoseconds
// cannot carry the frame of the larger sizes' code.
void tinyPlain(int b, const Complex* x, Complex* X, const Complex* const* w, bool inverse) {
    tinyTransform<Vec2>(b, x, X, w, inverse);
}

__attribute__((target("avx"))) void tinyAvx(int b, const Complex* x, Complex* X,
                                            const Complex* const* w, bool inverse) {
    tinyTransform<Vec4>(b, x, X, w, inverse);
}

void plainPath(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
               bool inverse) {
    if (b <= 3) {
        return tinyPlain(b, x, X, w, inverse);
    }
    transformPlain(b, x, X, work, w, inverse);
}

void avxPath(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
             bool inverse) {
    if (b <= 3) {
        return tinyAvx(b, x, X, w, inverse);
    }
    transformAvx(b, x, X, work, w, inverse);
}

// Below 64 points four lanes are faster: there are too few packets of eight.
void avx512Path(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                bool inverse) {
    if (b < 6) {
        return avxPath(b, x, X, work, w, inverse);
    }
    transformAvx512(b, x, X, work, w, inverse);
}

// In the order of Path.
constexpr CheckedPath kPaths[] = {{"plain", plainPath}, {"avx", avxPath}, {"avx512", avx512Path}};

int wantedPath() {
    return static_cast<int>(activePath());
}

#else

void transformPortable(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                       bool inverse) {
    if (b <= 3) {
        return tinyTransform<Vec4>(b, x, X, w, inverse);
    }
    if (!transformKernel<Vec4>(b, x, X, work, w, inverse) && inverse) {
        mirrorScaled<Vec4>(X, 1 << b);
    }
}

constexpr CheckedPath kPaths[] = {{"plain", transformPortable}};

int wantedPath() {
    askedPath();  // only to report an unknown name
    return 0;
}

#endif

// The path the transforms run: the one dispatch picks, if its code gives the
// known answers as this build compiled it, else the best plainer one that
// does; null if none does (or memory ran out for the check). Checked at the
// first call of the process.
const CheckedPath* runningPath() {
    // Kept here too, so that a call costs one load and not a call into the
    // check's source file.
    static std::atomic<const CheckedPath*> known{nullptr};
    const CheckedPath* path = known.load(std::memory_order_acquire);
    if (path == nullptr) {
        path = exactPath(kPaths, wantedPath);
        known.store(path, std::memory_order_release);
    }
    return path;
}

// Whether n pairs from a and n pairs from b share any byte.
bool overlap(const Complex* a, const Complex* b, std::size_t n) {
    const auto start = [](const Complex* p) { return reinterpret_cast<std::uintptr_t>(p); };
    const std::size_t bytes = n * sizeof(Complex);
    return start(a) < start(b) + bytes && start(b) < start(a) + bytes;
}

bool isTransformLength(int N) {
    return N >= 2 && (N & (N - 1)) == 0;
}

// Where the slots live: X itself when it starts on a 64-byte boundary, else
// this thread's scratch array of N pairs on such a boundary, kept for the next
// call: vectors that straddle cache lines in every pass cost 15 to 45% (the
// last pass, which writes X, straddles them still). Sizes below 64 stay in the
// first-level cache and need none; those above kKeptScratchPairs stay in X as
// well, so that a thread keeps 1 MiB at most (at 2^17 to 2^19 points an
// unaligned X costs 3 to 14% more than a kept scratch array, from 2^20 up 5 to
// 9% less; one allocated per call took about twice the time, in page faults).
// Null if memory runs out.
constexpr int kKeptScratchPairs = 1 << 16;

Complex* slotMemory(int N, Complex* X) {
    constexpr std::uintptr_t kLine = 64;
    if (N < 64 || N > kKeptScratchPairs || reinterpret_cast<std::uintptr_t>(X) % kLine == 0) {
        return X;
    }
    thread_local AlignedPairs scratch;
    thread_local int pairs = 0;
    if (pairs < N) {
        scratch = alignedPairs(static_cast<std::size_t>(N));
        pairs = scratch == nullptr ? 0 : N;
    }
    return scratch.get();
}

// The transform of x into X in the default floating-point environment; with
// inverse, ifft's: the forward transform reordered and scaled.
bool transform(int N, const Complex* x, Complex* X, bool inverse) {
    if (!isTransformLength(N) || overlap(x, X, static_cast<std::size_t>(N))) {
        return false;
    }
    const CheckedPath* const path = runningPath();
    if (path == nullptr) {
        return false;
    }
    const int b = std::countr_zero(static_cast<unsigned>(N));
    const Complex* const* w = twiddleTables(b);
    Complex* const work = slotMemory(N, X);
    if (w == nullptr || work == nullptr) {
        return false;
    }
    path->transform(b, x, X, work, w, inverse);
    return true;
}

}  // namespace

const char* transformPathName() {
    // The check it may run must see the arithmetic the transforms run with.
    const DefaultFloatEnvironment environment;
    const CheckedPath* const path = environment.set() ? runningPath() : nullptr;
    return path == nullptr ? nullptr : path->name;
}

bool fft(int N, const Complex* x, Complex* X) {
    const DefaultFloatEnvironment environment;
    return environment.set() && transform(N, x, X, false);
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
    const DefaultFloatEnvironment environment;
    if (!environment.set()) {
        return false;
    }
    if (delta == 1) {
        return transform(N, x + offset, X + offset, false);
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
    if (!transform(N, in, out, false)) {
        return false;
    }
    for (int k = 0; k < N; k++) {
        X[offset + static_cast<std::ptrdiff_t>(k) * delta] = out[k];
    }
    return true;
}

bool ifft(int N, Complex* x, const Complex* X) {
    // The scaling runs in the default environment too: a subnormal quotient
    // is kept.
    const DefaultFloatEnvironment environment;
    return environment.set() && transform(N, X, x, true);
}
