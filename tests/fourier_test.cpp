#include <gtest/gtest.h>
#include <malloc.h>
#include <modifreq/fourier.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../src/fourier/self_check.h"
#include "fourier_reference.h"

// While set, aligned_alloc fails as it does when memory runs out: this
// program's own definition takes the place of the C library's for the unit's
// calls too. memalign serves it otherwise, the allocator that the sanitizers
// and valgrind follow.
std::atomic<bool> alignedAllocFails{false};

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
    if (alignedAllocFails.load()) {
        errno = ENOMEM;
        return nullptr;
    }
    return memalign(alignment, size);
}

namespace {

// The largest transform a test runs: builds that run the tests under an
// emulator, where long double arithmetic is slow, set a smaller one.
#ifndef MODIFREQ_LARGEST_TEST_SIZE
#define MODIFREQ_LARGEST_TEST_SIZE (1 << 23)
#endif

int upTo(int n) {
    return std::min(n, MODIFREQ_LARGEST_TEST_SIZE);
}

// The unit's processor paths all give the same bytes; ctest runs these tests
// once per path, naming it in MODIFREQ_FOURIER_PATH (the few no path changes
// once, without it: see tests/CMakeLists.txt). A path this processor lacks is
// skipped, and says so: the unit would silently run a plainer one.
class ProcessorPath : public testing::Environment {
  public:
    void SetUp() override {
        const char* const path = std::getenv("MODIFREQ_FOURIER_PATH");
        if (path == nullptr) {
            return;
        }
        const std::string name = path;
#if defined(__x86_64__)
        __builtin_cpu_init();
        const bool has = name == "plain" || (name == "avx" && __builtin_cpu_supports("avx")) ||
                         (name == "avx512" && __builtin_cpu_supports("avx512f"));
#else
        const bool has = name == "plain";
#endif
        if (!has) {
            GTEST_SKIP() << "path " << name << " skipped: this processor does not run it";
        }
    }
};

const testing::Environment* const processorPath =
    testing::AddGlobalTestEnvironment(new ProcessorPath);

std::vector<Complex> randomSignal(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<Complex> x(n);
    for (Complex& c : x) {
        c.re = dist(gen);
        c.im = dist(gen);
    }
    return x;
}

// Direct O(N^2) DFT in long double, with exact index reduction k*n mod N so the
// reference twiddles carry no accumulated angle error.
std::vector<Complex> directDft(const std::vector<Complex>& x) {
    const int n = static_cast<int>(x.size());
    const long double pi2 = 6.283185307179586476925286766559L;
    std::vector<long double> cs(n), sn(n);
    for (int j = 0; j < n; j++) {
        cs[j] = std::cos(pi2 * j / n);
        sn[j] = std::sin(pi2 * j / n);
    }
    std::vector<Complex> out(n);
    for (int k = 0; k < n; k++) {
        long double re = 0, im = 0;
        for (int j = 0; j < n; j++) {
            const int w = static_cast<int>((static_cast<long long>(k) * j) % n);
            // x[j] * e^(-i 2 pi w / n)
            re += x[j].re * cs[w] + x[j].im * sn[w];
            im += x[j].im * cs[w] - x[j].re * sn[w];
        }
        out[k].re = static_cast<double>(re);
        out[k].im = static_cast<double>(im);
    }
    return out;
}

// ||a - b|| / ||b|| in the Euclidean norm over all real and imaginary parts.
double relativeError(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    long double diff = 0, ref = 0;
    for (size_t i = 0; i < a.size(); i++) {
        const long double dr = a[i].re - b[i].re, di = a[i].im - b[i].im;
        diff += dr * dr + di * di;
        ref += static_cast<long double>(b[i].re) * b[i].re +
               static_cast<long double>(b[i].im) * b[i].im;
    }
    return static_cast<double>(std::sqrt(diff / ref));
}

std::vector<Complex> forward(const std::vector<Complex>& x) {
    std::vector<Complex> X(x.size());
    EXPECT_TRUE(fft(static_cast<int>(x.size()), x.data(), X.data()));
    return X;
}

bool sameBytes(const std::vector<Complex>& a, const std::vector<Complex>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(Complex)) == 0;
}

// The path that runs is the one MODIFREQ_FOURIER_PATH names, where the
// processor has it, else the processor's best: a dispatch that ignores the
// name, or a path whose code fails its known-answer check (and so is left
// for a plainer one, which every other test here would pass on), fails this.
// The unit built without the x86 paths is tested with the name "plain".
TEST(Dispatch, TheNamedPathOrTheBestOneRuns) {
    const std::vector<std::string> paths = {"plain", "avx", "avx512"};
    std::size_t expected = 0;
#if defined(__x86_64__)
    __builtin_cpu_init();
    expected = __builtin_cpu_supports("avx512f") ? 2 : __builtin_cpu_supports("avx") ? 1 : 0;
#endif
    const char* const asked = std::getenv("MODIFREQ_FOURIER_PATH");
    const auto named = std::find(paths.begin(), paths.end(), asked == nullptr ? "" : asked);
    if (named != paths.end()) {
        expected = std::min(expected, static_cast<std::size_t>(named - paths.begin()));
    }
    const char* const running = transformPathName();
    ASSERT_NE(running, nullptr) << "no path gives the known answers";
    EXPECT_EQ(running, paths[expected]);
}

TEST(Fft, TwoPointsIsSumAndDifference) {
    const std::vector<Complex> x = {{1.5, -2.0}, {0.25, 4.0}};
    const std::vector<Complex> X = forward(x);
    EXPECT_EQ(X[0].re, 1.75);
    EXPECT_EQ(X[0].im, 2.0);
    EXPECT_EQ(X[1].re, 1.25);
    EXPECT_EQ(X[1].im, -6.0);
}

TEST(Fft, ConstantGoesToBinZero) {
    const int n = 1024;
    const std::vector<Complex> X = forward(std::vector<Complex>(n, Complex{3.0, -1.0}));
    EXPECT_EQ(X[0].re, 3.0 * n);
    EXPECT_EQ(X[0].im, -1.0 * n);
    for (int k = 1; k < n; k++) {
        ASSERT_NEAR(X[k].re, 0.0, 1e-11) << k;
        ASSERT_NEAR(X[k].im, 0.0, 1e-11) << k;
    }
}

TEST(Fft, ImpulseIsFlat) {
    const int n = 512;
    std::vector<Complex> x(n, Complex{0.0, 0.0});
    x[0] = {1.0, 0.0};
    const std::vector<Complex> X = forward(x);
    for (int k = 0; k < n; k++) {
        ASSERT_EQ(X[k].re, 1.0) << k;
        ASSERT_EQ(X[k].im, 0.0) << k;
    }
}

// e^(+2 pi i m n / N) must land in bin +m: this pins the sign of the exponent.
TEST(Fft, ComplexExponentialLandsInItsBin) {
    const int n = 256;
    for (int m : {1, 5, 100, 255}) {
        std::vector<Complex> x(n);
        for (int j = 0; j < n; j++) {
            const long double a = 6.283185307179586476925286766559L * ((m * j) % n) / n;
            x[j] = {static_cast<double>(std::cos(a)), static_cast<double>(std::sin(a))};
        }
        const std::vector<Complex> X = forward(x);
        for (int k = 0; k < n; k++) {
            const double expected = k == m ? n : 0.0;
            ASSERT_NEAR(X[k].re, expected, 1e-11) << "m=" << m << " k=" << k;
            ASSERT_NEAR(X[k].im, 0.0, 1e-11) << "m=" << m << " k=" << k;
        }
    }
}

TEST(Fft, MatchesLongDoubleDirectDft) {
    for (int n = 2; n <= 4096; n *= 2) {
        const std::vector<Complex> x = randomSignal(n, 1000 + n);
        EXPECT_LT(relativeError(forward(x), directDft(x)), 4e-16 * std::log2(n) + 1e-16) << n;
    }
}

TEST(Ifft, InvertsFftForEveryPowerOfTwo) {
    for (int n = 2; n <= (1 << 16); n *= 2) {
        const std::vector<Complex> x = randomSignal(n, n);
        const std::vector<Complex> X = forward(x);
        std::vector<Complex> y(n);
        ASSERT_TRUE(ifft(n, y.data(), X.data()));
        EXPECT_LT(relativeError(y, x), 4e-16 * std::log2(n) + 1e-16) << n;
    }
}

TEST(Transforms, LeaveTheirInputUnchanged) {
    const int n = 2048;
    const std::vector<Complex> x = randomSignal(n, 3);
    std::vector<Complex> in = x, out(n);
    ASSERT_TRUE(fft(n, in.data(), out.data()));
    EXPECT_TRUE(sameBytes(in, x));
    const std::vector<Complex> spectrum = out;
    ASSERT_TRUE(ifft(n, in.data(), out.data()));
    EXPECT_TRUE(sameBytes(out, spectrum));
}

TEST(Transforms, RejectBadLengthsWithoutTouchingOutput) {
    for (int n : {-8, -1, 0, 1, 3, 6, 12, 100, 1023, (1 << 20) + 2}) {
        const int len = n > 0 ? n : 1;
        const std::vector<Complex> in(len, Complex{1.0, 2.0});
        const std::vector<Complex> sentinel(len, Complex{-7.0, 9.0});
        std::vector<Complex> out = sentinel;
        EXPECT_FALSE(fft(n, in.data(), out.data())) << n;
        EXPECT_TRUE(sameBytes(out, sentinel)) << n;
        EXPECT_FALSE(ifft(n, out.data(), in.data())) << n;
        EXPECT_TRUE(sameBytes(out, sentinel)) << n;
        EXPECT_FALSE(fft_rec(n, 0, 1, in.data(), out.data(), nullptr)) << n;
        EXPECT_TRUE(sameBytes(out, sentinel)) << n;
        EXPECT_FALSE(fft_rec(n, 0, 3, in.data(), out.data(), nullptr)) << n;
        EXPECT_TRUE(sameBytes(out, sentinel)) << n;
    }
}

// The recursive step refuses positions it cannot address, before it reads,
// writes or allocates anything: the arrays here are far too short for any of it.
// An output off a cache line boundary, at 64 to 65536 points, makes a thread
// allocate its scratch array; when that fails, so does the call, its output
// untouched, and the next call, memory back, gives the bytes.
TEST(Transforms, AFailedScratchAllocationFailsTheCallWithOutputUntouched) {
    const int n = 1024;
    const std::vector<Complex> x = randomSignal(n, 21);
    const std::vector<Complex> expected = forward(x);  // the tables, before allocations fail
    std::thread([&] {
        std::vector<Complex> storage(n + 4, Complex{-7.0, 7.0});
        const bool lineAfterOne = reinterpret_cast<std::uintptr_t>(storage.data() + 1) % 64 == 0;
        Complex* const X = storage.data() + (lineAfterOne ? 2 : 1);
        alignedAllocFails = true;
        const bool failed = !fft(n, x.data(), X);
        alignedAllocFails = false;
        EXPECT_TRUE(failed);
        for (const Complex& c : storage) {
            ASSERT_TRUE(c.re == -7.0 && c.im == 7.0);
        }
        ASSERT_TRUE(fft(n, x.data(), X));
        EXPECT_EQ(std::memcmp(X, expected.data(), n * sizeof(Complex)), 0);
    }).join();
}

// The recursive step's strided form goes through a buffer of its own: when it
// cannot be allocated, the call fails with its output untouched, and the next
// one, memory back, gives the transform.
TEST(Transforms, RecursiveStepRejectsAStrideWithoutMemoryForItsBuffer) {
    const int n = 16;
    const std::vector<Complex> x = randomSignal(n, 22);
    const std::vector<Complex> expected = forward(x);  // the path checked, the tables built
    std::vector<Complex> in(2 * n + 1, Complex{0.0, 0.0});
    for (int j = 0; j < n; j++) {
        in[1 + 2 * j] = x[j];
    }
    const std::vector<Complex> sentinel(2 * n + 1, Complex{-7.0, 7.0});
    std::vector<Complex> out = sentinel;
    alignedAllocFails = true;
    const bool failed = !fft_rec(n, 1, 2, in.data(), out.data(), nullptr);
    alignedAllocFails = false;
    EXPECT_TRUE(failed);
    EXPECT_TRUE(sameBytes(out, sentinel));
    ASSERT_TRUE(fft_rec(n, 1, 2, in.data(), out.data(), nullptr));
    std::vector<Complex> strided(n);
    for (int k = 0; k < n; k++) {
        strided[k] = out[1 + 2 * k];
    }
    EXPECT_TRUE(sameBytes(strided, expected));
}

// Memory short at the process's first transform leaves the known-answer check
// undecided: that call fails, and the next one, memory back, checks and runs.
// In a process of its own, where no transform has run yet.
TEST(Transforms, MemoryShortForTheFirstCheckFailsThatCallOnly) {
#ifdef MODIFREQ_EMULATED
    GTEST_SKIP() << "the emulator cannot start the test program anew";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto firstCalls = [] {
        const std::vector<Complex> x = {{1.0, 2.0}, {3.0, 4.0}};
        std::vector<Complex> X(2);
        alignedAllocFails = true;
        const bool failed = !fft(2, x.data(), X.data());
        alignedAllocFails = false;
        const bool ran = fft(2, x.data(), X.data()) && X[0].re == 4.0 && X[1].im == -2.0;
        std::exit(failed && ran && transformPathName() != nullptr ? 0 : 1);
    };
    EXPECT_EXIT(firstCalls(), testing::ExitedWithCode(0), "");
}

TEST(Transforms, RecursiveStepRejectsBadPositions) {
    struct Case {
        int n, offset, delta;
    };
    for (const Case& c : {Case{16, -1, 1}, Case{16, 0, 0}, Case{16, 0, -2},
                          Case{1 << 20, 0, 1 << 12}, Case{1 << 30, 1, 1}, Case{2, INT_MAX, 1}}) {
        const std::vector<Complex> in(1, Complex{1.0, 2.0});
        const std::vector<Complex> sentinel(1, Complex{-7.0, 9.0});
        std::vector<Complex> out = sentinel;
        EXPECT_FALSE(fft_rec(c.n, c.offset, c.delta, in.data(), out.data(), nullptr))
            << c.n << " " << c.offset << " " << c.delta;
        EXPECT_TRUE(sameBytes(out, sentinel));
    }
}

// Input and output sharing memory (in place included) is refused: the
// transforms would read values they had already overwritten.
TEST(Transforms, RejectOverlappingArraysWithoutTouchingThem) {
    // A size of the tiny code's own entry and one of the general entry, each
    // called once first on arrays that merely touch, which is fine: the
    // entries refuse after the path is known too.
    for (const int n : {8, 64}) {
        std::vector<Complex> apart(2 * n, Complex{1.0, 2.0});
        EXPECT_TRUE(fft(n, apart.data(), apart.data() + n)) << n;
        EXPECT_TRUE(ifft(n, apart.data() + n, apart.data())) << n;
        struct Case {
            const char* what;
            int in, out;  // offsets into one buffer of 2n pairs
        };
        for (const Case& c : {Case{"in place", 0, 0}, Case{"output one pair on", 0, 1},
                              Case{"input one pair on", 1, 0},
                              Case{"output's last pair on input's first", n - 1, 0},
                              Case{"input's last pair on output's first", 0, n - 1}}) {
            std::vector<Complex> buffer(2 * n, Complex{1.0, 2.0});
            const std::vector<Complex> before = buffer;
            EXPECT_FALSE(fft(n, buffer.data() + c.in, buffer.data() + c.out)) << n << c.what;
            EXPECT_FALSE(ifft(n, buffer.data() + c.out, buffer.data() + c.in)) << n << c.what;
            EXPECT_FALSE(fft_rec(n, 0, 1, buffer.data() + c.in, buffer.data() + c.out, nullptr))
                << n << c.what;
            EXPECT_TRUE(sameBytes(buffer, before)) << n << c.what;
        }
        // A strided step over the same span, even on positions of its own, is refused too.
        std::vector<Complex> buffer(2 * n, Complex{1.0, 2.0});
        const std::vector<Complex> before = buffer;
        EXPECT_FALSE(fft_rec(n / 2, 0, 2, buffer.data(), buffer.data() + 1, nullptr)) << n;
        EXPECT_TRUE(sameBytes(buffer, before)) << n;
    }
}

// Values over many binades, with signed zeros mixed in: a changed operation
// order, a fused multiply-add or a multiply skipped for a trivial twiddle all
// show up in the last bits or in the sign of a zero.
std::vector<Complex> awkwardSignal(int n, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-30, 30);
    std::uniform_int_distribution<int> pick(0, 99);
    const auto value = [&] {
        const int p = pick(gen);
        return p == 0 ? 0.0 : p == 1 ? -0.0 : std::ldexp(mantissa(gen), exponent(gen));
    };
    std::vector<Complex> x(n);
    for (Complex& c : x) {
        c.re = value();
        c.im = value();
    }
    return x;
}

// The bit-for-bit tests: their reference computes its twiddles in long double,
// and only x86-64's x87 extended precision gives the values the unit's tables
// hold (computed without long double). valgrind runs long double at double
// precision, where the reference cannot be reproduced.
class AgainstReference : public testing::Test {
  protected:
    void SetUp() override {
        volatile long double one = 1.0L, tiny = 0x1p-60L;
        if (one + tiny == one) {
            GTEST_SKIP() << "long double runs at double precision here (valgrind?)";
        }
#if !defined(__x86_64__) || LDBL_MANT_DIG != 64
        GTEST_SKIP()
            << "long double is not x86-64's here: exactness_test's digests hold this platform";
#endif
    }
};

// fft and ifft give exactly the bytes of the one-sine-and-cosine-per-butterfly form.
void expectSameBytesAsReference(int n) {
    const std::vector<Complex> x = awkwardSignal(n, 77 + n);
    std::vector<Complex> X(n), expectedX(n), y(n), expectedY(n);
    ASSERT_TRUE(fft(n, x.data(), X.data())) << n;
    referenceFft(n, x.data(), expectedX.data());
    EXPECT_TRUE(sameBytes(X, expectedX)) << "fft, n=" << n;
    ASSERT_TRUE(ifft(n, y.data(), X.data())) << n;
    referenceIfft(n, expectedY.data(), X.data());
    EXPECT_TRUE(sameBytes(y, expectedY)) << "ifft, n=" << n;
}

// A test's name for size 2^b: n and the size.
std::string sizeName(const testing::TestParamInfo<int>& b) {
    std::string name = "n";
    name += std::to_string(1 << b.param);
    return name;
}

// One size per test, so that ctest runs the sizes side by side.
class EveryLength : public AgainstReference, public testing::WithParamInterface<int> {};

TEST_P(EveryLength, GivesTheStraightforwardBytes) {
    const int n = 1 << GetParam();
    if (n > upTo(n)) {
        GTEST_SKIP() << "larger than this build tests";
    }
    expectSameBytesAsReference(n);
}

INSTANTIATE_TEST_SUITE_P(AgainstReference, EveryLength, testing::Range(1, 21), sizeName);

// x and X wherever the caller put them: every pair offset of both arrays from
// a 64-byte boundary, so that vectors straddle cache lines, at every size that
// has code of its own; the inverse's reordered output too.
TEST_F(AgainstReference, UnalignedArraysGiveTheStraightforwardBytes) {
    for (int n = 2; n <= (1 << 12); n *= 2) {
        const std::vector<Complex> x = awkwardSignal(n, 11 + n);
        std::vector<Complex> expected(n), expectedInverse(n);
        referenceFft(n, x.data(), expected.data());
        referenceIfft(n, expectedInverse.data(), x.data());
        for (int inShift = 0; inShift < 4; inShift++) {
            for (int outShift = 0; outShift < 4; outShift++) {
                alignas(64) static Complex in[(1 << 12) + 4], out[(1 << 12) + 4];
                std::copy(x.begin(), x.end(), in + inShift);
                ASSERT_TRUE(fft(n, in + inShift, out + outShift));
                ASSERT_EQ(std::memcmp(out + outShift, expected.data(), n * sizeof(Complex)), 0)
                    << "n=" << n << " input at pair " << inShift << ", output at pair " << outShift;
                ASSERT_TRUE(ifft(n, out + outShift, in + inShift));
                ASSERT_EQ(std::memcmp(out + outShift, expectedInverse.data(), n * sizeof(Complex)),
                          0)
                    << "ifft n=" << n << " input at pair " << inShift << ", output at pair "
                    << outShift;
            }
        }
    }
}

// The largest size whose unaligned output goes through a thread's scratch
// array, and the smallest that runs in the output itself.
TEST_F(AgainstReference, UnalignedOutputsEitherSideOfTheScratchLimitGiveTheStraightforwardBytes) {
    for (const int n : {1 << 16, 1 << 17}) {
        const std::vector<Complex> x = awkwardSignal(n, 5 + n);
        std::vector<Complex> expected(n);
        referenceFft(n, x.data(), expected.data());
        const std::unique_ptr<Complex, decltype(&std::free)> in(
            static_cast<Complex*>(std::aligned_alloc(64, (n + 4) * sizeof(Complex))), &std::free);
        const std::unique_ptr<Complex, decltype(&std::free)> out(
            static_cast<Complex*>(std::aligned_alloc(64, (n + 4) * sizeof(Complex))), &std::free);
        ASSERT_TRUE(in != nullptr && out != nullptr);
        std::copy(x.begin(), x.end(), in.get() + 1);
        ASSERT_TRUE(fft(n, in.get() + 1, out.get() + 1));
        EXPECT_EQ(std::memcmp(out.get() + 1, expected.data(), n * sizeof(Complex)), 0) << "n=" << n;
    }
}

// Outputs 16, 32 and 48 bytes past a cache line, where the transform's vectors
// straddle lines or go through a scratch array: the bytes of an aligned call,
// and not a byte written outside the output (as slots placed on the output's
// lines rather than its pairs would). Through the scratch array and, beyond
// its limit, in the output itself; fft and ifft, the input off too.
TEST(UnalignedOutputs, GiveTheAlignedBytesAndWriteOnlyTheirOwnPairs) {
    const Complex guard = {-0.0, 1e300};
    for (int n = 64; n <= upTo(1 << 19); n *= 2) {
        const std::vector<Complex> x = awkwardSignal(n, 3 + n);
        std::vector<Complex> aligned(n), alignedInverse(n);
        ASSERT_TRUE(fft(n, x.data(), aligned.data()));
        ASSERT_TRUE(ifft(n, alignedInverse.data(), x.data()));
        // Four pairs of room on each side of the output.
        const std::unique_ptr<Complex, decltype(&std::free)> in(
            static_cast<Complex*>(std::aligned_alloc(64, (n + 4) * sizeof(Complex))), &std::free);
        const std::unique_ptr<Complex, decltype(&std::free)> room(
            static_cast<Complex*>(std::aligned_alloc(64, (n + 8) * sizeof(Complex))), &std::free);
        ASSERT_TRUE(in != nullptr && room != nullptr);
        for (int inShift : {0, 1}) {
            std::copy(x.begin(), x.end(), in.get() + inShift);
            for (int outShift = 1; outShift < 4; outShift++) {
                for (const bool inverse : {false, true}) {
                    std::fill(room.get(), room.get() + n + 8, guard);
                    Complex* const out = room.get() + 4 + outShift;
                    ASSERT_TRUE(inverse ? ifft(n, out, in.get() + inShift)
                                        : fft(n, in.get() + inShift, out));
                    const std::vector<Complex>& want = inverse ? alignedInverse : aligned;
                    const std::string what = std::string(inverse ? "ifft" : "fft") +
                                             " n=" + std::to_string(n) + " input at pair " +
                                             std::to_string(inShift) + ", output at pair " +
                                             std::to_string(outShift);
                    ASSERT_EQ(std::memcmp(out, want.data(), n * sizeof(Complex)), 0) << what;
                    for (Complex* p = room.get(); p != room.get() + n + 8; p++) {
                        if (p == out) {
                            p += n - 1;
                            continue;
                        }
                        ASSERT_EQ(std::memcmp(p, &guard, sizeof guard), 0)
                            << what << ": pair " << (p - out) << " written";
                    }
                }
            }
        }
    }
}

// Sizes met from the largest down take their tables from a larger size's,
// with strides 2 and 4, instead of computing them.
TEST_F(AgainstReference, SizesMetLargestFirstGiveTheStraightforwardBytes) {
    for (int n = 1 << 14; n >= 2; n /= 2) {
        expectSameBytesAsReference(n);
    }
}

// An infinity flows through the butterflies as in the plain form: the same
// infinities and numbers, and NaNs where that gives them (an inf times a zero
// twiddle part is a NaN there, not a skipped product). Which NaN operand an
// operation passes on is left open by IEEE 754 and by the compiler's choice of
// operand order, so NaN bits are not compared.
TEST_F(AgainstReference, AnInfinityGivesTheStraightforwardValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const auto same = [](double a, double b) {
        return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
    };
    for (int n = 2; n <= (1 << 12); n *= 2) {
        for (int position : {0, 1, n / 2}) {
            std::vector<Complex> x = awkwardSignal(n, 9 + n);
            x[position].re = inf;
            std::vector<Complex> X(n), expectedX(n), y(n), expectedY(n);
            ASSERT_TRUE(fft(n, x.data(), X.data()));
            referenceFft(n, x.data(), expectedX.data());
            ASSERT_TRUE(ifft(n, y.data(), X.data()));
            referenceIfft(n, expectedY.data(), X.data());
            int numbers = 0;
            for (int k = 0; k < n; k++) {
                ASSERT_TRUE(same(X[k].re, expectedX[k].re) && same(X[k].im, expectedX[k].im))
                    << "fft n=" << n << " at " << position << " k=" << k;
                ASSERT_TRUE(same(y[k].re, expectedY[k].re) && same(y[k].im, expectedY[k].im))
                    << "ifft n=" << n << " at " << position << " k=" << k;
                numbers += !std::isnan(X[k].re) + !std::isnan(X[k].im);
            }
            EXPECT_GE(numbers, n) << "half the spectrum or more should stay numbers, n=" << n;
        }
    }
}

// For an impulse at 1 the even half is zero and the odd half all ones, so
// X[k] = (cs, -sn) exactly: the top-level twiddles in the clear.
void expectTopLevelTwiddles(int n) {
    std::vector<Complex> x(n, Complex{0.0, 0.0}), X(n);
    x[1] = {1.0, 0.0};
    ASSERT_TRUE(fft(n, x.data(), X.data()));
    // The first difference, then GoogleTest's report of it: its comparisons,
    // called for each of millions of values, would cost more than libm.
    for (int k = 0; k < n / 2; k++) {
        const long double angle = k * 6.283185307179586477L / n;
        const Complex w = {static_cast<double>(std::cos(angle)),
                           -static_cast<double>(std::sin(angle))};
        if (X[k].re != w.re || X[k].im != w.im) {
            ASSERT_EQ(X[k].re, w.re) << "n=" << n << " k=" << k;
            ASSERT_EQ(X[k].im, w.im) << "n=" << n << " k=" << k;
        }
    }
}

// Sizes beyond the byte-for-byte comparisons.
class TopLevel : public AgainstReference, public testing::WithParamInterface<int> {};

TEST_P(TopLevel, TwiddlesAreTheLongDoubleOnes) {
    const int n = upTo(1 << GetParam());
    if (GetParam() > 21 && n < (1 << GetParam())) {
        GTEST_SKIP() << "larger than this build tests (the first size ran at " << n << ")";
    }
    expectTopLevelTwiddles(n);
}

INSTANTIATE_TEST_SUITE_P(AgainstReference, TopLevel, testing::Range(21, 24), sizeName);

// 2 to 32 points, whose code keeps its twiddles as constants of its own, on
// every path: at 32 points the top level uses every one of them, where a
// wrong last bit may still leave a product's rounding as it was.
class TinyTopLevel : public AgainstReference, public testing::WithParamInterface<int> {};

TEST_P(TinyTopLevel, TwiddlesAreTheLongDoubleOnes) {
    expectTopLevelTwiddles(1 << GetParam());
}

INSTANTIATE_TEST_SUITE_P(AgainstReference, TinyTopLevel, testing::Range(1, 6), sizeName);

// The recursive step on a strided subsequence writes only its own positions,
// for the smallest sizes' own code as for the general one.
TEST_F(AgainstReference, TransformsAStridedSubsequenceInPlace) {
    struct Case {
        int n, offset, delta;
    };
    for (const Case& c : {Case{2, 1, 2}, Case{8, 0, 3}, Case{16, 5, 2}, Case{64, 3, 4}}) {
        const int len = c.offset + c.n * c.delta;
        const std::vector<Complex> x = awkwardSignal(len, 5 + c.n);
        std::vector<Complex> sub(c.n), expected(c.n);
        for (int j = 0; j < c.n; j++) {
            sub[j] = x[c.offset + j * c.delta];
        }
        referenceFft(c.n, sub.data(), expected.data());
        const std::vector<Complex> sentinel(len, Complex{-7.0, 9.0});
        std::vector<Complex> X = sentinel, XX = sentinel;
        ASSERT_TRUE(fft_rec(c.n, c.offset, c.delta, x.data(), X.data(), XX.data())) << c.n;
        for (int i = 0; i < len; i++) {
            const bool mine = i >= c.offset && (i - c.offset) % c.delta == 0;
            const Complex& want = mine ? expected[(i - c.offset) / c.delta] : sentinel[i];
            ASSERT_EQ(std::memcmp(&X[i], &want, sizeof(Complex)), 0) << "n=" << c.n << " at " << i;
        }
        EXPECT_TRUE(sameBytes(XX, sentinel)) << c.n;
    }
}

// Threads that meet a missing table at the same time all get a complete one:
// sixteen threads start together on sizes small and large, most sizes called
// by several threads at once, then each takes its neighbour's size, whose
// tables another thread may be building or may just have published. In a
// process of its own (as ctest and the ThreadSanitizer build run it) every
// table is cold at first.
TEST_F(AgainstReference, ConcurrentCallsOnDisjointArrays) {
    const std::vector<int> sizes = {16,      16,      32,      64,      64,      128,
                                    1 << 10, 1 << 10, 1 << 11, 1 << 13, 1 << 14, 1 << 14,
                                    1 << 15, 1 << 15, 1 << 15, 1 << 12};
    const size_t count = sizes.size();
    std::vector<std::vector<Complex>> inputs, expected;
    for (size_t t = 0; t < count; t++) {
        inputs.push_back(awkwardSignal(sizes[t], static_cast<unsigned>(sizes[t] + t)));
        expected.emplace_back(sizes[t]);
        referenceFft(sizes[t], inputs.back().data(), expected.back().data());
    }
    // outputs[t][r]: thread t's result in round r, on input t + r.
    std::vector<std::vector<std::vector<Complex>>> outputs(count);
    std::vector<char> ok(2 * count, 0);
    std::latch start(static_cast<std::ptrdiff_t>(count));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < count; t++) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (size_t r = 0; r < 2; r++) {
                const size_t i = (t + r) % count;
                outputs[t].emplace_back(sizes[i]);
                ok[2 * t + r] = fft(sizes[i], inputs[i].data(), outputs[t][r].data());
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    for (size_t t = 0; t < count; t++) {
        for (size_t r = 0; r < 2; r++) {
            const size_t i = (t + r) % count;
            EXPECT_TRUE(ok[2 * t + r]) << t;
            EXPECT_TRUE(sameBytes(outputs[t][r], expected[i]))
                << "thread " << t << ", round " << r << ", n=" << sizes[i];
        }
    }
}

}  // namespace
