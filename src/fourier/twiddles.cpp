#include "twiddles.h"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "dispatch.h"
#include "exact_source.h"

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

// An unevaluated sum hi + lo of two doubles, |lo| <= half an ulp of hi: about
// 106 significant bits.
struct DoubleDouble {
    double hi, lo;
};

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
DoubleDouble twoSum(double a, double b) {
    const double s = a + b;
    const double bb = s - a;
    return {s, (a - (s - bb)) + (b - bb)};
}

// The same for |a| >= |b| (Dekker).
DoubleDouble fastTwoSum(double a, double b) {
    const double s = a + b;
    return {s, b - (s - a)};
}

// Veltkamp's split, then Dekker's product: p + e = a * b exactly, with no
// fused multiply-add.
DoubleDouble twoProduct(double a, double b) {
    const double ca = 134217729.0 * a, cb = 134217729.0 * b;  // 2^27 + 1
    const double ah = ca - (ca - a), al = a - ah;
    const double bh = cb - (cb - b), bl = b - bh;
    const double p = a * b;
    return {p, ((ah * bh - p) + ah * bl + al * bh) + al * bl};
}

DoubleDouble multiply(DoubleDouble x, DoubleDouble y) {
    const DoubleDouble p = twoProduct(x.hi, y.hi);
    return fastTwoSum(p.hi, p.lo + (x.hi * y.lo + x.lo * y.hi));
}

DoubleDouble add(DoubleDouble x, DoubleDouble y) {
    const DoubleDouble s = twoSum(x.hi, y.hi);
    return fastTwoSum(s.hi, s.lo + (x.lo + y.lo));
}

DoubleDouble negate(DoubleDouble x) {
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
DoubleDouble series(const DoubleDouble* terms, DoubleDouble r2) {
    double tail = terms[14].hi;
    for (int n = 14; n >= 9; n--) {
        tail = terms[n - 1].hi + r2.hi * tail;
    }
    DoubleDouble sum = {tail, 0.0};
    for (int n = 8; n >= 1; n--) {
        sum = add(terms[n - 1], multiply(r2, sum));
    }
    return add({1.0, 0.0}, multiply(r2, sum));
}

// cos a and sin a for 0 <= a < pi, relative error about 2^-100: a is taken
// to r = a - j pi / 2, |r| <= pi / 4, and the Taylor series of r are summed
// by Horner's rule up to r^31 / 31!, below 2^-110 of the sum.
void cosSin(DoubleDouble a, DoubleDouble* c, DoubleDouble* s) {
    const int j = static_cast<int>(a.hi / kHalfPi[0] + 0.5);
    // a.hi - j kHalfPi[0] is exact (Sterbenz: both within a factor of two);
    // the rest is summed in double-double.
    const double head = a.hi - j * kHalfPi[0];
    const DoubleDouble tail = twoSum(a.lo, -j * kHalfPi[1]);
    const DoubleDouble sum = twoSum(head, tail.hi);
    const DoubleDouble r = fastTwoSum(sum.hi, sum.lo + (tail.lo - j * kHalfPi[2]));
    const DoubleDouble r2 = multiply(r, r);
    const DoubleDouble cosine = series(kCosineTerms, r2);
    const DoubleDouble sine = multiply(r, series(kSineTerms, r2));
    switch (j) {
        case 0:
            *c = cosine, *s = sine;
            break;
        case 1:
            *c = negate(sine), *s = cosine;
            break;
        default:
            *c = negate(cosine), *s = negate(sine);
            break;
    }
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
    int e;
    const double m = std::ldexp(std::frexp(h, &e), 53);  // h = m 2^(e-53), 2^52 <= m < 2^53
    // The 64-bit rounding of h + l, in units of its last place, relative to m
    // scaled to those units: RNE of t = l / ulp, whose parity is the whole's.
    const auto nearestEven = [](double t) {
        const double down = std::floor(t);
        const double rest = t - down;
        const bool odd = (static_cast<std::int64_t>(down) & 1) != 0;
        return rest > 0.5 || (rest == 0.5 && odd) ? down + 1.0 : down;
    };
    double result = h;
    if (m == 0x1p52 && l < 0.0) {
        // Below a power of two the last places are half as large. At least
        // 2^10 of 2^11 of them below h rounds to h's predecessor (a tie is
        // h, which is even).
        if (nearestEven(std::ldexp(l, 65 - e)) < -1024.0) {
            result = std::ldexp(0x1p53 - 1.0, e - 54);
        }
    } else {
        // |l| is at most half an ulp of h: only an exact tie of the 64-bit
        // value, 2^10 of its last places away, can move the double, to even.
        const double t = nearestEven(std::ldexp(l, 64 - e));
        const bool odd = (static_cast<std::int64_t>(m) & 1) != 0;
        if (odd && (t == 1024.0 || t == -1024.0)) {
            result = std::ldexp(m + (t > 0.0 ? 1.0 : -1.0), e - 53);
        }
    }
    return negative ? -result : result;
}

DoubleDouble angleOf(int k, int b) {
    return toDoubleDouble(angleUnits(k), 61 + b);
}

#define KERNEL MODIFREQ_KERNEL

// hi + lo = a, each half with at most 26 significant bits, so that products of
// halves are exact (Veltkamp's split).
KERNEL void split(double a, double* hi, double* lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    *hi = c - (c - a);
    *lo = a - *hi;
}

// s + e = a + b exactly (Knuth's two-sum).
KERNEL void twoSumKernel(double a, double b, double* s, double* e) {
    *s = a + b;
    const double bb = *s - a;
    *e = (a - (*s - bb)) + (b - bb);
}

// Bound on the distance between a rotated value below and libm's result for
// the same angle, relative to s = |x| + |y d|: libm's result is within one
// unit in the last place of long double (2^-63 relative), the grid values
// within 2^-99; the double arithmetic adds under 2^-63 s, most of it the
// rounding of u (relative 2^-51, |u| < 2^-13.6). 2^-61 s is more than their
// sum.
constexpr double kRotationMargin = 0x1p-61;

// Sets *r to the double nearest to x + y d - x u - y v, with x = xh + xl and
// y = yh + yl the grid value, d = dh + dl, u = 1 - cos d and v = d - sin d:
// the rotation of a grid value by d. False when a double rounding boundary
// lies within the margin, so that libm's result might round to the other
// side. x + yh dh is kept exactly as a double-double (Dekker's product,
// two-sum); the other terms are below 2^-13 |x| + 2^-52 |y d| and need no
// more than plain double arithmetic.
KERNEL bool rotate(double xh, double xl, double yh, double yl, double dh, double dl, double u,
                   double v, double* r) {
    double yhh, yhl, dhh, dhl;
    split(yh, &yhh, &yhl);
    split(dh, &dhh, &dhl);
    const double p = yh * dh;
    const double pe = ((yhh * dhh - p) + yhh * dhl + yhl * dhh) + yhl * dhl;
    double s, se;
    twoSumKernel(xh, p, &s, &se);
    const double low = se + xl + (pe + yh * dl + yl * dh) - xh * u - yh * v;
    double hi, lo;
    twoSumKernel(s, low, &hi, &lo);
    const double margin = kRotationMargin * (std::fabs(xh) + std::fabs(p));
    *r = hi + (lo - margin);
    return *r == hi + (lo + margin);
}

// Replaces each d = w[k].re + w[k].im, k < count, by the twiddle W of angle
// g + d, where cos g = ch + cl and sin g = sh + sl, and sets unsure[k] where
// rotate cannot vouch for either part.
KERNEL void rotateAllKernel(Complex* w, unsigned char* unsure, int count, double ch, double cl,
                            double sh, double sl) {
    for (int k = 0; k < count; k++) {
        const double dh = w[k].re, dl = w[k].im;
        const double d2 = dh * dh;
        const double u = d2 * (0.5 - d2 * (1.0 / 24 - d2 * (1.0 / 720 - d2 / 40320)));
        const double v = dh * d2 * (1.0 / 6 - d2 * (1.0 / 120 - d2 * (1.0 / 5040 - d2 / 362880)));
        // cos(g + d) = cg - sg d - cg u + sg v; sin(g + d) = sg + cg d - sg u - cg v.
        double c, s;
        const bool sureOfCos = rotate(ch, cl, -sh, -sl, dh, dl, u, v, &c);
        const bool sureOfSin = rotate(sh, sl, ch, cl, dh, dl, u, v, &s);
        w[k] = {c, -s};
        unsure[k] = static_cast<unsigned char>(!(sureOfCos && sureOfSin));
    }
}

MODIFREQ_DISPATCHED(rotateAll, rotateAllKernel,
                    (Complex * w, unsigned char* unsure, int count, double ch, double cl, double sh,
                     double sl),
                    (w, unsure, count, ch, cl, sh, sl))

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

}  // namespace

// Written by tools/twiddle_exceptions.cpp; sorted by index, then part.
const std::uint32_t kTwiddleExceptions[] = {
#include "twiddle_exceptions.inc"
};
const int kTwiddleExceptionCount = sizeof kTwiddleExceptions / sizeof kTwiddleExceptions[0];

AngleUnits angleUnits(int k) {
    // k * mantissa in 32-bit pieces: no 128-bit type on every target.
    const std::uint64_t kk = static_cast<std::uint32_t>(k);
    const std::uint64_t low = kk * (kTwoPiMantissa & 0xffffffffu);
    const std::uint64_t high = kk * (kTwoPiMantissa >> 32);
    AngleUnits p = {high >> 32, low + (high << 32)};
    p.hi += p.lo < low ? 1 : 0;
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

int twiddleBlock(int b) {
    constexpr int kGridPoints = 256;
    const int half = 1 << (b - 1);
    return half >= 2 * kGridPoints ? half / kGridPoints : 1;
}

// The evaluation costs about a quarter of a microsecond; it gives only a grid
// of 256 angles g, the first of each block, and the few twiddles rotate
// cannot vouch for, about one in 150. Every other angle a is the rotation of
// the grid angle below it by d = a - g (exact: g is 0 or g <= a <= 2g), with
// 1 - cos d and d - sin d from their Taylor series (|d| < pi / 256: the first
// terms left out are below 2^-80).
bool fillTwiddles(int b, int first, int last, Complex* w) {
    const int step = twiddleBlock(b);
    const std::unique_ptr<unsigned char[]> unsure(new (std::nothrow) unsigned char[step]);
    if (unsure == nullptr) {
        return false;
    }
    for (int g = first; g < last; g += step) {
        Complex* const block = w + (g - first);
        DoubleDouble cg, sg;
        cosSin(angleOf(g, b), &cg, &sg);
        block[0] = twiddleOf(g, b, cg, sg);
        const AngleUnits ga = angleUnits(g);
        for (int i = 1; i < step; i++) {
            // d = a - g exactly, parked in the block for the rotation: below
            // 2^94 units, with at most 94 significant bits.
            const AngleUnits ka = angleUnits(g + i);
            const AngleUnits d = {ka.hi - ga.hi - (ka.lo < ga.lo ? 1 : 0), ka.lo - ga.lo};
            const DoubleDouble dd = toDoubleDouble(d, 61 + b);
            block[i] = {dd.hi, dd.lo};
        }
        rotateAll(block + 1, unsure.get(), step - 1, cg.hi, cg.lo, sg.hi, sg.lo);
        for (int i = 1; i < step; i++) {
            if (unsure[i - 1] != 0) {
                block[i] = exactTwiddle(g + i, b);
            }
        }
    }
    return true;
}

const Complex* const* twiddleTables(int b) {
    // levels[c] is written once, under the lock, before ready[b] is set for a
    // size whose sweeps read it; a call that finds ready[b] set reads without
    // the lock. The tables are never freed: a thread may still be transforming
    // while the process exits and runs its static destructors, so they hold
    // nothing with a destructor. Each allocation begins with the first level
    // written into it, so levels keeps every one reachable.
    static std::atomic<bool> ready[kMaxLog2 + 1];
    static std::mutex mutex;
    static const Complex* levels[kMaxLog2 + 1];
    if (ready[b].load(std::memory_order_acquire)) {
        return levels;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    std::size_t pairs = 0;
    for (int c = b; c >= 2; c -= 2) {
        pairs += levels[c] == nullptr ? std::size_t{1} << (c - 1) : 0;
    }
    Complex* next = nullptr;
    if (pairs > 0) {
        next = allocateTables(pairs);
        if (next == nullptr) {
            return nullptr;
        }
    }
    for (int c = b; c >= 2; c -= 2) {
        if (levels[c] != nullptr) {
            continue;
        }
        const int half = 1 << (c - 1);
        Complex* const table = next;
        next += half;
        int larger = c + 1;
        while (larger <= kMaxLog2 && levels[larger] == nullptr) {
            larger++;
        }
        if (larger <= kMaxLog2) {
            for (int k = 0; k < half; k++) {
                table[k] = levels[larger][k << (larger - c)];
            }
        } else {
            if (!fillTwiddles(c, 0, half, table)) {
                return nullptr;
            }
        }
        levels[c] = table;
    }
    ready[b].store(true, std::memory_order_release);
    return levels;
}
