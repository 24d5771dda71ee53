/*
 * Wraps KissFFT behind plain double arrays: configurations are held as void pointers and cast
 * back, with the arrays, at each call.
 */
#include "peers.h"

#include <kiss_fft.h>

namespace peers {

namespace {

kiss_fft_cfg config(void* cfg) {
    return static_cast<kiss_fft_cfg>(cfg);
}

const kiss_fft_cpx* pairs(const double* p) {
    return reinterpret_cast<const kiss_fft_cpx*>(p);
}

kiss_fft_cpx* pairs(double* p) {
    return reinterpret_cast<kiss_fft_cpx*>(p);
}

}  // namespace

void scale(double* x, int n) {
    const double factor = 1.0 / n;
    // n counts pairs: n = 4 scales eight doubles by 0.25.
    for (int i = 0; i < 2 * n; i++) {
        x[i] *= factor;
    }
}

// The casts in pairs() rely on this size; a float build stops here.
static_assert(sizeof(kiss_fft_cpx) == 2 * sizeof(double), "KissFFT built with double pairs");

// Given null buffers, KissFFT allocates each configuration itself, hence the frees in the
// destructor.
Kiss::Kiss(int n)
    : n_(n),
      forward_(kiss_fft_alloc(n, 0, nullptr, nullptr)),
      backward_(kiss_fft_alloc(n, 1, nullptr, nullptr)) {}

Kiss::~Kiss() {
    kiss_fft_free(forward_);
    kiss_fft_free(backward_);
}

void Kiss::forward(const double* x, double* X) const {
    kiss_fft(config(forward_), pairs(x), pairs(X));
}

void Kiss::inverse(double* x, const double* X) const {
    kiss_fft(config(backward_), pairs(X), pairs(x));
    scale(x, n_);
}

}  // namespace peers
