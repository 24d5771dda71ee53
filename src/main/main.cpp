// modifreq: synthesizes a four-second 440 Hz tone, rewrites its spectrum (each
// even bin's real part copied into that bin and the next, imaginary parts
// cleared), prints those real parts and saves the result as "modifreq.WAV".
#include <modifreq/fourier.h>
#include <modifreq/wavdata.h>
#include <sys/mman.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "float_setup.h"
#include "lf_text.h"
#include "to_sample.h"

namespace {

constexpr int kSampleCount = 89600;  // four seconds
constexpr unsigned kRate = 22400;    // Hz
constexpr int kFftSize = 131072;     // smallest power of two >= kSampleCount
// 2 * 3.14 * 440 in single precision: pi is taken as 3.14, so the tone sounds
// near 439.78 Hz.
constexpr float kAngularFactor = 2763.2f;
constexpr const char* kFileName = "modifreq.WAV";

// n complex pairs on pages of their own, zero until written, released by the
// destructor; get() is null when the memory cannot be had. The pages are 2 MiB
// aligned so that the kernel may back them with transparent huge pages: one
// fault where there would be 512, most of the run's system time otherwise.
class PairArray {
  public:
    explicit PairArray(int n) : size_(static_cast<std::size_t>(n) * sizeof(Complex)) {
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const std::size_t reserved = size_ + kHuge;
        void* const map =
            mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) {
            return;
        }
        const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(map);
        const std::uintptr_t aligned = (start + kHuge - 1) & ~(kHuge - 1);
        // The slack on either side goes back at once.
        if (aligned > start) {
            munmap(map, aligned - start);
        }
        if (start + reserved > aligned + size_) {
            munmap(reinterpret_cast<void*>(aligned + size_), start + reserved - aligned - size_);
        }
        pairs_ = reinterpret_cast<Complex*>(aligned);
        // Advice only: where the kernel offers no huge pages the array is used as it is.
        madvise(pairs_, size_, MADV_HUGEPAGE);
    }
    ~PairArray() {
        if (pairs_ != nullptr) {
            munmap(pairs_, size_);
        }
    }
    PairArray(const PairArray&) = delete;
    PairArray& operator=(const PairArray&) = delete;

    Complex* get() const { return pairs_; }

  private:
    std::size_t size_;
    Complex* pairs_ = nullptr;
};

// The tone in single precision: tone[i] = (1 + sin(2763.2 i / 22400)) * 10,
// truncated, and input[i] = (tone[i], tone[i]). input's tail stays zero.
void synthesize(unsigned char* tone, Complex* input) {
    for (int i = 0; i < kSampleCount; i++) {
        const float t = static_cast<float>(i) / 22400.0f;
        const float s = std::sin(kAngularFactor * t);
        const float v = (1.0f + s) * 10.0f;
        tone[i] = static_cast<unsigned char>(static_cast<int>(v));
        const double sample = static_cast<signed char>(tone[i]);
        input[i].re = sample;
        input[i].im = sample;
    }
}

// Prints the real part of every even bin below kSampleCount ("%lf ") and turns
// the spectrum into the modified one where it lies: bins 2m and 2m + 1 both
// become (re of bin 2m, 0), and the bins from kSampleCount up become zero.
void printAndEditSpectrum(Complex* spectrum) {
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

void quantize(const Complex* inverse, unsigned char* output) {
    for (int i = 0; i < kSampleCount; i++) {
        output[i] = toSample(inverse[i].re);
    }
}

// The record of a mono 8-bit PCM file at kRate that takes over output.
void fillRecord(WavData& wav, unsigned char* output) {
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

int fail(const char* message) {
    std::fprintf(stderr, "modifreq: %s\n", message);
    return 1;
}

}  // namespace

int main() {
    if (!resetFloatEnvironment()) {
        return fail(
            "environnement flottant inexact (arrondi au plus pres, nombres denormaux) : calcul "
            "refuse");
    }
    // A reader that goes away or a file-size limit must not end the run
    // unreported: the failed writes take the error paths below instead.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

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

    synthesize(tone.get(), input.get());
    if (!fft(kFftSize, input.get(), spectrum.get())) {
        return fail("memoire insuffisante pour la transformee");
    }
    printAndEditSpectrum(spectrum.get());
    if (!ifft(kFftSize, input.get(), spectrum.get())) {
        return fail("memoire insuffisante pour la transformee inverse");
    }
    quantize(input.get(), output.get());
    fillRecord(wav, output.release());
    const int saved = wav.save(kFileName);

    // Values lost on the way to standard output (a full disk, a closed pipe) are a failure too.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        return fail("ecriture de la sortie standard impossible");
    }
    return saved == 1 ? 0 : 1;
}
