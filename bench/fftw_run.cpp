// The run of modifreq with FFTW's transforms in place of the program's own:
// same tone, same printing, same spectrum rewrite, same file. It is the peer
// the whole run is timed against; its values differ from the program's in the
// last bits, since FFTW rounds differently.
//
// usage: fftw_run                        plans with FFTW_ESTIMATE
//        fftw_run --write-wisdom FILE    measures the best plans (FFTW_MEASURE) into FILE
//        fftw_run FILE                   plans from that wisdom, without measuring: the
//                                        strongest FFTW a single run can have
#include <fftw3.h>
#include <modifreq/wavdata.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "lf_text.h"
#include "to_sample.h"

namespace {

constexpr int kSampleCount = 89600;
constexpr unsigned kRate = 22400;
constexpr int kFftSize = 131072;

}  // namespace

int main(int argc, char** argv) {
    const bool writeWisdom = argc == 3 && std::strcmp(argv[1], "--write-wisdom") == 0;
    if (argc > 2 && !writeWisdom) {
        std::fprintf(stderr, "usage: %s [--write-wisdom] [WISDOM_FILE]\n", argv[0]);
        return 2;
    }
    const char* wisdom = argc >= 2 ? argv[argc - 1] : nullptr;
    unsigned flags = FFTW_ESTIMATE;
    if (writeWisdom) {
        flags = FFTW_MEASURE;
    } else if (wisdom != nullptr) {
        if (fftw_import_wisdom_from_filename(wisdom) == 0) {
            std::fprintf(stderr, "fftw_run: no wisdom in %s\n", wisdom);
            return 2;
        }
        flags = FFTW_MEASURE | FFTW_WISDOM_ONLY;
    }

    unsigned char* tone = new unsigned char[kSampleCount];
    unsigned char* output = new unsigned char[kSampleCount];
    WavData wav;
    // As in the program: two arrays, the spectrum edited where the forward
    // transform left it and the inverse written into the input's array.
    fftw_complex* input = fftw_alloc_complex(kFftSize);
    fftw_complex* spectrum = fftw_alloc_complex(kFftSize);
    // Measuring overwrites the arrays: the plans come first.
    const fftw_plan forward = fftw_plan_dft_1d(kFftSize, input, spectrum, FFTW_FORWARD, flags);
    const fftw_plan backward = fftw_plan_dft_1d(kFftSize, spectrum, input, FFTW_BACKWARD, flags);
    if (forward == nullptr || backward == nullptr) {
        std::fprintf(stderr, "fftw_run: no plan for %d points in the wisdom\n", kFftSize);
        return 2;
    }
    if (writeWisdom) {
        return fftw_export_wisdom_to_filename(wisdom) != 0 ? 0 : 2;
    }
    std::memset(static_cast<void*>(input), 0, sizeof(fftw_complex) * kFftSize);

    for (int i = 0; i < kSampleCount; i++) {
        const float s = std::sin(2763.2f * (static_cast<float>(i) / 22400.0f));
        tone[i] = static_cast<unsigned char>(static_cast<int>((1.0f + s) * 10.0f));
        input[i][0] = input[i][1] = static_cast<signed char>(tone[i]);
    }
    fftw_execute(forward);

    {
        LfWriter out(stdout);
        for (int i = 0; i < kSampleCount; i += 2) {
            const double re = spectrum[i][0];
            out.put(re);
            spectrum[i][0] = spectrum[i + 1][0] = re;
            spectrum[i][1] = spectrum[i + 1][1] = 0.0;
        }
    }
    std::memset(static_cast<void*>(spectrum + kSampleCount), 0,
                sizeof(fftw_complex) * (kFftSize - kSampleCount));

    fftw_execute(backward);
    for (int i = 0; i < kSampleCount; i++) {
        output[i] = toSample(input[i][0] / kFftSize);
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
    delete[] tone;
    return saved == 1 ? 0 : 1;
}
