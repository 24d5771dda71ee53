// A program of another project that uses the Fourier library alone.
#include <cstdio>

#include "fourier_check.h"

int main() {
    if (transformRoundTrip() != 0) {
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
