// Arrays of complex pairs that start on a cache line, the one way the Fourier
// unit owns a buffer of its own; private to the unit.
//
// An owner of its own rather than std::unique_ptr: C++20's <memory> takes
// longer to parse than the rest of a source's headers together, and the
// unit's sources are compiled again and again, under every set of flags the
// tests try.
#ifndef MODIFREQ_ALIGNED_PAIRS_H
#define MODIFREQ_ALIGNED_PAIRS_H

#include <modifreq/fourier.h>

#include <cstddef>
#include <cstdlib>

// Owns the array it holds (or none: null); moves, never copies.
class AlignedPairs {
  public:
    AlignedPairs() = default;
    explicit AlignedPairs(Complex* pairs) : pairs_(pairs) {}
    AlignedPairs(const AlignedPairs&) = delete;
    AlignedPairs& operator=(AlignedPairs&& other) noexcept {
        Complex* const held = pairs_;
        pairs_ = other.pairs_;
        other.pairs_ = held;
        return *this;
    }
    ~AlignedPairs() { std::free(pairs_); }

    Complex* get() const { return pairs_; }
    bool operator==(std::nullptr_t) const { return pairs_ == nullptr; }

  private:
    Complex* pairs_ = nullptr;
};

// n pairs (n a multiple of 4) on a 64-byte boundary, uninitialized; null when
// memory runs out.
inline AlignedPairs alignedPairs(std::size_t n) {
    return AlignedPairs(static_cast<Complex*>(std::aligned_alloc(64, n * sizeof(Complex))));
}

#endif
