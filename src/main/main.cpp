// modifreq: synthesizes a four-second 440 Hz tone, rewrites its spectrum (each
// even bin's real part copied into that bin and the next, imaginary parts
// cleared), prints those real parts and saves the result as "modifreq.WAV".
#include <cmath>
#include <cstdio>
#include <string>

#include <modifreq/fourier.h>
#include "lf_text.h"
#include <modifreq/wavdata.h>

namespace {

constexpr int kSampleCount = 89600;  // four seconds
constexpr unsigned kRate = 22400;    // Hz
constexpr int kFftSize = 131072;     // smallest power of two >= kSampleCount
// 2 * 3.14 * 440 in single precision: pi is taken as 3.14, so the tone sounds
// near 439.78 Hz.
constexpr float kAngularFactor = 2763.2f;
constexpr const char* kFileName = "modifreq.WAV";

// Truncates toward zero and clamps to the unsigned 8-bit range, so that a
// slightly negative value becomes silence (0) instead of wrapping to 255.
unsigned char toSample(double value) {
    if (!(value > 0.0)) {
        return 0;
    }
    if (value >= 255.0) {
        return 255;
    }
    return static_cast<unsigned char>(static_cast<int>(value));
}

}  // namespace

int main() {
    unsigned char* tone = new unsigned char[kSampleCount];
    unsigned char* output = new unsigned char[kSampleCount];
    // The record owns the output buffer from setData on and releases it.
    WavData wav;

    // The transforms write every entry of their outputs; the inputs need their zero tails.
    Complex* input = new Complex[kFftSize]();
    Complex* spectrum = new Complex[kFftSize];
    Complex* modified = new Complex[kFftSize]();
    Complex* inverse = new Complex[kFftSize];

    for (int i = 0; i < kSampleCount; i++) {
        const float t = static_cast<float>(i) / 22400.0f;
        const float s = std::sin(kAngularFactor * t);
        const float v = (1.0f + s) * 10.0f;
        tone[i] = static_cast<unsigned char>(static_cast<int>(v));
        const double sample = static_cast<signed char>(tone[i]);
        input[i].re = sample;
        input[i].im = sample;
    }

    if (!fft(kFftSize, input, spectrum)) {
        std::fprintf(stderr, "modifreq: memoire insuffisante pour la transformee\n");
        return 1;
    }

    // The values leave in one write: a printf per value would cost more than the transforms.
    std::string values;
    values.reserve(kSampleCount / 2 * 16);
    for (int i = 0; i < kSampleCount; i += 2) {
        appendLf(values, spectrum[i].re);
        modified[i].re = spectrum[i].re;
        modified[i + 1].re = spectrum[i].re;
    }
    std::fwrite(values.data(), 1, values.size(), stdout);

    if (!ifft(kFftSize, inverse, modified)) {
        std::fprintf(stderr, "modifreq: memoire insuffisante pour la transformee inverse\n");
        return 1;
    }

    for (int i = 0; i < kSampleCount; i++) {
        output[i] = toSample(inverse[i].re);
    }

    wav.setAudioFormat(1);
    wav.setNbrChanel(1);
    wav.setFrequency(kRate);
    wav.setBytePerBloc(1);
    wav.setBytePerSec(kRate);
    wav.setBitsPerSample(8);
    wav.clearData();
    wav.setDatasize(kSampleCount);
    wav.setData(output);

    const int saved = wav.save(kFileName);

    delete[] input;
    delete[] spectrum;
    delete[] modified;
    delete[] inverse;
    delete[] tone;
    // Values lost on the way to standard output (a full disk, a closed pipe) are a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "modifreq: ecriture de la sortie standard impossible\n");
        return 1;
    }
    return saved == 1 ? 0 : 1;
}
