#include "twiddles.h"

#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>

#include "dispatch.h"

namespace {

// 2 pi rounded to the 64-bit mantissa of long double.
constexpr long double kTwoPi = 6.283185307179586477L;
constexpr int kMaxLog2 = 30;  // largest power of two an int holds

// Twiddle k of size N is (cos, sin) of this angle, k * kTwoPi / N in long
// double, each rounded to double. Scaling k and N by the same power of two s
// leaves the angle exactly as it was (k * s * kTwoPi rounds to s times the
// rounded k * kTwoPi), so every other twiddle of size 2n is the twiddle of size
// n. N is a power of two, so multiplying by its reciprocal is the division.
long double angleOf(int k, long double reciprocalOfN) {
    return k * kTwoPi * reciprocalOfN;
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
KERNEL void twoSum(double a, double b, double* s, double* e) {
    *s = a + b;
    const double bb = *s - a;
    *e = (a - (*s - bb)) + (b - bb);
}

// Bound on the distance between a rotated value below and libm's result for
// the same angle, relative to s = |x| + |y d|: the grid values and libm's
// result are within one unit in the last place of long double (2^-63
// relative), 2^-62 s together; the double arithmetic adds under 2^-63 s, most
// of it the rounding of u (relative 2^-51, |u| < 2^-13.6). 2^-61 s is more
// than their sum.
constexpr double kRotationMargin = 0x1p-61;

// The double nearest to x + y d - x u - y v, with x = xh + xl and y = yh + yl
// exact long doubles, d = dh + dl, u = 1 - cos d and v = d - sin d: the
// rotation of a grid value by d. NaN when a double rounding boundary lies
// within the margin, so that libm's result might round to the other side.
// x + yh dh is kept exactly as a double-double (Dekker's product, two-sum);
// the other terms are below 2^-13 |x| + 2^-52 |y d| and need no more than
// plain double arithmetic.
KERNEL double rotate(double xh, double xl, double yh, double yl, double dh, double dl, double u,
                     double v) {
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

// Replaces each d = w[k].re + w[k].im, k < count, by the twiddle W of angle
// g + d, or NaNs (see rotate), where cos g = ch + cl and sin g = sh + sl.
KERNEL void rotateAllKernel(Complex* w, int count, double ch, double cl, double sh, double sl) {
    for (int k = 0; k < count; k++) {
        const double dh = w[k].re, dl = w[k].im;
        const double d2 = dh * dh;
        const double u = d2 * (0.5 - d2 * (1.0 / 24 - d2 * (1.0 / 720 - d2 / 40320)));
        const double v = dh * d2 * (1.0 / 6 - d2 * (1.0 / 120 - d2 * (1.0 / 5040 - d2 / 362880)));
        // cos(g + d) = cg - sg d - cg u + sg v; sin(g + d) = sg + cg d - sg u - cg v.
        w[k] = {rotate(ch, cl, -sh, -sl, dh, dl, u, v), -rotate(sh, sl, ch, cl, dh, dl, u, v)};
    }
}

MODIFREQ_DISPATCHED(rotateAll, rotateAllKernel,
                    (Complex * w, int count, double ch, double cl, double sh, double sl),
                    (w, count, ch, cl, sh, sl))

// Fills w[k] = (cos, -sin) of the angle of twiddle k rounded to double, k < N/2:
// W^k = e^(-i angle), the factor the butterflies multiply by. A libm call costs
// 100 to 250 ns, so libm evaluates only a grid of 256 angles g; every other
// angle a is the rotation of the grid angle below it by d = a - g (exact: g is
// 0 or g <= a <= 2g), with 1 - cos d and d - sin d from their Taylor series
// (|d| < pi / 256: the first terms left out are below 2^-80). Where rotate
// cannot vouch for the rounding, about one value in 150, libm is called.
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
        // d = dh + dl exactly, parked in w[k] for the rotation; two loops, so
        // that each long double result goes through memory only once.
        for (int k = g + 1; k < g + step; k++) {
            w[k].re = static_cast<double>(angleOf(k, reciprocalOfN) - ga);
        }
        for (int k = g + 1; k < g + step; k++) {
            w[k].im = static_cast<double>(angleOf(k, reciprocalOfN) - ga - w[k].re);
        }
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

struct Release {
    void operator()(Complex* p) const { std::free(p); }
};
using TableMemory = std::unique_ptr<Complex, Release>;

// Room for the given number of pairs, null if memory runs out. From a
// megabyte up it is aligned to 2 MiB and offered transparent huge pages: the
// first call of a size then takes one page fault where it took hundreds.
// Where the kernel offers none, the advice changes nothing.
TableMemory allocateTables(std::size_t pairs) {
    constexpr std::size_t kHugePage = std::size_t{2} << 20;
    const std::size_t bytes = pairs * sizeof(Complex);
    if (bytes < kHugePage / 2) {
        return TableMemory(static_cast<Complex*>(std::malloc(bytes)));
    }
    const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    TableMemory memory(static_cast<Complex*>(std::aligned_alloc(kHugePage, rounded)));
#ifdef MADV_HUGEPAGE
    if (memory != nullptr) {
        madvise(memory.get(), rounded, MADV_HUGEPAGE);
    }
#endif
    return memory;
}

}  // namespace

const Complex* const* twiddleTables(int b) {
    // levels[c] is written once, under the lock, before ready[b] is set for a
    // size whose sweeps read it; a call that finds ready[b] set reads without
    // the lock.
    static std::atomic<bool> ready[kMaxLog2 + 1];
    static std::mutex mutex;
    static TableMemory memory[kMaxLog2 + 1];  // the levels first built for size b
    static const Complex* levels[kMaxLog2 + 1];
    if (ready[b].load(std::memory_order_acquire)) {
        return levels;
    }
    const std::lock_guard<std::mutex> lock(mutex);
    std::size_t pairs = 0;
    for (int c = b; c >= 2; c -= 2) {
        pairs += levels[c] == nullptr ? std::size_t{1} << (c - 1) : 0;
    }
    if (pairs > 0) {
        memory[b] = allocateTables(pairs);
        if (memory[b] == nullptr) {
            return nullptr;
        }
    }
    Complex* next = memory[b].get();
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
            fillTwiddles(1 << c, table);
        }
        levels[c] = table;
    }
    ready[b].store(true, std::memory_order_release);
    return levels;
}
