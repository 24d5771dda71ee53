// formatLf against printf("%lf ") itself, on the values where fixed-point
// rounding goes wrong most easily and on millions of random ones.
#include "lf_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

std::string viaPrintf(double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%lf ", v);
    return text;
}

std::string viaFormatLf(double v) {
    char text[kLfMaxChars];
    return std::string(text, formatLf(text, v));
}

std::uint64_t bitsOf(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Compares every value and names the first few that differ by their bits.
void expectAllMatchPrintf(const std::vector<double>& values) {
    int mismatches = 0;
    for (double v : values) {
        const std::string want = viaPrintf(v), got = viaFormatLf(v);
        if (got != want && ++mismatches <= 10) {
            ADD_FAILURE() << "bits 0x" << std::hex << bitsOf(v) << ": printf \"" << want
                          << "\", formatLf \"" << got << "\"";
        }
    }
    EXPECT_EQ(mismatches, 0) << "of " << values.size() << " values";
}

// The value and its neighbours a few units in the last place away on each side.
void pushWithNeighbours(std::vector<double>& values, double v) {
    double up = v, down = v;
    values.push_back(v);
    for (int k = 0; k < 3; k++) {
        up = std::nextafter(up, std::numeric_limits<double>::infinity());
        down = std::nextafter(down, -std::numeric_limits<double>::infinity());
        values.push_back(up);
        values.push_back(down);
    }
}

TEST(FormatLf, MatchesPrintfOnHardValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values = {0.0,     -0.0,     inf,      -inf,        nan,
                                  -nan,    5e-324,   -5e-324,  DBL_MIN,     -DBL_MIN,
                                  DBL_MAX, -DBL_MAX, 851228.0, -7271.479996};
    // Half a unit of the sixth decimal, where rounding turns, and the carries into
    // the whole part (0.9999995, 9.9999995, ...).
    for (double whole : {0.0, 1.0, 9.0, 99.0, 12345.0, 999999.0, 4.5e9, 1e15}) {
        for (double m : {0.5e-6, 1.5e-6, 2.5e-6, 0.0000125, 0.4999995, 0.5000005, 0.9999995}) {
            pushWithNeighbours(values, whole + m);
            pushWithNeighbours(values, -(whole + m));
        }
    }
    // Exact ties at six decimals are the odd multiples of 1/128; printf rounds them to even.
    for (int m = 1; m < 4000; m += 2) {
        values.push_back(m / 128.0);
        values.push_back(-(1e5 + m / 128.0));
        values.push_back(std::ldexp(1.0, 40) + m / 128.0);
    }
    // Every power of two and its neighbours: the subnormals, the edges of each
    // branch (a fraction of 64 or 74 bits, 2^63 where printf takes over) and the
    // largest magnitudes.
    for (int e = -1074; e <= 1023; e++) {
        pushWithNeighbours(values, std::ldexp(1.0, e));
        pushWithNeighbours(values, -std::ldexp(1.0, e));
    }
    // Subnormals with every mantissa width.
    for (int b = 0; b < 52; b++) {
        values.push_back(std::ldexp(static_cast<double>((std::uint64_t{1} << b) | 1), -1074));
    }
    expectAllMatchPrintf(values);
}

TEST(FormatLf, MatchesPrintfOnRandomValues) {
    std::mt19937_64 gen(20261222);
    std::vector<double> values;
    // A tenth under valgrind, which looks for memory faults, not for rounding.
    const int scale = underValgrind() ? 1 : 10;
    // Random bits with the exponent spread over the range formatLf computes itself.
    std::uniform_int_distribution<std::uint64_t> exponent(1023 - 40, 1023 + 62);
    for (int i = 0; i < 100000 * scale; i++) {
        const std::uint64_t bits = (gen() & 0x800FFFFFFFFFFFFFull) | (exponent(gen) << 52);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    // Near-ties: n + (k + 1/2) millionths for random n and k, a few ulps either side.
    std::uniform_int_distribution<std::int64_t> whole(-2000000, 2000000);
    std::uniform_int_distribution<int> millionths(0, 999999);
    for (int i = 0; i < 15000 * scale; i++) {
        pushWithNeighbours(values, static_cast<double>(whole(gen)) + (millionths(gen) + 0.5) / 1e6);
    }
    // Any bits at all, tiny and huge magnitudes and the printf path included.
    for (int i = 0; i < 2000 * scale; i++) {
        const std::uint64_t bits = gen();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    expectAllMatchPrintf(values);
}

TEST(LfWriter, WritesEveryValueInOrderAcrossItsBuffer) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    std::string expected;
    {
        LfWriter out(f);
        // More text than one buffer holds, with the widest values at the refills.
        for (int i = 0; i < 20000; i++) {
            const double v = i % 500 == 0 ? -DBL_MAX : i * 1.25 - 7000.0;
            out.put(v);
            expected += viaPrintf(v);
        }
    }
    std::rewind(f);
    std::string written(expected.size() + 1, '\0');
    written.resize(std::fread(written.data(), 1, written.size(), f));
    std::fclose(f);
    EXPECT_EQ(written, expected);
}

}  // namespace
