// modifreq: synthesizes a four-second 440 Hz tone, rewrites its spectrum (each
// even bin's real part copied into that bin and the next, imaginary parts
// cleared), prints those real parts and saves the result as "modifreq.WAV".
//
// The run's own arithmetic (the tone's synthesis) is exact under any flags or
// refused when compiling, as the transforms' is: <modifreq/exact_float.h>
// comes first.
#include <modifreq/exact_float.h>
#include <modifreq/fourier.h>
#include <modifreq/wavdata.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "float_setup.h"
#include "pair_array.h"
#include "run.h"

// The CMake build names the project's version; a build of the sources without
// it still compiles, and says so.
#ifndef MODIFREQ_VERSION
#define MODIFREQ_VERSION "(version inconnue)"
#endif

namespace {

using run::kFftSize;
using run::kSampleCount;

constexpr const char* kUsage =
    "usage: modifreq\n"
    "       modifreq -h | --help | --version\n";
// --help prints it after the usage.
constexpr const char* kDescription =
    "Synthesizes a four-second 440 Hz test tone, takes its 131072-point FFT, copies\n"
    "the real part of every even bin into that bin and the next, clears the\n"
    "imaginary parts and transforms back. Prints the real parts of the 44800 even\n"
    "bins on standard output and writes the result as the mono 8-bit PCM file\n"
    "modifreq.WAV in the current directory, replacing an existing one only once\n"
    "the new file is complete. Exit status: 0 when the values were printed and the\n"
    "file saved, 1 when either failed or memory ran out (the reason is on standard\n"
    "error), 2 for a usage error.\n";

int fail(const char* message) {
    std::fprintf(stderr, "modifreq: %s\n", message);
    return 1;
}

// Standard output must take what was written to it (status 0), else 1.
int flushedStdout() {
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return fail("ecriture de la sortie standard impossible");
    }
    return 0;
}

// answerArguments' result when the command line asks for the run itself.
constexpr int kRun = -1;

bool isOption(const char* arg, const char* name) {
    return std::strcmp(arg, name) == 0;
}

// The program with arguments: the run (kRun) when they are only "--", which
// ends the options as in every GNU tool; else the help or the version (status
// 0) or a usage error (status 2), none of which runs the run or writes a file.
// The program takes no operand, so anything after "--" is an error.
int answerArguments(int argc, char** argv) {
    int end = argc;  // where the options end: the first "--", if any
    for (int i = 1; i < argc; i++) {
        if (isOption(argv[i], "--")) {
            end = i;
            break;
        }
    }
    const int options = end - 1;
    const bool operands = end + 1 < argc;
    const bool help = options >= 1 && (isOption(argv[1], "--help") || isOption(argv[1], "-h"));
    const bool version = options >= 1 && isOption(argv[1], "--version");
    if (options == 0 && !operands) {
        return kRun;
    }
    if (options == 1 && !operands && help) {
        std::fputs(kUsage, stdout);
        std::fputs(kDescription, stdout);
        return flushedStdout();
    }
    if (options == 1 && !operands && version) {
        std::fputs("modifreq " MODIFREQ_VERSION "\n", stdout);
        return flushedStdout();
    }
    // The first argument that does not belong: a stray option, a second one, or an operand.
    const char* unexpected = options >= 1 && !help && !version ? argv[1]
                             : options >= 2                    ? argv[2]
                                                               : argv[end + 1];
    std::fprintf(stderr, "modifreq: argument inattendu: \"%s\"\n%s",
                 WavData::printable(unexpected).c_str(), kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away or a file-size limit must not end the program
    // unreported: the failed writes take the error paths below instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    if (argc > 1) {
        const int answered = answerArguments(argc, argv);
        if (answered != kRun) {
            return answered;
        }
    }
    if (!resetFloatEnvironment()) {
        return fail(
            "environnement flottant inexact (arrondi au plus pres, nombres denormaux) : calcul "
            "refuse");
    }

    // Two arrays serve for the run's four: the spectrum is edited where fft left
    // it, and the inverse goes into the input's array, which is dead by then.
    // They are mapped first: libstdc++ reports a failed nothrow new through an
    // exception, which aborts when memory was too short even for its emergency
    // pool at start-up; the mappings fail cleanly long before that point.
    const PairArray input(kFftSize);
    const PairArray spectrum(kFftSize);
    if (input.get() == nullptr || spectrum.get() == nullptr) {
        return fail("memoire insuffisante");
    }
    std::unique_ptr<unsigned char[]> tone(new (std::nothrow) unsigned char[kSampleCount]);
    std::unique_ptr<unsigned char[]> output(new (std::nothrow) unsigned char[kSampleCount]);
    if (tone == nullptr || output == nullptr) {
        return fail("memoire insuffisante");
    }
    WavData wav;

    // A transform fails for want of memory, or in a build whose arithmetic
    // its known-answer check refused, which the unit has said on stderr.
    run::synthesize(tone.get(), input.get());
    if (!fft(kFftSize, input.get(), spectrum.get())) {
        return fail(
            "memoire insuffisante, ou calcul inexact (voir ci-dessus), pour la transformee");
    }
    run::printAndEditSpectrum(spectrum.get());
    if (!ifft(kFftSize, input.get(), spectrum.get())) {
        return fail(
            "memoire insuffisante, ou calcul inexact (voir ci-dessus), pour la transformee "
            "inverse");
    }
    run::quantize(input.get(), output.get());
    run::fillRecord(wav, output.release());
    const int saved = wav.save(run::kFileName);
    // The unit's line says what failed; this one names the file and the system's reason.
    if (saved != 1 && WavData::lastErrno() != 0) {
        std::fprintf(stderr, "modifreq: \"%s\": %s\n", WavData::printable(run::kFileName).c_str(),
                     std::strerror(WavData::lastErrno()));
    }

    // Values lost on the way to standard output (a full disk, a closed pipe) are a failure too.
    const int printed = flushedStdout();
    return saved == 1 ? printed : 1;
}
