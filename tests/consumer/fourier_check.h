// The Fourier half of the outside project's checks: an fft/ifft round trip.
#ifndef CONSUMER_FOURIER_CHECK_H
#define CONSUMER_FOURIER_CHECK_H

#include <modifreq/fourier.h>

#include <cmath>
#include <cstdio>

// 0 when ifft(fft(x)) gives x back.
inline int transformRoundTrip() {
    const int size = 1024;
    static Complex x[size], X[size], y[size];
    for (int i = 0; i < size; i++) {
        x[i] = {std::sin(0.1 * i), std::cos(0.37 * i)};
    }
    if (!fft(size, x, X) || !ifft(size, y, X)) {
        std::fprintf(stderr, "consumer: transform refused\n");
        return 1;
    }
    for (int i = 0; i < size; i++) {
        if (std::fabs(y[i].re - x[i].re) > 1e-12 || std::fabs(y[i].im - x[i].im) > 1e-12) {
            std::fprintf(stderr, "consumer: fft/ifft round trip off at %d\n", i);
            return 1;
        }
    }
    return 0;
}

#endif
