#include "self_check.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "aligned_pairs.h"
#include "exact_source.h"
#include "published.h"
#include "twiddles.h"

namespace {

const char* const kPathNames[] = {"plain", "avx", "avx512"};

// FNV-1a over the doubles' bits, a 64-bit word at a time in four interleaved
// sums, folded at the end (the byte-wise digest was a third of the check's
// time, all of it in the multiplications' latency): any one word changed
// changes the digest, as each step is a bijection of its sum.
std::uint64_t digest(const Complex* v, int n) {
    constexpr std::uint64_t kBasis = 0xcbf29ce484222325u, kPrime = 0x100000001b3u;
    std::uint64_t h[4] = {kBasis, kBasis ^ 1, kBasis ^ 2, kBasis ^ 3};
    for (int i = 0; i < n; i++) {
        std::uint64_t re, im;
        std::memcpy(&re, &v[i].re, sizeof re);
        std::memcpy(&im, &v[i].im, sizeof im);
        const int lane = 2 * (i & 1);
        h[lane] = (h[lane] ^ re) * kPrime;
        h[lane + 1] = (h[lane + 1] ^ im) * kPrime;
    }
    return (((((h[0] ^ h[1]) * kPrime) ^ h[2]) * kPrime) ^ h[3]) * kPrime;
}

// Digests of the transforms of knownInput's first 2^b pairs, b = 1 ..
// kKnownAnswerBits, as x86-64 gives them (the build of the project's CMake,
// every path alike).
constexpr std::uint64_t kKnownDigests[kKnownAnswerBits + 1] = {
    0,
    0xa405d0a1cea2b742u,  // 2^1
    0x78fc9d9d0c4f8cacu,  // 2^2
    0x4d819fb0b3d25bc7u,  // 2^3
    0x2a971e111bd5e74du,  // 2^4
    0x2394c3609090bdecu,  // 2^5
    0x9b9a08e7c3ef3448u,  // 2^6
    0x7527a6b0bd525d8eu,  // 2^7
    0x432da03ead5ea7e3u,  // 2^8
    0x66f77f1c5396d1a1u,  // 2^9
    0x39225bf1ac9418ccu,  // 2^10
    0x409c4bedab81703au,  // 2^11
    0x9509da4a45153c99u,  // 2^12
    0x12a9418474aa0dacu,  // 2^13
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
    // The two largest sizes' tables first: every smaller one is then every
    // other or every fourth twiddle of theirs, copied (a twiddle k of 2^b has
    // the angle of twiddle 2k of 2^(b+1), to the bit), and none is evaluated.
    if (x == nullptr || X == nullptr || twiddleTables(kKnownAnswerBits) == nullptr ||
        twiddleTables(kKnownAnswerBits - 1) == nullptr) {
        return Check::outOfMemory;
    }
    knownInput(x.get(), kPairs);
    for (int b = 1; b <= kKnownAnswerBits; b++) {
        const Complex* const* w = twiddleTables(b);
        if (w == nullptr) {
            return Check::outOfMemory;
        }
        const int n = 1 << b;
        transform(b, x.get(), X.get(), X.get(), w, false);
        if (digest(X.get(), n) != kKnownDigests[b]) {
            return Check::inexact;
        }
        // The inverse has code of its own (the reordering and scaling folded
        // into the last levels): its bytes must be the forward ones read at -n
        // and scaled by 2^-b, which no rounding changes for these values, so
        // that read back at -n and scaled by 2^b they have the same digest.
        transform(b, x.get(), X.get(), X.get(), w, true);
        Complex* const y = X.get();
        for (int i = 1; i < n / 2; i++) {
            const Complex t = y[i];
            y[i] = y[n - i];
            y[n - i] = t;
        }
        for (int i = 0; i < n; i++) {
            y[i] = {y[i].re * n, y[i].im * n};
        }
        if (digest(y, n) != kKnownDigests[b]) {
            return Check::inexact;
        }
    }
    return Check::exact;
}

}  // namespace

const CheckedPath* exactPath(const CheckedPath* paths, int (*wanted)()) {
    static bool decided = false;
    static const CheckedPath* chosen = nullptr;  // written before decided, under the mutex
    if (readPublished(&decided)) {
        return chosen;
    }
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    const Lock lock(&mutex);
    if (decided) {
        return chosen;
    }
    for (int i = wanted(); i >= 0; i--) {
        const Check check = knownAnswers(paths[i].transform);
        if (check == Check::outOfMemory) {
            return nullptr;
        }
        if (check == Check::exact) {
            chosen = &paths[i];
            publish(&decided, true);
            return chosen;
        }
    }
    std::fputs(
        "modifreq: cette compilation des transformees fusionne ou reordonne leur arithmetique "
        "(multiplications-additions fusionnees, -ffp-contract=fast, calcul relache) et n'en "
        "donne pas les octets exacts : toute transformee echoue ; compiler avec "
        "-ffp-contract=off, sans -ffast-math ni FMA, comme la construction CMake du projet\n",
        stderr);
    publish(&decided, true);
    return nullptr;
}
