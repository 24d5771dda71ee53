// Included first by each source file of the Fourier unit: its arithmetic
// rounds as written, at every step, whatever flags compile it. Private to
// the unit.
//
// A fused multiply-add rounds once where the code rounds twice. The project's
// build turns contraction off with -ffp-contract=off; these pragmas do the
// same for a build of the sources without it (GCC contracts by default in its
// GNU dialects, clang within an expression).
#ifndef MODIFREQ_EXACT_SOURCE_H
#define MODIFREQ_EXACT_SOURCE_H

#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

#endif
