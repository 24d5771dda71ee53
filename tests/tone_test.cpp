// The tone's samples: the same as the straightforward loop with libm's sinf,
// and the double-precision sine that decides most of them within its bound.
#include "tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// The run's 89600 samples and far beyond (arguments up to 2^17): every one is
// the loop's, libm's sinf included, crests and level changes alike.
TEST(Tone, EverySampleIsTheStraightforwardLoops) {
    constexpr int kCount = 1 << 20;
    std::vector<unsigned char> samples(kCount);
    tone::synthesize(0, kCount, samples.data());
    int wrong = 0, firstWrong = -1;
    for (int i = 0; i < kCount; i++) {
        const unsigned char expected = static_cast<unsigned char>(tone::exactSample(i));
        if (samples[i] != expected && wrong++ == 0) {
            firstWrong = i;
        }
    }
    EXPECT_EQ(wrong, 0) << "first at sample " << firstWrong;
    // A block that does not start at 0, and a count that is not a multiple of one.
    std::vector<unsigned char> part(1000);
    tone::synthesize(89000, 1000, part.data());
    for (int j = 0; j < 1000; j++) {
        ASSERT_EQ(part[j], samples[89000 + j]) << j;
    }
}

// The bound the samples' decision leans on: within 10^-10 of the long double
// sine, in every quarter turn, over the arguments of the test above.
TEST(Tone, SineIsWithinItsBound) {
    double worst = 0.0;
    for (int i = 0; i < 1 << 20; i += 7) {
        const float x = tone::argument(i);
        const double error =
            std::fabs(tone::sine(x) - static_cast<double>(std::sin(static_cast<long double>(x))));
        worst = std::fmax(worst, error);
    }
    EXPECT_LT(worst, 1e-10);
}

}  // namespace
