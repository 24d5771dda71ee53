// The transforms give x86-64's bits on every platform and build: digests of
// their bytes fixed here from x86-64, the exceptions table checked against
// libm where libm is the reference, inputs that expose a fused multiply-add,
// and callers in other floating-point environments.
#include <gtest/gtest.h>
#include <modifreq/fourier.h>

#include <algorithm>
#include <cfenv>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "../src/fourier/twiddles.h"
#include "test_support.h"

namespace {

// FNV-1a over the doubles' bytes in little-endian order, whatever the host's.
std::uint64_t digest(const Complex* v, int n) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (int i = 0; i < n; i++) {
        for (double d : {v[i].re, v[i].im}) {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            for (int byte = 0; byte < 8; byte++) {
                h = (h ^ ((bits >> (8 * byte)) & 0xffu)) * 0x100000001b3u;
            }
        }
    }
    return h;
}

bool sameBits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A fixed input of exact doubles, from an integer sequence: every platform
// builds the same bits. Values span many binades and both signs.
std::vector<Complex> fixedInput(int n) {
    std::vector<Complex> x(n);
    std::uint32_t s = 12345;
    const auto next = [&s] {
        s = s * 1103515245u + 12345u;
        const int mantissa = static_cast<int>(s >> 8) - (1 << 23);  // 24 bits, signed
        return std::ldexp(static_cast<double>(mantissa), static_cast<int>(s & 15) - 30);
    };
    for (Complex& c : x) {
        c.re = next();
        c.im = next();
    }
    return x;
}

// Digests of fft and ifft of fixedInput(2^b), b = 1 .. 17, on x86-64.
struct Expected {
    std::uint64_t forward, inverse;
};
constexpr Expected kExpected[18] = {
    {0, 0},
    {0x90f7d461860296d2u, 0xc17bafb717d0c332u},  // 2^1
    {0xa63be23adbe8dd8cu, 0x45788d52917bfe90u},  // 2^2
    {0x880c80e5ecfadc2cu, 0x3ecfb83298d5f8e0u},  // 2^3
    {0x4ee3cfd02795d5fcu, 0x029f6ddb1f2ae605u},  // 2^4
    {0x2ef3a0ba36639087u, 0x17b9c03232e5d85bu},  // 2^5
    {0x3fa1d7a7de5848e3u, 0x074ac5b0be573bdfu},  // 2^6
    {0xeb985ec7c3836eb9u, 0xd01a48f51edcecbdu},  // 2^7
    {0x7c88070e02b6844cu, 0x5d6245a4a5bdc729u},  // 2^8
    {0x4ffd606fb9da7719u, 0x87ae1f51b88854a8u},  // 2^9
    {0x69eaabf03ebff687u, 0x2514ca1392009d9bu},  // 2^10
    {0xda758e30cd9011ddu, 0x9f82c22910b1978du},  // 2^11
    {0xf1f16d103da1ee9fu, 0x6a0e5504b01d3f56u},  // 2^12
    {0xbd265fac99275784u, 0xe765ba4c136defadu},  // 2^13
    {0xb5515c942a069a8fu, 0xb76750600a02b27bu},  // 2^14
    {0xe93324c0515d01dfu, 0xb1df61f53361ef61u},  // 2^15
    {0xe96ea094ce1d742fu, 0x0fa37379519ef051u},  // 2^16
    {0x9c1432fe284a1498u, 0x10a67f49d1039d5cu},  // 2^17
};
// Digest of the 2^19 twiddles of 2^20 points, on x86-64.
constexpr std::uint64_t kTwiddles20 = 0xe2fd68f25c966c01u;

TEST(Digests, ForwardAndInverseOfEverySizeUpTo2To17AreX8664s) {
    for (int b = 1; b <= 17; b++) {
        const int n = 1 << b;
        const std::vector<Complex> x = fixedInput(n);
        std::vector<Complex> X(n), y(n);
        ASSERT_TRUE(fft(n, x.data(), X.data()));
        ASSERT_TRUE(ifft(n, y.data(), x.data()));
        const Expected got = {digest(X.data(), n), digest(y.data(), n)};
        EXPECT_EQ(got.forward, kExpected[b].forward) << "fft of 2^" << b;
        EXPECT_EQ(got.inverse, kExpected[b].inverse) << "ifft of 2^" << b;
    }
}

TEST(Digests, TwiddlesOf2To20AreX8664s) {
    const Complex* const* levels = twiddleTables(20);
    ASSERT_NE(levels, nullptr);
    const std::uint64_t got = digest(levels[20], 1 << 19);
    EXPECT_EQ(got, kTwiddles20);
}

// Twiddle k of 2^b has the angle of twiddle 2k of 2^(b+1), to the bit: k C
// rounded to 64 significant bits and doubled is 2k C rounded, and the angle is
// that over 2^(61+b). So a size's tables are every other twiddle of the next
// size's (twiddleTables copies them so, and the known-answer check takes the
// small sizes' from 2^13's). Every k below 2^22 and a spread of the rest up to
// 2^29, then the twiddles themselves at every size.
TEST(Twiddles, EachSizeIsEveryOtherTwiddleOfTheNext) {
    const auto doubled = [](AngleUnits a) { return AngleUnits{a.hi << 1 | a.lo >> 63, a.lo << 1}; };
    int wrong = 0;
    for (std::uint32_t j = 0; j < 1u << 23; j++) {
        const int k = j < 1u << 22 ? static_cast<int>(j) : static_cast<int>((j * 2654435761u) >> 3);
        const AngleUnits a = doubled(angleUnits(k)), b = angleUnits(2 * k);
        wrong += a.hi != b.hi || a.lo != b.lo;
    }
    EXPECT_EQ(wrong, 0);
    for (int b = 1; b < 30; b++) {
        const int half = 1 << (b - 1);
        for (int k = 0; k < half; k += std::max(1, half / 512)) {
            const Complex w = exactTwiddle(k, b), v = exactTwiddle(2 * k, b + 1);
            ASSERT_TRUE(sameBits(w.re, v.re) && sameBits(w.im, v.im)) << "2^" << b << " k=" << k;
        }
    }
    // The tables this process holds, whichever size built them first.
    for (int b = 2; b <= 17; b++) {
        const Complex* const* levels = twiddleTables(b);
        ASSERT_NE(levels, nullptr);
        for (int k = 0; k < 1 << (b - 1); k++) {
            const Complex w = exactTwiddle(k, b);
            ASSERT_TRUE(sameBits(levels[b][k].re, w.re) && sameBits(levels[b][k].im, w.im))
                << "2^" << b << " k=" << k;
        }
    }
}

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
// Whether long double arithmetic has its 64 bits here: valgrind runs it at
// double precision, where libm's reference cannot be had.
bool extendedLongDouble() {
    volatile long double one = 1.0L, tiny = 0x1p-60L;
    return one + tiny != one;
}
#endif

// Each exception is needed (the evaluation gives the double next to it) and
// in order; where this is the reference platform, it is libm's value.
TEST(Exceptions, EachIsLibmsValueOneStepFromTheEvaluatedOne) {
    ASSERT_GT(kTwiddleExceptionCount, 0);
    std::fesetenv(FE_DFL_ENV);  // libm's reference in the x87 unit's default state
    for (int i = 0; i < kTwiddleExceptionCount; i++) {
        const std::uint32_t e = kTwiddleExceptions[i];
        ASSERT_TRUE(i == 0 || kTwiddleExceptions[i - 1] >> 1 < e >> 1) << i;
        const int index = static_cast<int>(e >> 2);
        const bool sine = (e & 2) != 0;
        ASSERT_LT(index, 1 << 29);
        // The smallest size that has this angle, as a twiddle of its own.
        int b = 30, k = index;
        while (b > 1 && k % 2 == 0 && k != 0) {
            k /= 2;
            b--;
        }
        const Complex evaluated = evaluatedTwiddle(k, b);
        const Complex exact = exactTwiddle(k, b);
        const double v = sine ? -evaluated.im : evaluated.re;
        const double w = sine ? -exact.im : exact.re;
        EXPECT_TRUE(sameBits(w, std::nextafter(v, (e & 1) != 0 ? 2.0 : -2.0))) << "exception " << i;
#if defined(__x86_64__) && LDBL_MANT_DIG == 64
        if (!extendedLongDouble()) {
            continue;
        }
        const long double a = k * 6.283185307179586477L * (1.0L / (1 << b));
        EXPECT_TRUE(sameBits(w, static_cast<double>(sine ? std::sin(a) : std::cos(a))))
            << "exception " << i;
#endif
    }
}

// The table is the one tools/twiddle_exceptions finds over every twiddle of
// 2^30 points (`make test-twiddles` finds it again): the test above proves
// each entry needed and libm's, this that none is missing. Its count and
// digest, of the entries' bytes in little-endian order.
TEST(Exceptions, AreAllThoseFoundOverEveryTwiddleOf2To30) {
    EXPECT_EQ(kTwiddleExceptionCount, 12127);
    std::uint64_t h = 0xcbf29ce484222325u;
    for (int i = 0; i < kTwiddleExceptionCount; i++) {
        for (int byte = 0; byte < 4; byte++) {
            h = (h ^ ((kTwiddleExceptions[i] >> (8 * byte)) & 0xffu)) * 0x100000001b3u;
        }
    }
    EXPECT_EQ(h, 0xb5ce84f198accd08u);
}

#if defined(__x86_64__) && LDBL_MANT_DIG == 64
// The tables of 2^20, entry by entry, against libm's long double cosine and
// sine; `make test-twiddles` does every size up to 2^30.
TEST(Exceptions, TablesOf2To20AreLibmsValues) {
    if (!extendedLongDouble()) {
        GTEST_SKIP() << "long double runs at double precision here (valgrind?)";
    }
    const Complex* const* levels = twiddleTables(20);
    ASSERT_NE(levels, nullptr);
    std::fesetenv(FE_DFL_ENV);  // as above
    int wrong = 0;
    for (int k = 0; k < 1 << 19; k++) {
        const long double a = k * 6.283185307179586477L * (1.0L / (1 << 20));
        const Complex w = levels[20][k];
        wrong += !sameBits(w.re, static_cast<double>(std::cos(a))) ||
                 !sameBits(w.im, -static_cast<double>(std::sin(a)));
    }
    EXPECT_EQ(wrong, 0);
}
#endif

// One non-zero pair whose products in a butterfly cancel but for their
// rounding errors: a fused multiply-add (one rounding instead of two) changes
// the bits. Each case at 4 and 8 points does change under GCC -O3
// -march=native -ffp-contract=fast; 2 points have no products and check the
// sums alone.
TEST(FusedMultiplyAdd, InputsThatExposeItGiveTheUnfusedBytes) {
    struct Case {
        int n, position;
        Complex value;
        std::uint64_t forward, inverse;
    };
    // 0x1.d9cceba3f91f9p-66 is within an ulp of the other part times minus
    // the cosine of the 4-point angle.
    const Case cases[] = {
        {2, 1, {0x1.8p-62, 0x1.8000000004p-62}, 0xe6cfe73bf5582785u, 0x42b69d1dc6f4c285u},
        {4,
         1,
         {0x1.0000000000004p+0, 0x1.d9cceba3f91f9p-66},
         0x414b2da522799065u,
         0xe5edbd198a84ce25u},
        {4,
         1,
         {0x1.d9cceba3f91f8p-66, 0x1.0000000000004p+0},
         0xe8c2f82262f6b595u,
         0x49966e67ed0797d5u},
        {4,
         3,
         {0x1.0000000000004p+0, 0x1.d9cceba3f91f9p-66},
         0xee4be61a741a2065u,
         0x406e1dbbc9490b25u},
        {8,
         1,
         {0x1.0000000000004p+0, 0x1.d9cceba3f91f9p-66},
         0x6bffdc75d4ab8c45u,
         0x6540d04c72189e45u},
        {8, 1, {0x1.8p-62, 0x1.8000000004p-62}, 0x5cf9ff309c461c85u, 0x9975a2cfcc1d221du},
    };
    for (const Case& c : cases) {
        std::vector<Complex> x(c.n, Complex{0.0, 0.0}), X(c.n), y(c.n);
        x[c.position] = c.value;
        ASSERT_TRUE(fft(c.n, x.data(), X.data()));
        ASSERT_TRUE(ifft(c.n, y.data(), x.data()));
        EXPECT_EQ(digest(X.data(), c.n), c.forward) << c.n << " points, pair at " << c.position;
        EXPECT_EQ(digest(y.data(), c.n), c.inverse) << c.n << " points, pair at " << c.position;
    }
}

// The caller's floating-point environment as the registers hold it, control
// and status bits alike: what a transform must give back unchanged.
struct RawEnvironment {
    std::uint64_t control, status;
    bool operator==(const RawEnvironment&) const = default;
};

#if defined(__SSE2__)
RawEnvironment readEnvironment() {
    const std::uint64_t mxcsr = __builtin_ia32_stmxcsr();
    return {mxcsr, 0};
}

// Bits of x86's MXCSR set: flush-to-zero (15), denormals-are-zero (6), the
// rounding control (13-14), the inexact exception's mask (12) cleared.
void setMxcsr(unsigned set, unsigned clear = 0) {
    __builtin_ia32_ldmxcsr((__builtin_ia32_stmxcsr() | set) & ~clear);
}
#elif defined(__aarch64__)
RawEnvironment readEnvironment() {
    std::uint64_t fpcr, fpsr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    __asm__ volatile("mrs %0, fpsr" : "=r"(fpsr));
    return {fpcr, fpsr};
}

// Sets FPCR bits; false when the processor keeps them clear (FIZ and AH
// exist only with FEAT_AFP).
bool setFpcr(std::uint64_t bits) {
    std::uint64_t fpcr;
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    fpcr |= bits;
    __asm__ volatile("msr fpcr, %0" : : "r"(fpcr));
    __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
    return (fpcr & bits) == bits;
}
#elif defined(__arm__) && defined(__ARM_FP)
RawEnvironment readEnvironment() {
    std::uint32_t fpscr;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    return {fpscr, 0};
}

bool setFpscr(std::uint32_t bits) {
    std::uint32_t fpscr;
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    fpscr |= bits;
    __asm__ volatile("vmsr fpscr, %0" : : "r"(fpscr));
    __asm__ volatile("vmrs %0, fpscr" : "=r"(fpscr));
    return (fpscr & bits) == bits;
}
#else
RawEnvironment readEnvironment() {
    return {static_cast<std::uint64_t>(std::fegetround()),
            static_cast<std::uint64_t>(std::fetestexcept(FE_ALL_EXCEPT))};
}
#endif

// fixedInput(n) scaled down near the smallest normal doubles: the twiddles'
// products and the inverse's division give subnormals, which flush-to-zero
// and denormals-are-zero would turn into zeros.
std::vector<Complex> subnormalInput(int n) {
    std::vector<Complex> x = fixedInput(n);
    for (Complex& c : x) {
        c = {std::ldexp(c.re, -1030), std::ldexp(c.im, -1030)};
    }
    return x;
}

// The inputs of allResults: fixedInput and subnormalInput of 2 (no products),
// 16 and 1024 points, each also at the odd positions of an array of 2n + 1
// pairs for fft_rec's strided form. Made before the environment is changed:
// only the transforms and integer code run in it.
struct Inputs {
    std::vector<std::vector<Complex>> plain, strided;
};

Inputs environmentInputs() {
    Inputs inputs;
    for (const int n : {2, 16, 1024}) {
        for (const std::vector<Complex>& x : {fixedInput(n), subnormalInput(n)}) {
            std::vector<Complex> in(2 * n + 1, Complex{0.0, 0.0});
            for (int j = 0; j < n; j++) {
                in[1 + 2 * j] = x[j];
            }
            inputs.plain.push_back(x);
            inputs.strided.push_back(in);
        }
    }
    return inputs;
}

// Every transform's results on the inputs, digested: fft, ifft, fft_rec in
// place and strided. Empty if a call failed.
std::vector<std::uint64_t> allResults(const Inputs& inputs) {
    std::vector<std::uint64_t> digests;
    for (std::size_t i = 0; i < inputs.plain.size(); i++) {
        const std::vector<Complex>& x = inputs.plain[i];
        const int n = static_cast<int>(x.size());
        std::vector<Complex> X(n), y(n), strided(2 * n + 1);
        if (!fft(n, x.data(), X.data()) || !ifft(n, y.data(), x.data()) ||
            !fft_rec(n, 1, 2, inputs.strided[i].data(), strided.data(), nullptr)) {
            return {};
        }
        digests.push_back(digest(X.data(), n));
        digests.push_back(digest(y.data(), n));
        digests.push_back(digest(strided.data(), 2 * n + 1));
        if (!fft_rec(n, 0, 1, x.data(), X.data(), nullptr)) {
            return {};
        }
        digests.push_back(digest(X.data(), n));
    }
    return digests;
}

// A caller whose environment is not the default one (another rounding mode,
// flush-to-zero, denormals-are-zero, a trapped exception) gets the default
// environment's bytes, and its own environment back as it was, its status
// flags included.
TEST(Environment, OtherOnesGetTheDefaultBytesAndTheirOwnBack) {
    if (underValgrind()) {
        GTEST_SKIP() << "valgrind keeps no rounding mode or flush-to-zero: it rounds to nearest";
    }
    const Inputs inputs = environmentInputs();
    const std::vector<std::uint64_t> expected = allResults(inputs);
    ASSERT_FALSE(expected.empty());
    struct Mode {
        const char* name;
        bool (*set)();  // false where the processor cannot be put in that mode
    };
    std::vector<Mode> modes = {
        {"upward", [] { return std::fesetround(FE_UPWARD) == 0; }},
        {"downward", [] { return std::fesetround(FE_DOWNWARD) == 0; }},
        {"toward zero", [] { return std::fesetround(FE_TOWARDZERO) == 0; }},
    };
#if defined(__SSE2__)
    modes.push_back({"flush-to-zero", [] { return setMxcsr(0x8000), true; }});
    modes.push_back({"denormals-are-zero", [] { return setMxcsr(0x0040), true; }});
    modes.push_back(
        {"flush-to-zero and denormals-are-zero, upward", [] { return setMxcsr(0xc040), true; }});
    modes.push_back({"MXCSR upward only", [] { return setMxcsr(0x4000), true; }});
    modes.push_back({"inexact trapped", [] { return setMxcsr(0, 0x1000), true; }});
#elif defined(__aarch64__)
    modes.push_back({"FZ", [] { return setFpcr(std::uint64_t{1} << 24); }});
    modes.push_back({"FIZ", [] { return setFpcr(1); }});
    modes.push_back({"AH", [] { return setFpcr(2); }});
    modes.push_back({"default NaN", [] { return setFpcr(std::uint64_t{1} << 25); }});
#elif defined(__arm__) && defined(__ARM_FP)
    modes.push_back({"FZ", [] { return setFpscr(1u << 24); }});
    modes.push_back({"FZ, upward", [] { return setFpscr(1u << 24 | 1u << 22); }});
#endif
    for (const Mode& mode : modes) {
        // A status flag of the caller's own, which must survive the calls.
        std::feraiseexcept(FE_DIVBYZERO);
        if (!mode.set()) {
            std::fesetenv(FE_DFL_ENV);
            std::printf("%s: not on this processor\n", mode.name);
            continue;
        }
        const RawEnvironment before = readEnvironment();
        const std::vector<std::uint64_t> got = allResults(inputs);
        const RawEnvironment after = readEnvironment();
        std::fesetenv(FE_DFL_ENV);
        EXPECT_TRUE(got == expected) << mode.name << (got.empty() ? ": a call failed" : "");
        EXPECT_TRUE(after == before)
            << mode.name << std::hex << ": control " << before.control << " became "
            << after.control << ", status " << before.status << " became " << after.status;
    }
    // The default environment's results as before, its flags left as the
    // arithmetic raised them (x86 only: qemu-user's vector arithmetic raises
    // no flags).
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_TRUE(allResults(inputs) == expected);
#if defined(__SSE2__)
    EXPECT_NE(std::fetestexcept(FE_INEXACT), 0);
#endif
}

// The tables are kept for every later call, so a caller of twiddleTables in
// another rounding mode must not leave its rounding in them: 2^21, built
// rounding upward, holds x86-64's bytes, those of the default environment (the
// digest of its 2^20 twiddles, as each evaluated on its own gives them there).
// Larger than any other test here builds: a size is otherwise copied from a
// larger one's table, with no arithmetic.
TEST(Environment, TablesBuiltRoundingUpwardAreTheDefaultOnes) {
    if (underValgrind()) {
        GTEST_SKIP() << "valgrind keeps no rounding mode: it rounds to nearest";
    }
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    const Complex* const* levels = twiddleTables(21);
    std::fesetenv(FE_DFL_ENV);
    ASSERT_NE(levels, nullptr);
    EXPECT_EQ(digest(levels[21], 1 << 20), 0x1fec3206ed6b68f3u);
}

}  // namespace
