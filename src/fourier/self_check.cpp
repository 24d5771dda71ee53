#include "self_check.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "aligned_pairs.h"
#include "exact_source.h"
#include "twiddles.h"

namespace {

const char* const kPathNames[] = {"plain", "avx", "avx512"};

// FNV-1a over the doubles' bytes in little-endian order, whatever the host's.
std::uint64_t digest(const Complex* v, int n) {
    std::uint64_t h = 0xcbf29ce484222325u;
    for (int i = 0; i < n; i++) {
        for (const double d : {v[i].re, v[i].im}) {
            std::uint64_t bits;
            std::memcpy(&bits, &d, sizeof bits);
            for (int byte = 0; byte < 8; byte++) {
                h = (h ^ ((bits >> (8 * byte)) & 0xffu)) * 0x100000001b3u;
            }
        }
    }
    return h;
}

// Digests of the transforms of knownInput's first 2^b pairs, b = 1 ..
// kKnownAnswerBits, as x86-64 gives them (the build of the project's CMake,
// every path alike).
constexpr std::uint64_t kKnownDigests[kKnownAnswerBits + 1] = {
    0,
    0xde4d5f24fd088c26u,  // 2^1
    0x40e294d70df96ef5u,  // 2^2
    0x3344fab4ecbe098au,  // 2^3
    0x24c6c3adbb20c889u,  // 2^4
    0x8a5f6bd52382c9ddu,  // 2^5
    0x2b9b852bcbb79caeu,  // 2^6
    0x5cdda084601726d7u,  // 2^7
    0x77b36cc9a832fe4du,  // 2^8
    0x66a09ea0cfd2371fu,  // 2^9
    0x50f5aca4570dacb9u,  // 2^10
    0x1bc0ba9860b77f66u,  // 2^11
    0x0049842651e0359bu,  // 2^12
    0xf20f1eb020b22214u,  // 2^13
};

// Values with full mantissas in both signs, from an integer sequence: every
// platform builds the same bits, and a fused product rounds otherwise.
void knownInput(Complex* x, int n) {
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < n; i++) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        x[i] = {static_cast<double>(state >> 11) * 0x1p-53,
                static_cast<double>(state >> 12) * 0x1p-52 - 0.5};
    }
}

}  // namespace

int askedPath() {
    static const int asked = [] {
        const char* const name = std::getenv("MODIFREQ_FOURIER_PATH");
        if (name == nullptr) {
            return -1;
        }
        for (int i = 0; i < 3; i++) {
            if (std::strcmp(name, kPathNames[i]) == 0) {
                return i;
            }
        }
        // The value itself is not echoed: it is outside text.
        std::fputs(
            "modifreq: MODIFREQ_FOURIER_PATH inconnu (valeurs acceptees : plain, avx, avx512) ; "
            "les transformees prennent la meilleure voie du processeur\n",
            stderr);
        return -1;
    }();
    return asked;
}

namespace {

enum class Check { exact, inexact, outOfMemory };

// Whether transform gives the known bytes at every checked size.
Check knownAnswers(PathTransform transform) {
    constexpr int kPairs = 1 << kKnownAnswerBits;
    const AlignedPairs x = alignedPairs(kPairs);
    const AlignedPairs X = alignedPairs(kPairs);
    const AlignedPairs y = alignedPairs(kPairs);
    if (x == nullptr || X == nullptr || y == nullptr) {
        return Check::outOfMemory;
    }
    knownInput(x.get(), kPairs);
    for (int b = 1; b <= kKnownAnswerBits; b++) {
        const Complex* const* w = twiddleTables(b);
        if (w == nullptr) {
            return Check::outOfMemory;
        }
        transform(b, x.get(), X.get(), X.get(), w, false);
        if (digest(X.get(), 1 << b) != kKnownDigests[b]) {
            return Check::inexact;
        }
        // The inverse has code of its own (the reordering and scaling folded
        // into the last levels): its bytes must be the forward ones read at -n
        // and scaled by 2^-b, which no rounding changes for these values.
        const int n = 1 << b;
        transform(b, x.get(), y.get(), y.get(), w, true);
        for (int i = 0; i < n; i++) {
            const Complex& f = X.get()[(n - i) & (n - 1)];
            const Complex expected = {f.re / n, f.im / n};
            if (std::memcmp(&y.get()[i], &expected, sizeof expected) != 0) {
                return Check::inexact;
            }
        }
    }
    return Check::exact;
}

}  // namespace

const CheckedPath* exactPath(const CheckedPath* paths, int (*wanted)()) {
    static std::atomic<bool> decided{false};
    static const CheckedPath* chosen = nullptr;  // written before decided, under the mutex
    if (decided.load(std::memory_order_acquire)) {
        return chosen;
    }
    static std::mutex mutex;
    const std::lock_guard<std::mutex> lock(mutex);
    if (decided.load(std::memory_order_relaxed)) {
        return chosen;
    }
    for (int i = wanted(); i >= 0; i--) {
        const Check check = knownAnswers(paths[i].transform);
        if (check == Check::outOfMemory) {
            return nullptr;
        }
        if (check == Check::exact) {
            chosen = &paths[i];
            decided.store(true, std::memory_order_release);
            return chosen;
        }
    }
    std::fputs(
        "modifreq: cette compilation des transformees fusionne ou reordonne leur arithmetique "
        "(multiplications-additions fusionnees, -ffp-contract=fast, calcul relache) et n'en "
        "donne pas les octets exacts : toute transformee echoue ; compiler avec "
        "-ffp-contract=off, sans -ffast-math ni FMA, comme la construction CMake du projet\n",
        stderr);
    decided.store(true, std::memory_order_release);
    return nullptr;
}
