// Which of the processor's paths the transforms run, and the known-answer
// check that decides it; private to the Fourier unit.
//
// Each path's code is checked once, at the process's first transform: it
// transforms a fixed input at every size 2^1 .. 2^kKnownAnswerBits, and the
// bytes must be those x86-64 gives, kept here as digests; its inverse must give
// the same bytes reordered and scaled. A build whose arithmetic differs (fused
// multiply-adds, as clang's -ffp-contract=fast puts in whatever the pragmas
// say; reordered sums) fails it, and its path is not used: no build gives
// other bytes silently.
#ifndef MODIFREQ_SELF_CHECK_H
#define MODIFREQ_SELF_CHECK_H

#include <modifreq/fourier.h>

// Every size where a path has code of its own: the tiny code's 2^1 .. 2^5,
// transformKernel's sizes up to 2^9, then the generic code's branches
// (leaves of 4 or 8 packets, the last level after the lanes' at four lanes
// from 2^12, sweeps over more than a span from 2^13), each parity of the
// levels.
constexpr int kKnownAnswerBits = 13;

// A path's transform of 2^b points: x into X, with work as the slots' memory
// (X itself, or an aligned scratch array) and w = twiddleTables(b); with
// inverse, ifft's (the pairs reordered and scaled by 2^-b).
using PathTransform = void (*)(int b, const Complex* x, Complex* X, Complex* work,
                               const Complex* const* w, bool inverse);

struct CheckedPath {
    const char* name;  // as MODIFREQ_FOURIER_PATH names it
    PathTransform transform;
};

// The path MODIFREQ_FOURIER_PATH names, as an index of the paths in order
// plain, avx, avx512; -1 when it is unset. Any other value is reported once
// on stderr, with the accepted ones, and counts as unset.
int askedPath();

// The first of paths[wanted()], paths[wanted() - 1], ... paths[0] that
// gives the known answers, decided once for the process (paths is always the
// same table); null if none does, reported once on stderr with how to build
// the unit: then every transform fails. Null too, deciding nothing, when
// memory for the check runs out: the next call checks again.
const CheckedPath* exactPath(const CheckedPath* paths, int (*wanted)());

// The name of the path the transforms run, null if none passes; for tests.
// Runs the check if no transform has.
const char* transformPathName();

#endif
