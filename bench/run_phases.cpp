// modifreq's run, step by step as the program takes it, with the time of each
// step: what bench/phases.py reports as where a run's time goes. It writes the
// same standard output and file as modifreq (phases.py checks the file), from
// the driver's own pieces (run.h, pair_array.h), and splits the first forward
// transform into what that call does in turn: the twiddle tables of 2^17, the
// known-answer check (which copies its own tables from them) and the
// transform itself.
//
// usage: modifreq_phases
//     prints on stderr one line: "phases" and the CLOCK_MONOTONIC times, in
//     nanoseconds, at main's start and after each step (see kSteps in phases.py).
#include <modifreq/exact_float.h>
#include <modifreq/fourier.h>
#include <modifreq/wavdata.h>

#include <bit>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>

#include "../src/fourier/self_check.h"
#include "../src/fourier/twiddles.h"
#include "float_setup.h"
#include "pair_array.h"
#include "run.h"

namespace {

long long now() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

}  // namespace

int main() {
    long long stamps[12];
    int count = 0;
    stamps[count++] = now();
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (!resetFloatEnvironment()) {
        return 1;
    }
    const PairArray input(run::kFftSize);
    const PairArray spectrum(run::kFftSize);
    std::unique_ptr<unsigned char[]> tone(new unsigned char[run::kSampleCount]);
    std::unique_ptr<unsigned char[]> output(new unsigned char[run::kSampleCount]);
    WavData wav;
    if (input.get() == nullptr || spectrum.get() == nullptr) {
        return 1;
    }
    stamps[count++] = now();
    run::synthesize(tone.get(), input.get());
    stamps[count++] = now();
    // fft's first call builds the tables of its size, then checks the path.
    if (twiddleTables(std::countr_zero(static_cast<unsigned>(run::kFftSize))) == nullptr) {
        return 1;
    }
    stamps[count++] = now();
    if (transformPathName() == nullptr) {
        return 1;
    }
    stamps[count++] = now();
    if (!fft(run::kFftSize, input.get(), spectrum.get())) {
        return 1;
    }
    stamps[count++] = now();
    run::printAndEditSpectrum(spectrum.get());
    stamps[count++] = now();
    if (!ifft(run::kFftSize, input.get(), spectrum.get())) {
        return 1;
    }
    stamps[count++] = now();
    run::quantize(input.get(), output.get());
    stamps[count++] = now();
    run::fillRecord(wav, output.release());
    const int saved = wav.save(run::kFileName);
    stamps[count++] = now();
    const bool flushed = std::fflush(stdout) == 0;
    stamps[count++] = now();
    std::fputs("phases", stderr);
    for (int i = 0; i < count; i++) {
        std::fprintf(stderr, " %lld", stamps[i]);
    }
    std::fputs("\n", stderr);
    return saved == 1 && flushed ? 0 : 1;
}
