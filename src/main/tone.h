// The run's tone samples: what the straightforward loop
//     t = i / 22400.0f; s = sinf(2763.2f * t); sample = (int)((1.0f + s) * 10.0f)
// gives, with libm's single-precision sine called only for the few samples
// whose value it decides.
//
// A sample keeps only the integer part of (1 + s) * 10, so s matters only near
// the few values where that part changes. The sine is first taken in double
// precision, within 10^-10 (a polynomial of the argument reduced to a half
// turn), and the sample worked out, with the same float operations, for the
// float sines 2^-20 below and above it: any libm whose sinf is within 2^-20 of
// the true sine (8 units in the last place and more; glibc's is within one)
// lies between them, and where both give the same sample, so does libm's.
// Where they differ (about one sample in two thousand, most of them at the
// tone's crests, where the sample is 19 or 20 by the last bits of s), sinf
// itself decides. The loop over a block has no branch and no call, so that the
// compiler runs it in vector registers: two samples at a time, about half
// the time the loop of sinf calls took (arguments above 120 take sinf's slower
// reduction).
#ifndef MODIFREQ_TONE_H
#define MODIFREQ_TONE_H

// The arithmetic below rounds as written, under any flags, or is refused.
#include <modifreq/exact_float.h>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tone {

constexpr float kRate = 22400.0f;
// 2 * 3.14 * 440 in single precision: pi is taken as 3.14, so the tone sounds
// near 439.78 Hz.
constexpr float kAngularFactor = 2763.2f;

// The argument of sample i's sine, as the loop computes it.
inline float argument(int i) {
    const float t = static_cast<float>(i) / kRate;
    return kAngularFactor * t;
}

// The sample that sine value s gives, as the loop computes it: 0 to 20 for s
// in [-1, 1], 0 for s a little below -1.
inline int sampleOf(float s) {
    const float v = (1.0f + s) * 10.0f;
    return static_cast<int>(v);
}

// The straightforward sample, libm's sinf included.
inline int exactSample(int i) {
    return sampleOf(std::sin(argument(i)));
}

// sin x within 10^-10 for |x| < 2^20: x = k pi + r, |r| <= pi / 2 (k pi in two
// parts, the first of 33 bits so that k times it and x less that are exact),
// then the Taylor series of sin r up to r^15 (the terms left out are below
// 10^-11), its sign that of (-1)^k.
inline double sine(double x) {
    constexpr double kOverPi = 0x1.45f306dc9c883p-2;
    constexpr double kPiHigh = 0x1.921fb544p+1;       // 33 bits
    constexpr double kPiLow = 0x1.0b4611a626331p-33;  // pi - kPiHigh
    constexpr double kRound = 0x1.8p52;               // x + kRound - kRound rounds x
    // k in the lowest bits of shifted's mantissa, whose unit is 1 here.
    const double shifted = x * kOverPi + kRound;
    const double k = shifted - kRound;
    const double r = (x - k * kPiHigh) - k * kPiLow;
    const double r2 = r * r;
    const double sinR =
        r + r * r2 *
                (-1.0 / 6 +
                 r2 * (1.0 / 120 +
                       r2 * (-1.0 / 5040 +
                             r2 * (1.0 / 362880 + r2 * (-1.0 / 39916800 +
                                                        r2 * (1.0 / 6227020800 +
                                                              r2 * (-1.0 / 1307674368000.0)))))));
    // An odd k turns the sign: k's lowest bit moved into the sign bit, with
    // no branch (GCC leaves a choice between two doubles one) and without
    // converting k to an integer and back.
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(sinR) ^
                                 std::bit_cast<std::uint64_t>(shifted) << 63);
}

// The samples of i = first .. first + count - 1 into samples[0 .. count - 1].
inline void synthesize(int first, int count, unsigned char* samples) {
    constexpr double kWindow = 0x1p-20;
    constexpr int kBlock = 512;
    for (int start = 0; start < count; start += kBlock) {
        const int n = count - start < kBlock ? count - start : kBlock;
        int low[kBlock], high[kBlock];
        for (int j = 0; j < n; j++) {
            const double s = sine(argument(first + start + j));
            low[j] = sampleOf(static_cast<float>(s - kWindow));
            high[j] = sampleOf(static_cast<float>(s + kWindow));
        }
        // Most blocks have no sample for sinf to decide: they are written in
        // one pass, and searched only where one of their samples is in doubt.
        int doubtful = 0;
        for (int j = 0; j < n; j++) {
            samples[start + j] = static_cast<unsigned char>(low[j]);
            doubtful |= low[j] ^ high[j];
        }
        for (int j = 0; doubtful != 0 && j < n; j++) {
            if (low[j] != high[j]) {
                samples[start + j] = static_cast<unsigned char>(exactSample(first + start + j));
            }
        }
    }
}

}  // namespace tone

#endif
