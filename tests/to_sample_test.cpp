// toSample: truncation toward zero, clamped to the 8-bit range, NaN as silence.
#include "to_sample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(ToSample, TruncatesAndClamps) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        int sample;
    } cases[] = {{0.0, 0},
                 {-0.0, 0},
                 {0.999999, 0},
                 {1.0, 1},
                 {10.5, 10},
                 {20.999999, 20},
                 {254.999999, 254},
                 {255.0, 255},
                 {255.5, 255},
                 {300.0, 255},
                 {65543.0, 255},
                 {1e300, 255},
                 {inf, 255},
                 // A slightly negative value is silence, not 255 after wrapping.
                 {-1e-9, 0},
                 {-0.5, 0},
                 {-1.0, 0},
                 {-300.0, 0},
                 {-inf, 0},
                 {std::nan(""), 0},
                 {-std::nan(""), 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(toSample(c.value), c.sample) << c.value;
    }
}

}  // namespace
