// The run's constants and the steps that modifreq shares with its FFTW twin and
// with the benchmark that times its steps (bench/): the tone, the printing and
// rewriting of the spectrum, the samples and the record of the saved file. The
// programs take them from here so that they cannot drift apart; the twin differs
// only in the transforms (and the scaling FFTW leaves to its caller).
#ifndef MODIFREQ_RUN_H
#define MODIFREQ_RUN_H

// The synthesis below rounds as written, under any flags, or is refused.
#include <modifreq/exact_float.h>
#include <modifreq/fourier.h>
#include <modifreq/wavdata.h>

#include <cstdio>
#include <cstring>

#include "lf_text.h"
#include "to_sample.h"
#include "tone.h"

namespace run {

constexpr int kSampleCount = 89600;  // four seconds
constexpr unsigned kRate = 22400;    // Hz
constexpr int kFftSize = 131072;     // smallest power of two >= kSampleCount
constexpr const char* kFileName = "modifreq.WAV";

// The tone in single precision: tone[i] = (1 + sin(2763.2 i / 22400)) * 10,
// truncated (see tone.h), and input[i] = (tone[i], tone[i]) for i <
// kSampleCount. input's tail is left as the caller gave it (zero, for the run).
inline void synthesize(unsigned char* samples, Complex* input) {
    tone::synthesize(0, kSampleCount, samples);
    for (int i = 0; i < kSampleCount; i++) {
        const double sample = static_cast<signed char>(samples[i]);
        input[i].re = sample;
        input[i].im = sample;
    }
}

// Prints the real part of every even bin below kSampleCount ("%lf ") on stdout
// and turns the kFftSize bins into the modified spectrum where they lie: bins 2m
// and 2m + 1 both become (re of bin 2m, 0), and the bins from kSampleCount up
// become zero.
inline void printAndEditSpectrum(Complex* spectrum) {
    LfWriter out(stdout);
    for (int i = 0; i < kSampleCount; i += 2) {
        const double re = spectrum[i].re;
        out.put(re);
        spectrum[i] = {re, 0.0};
        spectrum[i + 1] = {re, 0.0};
    }
    std::memset(static_cast<void*>(spectrum + kSampleCount), 0,
                sizeof(Complex) * (kFftSize - kSampleCount));
}

// The samples of the inverse transform's real parts, i < kSampleCount (see
// to_sample.h); the imaginary parts and the tail are dropped.
inline void quantize(const Complex* inverse, unsigned char* output) {
    for (int i = 0; i < kSampleCount; i++) {
        output[i] = toSample(inverse[i].re);
    }
}

// Fills wav as the mono 8-bit PCM file at kRate whose kSampleCount samples are
// output, an array-new'd array that the record owns from then on.
inline void fillRecord(WavData& wav, unsigned char* output) {
    wav.setAudioFormat(1);
    wav.setNbrChanel(1);
    wav.setFrequency(kRate);
    wav.setBytePerBloc(1);
    wav.setBytePerSec(kRate);
    wav.setBitsPerSample(8);
    wav.clearData();
    wav.setDatasize(kSampleCount);
    wav.setData(output);
}

}  // namespace run

#endif
