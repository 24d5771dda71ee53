// Arrays of complex pairs that start on a cache line, the one way the Fourier
// unit owns a buffer of its own; private to the unit.
#ifndef MODIFREQ_ALIGNED_PAIRS_H
#define MODIFREQ_ALIGNED_PAIRS_H

#include <modifreq/fourier.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

struct ReleasePairs {
    void operator()(Complex* p) const { std::free(p); }
};

using AlignedPairs = std::unique_ptr<Complex, ReleasePairs>;

// n pairs (n a multiple of 4) on a 64-byte boundary, uninitialized; null when
// memory runs out.
inline AlignedPairs alignedPairs(std::size_t n) {
    return AlignedPairs(static_cast<Complex*>(std::aligned_alloc(64, n * sizeof(Complex))));
}

#endif
