// The run of modifreq with FFTW's transforms (FFTW_ESTIMATE) in place of the
// program's own: same tone, same printing, same spectrum rewrite, same file.
// It is the peer the whole run is timed against; its values differ from the
// program's in the last bits, since FFTW rounds differently.
#include <fftw3.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "lf_text.h"
#include <modifreq/wavdata.h>

namespace {

constexpr int kSampleCount = 89600;
constexpr unsigned kRate = 22400;
constexpr int kFftSize = 131072;

fftw_complex* zeroed(int n) {
    fftw_complex* a = fftw_alloc_complex(n);
    for (int i = 0; i < n; i++) {
        a[i][0] = a[i][1] = 0.0;
    }
    return a;
}

}  // namespace

int main() {
    unsigned char* tone = new unsigned char[kSampleCount];
    unsigned char* output = new unsigned char[kSampleCount];
    WavData wav;
    // As in the program: only the transforms' inputs need their zero tails.
    fftw_complex* input = zeroed(kFftSize);
    fftw_complex* spectrum = fftw_alloc_complex(kFftSize);
    fftw_complex* modified = zeroed(kFftSize);
    fftw_complex* inverse = fftw_alloc_complex(kFftSize);
    const fftw_plan forward =
        fftw_plan_dft_1d(kFftSize, input, spectrum, FFTW_FORWARD, FFTW_ESTIMATE);
    const fftw_plan backward =
        fftw_plan_dft_1d(kFftSize, modified, inverse, FFTW_BACKWARD, FFTW_ESTIMATE);

    for (int i = 0; i < kSampleCount; i++) {
        const float s = std::sin(2763.2f * (static_cast<float>(i) / 22400.0f));
        tone[i] = static_cast<unsigned char>(static_cast<int>((1.0f + s) * 10.0f));
        input[i][0] = input[i][1] = static_cast<signed char>(tone[i]);
    }
    fftw_execute(forward);

    std::string values;
    values.reserve(kSampleCount / 2 * 16);
    for (int i = 0; i < kSampleCount; i += 2) {
        appendLf(values, spectrum[i][0]);
        modified[i][0] = modified[i + 1][0] = spectrum[i][0];
    }
    std::fwrite(values.data(), 1, values.size(), stdout);

    fftw_execute(backward);
    for (int i = 0; i < kSampleCount; i++) {
        const double v = inverse[i][0] / kFftSize;
        output[i] = v > 0.0 ? static_cast<unsigned char>(v < 255.0 ? static_cast<int>(v) : 255) : 0;
    }

    wav.setAudioFormat(1);
    wav.setNbrChanel(1);
    wav.setFrequency(kRate);
    wav.setBytePerBloc(1);
    wav.setBytePerSec(kRate);
    wav.setBitsPerSample(8);
    wav.setDatasize(kSampleCount);
    wav.setData(output);
    const int saved = wav.save("modifreq.WAV");

    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(input);
    fftw_free(spectrum);
    fftw_free(modified);
    fftw_free(inverse);
    delete[] tone;
    return saved == 1 ? 0 : 1;
}
