#include "twiddles.h"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "dispatch.h"
#include "exact_source.h"
#include "float_environment.h"
#include "published.h"
#include "vectors.h"

namespace {

constexpr int kMaxLog2 = 30;  // largest power of two an int holds

// 2 pi rounded to 64 mantissa bits, 6.283185307179586477, is
// kTwoPiMantissa * 2^-61.
constexpr std::uint64_t kTwoPiMantissa = 0xc90fdaa22168c235u;

// pi / 2 = kHalfPi[0] + kHalfPi[1] + kHalfPi[2] within 2^-161.
constexpr double kHalfPi[3] = {0x1.921fb54442d18p+0, 0x1.1a62633145c07p-54,
                               -0x1.f1976b7ed8fbcp-110};

// The bits of x above its lowest `shift`, 0 < shift < 64, and whether what is
// shifted out is above, at or below half of the last bit kept (1, 0, -1).
std::uint64_t shiftOut(AngleUnits x, int shift, int* side) {
    const std::uint64_t low = x.lo & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    *side = low > half ? 1 : low == half ? 0 : -1;
    return (x.lo >> shift) | (x.hi << (64 - shift));
}

int bitLength(AngleUnits x) {
    return x.hi != 0 ? 128 - std::countl_zero(x.hi) : 64 - std::countl_zero(x.lo);
}

// 2^e, exactly, for -1022 <= e <= 1023: built from its bits, as ldexp is a
// libm call.
double powerOfTwo(int e) {
    return std::bit_cast<double>(static_cast<std::uint64_t>(1023 + e) << 52);
}

#define KERNEL MODIFREQ_KERNEL

// Two, four or eight doubles, one twiddle in each lane. The arithmetic below is
// written once for a double and for these, lane by lane with the same
// operations in the same order: every lane count gives the scalar bits.
template <int lanes>
using Lanes = std::conditional_t<lanes == 2, Vec2, std::conditional_t<lanes == 4, Vec4, Vec8>>;

// Selections are written as c ? a : b on comparisons, each on its own: the
// compilers lower that to blends on every path, where combined masks would
// take AVX-512DQ.

// |x|: the sign bit cleared.
template <class T>
KERNEL T absolute(T x) {
    if constexpr (kLanes<T> == 1) {
        return std::fabs(x);
    } else {
        using Bits = decltype(x < x);
        return (T)((Bits)x & 0x7fffffffffffffff);
    }
}

// The pairs (a[j], b[j]), j < lanes, in order (or, reversed, from the last
// down): the first half of them in *low, the second in *high.
template <bool reversed, class V>
KERNEL void interleave(V a, V b, V* low, V* high) {
#if defined(__has_builtin) && __has_builtin(__builtin_shufflevector)
#define MODIFREQ_SHUFFLE(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)
#else  // GCC 11
    using Bits = decltype(a < b);
#define MODIFREQ_SHUFFLE(a, b, ...) __builtin_shuffle(a, b, Bits{__VA_ARGS__})
#endif
    if constexpr (reversed && kLanes<V> == 2) {
        *low = MODIFREQ_SHUFFLE(a, b, 1, 3);
        *high = MODIFREQ_SHUFFLE(a, b, 0, 2);
    } else if constexpr (reversed && kLanes<V> == 4) {
        *low = MODIFREQ_SHUFFLE(a, b, 3, 7, 2, 6);
        *high = MODIFREQ_SHUFFLE(a, b, 1, 5, 0, 4);
    } else if constexpr (reversed) {
        *low = MODIFREQ_SHUFFLE(a, b, 7, 15, 6, 14, 5, 13, 4, 12);
        *high = MODIFREQ_SHUFFLE(a, b, 3, 11, 2, 10, 1, 9, 0, 8);
    } else if constexpr (kLanes<V> == 2) {
        *low = MODIFREQ_SHUFFLE(a, b, 0, 2);
        *high = MODIFREQ_SHUFFLE(a, b, 1, 3);
    } else if constexpr (kLanes<V> == 4) {
        *low = MODIFREQ_SHUFFLE(a, b, 0, 4, 1, 5);
        *high = MODIFREQ_SHUFFLE(a, b, 2, 6, 3, 7);
    } else {
        *low = MODIFREQ_SHUFFLE(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
        *high = MODIFREQ_SHUFFLE(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
    }
#undef MODIFREQ_SHUFFLE
}

// An unevaluated sum hi + lo of two doubles, |lo| <= half an ulp of hi: about
// 106 significant bits (or such sums in lanes).
template <class T>
struct DD {
    T hi, lo;
};
using DoubleDouble = DD<double>;

// vectors.h's splat of a double, beside this one of a double-double.
using ::splat;

template <class T>
KERNEL DD<T> splat(DoubleDouble x) {
    return {splat<T>(x.hi), splat<T>(x.lo)};
}

// x times 2^-scale, exactly, for x below 2^106.
DoubleDouble toDoubleDouble(AngleUnits x, int scale) {
    const int length = bitLength(x);
    if (length <= 53) {
        return {static_cast<double>(static_cast<std::int64_t>(x.lo)) * powerOfTwo(-scale), 0.0};
    }
    // Our values have at most 95 bits: the shift is below 64, the rest below 2^53.
    const int shift = length - 53;
    int side;
    const std::uint64_t top = shiftOut(x, shift, &side);
    const std::uint64_t rest = x.lo & ((std::uint64_t{1} << shift) - 1);
    const double hi =
        static_cast<double>(static_cast<std::int64_t>(top)) * powerOfTwo(shift - scale);
    const double lo = static_cast<double>(static_cast<std::int64_t>(rest)) * powerOfTwo(-scale);
    // Round to nearest: the top part alone may lie half an ulp or more below x.
    const double sum = hi + lo;
    return {sum, lo - (sum - hi)};
}

// Knuth's two-sum: s + e = a + b exactly.
template <class T>
KERNEL DD<T> twoSum(T a, T b) {
    const T s = a + b;
    const T bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The same for |a| >= |b| (Dekker).
template <class T>
KERNEL DD<T> fastTwoSum(T a, T b) {
    const T s = a + b;
    return {s, b - (s - a)};
}

// hi + lo = a, each half with at most 26 significant bits, so that products of
// halves are exact (Veltkamp's split).
template <class T>
KERNEL DD<T> split(T a) {
    const T c = 134217729.0 * a;  // 2^27 + 1
    const T hi = c - (c - a);
    return {hi, a - hi};
}

// Dekker's product: p + e = a * b exactly, with no fused multiply-add.
template <class T>
KERNEL DD<T> twoProduct(T a, T b) {
    const DD<T> x = split(a), y = split(b);
    const T p = a * b;
    return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

template <class T>
KERNEL DD<T> multiply(DD<T> x, DD<T> y) {
    const DD<T> p = twoProduct(x.hi, y.hi);
    return fastTwoSum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

template <class T>
KERNEL DD<T> add(DD<T> x, DD<T> y) {
    const DD<T> s = twoSum(x.hi, y.hi);
    return fastTwoSum(s.hi, s.lo + (x.lo + y.lo));
}

template <class T>
KERNEL DD<T> negate(DD<T> x) {
    return {-x.hi, -x.lo};
}

// The Taylor coefficients (-1)^n / (2n + 1)! of sin r / r and (-1)^n / (2n)!
// of cos r, n = 1 .. 15, each the double-double nearest.
constexpr DoubleDouble kSineTerms[15] = {{-0x1.5555555555555p-3, -0x1.5555555555555p-57},
                                         {0x1.1111111111111p-7, 0x1.1111111111111p-63},
                                         {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
                                         {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
                                         {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
                                         {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
                                         {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
                                         {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
                                         {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
                                         {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
                                         {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
                                         {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
                                         {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
                                         {0x1.259f98b4358adp-103, 0x1.eaf8c39dd9bc5p-157},
                                         {-0x1.434d2e783f5bcp-113, -0x1.0b87b91be9affp-167}};
constexpr DoubleDouble kCosineTerms[15] = {{-0x1.0000000000000p-1, 0x0.0p+0},
                                           {0x1.5555555555555p-5, 0x1.5555555555555p-59},
                                           {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
                                           {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
                                           {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
                                           {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
                                           {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
                                           {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
                                           {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
                                           {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
                                           {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
                                           {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
                                           {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
                                           {0x1.0a18a2635085dp-98, 0x1.b9e2e28e1aa54p-153},
                                           {-0x1.3932c5047d60ep-108, -0x1.832b7b530a627p-162}};

// 1 + sum of terms[n - 1] r2^n, n = 1 .. 15, for r2 <= (pi / 4)^2. From n = 9
// on the terms are below 2^-60 of the sum, and plain double arithmetic on
// them adds less than 2^-110.
template <class T>
KERNEL DD<T> series(const DoubleDouble* terms, DD<T> r2) {
    T tail = splat<T>(terms[14].hi);
    for (int n = 14; n >= 9; n--) {
        tail = terms[n - 1].hi + r2.hi * tail;
    }
    DD<T> sum = {tail, splat<T>(0.0)};
    for (int n = 8; n >= 1; n--) {
        sum = add(splat<T>(terms[n - 1]), multiply(r2, sum));
    }
    return add(splat<T>(DoubleDouble{1.0, 0.0}), multiply(r2, sum));
}

// cos a and sin a for 0 <= a < pi, relative error about 2^-100: a is taken
// to r = a - j pi / 2, |r| <= pi / 4, and the Taylor series of r are summed
// by Horner's rule up to r^31 / 31!, below 2^-110 of the sum.
template <class T>
KERNEL void cosSin(DD<T> a, DD<T>* c, DD<T>* s) {
    // j, 0 to 2, is the integer part of y.
    const T y = a.hi / kHalfPi[0] + 0.5;
    const T j = y >= 2.0 ? splat<T>(2.0) : (y >= 1.0 ? splat<T>(1.0) : splat<T>(0.0));
    const T minusJ = 0.0 - j;  // -0 would be +0 as an integer
    // a.hi - j kHalfPi[0] is exact (Sterbenz: both within a factor of two);
    // the rest is summed in double-double.
    const T head = a.hi - j * kHalfPi[0];
    const DD<T> tail = twoSum<T>(a.lo, minusJ * kHalfPi[1]);
    const DD<T> sum = twoSum(head, tail.hi);
    const DD<T> r = fastTwoSum(sum.hi, sum.lo + (tail.lo - j * kHalfPi[2]));
    const DD<T> r2 = multiply(r, r);
    const DD<T> cosine = series(kCosineTerms, r2);
    const DD<T> sine = multiply(r, series(kSineTerms, r2));
    const DD<T> minusSine = negate(sine), minusCosine = negate(cosine);
    c->hi = j == 0.0 ? cosine.hi : (j == 1.0 ? minusSine.hi : minusCosine.hi);
    c->lo = j == 0.0 ? cosine.lo : (j == 1.0 ? minusSine.lo : minusCosine.lo);
    s->hi = j == 0.0 ? sine.hi : (j == 1.0 ? cosine.hi : minusSine.hi);
    s->lo = j == 0.0 ? sine.lo : (j == 1.0 ? cosine.lo : minusSine.lo);
}

// Rounds y nearest-even first to 64 significant bits, then to 53: what
// converting x86-64's long double result to double does.
double roundTwice(DoubleDouble y) {
    if (y.hi == 0.0) {
        return y.hi;
    }
    const bool negative = y.hi < 0.0;
    const double h = std::fabs(y.hi);
    const double l = negative ? -y.lo : y.lo;
    // h = m 2^(e-53), 2^52 <= m < 2^53, from h's exponent bits: h is normal.
    const int e = static_cast<int>(std::bit_cast<std::uint64_t>(h) >> 52) - 1022;
    const double m = h * powerOfTwo(53 - e);
    // The 64-bit rounding of h + l, in units of its last place, relative to m
    // scaled to those units: RNE of t = l / ulp, whose parity is the whole's.
    // |t| < 2^11, so adding and taking away 1.5 2^52 rounds it so.
    const auto nearestEven = [](double t) { return (t + 0x1.8p52) - 0x1.8p52; };
    double result = h;
    if (m == 0x1p52 && l < 0.0) {
        // Below a power of two the last places are half as large. At least
        // 2^10 of 2^11 of them below h rounds to h's predecessor (a tie is
        // h, which is even).
        if (nearestEven(l * powerOfTwo(65 - e)) < -1024.0) {
            result = (0x1p53 - 1.0) * powerOfTwo(e - 54);
        }
    } else {
        // |l| is at most half an ulp of h: only an exact tie of the 64-bit
        // value, 2^10 of its last places away, can move the double, to even.
        const double t = nearestEven(l * powerOfTwo(64 - e));
        const bool odd = (static_cast<std::int64_t>(m) & 1) != 0;
        if (odd && (t == 1024.0 || t == -1024.0)) {
            result = (m + (t > 0.0 ? 1.0 : -1.0)) * powerOfTwo(e - 53);
        }
    }
    return negative ? -result : result;
}

DoubleDouble angleOf(int k, int b) {
    return toDoubleDouble(angleUnits(k), 61 + b);
}

// Bound on the distance between a rotated value below and libm's result for
// the same angle, relative to s = |x| + |y d|: libm's result is within one
// unit in the last place of long double (2^-63 relative), the grid values
// within 2^-99; the double arithmetic adds under 2^-63 s, most of it the
// rounding of u (relative 2^-51, |u| < 2^-13.6). 2^-61 s is more than their
// sum. A mirrored value (see Block) is a rotated one plus e times the other
// part, |e| < 2^-62, evaluated within 2^-110, and libm's error for its angle
// is within 2^-63 of it, so of s: the same margin holds. `make test-twiddles`
// compares every table entry with libm's.
constexpr double kRotationMargin = 0x1p-61;

// The double-double nearest to x + y d - x u - y v, with x = xh + xl and
// y = yh + yl the grid value, d = dh + dl, u = 1 - cos d and v = d - sin d:
// the rotation of a grid value by d, and in *margin the bound on its distance
// from libm's result. x + yh dh is kept exactly as a double-double (Dekker's
// product, two-sum); the other terms are below 2^-13 |x| + 2^-52 |y d| and
// need no more than plain double arithmetic.
template <class T>
KERNEL DD<T> rotate(double xh, double xl, double yh, double yl, T dh, T dl, T u, T v, T* margin) {
    const DoubleDouble y = split(yh);
    const DD<T> d = split(dh);
    const T p = yh * dh;
    const T pe = ((y.hi * d.hi - p) + y.hi * d.lo + y.lo * d.hi) + y.lo * d.lo;
    const DD<T> s = twoSum(splat<T>(xh), p);
    const T low = s.lo + xl + (pe + yh * dl + yl * dh) - xh * u - yh * v;
    *margin = kRotationMargin * (std::fabs(xh) + absolute(p));
    return twoSum(s.hi, low);
}

// The double nearest to hi + lo, lo moved by the margin one way, where moved
// the other way it gives the same double, and a doubt of 1 added where not: a
// double rounding boundary lies within the margin, and libm's result might
// round to the other side.
template <class T>
KERNEL T rounded(T hi, T lo, T margin, T* doubt) {
    const T r = hi + (lo - margin);
    *doubt += r == hi + (lo + margin) ? splat<T>(0.0) : splat<T>(1.0);
    return r;
}

// 2 pi's 64 bits in two halves of 32, as doubles.
constexpr double kTwoPiHigh = static_cast<double>(kTwoPiMantissa >> 32);
constexpr double kTwoPiLow = static_cast<double>(kTwoPiMantissa & 0xffffffffu);

// The angle units along a range of twiddles, base + sign i C for i < step
// (C = 2 pi's mantissa), rounded to 64 significant bits: their lowest S bits
// are rounded off where sign i >= wideFrom, and S - 1 elsewhere (the values
// have one bit less there).
struct Rounding {
    double rest;      // base mod 2^S
    double high;      // 2^S
    double wideFrom;  // a bound on sign i, so that one comparison tells
    double sign;      // 1 or -1
};

// The rounding e, rounded minus exact units, of base + sign i C, where lower
// is i times the lower half of C: exactly, as the integer arithmetic gives it,
// since S <= 32 and the upper half's product is 0 mod 2^S. The units are never
// halfway, where the rounding would need the bit above: n C with n = 2^t m, m
// odd, ends in t zeros (C is odd), and a half of 2^s needs t = s - 1, so m C
// of 65 bits; but 2^64 <= m C < 2^65 holds for no odd m (C is 0.785 2^64).
template <class V>
KERNEL V roundingAt(const Rounding& q, V i, V lower) {
    const double high = q.high;
    // lower mod 2^S: the quotient rounded to an integer by adding 1.5 2^52.
    const V quotient = (lower * (1.0 / high) + 0x1.8p52) - 0x1.8p52;
    V rest = lower - quotient * high;
    rest = rest < 0.0 ? rest + high : rest;
    rest = q.rest + q.sign * rest;
    rest = rest < 0.0 ? rest + high : rest;
    rest = rest >= high ? rest - high : rest;
    // The units of the last bit kept, 2^S or 2^(S - 1).
    const V unit = q.sign * i >= q.wideFrom ? splat<V>(high) : splat<V>(0.5 * high);
    rest = rest >= unit ? rest - unit : rest;
    return rest < unit * 0.5 ? -rest : unit - rest;
}

// C 2^-63 - pi / 2: a quarter of the units' turn, 2^(b - 2) C 2^-(61 + b),
// exceeds pi / 2 by this. (C's top 53 bits are pi / 2's double; the rest,
// 0x235 2^-63, less pi / 2's two lower parts.)
constexpr double kQuarterExcess = 0x1.d9cceba3f91f2p-66;

// A block of twiddles g + i, i < step: the grid values at g, the roundings
// of g's angle and of the angles after it and, where mirrored, of the three
// twiddles that mirror each of them about a multiple of pi / 2:
//   Q - k, with angle pi / 2 - (a - e1), cos sin(a - e1) and sin cos(a - e1),
//   Q + k, with angle pi / 2 + (a + e2), cos -sin(a + e2) and sin cos(a + e2),
//   2Q - k, with angle pi - (a - e3), cos -cos(a - e3) and sin sin(a - e3),
// where Q = 2^(b - 2), a is the angle of k = g + i and the e, below 2^-62 in
// size, follow from the roundings of the units of k and of the mirror and
// from the quarter's excess. cos(a + e) = cos a - e sin a and sin(a + e) =
// sin a + e cos a to far below the margin.
struct Block {
    double ch, cl, sh, sl;  // cos and sin of g's angle
    double rounding;        // g's angle units minus g C
    Rounding along[4];      // k = g + i, then its mirrors' (if mirrored)
};

// Where the twiddles of a block go: to[m][direction[m] * i] for twiddle i of
// the block (m = 0) and of its mirrors.
struct Destination {
    Complex* to[4];
    int direction[4];
};

// Twiddles i of block g, first <= i < last, and where mirrored theirs: each
// the rotation of g by the difference of their angles d, with 1 - cos d and
// d - sin d from their Taylor series (|d| < pi / 256: the first terms left out
// are below 2^-80). The differences come from the roundings, or for g = 0
// (parked) from to[0] itself, which holds them there. The twiddles that
// cannot be vouched for go to doubtful as m << 24 | i; returns their count.
template <int lanes>
KERNEL int rotateKernel(const Block& g, double scale, bool parked, bool mirrored, int first,
                        int last, const Destination& out, int* doubtful) {
    using V = Lanes<lanes>;
    // Doubts are rare: each group's are looked for only if its sum shows one.
    constexpr int kGroup = 32 / lanes;
    V doubts[4][kGroup];
    const int mirrors = mirrored ? 4 : 1;
    V i;
    for (int j = 0; j < lanes; j++) {
        i[j] = first + j;
    }
    int count = 0;
    for (int i0 = first; i0 < last; i0 += kGroup * lanes) {
        V sum = splat<V>(0.0);
        const int vectors = std::min(kGroup, (last - i0 + lanes - 1) / lanes);
        for (int n = 0; n < vectors; n++, i += splat<V>(lanes)) {
            const int at = i0 + n * lanes;
            const int valid = std::min(lanes, last - at);
            for (int m = 0; m < mirrors; m++) {
                doubts[m][n] = splat<V>(0.0);
            }
            const V lower = i * kTwoPiLow;
            DD<V> d;
            V e = splat<V>(0.0);
            if (parked) {
                d = {splat<V>(0.0), splat<V>(0.0)};
                for (int j = 0; j < valid; j++) {
                    d.hi[j] = out.to[0][at + j].re;
                    d.lo[j] = out.to[0][at + j].im;
                }
            } else {
                // The units of d: i C, exact in two halves, and the roundings.
                e = roundingAt(g.along[0], i, lower);
                const DD<V> product = twoSum(i * kTwoPiHigh * 0x1p32, lower);
                const DD<V> units = fastTwoSum(product.hi, product.lo + (e - g.rounding));
                d = {units.hi * scale, units.lo * scale};
            }
            const V d2 = d.hi * d.hi;
            // Reciprocals, not divisions: rounded, they change u and v by far
            // less than the margin allows for their rounding.
            const V u = d2 * (0.5 - d2 * (1.0 / 24 - d2 * (1.0 / 720 - d2 * (1.0 / 40320))));
            const V v =
                d.hi * d2 * (1.0 / 6 - d2 * (1.0 / 120 - d2 * (1.0 / 5040 - d2 * (1.0 / 362880))));
            // cos(g + d) = cg - sg d - cg u + sg v; sin(g + d) = sg + cg d - sg u - cg v.
            V marginC, marginS;
            const DD<V> c = rotate<V>(g.ch, g.cl, -g.sh, -g.sl, d.hi, d.lo, u, v, &marginC);
            const DD<V> s = rotate<V>(g.sh, g.sl, g.ch, g.cl, d.hi, d.lo, u, v, &marginS);
            V cs[4], msn[4];
            cs[0] = rounded(c.hi, c.lo, marginC, &doubts[0][n]);
            msn[0] = -rounded(s.hi, s.lo, marginS, &doubts[0][n]);
            if (mirrored) {
                const V e1 = kQuarterExcess + (e + roundingAt(g.along[1], i, lower)) * scale;
                const V e2 = kQuarterExcess + (roundingAt(g.along[2], i, lower) - e) * scale;
                const V e3 = 2 * kQuarterExcess + (e + roundingAt(g.along[3], i, lower)) * scale;
                cs[1] = rounded(s.hi, s.lo - e1 * c.hi, marginS, &doubts[1][n]);
                msn[1] = -rounded(c.hi, c.lo + e1 * s.hi, marginC, &doubts[1][n]);
                cs[2] = -rounded(s.hi, s.lo + e2 * c.hi, marginS, &doubts[2][n]);
                msn[2] = -rounded(c.hi, c.lo - e2 * s.hi, marginC, &doubts[2][n]);
                cs[3] = -rounded(c.hi, c.lo + e3 * s.hi, marginC, &doubts[3][n]);
                msn[3] = -rounded(s.hi, s.lo - e3 * c.hi, marginS, &doubts[3][n]);
            }
            for (int m = 0; m < mirrors; m++) {
                sum += doubts[m][n];
                Complex* const to = out.to[m];
                V low, high;
                if (out.direction[m] > 0 && valid == lanes) {
                    interleave<false>(cs[m], msn[m], &low, &high);
                    std::memcpy(to + at, &low, sizeof low);
                    std::memcpy(to + at + lanes / 2, &high, sizeof high);
                } else if (valid == lanes) {
                    // Twiddles -(at + lanes - 1) .. -at, in memory order.
                    interleave<true>(cs[m], msn[m], &low, &high);
                    std::memcpy(to - (at + lanes - 1), &low, sizeof low);
                    std::memcpy(to - (at + lanes / 2 - 1), &high, sizeof high);
                } else {
                    for (int j = 0; j < valid; j++) {
                        to[out.direction[m] * (at + j)] = {cs[m][j], msn[m][j]};
                    }
                }
            }
        }
        double any = 0.0;
        for (int j = 0; j < lanes; j++) {
            any += sum[j];
        }
        for (int n = 0; any != 0.0 && n < vectors; n++) {
            for (int j = 0; j < lanes && i0 + n * lanes + j < last; j++) {
                for (int m = 0; m < mirrors; m++) {
                    if (doubts[m][n][j] != 0.0) {
                        doubtful[count++] = m << 24 | (i0 + n * lanes + j);
                    }
                }
            }
        }
    }
    return count;
}

MODIFREQ_DISPATCHED(int, rotateTwiddles, rotateKernel,
                    (const Block& g, double scale, bool parked, bool mirrored, int first, int last,
                     const Destination& out, int* doubtful),
                    (g, scale, parked, mirrored, first, last, out, doubtful))

// cos and sin of the angles angleHi[k] + angleLo[k], k < count, a multiple of
// eight, as double-doubles.
template <int lanes>
KERNEL void cosSinKernel(int count, const double* angleHi, const double* angleLo, double* cosHi,
                         double* cosLo, double* sinHi, double* sinLo) {
    using V = Lanes<lanes>;
    for (int k = 0; k < count; k += lanes) {
        DD<V> a, c, s;
        std::memcpy(&a.hi, angleHi + k, sizeof(V));
        std::memcpy(&a.lo, angleLo + k, sizeof(V));
        cosSin(a, &c, &s);
        std::memcpy(cosHi + k, &c.hi, sizeof(V));
        std::memcpy(cosLo + k, &c.lo, sizeof(V));
        std::memcpy(sinHi + k, &s.hi, sizeof(V));
        std::memcpy(sinLo + k, &s.lo, sizeof(V));
    }
}

MODIFREQ_DISPATCHED(void, cosSinLanes, cosSinKernel,
                    (int count, const double* angleHi, const double* angleLo, double* cosHi,
                     double* cosLo, double* sinHi, double* sinLo),
                    (count, angleHi, angleLo, cosHi, cosLo, sinHi, sinLo))

// v, or the double next to it if the table holds an exception for this part
// of this angle of size 2^30.
double corrected(double v, std::uint32_t index, std::uint32_t part) {
    const std::uint32_t key = index << 1 | part;
    int low = 0, high = kTwiddleExceptionCount;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (kTwiddleExceptions[mid] >> 1 < key) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == kTwiddleExceptionCount || kTwiddleExceptions[low] >> 1 != key) {
        return v;
    }
    return std::nextafter(v, (kTwiddleExceptions[low] & 1) != 0 ? 2.0 : -2.0);
}

// Twiddle k of size 2^b from the cosine c and sine s of its angle.
Complex twiddleOf(int k, int b, DoubleDouble c, DoubleDouble s) {
    const std::uint32_t index = static_cast<std::uint32_t>(k) << (kMaxLog2 - b);
    return {corrected(roundTwice(c), index, 0), -corrected(roundTwice(s), index, 1)};
}

// Room for the given number of pairs, never released (see twiddleTables);
// null if memory runs out. From a megabyte up it is aligned to 2 MiB and
// offered transparent huge pages: the first call of a size then takes one
// page fault where it took hundreds. Where the kernel offers none, the advice
// changes nothing.
Complex* allocateTables(std::size_t pairs) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = pairs * sizeof(Complex);
    if (bytes < kHugePage / 2) {
        return static_cast<Complex*>(std::malloc(bytes));
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    Complex* const memory = static_cast<Complex*>(std::aligned_alloc(kHugePage, rounded));
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) {
        madvise(memory, rounded, MADV_HUGEPAGE);
    }
#endif
    return memory;
}

// k C exactly, C = 2 pi's 64-bit mantissa: at most 94 bits.
AngleUnits exactProduct(int k) {
    // In 32-bit pieces: no 128-bit type on every target.
    const std::uint64_t kk = static_cast<std::uint32_t>(k);
    const std::uint64_t low = kk * (kTwoPiMantissa & 0xffffffffu);
    const std::uint64_t high = kk * (kTwoPiMantissa >> 32);
    AngleUnits p = {high >> 32, low + (high << 32)};
    p.hi += p.lo < low ? 1 : 0;
    return p;
}

// bitLength of (base + sign i) C.
int lengthAt(int base, int sign, int i) {
    return bitLength(exactProduct(base + sign * i));
}

// The rounding of the angle units of twiddles base + sign i, i < step, each
// at least 4: one or two lengths, 66 to 94 bits.
Rounding roundingAlong(int base, int sign, int step) {
    const int first = lengthAt(base, sign, 0), last = lengthAt(base, sign, step - 1);
    const int wide = std::max(first, last);
    const int shift = wide - 64;
    Rounding q = {static_cast<double>(exactProduct(base).lo & ((std::uint64_t{1} << shift) - 1)),
                  powerOfTwo(shift), -static_cast<double>(step), static_cast<double>(sign)};
    if (first != last) {
        // The first i of the other length, by bisection: low has the first
        // length, high the last. Growing, the last is the wide one.
        int low = 0, high = step - 1;
        while (high - low > 1) {
            const int mid = (low + high) / 2;
            (lengthAt(base, sign, mid) == first ? low : high) = mid;
        }
        q.wideFrom = sign > 0 ? high : 1 - high;
    }
    return q;
}

}  // namespace

// Written by tools/twiddle_exceptions.cpp; sorted by index, then part.
const std::uint32_t kTwiddleExceptions[] = {
#include "twiddle_exceptions.inc"
};
const int kTwiddleExceptionCount = sizeof kTwiddleExceptions / sizeof kTwiddleExceptions[0];

AngleUnits angleUnits(int k) {
    const AngleUnits p = exactProduct(k);
    const int length = bitLength(p);
    if (length <= 64) {
        return p;
    }
    // Round to 64 significant bits, nearest, ties to even.
    const int shift = length - 64;
    int side;
    std::uint64_t kept = shiftOut(p, shift, &side);
    const bool up = side > 0 || (side == 0 && (kept & 1) != 0);
    kept += up ? 1 : 0;
    if (up && kept == 0) {
        // Carried into bit 64: a power of two.
        return {std::uint64_t{1} << shift, 0};
    }
    return {kept >> (64 - shift), kept << shift};
}

Complex evaluatedTwiddle(int k, int b) {
    DoubleDouble c, s;
    cosSin(angleOf(k, b), &c, &s);
    return {roundTwice(c), -roundTwice(s)};
}

Complex exactTwiddle(int k, int b) {
    DoubleDouble c, s;
    cosSin(angleOf(k, b), &c, &s);
    return twiddleOf(k, b, c, s);
}

namespace {

// The twiddles of a range that the exceptions table names, each evaluated on
// its own.
void applyExceptions(int b, const TwiddleRange& range, Complex* to) {
    const int shift = kMaxLog2 - b;
    const int lowest = range.direction > 0 ? range.first : range.first - range.count + 1;
    const std::uint32_t from = static_cast<std::uint32_t>(lowest) << shift;
    const std::uint32_t past = static_cast<std::uint32_t>(lowest + range.count) << shift;
    const std::uint32_t* const end = kTwiddleExceptions + kTwiddleExceptionCount;
    for (const std::uint32_t* e = std::lower_bound(kTwiddleExceptions, end, from << 2);
         e != end && *e >> 2 < past; e++) {
        const std::uint32_t index = *e >> 2;
        if ((index & ((std::uint32_t{1} << shift) - 1)) == 0) {
            const int k = static_cast<int>(index >> shift);
            to[k - range.first] = exactTwiddle(k, b);
        }
    }
}

// The twiddles of a block: a 256th of those of the size, from 2^10 points up.
int twiddleBlock(int b) {
    constexpr int kGridPoints = 256;
    const int half = 1 << (b - 1);
    return half >= 2 * kGridPoints ? half / kGridPoints : 1;
}

// Evaluations in lanes, in batches: twiddle k[j] into *to[j].
constexpr int kBatch = 256;
struct Evaluations {
    static constexpr int kPadding = 8;
    int count = 0;
    int k[kBatch];
    Complex* to[kBatch];
    double angleHi[kBatch + kPadding], angleLo[kBatch + kPadding];
    double cosHi[kBatch + kPadding], cosLo[kBatch + kPadding];
    double sinHi[kBatch + kPadding], sinLo[kBatch + kPadding];

    void add(int twiddle, int b, Complex* where) {
        const DoubleDouble a = angleOf(twiddle, b);
        k[count] = twiddle;
        to[count] = where;
        angleHi[count] = a.hi;
        angleLo[count] = a.lo;
        count++;
    }
    void evaluate() {
        if (count == 0) {
            return;
        }
        const int padded = (count + kPadding - 1) / kPadding * kPadding;
        std::fill(angleHi + count, angleHi + padded, 0.0);
        std::fill(angleLo + count, angleLo + padded, 0.0);
        cosSinLanes(padded, angleHi, angleLo, cosHi, cosLo, sinHi, sinLo);
    }
    void write() const {
        for (int j = 0; j < count; j++) {
            *to[j] = {roundTwice({cosHi[j], cosLo[j]}), -roundTwice({sinHi[j], sinLo[j]})};
        }
    }
};

}  // namespace

int twiddlePieces(int b) {
    return b < 10 ? 1 : 64;
}

// From 2^10 points up a block is 2^(b - 9) twiddles, Q = 2^(b - 2) and the
// first octant 64 blocks. Piece 0: the blocks at 0, Q - block, Q and
// 2Q - block, and twiddles Q / 2 and 3Q / 2; piece p: block p of the first
// octant and its mirrors about Q and 2Q (see Block).
int twiddleRanges(int b, int piece, TwiddleRange* ranges) {
    const int half = 1 << (b - 1);
    if (b < 10) {
        ranges[0] = {0, half, 1};
        return 1;
    }
    const int step = twiddleBlock(b), q = half / 2;
    if (piece == 0) {
        ranges[0] = {0, step, 1};
        ranges[1] = {q - step, step, 1};
        ranges[2] = {q, step, 1};
        ranges[3] = {2 * q - step, step, 1};
        ranges[4] = {q / 2, 1, 1};
        ranges[5] = {3 * q / 2, 1, 1};
        return 6;
    }
    const int g = piece * step;
    ranges[0] = {g, step, 1};
    ranges[1] = {q - g, step, -1};
    ranges[2] = {q + g, step, 1};
    ranges[3] = {2 * q - g, step, -1};
    return 4;
}

// The evaluation is costly (about a quarter of a microsecond on its own,
// several times less in lanes); it gives only the grid, the first twiddle of
// each block, and the few twiddles that cannot be vouched for, about one in
// 150. Every other angle a is the rotation of the grid angle below it by d =
// a - g (exact: g is 0 or g <= a <= 2g), or one of its mirrors. The exceptions
// are applied last, to each twiddle of theirs, whichever way it was made.
void fillTwiddles(int b, int piece, Complex* const* to) {
    TwiddleRange ranges[kMaxTwiddleRanges];
    const int count = twiddleRanges(b, piece, ranges);
    const int step = twiddleBlock(b);
    const double scale = powerOfTwo(-(61 + b));
    Evaluations grid, doubtful;
    if (b < 10) {
        for (int k = 0; k < ranges[0].count; k++) {
            grid.add(k, b, to[0] + k);
        }
    } else {
        for (int r = 0; r < count; r++) {
            grid.add(ranges[r].first, b, to[r]);
        }
    }
    grid.evaluate();
    // Blocks: the first range of a piece with its mirrors, or the four blocks
    // of piece 0 each on its own. Rotations in ranges small enough that their
    // doubtful twiddles always fit; each block from its first twiddle, which
    // the grid's value then replaces.
    const bool mirrored = piece > 0;
    const int blocks = b < 10 ? 0 : mirrored ? 1 : 4;
    constexpr int kRange = kBatch / 8;
    int found[4 * kRange];
    for (int j = 0; j < blocks; j++) {
        const int g = ranges[j].first;
        Block block = {grid.cosHi[j], grid.cosLo[j], grid.sinHi[j], grid.sinLo[j], 0.0, {}};
        Destination out = {{to[j]}, {1}};
        const bool parked = g == 0;
        if (parked) {
            // Angles of many lengths: their differences from g = 0, the angles
            // themselves, parked in the block.
            for (int i = 0; i < step; i++) {
                const DoubleDouble a = angleOf(i, b);
                to[j][i] = {a.hi, a.lo};
            }
        } else {
            block.rounding = static_cast<double>(
                static_cast<std::int64_t>(angleUnits(g).lo - exactProduct(g).lo));
            block.along[0] = roundingAlong(g, 1, step);
        }
        if (mirrored) {
            for (int m = 1; m < 4; m++) {
                block.along[m] = roundingAlong(ranges[m].first, ranges[m].direction, step);
                out.to[m] = to[m];
                out.direction[m] = ranges[m].direction;
            }
        }
        for (int from = 0; from < step; from += kRange) {
            const int last = std::min(step, from + kRange);
            const int n = rotateTwiddles(block, scale, parked, mirrored, from, last, out, found);
            if (doubtful.count + n > kBatch) {
                doubtful.evaluate();
                doubtful.write();
                doubtful.count = 0;
            }
            for (int t = 0; t < n; t++) {
                const int m = found[t] >> 24, i = found[t] & 0xffffff;
                const int r = mirrored ? m : j;
                doubtful.add(ranges[r].first + ranges[r].direction * i, b,
                             to[r] + ranges[r].direction * i);
            }
        }
    }
    doubtful.evaluate();
    doubtful.write();
    grid.write();
    for (int r = 0; r < count; r++) {
        applyExceptions(b, ranges[r], to[r]);
    }
}

const Complex* const* twiddleTables(int b) {
    // levels[c] is written once, under the lock, before ready[b] is set for a
    // size whose sweeps read it; a call that finds ready[b] set reads without
    // the lock. The tables are never freed: a thread may still be transforming
    // while the process exits and runs its static destructors, so they hold
    // nothing with a destructor. Each allocation begins with the first level
    // written into it, so levels keeps every one reachable.
    static bool ready[kMaxLog2 + 1];
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    static const Complex* levels[kMaxLog2 + 1];
    if (readPublished(&ready[b])) {
        return levels;
    }
    const Lock lock(&mutex);
    // The tables serve every later call: built in the default environment,
    // whatever the caller's.
    const DefaultFloatEnvironment environment;
    if (!environment.set()) {
        return nullptr;
    }
    // A size builds every level it lacks, so the levels missing are b, b - 2,
    // ... down to lowest.
    int lowest = b + 2;
    std::size_t pairs = 0;
    for (int c = b; c >= 2 && levels[c] == nullptr; c -= 2) {
        lowest = c;
        pairs += std::size_t{1} << (c - 1);
    }
    if (pairs > 0) {
        Complex* table[kMaxLog2 + 1];
        table[b] = allocateTables(pairs);
        if (table[b] == nullptr) {
            return nullptr;
        }
        for (int c = b - 2; c >= lowest; c -= 2) {
            table[c] = table[c + 2] + (std::size_t{1} << (c + 1));
        }
        // Level b from the nearest larger one already built, a chunk at a
        // time, or filled a piece at a time; the levels below from level b,
        // each range while it is in the cache.
        int larger = b + 1;
        while (larger <= kMaxLog2 && levels[larger] == nullptr) {
            larger++;
        }
        const auto copyDown = [&](int lowestIndex, int count) {
            for (int c = b - 2; c >= lowest; c -= 2) {
                const int stride = 1 << (b - c);
                const int past = lowestIndex + count;
                for (int k = (lowestIndex + stride - 1) / stride * stride; k < past; k += stride) {
                    table[c][k >> (b - c)] = table[b][k];
                }
            }
        };
        const int half = 1 << (b - 1);
        if (larger <= kMaxLog2) {
            constexpr int kChunk = 4096;
            const int chunk = std::min(half, kChunk);
            for (int first = 0; first < half; first += chunk) {
                for (int k = first; k < first + chunk; k++) {
                    table[b][k] = levels[larger][static_cast<std::size_t>(k) << (larger - b)];
                }
                copyDown(first, chunk);
            }
        } else {
            for (int piece = 0; piece < twiddlePieces(b); piece++) {
                TwiddleRange ranges[kMaxTwiddleRanges];
                Complex* to[kMaxTwiddleRanges];
                const int count = twiddleRanges(b, piece, ranges);
                for (int r = 0; r < count; r++) {
                    to[r] = table[b] + ranges[r].first;
                }
                fillTwiddles(b, piece, to);
                for (int r = 0; r < count; r++) {
                    const TwiddleRange& range = ranges[r];
                    copyDown(range.direction > 0 ? range.first : range.first - range.count + 1,
                             range.count);
                }
            }
        }
        for (int c = b; c >= lowest; c -= 2) {
            levels[c] = table[c];
        }
    }
    publish(&ready[b], true);
    return levels;
}
