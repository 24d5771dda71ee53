// A program of another project that uses both libraries. Exit status 0 on success.
#include <cstdio>

#include "fourier_check.h"
#include "wav_check.h"

int main() {
    if (wavRoundTrip() != 0 || transformRoundTrip() != 0) {
        return 1;
    }
    std::printf("consumer: ok\n");
    return 0;
}
