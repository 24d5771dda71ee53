// appendLf against printf("%lf ") itself, on values where fixed-point
// rounding goes wrong most easily.
#include "lf_text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string viaPrintf(double v) {
    char text[400];
    std::snprintf(text, sizeof text, "%lf ", v);
    return text;
}

std::string viaAppendLf(double v) {
    std::string out;
    appendLf(out, v);
    return out;
}

TEST(AppendLf, MatchesPrintfOnAwkwardValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values = {
        0.0, -0.0, 1.0, -1.0, 0.5, 851228.0, -7271.479996,
        // Half a unit of the sixth decimal, and its neighbours.
        0.5e-6, -0.5e-6, 1.5e-6, 2.5e-6, 0.4999999e-6, 0.5000001e-6, 0.9999995, -9.9999995,
        999999.9999995, 0.0000004999, 1e-7, -1e-7, 5e-324, DBL_MIN, -DBL_MIN,
        // Exact ties at six decimals are the odd multiples of 1/128; printf rounds them to even.
        1.0 / 128, 3.0 / 128, -5.0 / 128, 125.0 / 128, 1.0 + 1.0 / 128, -(4096.0 + 7.0 / 128),
        std::ldexp(1.0, 40) + 1.0 / 128,
        // Large magnitudes print every integer digit.
        4503599627370496.5, 9007199254740993.0, 1e15 + 0.3, 1e22, -1e22, 1.2345e300, DBL_MAX,
        -DBL_MAX, inf, -inf, nan, -nan};
    for (int m = 1; m < 2000; m += 2) {
        values.push_back(m / 128.0);
        values.push_back(-m / 128.0 - 1e5);
    }
    std::mt19937_64 gen(11);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-40, 60);
    for (int i = 0; i < 20000; i++) {
        values.push_back(std::ldexp(mantissa(gen), exponent(gen)));
    }
    for (double v : values) {
        ASSERT_EQ(viaAppendLf(v), viaPrintf(v)) << "bits of " << v;
    }
}

TEST(AppendLf, AppendsToWhatIsThere) {
    std::string out = "x";
    appendLf(out, 2.0);
    appendLf(out, -0.25);
    EXPECT_EQ(out, "x2.000000 -0.250000 ");
}

}  // namespace
