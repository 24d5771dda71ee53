#include <modifreq/fourier.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "aligned_pairs.h"
#include "dispatch.h"
#include "exact_source.h"
#include "float_environment.h"
#include "published.h"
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
//   straight from x; a sweep is two levels (three, at V = 8) in one pass over
//   the slots; a span is the slots that sweeps work through while they stay in
//   the caches closest to the core.
// - The last log2 V levels combine the lanes, after a V x V transpose.
// x86-64 without AVX runs V = 2, with AVX 4, with AVX-512 8 (from 64 points).
//
// Twiddle names: a twiddle is one factor W^k; twiddleInAllLanes puts one in
// every lane, twiddlesInLanes the V factors W^k .. W^(k+V-1) one per lane, and
// evenTwiddlesInLanes every other one, W^k, W^(k+2), ...; twiddleTables keeps
// the factors of each size, and streamOf, at four lanes up to 2^11 points,
// those a size's sweeps and lane levels read, in vectors in their order.

namespace {

#define KERNEL MODIFREQ_KERNEL
#define KERNEL_LAMBDA __attribute__((always_inline))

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

// f(i) for i = 0 .. N-1, i a constant of type std::integral_constant: the
// code unrolled, every index known, so that arrays indexed by them stay in
// registers.
template <int... I, class F>
KERNEL void unrolled(std::integer_sequence<int, I...> /*indices*/, const F& f) {
    (f(std::integral_constant<int, I>{}), ...);
}

template <int N, class F>
KERNEL void unrolled(const F& f) {
    unrolled(std::make_integer_sequence<int, N>{}, f);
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

// How the last levels put pairs j .. j+V-1 of the transform, computed for
// X + j: in place.
struct InOrder {
    template <class V>
    KERNEL void operator()(Complex* at, const Cx<V>& v) const {
        storePairs(at, v);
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
// wL holds the twiddles of size L. On eight lanes from 2^12 to 2^16 points,
// where x and X outgrow the first-level cache but stay in the second, the
// leaves run in the order of their slots, o running through the reversals:
// their stores then go in order, where in reversed order they missed the
// cache one by one; the loads, reversed instead, miss in parallel. The whole
// transform took 0.67 to 0.92 of the time there. Below, 1.0 to 1.04; at 2^17,
// where x comes from the third-level cache, 0.71 to 1.14 as the load of the
// other cores changed; at 2^18 1.6 (four lanes, each block a single cache line:
// 1.03 to 1.3 from 2^12 to 2^17).
template <class V, int L>
KERNEL void leaves(int M, const Complex* x, const Slots<V>& out, const Complex* wL) {
    const bool inSlotOrder = kLanes<V> == 8 && M >= (1 << 9) && M <= (1 << 13);
    const int count = M / L;
    const std::ptrdiff_t step = kLanes<V> * static_cast<std::ptrdiff_t>(count);
    for (int i = 0, j = 0; i < count; j = nextReversed(j, i, count), i++) {
        const int o = inSlotOrder ? j : i, r = inSlotOrder ? i : j;
        const Complex* const in = x + kLanes<V> * static_cast<std::ptrdiff_t>(o);
        const auto get = [&](int t) { return loadPairs<V>(in + t * step); };
        // r L % V + t % V < V for t < L: L and V are 4 or 8.
        Complex* const first = out.block(r * L);
        const auto put = [&](int t, const Cx<V>& a) { storeBlock(first + out.offset(t), a); };
        if constexpr (L == 8 && kLanes<V> == 4) {
            // dft8's halves one after the other, each loaded when the one
            // before is done, each result stored as soon as it is made: all
            // eight packets at once spilled AVX's 16 registers (this is 3 to
            // 5 % faster at 2^7, 2^9 and 2^11 points).
            Cx<V> a0 = get(0), a2 = get(2), a4 = get(4), a6 = get(6);
            const Complex w4[2] = {wL[0], wL[2]};
            dft4(a0, a2, a4, a6, w4);
            Cx<V> a1 = get(1), a3 = get(3), a5 = get(5), a7 = get(7);
            dft4(a1, a3, a5, a7, w4);
            const auto last = [&](int k, Cx<V>& even, Cx<V>& odd) KERNEL_LAMBDA {
                butterfly(even, odd, twiddleInAllLanes<V>(wL[k]));
                put(k, even);
                put(k + 4, odd);
            };
            last(0, a0, a1);
            last(1, a2, a3);
            last(2, a4, a5);
            last(3, a6, a7);
            continue;
        }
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

// A sweep's twiddles of one k: those of size n/2 (half) and n, at k and k + q.
template <class V>
struct SweepTwiddles {
    Tw<V> half, w0, w1;
};

// Two levels in one pass, the sweeps of size n = 4q over slots start ..
// start + span - 1, span a multiple of n: in each, the four transforms of size
// q in its quarters (slots 4j, 4j+2 for E, 4j+1, 4j+3 for O) become E and O,
// then the transform of size n. twiddlesOf(k) gives the twiddles of k, called
// once for each k in the order the loop reads them: the sweeps of a span
// share them, loaded once.
template <class V, class TwiddlesOf>
KERNEL void sweep(int q, int start, int span, const Slots<V>& s, const TwiddlesOf& twiddlesOf) {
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
            const auto [half, w0, w1] = twiddlesOf(k);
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

// The same with the twiddles of size n from wn; twiddle k of size n/2 is wn[2k].
template <class V>
KERNEL void sweep(int q, int start, int span, const Slots<V>& s, const Level& wn) {
    sweep(q, start, span, s, [&](int k) KERNEL_LAMBDA {
        return SweepTwiddles<V>{twiddleInAllLanes<V>(wn[2 * k]), twiddleInAllLanes<V>(wn[k]),
                                twiddleInAllLanes<V>(wn[k + q])};
    });
}

// The first step of the lane levels' transpose on packets a and b, real and
// imaginary parts alike: their even lanes, then their odd ones, interleaved.
template <class V>
KERNEL void pairLanes(Cx<V>& a, Cx<V>& b) {
    const Cx<V> even = {evenLanes(a.re, b.re), evenLanes(a.im, b.im)};
    b = {oddLanes(a.re, b.re), oddLanes(a.im, b.im)};
    a = even;
}

// Whether sweeps go three levels at a time: on eight lanes. Four and two
// lanes sweep two: with their 16 registers, sweeps of three spilled and took
// 5 to 15 % longer on four lanes, as long on two.
template <class V>
constexpr bool kThreeLevelSweeps = kLanes<V> == 8;

// Three levels in one pass, the sweeps of size n = 8q over slots start ..
// start + span - 1, the same way: the eight transforms of size q at slots
// 8j + t q, t < 8, become four of size 2q, two of size 4q (E and O), then the
// transform of size n. Eight packets and their seven twiddles fit AVX-512's
// 32 registers: a level less to load and store than two sweeps of two.
// With paired (the last sweep of 32 packets, q = 4), packets 2g and 2g + 1 of
// the eight, slots j and j + 4 of one group of the lane levels, are stored as
// the first step of that group's transpose makes them (pairLanes), a step the
// sweep's spare shuffle slots take off the lane levels.
template <class V, bool paired = false>
KERNEL void sweep8(int q, int start, int span, const Slots<V>& s, const Level& wn) {
    constexpr int v = kLanes<V>;
    // As in sweep: k % V + t q % V < V for t < 8.
    const std::ptrdiff_t o1 = s.offset(q), o2 = s.offset(2 * q), o3 = s.offset(3 * q),
                         o4 = s.offset(4 * q), o5 = s.offset(5 * q), o6 = s.offset(6 * q),
                         o7 = s.offset(7 * q);
    const std::ptrdiff_t next = 8 * static_cast<std::ptrdiff_t>(q);
    for (int i = 0; i < std::min(q, v); i++) {
        for (int k = i; k < q; k += v) {
            const Tw<V> w2 = twiddleInAllLanes<V>(wn[4 * k]);
            const Tw<V> w4a = twiddleInAllLanes<V>(wn[2 * k]),
                        w4b = twiddleInAllLanes<V>(wn[2 * (k + q)]);
            const Tw<V> w8a = twiddleInAllLanes<V>(wn[k]), w8b = twiddleInAllLanes<V>(wn[k + q]),
                        w8c = twiddleInAllLanes<V>(wn[k + 2 * q]),
                        w8d = twiddleInAllLanes<V>(wn[k + 3 * q]);
            Complex* b0 = s.block(start + k);
            Complex* const end = b0 + span;
            for (; b0 != end; b0 += next) {
                Cx<V> a0 = loadBlock<V>(b0), a1 = loadBlock<V>(b0 + o1), a2 = loadBlock<V>(b0 + o2),
                      a3 = loadBlock<V>(b0 + o3), a4 = loadBlock<V>(b0 + o4),
                      a5 = loadBlock<V>(b0 + o5), a6 = loadBlock<V>(b0 + o6),
                      a7 = loadBlock<V>(b0 + o7);
                butterfly(a0, a1, w2);
                butterfly(a2, a3, w2);
                butterfly(a4, a5, w2);
                butterfly(a6, a7, w2);
                butterfly(a0, a2, w4a);
                butterfly(a1, a3, w4b);
                butterfly(a4, a6, w4a);
                butterfly(a5, a7, w4b);
                butterfly(a0, a4, w8a);
                butterfly(a1, a5, w8b);
                butterfly(a2, a6, w8c);
                butterfly(a3, a7, w8d);
                if constexpr (paired) {
                    pairLanes(a0, a1);
                    pairLanes(a2, a3);
                    pairLanes(a4, a5);
                    pairLanes(a6, a7);
                }
                storeBlock(b0, a0);
                storeBlock(b0 + o1, a1);
                storeBlock(b0 + o2, a2);
                storeBlock(b0 + o3, a3);
                storeBlock(b0 + o4, a4);
                storeBlock(b0 + o5, a5);
                storeBlock(b0 + o6, a6);
                storeBlock(b0 + o7, a7);
            }
        }
    }
}

// The sweep that makes the transforms of size n from those of size n / 8
// (sweep8) or n / 4 (sweep), over slots start .. start + span - 1.
template <class V>
KERNEL void sweepTo(int n, int levels, int start, int span, const Slots<V>& s,
                    const Complex* const* w, int b) {
    const Level wn = level(w, b, std::countr_zero(static_cast<unsigned>(n)));
    if (kThreeLevelSweeps<V> && levels == 3) {
        sweep8(n / 8, start, span, s, wn);
    } else {
        sweep(n / 4, start, span, s, wn);
    }
}

// Every sweep that makes the subsequences' transforms of `top` packets in the
// M slots, from leaves of L packets up: of three levels where
// kThreeLevelSweeps, with the one or two of two levels that the count of
// levels leaves over after them, else all of two. They run span by span, a
// span being the largest transforms that 64 KiB of slots hold: within a span
// level after level, so that twiddles are shared, and the sweeps larger than a
// span as soon as the spans they combine are done, while those are still in
// the caches. Spans of 64 KiB, beyond the first-level cache, make fewer and
// longer sweeps: against 16 KiB, 5 to 15 % faster from 2^11 to 2^18 points on
// eight lanes, 3 to 6 % on four, up to 5 % on two.
// w are the tables of 2^b points.
template <class V>
KERNEL void sweeps(int L, int top, int M, const Slots<V>& s, const Complex* const* w, int b) {
    constexpr int kSpanSlots = 65536 / (2 * sizeof(V));
    // The levels of each sweep, smallest first (the twos, if any, last), and
    // sizes[i] the size sweep i makes.
    int levels[32] = {}, sizes[32] = {};
    int count = 0;
    for (int n = L; n < top; count++) {
        const int left = std::countr_zero(static_cast<unsigned>(top / n));
        levels[count] = kThreeLevelSweeps<V> && left >= 3 && left != 4 ? 3 : 2;
        n <<= levels[count];
        sizes[count] = n;
    }
    if (count == 0) {
        return;
    }
    int inSpan = 1;
    while (inSpan < count && sizes[inSpan] <= std::min(M, kSpanSlots)) {
        inSpan++;
    }
    const int span = sizes[inSpan - 1];
    for (int done = span; done <= M; done += span) {
        for (int i = 0; i < inSpan; i++) {
            sweepTo(sizes[i], levels[i], done - span, span, s, w, b);
        }
        for (int i = inSpan; i < count && done % sizes[i] == 0; i++) {
            sweepTo(sizes[i], levels[i], done - sizes[i], sizes[i], s, w, b);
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
// k .. k+3 of X's quarter l, X[k + l M ..], go to out[l]. The twiddles are in
// lanes as twiddlesInLanes puts them: of size N/2 at k (half), of size N at k
// (w0) and k + M (w1).
// lastTwoLevels leaves quarter l's pairs in a[l], combineQuarters puts them.
template <class V>
KERNEL void lastTwoLevels(const Cx<V> (&p)[4], const Tw<V>& half, const Tw<V>& w0, const Tw<V>& w1,
                          Cx<V> (&a)[4]) {
    V re[4] = {p[0].re, p[1].re, p[2].re, p[3].re};
    V im[4] = {p[0].im, p[1].im, p[2].im, p[3].im};
    transpose(re);
    transpose(im);
    // Quarters 0, 2, 1, 3 in columns 0 .. 3.
    a[0] = {re[0], im[0]};
    a[1] = {re[1], im[1]};
    a[2] = {re[2], im[2]};
    a[3] = {re[3], im[3]};
    butterfly(a[0], a[1], half);
    butterfly(a[2], a[3], half);
    butterfly(a[0], a[2], w0);
    butterfly(a[1], a[3], w1);
}

template <class V, class Out>
KERNEL void combineQuarters(const Cx<V> (&p)[4], Complex* const (&out)[4], const Tw<V>& half,
                            const Tw<V>& w0, const Tw<V>& w1, const Out& put) {
    Cx<V> a[4];
    lastTwoLevels(p, half, w0, w1, a);
    put(out[0], a[0]);
    put(out[1], a[1]);
    put(out[2], a[2]);
    put(out[3], a[3]);
}

// The same with the twiddles from wN, those of size N.
template <class V, class Out = InOrder>
KERNEL void combineGroup(int M, int k, const Cx<V> (&p)[4], Complex* const (&out)[4],
                         const Complex* wN, const Out& put = {}) {
    combineQuarters(p, out, evenTwiddlesInLanes<V>(wN + 2 * k), twiddlesInLanes<V>(wN + k),
                    twiddlesInLanes<V>(wN + k + M), put);
}

#ifdef MODIFREQ_X86_PATHS  // eight lanes: AVX-512 only

// The transpose of eight packets, rows v[0], v[4], v[1], v[5], v[2], v[6],
// v[3], v[7]; with paired, v holds instead what its first step makes of them
// (pairLanes of rows i and i + 4 in v[2i], v[2i + 1]).
template <bool paired = false>
KERNEL void transpose(Vec8* v) {
    Vec8 t0 = v[0], t1 = v[1], t2 = v[2], t3 = v[3], t4 = v[4], t5 = v[5], t6 = v[6], t7 = v[7];
    if constexpr (!paired) {
        t0 = evenLanes(v[0], v[4]), t1 = oddLanes(v[0], v[4]);
        t2 = evenLanes(v[1], v[5]), t3 = oddLanes(v[1], v[5]);
        t4 = evenLanes(v[2], v[6]), t5 = oddLanes(v[2], v[6]);
        t6 = evenLanes(v[3], v[7]), t7 = oddLanes(v[3], v[7]);
    }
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
// written to out[t]. w are the tables of 2^b points. With paired, p as
// transpose<true> takes it.
template <bool paired = false, class Out>
KERNEL void combineGroup(int M, int k, const Cx<Vec8> (&p)[8], Complex* const (&out)[8],
                         const Complex* const* w, int b, const Out& put) {
    const Complex* const wN = w[b];
    // Every index a constant, so that the arrays stay in registers: with
    // loops, the packets a caller had in registers went through the stack.
    Vec8 re[8], im[8];
    unrolled<8>([&](auto i) KERNEL_LAMBDA {
        re[i] = p[i].re;
        im[i] = p[i].im;
    });
    transpose<paired>(re);
    transpose<paired>(im);
    // Column c holds octet c / 2 + 4 (c % 2).
    Cx<Vec8> a[8];
    unrolled<8>([&](auto c) KERNEL_LAMBDA { a[c] = {re[c], im[c]}; });
    // Size N/4: quarter i of octets i and i + 4; its values k, k + M in
    // columns 2i, 2i + 1.
    const Tw<Vec8> wq = twiddlesInLanes<Vec8>(w[b - 2] + k);
    unrolled<4>([&](auto i) KERNEL_LAMBDA { butterfly(a[2 * i], a[2 * i + 1], wq); });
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
    unrolled<8>([&](auto t) KERNEL_LAMBDA { put(out[t], a[column[t]]); });
}

// The lane levels of 32 packets after sweep8<V, true>: slots k + i and
// k + i + 4 of group k hold its rows i and i + 4 paired.
KERNEL void combinePairedLanes(int M, const Slots<Vec8>& s, Complex* X, const Complex* const* w,
                               int b) {
    for (int k = 0; k < M; k += 8) {
        const std::ptrdiff_t at = s.block(k) - s.X;
        Cx<Vec8> p[8];
        Complex* out[8];
        unrolled<4>([&](auto i) KERNEL_LAMBDA {
            p[2 * i] = loadBlock<Vec8>(s.X + at + s.offset(i));
            p[2 * i + 1] = loadBlock<Vec8>(s.X + at + s.offset(i + 4));
        });
        unrolled<8>([&](auto i) KERNEL_LAMBDA { out[i] = X + at + s.offset(i); });
        combineGroup<true>(M, k, p, out, w, b, InOrder{});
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

// The last levels of a transform of 8 packets of eight lanes, a[0 .. 7] in
// registers, to X.
template <class V>
KERNEL void combineEight(const Cx<V> (&a)[8], Complex* X, const Complex* const* w, int b) {
    constexpr int M = 8;
    static_assert(kLanes<V> == 8);
    const Slots<V> inX = {X, M / kLanes<V>};
    Complex* const out[8] = {X + inX.offset(0), X + inX.offset(1), X + inX.offset(2),
                             X + inX.offset(3), X + inX.offset(4), X + inX.offset(5),
                             X + inX.offset(6), X + inX.offset(7)};
    combineGroup(M, 0, a, out, w, b, InOrder{});
}

// The transform of 16 packets of eight lanes (128 points) with w8 the
// twiddles of size 8, made as two of 8 packets in registers, the subsequences'
// last level, and the lane levels: a pass over memory less than leaves and a
// sweep, and the first group of the lane levels straight from registers.
// work (64-byte aligned, 128 pairs, X itself or apart from it) holds E's
// packets where the second group's are then put, in slots 8 .. 15 (block
// 1 + 2 t for packet 8 + t); the first group's blocks 2 t stay free for X.
template <class V>
KERNEL void sixteenPackets(const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                           const Complex* w8) {
    constexpr int v = kLanes<V>, b = 7, M = 16;
    static_assert(v == 8);
    const auto high = [&](int t) KERNEL_LAMBDA { return work + v + 2 * v * t; };
    // E and O of each lane, from the even and the odd packets of x. Every loop
    // unrolled: a loop kept a[] on the stack.
    Cx<V> a[8];
    unrolled<8>([&](auto t) KERNEL_LAMBDA { a[t] = loadPairs<V>(x + 2 * v * t); });
    dft8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], w8);
    unrolled<8>([&](auto t) KERNEL_LAMBDA { storeBlock(high(t), a[t]); });
    unrolled<8>([&](auto t) KERNEL_LAMBDA { a[t] = loadPairs<V>(x + 2 * v * t + v); });
    dft8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], w8);
    // Packets k and k + 8 of the lanes' transforms of size 16.
    const Level w16 = level(w, b, 4);
    unrolled<8>([&](auto k) KERNEL_LAMBDA {
        Cx<V> e = loadBlock<V>(high(k));
        butterfly(e, a[k], twiddleInAllLanes<V>(w16[k]));
        storeBlock(high(k), a[k]);
        a[k] = e;
    });
    Complex* out[8];
    unrolled<8>([&](auto t) KERNEL_LAMBDA { out[t] = X + 2 * v * t; });
    combineGroup(M, 0, a, out, w, b, InOrder{});
    unrolled<8>([&](auto t) KERNEL_LAMBDA {
        a[t] = loadBlock<V>(high(t));
        out[t] = X + v + 2 * v * t;
    });
    combineGroup(M, 8, a, out, w, b, InOrder{});
}

// Four lanes up to 2^kStreamedBits points read their sweeps' and lane levels'
// twiddles from one stream of whole vectors, built once per size from the
// tables in the order the kernels read them: one vector load each, where the
// tables take a broadcast, or two loads and two shuffles for a twiddle in
// lanes (8 of the lane levels' 32 shuffles a group). Measured from 64 to 2^11
// points: 1.5 to 5 % faster. The stream takes about 28 N bytes (56 KiB at
// 2^11), 3.5 times the tables; from 2^12 up the tables serve.
constexpr int kStreamedBits = 11;

// The leaf of four lanes at these sizes (as packetTransform chooses it): 4
// packets when the levels left, m = b - 2, are even, else 8; and 8 at 64
// points, whose one level left joins the lane levels (lastThreeLevels).
constexpr int streamedLeafBits(int b) {
    return (b - 2) % 2 == 0 && b != 6 ? 2 : 3;
}

// The stream of 2^b points, in vectors of four doubles: for each sweep, in
// the order they run, for each k in the order sweep reads them, the twiddles
// half, w0, w1 in all lanes, cs then msn; then for each group of the lane
// levels, k = 0, 4, ..., the twiddles of combineGroup, in lanes as
// twiddlesInLanes puts them.
constexpr int streamVectors(int b) {
    const int M = 1 << (b - 2);
    int twiddles = M / 4 * 3;
    for (int n = 4 << streamedLeafBits(b); n <= M; n *= 4) {
        twiddles += n / 4 * 3;
    }
    return 2 * twiddles;
}

constexpr int streamOffset(int b) {
    int vectors = 0;
    for (int c = 6; c < b; c++) {
        vectors += streamVectors(c);
    }
    return 4 * vectors;
}

// Lanes in interleaved order: lane i holds value laneOrder[i].
constexpr int kLaneOrder[4] = {0, 2, 1, 3};

void buildStream(int b, const Complex* const* w, double* to) {
    const auto put = [&](const Complex* const(&t)[4]) {
        for (int i = 0; i < 4; i++) {
            to[i] = t[kLaneOrder[i]]->re;
            to[4 + i] = t[kLaneOrder[i]]->im;
        }
        to += 8;
    };
    const auto putInAllLanes = [&](const Complex& t) {
        const Complex* const all[4] = {&t, &t, &t, &t};
        put(all);
    };
    const int M = 1 << (b - 2);
    for (int n = 4 << streamedLeafBits(b); n <= M; n *= 4) {
        const int q = n / 4;
        const Level wn = level(w, b, std::countr_zero(static_cast<unsigned>(n)));
        for (int i = 0; i < std::min(q, 4); i++) {
            for (int k = i; k < q; k += 4) {
                putInAllLanes(wn[2 * k]);
                putInAllLanes(wn[k]);
                putInAllLanes(wn[k + q]);
            }
        }
    }
    const Complex* const wN = w[b];
    for (int k = 0; k < M; k += 4) {
        const Complex* const half[4] = {&wN[2 * k], &wN[2 * k + 2], &wN[2 * k + 4], &wN[2 * k + 6]};
        const Complex* const w0[4] = {&wN[k], &wN[k + 1], &wN[k + 2], &wN[k + 3]};
        const Complex* const w1[4] = {&wN[k + M], &wN[k + M + 1], &wN[k + M + 2], &wN[k + M + 3]};
        put(half);
        put(w0);
        put(w1);
    }
}

// The stream of 2^b points, 6 <= b <= kStreamedBits, w its tables: built at
// the first call of the size, then kept, like the tables, until the process
// ends, in storage of its own (no allocation to fail); safe to call from
// several threads.
const double* streamOf(int b, const Complex* const* w) {
    static bool ready[kStreamedBits + 1];
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    alignas(64) static double streams[streamOffset(kStreamedBits + 1)];
    double* const stream = streams + streamOffset(b);
    if (!readPublished(&ready[b])) {
        const Lock lock(&mutex);
        if (!ready[b]) {
            buildStream(b, w, stream);
            publish(&ready[b], true);
        }
    }
    return stream;
}

template <class V>
KERNEL V loadLanes(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// How the lane levels put pairs j .. j+3 of the transform of n points at four
// lanes, computed for X + j, j a multiple of 4, for ifft: pair i times 1/n to
// X[(n - i) mod n] (as mirrorScaled, whose pass this saves). Pairs j+1, j+2
// go to X[n-j-2 ..] in one store (within a cache line where X starts on one),
// pairs j and j+3 each alone; pair j to deferred[j / (n/4)] instead where
// deferred is not null.
struct MirroredScaled {
    Complex* X;
    int n;
    Vec2* deferred;

    template <class V>
    KERNEL void operator()(Complex* at, const Cx<V>& v) const {
        static_assert(kLanes<V> == 4);
        const double scale = 1.0 / n;
        const V s = inAllLanes<V>(&scale);
        const V re = v.re * s, im = v.im * s;
        const V low = evenLanes(re, im), high = oddLanes(re, im);  // pairs j, j+1 and j+2, j+3
        Vec2 lowPairs[2], highPairs[2];
        std::memcpy(lowPairs, &low, sizeof low);
        std::memcpy(highPairs, &high, sizeof high);
        const std::ptrdiff_t j = at - X;
        if (deferred != nullptr) {
            deferred[j / (n / 4)] = lowPairs[0];
        } else {
            store(X + ((n - j) & (n - 1)), lowPairs[0]);
        }
        store(X + (n - j - 2), shuffle<4, 5, 2, 3>(low, high));
        store(X + (n - j - 3), highPairs[1]);
    }
};

// The last three levels of 64 points at four lanes (M = 16 packets), after
// leaves of 8: slots k < M/2 hold the transforms of size M/2 of the quarters'
// even-indexed values, slots k + M/2 those of their odd-indexed ones. Each
// group of four packets is finished with the one at M/2 beyond it, that one
// put back in its slots until the first is combined (the two in registers at
// once spilled), then both are combined, their twiddles from lane, where
// the stream holds those of the lane levels, and wM, those of size M. fft's
// groups land in their own slots; ifft's, reordered and scaled, land on
// slots not read yet, so its slots are not in X (packetTransform gives it an
// array of its own). Against leaves of 4, a sweep and the lane levels, a pass
// over the slots less: the kernel 3 to 4 % faster for fft, within 1 % for
// ifft.
template <class V>
KERNEL void lastThreeLevels(const Slots<V>& s, Complex* X, const double* lane, const Level& wM,
                            bool inverse) {
    constexpr int M = 16, n = 4 * M;
    const std::ptrdiff_t offsets[4] = {0, s.offset(1), s.offset(2), s.offset(3)};
    const std::ptrdiff_t half = s.offset(M / 2);
    const auto twiddle = [&](int k, int i) KERNEL_LAMBDA {
        const double* const t = lane + 6 * k + 8 * i;
        return Tw<V>{loadLanes<V>(t), loadLanes<V>(t + 4)};
    };
    const auto combine = [&](int k, const Cx<V>(&p)[4]) KERNEL_LAMBDA {
        Complex* const out[4] = {X + k + offsets[0], X + k + offsets[1], X + k + offsets[2],
                                 X + k + offsets[3]};
        if (inverse) {
            combineQuarters(p, out, twiddle(k, 0), twiddle(k, 1), twiddle(k, 2),
                            MirroredScaled{X, n, nullptr});
        } else {
            combineQuarters(p, out, twiddle(k, 0), twiddle(k, 1), twiddle(k, 2), InOrder{});
        }
    };
    for (int k = 0; k < M / 2; k += 4) {
        Cx<V> low[4], high[4];
        for (int i = 0; i < 4; i++) {
            low[i] = loadBlock<V>(s.X + k + offsets[i]);
            Cx<V> h = loadBlock<V>(s.X + k + half + offsets[i]);
            butterfly(low[i], h, twiddleInAllLanes<V>(wM[k + i]));
            storeBlock(s.X + k + half + offsets[i], h);
        }
        combine(k, low);
        for (int i = 0; i < 4; i++) {
            high[i] = loadBlock<V>(s.X + k + half + offsets[i]);
        }
        combine(k + M / 2, high);
    }
}

// Every level after leaves of 2^leafBits packets at four lanes, 2^b points,
// their twiddles from the stream (and at 64 points those of size M from the
// tables w): the sweeps, all in one span (M <= 512), then the lane levels,
// which with inverse also reorder and scale as ifft does.
template <class V>
KERNEL void streamedLevels(int b, const Slots<V>& s, Complex* X, const double* stream,
                           const Complex* const* w, bool inverse) {
    static_assert(kLanes<V> == 4);
    const int M = 1 << (b - 2);
    const auto next = [&]() KERNEL_LAMBDA {
        const Tw<V> t = {loadLanes<V>(stream), loadLanes<V>(stream + 4)};
        stream += 8;
        return t;
    };
    const auto nextThree = [&](int /*k*/) KERNEL_LAMBDA {
        SweepTwiddles<V> t;
        t.half = next();
        t.w0 = next();
        t.w1 = next();
        return t;
    };
    for (int n = 4 << streamedLeafBits(b); n <= M; n *= 4) {
        sweep(n / 4, 0, M, s, nextThree);
    }
    if (b == 6) {
        return lastThreeLevels(s, X, stream, level(w, b, b - 2), inverse);
    }
    // Group k: packets k .. k+3, slots k + c M, c < 4, whose pairs go to
    // X[k + c M ..]; the stream holds its twiddles 6 k doubles on.
    const std::ptrdiff_t offsets[4] = {0, s.offset(1), s.offset(2), s.offset(3)};
    const auto load = [&](int k, Cx<V>(&p)[4], Complex*(&out)[4]) KERNEL_LAMBDA {
        for (int c = 0; c < 4; c++) {
            p[c] = loadBlock<V>(s.X + k + offsets[c]);
            out[c] = X + k + offsets[c];
        }
    };
    const auto twiddle = [&](int k, int i) KERNEL_LAMBDA {
        const double* const t = stream + 6 * static_cast<std::ptrdiff_t>(k) + 8 * i;
        return Tw<V>{loadLanes<V>(t), loadLanes<V>(t + 4)};
    };
    const auto combine = [&](int k, const Cx<V>(&p)[4], Complex* const(&out)[4],
                             const auto& put) KERNEL_LAMBDA {
        combineQuarters(p, out, twiddle(k, 0), twiddle(k, 1), twiddle(k, 2), put);
    };
    if (!inverse) {
        for (int k = 0; k < M; k += 4) {
            Cx<V> p[4];
            Complex* out[4];
            load(k, p, out);
            combine(k, p, out, InOrder{});
        }
        return;
    }
    // In place, the reordered pairs of group k land in the slots of groups
    // M - 4 - k and M - k. So groups go in pairs, k and M - 4 - k, k from 0
    // up, both read before either writes; pair j of the higher one, for group
    // k + 4, waits until that group is read. The lower one's quarter c lands
    // in the higher one's slot of quarter 3 - c (and in group M - k, read
    // already): that slot is read just before, so that the lower one's
    // results and the higher one's packets are never all in registers at once
    // (they spilled: ifft took 2.5 % longer at 64 points, 1.5 % at 128).
    const int n = 4 * M;
    Vec2 deferred[4];
    for (int low = 0; low < M / 2; low += 4) {
        const int high = M - 4 - low;
        Cx<V> p[4], q[4], a[4];
        Complex *outLow[4], *outHigh[4];
        load(low, p, outLow);
        if (low > 0) {
            for (int c = 0; c < 4; c++) {
                store(X + (3 - c) * M + low, deferred[c]);
            }
        }
        lastTwoLevels(p, twiddle(low, 0), twiddle(low, 1), twiddle(low, 2), a);
        for (int c = 0; c < 4; c++) {
            q[3 - c] = loadBlock<V>(s.X + high + offsets[3 - c]);
            outHigh[3 - c] = X + high + offsets[3 - c];
            MirroredScaled{X, n, nullptr}(outLow[c], a[c]);
        }
        combine(high, q, outHigh, MirroredScaled{X, n, deferred});
    }
    for (int c = 0; c < 4; c++) {
        store(X + (3 - c) * M + M / 2, deferred[c]);
    }
}

// b for the sizes whose transform has code of its own, else 0: eight lanes
// from 64 to 256 points.
template <class V>
constexpr int ownCodeBits(int b) {
    return kLanes<V> == 8 && b <= 8 ? b : 0;
}

// The forward transform of 2^b points in packets of V lanes, 2^b >= 16 V;
// with inverse, where reorderedByKernel, ifft's. kBits is b for the sizes
// with code of their own (ownCodeBits), else 0: that code is compiled only
// where it runs.
template <class V, int kBits = 0>
KERNEL void packetTransform(int b, const Complex* x, Complex* X, Complex* work,
                            const Complex* const* w, bool inverse) {
    constexpr int v = kLanes<V>;
    constexpr int laneBits = std::countr_zero(static_cast<unsigned>(v));
    const int m = b - laneBits;
    const int M = 1 << m;
    // At four lanes, ifft of 64 points has slots of its own (see
    // lastThreeLevels).
    alignas(64) Complex own[v == 4 ? 64 : 1];
    const Slots<V> slots = {v == 4 && b == 6 && inverse ? own : work, M / v};
    // Leaves of 8 packets, sweeps in steps of two levels. When m is even,
    // leaves of 4 packets take their place, except at V = 4 from 2^12 points
    // up, where the last level is done with the last ones instead: 12 % faster
    // at 2^12, a third at 2^14 to 2^18, 5 to 10 % slower below 2^12.
    const bool oneLevelLeft = v == 4 && m % 2 == 0 && m >= 10;
    // Sweeps of three levels take a leaf of 4 packets wherever that leaves as
    // few sweeps as one of 8 (at 2^8 points 0.9 of the time with one of 8).
    int leafBits = m % 2 == 0 && !oneLevelLeft ? 2 : 3;
    if (v == 4 && b <= kStreamedBits) {
        // The leaf the size's twiddle stream is laid out for: as above, but 8
        // packets at 64 points (lastThreeLevels).
        leafBits = streamedLeafBits(b);
    }
    if constexpr (kThreeLevelSweeps<V>) {
        const auto sweepCount = [](int r) { return r < 0 || r == 1 ? INT_MAX : (r + 2) / 3; };
        leafBits = sweepCount(m - 2) <= sweepCount(m - 3) ? 2 : 3;
    }
    const Level leafLevel = level(w, b, leafBits);
    Complex wL[4];
    for (int k = 0; k < (1 << leafBits) / 2; k++) {
        wL[k] = leafLevel[k];
    }
    if constexpr (v == 8 && kBits == 6) {
        // One leaf of 8 packets, the whole of M: from it to X in registers,
        // without the round trip through memory. (ifft reorders after: the
        // reversed stores, each across two cache lines, took 1.5 times as long
        // as the reordering.)
        Cx<V> a[8];
        unrolled<8>([&](auto t) KERNEL_LAMBDA { a[t] = loadPairs<V>(x + v * t); });
        dft8(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], wL);
        combineEight(a, X, w, b);
        return;
    } else if constexpr (v == 8 && kBits == 7) {
        const Level w8 = level(w, b, 3);
        const Complex w8s[4] = {w8[0], w8[1], w8[2], w8[3]};
        sixteenPackets<V>(x, X, work, w, w8s);
        return;
    }
    if (leafBits == 2) {
        leaves<V, 4>(M, x, slots, wL);
    } else {
        leaves<V, 8>(M, x, slots, wL);
    }
    if constexpr (v == 8 && kBits == 8) {
        sweep8<V, true>(M / 8, 0, M, slots, level(w, b, m));
        combinePairedLanes(M, slots, X, w, b);
        return;
    }
    if constexpr (v == 4) {
        if (b <= kStreamedBits) {
            streamedLevels(b, slots, X, streamOf(b, w), w, inverse);
            return;
        }
    }
    sweeps(1 << leafBits, oneLevelLeft ? M / 2 : M, M, slots, w, b);
    if constexpr (v == 4) {
        if (oneLevelLeft) {
            combineLanesAfterOneLevel(M, slots, X, w, b);
            return;
        }
    }
    combineLanes(M, slots, X, w, b, InOrder{});
}

// Transforms of 2 to 32 points: each size its own unrolled code, every value
// in a register and the twiddles constants, in vectors of whole pairs (re, im):
// one pair to a Vec2 on the plain path, two to a Vec4 on the AVX ones. A call
// of a few nanoseconds carries no tables or slots.
//
// Vector v holds pairs P v .. P v + P - 1 of x (P pairs a vector), so that
// every level but the one of the bit within a vector (at P = 2, the last)
// combines whole vectors, with one twiddle in all lanes. Level L, of size
// 2^L, works on bit b - L of the pairs' positions, which holds input bit
// b - L before it and output bit L - 1 after: the positions run through x's
// order bit-reversed.

// The twiddles of 32 points, W^k = (cos, -sin) of k 2 pi / 32, k < 16, exactly
// as twiddleTables(5) holds them (a test reads them back at 32 points, whose
// top level uses each of them); twiddle k of size 2^c is twiddle k 2^(5 - c)
// of these.
constexpr int kTinyBits = 5;
constexpr Complex kTinyTwiddles[16] = {
    {0x1p+0, -0x0p+0},
    {0x1.f6297cff75cbp-1, -0x1.8f8b83c69a60bp-3},
    {0x1.d906bcf328d46p-1, -0x1.87de2a6aea963p-2},
    {0x1.a9b66290ea1a3p-1, -0x1.1c73b39ae68c8p-1},
    {0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1},
    {0x1.1c73b39ae68c8p-1, -0x1.a9b66290ea1a3p-1},
    {0x1.87de2a6aea963p-2, -0x1.d906bcf328d46p-1},
    {0x1.8f8b83c69a60bp-3, -0x1.f6297cff75cbp-1},
    {-0x1.d9cceba3f91f2p-66, -0x1p+0},
    {-0x1.8f8b83c69a60bp-3, -0x1.f6297cff75cbp-1},
    {-0x1.87de2a6aea963p-2, -0x1.d906bcf328d46p-1},
    {-0x1.1c73b39ae68c8p-1, -0x1.a9b66290ea1a3p-1},
    {-0x1.6a09e667f3bcdp-1, -0x1.6a09e667f3bcdp-1},
    {-0x1.a9b66290ea1a3p-1, -0x1.1c73b39ae68c8p-1},
    {-0x1.d906bcf328d46p-1, -0x1.87de2a6aea963p-2},
    {-0x1.f6297cff75cbp-1, -0x1.8f8b83c69a60bp-3},
};

// Twiddle k of size 2^c, and the reversal of the low `bits` bits of v.
constexpr Complex tinyTwiddle(int c, int k) {
    return kTinyTwiddles[k << (kTinyBits - c)];
}

constexpr int reversedBits(int v, int bits) {
    int r = 0;
    for (int i = 0; i < bits; i++) {
        r |= ((v >> i) & 1) << (bits - 1 - i);
    }
    return r;
}

// The twiddles of a butterfly of whole pairs: cs and msn of pair i in lanes
// 2i and 2i + 1, from twiddle k of size 2^c and, with two pairs, twiddle k2.
template <class V>
KERNEL Tw<V> pairTwiddles(const Complex& w, const Complex& w2) {
    if constexpr (kLanes<V> == 2) {
        return {V{w.re, w.re}, V{w.im, w.im}};
    } else {
        return {V{w.re, w.re, w2.re, w2.re}, V{w.im, w.im, w2.im, w2.im}};
    }
}

// Each pair's (re, im) exchanged.
template <class V>
KERNEL V swappedParts(const V& v) {
    if constexpr (kLanes<V> == 2) {
        return shuffle<1, 0>(v, v);
    } else {
        return shuffle<1, 0, 3, 2>(v, v);
    }
}

// a - b in the even lanes, a + b in the odd ones. With SSE3 (the AVX paths),
// the compiler's one instruction for it; on the plain path b's even lanes
// negated and added, which is their subtraction bit for bit.
template <class V>
KERNEL V subtractAdd(const V& a, const V& b) {
#ifdef MODIFREQ_X86_PATHS
    if constexpr (kLanes<V> == 2) {
        using Bits = std::int64_t __attribute__((vector_size(16)));
        const Bits sign = {INT64_MIN, 0};
        return a + std::bit_cast<V>(std::bit_cast<Bits>(b) ^ sign);
    }
#endif
    if constexpr (kLanes<V> == 2) {
        return V{a[0] - b[0], a[1] + b[1]};
    } else {
        return V{a[0] - b[0], a[1] + b[1], a[2] - b[2], a[3] + b[3]};
    }
}

// sumDifference on whole pairs.
template <class V>
KERNEL void pairSumDifference(V& a, V& b) {
    const V sum = a + b;
    b = a - b;
    a = sum;
}

// butterfly on whole pairs: W o is (cs o.re - msn o.im, cs o.im + msn o.re).
template <class V>
KERNEL void pairButterfly(V& e, V& o, const Tw<V>& w) {
    const V t = subtractAdd(w.cs * o, w.msn * swappedParts(o));
    o = e - t;
    e = e + t;
}

// The transform of 2^b points, b <= kTinyBits, x into X; with inverse, ifft's:
// pair k times 1/n to X[(n - k) mod n] (the reversal property; multiplying by
// 1/n, a power of two, gives the division's bits). V = Vec2 or Vec4.
template <class V, int b>
KERNEL void tinyKernel(const Complex* x, Complex* X, bool inverse) {
    constexpr int P = kLanes<V> / 2;  // pairs a vector
    constexpr int p = P / 2;          // bits within a vector: 0 or 1
    constexpr int n = 1 << b;
    constexpr int Q = n / P;  // vectors
    static_assert(b >= 1 && b <= kTinyBits && Q >= 2);
    const V scale = splat<V>(1.0 / n);
    V a[Q];
    unrolled<Q>([&](auto v) KERNEL_LAMBDA { a[v] = load<V>(x + P * v); });
    // The levels between vectors: at level L, vectors v and v + Q / 2^L, for
    // v without that bit; output bit j < L - 1 of their E and O is in vector
    // bit b - 1 - j - p.
    unrolled<b - p>([&](auto level) KERNEL_LAMBDA {
        constexpr int L = level + 1;
        constexpr int d = Q >> L;
        unrolled<Q>([&](auto v) KERNEL_LAMBDA {
            if constexpr ((v & d) != 0) {
                return;
            } else if constexpr (L == 1) {
                pairSumDifference(a[v], a[v + d]);
            } else {
                constexpr Complex w = tinyTwiddle(L, reversedBits(v >> (b - L + 1 - p), L - 1));
                pairButterfly(a[v], a[v + d], pairTwiddles<V>(w, w));
            }
        });
    });
    if constexpr (P == 1) {
        // Vector v holds X[k], k the reversal of v's b bits.
        unrolled<Q>([&](auto v) KERNEL_LAMBDA {
            constexpr int k = reversedBits(v, b);
            if (inverse) {
                store(X + ((n - k) & (n - 1)), a[v] * scale);
            } else {
                store(X + k, a[v]);
            }
        });
    } else {
        // The last level, of input bit 0, between the pairs of a vector:
        // vectors v and v + Q/2 hold output bit 0 = 0 and 1 of the same
        // values, input bit 0 in their lanes. Exchanged, e holds E of both
        // bits and o their O, then X[k] and X[k + 1], k even, from e, and
        // X[k + n/2], X[k + 1 + n/2] from o: for the inverse in the other lane
        // order, so that they land reversed in their places.
        unrolled<Q / 2>([&](auto v) KERNEL_LAMBDA {
            constexpr int k = 2 * reversedBits(v, b - 2);
            constexpr Complex w0 = tinyTwiddle(b, k), w1 = tinyTwiddle(b, k + 1);
            const V low = a[v], high = a[v + Q / 2];
            if (inverse) {
                V e = shuffle<4, 5, 0, 1>(low, high), o = shuffle<6, 7, 2, 3>(low, high);
                pairButterfly(e, o, pairTwiddles<V>(w1, w0));
                e = e * scale;
                o = o * scale;
                store(X + (n / 2 - k - 1), o);
                if constexpr (k == 0) {
                    Vec2 pairs[2];
                    std::memcpy(pairs, &e, sizeof e);
                    store(X + (n - 1), pairs[0]);
                    store(X, pairs[1]);
                } else {
                    store(X + (n - k - 1), e);
                }
            } else {
                V e = shuffle<0, 1, 4, 5>(low, high), o = shuffle<2, 3, 6, 7>(low, high);
                pairButterfly(e, o, pairTwiddles<V>(w0, w1));
                store(X + k, e);
                store(X + (k + n / 2), o);
            }
        });
    }
}

// tinyKernel for 2^b points, b <= kTinyBits: the plain path on single pairs,
// the AVX ones on two but at 2 points.
template <class V>
KERNEL void tinyTransform(int b, const Complex* x, Complex* X, bool inverse) {
    switch (b) {
        case 1:
            return tinyKernel<Vec2, 1>(x, X, inverse);
        case 2:
            return tinyKernel<V, 2>(x, X, inverse);
        case 3:
            return tinyKernel<V, 3>(x, X, inverse);
        case 4:
            return tinyKernel<V, 4>(x, X, inverse);
        default:
            return tinyKernel<V, 5>(x, X, inverse);
    }
}

// The forward transform of 2^b points, b > kTinyBits, with w =
// twiddleTables(b), in packets of V lanes. Sizes up to 2^9 get code of their
// own, b a constant there: loops unrolled, addresses folded.
template <class V>
KERNEL void transformKernel(int b, const Complex* x, Complex* X, Complex* work,
                            const Complex* const* w, bool inverse = false) {
    static_assert(kLanes<V> == 2 || kLanes<V> == 4 || kLanes<V> == 8);
    switch (b) {
        case 6:
            return packetTransform<V, ownCodeBits<V>(6)>(6, x, X, work, w, inverse);
        case 7:
            return packetTransform<V, ownCodeBits<V>(7)>(7, x, X, work, w, inverse);
        case 8:
            return packetTransform<V, ownCodeBits<V>(8)>(8, x, X, work, w, inverse);
        case 9:
            return packetTransform<V>(9, x, X, work, w, inverse);
        default:
            return packetTransform<V>(b, x, X, work, w, inverse);
    }
}

// Whether transformKernel<V>(b, ..., inverse) gives ifft's result itself,
// reordered and scaled: at four lanes up to 2^kStreamedBits points, where the
// lane levels do it (measured: ifft 2 to 6 % faster from 64 to 512 points
// than with mirrorScaled's pass, as fast at 2^10 and 2^11).
template <class V>
constexpr bool reorderedByKernel(int b) {
    return kLanes<V> == 4 && b <= kStreamedBits;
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
// x: pair k times 1/n to x[(n - k) mod n] (the reversal property; multiplying
// by 1/n, a power of two, gives the division's bits). n >= 2h, h = V/2 pairs
// a vector: the blocks of h pairs from the bottom up and from the top down,
// each made from the two blocks its pairs come from. Loads and stores are those of whole blocks, as
// the last pass stored them: no load waits for stores it straddles.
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
    transformKernel<Vec2>(b, x, X, work, w);
    if (inverse) {
        mirrorScaled<Vec2>(X, 1 << b);
    }
}

__attribute__((target("avx"))) void transformAvx(int b, const Complex* x, Complex* X, Complex* work,
                                                 const Complex* const* w, bool inverse) {
    transformKernel<Vec4>(b, x, X, work, w, inverse);
    if (inverse && !reorderedByKernel<Vec4>(b)) {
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
    transformKernel<Vec8>(b, x, X, work, w);
    if (inverse) {
        mirrorScaled<Vec8>(X, 1 << b);
    }
}

// The smallest sizes in functions of their own: a call of a few nanoseconds
// cannot carry the frame of the larger sizes' code.
void tinyPlain(int b, const Complex* x, Complex* X, bool inverse) {
    tinyTransform<Vec2>(b, x, X, inverse);
}

__attribute__((target("avx"))) void tinyAvx(int b, const Complex* x, Complex* X, bool inverse) {
    tinyTransform<Vec4>(b, x, X, inverse);
}

void plainPath(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
               bool inverse) {
    if (b <= kTinyBits) {
        return tinyPlain(b, x, X, inverse);
    }
    transformPlain(b, x, X, work, w, inverse);
}

void avxPath(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
             bool inverse) {
    if (b <= kTinyBits) {
        return tinyAvx(b, x, X, inverse);
    }
    transformAvx(b, x, X, work, w, inverse);
}

// Below 64 points four lanes are faster: there are too few packets of eight.
void avx512Path(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                bool inverse) {
    if (b <= kTinyBits) {
        return tinyAvx(b, x, X, inverse);
    }
    transformAvx512(b, x, X, work, w, inverse);
}

// In the order of Path.
constexpr CheckedPath kPaths[] = {{"plain", plainPath}, {"avx", avxPath}, {"avx512", avx512Path}};

int wantedPath() {
    return static_cast<int>(activePath());
}

// The tiny sizes' code of a path that passed its check, called directly.
void tinyOn(const CheckedPath* path, int b, const Complex* x, Complex* X, bool inverse) {
    if (path == &kPaths[0]) {
        tinyPlain(b, x, X, inverse);
    } else {
        tinyAvx(b, x, X, inverse);
    }
}

#else

void transformPortable(int b, const Complex* x, Complex* X, Complex* work, const Complex* const* w,
                       bool inverse) {
    if (b <= kTinyBits) {
        return tinyTransform<Vec4>(b, x, X, inverse);
    }
    transformKernel<Vec4>(b, x, X, work, w, inverse);
    if (inverse && !reorderedByKernel<Vec4>(b)) {
        mirrorScaled<Vec4>(X, 1 << b);
    }
}

constexpr CheckedPath kPaths[] = {{"plain", transformPortable}};

void tinyOn(const CheckedPath* /*path*/, int b, const Complex* x, Complex* X, bool inverse) {
    tinyTransform<Vec4>(b, x, X, inverse);
}

int wantedPath() {
    askedPath();  // only to report an unknown name
    return 0;
}

#endif

// The path the transforms run: the one dispatch picks, if its code gives the
// known answers as this build compiled it, else the best plainer one that
// does; null if none does (or memory ran out for the check). Checked at the
// first call of the process.
//
// Kept here too, so that a call costs one load and not a call into the
// check's source file.
const CheckedPath* knownPath = nullptr;

const CheckedPath* runningPath() {
    const CheckedPath* path = readPublished(&knownPath);
    if (path == nullptr) {
        path = exactPath(kPaths, wantedPath);
        publish(&knownPath, path);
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
__attribute__((noinline)) bool transform(int N, const Complex* x, Complex* X, bool inverse) {
    if (!isTransformLength(N) || overlap(x, X, static_cast<std::size_t>(N))) {
        return false;
    }
    const int b = std::countr_zero(static_cast<unsigned>(N));
    // The size's tables before the process's first check: the check's own,
    // of 2^13 and 2^12, are then copied from them rather than evaluated.
    const Complex* const* w = nullptr;
    if (b > kTinyBits && (w = twiddleTables(b)) == nullptr) {
        return false;
    }
    const CheckedPath* const path = runningPath();
    if (path == nullptr) {
        return false;
    }
    if (b <= kTinyBits) {
        tinyOn(path, b, x, X, inverse);
        return true;
    }
    Complex* const work = slotMemory(N, X);
    if (work == nullptr) {
        return false;
    }
    path->transform(b, x, X, work, w, inverse);
    return true;
}

// The whole of a call of 2 to 32 points once the check has chosen the path:
// false (and nothing done) leaves the call to transform, which also fails it
// or serves it otherwise. Inlined into fft and ifft, transform being a call
// of its own: the tiny sizes get no frame but theirs, and they read nothing
// shared but the path.
KERNEL bool tinyCall(int N, const Complex* x, Complex* X, bool inverse) {
    const unsigned n = static_cast<unsigned>(N);
    if (n - 2 > (1u << kTinyBits) - 2 || (n & (n - 1)) != 0) {
        return false;
    }
    const CheckedPath* const path = readPublished(&knownPath);
    if (path == nullptr || overlap(x, X, n)) {
        return false;
    }
    tinyOn(path, std::countr_zero(n), x, X, inverse);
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
    // The environment is read once, the call's main cost at the tiny sizes.
    const DefaultFloatEnvironment environment;
    return environment.set() && (tinyCall(N, x, X, false) || transform(N, x, X, false));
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
    const AlignedPairs buffer = alignedPairs(2 * static_cast<std::size_t>(N));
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
    return environment.set() && (tinyCall(N, X, x, true) || transform(N, X, x, true));
}
