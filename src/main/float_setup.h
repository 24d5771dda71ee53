// The driver's floating-point environment, made the one its output is
// defined in.
#ifndef MODIFREQ_FLOAT_SETUP_H
#define MODIFREQ_FLOAT_SETUP_H

#include <cfenv>

// Puts the floating-point environment in its default state (round to
// nearest, subnormals kept, no exception trapped), whatever a preloaded
// library or start-up code set before main, and checks by arithmetic that it
// took. False where it did not: the run's numbers would not be its own.
inline bool resetFloatEnvironment() {
    if (std::fesetenv(FE_DFL_ENV) != 0 || std::fegetround() != FE_TONEAREST) {
        return false;
    }
    // Volatile, so that the compiler folds none of it. To nearest: 1 + 2^-53
    // ties to 1, 1 + 3 * 2^-54 rounds up. Subnormals: 2^-1074 is neither
    // flushed as an input nor as a result.
    volatile double one = 1.0, tie = 0x1p-53, above = 0x1.8p-53, tiny = 0x1p-1074;
    return one + tie == 1.0 && one + above == 1.0 + 0x1p-52 && -one - above == -1.0 - 0x1p-52 &&
           tiny + tiny == 0x1p-1073 && tiny * 0.5 == 0.0 && (tiny * 3.0) * 0.5 == 0x1p-1073;
}

#endif
