// The run of modifreq with FFTW's transforms in place of the program's own:
// the same tone, printing, spectrum rewrite and file, taken from the driver's
// run.h. It is the peer the whole run is timed against; its spectrum may differ
// from the program's in the last bits, since FFTW rounds differently.
//
// Built twice: with Debian's libfftw3 (fftw_run) and with FFTW built for this
// processor (fftw_run_native).
//
// usage: fftw_run                                 plans with FFTW_ESTIMATE
//        fftw_run --write-wisdom=measure FILE     measures the best plans (FFTW_MEASURE)
//                                                 into FILE
//        fftw_run --write-wisdom=patient FILE     the same with FFTW_PATIENT, without a
//                                                 time limit
//        fftw_run FILE                            plans from that wisdom, without
//                                                 measuring: the strongest FFTW a single
//                                                 run can have
#include <fftw3.h>
#include <modifreq/wavdata.h>

#include <cstdio>
#include <cstring>

#include "run.h"
#include "to_sample.h"

namespace {

using run::kFftSize;
using run::kSampleCount;

// FFTW's pairs are two doubles, real part first, as Complex is: the arrays are
// the run's own, handed to FFTW under its type.
fftw_complex* asFftw(Complex* pairs) {
    return reinterpret_cast<fftw_complex*>(pairs);
}

}  // namespace

int main(int argc, char** argv) {
    const bool measureWisdom = argc == 3 && std::strcmp(argv[1], "--write-wisdom=measure") == 0;
    const bool patientWisdom = argc == 3 && std::strcmp(argv[1], "--write-wisdom=patient") == 0;
    const bool writeWisdom = measureWisdom || patientWisdom;
    if (argc > 2 && !writeWisdom) {
        std::fprintf(stderr, "usage: %s [--write-wisdom=measure|patient] [WISDOM_FILE]\n", argv[0]);
        return 2;
    }
    const char* wisdom = argc >= 2 ? argv[argc - 1] : nullptr;
    unsigned flags = FFTW_ESTIMATE;
    if (writeWisdom) {
        flags = patientWisdom ? FFTW_PATIENT : FFTW_MEASURE;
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
    Complex* input = static_cast<Complex*>(fftw_malloc(sizeof(Complex) * kFftSize));
    Complex* spectrum = static_cast<Complex*>(fftw_malloc(sizeof(Complex) * kFftSize));
    // Measuring overwrites the arrays: the plans come first.
    const fftw_plan forward =
        fftw_plan_dft_1d(kFftSize, asFftw(input), asFftw(spectrum), FFTW_FORWARD, flags);
    const fftw_plan backward =
        fftw_plan_dft_1d(kFftSize, asFftw(spectrum), asFftw(input), FFTW_BACKWARD, flags);
    if (forward == nullptr || backward == nullptr) {
        std::fprintf(stderr, "fftw_run: no plan for %d points in the wisdom\n", kFftSize);
        return 2;
    }
    if (writeWisdom) {
        return fftw_export_wisdom_to_filename(wisdom) != 0 ? 0 : 2;
    }
    std::memset(static_cast<void*>(input), 0, sizeof(Complex) * kFftSize);

    run::synthesize(tone, input);
    fftw_execute(forward);
    run::printAndEditSpectrum(spectrum);
    fftw_execute(backward);
    // FFTW's inverse is unscaled.
    for (int i = 0; i < kSampleCount; i++) {
        output[i] = toSample(input[i].re / kFftSize);
    }
    run::fillRecord(wav, output);
    const int saved = wav.save(run::kFileName);

    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(input);
    fftw_free(spectrum);
    delete[] tone;
    return saved == 1 ? 0 : 1;
}
