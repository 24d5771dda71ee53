// The run's arrays of complex pairs, shared by modifreq and the benchmark that
// times its steps, so that both place them alike.
#ifndef MODIFREQ_PAIR_ARRAY_H
#define MODIFREQ_PAIR_ARRAY_H

#include <modifreq/fourier.h>
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

// n complex pairs on pages of their own, zero until written, released by the
// destructor; get() is null when the memory cannot be had. The pages are 2 MiB
// aligned so that the kernel may back them with transparent huge pages: one
// fault where there would be 512, most of the run's system time otherwise.
class PairArray {
  public:
    explicit PairArray(int n) : size_(static_cast<std::size_t>(n) * sizeof(Complex)) {
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const std::size_t reserved = size_ + kHuge;
        void* const map =
            mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(map);
        const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
        // The slack on either side goes back at once.
        if (aligned > start) {
            munmap(map, aligned - start);
        }
        if (start + reserved > aligned + size_) {
            munmap(reinterpret_cast<void*>(aligned + size_), start + reserved - aligned - size_);
        }
        pairs_ = reinterpret_cast<Complex*>(aligned);
        // Advice only: where the kernel offers no huge pages the array is used as it is.
        madvise(pairs_, size_, MADV_HUGEPAGE);
    }
    ~PairArray() {
        if (pairs_ != nullptr) {
            munmap(pairs_, size_);
        }
    }
    PairArray(const PairArray&) = delete;
    PairArray& operator=(const PairArray&) = delete;

    Complex* get() const { return pairs_; }

  private:
    std::size_t size_;
    Complex* pairs_ = nullptr;
};

#endif
