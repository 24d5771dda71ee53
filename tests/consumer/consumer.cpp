// A program of another project that uses the installed libraries: it saves and
// loads a WAV file and checks an fft/ifft round trip. Exit status 0 on success.
#include <cmath>
#include <cstdio>
#include <cstring>

#include <modifreq/fourier.h>
#include <modifreq/wavdata.h>

int main() {
    const unsigned n = 1000;
    WavData out;
    out.setAudioFormat(1);
    out.setNbrChanel(1);
    out.setFrequency(8000);
    out.setBytePerBloc(1);
    out.setBytePerSec(8000);
    out.setBitsPerSample(8);
    unsigned char* samples = new unsigned char[n];
    for (unsigned i = 0; i < n; i++) {
        samples[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    out.setDatasize(n);
    out.setData(samples);
    WavData in;
    if (out.save("consumer.wav") != 1 || in.load("consumer.wav") != 1 || in.datasize != n ||
        in.frequency != 8000 || std::memcmp(in.data, out.data, n) != 0) {
        std::fprintf(stderr, "consumer: WAV round trip failed\n");
        return 1;
    }

    const int size = 1024;
    Complex x[size], X[size], y[size];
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
    std::printf("consumer: ok\n");
    return 0;
}
